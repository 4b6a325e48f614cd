#pragma once
// The alerts an application has open, and whether another may open. The
// application object drives it through its termination: while a request to
// quit waits for its answer, an alert that would open answers at once with
// the answer that changes least and is never shown; once the application
// ends, every open alert closes with that answer (its runModal returns, so the
// nested loop it ran ends too) and no alert ever opens again.
//
// Owned by the toolkit, which every alert it makes uses; an alert opens a
// session for as long as it is shown. Main thread only. Closing only asks an
// alert to close: it returns from its own runModal afterwards.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace platform {

class NSAlertSessions {
public:
    // Asks one open alert to close with the answer that changes least.
    using Close = std::function<void()>;

    // One open alert; ending it (destroying the handle) removes it.
    class [[nodiscard]] Session {
    public:
        Session(Session&& other) noexcept;
        Session& operator=(Session&&) = delete;
        Session(const Session&) = delete;
        Session& operator=(const Session&) = delete;
        ~Session();

        // True once the alert was asked to close for the application's end.
        bool closed() const;

    private:
        friend class NSAlertSessions;
        Session(NSAlertSessions& sessions, std::uint64_t id) : sessions_(&sessions), id_(id) {}
        NSAlertSessions* sessions_;
        std::uint64_t id_;
    };

    NSAlertSessions() = default;
    NSAlertSessions(const NSAlertSessions&) = delete;
    NSAlertSessions& operator=(const NSAlertSessions&) = delete;

    // A session for an alert about to be shown, or none when alerts are refused.
    std::optional<Session> open(Close close);

    // A termination waits for its answer (true) or was answered no (false).
    void setTerminationPending(bool pending) { terminationPending_ = pending; }
    // The application ends: every open alert closes, and none opens again.
    void closeAll();

    bool refusesAlerts() const { return terminationPending_ || ended_; }
    std::size_t openCount() const { return open_.size(); }

private:
    struct Entry {
        Close close;
        bool closed = false;
    };

    std::map<std::uint64_t, Entry> open_;
    std::uint64_t nextId_ = 1;
    bool terminationPending_ = false;
    bool ended_ = false;
};

}  // namespace platform

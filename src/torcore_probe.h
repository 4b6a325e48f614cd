#pragma once
// The Tor bootstrap probe: one session per process that bootstraps its own Tor
// runtime manager with the caller's private folders, reports its progress as
// numbered events and answers at most two DNS queries at a time through Tor.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Runtime/Queue.h"
#include "Platform/Runtime/Runtime.h"
#include "Platform/Runtime/Watch.h"
#include "base/expected.h"
#include "src/config.h"
#include "src/duskway.h"
#include "src/tor.h"

namespace duskway::torcore_probe {

// Statuses of the start calls.
inline constexpr std::int32_t kStarted = 0;
inline constexpr std::int32_t kBadTimeout = 10;
inline constexpr std::int32_t kNoCallback = 11;
inline constexpr std::int32_t kNotCanonical = 12;
inline constexpr std::int32_t kSameFolder = 13;
inline constexpr std::int32_t kLaunchFailed = 14;
inline constexpr std::int32_t kStateFolder = 100;  // plus the folder's code
inline constexpr std::int32_t kCacheFolder = 200;

// Why one folder is refused; the start status adds this to 100 or 200.
enum class PathCode : std::uint32_t {
    NotUsable = 1,     // relative, a NUL byte or a ".." component
    Unreadable = 2,    // a prefix's metadata cannot be read
    Symlink = 3,       // a prefix is a symbolic link
    NotDirectory = 4,  // a prefix is not a directory
    NotOwned = 5,      // the folder's owner is not the effective user
    Open = 6,          // the group or others have some access
    Length = 8,        // NULL, empty or longer than 4,096 bytes
    NotUtf8 = 9,
};

// Events and their values.
inline constexpr std::uint32_t kEventStarted = 1;
inline constexpr std::uint32_t kEventBootstrapping = 2;
inline constexpr std::uint32_t kEventReady = 3;
inline constexpr std::uint32_t kEventFailed = 4;
inline constexpr std::uint32_t kEventEnded = 5;
inline constexpr std::uint32_t kEventQueryStarted = 6;
inline constexpr std::uint32_t kEventQueryAnswered = 7;
inline constexpr std::uint32_t kFailedManager = 4;
inline constexpr std::uint32_t kFailedThread = 6;

// Close reasons, also the status of queries a close cuts off.
inline constexpr std::uint32_t kClosedDeadline = 3;
inline constexpr std::uint32_t kClosedOther = 6;
inline constexpr std::uint32_t kClosedStopped = 7;

// Statuses of the submit call.
enum class SubmitStatus : std::int32_t {
    Queued = 0,          // the callback follows exactly once
    InvalidQuery = 1,    // bad argument, or not a query with a question
    TooManyPending = 2,  // two queries of the session are pending
    QueueClosed = 6,     // the session no longer takes requests
    NoSession = 8,       // unknown id, closed, or past its deadline
};

// Statuses of query callbacks (the close reasons above too).
inline constexpr std::uint32_t kAnswered = 0;
inline constexpr std::uint32_t kInvalidQuery = 1;
inline constexpr std::uint32_t kNoConnection = 2;
inline constexpr std::uint32_t kTimedOut = 3;
inline constexpr std::uint32_t kIoFailure = 4;
inline constexpr std::uint32_t kOtherFailure = 5;

inline constexpr std::uint64_t kMaxTimeoutMs = 120'000;
inline constexpr std::uint32_t kMaxPending = 2;
inline constexpr auto kQueryBudget = std::chrono::seconds(15);

// Checks one folder; gives the path as written, or the refusal code.
Expected<std::string, PathCode> path_input(const std::uint8_t* pointer, std::size_t length);

// What a session talks to: the resolver its health checks and queries ask, and
// the Tor runtime manager's surroundings (the tor daemon unless a test injects).
struct Launch {
    config::TorUpstream resolver;
    tor::TorEnvironment environment;
    static Launch production();
};

class Request;
using RequestPtr = std::shared_ptr<Request>;

struct Admission {
    bool closed = false;
    std::uint32_t pending = 0;
};

class Session {
public:
    Session(duskway_torcore_probe_event_callback callback, std::uintptr_t context, platform::rt::Deadline deadline,
            platform::rt::WatchSender<bool> shutdown, platform::rt::QueueSender<RequestPtr> requests);

    // The first close wins: it stores the reason and signals the session thread.
    void close(std::uint32_t reason);
    void event(std::uint32_t event, std::uint32_t value) const;
    std::uint32_t close_reason() const noexcept { return close_reason_.load(std::memory_order_acquire); }
    platform::rt::Deadline deadline() const noexcept { return deadline_; }

    // Admits one query and queues it; the submit statuses.
    SubmitStatus submit(std::vector<std::uint8_t> bytes, std::uintptr_t context, duskway_probe_query_callback callback,
                        const std::shared_ptr<Session>& self);
    // Called by a request as it goes.
    void forget_pending();

private:
    duskway_torcore_probe_event_callback callback_;
    std::uintptr_t context_;
    platform::rt::Deadline deadline_;
    platform::rt::WatchSender<bool> shutdown_;
    platform::rt::QueueSender<RequestPtr> requests_;
    std::mutex admission_mutex_;
    Admission admission_;
    std::atomic<std::uint32_t> close_reason_{kClosedOther};
};

// One admitted query. Its callback and event 7 come from `finish`, or from
// `release` when the session ends first; both run on the session thread.
class Request {
public:
    Request(std::vector<std::uint8_t> bytes, platform::rt::Deadline deadline, std::shared_ptr<Session> session,
            std::uintptr_t context, duskway_probe_query_callback callback);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    void finish(std::uint32_t status, const std::vector<std::uint8_t>& answer = {});
    // Reports the session's close reason unless the request has finished.
    void release();

    const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
    platform::rt::Deadline deadline() const noexcept { return deadline_; }
    bool finished() const noexcept { return finished_; }
    Session& session() const noexcept { return *session_; }

private:
    std::vector<std::uint8_t> bytes_;
    platform::rt::Deadline deadline_;
    std::shared_ptr<Session> session_;
    std::uintptr_t context_;
    duskway_probe_query_callback callback_;
    bool finished_ = false;
};

// The process-wide slot of the one running session.
struct Registry {
    std::mutex mutex;
    std::optional<std::pair<std::uint64_t, std::shared_ptr<Session>>> slot;
    std::uint64_t next_id = 1;
};
extern Registry REGISTRY;

// Maps the manager's state to the event it reports, if any.
std::optional<std::pair<std::uint32_t, std::uint32_t>> state_event(const tor::TorState& state);

// The start call with what the session talks to as a parameter.
std::uint64_t start_checked(const Launch& launch, const std::uint8_t* state_dir, std::size_t state_dir_len,
                            const std::uint8_t* cache_dir, std::size_t cache_dir_len, std::uint64_t timeout_ms,
                            duskway_torcore_probe_event_callback callback, std::uintptr_t context,
                            std::int32_t* out_status) noexcept;

SubmitStatus submit(std::uint64_t session, const std::uint8_t* wire, std::size_t wire_len, std::uintptr_t context,
                    duskway_probe_query_callback callback) noexcept;
void stop(std::uint64_t session) noexcept;

}  // namespace duskway::torcore_probe

#pragma once
// The host's request-and-reply state machine behind one status client: when a
// connection may be made (at most four in the model's life, with waits of 1, 2
// and 4 s between them), one challenge-bearing request at a time with a reply
// deadline, the checks on each reply, and the lifetime of the last accepted
// report. No input or output and no clock: every operation is given `now`
// (seconds of system uptime). A plain value, confined to its owner's queue;
// the owner keeps one for its whole life and never replaces it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Foundation/Uuid.h"
#include "Shared/ProviderStatusSnapshot.h"

namespace duskway {

class ProviderStatusModel {
public:
    static constexpr double timeout = 3.0;   // a reply must arrive strictly before request time + 3.0
    static constexpr double lifetime = 5.0;  // an accepted report has expired at receipt + 5.0
    static constexpr std::array<double, 3> backoffs{1.0, 2.0, 4.0};
    // Connections in the model's life: one more than there are waits between them.
    static constexpr std::int64_t maxConnections = static_cast<std::int64_t>(backoffs.size()) + 1;

    struct Request {
        platform::Uuid transport;
        platform::Uuid challenge;
        bool operator==(const Request&) const = default;
    };
    // `invalidate`: the model has already treated the connection as ended; the
    // owner must tear it down.
    enum class Effect { none, invalidate };
    // The very object that arrived: its identity matters to the owner.
    using Report = std::shared_ptr<const ProviderStatusSnapshot>;

    // Nothing unless the build text is valid.
    static std::optional<ProviderStatusModel> create(std::string expectedBuild);

    std::optional<platform::Uuid> connect(double now);
    std::optional<Request> request(double now);
    // `none` covers both an accepted reply and an ignored one (another
    // connection, or not the pending request).
    Effect receive(const Report& report, const Request& request, double now);
    void disconnected(double now);
    Effect tick(double now);
    // The current report after the same expiry checks as tick().
    Report status(double now);

    const std::string& expectedBuild() const { return expectedBuild_; }
    const std::optional<platform::Uuid>& transport() const { return transport_; }
    const std::optional<Request>& pending() const { return pending_; }
    const std::optional<double>& deadline() const { return deadline_; }
    const std::optional<double>& receivedAt() const { return receivedAt_; }
    const Report& report() const { return report_; }
    const std::optional<platform::Uuid>& session() const { return session_; }
    std::int64_t generation() const { return generation_; }
    std::int64_t sequence() const { return sequence_; }
    std::int64_t attempts() const { return attempts_; }
    double retryAt() const { return retryAt_; }
    double lastNow() const { return lastNow_; }

private:
    explicit ProviderStatusModel(std::string expectedBuild) : expectedBuild_(std::move(expectedBuild)) {}

    // Stores a usable reading; otherwise ends the connection at the last good time.
    bool timeCheck(double now);
    bool expired(double now) const;
    bool acceptable(const ProviderStatusSnapshot& report, const Request& request, double now) const;

    std::string expectedBuild_;
    std::optional<platform::Uuid> transport_;
    std::optional<Request> pending_;
    std::optional<double> deadline_;
    std::optional<double> receivedAt_;
    Report report_;
    std::optional<platform::Uuid> session_;
    std::int64_t generation_ = 0;
    std::int64_t sequence_ = 0;
    std::int64_t attempts_ = 0;  // connections made in the model's life; never reset
    double retryAt_ = 0.0;
    double lastNow_ = 0.0;
};

}  // namespace duskway

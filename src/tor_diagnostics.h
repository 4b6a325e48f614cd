#pragma once
// The Tor health log: the Tor runtime manager's events as short lines in the
// "TorHealth" log, thinned so that the log follows bootstrap, health checks,
// retry delays and readiness without flooding: at most 60 lines per window of
// at least 60 s, plus per-kind spacing and change rules.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "src/duskway.h"

namespace platform {
class Logger;
}

namespace duskway::tor_diagnostics {

enum class Kind : std::uint8_t { Progress = 0, Bootstrap = 1, Health = 2, Backoff = 3, Readiness = 4 };

// value: Progress percent; Bootstrap 0 success, 1 failure, 2 timeout, 3 cancelled;
// Health bit 0 (1 success); Readiness 0 disabled, 1 connecting, 2 ready, 3 retrying,
// 4 stopped. duration: the time a bootstrap or health check took, or the retry delay.
// A kind above 4 is filtered and written as a readiness event.
struct Event {
    std::uint8_t kind = 0;
    std::uint8_t value = 0;
    std::chrono::nanoseconds duration{0};

    static Event of(Kind kind, std::uint8_t value, std::chrono::nanoseconds duration = {}) {
        return {static_cast<std::uint8_t>(kind), value, duration};
    }
};

// The filter and its state. The process has one (behind record()); tests make
// their own with a clock they drive and a sink that keeps the lines.
class HealthLog {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Sink = std::function<void(const char* line)>;

    HealthLog(Clock clock, Sink sink);

    // Writes one line when the event passes the budget and its kind's rule. Any thread.
    void record(const Event& event) noexcept;

private:
    struct KindState {
        std::optional<std::chrono::nanoseconds> last_line;  // since the epoch
        std::uint64_t last_value = 0;
    };

    // The decision, under the lock: true when the event passes (its state is then stored).
    bool admit(const Event& event, std::chrono::nanoseconds now);

    Clock clock_;
    Sink sink_;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> epoch_;
    std::chrono::nanoseconds window_start_{0};
    std::uint8_t window_lines_ = 0;
    KindState kinds_[5];
};

// The process-wide log: the monotonic clock and duskway_tor_log.
void record(const Event& event) noexcept;

// The formatted line of an event that passed, e.g. "tor health result=success duration_ms=250".
std::string line_of(const Event& event);

// The log handle duskway_tor_log writes through, created once for the process.
const platform::Logger& tor_health_logger();

}  // namespace duskway::tor_diagnostics

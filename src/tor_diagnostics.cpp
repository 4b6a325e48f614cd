/*
 * Turns Tor runtime events into short text lines and drops enough of them to keep the log
 * readable. The free record() hands an event to one process-wide HealthLog, which reads its clock
 * and then lets admit() check the window budget and the state of the event's kind under the lock.
 * An admitted event is formatted by line_of() and given to the sink, which leads through
 * duskway_tor_log() to the platform logger. Times are held as offsets from the first event's clock
 * reading.
 */
#include "src/tor_diagnostics.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "Platform/Log/Log.h"

namespace duskway::tor_diagnostics {

namespace {

using std::chrono::nanoseconds;

constexpr std::uint8_t kWindowLineLimit = 60;
constexpr std::int64_t kWindowSeconds = 60;

// Thresholds compare whole seconds: 29.9 s counts as 29.
std::int64_t whole_seconds(nanoseconds elapsed) {
    return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
}

// Whole milliseconds, 0 for a negative duration.
std::uint64_t whole_millis(nanoseconds duration) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

// Tenths of progress: 37 gives 3 and is written as 30, while 130 is capped to 100 and gives 10.
// Steps inside one tenth therefore count as no change.
std::uint8_t progress_bucket(std::uint8_t percent) { return std::min<std::uint8_t>(percent, 100) / 10; }

// Kinds above 4 share the last slot, which keeps the index inside the five entries of kinds_.
std::size_t slot_of(std::uint8_t kind) { return kind > 4 ? 4 : kind; }

std::string_view bootstrap_word(std::uint8_t value) {
    switch (value) {
        case 0: return "success";
        case 1: return "failure";
        case 2: return "timeout";
        case 3: return "cancelled";
        default: return "unknown";
    }
}

std::string_view readiness_word(std::uint8_t value) {
    switch (value) {
        case 0: return "disabled";
        case 1: return "connecting";
        case 2: return "ready";
        case 3: return "retrying";
        case 4: return "stopped";
        default: return "unknown";
    }
}

}  // namespace

std::string line_of(const Event& event) {
    switch (event.kind) {
        case 0: return fmt::format("tor bootstrap progress_percent={}", progress_bucket(event.value) * 10);
        case 1:
            return fmt::format("tor bootstrap result={} duration_ms={}", bootstrap_word(event.value),
                               whole_millis(event.duration));
        case 2:
            return fmt::format("tor health result={} duration_ms={}", (event.value & 1) ? "success" : "failure",
                               whole_millis(event.duration));
        case 3: return fmt::format("tor retry backoff_ms={}", whole_millis(event.duration));
        default: return fmt::format("tor readiness={}", readiness_word(event.value));
    }
}

HealthLog::HealthLog(Clock clock, Sink sink) : clock_(std::move(clock)), sink_(std::move(sink)) {}

bool HealthLog::admit(const Event& event, nanoseconds now) {
    // A window opens at the first event after the old one has run out, not on a fixed grid. With a
    // start at 0 s and the next event at 75 s, the new window runs from 75 s.
    if (whole_seconds(now - window_start_) >= kWindowSeconds) {
        window_start_ = now;
        window_lines_ = 0;
    } else if (window_lines_ >= kWindowLineLimit) {
        return false;
    }

    auto& state = kinds_[slot_of(event.kind)];
    const bool written_before = state.last_line.has_value();
    // A kind that never wrote a line passes every time test.
    const auto since =
        written_before ? whole_seconds(now - *state.last_line) : std::numeric_limits<std::int64_t>::max();
    std::uint64_t value = event.value;
    switch (event.kind) {
        case 0:
            value = progress_bucket(event.value);
            // After a line for 47 percent, 41 is dropped however late it comes, while 52 passes
            // once a whole second has gone by.
            if (written_before && (since < 1 || value == state.last_value)) return false;
            break;
        case 1:
            if (since < 30) return false;
            break;
        case 2:
            value = event.value & 1;
            if (since < 30) return false;
            // A repeated success waits 300 s; a failure, or a success that follows a failure,
            // waits just the 30 s above.
            if (value == 1 && written_before && state.last_value == 1 && since < 300) return false;
            break;
        case 3: {
            const auto seconds = whole_seconds(event.duration);
            value = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
            if (since < 30) return false;
            break;
        }
        default:
            if (written_before && (value == state.last_value || since < 1)) return false;
            break;
    }

    // Only an admitted event moves the spacing time and the compared value. A dropped readiness
    // change is thus not remembered, and the same value sent again a second later still passes.
    state.last_line = now;
    state.last_value = value;
    ++window_lines_;
    return true;
}

void HealthLog::record(const Event& event) noexcept {
    try {
        const auto reading = clock_();
        {
            std::lock_guard lock(mutex_);
            if (!epoch_) epoch_ = reading;
            if (!admit(event, reading - *epoch_)) return;
        }
        // Formatting and logging stay outside the lock.
        const auto line = line_of(event);
        // The sink takes a C string, so an embedded NUL would cut the line short.
        if (line.find('\0') != std::string::npos) return;
        sink_(line.c_str());
    } catch (...) {
        // Out of memory: the line is lost, the manager goes on.
    }
}

void record(const Event& event) noexcept {
    // Built on the first call. Initialisation of a local static is thread-safe, so threads that
    // arrive together share one filter and one budget.
    static HealthLog log([] { return std::chrono::steady_clock::now(); },
                         [](const char* line) { duskway_tor_log(line); });
    log.record(event);
}

const platform::Logger& tor_health_logger() {
    static const platform::Logger logger("io.ombrix.duskway", "TorHealth");
    return logger;
}

}  // namespace duskway::tor_diagnostics

extern "C" void duskway_tor_log(const char* line) {
    if (line == nullptr) return;
    try {
        const auto& logger = duskway::tor_diagnostics::tor_health_logger();
        if (logger.isEnabled(platform::OSLogType::Default)) logger.log(std::string_view(line));
    } catch (...) {
        // No exception crosses the C interface; a handle that could not be made writes nothing.
    }
}

/*
 * Numbers trace records, writes the due ones to standard error and ties a begin and an end record
 * together as a span. A process-wide switch gates it all: while it is off, emit returns 0 and a
 * span stores no start time, which later keeps its end silent. One counter numbers the records and
 * is advanced under the standard error lock. Finishing, replacing and destroying a span all go
 * through end, where the first call wins.
 */
#include "src/diagnostics.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <unistd.h>

#include "Platform/Log/Log.h"

namespace duskway::diagnostics {

namespace {

// start is set only when on is true, and emit reads it only after checking on.
struct State {
    bool on = false;
    std::chrono::steady_clock::time_point start;
};

const State& state() noexcept {
    // Initialisation of a function-local static is thread-safe, so concurrent first callers share
    // one result. Elapsed times count from this first use, not from process start.
    static const State instance = [] {
        State s;
        const char* value = std::getenv("DUSKWAY_LOOP_DIAGNOSTICS");
        s.on = value != nullptr && std::strcmp(value, "1") == 0;
        if (s.on) s.start = std::chrono::steady_clock::now();
        return s;
    }();
    return instance;
}

std::atomic<std::uint64_t> sequence{0};

// Rounds toward zero, so 1999 ns gives 1. A negative duration gives 0 instead of wrapping to a
// huge unsigned number.
std::uint64_t whole_micros(std::chrono::steady_clock::duration elapsed) noexcept {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    return micros < 0 ? 0 : static_cast<std::uint64_t>(micros);
}

std::string_view family(const std::optional<net::SocketAddress>& address) noexcept {
    if (!address) return "none";
    return address->address.isV4() ? "ipv4" : "ipv6";
}

std::uint16_t port(const std::optional<net::SocketAddress>& address) noexcept { return address ? address->port : 0; }

// Record 200 is written, 201 to 299 are skipped and 300 is next. Begin and end records are tested
// separately, so one half of a span can appear without the other.
bool due(std::uint64_t seq) noexcept { return seq <= 200 || seq % 100 == 0; }

void write_all(const char* data, std::size_t size) noexcept {
    while (size > 0) {
        const auto written = ::write(STDERR_FILENO, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // a closed or broken standard error loses the record
        // A partial write moves on to the rest: 300 bytes taken as 100 and 200 still form one
        // whole line.
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

}  // namespace

bool enabled() noexcept { return state().on; }

std::uint64_t emit(std::string_view operation, std::string_view phase, std::string_view outcome, std::uint64_t span_seq,
                   std::uint64_t parent_seq, std::uint64_t duration_us, const std::optional<net::SocketAddress>& remote,
                   const std::optional<net::SocketAddress>& local) noexcept {
    const auto& s = state();
    if (!s.on) return 0;
    // The same lock as every other writer of standard error: records come out in
    // sequence order and never share a line with a log record.
    std::lock_guard lock(platform::standardErrorMutex());
    // fetch_add returns the old value, so the first record gets 1 and 0 stays free to mean off.
    // Skipped records use up numbers too.
    const auto seq = sequence.fetch_add(1, std::memory_order_relaxed) + 1;
    if (!due(seq)) return seq;
    // The function is noexcept, so an exception leaving it would end the process.
    try {
        fmt::memory_buffer line;
        fmt::format_to(std::back_inserter(line),
                       "DUSKWAY_LOOP_DIAG pid={} seq={} elapsed_us={} operation={} phase={} outcome={} span_seq={} "
                       "parent_seq={} duration_us={} remote_kind={} remote_family={} remote_port={} local_family={} "
                       "local_port={}\n",
                       ::getpid(), seq, whole_micros(std::chrono::steady_clock::now() - s.start), operation, phase,
                       outcome, span_seq == 0 ? seq : span_seq, parent_seq, duration_us, remote ? "numeric" : "none",
                       family(remote), port(remote), family(local), port(local));
        write_all(line.data(), line.size());
    } catch (...) {
        // Out of memory while formatting: the record is lost, the sequence stays advanced.
    }
    return seq;
}

Attempt Attempt::begin(std::string_view operation, std::uint64_t parent,
                       std::optional<net::SocketAddress> remote) noexcept {
    Attempt span;
    span.operation_ = operation;
    span.parent_ = parent;
    if (enabled()) {
        // Only a span that began while tracing was on writes its end, with this address.
        span.remote_ = remote;
        // Taken before the begin record is written, so the span's duration includes that write.
        span.start_ = std::chrono::steady_clock::now();
        span.seq_ = emit(operation, "begin", "pending", 0, parent, 0, remote, std::nullopt);
    }
    return span;
}

Attempt::Attempt(Attempt&& other) noexcept
    : start_(other.start_),
      remote_(other.remote_),
      local_(other.local_),
      operation_(other.operation_),
      seq_(other.seq_),
      parent_(other.parent_),
      finished_(other.finished_) {
    // The copied start time stays behind in the source, so this flag alone stops a second end
    // record.
    other.finished_ = true;  // the moved-from span has nothing left to end
}

Attempt& Attempt::operator=(Attempt&& other) noexcept {
    // Without this check a self-move would end a live span as dropped.
    if (this != &other) {
        // Must come before the assignments, because the end record is built from the old fields.
        end("dropped");
        start_ = other.start_;
        remote_ = other.remote_;
        local_ = other.local_;
        operation_ = other.operation_;
        seq_ = other.seq_;
        parent_ = other.parent_;
        finished_ = other.finished_;
        other.finished_ = true;
    }
    return *this;
}

Attempt::~Attempt() { end("dropped"); }

void Attempt::finish(std::string_view outcome) noexcept { end(outcome); }

void Attempt::end(std::string_view outcome) noexcept {
    if (finished_) return;
    // Set before the start check, so finished() turns true even when tracing is off.
    finished_ = true;
    if (!start_) return;
    const auto duration = whole_micros(std::chrono::steady_clock::now() - *start_);
    emit(operation_, "end", outcome, seq_, parent_, duration, remote_, local_);
}

}  // namespace duskway::diagnostics

#pragma once
// Opt-in trace of the resolver core's network steps on standard error, for
// watching the event loops from outside. Switched on for the life of the process
// when DUSKWAY_LOOP_DIAGNOSTICS is exactly "1" at the first use; otherwise every
// call is one check of that switch. Only address families and ports are shown.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/net.h"
#include "src/error.h"

namespace duskway::diagnostics {

// True when the trace is on; the environment is read once, at the first call.
bool enabled() noexcept;

// Takes the next sequence number and writes the record when it is due (records
// 1 to 200, then every 100th). Returns the sequence number, or 0 when off.
// A span sequence of 0 shows the record's own number. Texts are written as
// given: operation, phase and outcome are fixed words of the tracing code.
std::uint64_t emit(std::string_view operation, std::string_view phase, std::string_view outcome, std::uint64_t span_seq,
                   std::uint64_t parent_seq, std::uint64_t duration_us, const std::optional<net::SocketAddress>& remote,
                   const std::optional<net::SocketAddress>& local) noexcept;

// One traced step: a "begin" record now and one "end" record with its outcome
// later. A span discarded before it finished ends as "dropped". Move-only.
class Attempt {
public:
    // `operation` must outlive the span (the tracing code passes fixed words).
    static Attempt begin(std::string_view operation, std::uint64_t parent,
                         std::optional<net::SocketAddress> remote) noexcept;

    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&& other) noexcept;  // the replaced span ends as "dropped"
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    ~Attempt();

    // Writes the end record with `outcome`, once; later calls do nothing.
    void finish(std::string_view outcome) noexcept;

    // Ends a connect: "ok" for a stream, "timeout" for a Timeout error, "error" otherwise.
    template <typename T>
    void result(const error::Result<T>& connected) noexcept {
        if (connected) {
            finish("ok");
        } else {
            finish(connected.error().kind() == error::Error::Kind::Timeout ? "timeout" : "error");
        }
    }

    void set_local(net::SocketAddress local) noexcept { local_ = local; }

    // The begin record's number, the parent of spans opened inside this one (0 when off).
    std::uint64_t seq() const noexcept { return seq_; }
    bool finished() const noexcept { return finished_; }

private:
    Attempt() = default;
    void end(std::string_view outcome) noexcept;

    std::optional<std::chrono::steady_clock::time_point> start_;
    std::optional<net::SocketAddress> remote_;
    std::optional<net::SocketAddress> local_;
    std::string_view operation_;
    std::uint64_t seq_ = 0;
    std::uint64_t parent_ = 0;
    bool finished_ = false;
};

}  // namespace duskway::diagnostics

#pragma once
// The stand-alone DNS probe: one caller-supplied query sent directly (never
// through Tor) to one resolver over UDP or TCP, on a thread of its own, with
// the outcome reported through the probe query callback. At most two run at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/net.h"
#include "src/duskway.h"
#include "src/error.h"

namespace duskway::dns_probe {

// Statuses of the submit call and of the callback, numbered as the C interface carries them.
enum class Status : std::uint32_t {
    Answered = 0,        // submit: accepted; callback: the answer
    Invalid = 1,         // bad argument or query
    Busy = 2,            // two probes are running
    TimedOut = 3,        // the deadline passed
    IoFailure = 4,       // an input/output failure
    OtherFailure = 5,    // e.g. a short or mismatched answer
    RuntimeFailure = 6,  // no thread or run time, or the exchange faulted
};

constexpr std::uint32_t code(Status status) noexcept { return static_cast<std::uint32_t>(status); }

inline constexpr std::uint32_t kMaxActive = 2;
// Every probe ends within this time of its submit call.
inline constexpr std::chrono::milliseconds kBudget{3000};

// Probes admitted and not yet finished (released after their callback returned).
extern std::atomic<std::uint32_t> ACTIVE;

// The public resolver the exported entry point asks.
net::SocketAddress public_resolver() noexcept;

// Io → 4, Timeout → 3, any other kind → 5.
Status error_status(const error::Error& error) noexcept;

// The exported entry point with the upstream and the budget as parameters; the
// deadline is `budget` after this call begins.
Status submit_to(net::SocketAddress upstream, std::chrono::nanoseconds budget, const std::uint8_t* wire,
                 std::size_t wire_len, std::uint32_t transport, std::uintptr_t context,
                 duskway_probe_query_callback callback) noexcept;

}  // namespace duskway::dns_probe

#pragma once
// The stand-alone DNS probe: one caller-supplied query sent directly (never
// through Tor) to one resolver over UDP or TCP, on a thread of its own, with
// the outcome reported through the probe query callback. At most two run at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "src/duskway.h"
#include "src/error.h"
#include "src/support/net.h"

namespace duskway::dns_probe {

// Statuses of the submit call and of the callback.
inline constexpr std::uint32_t kAnswered = 0;
inline constexpr std::uint32_t kInvalid = 1;
inline constexpr std::uint32_t kBusy = 2;
inline constexpr std::uint32_t kTimedOut = 3;
inline constexpr std::uint32_t kIoFailure = 4;
inline constexpr std::uint32_t kOtherFailure = 5;
inline constexpr std::uint32_t kRuntimeFailure = 6;

inline constexpr std::uint32_t kMaxActive = 2;
// Every probe ends within this time of its submit call.
inline constexpr std::chrono::milliseconds kBudget{3000};

// Probes admitted and not yet finished (released after their callback returned).
extern std::atomic<std::uint32_t> ACTIVE;

// The public resolver the exported entry point asks.
net::SocketAddress public_resolver();

// Io → 4, Timeout → 3, any other kind → 5.
std::uint32_t error_status(const error::Error& error);

// The exported entry point with the upstream and the budget as parameters; the
// deadline is `budget` after this call begins.
std::int32_t submit_to(net::SocketAddress upstream, std::chrono::nanoseconds budget, const std::uint8_t* wire,
                       std::size_t wire_len, std::uint32_t transport, std::uintptr_t context,
                       duskway_probe_query_callback callback);

}  // namespace duskway::dns_probe

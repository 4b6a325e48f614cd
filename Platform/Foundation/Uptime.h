#pragma once
// System uptime in seconds: the one clock every state machine of both programs reads.

namespace platform {

// Seconds on the monotonic clock, which does not count time spent suspended, so
// that readings taken on different threads of one process are comparable.
double uptimeSeconds() noexcept;

}  // namespace platform

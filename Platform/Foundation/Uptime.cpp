/*
 * Turns the steady clock's reading into fractional seconds, so 1500 milliseconds becomes 1.5.
 */
#include "Platform/Foundation/Uptime.h"

#include <chrono>

namespace platform {

double uptimeSeconds() noexcept {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

}  // namespace platform

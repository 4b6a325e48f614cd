/*
 * Admits DNS counters only within their bounds and derives the mean latency from them.
 */
#include "Shared/ProviderDNSStatistics.h"

namespace duskway {
namespace {

bool isCount(std::int64_t value) noexcept { return value >= 0 && value <= ProviderDNSStatistics::maximumCount; }

}  // namespace

std::optional<ProviderDNSStatistics> ProviderDNSStatistics::make(const Counts& c) noexcept {
    // `written` is bounded first, so the product below cannot overflow.
    if (!isCount(c.accepted) || !isCount(c.written) || !isCount(c.failed) || !isCount(c.cancelled) ||
        !isCount(c.inFlight)) {
        return std::nullopt;
    }
    // The product is at most 3 × 10^17, well within 64 bits. With nothing written, only zero
    // latency passes.
    if (c.latencyMicroseconds < 0 || c.latencyMicroseconds > c.written * maximumSampleLatencyMicroseconds) {
        return std::nullopt;
    }
    return ProviderDNSStatistics(c);
}

std::optional<double> ProviderDNSStatistics::averageMilliseconds() const noexcept {
    if (counts_.written < 1) return std::nullopt;
    // Microseconds become milliseconds: 4500 over 3 answers gives 1.5.
    return static_cast<double>(counts_.latencyMicroseconds) / static_cast<double>(counts_.written) / 1000.0;
}

}  // namespace duskway

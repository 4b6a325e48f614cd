#include "Shared/ProviderDNSStatistics.h"

namespace duskway {
namespace {

bool isCount(std::int64_t value) noexcept { return value >= 0 && value <= ProviderDNSStatistics::maximumCount; }

}  // namespace

std::optional<ProviderDNSStatistics> ProviderDNSStatistics::make(std::int64_t accepted, std::int64_t written,
                                                                 std::int64_t failed, std::int64_t cancelled,
                                                                 std::int64_t inFlight,
                                                                 std::int64_t latencyMicroseconds) noexcept {
    // `written` is bounded first, so the product below cannot overflow.
    if (!isCount(accepted) || !isCount(written) || !isCount(failed) || !isCount(cancelled) || !isCount(inFlight)) {
        return std::nullopt;
    }
    if (latencyMicroseconds < 0 || latencyMicroseconds > written * maximumSampleLatencyMicroseconds) {
        return std::nullopt;
    }
    return ProviderDNSStatistics(accepted, written, failed, cancelled, inFlight, latencyMicroseconds);
}

std::optional<double> ProviderDNSStatistics::averageMilliseconds() const noexcept {
    if (written_ < 1) return std::nullopt;
    return static_cast<double>(latencyMicroseconds_) / static_cast<double>(written_) / 1000.0;
}

}  // namespace duskway

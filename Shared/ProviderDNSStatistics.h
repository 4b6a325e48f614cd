#pragma once
// The extension's DNS counters as the status snapshot carries them. A value exists only
// within its bounds, so whoever holds one may show it without checking again.

#include <cstdint>
#include <optional>

namespace duskway {

class ProviderDNSStatistics {
public:
    static constexpr std::int64_t maximumCount = 1'000'000'000;
    static constexpr std::int64_t maximumSampleLatencyMicroseconds = 300'000'000;

    // Nothing unless each count is 0 to maximumCount and the latency is 0 to
    // written × maximumSampleLatencyMicroseconds.
    static std::optional<ProviderDNSStatistics> make(std::int64_t accepted, std::int64_t written, std::int64_t failed,
                                                     std::int64_t cancelled, std::int64_t inFlight,
                                                     std::int64_t latencyMicroseconds) noexcept;

    std::int64_t accepted() const noexcept { return accepted_; }
    std::int64_t written() const noexcept { return written_; }
    std::int64_t failed() const noexcept { return failed_; }
    std::int64_t cancelled() const noexcept { return cancelled_; }
    std::int64_t inFlight() const noexcept { return inFlight_; }
    std::int64_t latencyMicroseconds() const noexcept { return latencyMicroseconds_; }

    // Mean latency of the written answers; nothing before the first one.
    std::optional<double> averageMilliseconds() const noexcept;

    friend bool operator==(const ProviderDNSStatistics&, const ProviderDNSStatistics&) = default;

private:
    ProviderDNSStatistics(std::int64_t accepted, std::int64_t written, std::int64_t failed, std::int64_t cancelled,
                          std::int64_t inFlight, std::int64_t latencyMicroseconds) noexcept
        : accepted_(accepted),
          written_(written),
          failed_(failed),
          cancelled_(cancelled),
          inFlight_(inFlight),
          latencyMicroseconds_(latencyMicroseconds) {}

    std::int64_t accepted_;
    std::int64_t written_;
    std::int64_t failed_;
    std::int64_t cancelled_;
    std::int64_t inFlight_;
    std::int64_t latencyMicroseconds_;
};

}  // namespace duskway

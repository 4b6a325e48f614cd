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

    // The counters by name, so that no two of them can change places at a call.
    struct Counts {
        std::int64_t accepted = 0;
        std::int64_t written = 0;
        std::int64_t failed = 0;
        std::int64_t cancelled = 0;
        std::int64_t inFlight = 0;
        std::int64_t latencyMicroseconds = 0;  // summed over the written answers

        friend bool operator==(const Counts&, const Counts&) = default;
    };

    // Nothing unless each count is 0 to maximumCount and the latency is 0 to
    // written × maximumSampleLatencyMicroseconds.
    static std::optional<ProviderDNSStatistics> make(const Counts& counts) noexcept;

    std::int64_t accepted() const noexcept { return counts_.accepted; }
    std::int64_t written() const noexcept { return counts_.written; }
    std::int64_t failed() const noexcept { return counts_.failed; }
    std::int64_t cancelled() const noexcept { return counts_.cancelled; }
    std::int64_t inFlight() const noexcept { return counts_.inFlight; }
    std::int64_t latencyMicroseconds() const noexcept { return counts_.latencyMicroseconds; }

    // Mean latency of the written answers; nothing before the first one.
    std::optional<double> averageMilliseconds() const noexcept;

    friend bool operator==(const ProviderDNSStatistics&, const ProviderDNSStatistics&) = default;

private:
    explicit ProviderDNSStatistics(const Counts& counts) noexcept : counts_(counts) {}

    Counts counts_;
};

}  // namespace duskway

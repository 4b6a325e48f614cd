#pragma once
// The flow coordinator's query statistics: 300 one-second buckets on the
// coordinator's queue, summed on request. Every count saturates instead of
// overflowing, and a single clock reading that is not finite, is negative or goes
// backwards switches the window off for good rather than report wrong numbers.
// The coordinator owns one window, keeps a "finished" flag in each job and feeds
// every operation a fresh reading of its own clock; the window has no locking.

#include <array>
#include <cstdint>
#include <optional>

#include "DuskwayProvider/ProviderQueryStatistics.h"

namespace duskway {

class QueryStatisticsWindow {
public:
    static constexpr std::int64_t bucketCount = 300;

    // How a job ended.
    enum class Terminal : std::uint8_t { written, failed, cancelled };

    // `firstReading` is the coordinator's reading at its creation.
    explicit QueryStatisticsWindow(double firstReading) : statisticsNow_(firstReading) {}

    // The whole second of an acceptable reading, and it becomes the latest one;
    // nil switches the window off. The coordinator's tick passes its readings here too.
    std::optional<std::int64_t> statisticsTime(double now);

    // A job was admitted at `admittedAt`.
    void admit(double admittedAt);

    // A job admitted at `admittedAt` ended with `outcome`, seen at `now`. Only the
    // first call for a job counts: `statisticsFinished` is the job's own flag.
    void finishStatistics(bool& statisticsFinished, double admittedAt, Terminal outcome, double now);

    // The sums over the current second and the 299 before it, with the live
    // in-flight count; nil once the window is off.
    std::optional<ProviderQueryStatistics> queryStatistics(double now);

    // Jobs admitted and not yet ended; counted also while the window is off.
    std::int64_t inFlight() const noexcept { return statisticsInFlight_; }
    bool isValid() const noexcept { return statisticsValid_; }

    // (now - admittedAt) in whole microseconds, truncated toward zero; 0 for a
    // negative or undefined span, the largest value when it does not fit.
    static std::int64_t latencyMicroseconds(double admittedAt, double now) noexcept;

private:
    struct StatisticsBucket {
        // The whole second the bucket holds; -1 for a bucket never used.
        std::int64_t second = -1;
        // Its inFlight stays 0.
        ProviderQueryStatistics totals;
    };

    template <typename Update>
    void record(double now, Update update);

    std::array<StatisticsBucket, bucketCount> statisticsBuckets_{};
    std::int64_t statisticsInFlight_ = 0;
    double statisticsNow_;
    bool statisticsValid_ = true;
};

}  // namespace duskway

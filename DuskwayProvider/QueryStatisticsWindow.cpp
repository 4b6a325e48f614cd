/*
 * Counts query outcomes in a ring of one-second buckets and sums the recent ones on request.
 * admit() and finishStatistics() write through record(), which picks the bucket for the given
 * time; queryStatistics() adds up those still inside the window. They share one clock check in
 * statisticsTime(), so times must not go backwards across any of these calls. The in-flight count
 * lives outside the ring.
 */
#include "DuskwayProvider/QueryStatisticsWindow.h"

#include <cmath>
#include <limits>

namespace duskway {

namespace {

constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
// 2^63, the first double that no longer fits a signed 64-bit integer.
constexpr double twoToThe63 = 9223372036854775808.0;

// b must not be negative, or largest - b would itself overflow.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) noexcept { return a > largest - b ? largest : a + b; }

}  // namespace

// A time that is NaN, infinite, negative, too large or earlier than the last one clears
// statisticsValid_, and later calls then fail even with good times. Equal times are accepted.
std::optional<std::int64_t> QueryStatisticsWindow::statisticsTime(double now) {
    if (statisticsValid_ && std::isfinite(now) && now >= 0 && now < twoToThe63 && now >= statisticsNow_) {
        statisticsNow_ = now;
        return static_cast<std::int64_t>(std::floor(now));
    }
    statisticsValid_ = false;
    return std::nullopt;
}

template <typename Update>
void QueryStatisticsWindow::record(double now, Update update) {
    const auto second = statisticsTime(now);
    if (!second) return;
    auto& bucket = statisticsBuckets_[static_cast<std::size_t>(*second % bucketCount)];
    // Seconds that lie bucketCount apart share a slot, so the first write in a new second clears
    // the old totals.
    if (bucket.second != *second) bucket = StatisticsBucket{*second, {}};
    update(bucket.totals);
}

void QueryStatisticsWindow::admit(double admittedAt) {
    // Counted before the clock is checked, so the count stays right even when the time is refused.
    statisticsInFlight_ += 1;
    record(admittedAt, [](ProviderQueryStatistics& totals) { totals.accepted = saturatingAdd(totals.accepted, 1); });
}

void QueryStatisticsWindow::finishStatistics(bool& statisticsFinished, double admittedAt, Terminal outcome,
                                             double now) {
    // The flag belongs to the caller's query and makes a second finish harmless; otherwise the
    // in-flight count would drop twice for one admit().
    if (statisticsFinished) return;
    statisticsFinished = true;
    statisticsInFlight_ -= 1;
    // The outcome goes to the second of finishing. A query admitted at 10.25 and written at 12.75
    // counts as accepted in second 10 and as written in second 12, with 2,500,000 microseconds of
    // latency.
    record(now, [&](ProviderQueryStatistics& totals) {
        switch (outcome) {
            case Terminal::written:
                totals.written = saturatingAdd(totals.written, 1);
                totals.latencyMicroseconds =
                    saturatingAdd(totals.latencyMicroseconds, latencyMicroseconds(admittedAt, now));
                break;
            case Terminal::failed: totals.failed = saturatingAdd(totals.failed, 1); break;
            case Terminal::cancelled: totals.cancelled = saturatingAdd(totals.cancelled, 1); break;
        }
    });
}

std::optional<ProviderQueryStatistics> QueryStatisticsWindow::queryStatistics(double now) {
    // Reading moves the shared clock too, so a later record with an earlier time is refused.
    const auto s = statisticsTime(now);
    if (!s) return std::nullopt;
    ProviderQueryStatistics sums;
    for (const auto& bucket : statisticsBuckets_) {
        // A bucket from an earlier pass of the ring is stale: it is ignored here
        // and reset when next written.
        if (bucket.second < 0 || bucket.second > *s || *s - bucket.second >= bucketCount) continue;
        sums.accepted = saturatingAdd(sums.accepted, bucket.totals.accepted);
        sums.written = saturatingAdd(sums.written, bucket.totals.written);
        sums.failed = saturatingAdd(sums.failed, bucket.totals.failed);
        sums.cancelled = saturatingAdd(sums.cancelled, bucket.totals.cancelled);
        sums.latencyMicroseconds = saturatingAdd(sums.latencyMicroseconds, bucket.totals.latencyMicroseconds);
    }
    // Covers all unfinished queries, including those admitted before the window began.
    sums.inFlight = statisticsInFlight_;
    return sums;
}

std::int64_t QueryStatisticsWindow::latencyMicroseconds(double admittedAt, double now) noexcept {
    const double micros = (now - admittedAt) * 1'000'000.0;
    // Converting NaN or a value of 2^63 or more to an integer is undefined: judge it first.
    if (!(micros >= 0)) return 0;
    if (micros >= twoToThe63) return largest;
    return static_cast<std::int64_t>(micros);
}

}  // namespace duskway

/*
 * Checks the query counters that QueryStatisticsWindow keeps in one-second buckets over 300
 * seconds. The tests pass in their own clock readings, so they need no waiting: they admit jobs,
 * finish some and read the sums later. An admission counts in its own second and an outcome in the
 * second of finishing, while the in-flight count lives apart from the buckets. Readings given to
 * one window must not go backwards, or it gives no more sums.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "DuskwayProvider/QueryStatisticsWindow.h"

using duskway::ProviderQueryStatistics;
using duskway::QueryStatisticsWindow;
using Terminal = QueryStatisticsWindow::Terminal;

namespace query_statistics_window_test {

constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();

// One job as the coordinator keeps it: its admission time and its once-only flag.
struct Job {
    double admittedAt;
    // Set by the first finish, so that a later finish of the same job counts nothing.
    bool statisticsFinished = false;
};

// The job keeps the reading the window got, since its latency is measured from there.
Job admit(QueryStatisticsWindow& window, double at) {
    window.admit(at);
    return Job{at};
}

void finish(QueryStatisticsWindow& window, Job& job, Terminal outcome, double now) {
    window.finishStatistics(job.statisticsFinished, job.admittedAt, outcome, now);
}

TEST(QueryStatisticsWindow, CountsIntoTheBucketOfEachReading) {
    QueryStatisticsWindow window(10.0);
    Job job = admit(window, 10.9);
    // Still unanswered: accepted and in flight, but no outcome.
    auto early = window.queryStatistics(10.95);
    ASSERT_TRUE(early);
    EXPECT_EQ(*early, (ProviderQueryStatistics{1, 0, 0, 0, 1, 0}));

    finish(window, job, Terminal::written, 11.4);
    const auto at11 = window.queryStatistics(11.5);
    ASSERT_TRUE(at11);
    EXPECT_EQ(at11->accepted, 1);
    EXPECT_EQ(at11->written, 1);
    EXPECT_EQ(at11->inFlight, 0);
    // From 10.9 to 11.4 is half a second; the slack of one microsecond covers the rounding of
    // doubles and the cut to whole microseconds.
    EXPECT_NEAR(static_cast<double>(at11->latencyMicroseconds), 500000.0, 1.0);

    // Second 10 leaves the window first: at 309.x only the write of second 11 is left.
    const auto at309 = window.queryStatistics(309.5);
    // Second 10 is 299 seconds old here and its admission still counts; at 310 it is 300 old and
    // drops out, and second 11 follows at 311.
    ASSERT_TRUE(at309);
    EXPECT_EQ(at309->accepted, 1);
    const auto at310 = window.queryStatistics(310.0);
    ASSERT_TRUE(at310);
    EXPECT_EQ(at310->accepted, 0);
    EXPECT_EQ(at310->written, 1);
    const auto at311 = window.queryStatistics(311.0);
    ASSERT_TRUE(at311);
    EXPECT_EQ(*at311, ProviderQueryStatistics{});
}

TEST(QueryStatisticsWindow, EachOutcomeHasItsCounterAndAJobCountsOnce) {
    QueryStatisticsWindow window(0.0);
    Job written = admit(window, 1.0), failed = admit(window, 1.0), cancelled = admit(window, 1.0);
    Job open = admit(window, 1.5);
    finish(window, written, Terminal::written, 2.0);
    finish(window, failed, Terminal::failed, 2.0);
    // Cancelled at its flow's close, then answered by the runtime: cancelled once.
    finish(window, cancelled, Terminal::cancelled, 2.0);
    finish(window, cancelled, Terminal::written, 2.5);
    finish(window, failed, Terminal::cancelled, 2.5);

    const auto sums = window.queryStatistics(3.0);
    ASSERT_TRUE(sums);
    // The latency is the written job's one second alone: the failed and cancelled jobs took as
    // long and add none.
    EXPECT_EQ(*sums, (ProviderQueryStatistics{4, 1, 1, 1, 1, 1000000}));
    EXPECT_FALSE(open.statisticsFinished);
}

TEST(QueryStatisticsWindow, ABucketFromAnEarlierPassIsResetWhenWritten) {
    QueryStatisticsWindow window(0.0);
    admit(window, 5.2);
    admit(window, 5.7);
    // Second 305 shares the bucket of second 5.
    admit(window, 305.1);
    const auto sums = window.queryStatistics(305.2);
    ASSERT_TRUE(sums);
    // Without the reset this would be 3, as the two old admissions sit in the same bucket (305 -
    // 300 = 5).
    EXPECT_EQ(sums->accepted, 1);
    EXPECT_EQ(sums->inFlight, 3);
}

TEST(QueryStatisticsWindow, LongSilenceEmptiesTheWindowButNotTheLiveCount) {
    QueryStatisticsWindow window(0.0);
    Job done = admit(window, 1.0);
    admit(window, 2.0);
    finish(window, done, Terminal::written, 3.0);
    const auto sums = window.queryStatistics(1000.0);
    ASSERT_TRUE(sums);
    // The one in flight is the job of second 2, which was never finished.
    EXPECT_EQ(*sums, (ProviderQueryStatistics{0, 0, 0, 0, 1, 0}));
}

TEST(QueryStatisticsWindow, OneBadReadingSwitchesTheWindowOffForGood) {
    const double nan = std::nan("");
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double bad;
    };
    // Each value follows a good reading of 100.0, so 99.9 is a step back. The last is 2^63 itself,
    // one more than a signed 64-bit integer can hold.
    const Case cases[] = {
        {"backwards", 99.9},
        {"negative", -1.0},
        {"not a number", nan},
        {"infinite", infinity},
        {"beyond 2^63", 9223372036854775808.0},
    };
    for (const auto& c : cases) {
        QueryStatisticsWindow window(0.0);
        ASSERT_TRUE(window.statisticsTime(100.0)) << c.name;
        Job job = admit(window, 100.0);
        EXPECT_FALSE(window.statisticsTime(c.bad)) << c.name;
        EXPECT_FALSE(window.isValid()) << c.name;
        // The clock recovers; the window stays off, the live count keeps going.
        EXPECT_FALSE(window.queryStatistics(200.0)) << c.name;
        EXPECT_FALSE(window.statisticsTime(201.0)) << c.name;
        // Jobs are still counted in and out while the window is off, so the live count goes to 2
        // and then back to 1.
        admit(window, 202.0);
        EXPECT_EQ(window.inFlight(), 2) << c.name;
        finish(window, job, Terminal::written, 203.0);
        EXPECT_EQ(window.inFlight(), 1) << c.name;
    }
}

TEST(QueryStatisticsWindow, TheWholeSecondOfAGoodReading) {
    QueryStatisticsWindow window(0.0);
    EXPECT_EQ(window.statisticsTime(0.0), 0);
    EXPECT_EQ(window.statisticsTime(0.999), 0);
    EXPECT_EQ(window.statisticsTime(0.999), 0);  // equal readings are fine
    // Doubles near 1e15 lie 0.125 apart, so the half is really there to be cut off.
    EXPECT_EQ(window.statisticsTime(1e15 + 0.5), 1000000000000000);
    EXPECT_TRUE(window.isValid());
}

TEST(QueryStatisticsWindow, LatencyConversionNeverOverflows) {
    struct Case {
        double admittedAt, now;
        std::int64_t micros;
    };
    // Seconds become microseconds: 9.3e12 s would be 9.3e18, over the limit of about 9.22e18, and
    // is capped, while 9.2e12 s gives 9.2e18.
    const Case cases[] = {
        {1.0, 1.0, 0},
        {1.0, 1.0000015, 1},                 // truncated toward zero
        {2.0, 1.0, 0},                       // negative
        {0.0, std::nan(""), 0},              // not a number
        {0.0, 9.3e12, largest},              // 9.3e18 µs does not fit
        {0.0, 9.2e12, 9200000000000000000},  // just fits
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QueryStatisticsWindow::latencyMicroseconds(c.admittedAt, c.now), c.micros)
            << c.admittedAt << " -> " << c.now;
    }
}

TEST(QueryStatisticsWindow, SumsSaturateInABucketAndOverTheWindow) {
    QueryStatisticsWindow window(0.0);
    Job a = admit(window, 0.0), b = admit(window, 0.0), c = admit(window, 0.0);
    // Two huge latencies in one bucket, a third in the next second.
    finish(window, a, Terminal::written, 9.3e12);
    // Each latency is already capped at the largest value, so plain addition would overflow in
    // this bucket, and again when the next second's is added.
    finish(window, b, Terminal::written, 9.3e12);
    finish(window, c, Terminal::written, 9.3e12 + 1);
    const auto sums = window.queryStatistics(9.3e12 + 1);
    ASSERT_TRUE(sums);
    EXPECT_EQ(sums->written, 3);
    EXPECT_EQ(sums->latencyMicroseconds, largest);
}

}  // namespace query_statistics_window_test

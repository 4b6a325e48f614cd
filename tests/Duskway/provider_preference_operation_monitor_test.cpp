/*
 * Drives a deadline monitor with a settable clock and a manual main loop, so a test decides when
 * time passes and when it is checked. An operation starts with begin, is re-armed by advance and
 * ends with finish, tied together by the token from begin. The fixture's begin collects timeout
 * reports in shared vectors for the tests to compare. The clock starts at 100 and the default
 * timeout is 10, so a first deadline falls at 110. Moving the clock alone reports nothing; a tick,
 * advance or finish has to look at it.
 */
#include "Duskway/ProviderPreferenceOperationMonitor.h"

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Dispatch/ManualMainLoop.h"
#include "tests/support/ManualClock.h"

namespace provider_preference_operation_monitor_test {

using duskway::ProviderPreferenceOperationMonitor;
using duskway::testing::ManualClock;
using Status = ProviderPreferenceOperationMonitor::Status;
using Failure = ProviderPreferenceOperationMonitor::Failure;
using Token = ProviderPreferenceOperationMonitor::Token;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = ProviderPreferenceOperationMonitor::make(loop, clock.function());
        ASSERT_TRUE(made);
        monitor = std::move(*made);
    }

    // Begins an operation that records each timeout report and the status it saw.
    Token begin(const char* label = "host operation") {
        // The status is read inside the callback to pin down that it is already timedOut when the
        // report arrives.
        auto token = monitor->begin(label, [this](const Token& reported) {
            reports.push_back(reported);
            statusInCallback.push_back(monitor->status());
        });
        // ASSERT_TRUE cannot be used in a function that returns a value, so callers must make sure
        // the monitor is idle before the result is dereferenced.
        EXPECT_TRUE(token);
        return *token;
    }

    platform::ManualMainLoop loop;
    ManualClock clock{100.0};
    std::unique_ptr<ProviderPreferenceOperationMonitor> monitor;
    std::vector<Token> reports;
    std::vector<Status> statusInCallback;
};

// Begun at 100, the operation is still pending at 109.99, is reported at 110 and gets no second
// report at 120.
TEST_F(MonitorTest, ADeadlineIsReachedAtExactlyReadingPlusTimeoutAndReportedOnce) {
    EXPECT_EQ(monitor->status(), Status::idle);
    const auto token = begin();
    EXPECT_EQ(monitor->pendingToken(), token);
    EXPECT_EQ(monitor->label(), "host operation");
    clock.set(109.99);
    monitor->tick();
    EXPECT_EQ(monitor->status(), Status::pending);
    EXPECT_TRUE(reports.empty());
    clock.set(110.0);
    monitor->tick();
    clock.set(120.0);
    monitor->tick();
    EXPECT_EQ(reports, std::vector<Token>{token});
    EXPECT_EQ(statusInCallback, std::vector<Status>{Status::timedOut});
    EXPECT_EQ(monitor->status(), Status::timedOut);
    EXPECT_EQ(monitor->pendingToken(), token);  // a barrier until finished
}

// Advancing at 105 replaces the deadline of 110 with 115, so 114.99 is in time. At 115 advance
// itself reports the miss, returns false and keeps the old label.
TEST_F(MonitorTest, AdvanceRearmsTheDeadlineOrReportsAMissedOne) {
    const auto token = begin();
    clock.set(105.0);
    EXPECT_TRUE(monitor->advance(token, "preference removal"));
    EXPECT_EQ(monitor->label(), "preference removal");
    clock.set(114.99);
    monitor->tick();
    EXPECT_EQ(monitor->status(), Status::pending);
    clock.set(115.0);
    EXPECT_FALSE(monitor->advance(token, "preference readback"));
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(monitor->label(), "preference removal");
    EXPECT_FALSE(monitor->advance(token, "preference readback"));  // timed out stays so
    EXPECT_EQ(reports.size(), 1u);
}

// At 111 the deadline of 110 has passed, so any check of the clock made for a foreign token would
// show up as a report.
TEST_F(MonitorTest, AdvanceWithAnotherTokenChangesNothingAndDoesNotTick) {
    const auto token = begin();
    clock.set(111.0);
    EXPECT_FALSE(monitor->advance(Token{platform::Uuid::random()}, "other"));
    EXPECT_EQ(monitor->status(), Status::pending);  // not ticked: the miss is still unseen
    EXPECT_TRUE(reports.empty());
    EXPECT_FALSE(monitor->finish(Token{platform::Uuid::random()}));
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(monitor->pendingToken(), token);
}

// A reading of 99 after 100 makes begin fail, and it times out a pending operation although its
// deadline of 110 is not reached. Keeping lastTime at 100 stops the bad reading from becoming the
// new lower bound.
TEST_F(MonitorTest, AClockThatGoesBackTimesOutPendingWorkAndIsNeverStored) {
    clock.set(99.0);
    monitor->tick();  // idle: nothing happens
    EXPECT_EQ(monitor->lastTime(), 100.0);
    EXPECT_EQ(monitor->begin("host operation", {}).error(), Failure::invalidTiming);
    EXPECT_EQ(monitor->status(), Status::idle);
    clock.set(100.0);  // equal is usable
    const auto token = begin();
    clock.set(99.0);
    monitor->tick();
    EXPECT_EQ(reports, std::vector<Token>{token});
    EXPECT_EQ(monitor->lastTime(), 100.0);
}

TEST_F(MonitorTest, ANonFiniteReadingTimesOutPendingWork) {
    for (double reading : {kNaN, kInfinity}) {
        reports.clear();
        clock.set(100.0);
        const auto token = begin();
        clock.set(reading);
        monitor->tick();
        EXPECT_EQ(reports, std::vector<Token>{token}) << reading;
        EXPECT_EQ(monitor->lastTime(), 100.0);
        // Without this the next round's begin would fail with busy, because a timed-out operation
        // still holds the monitor.
        EXPECT_TRUE(monitor->finish(token));
    }
}

// No tick runs between 100 and 112, so finish is the first to see the miss. Its true result means
// that the token matched, not that the work was in time.
TEST_F(MonitorTest, FinishReportsAMissedDeadlineFirstThenEndsTheOperation) {
    const auto token = begin();
    clock.set(112.0);
    EXPECT_TRUE(monitor->finish(token));
    EXPECT_EQ(reports, std::vector<Token>{token});
    EXPECT_EQ(statusInCallback, std::vector<Status>{Status::timedOut});
    EXPECT_EQ(monitor->status(), Status::idle);
    EXPECT_EQ(monitor->pendingToken(), std::nullopt);
    EXPECT_EQ(monitor->label(), std::nullopt);
    EXPECT_FALSE(monitor->finish(token));  // an old token
}

TEST_F(MonitorTest, ATimedOutOperationIsABarrierUntilFinished) {
    const auto first = begin();
    EXPECT_EQ(monitor->begin("another", {}).error(), Failure::busy);
    clock.set(110.0);
    monitor->tick();
    EXPECT_EQ(monitor->begin("another", {}).error(), Failure::busy);
    EXPECT_TRUE(monitor->finish(first));
    const auto second = begin("another");
    EXPECT_NE(second, first);
    EXPECT_FALSE(monitor->finish(first));
    EXPECT_EQ(monitor->pendingToken(), second);
}

// The report runs inside advance, and its callback replaces the operation. On return, advance must
// give false and leave the follow-up alone, whose own deadline is 111 + 10 = 121.
TEST_F(MonitorTest, ACallbackThatFinishesItsOwnOperationLeavesTheMonitorConsistent) {
    std::optional<Token> next;
    auto token = monitor->begin("host operation", [&](const Token& reported) {
        EXPECT_TRUE(monitor->finish(reported));
        auto begun = monitor->begin("follow-up", {});
        ASSERT_TRUE(begun);
        next = *begun;
    });
    ASSERT_TRUE(token);
    clock.set(111.0);
    EXPECT_FALSE(monitor->advance(*token, "preference removal"));
    ASSERT_TRUE(next);
    EXPECT_EQ(monitor->pendingToken(), next);
    EXPECT_EQ(monitor->label(), "follow-up");
    EXPECT_EQ(monitor->status(), Status::pending);
}

TEST(MonitorMakeTest, UnusableTimingIsRefused) {
    platform::ManualMainLoop loop;
    struct Case {
        double timeout;
        double reading;
    };
    // The timeout must be finite and above zero, and the first reading finite. In the last case
    // 1e10 + 1e-300 rounds to 1e10, so the deadline would not lie after the reading.
    for (const auto& c : {Case{0.0, 100.0}, Case{-1.0, 100.0}, Case{kInfinity, 100.0}, Case{kNaN, 100.0},
                          Case{10.0, kNaN}, Case{10.0, kInfinity}, Case{10.0, -kInfinity},
                          Case{1e-300, 1e10}}) {  // a timeout too small to move the deadline
        ManualClock clock(c.reading);
        auto made = ProviderPreferenceOperationMonitor::make(loop, clock.function(), c.timeout);
        ASSERT_FALSE(made) << c.timeout << " " << c.reading;
        EXPECT_EQ(made.error(), Failure::invalidTiming);
    }
    ManualClock clock(100.0);
    auto made = ProviderPreferenceOperationMonitor::make(loop, clock.function());
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)->timeout(), 10.0);
    EXPECT_EQ((*made)->lastTime(), 100.0);
}

// At the largest double, adding 10 rounds back to the same value, so begin finds no deadline after
// its reading. For advance this reading is also past the deadline of 110.
TEST_F(MonitorTest, AnOverflowingDeadlineRefusesBeginAndTimesOutAdvance) {
    const auto token = begin();
    clock.set(std::numeric_limits<double>::max());
    EXPECT_FALSE(monitor->advance(token, "preference removal"));
    EXPECT_EQ(reports, std::vector<Token>{token});
    EXPECT_TRUE(monitor->finish(token));
    EXPECT_EQ(monitor->begin("host operation", {}).error(), Failure::invalidTiming);
}

using MonitorDeathTest = MonitorTest;

// The thread is created inside EXPECT_DEATH so that it runs in the child process, whose error
// output must contain the given text.
TEST_F(MonitorDeathTest, UseOffTheMainThreadStopsTheProcess) {
    EXPECT_DEATH(std::thread([&] { monitor->tick(); }).join(), "main thread");
}

}  // namespace provider_preference_operation_monitor_test

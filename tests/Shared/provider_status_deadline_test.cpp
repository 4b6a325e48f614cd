/*
 * Checks a one-shot deadline that reads a clock and asks a scheduler to wake it, first with both
 * under the test's control and then over dispatch queues. Arming stores the reading and schedules
 * work; when the work runs it reads the clock again and either fires or schedules what remains. A
 * delay or reading that cannot be used fires at once instead of waiting. Each arming or
 * rescheduling makes earlier work void, so late work has no effect. Over a real queue the deadline
 * is armed, fired and released on that queue.
 */
#include "Shared/ProviderStatusDeadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Dispatch/DispatchSerialQueue.h"
#include "Platform/Dispatch/ManualDispatchQueue.h"
#include "tests/support/ManualClock.h"

namespace provider_status_deadline_test {

using duskway::ProviderStatusDeadline;
using duskway::testing::ManualClock;

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::nan("");

using FakeScheduler = duskway::testing::ManualScheduler;

// The clock and scheduler are declared before the deadline and so outlive it, which matters
// because releasing an armed deadline calls back into the scheduler.
struct Fixture : ::testing::Test {
    ManualClock clock{100.0};
    // Keeps work in the order it was scheduled and runs an item only when told to. An item can be
    // run even after its cancellation, which imitates work already under way when it was
    // cancelled.
    FakeScheduler scheduler;
    std::unique_ptr<ProviderStatusDeadline> deadline =
        std::make_unique<ProviderStatusDeadline>(clock.function(), scheduler.scheduler());
    int fired = 0;
    std::function<void()> fire() {
        return [this] { ++fired; };
    }
};

using Deadline = Fixture;

TEST_F(Deadline, FiresWhenScheduledWorkFindsTheDeadlineReached) {
    deadline->arm(3.0, fire());
    ASSERT_EQ(scheduler.size(), 1u);
    EXPECT_EQ(scheduler.item(0).delay, 3.0);
    EXPECT_EQ(fired, 0);
    // Armed at 100.0 for 3.0 seconds. Reaching 103.0 exactly is enough; the clock need not have
    // passed it.
    clock.set(103.0);  // exactly at the deadline
    scheduler.run(0);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(scheduler.item(0).cancelCalls, 1);  // the spent item is released
    // The same item again: the deadline is no longer armed, so it does not fire twice.
    scheduler.run(0);
    EXPECT_EQ(fired, 1);
}

TEST_F(Deadline, UnusableDelayOrClockFiresBeforeArmReturns) {
    const struct {
        double delay;
        double reading;
    } cases[] = {{0.0, 100.0},
                 {-1.0, 100.0},
                 {inf, 100.0},
                 {nan, 100.0},
                 {1.0, inf},
                 {1.0, nan},
                 {1.0, 99.0},
                 // the deadline would equal the reading: the delay is lost in rounding
                 {1.0e-20, 100.0}};
    for (const auto& c : cases) {
        ManualClock local(100.0);
        FakeScheduler localScheduler;
        ProviderStatusDeadline d(local.function(), localScheduler.scheduler());
        // Accounts for the single scheduled item expected below, and makes a reading of 99.0 count
        // as a clock that went back.
        d.arm(1.0, [] {});  // makes 100.0 the last usable reading
        int count = 0;
        local.set(c.reading);
        d.arm(c.delay, [&] { ++count; });
        EXPECT_EQ(count, 1) << c.delay << " " << c.reading;
        EXPECT_EQ(localScheduler.size(), 1u);  // nothing new was scheduled
        // Nothing is left armed after firing inside arm(), so the cancel neither fires nor undoes
        // anything.
        d.cancel();
        EXPECT_EQ(count, 1);
    }
}

TEST_F(Deadline, BadDelayStillStoresTheReadingButABadReadingIsNeverStored) {
    clock.set(200.0);
    deadline->arm(0.0, fire());  // usable reading 200 stored
    // Below the stored 200.0, so this arming fires although its delay is fine.
    clock.set(150.0);
    deadline->arm(5.0, fire());  // goes back: fires
    EXPECT_EQ(fired, 2);
    // Had infinity been stored, every later reading would count as going back and the last arming
    // could not succeed.
    clock.set(inf);
    deadline->arm(5.0, fire());
    EXPECT_EQ(fired, 3);
    // Tells whether 150.0 was stored by mistake: against 150.0 this reading would be usable,
    // against 200.0 it is not.
    clock.set(199.0);  // still below the stored 200
    deadline->arm(5.0, fire());
    EXPECT_EQ(fired, 4);
    // Equal to the stored reading, which is allowed: only a smaller one counts as going back. This
    // is the one arming that schedules work.
    clock.set(200.0);
    deadline->arm(5.0, fire());
    EXPECT_EQ(fired, 4);
    EXPECT_EQ(scheduler.size(), 1u);
}

TEST_F(Deadline, PositiveSubnormalDelayCountsFromZero) {
    // At zero even the smallest positive delay gives a later deadline; at 100.0 it would vanish in
    // rounding and fire at once.
    clock.set(0.0);
    deadline->arm(std::numeric_limits<double>::denorm_min(), fire());
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(scheduler.size(), 1u);
}

TEST_F(Deadline, RearmingCancelsTheFirstAndIgnoresItsWork) {
    int first = 0;
    auto token1 = deadline->arm(3.0, [&] { ++first; });
    auto token2 = deadline->arm(5.0, fire());
    EXPECT_NE(token1, token2);
    EXPECT_EQ(scheduler.item(0).cancelCalls, 1);
    // Past both deadlines, 103.0 and 105.0, so the first item stays silent because it was replaced
    // and not because it is early.
    clock.set(110.0);
    scheduler.run(0);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(fired, 0);
    scheduler.run(1);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(first, 0);
}

TEST_F(Deadline, EarlyWorkSchedulesTheRestWithANewTick) {
    deadline->arm(3.0, fire());
    clock.set(102.0);  // one second early
    scheduler.run(0);
    EXPECT_EQ(fired, 0);
    ASSERT_EQ(scheduler.size(), 2u);
    // The deadline stays at 103.0; at 102.0 the rest is 1.0, not the full delay again.
    EXPECT_EQ(scheduler.item(1).delay, 1.0);
    clock.set(103.5);
    scheduler.run(0);  // the old tick is ignored even though the deadline has passed
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(scheduler.size(), 2u);
    scheduler.run(1);
    EXPECT_EQ(fired, 1);
}

TEST_F(Deadline, UnusableClockWhenWorkRunsFires) {
    for (double reading : {nan, inf, 99.0}) {
        ManualClock local(100.0);
        FakeScheduler localScheduler;
        ProviderStatusDeadline d(local.function(), localScheduler.scheduler());
        int count = 0;
        d.arm(3.0, [&] { ++count; });
        // The clock goes bad after arming. The work can no longer tell how much time is left, so
        // it fires and schedules nothing more.
        local.set(reading);
        localScheduler.run(0);
        EXPECT_EQ(count, 1) << reading;
        EXPECT_EQ(localScheduler.size(), 1u);
    }
}

TEST_F(Deadline, CancelDisarmsForGood) {
    deadline->arm(3.0, fire());
    deadline->cancel();
    EXPECT_EQ(scheduler.item(0).cancelCalls, 1);
    // Nothing is armed any more, so the item's cancellation is not called a second time.
    deadline->cancel();
    EXPECT_EQ(scheduler.item(0).cancelCalls, 1);
    clock.set(200.0);
    scheduler.run(0);
    EXPECT_EQ(fired, 0);
}

TEST_F(Deadline, WorkRunInsideTheSchedulingCallExpiresAfterItReturnsWhateverTheClock) {
    // The scheduler runs the work before it has returned the cancellation. The deadline must wait
    // for that return, cancel the item and only then fire, even though the clock still shows 100.0
    // and not 103.0.
    scheduler.runInline = true;
    std::vector<int> calls;
    deadline->arm(3.0, [&] {
        calls.push_back(scheduler.item(0).cancelCalls);  // the cancellation has run already
        ++fired;
    });
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(calls, (std::vector<int>{1}));
    EXPECT_EQ(clock.reads(), 1);  // only the arming read the clock
}

TEST_F(Deadline, RearmOrCancelInsideTheSchedulingCallDropsTheReplacedArming) {
    int first = 0;
    // Arms again while the outer arming is still inside its scheduling call. On return the outer
    // one finds itself replaced and cancels the item it was just given.
    scheduler.duringSchedule = [&] { deadline->arm(10.0, fire()); };
    deadline->arm(3.0, [&] { ++first; });
    ASSERT_EQ(scheduler.size(), 2u);
    EXPECT_EQ(scheduler.item(0).cancelCalls, 1);
    // The inner arming is the current one, so the outer one's clean-up must leave its item alone.
    EXPECT_EQ(scheduler.item(1).cancelCalls, 0);
    clock.set(200.0);
    scheduler.run(0);
    EXPECT_EQ(first, 0);
    scheduler.run(1);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(first, 0);

    scheduler.duringSchedule = [&] { deadline->cancel(); };
    deadline->arm(3.0, fire());
    // Cancelled before its item was known, so the item is cancelled as soon as the scheduling call
    // returns it.
    EXPECT_EQ(scheduler.item(2).cancelCalls, 1);
    scheduler.run(2);
    EXPECT_EQ(fired, 1);
}

TEST_F(Deadline, FireMayRearmAndReleasingWhileArmedCancels) {
    deadline->arm(1.0, [&] {
        ++fired;
        // Allowed because the deadline is already disarmed when it fires; the new arming runs from
        // 101.0 to 102.0.
        deadline->arm(1.0, fire());
    });
    clock.set(101.0);
    scheduler.run(0);
    EXPECT_EQ(fired, 1);
    ASSERT_EQ(scheduler.size(), 2u);
    deadline.reset();
    EXPECT_EQ(scheduler.item(1).cancelCalls, 1);
    clock.set(500.0);
    scheduler.run(1);  // after release: nothing
    EXPECT_EQ(fired, 1);
}

TEST_F(Deadline, FireMayDestroyTheOwner) {
    deadline->arm(1.0, [&] {
        ++fired;
        // Destroys the deadline from inside its own callback, so after that call the firing code
        // must not touch the object again.
        deadline.reset();
    });
    clock.set(101.0);
    scheduler.run(0);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(deadline, nullptr);
}

TEST(DeadlineDispatchScheduler, LongDelaysAreReachedInStepsOfAtMostADay) {
    platform::ManualDispatchQueue queue;
    EXPECT_EQ(ProviderStatusDeadline::timerDelay(100'000.0), 86'400.0);
    EXPECT_EQ(ProviderStatusDeadline::timerDelay(3.0), 3.0);
    // Declared after the queue, so it is released while the queue still exists.
    ProviderStatusDeadline deadline([&] { return queue.now(); }, ProviderStatusDeadline::dispatchScheduler(queue));
    int fired = 0;
    // Arms on the queue the timer belongs to. The first timer covers 86,400 of the 100,000
    // seconds, and its work finds the deadline not reached and schedules the rest.
    queue.sync([&] { deadline.arm(100'000.0, [&] { ++fired; }); });
    EXPECT_EQ(queue.nextDue(), 86'400.0);
    EXPECT_EQ(queue.runReady(), 0u);  // never inline, never early
    queue.advanceTo(86'400.0);
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(queue.nextDue(), 100'000.0);  // the remaining 13,600 s
    queue.advanceTo(100'000.0);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST(DeadlineDispatchScheduler, RealTimerFiresOnTheOwnersQueueAndCancelStopsIt) {
    platform::DispatchSerialQueue queue("test.deadline");
    std::mutex mutex;
    std::condition_variable signal;
    bool done = false;
    bool onQueue = false;
    bool cancelledRan = false;
    auto scheduler = ProviderStatusDeadline::dispatchScheduler(queue);
    std::unique_ptr<ProviderStatusDeadline> deadline;
    queue.sync([&] {
        deadline = std::make_unique<ProviderStatusDeadline>([&] { return queue.now(); }, scheduler);
        auto cancel = scheduler(0.001, [&] { cancelledRan = true; });
        // Cancelled within the same block on a serial queue, so the work cannot have started,
        // however short its delay.
        cancel();
        deadline->arm(0.01, [&] {
            onQueue = queue.isCurrent();
            std::lock_guard lock(mutex);
            done = true;
            signal.notify_all();
        });
    });
    {
        std::unique_lock lock(mutex);
        // Waits off the queue so the timer can run on it. The ten seconds are only a limit for a
        // failing run.
        ASSERT_TRUE(signal.wait_for(lock, std::chrono::seconds(10), [&] { return done; }));
    }
    // The flags are read and the deadline is released on the queue that uses them. The cancelled
    // work was due at 1 ms, before the deadline's 10 ms, so it would have run by now.
    queue.sync([&] {
        EXPECT_TRUE(onQueue);
        EXPECT_FALSE(cancelledRan);
        deadline.reset();
    });
}

}  // namespace provider_status_deadline_test

/*
 * Drives a ManualDispatchQueue by hand to check its order, clock, cancellation and lifetime, then
 * uses the same queue as the clock for DispatchSourceTimer. Work posted with async or asyncAfter
 * stays pending until runReady, advance or advanceTo runs it inside that call, so the tests can
 * compare exact times and counts without waiting. Timers post their firings to the queue as
 * delayed work, so advancing the queue is what makes them fire.
 */
#include "Platform/Dispatch/ManualDispatchQueue.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Platform/Dispatch/DispatchSourceTimer.h"

namespace manual_dispatch_queue_test {

using platform::ManualDispatchQueue;

TEST(ManualDispatchQueue, RunsNothingUntilDrivenThenInOrderIncludingWorkPostedMeanwhile) {
    ManualDispatchQueue queue;
    std::vector<int> order;
    queue.async([&] {
        order.push_back(1);
        EXPECT_TRUE(queue.isCurrent());
        // Posted while runReady is already running, yet the same call picks it up, behind the item
        // that was waiting. That is why the count below is 3.
        queue.async([&] { order.push_back(3); });
    });
    queue.async([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_EQ(queue.runReady(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(ManualDispatchQueue, DelayedWorkRunsAtItsDueTimeInDueOrder) {
    ManualDispatchQueue queue(10.0);
    std::vector<std::pair<int, double>> runs;
    queue.asyncAfter(2.0, [&] { runs.emplace_back(2, queue.now()); });
    queue.asyncAfter(1.0, [&] {
        runs.emplace_back(1, queue.now());
        queue.asyncAfter(0.5, [&] { runs.emplace_back(15, queue.now()); });
    });
    // A negative delay is not due in the past: the item runs at the present time, 10.0.
    queue.asyncAfter(-3.0, [&] { runs.emplace_back(0, queue.now()); });  // as soon as possible

    EXPECT_EQ(queue.runReady(), 1u);
    EXPECT_EQ(queue.nextDue(), 11.0);
    // Moves the clock to 10.999, just short of the first due time.
    EXPECT_EQ(queue.advance(0.999), 0u);
    // Runs the item due at 11.0, the one it posts for 11.0 + 0.5 = 11.5, and the one due at 12.0.
    // During each item now() reads that item's due time and not the final 12.0, so nested delays
    // count from the right moment.
    EXPECT_EQ(queue.advanceTo(12.0), 3u);
    EXPECT_EQ(queue.now(), 12.0);
    const std::vector<std::pair<int, double>> expected{{0, 10.0}, {1, 11.0}, {15, 11.5}, {2, 12.0}};
    EXPECT_EQ(runs, expected);
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST(ManualDispatchQueue, TimeNeverGoesBack) {
    ManualDispatchQueue queue(5.0);
    // A time earlier than the present leaves the clock where it is.
    queue.advanceTo(4.0);
    EXPECT_EQ(queue.now(), 5.0);
}

TEST(ManualDispatchQueue, CancelStopsDelayedWorkAndIsHarmlessAfterRunOrAfterTheQueue) {
    int ran = 0;
    auto queue = std::make_unique<ManualDispatchQueue>();
    auto cancelled = queue->asyncAfter(1.0, [&] { ++ran; });
    auto kept = queue->asyncAfter(1.0, [&] { ran += 10; });
    cancelled();
    // Cancelling twice must drop one item only; the other, due at the same time, still runs and
    // adds 10.
    cancelled();
    EXPECT_EQ(queue->pendingCount(), 1u);
    EXPECT_EQ(queue->advance(2.0), 1u);
    EXPECT_EQ(ran, 10);
    kept();
    queue.reset();
    // The cancel functions outlive the queue, so they must not depend on it still existing.
    kept();
    cancelled();
}

TEST(ManualDispatchQueue, CancelReleasesTheWorkAtOnce) {
    ManualDispatchQueue queue;
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    // The closure now holds the only strong reference and the clock never moves, so the weak
    // pointer can expire only if cancel destroys the closure itself.
    auto cancel = queue.asyncAfter(100.0, [held = std::move(held)] {});
    cancel();
    EXPECT_TRUE(watch.expired());
}

TEST(ManualDispatchQueue, MayBeDestroyedFromItsOwnWork) {
    auto queue = std::make_unique<ManualDispatchQueue>();
    // The first item empties the unique_ptr while runReady is still on the stack, so the calls go
    // through a raw pointer. The second item is dropped with the queue.
    auto* raw = queue.get();
    bool laterRan = false;
    raw->async([&] { queue.reset(); });
    raw->async([&] { laterRan = true; });
    raw->runReady();
    EXPECT_EQ(queue, nullptr);
    EXPECT_FALSE(laterRan);
}

TEST(ManualDispatchQueue, SyncRunsInlineAsTheQueueAndRefusesFromItself) {
    ManualDispatchQueue queue;
    bool wasCurrent = false;
    EXPECT_TRUE(queue.sync([&] { wasCurrent = queue.isCurrent(); }));
    EXPECT_TRUE(wasCurrent);
    // The death test runs its statement in a child process, so this queue stays usable for the
    // lines below.
    EXPECT_DEATH(queue.sync([&] { queue.sync([] {}); }), "would deadlock");
    queue.async([&] { queue.preconditionOnQueue(); });
    queue.runReady();
    EXPECT_DEATH(queue.preconditionOnQueue(), "must run on this queue");
}

TEST(DispatchSourceTimer, RepeatsOnScheduleUntilCancelledFromItsHandler) {
    ManualDispatchQueue queue;
    std::vector<double> fired;
    std::unique_ptr<platform::DispatchSourceTimer> timer;
    // The handler reaches the timer through the variable declared above, which is filled in before
    // the first firing.
    timer = std::make_unique<platform::DispatchSourceTimer>(queue, [&] {
        fired.push_back(queue.now());
        if (fired.size() == 3) timer->cancel();
    });
    timer->scheduleRepeating(0.5, 1.0);
    queue.advance(10.0);
    // The first firing comes after 0.5 and the next ones 1.0 apart. Cancelling in the third leaves
    // nothing pending, although the clock goes on to 10.0.
    EXPECT_EQ(fired, (std::vector<double>{0.5, 1.5, 2.5}));
    EXPECT_TRUE(timer->isCancelled());
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST(DispatchSourceTimer, SchedulingAgainReplacesTheSchedule) {
    ManualDispatchQueue queue;
    std::vector<double> fired;
    platform::DispatchSourceTimer timer(queue, [&] { fired.push_back(queue.now()); });
    timer.scheduleRepeating(1.0, 1.0);
    queue.advance(1.0);
    // The repeating schedule would fire next at 2.0. This call drops that and counts 5.0 from the
    // present 1.0, giving 6.0.
    timer.scheduleOnce(5.0);
    queue.advance(20.0);
    EXPECT_EQ(fired, (std::vector<double>{1.0, 6.0}));
}

TEST(DispatchSourceTimer, DestroyingTheTimerStopsItAndItMayBeDestroyedInItsHandler) {
    ManualDispatchQueue queue;
    int fired = 0;
    std::unique_ptr<platform::DispatchSourceTimer> timer;
    timer = std::make_unique<platform::DispatchSourceTimer>(queue, [&] {
        ++fired;
        // Destroys the timer while its handler runs; the firings at 2.0 to 5.0 must not follow.
        timer.reset();
    });
    timer->scheduleRepeating(1.0, 1.0);
    queue.advance(5.0);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(timer, nullptr);

    auto other = std::make_unique<platform::DispatchSourceTimer>(queue, [&] { ++fired; });
    other->scheduleOnce(1.0);
    other.reset();
    // The clock goes from 5.0 to 10.0, past the 6.0 at which the destroyed timer was due.
    queue.advance(5.0);
    EXPECT_EQ(fired, 1);
}

}  // namespace manual_dispatch_queue_test

/*
 * Checks that a TargetedDispatchQueue runs its work on another queue, its target, keeping its own
 * order while taking turns in the target's order. Queued work puts the queue in line on the target
 * once, and that turn runs what had been queued before it began. Most tests drive a
 * ManualDispatchQueue target by hand; the test with two queues uses a DispatchSerialQueue, because
 * it needs a real thread to show that sync does not deadlock.
 */
#include "Platform/Dispatch/TargetedDispatchQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Dispatch/DispatchSerialQueue.h"
#include "Platform/Dispatch/ManualDispatchQueue.h"

namespace targeted_dispatch_queue_test {

using namespace std::chrono_literals;
using platform::DispatchSerialQueue;
using platform::ManualDispatchQueue;
using platform::TargetedDispatchQueue;

// A manual target makes every interleaving exact: nothing runs until the test drives it.
struct OnManualTarget {
    // Must stay above queue, whose initializer reads it: members are initialized in the order of
    // declaration.
    std::shared_ptr<ManualDispatchQueue> target = std::make_shared<ManualDispatchQueue>(0.0, "test.target");
    TargetedDispatchQueue queue{"test.targeted", target};
    std::vector<std::string> order;
};

TEST(TargetedDispatchQueue, RunsInOrderInsideTheTargetsOrderWithBothCurrent) {
    OnManualTarget t;
    t.queue.async([&] {
        t.order.push_back("a");
        EXPECT_TRUE(t.queue.isCurrent());
        EXPECT_TRUE(t.target->isCurrent());
    });
    t.target->async([&] {
        t.order.push_back("target");
        // The target's own item is not work of the targeted queue, so here only the target is
        // current.
        EXPECT_FALSE(t.queue.isCurrent());
    });
    t.queue.async([&] { t.order.push_back("b"); });
    EXPECT_TRUE(t.order.empty());
    t.target->runReady();
    // The queue's first item put it in line on the target; its later one runs in that turn.
    EXPECT_EQ(t.order, (std::vector<std::string>{"a", "b", "target"}));
    EXPECT_FALSE(t.queue.isCurrent());
    EXPECT_EQ(t.queue.label(), "test.targeted");
}

TEST(TargetedDispatchQueue, WorkQueuedDuringItsTurnWaitsBehindTheTargetsOwn) {
    OnManualTarget t;
    t.queue.async([&] {
        t.order.push_back("a");
        // Posted after the turn has begun, so it does not join that turn. The queue gets in line
        // again, now behind "target", unlike "b" in the test above, which was queued before the
        // turn started.
        t.queue.async([&] { t.order.push_back("later"); });
    });
    t.target->async([&] { t.order.push_back("target"); });
    t.target->runReady();
    EXPECT_EQ(t.order, (std::vector<std::string>{"a", "target", "later"}));
}

TEST(TargetedDispatchQueue, SyncFromTheTargetRunsInlineAfterWhatWasQueuedFirst) {
    OnManualTarget t;
    t.target->async([&] {
        t.queue.async([&] { t.order.push_back("queued"); });
        // The target is busy with this very item, so waiting for a turn on it would never end. The
        // sync instead runs what is already queued and then its own closure, in place.
        EXPECT_TRUE(t.queue.sync([&] {
            EXPECT_TRUE(t.queue.isCurrent());
            t.order.push_back("sync");
        }));
        t.order.push_back("after");
    });
    t.target->runReady();
    EXPECT_EQ(t.order, (std::vector<std::string>{"queued", "sync", "after"}));
    // The turn that "queued" asked for is used up as well, so nothing is left on the target.
    EXPECT_EQ(t.target->pendingCount(), 0u);
}

TEST(TargetedDispatchQueue, TwoQueuesOnOneThreadSyncIntoEachOtherWithoutDeadlock) {
    auto target = std::make_shared<DispatchSerialQueue>("test.shared-thread");
    TargetedDispatchQueue first("test.first", target);
    TargetedDispatchQueue second("test.second", target);
    std::promise<std::thread::id> ranOn;
    auto result = ranOn.get_future();
    first.async([&] {
        // Called from work of the first queue, so already on the shared target's thread; it runs
        // in place, and both queues count as current inside.
        EXPECT_TRUE(second.sync([&] {
            EXPECT_TRUE(second.isCurrent());
            EXPECT_TRUE(first.isCurrent());
            ranOn.set_value(std::this_thread::get_id());
        }));
    });
    // The wait has a limit, so that a deadlock shows up as a failed assertion here and does not
    // block in get().
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    std::thread::id targetThread;
    // Learns the target's thread from the target itself, to compare with the thread the nested
    // sync ran on.
    ASSERT_TRUE(target->sync([&] { targetThread = std::this_thread::get_id(); }));
    EXPECT_EQ(result.get(), targetThread);
    // From another thread, sync waits for the target's thread.
    bool ran = false;
    EXPECT_TRUE(first.sync([&] { ran = std::this_thread::get_id() == targetThread; }));
    EXPECT_TRUE(ran);
}

TEST(TargetedDispatchQueue, DestroyingDropsWorkNotStartedAndAWaitingSyncReturnsFalse) {
    auto t = std::make_unique<OnManualTarget>();
    // Keeps the target alive after the fixture is destroyed, since it is driven once more at the
    // end.
    auto target = t->target;
    // The async policy forces a separate thread. A deferred call would not start until the future
    // is waited on, and the loop below would run to its deadline.
    auto waiter = std::async(std::launch::async, [&t] { return t->queue.sync([] {}); });
    // The waiting sync's closure has joined the queue once the queue is in line on the target.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (target->pendingCount() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(target->pendingCount(), 1u);
    auto held = std::make_shared<int>(0);
    // Shows whether the closure was destroyed, not merely skipped.
    std::weak_ptr<int> watch = held;
    bool ran = false;
    t->queue.async([held = std::move(held), &ran] { ran = true; });
    // Destroys the queue with two closures waiting: the one from the blocked sync, which must then
    // return false, and the one posted above, which must be released without running.
    t.reset();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
    EXPECT_TRUE(watch.expired());
    // The turn it had on the target finds nothing left to run.
    target->runReady();
    EXPECT_FALSE(ran);
}

TEST(TargetedDispatchQueue, DelayedWorkRunsOnTheTargetsClockUnlessCancelled) {
    OnManualTarget t;
    // The delays below count from 5.0 on the target's clock, so they fall due at 7.0 and 6.0.
    t.target->advance(5.0);
    EXPECT_EQ(t.queue.now(), 5.0);
    t.queue.asyncAfter(2.0, [&] { t.order.push_back("due"); });
    auto cancel = t.queue.asyncAfter(1.0, [&] { t.order.push_back("cancelled"); });
    cancel();
    // Reaches 6.9, past the cancelled item's time but short of the other's.
    t.target->advance(1.9);
    EXPECT_TRUE(t.order.empty());
    t.target->advance(0.1);
    EXPECT_EQ(t.order, (std::vector<std::string>{"due"}));
    cancel();  // harmless after the fact
}

TEST(TargetedDispatchQueue, SyncFromItsOwnWorkIsFatalAndANullTargetToo) {
    // The queues are built inside the statement, so they live and die in the death test's child
    // process.
    EXPECT_DEATH(
        {
            OnManualTarget t;
            t.queue.async([&] { t.queue.sync([] {}); });
            t.target->runReady();
        },
        "would deadlock");
    EXPECT_DEATH(TargetedDispatchQueue("test.none", nullptr), "needs a target");
}

}  // namespace targeted_dispatch_queue_test

/*
 * Checks a queue that runs work one item at a time on its own thread, together with its delayed
 * work, its repeating timer and the conversion of delays. A sync call returns only after earlier
 * work has run, so the tests use it as a barrier and then read plain variables without a lock.
 * Timing is mostly driven by a manual clock; one test uses real time and checks only the lower
 * bound.
 */
#include "Platform/Dispatch/DispatchSerialQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Platform/Dispatch/DispatchClock.h"
#include "Platform/Dispatch/DispatchSourceTimer.h"

namespace dispatch_serial_queue_test {

using namespace std::chrono_literals;
using platform::DispatchSerialQueue;

// Waits, with a deadline, for a condition that work on another thread makes true.
class Latch {
public:
    // Setting the flag under the mutex keeps a waiter from testing it and then missing the signal.
    // Notifying before the unlock means the waiter cannot return, and destroy the latch, while
    // notify_all is still running.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        signal_.notify_all();
    }
    // Returns at once if the latch is already open, and false if the limit passes first, so a hang
    // becomes a test failure.
    bool wait(std::chrono::seconds limit = 10s) {
        std::unique_lock lock(mutex_);
        return signal_.wait_for(lock, limit, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable signal_;
    bool open_ = false;
};

TEST(DispatchSerialQueue, RunsWorkInOrderOnItsOwnThread) {
    DispatchSerialQueue queue("test.serial");
    std::vector<int> order;
    std::thread::id worker;
    for (int i = 0; i < 100; ++i) {
        // The index is captured by value because the loop changes it; the rest may be references
        // since the sync below waits for all these items.
        queue.async([&, i] {
            order.push_back(i);
            worker = std::this_thread::get_id();
            EXPECT_TRUE(queue.isCurrent());
        });
    }
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_TRUE(queue.sync([] {}));
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(DispatchSerialQueue, SyncFromItsOwnQueueIsFatal) {
    // The queue is created inside the statement so that its thread belongs to the child process
    // that is expected to die. The inner sync would wait for the very item it is called from.
    EXPECT_DEATH(
        {
            DispatchSerialQueue queue("test.deadlock");
            queue.sync([&] { queue.sync([] {}); });
        },
        "would deadlock");
}

// The queue's own thread on virtual time: what an advance makes due is handed
// over before the advance returns, so a sync behind it sees it run.
struct VirtualTime {
    // Must stay declared before the queue, whose initializer uses it; members are initialized in
    // declaration order.
    std::shared_ptr<platform::ManualDispatchClock> clock = std::make_shared<platform::ManualDispatchClock>();
    DispatchSerialQueue queue{"test.virtual", clock};

    // A failed assertion here returns from this helper only, not from the test that called it.
    void advance(std::chrono::nanoseconds by) {
        clock->advance(by);
        ASSERT_TRUE(queue.sync([] {}));
    }
};

TEST(DispatchSerialQueue, CancelledDelayedWorkNeverRunsAndLaterWorkDoes) {
    VirtualTime time;
    bool cancelledRan = false;
    std::vector<int> order;
    auto cancel = time.queue.asyncAfter(0.25, [&] { cancelledRan = true; });
    time.queue.asyncAfter(0.3, [&] { order.push_back(2); });
    // Queued last but due first: order follows the due time, not the order of the calls.
    time.queue.asyncAfter(0.0, [&] { order.push_back(1); });
    cancel();
    // A second cancel must have no effect.
    cancel();
    time.advance(0ns);
    EXPECT_EQ(order, (std::vector<int>{1}));
    // Moves past 250 ms as well, when the cancelled work would have been due.
    time.advance(300ms);
    EXPECT_FALSE(cancelledRan);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(DispatchSerialQueue, DelayedWorkRunsAtItsDueTimeNotBefore) {
    VirtualTime time;
    const double queuedAt = time.queue.now();
    std::optional<double> ranAt;
    // A delay a double holds exactly, so the due time is exact to the nanosecond.
    time.queue.asyncAfter(0.25, [&] { ranAt = time.queue.now(); });
    time.advance(250ms - 1ns);
    EXPECT_FALSE(ranAt);
    time.advance(1ns);
    ASSERT_TRUE(ranAt);
    EXPECT_EQ(*ranAt - queuedAt, 0.25);
}

// The steady clock's wiring: delayed work on real time still comes, never early.
TEST(DispatchSerialQueue, DelayedWorkNeverStartsEarly) {
    DispatchSerialQueue queue("test.early");
    Latch done;
    double queuedAt = queue.now();
    double ranAt = 0.0;
    queue.asyncAfter(0.03, [&] {
        ranAt = queue.now();
        done.open();
    });
    ASSERT_TRUE(done.wait());
    EXPECT_GE(ranAt - queuedAt, 0.03);
}

TEST(DispatchSerialQueue, MayBeDestroyedFromItsOwnWorkDroppingTheRest) {
    auto queue = std::make_unique<DispatchSerialQueue>("test.selfdrop");
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> watch = sentinel;
    bool laterRan = false;
    Latch destroyed;
    // The sentinel moves on into the inner item, so the weak pointer expires only when that item
    // is destroyed, run or not. The lambda is mutable because moving from a capture changes it.
    queue->async([&, raw = queue.get(), sentinel = std::move(sentinel)]() mutable {
        raw->async([&, held = std::move(sentinel)] { laterRan = true; });
        // Runs the destructor on the queue's own thread, where waiting for that thread to finish
        // would never end. The inner item is still pending at this point.
        queue.reset();
        destroyed.open();
    });
    ASSERT_TRUE(destroyed.wait());
    // The dropped item is released by the ending thread; give it a bounded time.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!watch.expired() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(laterRan);
}

TEST(DispatchSerialQueue, RepeatingTimerFiresOnTheQueueOncePerInterval) {
    VirtualTime time;
    auto& queue = time.queue;
    int fired = 0;
    bool onQueue = true;
    std::unique_ptr<platform::DispatchSourceTimer> timer;
    timer = std::make_unique<platform::DispatchSourceTimer>(queue, [&] {
        onQueue = onQueue && queue.isCurrent();
        if (++fired == 3) timer->cancel();
    });
    queue.sync([&] { timer->scheduleRepeating(0.0, 0.005); });
    // Ticks are due at 0, 5 and 10 ms. The advances reach 0, 4, 6 and 11 ms, so the count goes 1,
    // 1, 2, 3, and the further second adds nothing after the cancel.
    time.advance(0ns);
    EXPECT_EQ(fired, 1);
    time.advance(4ms);
    EXPECT_EQ(fired, 1);
    time.advance(2ms);
    EXPECT_EQ(fired, 2);
    time.advance(5ms);
    EXPECT_EQ(fired, 3);
    time.advance(1s);
    queue.sync([&] {
        EXPECT_EQ(fired, 3) << "cancelled inside its third tick";
        EXPECT_TRUE(onQueue);
        // Destroyed on the queue, where its callback runs, so no tick can be under way at the same
        // time.
        timer.reset();
    });
}

TEST(DispatchDelay, RoundsUpToWholeNanosecondsAndClampsTheUnusable) {
    const double inf = std::numeric_limits<double>::infinity();
    // Rounding up keeps a positive delay from becoming zero and work from starting early: 1.5 ns
    // becomes 2. Negative values and NaN become 0, and infinity is capped at 10^18 ns, which fits
    // in 64 bits.
    const struct {
        double seconds;
        std::int64_t nanoseconds;
    } cases[] = {
        {0.0, 0},
        {-1.0, 0},
        {std::nan(""), 0},
        {1.0e-12, 1},
        {std::numeric_limits<double>::denorm_min(), 1},
        {1.5, 1'500'000'000},
        {0.0000000015, 2},
        {inf, 1'000'000'000'000'000'000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::dispatchDelay(c.seconds).count(), c.nanoseconds) << c.seconds;
    }
}

}  // namespace dispatch_serial_queue_test

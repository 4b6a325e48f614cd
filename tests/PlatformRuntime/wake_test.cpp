/*
 * Tests WaitCell, where one coroutine parks until someone wakes it. A wake only marks the waiter
 * as ready and leaves the resumption to the loop, so wakes that arrive before the waiter runs
 * merge into one, and a wake with no waiter is kept for the next wait. Other threads go through
 * detail::Waker, which pairs the cell with the Remote of its executor. The later tests cancel the
 * wait, or destroy the cell or the whole context, while a coroutine is parked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <asio/this_coro.hpp>

#include "Platform/Runtime/Runtime.h"
#include "Platform/Runtime/TaskSet.h"
#include "Platform/Runtime/VirtualTime.h"
#include "Platform/Runtime/Wake.h"

using namespace platform::rt;
using namespace std::chrono_literals;

namespace wake_test {

// Counts its resumptions and never returns, so the frame ends only by being destroyed. It shares
// ownership of the cell, which therefore lives at least as long as the parked frame.
asio::awaitable<void> waitsForever(std::shared_ptr<WaitCell> cell, int* resumed) {
    for (;;) {
        co_await cell->wait();
        ++*resumed;
    }
}

// Runs a function when its frame is destroyed. It has to be built in place, since the destructor
// of a copy would run the function again.
struct OnDestroy {
    std::function<void()> run;
    ~OnDestroy() { run(); }
};

}  // namespace wake_test

using namespace wake_test;

TEST(WaitCell, AWakeBeforeTheWaitIsKeptAndWakesBeforeTheWaiterRunsAreOne) {
    Runtime runtime(RuntimeClock::Virtual);
    auto& time = *runtime.virtualTime();
    auto cell = std::make_shared<WaitCell>(runtime.executor());
    cell->wake();
    // On virtual time blockOn only runs what is ready: a wait that parked would fail it.
    EXPECT_TRUE(
        runtime.blockOn([](std::shared_ptr<WaitCell> c) -> asio::awaitable<void> { co_await c->wait(); }(cell)));

    int resumed = 0;
    spawn(runtime.executor(), waitsForever(cell, &resumed));
    time.advance(0ns);
    // The early wake was used up by the wait inside blockOn, so this waiter has parked and was not
    // resumed.
    EXPECT_EQ(resumed, 0);
    cell->wake();
    cell->wake();
    EXPECT_EQ(resumed, 0) << "a wake-up never resumes the waiter inside the call";
    time.advance(0ns);
    EXPECT_EQ(resumed, 1);
    time.advance(0ns);
    EXPECT_EQ(resumed, 1) << "the second wake-up came before the waiter ran";
    // The merged pair left nothing behind, so it takes a new wake to bring the count from 1 to 2.
    cell->wake();
    time.advance(0ns);
    EXPECT_EQ(resumed, 2);
    // The parked frame goes with the run time (the leak checker watches).
}

TEST(WaitCell, AWakeFromAnotherThreadResumesTheWaiter) {
    Runtime runtime;
    auto cell = std::make_shared<WaitCell>(runtime.executor());
    // Built before the other thread starts, so that thread never has to touch the runtime or its
    // executor itself.
    detail::Waker waker{remoteFor(runtime.executor()), cell};
    std::promise<void> parking;
    std::thread other([&] {
        parking.get_future().wait();
        waker.wake();
    });
    // The wake-up is posted only once the task has parked (the loop is busy with it until then).
    auto got = runtime.blockOn([](std::shared_ptr<WaitCell> c, std::promise<void>& p) -> asio::awaitable<int> {
        // Has to come before the wait. The other thread wakes the cell only after this promise is
        // set, so in the reverse order both sides would wait forever.
        p.set_value();
        co_await c->wait();
        co_return 42;
    }(cell, parking));
    // The thread uses the waker and the promise by reference, so it must end before they go out of
    // scope, and before an assertion can leave the test.
    other.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 42);
}

TEST(WaitCell, CancellationEndsAParkedWaitUnlessItIsNotCancellable) {
    for (const bool cancellable : {true, false}) {
        Runtime runtime(RuntimeClock::Virtual);
        auto& time = *runtime.virtualTime();
        auto cell = std::make_shared<WaitCell>(runtime.executor());
        TaskSet<bool> set(runtime.executor());
        const auto id = set.spawn([](std::shared_ptr<WaitCell> c, bool cancellableWait) -> asio::awaitable<bool> {
            // Makes cancellation something the coroutine can ask about, so that it goes on after
            // the wait and returns a bool instead of being unwound.
            co_await cancelAsValue();
            co_await c->wait(cancellableWait);
            co_return co_await isCancelled();
        }(cell, cancellable));
        time.advance(0ns);
        // The task is parked by now. A cancellable wait ends through this call, while the other
        // one stays parked until the wake below.
        ASSERT_TRUE(set.interrupt(id)) << cancellable;
        time.advance(0ns);
        if (!cancellable) {
            EXPECT_EQ(set.tryJoinNext(), std::nullopt) << "only a wake-up ends it";
            cell->wake();
            time.advance(0ns);
        }
        auto joined = set.tryJoinNext();
        ASSERT_TRUE(joined) << cancellable;
        // True in both cases: a wait that ignores the cancellation does not erase it, so the task
        // still learns of it after the wake.
        EXPECT_EQ(std::get<bool>(joined->outcome), true) << cancellable;
        // The cancelled wait is over: a later wake-up is kept for the next one.
        cell->wake();
        EXPECT_TRUE(
            runtime.blockOn([](std::shared_ptr<WaitCell> c) -> asio::awaitable<void> { co_await c->wait(); }(cell)))
            << cancellable;
    }
}

TEST(WaitCell, ACellGoneBeforeItsWaiterRanLetsTheWaiterGoOn) {
    for (const bool wokenFirst : {true, false}) {
        Runtime runtime(RuntimeClock::Virtual);
        auto& time = *runtime.virtualTime();
        // The test is the sole owner and the task has only a raw pointer, so the reset below
        // really destroys the cell under its parked waiter.
        auto cell = std::make_unique<WaitCell>(runtime.executor());
        bool done = false;
        spawn(runtime.executor(), [](WaitCell* c, bool* flag) -> asio::awaitable<void> {
            co_await c->wait();
            *flag = true;
        }(cell.get(), &done));
        time.advance(0ns);
        // Covers both orders: with the wake, a resumption is already on its way when the cell
        // goes; without it, destroying the cell is what has to release the waiter.
        if (wokenFirst) cell->wake();
        cell.reset();
        // Destroying the cell does not resume the waiter on the spot; that is left to the next
        // turn of the loop.
        EXPECT_FALSE(done) << wokenFirst;
        time.advance(0ns);
        EXPECT_TRUE(done) << wokenFirst;
    }
}

TEST(WaitCell, AContextGoneWithParkedWaitersDestroysTheirFramesAndLateWakeUpsAreDropped) {
    for (const auto clock : {RuntimeClock::Steady, RuntimeClock::Virtual}) {
        // The cells, the remote and the log are declared outside the block so that they outlive
        // the runtime and can be used once it is gone.
        std::shared_ptr<WaitCell> first;
        std::shared_ptr<WaitCell> second;
        std::shared_ptr<Remote> remote;
        std::vector<int> destroyed;
        {
            Runtime runtime(clock);
            first = std::make_shared<WaitCell>(runtime.executor());
            second = std::make_shared<WaitCell>(runtime.executor());
            remote = remoteFor(runtime.executor());
            // The first frame, destroyed, wakes the second waiter while the context goes.
            spawn(runtime.executor(),
                  [](std::shared_ptr<WaitCell> c, std::shared_ptr<WaitCell> next,
                     std::vector<int>* log) -> asio::awaitable<void> {
                      OnDestroy last{[next, log] {
                          log->push_back(1);
                          next->wake();
                      }};
                      co_await c->wait();
                  }(first, second, &destroyed));
            spawn(runtime.executor(), [](std::shared_ptr<WaitCell> c, std::vector<int>* log) -> asio::awaitable<void> {
                OnDestroy last{[log] { log->push_back(2); }};
                co_await c->wait();
            }(second, &destroyed));
            // Parks both coroutines. It is called on the context itself because advance is there
            // only on virtual time, and this loop covers both clocks.
            runtime.context().poll();
            EXPECT_TRUE(destroyed.empty());
            // With no time allowed and both tasks parked, the shutdown has to report unfinished
            // work.
            EXPECT_FALSE(runtime.shutdown(0ns));
        }
        // Sorted because the order in which the frames go is left open; what counts is that each
        // was destroyed exactly once.
        std::sort(destroyed.begin(), destroyed.end());
        EXPECT_EQ(destroyed, (std::vector<int>{1, 2}));
        // The cells outlive their context: waking them, here or from another thread, does nothing.
        first->wake();
        std::thread([&] { detail::Waker{remote, second}.wake(); }).join();
    }
}

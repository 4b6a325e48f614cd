/*
 * Checks two main loops that share posted tasks and cancellable timer handles. The manual loop
 * keeps virtual time that moves only when a test advances or runs it, so deadlines can be compared
 * exactly. The plain loop sleeps on real time, so its tests check order and lower bounds and rely
 * on quit to finish. Callbacks run on the thread that drives the loop, which lets them write to
 * plain local variables.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "Platform/Dispatch/ManualMainLoop.h"
#include "Platform/Dispatch/PlainMainLoop.h"

namespace main_loop_test {

using platform::MainLoopTimer;
using platform::ManualMainLoop;
using platform::PlainMainLoop;
using Fired = std::vector<std::pair<int, double>>;

TEST(ManualMainLoop, PostedTasksRunInOrderLaterNeverInline) {
    ManualMainLoop loop;
    std::vector<int> order;
    loop.post([&] {
        order.push_back(1);
        loop.post([&] { order.push_back(3); });
        EXPECT_EQ(order.size(), 1u);  // not inline
    });
    loop.post([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty());
    // The count includes the task posted while draining. That one joins the end of the line,
    // behind task 2.
    EXPECT_EQ(loop.runUntilIdle(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(loop.hasPostedTasks());
}

TEST(ManualMainLoop, TimersFireAtTheirDeadlinesInDeadlineOrderWithTasksBetween) {
    ManualMainLoop loop(100.0);
    Fired fired;
    auto late = loop.postAfter(2.0, [&] { fired.emplace_back(2, loop.now()); });
    // The task posted from this callback runs before the next timer, even though that timer has
    // the same deadline.
    auto early = loop.postAfter(1.0, [&] {
        fired.emplace_back(1, loop.now());
        loop.post([&] { fired.emplace_back(10, loop.now()); });
    });
    auto tie = loop.postAfter(1.0, [&] { fired.emplace_back(11, loop.now()); });
    // A negative delay counts as due now, so it fires at 100.0 and not in the past.
    auto now = loop.postAfter(-5.0, [&] { fired.emplace_back(0, loop.now()); });

    // Only the timer with the negative delay is due by 100.5. The next step stops at 100.999, just
    // short of the two timers at 101.
    EXPECT_EQ(loop.advance(0.5), 1u);
    EXPECT_EQ(loop.advance(0.499), 0u);
    EXPECT_EQ(loop.nextDeadline(), 101.0);
    loop.advanceTo(105.0);
    // Each callback sees its own deadline as the current time, not the 105 the loop is heading
    // for. Timers with equal deadlines fire in the order they were added.
    const Fired expected{{0, 100.0}, {1, 101.0}, {10, 101.0}, {11, 101.0}, {2, 102.0}};
    EXPECT_EQ(fired, expected);
    EXPECT_EQ(loop.now(), 105.0);
    loop.advanceTo(90.0);  // never back
    EXPECT_EQ(loop.now(), 105.0);
}

TEST(ManualMainLoop, RepeatingTimerKeepsItsPeriodUntilCancelledInsideItsOwnCallback) {
    ManualMainLoop loop(10.0);
    std::vector<double> ticks;
    // Declared before the timer is added because the callback captures the handle by reference to
    // cancel it.
    MainLoopTimer timer;
    timer = loop.addRepeatingTimer(0.0, 1.0, [&] {
        ticks.push_back(loop.now());
        if (ticks.size() == 3) timer.cancel();
    });
    loop.advance(10.0);
    EXPECT_EQ(ticks, (std::vector<double>{10.0, 11.0, 12.0}));
    EXPECT_FALSE(timer.isActive());
    // A cancel inside the callback must also keep the timer from being scheduled again once the
    // callback returns.
    EXPECT_FALSE(loop.nextDeadline().has_value());
}

TEST(ManualMainLoop, ReplacingOrDestroyingTheHandleCancelsEvenFromInsideTheCallback) {
    ManualMainLoop loop;
    int repeats = 0;
    int others = 0;
    // Held through a pointer so that the callback can destroy the handle while its own timer is
    // running.
    auto holder = std::make_unique<MainLoopTimer>();
    *holder = loop.addRepeatingTimer(1.0, 1.0, [&] {
        ++repeats;
        holder.reset();  // destroys the handle of the timer that is running
    });
    {
        // The handle dies at the end of this block, before any time has passed, so its timer never
        // fires.
        auto dropped = loop.postAfter(0.5, [&] { ++others; });
    }
    auto replaced = loop.postAfter(0.5, [&] { ++others; });
    // Assigning over the handle cancels the timer it held. A surviving 0.5 timer would add 1, so a
    // total of exactly 10 shows that only this one fired.
    replaced = loop.postAfter(2.5, [&] { others += 10; });
    loop.advance(5.0);
    EXPECT_EQ(repeats, 1);
    EXPECT_EQ(others, 10);
}

TEST(ManualMainLoop, LateRepeatingTimerIsNotMadeUp) {
    // The first tick keeps the loop busy until 3.5: the ticks due at 2 and 3
    // come as one late tick, and the next one an interval after it.
    ManualMainLoop loop;
    std::vector<double> ticks;
    auto timer = loop.addRepeatingTimer(1.0, 1.0, [&] {
        ticks.push_back(loop.now());
        // Runs the loop from inside a tick, which moves time to 3.5 while this timer's callback is
        // still active.
        if (ticks.size() == 1) loop.runUntil(3.5);
    });
    loop.advanceTo(6.0);
    // The period restarts from the late tick: 3.5 + 1 = 4.5, then 5.5. The next would be 6.5,
    // beyond the end at 6.
    EXPECT_EQ(ticks, (std::vector<double>{1.0, 3.5, 4.5, 5.5}));
}

TEST(ManualMainLoop, RunUntilStopsAtTheDeadlineOrOnQuit) {
    ManualMainLoop loop;
    std::vector<double> ticks;
    auto timer = loop.addRepeatingTimer(1.0, 1.0, [&] {
        ticks.push_back(loop.now());
        if (loop.now() == 3.0) loop.quit();
    });
    loop.runUntil(2.5);
    // Time stops at the requested 2.5, between ticks, rather than at the last tick or the next
    // one.
    EXPECT_EQ(loop.now(), 2.5);
    loop.runUntil(10.0);
    EXPECT_EQ(loop.now(), 3.0);  // quit inside the tick at 3
    EXPECT_EQ(ticks, (std::vector<double>{1.0, 2.0, 3.0}));
}

TEST(ManualMainLoop, RunReturnsOnQuitOrWhenNothingIsLeft) {
    ManualMainLoop loop;
    bool ran = false;
    auto timer = loop.postAfter(30.0, [&] {
        ran = true;
        loop.quit();
    });
    // Virtual time jumps straight to the deadline at 30, so nothing really waits.
    loop.run();
    EXPECT_TRUE(ran);
    EXPECT_EQ(loop.now(), 30.0);
    loop.run();  // nothing scheduled: returns instead of hanging
    EXPECT_EQ(loop.now(), 30.0);
}

TEST(ManualMainLoop, PostsFromOtherThreadsAllRunKeepingEachThreadsOrder) {
    ManualMainLoop loop;
    constexpr int threads = 4;
    constexpr int perThread = 200;
    std::vector<std::vector<int>> seen(threads);
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&, slot = static_cast<std::size_t>(t)] {
            EXPECT_FALSE(loop.isMainThread());
            // The posted tasks run on the main thread, so the vectors need no lock; only post
            // itself is called concurrently.
            for (int i = 0; i < perThread; ++i) loop.post([&, slot, i] { seen[slot].push_back(i); });
        });
    }
    // The loop may go idle while the posters are still working, so it is drained until the total
    // has been reached, not just once.
    std::size_t ran = 0;
    while (ran < threads * perThread) ran += loop.runUntilIdle();
    for (auto& poster : posters) poster.join();
    EXPECT_TRUE(loop.isMainThread());
    for (int t = 0; t < threads; ++t) {
        const auto& got = seen[static_cast<std::size_t>(t)];
        ASSERT_EQ(got.size(), static_cast<std::size_t>(perThread));
        for (int i = 0; i < perThread; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
    }
}

TEST(ManualMainLoopDeathTest, AddingATimerOffTheMainThreadStopsTheProcess) {
    ManualMainLoop loop;
    // The thread is started and joined inside the statement, so it exists only in the child
    // process that is expected to die.
    EXPECT_DEATH(std::thread([&] { auto timer = loop.postAfter(1.0, [] {}); }).join(), "main thread");
}

TEST(PlainMainLoop, RunWakesForAPostFromAnotherThreadAndQuits) {
    PlainMainLoop loop;
    std::vector<int> order;
    std::thread poster([&] {
        loop.post([&] { order.push_back(1); });
        loop.post([&] {
            order.push_back(2);
            loop.quit();
        });
    });
    // Works whether the posts arrive before the loop starts waiting or while it sleeps; the second
    // task ends the run.
    loop.run();
    poster.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(PlainMainLoop, SleepsUntilTimersAreDueAndStopsARepeatingOneFromItsCallback) {
    PlainMainLoop loop;
    const double start = loop.now();
    std::vector<double> ticks;
    // The one-shot is added first, so however late the thread runs the second call,
    // its deadline stays ahead of the repeating timer's first.
    auto first = loop.postAfter(0.01, [&] { ticks.push_back(-1.0); });
    MainLoopTimer timer;
    timer = loop.addRepeatingTimer(0.02, 0.01, [&] {
        ticks.push_back(loop.now());
        if (ticks.size() == 4) {
            timer.cancel();
            loop.quit();
        }
    });
    loop.runUntil(start + 60.0);  // the quit ends it long before
    ASSERT_EQ(ticks.size(), 4u);
    EXPECT_EQ(ticks[0], -1.0);
    // Never early: each tick at or after its own deadline (start + 0.02, + 0.03, + 0.04).
    constexpr double rounding = 1e-9;
    // Starts at 1 because entry 0 is the one-shot's marker. For i = 1 the bound is start + 0.02,
    // for i = 3 it is start + 0.04, less a small allowance for floating-point rounding.
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        EXPECT_GE(ticks[i], start + 0.02 + 0.01 * static_cast<double>(i - 1) - rounding) << i;
    }
}

TEST(PlainMainLoop, RunUntilAPassedDeadlineRunsNothing) {
    PlainMainLoop loop;
    bool ran = false;
    loop.post([&] { ran = true; });
    // The deadline is checked before any work, so even a task that is ready stays queued. It is
    // kept, not dropped, and the next call runs it.
    loop.runUntil(loop.now() - 1.0);
    EXPECT_FALSE(ran);
    loop.runUntil(loop.now() + 0.05);
    EXPECT_TRUE(ran);
}

}  // namespace main_loop_test

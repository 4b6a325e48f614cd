#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/Runtime/Queue.h"
#include "Platform/Runtime/Race.h"
#include "Platform/Runtime/Runtime.h"
#include "Platform/Runtime/TaskSet.h"
#include "Platform/Runtime/Timer.h"
#include "Platform/Runtime/VirtualTime.h"
#include "Platform/Runtime/Watch.h"
#include "tests/PlatformRuntime/VirtualRun.h"

using namespace platform::rt;
using namespace std::chrono_literals;

namespace cancel_value_test {

// Sleeps long in a task that takes cancellation as a value, and notes what it saw:
// code after the sleep runs only when the cancellation was not thrown.
asio::awaitable<int> sleeper(std::vector<std::string>* seen) {
    co_await cancelAsValue();
    const bool slept = co_await sleepFor(1h);
    seen->push_back(slept ? "slept" : "woken");
    if (co_await isCancelled()) seen->push_back("cancelled");
    co_return 5;
}

// Runs what is ready: every spawned task reaches its first wait, at no time passed.
void settle(Runtime& runtime) { runtime.virtualTime()->advance(0ns); }

// An operation that ends only when cancelled while it waits; it does not look at a
// cancellation recorded before it started, as no Asio operation does.
asio::awaitable<int> rawWait() {
    Timer timer(co_await asio::this_coro::executor);
    co_await timer.asyncWait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return 9;
}

// Lets the loop run what else is ready: a cancellation that comes meanwhile reaches the
// task between two waits, when no operation is there to end. True when one came.
asio::awaitable<bool> cancelledWhileYielding() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return co_await isCancelled();
}

TEST(CancelAsValue, AnAbortedTaskEndsByReturningAndIsJoinedAsAborted) {
    Runtime runtime(RuntimeClock::Virtual);
    TaskSet<int> set(runtime.executor());
    std::vector<std::string> seen;
    set.spawn(sleeper(&seen));
    settle(runtime);
    set.abortAll();
    auto joined = runtime.blockOn(set.joinNext());
    ASSERT_TRUE(joined && *joined);
    EXPECT_TRUE(std::holds_alternative<Aborted>((*joined)->outcome));
    EXPECT_EQ(seen, (std::vector<std::string>{"woken", "cancelled"}));
}

TEST(CancelAsValue, AnInterruptedTaskEndsWithItsOwnValue) {
    Runtime runtime(RuntimeClock::Virtual);
    TaskSet<int> set(runtime.executor());
    std::vector<std::string> seen;
    const auto id = set.spawn(sleeper(&seen));
    settle(runtime);
    EXPECT_TRUE(set.interrupt(id));
    auto joined = runtime.blockOn(set.joinNext());
    ASSERT_TRUE(joined && *joined);
    EXPECT_EQ(std::get<int>((*joined)->outcome), 5);
    EXPECT_EQ(seen, (std::vector<std::string>{"woken", "cancelled"}));
    EXPECT_FALSE(set.interrupt(id));  // no longer running
}

TEST(CancelAsValue, EachWaitOfTheKitGivesItsCancelledResult) {
    struct Case {
        std::string name;
        std::function<asio::awaitable<bool>()> wait;  // true when it gave its cancelled result
    };
    Runtime runtime(RuntimeClock::Virtual);
    auto [sender, receiver] = makeQueue<int>(4);
    WatchSender<int> watch(0);
    auto watching = watch.subscribe();
    TaskSet<int> others(runtime.executor());
    others.spawn([]() -> asio::awaitable<int> {
        co_await sleepFor(1h);
        co_return 0;
    }());
    const std::vector<Case> cases = {
        {"sleep", []() -> asio::awaitable<bool> { co_return !co_await sleepFor(1h); }},
        {"queue receive", [&]() -> asio::awaitable<bool> { co_return !co_await receiver.receive(); }},
        {"watch change", [&]() -> asio::awaitable<bool> { co_return !co_await watching.changed(); }},
        {"task join", [&]() -> asio::awaitable<bool> { co_return !co_await others.joinNext(); }},
    };
    for (const auto& c : cases) {
        TaskSet<bool> set(runtime.executor());
        const auto id = set.spawn([](const Case& test) -> asio::awaitable<bool> {
            co_await cancelAsValue();
            const bool cancelledResult = co_await test.wait();
            co_return cancelledResult&& co_await isCancelled();
        }(c));
        settle(runtime);
        ASSERT_TRUE(set.interrupt(id)) << c.name;
        auto joined = runtime.blockOn(set.joinNext());
        ASSERT_TRUE(joined && *joined) << c.name;
        EXPECT_TRUE(std::get<bool>((*joined)->outcome)) << c.name;
    }
    // Nothing queued was taken by the cancelled receive, and the channels still work.
    ASSERT_TRUE(sender.trySend(7));
    EXPECT_EQ(receiver.tryReceive(), 7);
    others.abortAll();
    (void)runtime.blockOn(others.joinNext());
}

TEST(CancelAsValue, TheDeadlineEndsTheTaskByReturningBeforeWithDeadlineDoes) {
    Runtime runtime(RuntimeClock::Virtual);
    std::vector<std::string> seen;
    auto outcome = test::endsAfter(
        runtime, 20ms, [](std::vector<std::string>* log, Deadline end) -> asio::awaitable<std::optional<int>> {
            co_await cancelAsValue();
            auto bounded = co_await withDeadline(sleeper(log), end);
            // The task has ended (and noted it) before withDeadline returned.
            log->push_back(bounded ? "value" : "none");
            co_return bounded;
        }(&seen, runtime.virtualTime()->now() + 20ms));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, std::nullopt);
    EXPECT_EQ(seen, (std::vector<std::string>{"woken", "cancelled", "none"}));
}

TEST(CancelAsValue, CancelledFromOutsideWithDeadlineAndRaceGiveAValueAfterTheirTasksEnded) {
    Runtime runtime(RuntimeClock::Virtual);
    TaskSet<int> set(runtime.executor());
    std::vector<std::string> seen;
    const auto bounded = set.spawn([](std::vector<std::string>* log) -> asio::awaitable<int> {
        co_await cancelAsValue();
        auto outcome = co_await withDeadline(sleeper(log), now(co_await asio::this_coro::executor) + 1h);
        log->push_back(outcome ? "bounded value" : "bounded none");
        co_return 1;
    }(&seen));
    const auto raced = set.spawn([](std::vector<std::string>* log) -> asio::awaitable<int> {
        co_await cancelAsValue();
        auto first = co_await race(sleeper(log), sleepFor(1h));
        log->push_back("raced " + std::to_string(first.index()));
        co_return 2;
    }(&seen));
    settle(runtime);
    auto ends = [&](std::uint64_t id) {
        EXPECT_TRUE(set.interrupt(id));
        auto joined = test::joinedAfter(*runtime.virtualTime(), set, 0ns);
        ASSERT_TRUE(joined);
        EXPECT_EQ(joined->id, id);
        EXPECT_FALSE(std::holds_alternative<Aborted>(joined->outcome));
    };
    ends(bounded);
    EXPECT_EQ(seen, (std::vector<std::string>{"woken", "cancelled", "bounded none"}));
    seen.clear();
    ends(raced);
    // Both branches were woken by the cancellation and had ended before the race returned.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "woken");
    EXPECT_EQ(seen[1], "cancelled");
    EXPECT_TRUE(seen[2].starts_with("raced ")) << seen[2];
}

TEST(CancelAsValue, ADeadlineOrRaceStartedAfterTheCancellationDoesNotRunItsTaskUncancelled) {
    Runtime runtime(RuntimeClock::Virtual);
    TaskSet<int> set(runtime.executor());
    std::vector<std::string> seen;
    // Spawned on the loop, the task runs at once up to its first wait, and is interrupted there.
    auto started = runtime.blockOn([](TaskSet<int>& tasks, std::vector<std::string>* into) -> asio::awaitable<bool> {
        const auto id = tasks.spawn([](std::vector<std::string>* log) -> asio::awaitable<int> {
            co_await cancelAsValue();
            if (!co_await cancelledWhileYielding()) log->push_back("not interrupted");
            auto bounded = co_await withDeadline(rawWait(), now(co_await asio::this_coro::executor) + 1h);
            log->push_back(bounded ? "bounded value" : "bounded none");
            auto first = co_await race(rawWait(), sleepFor(1h));
            log->push_back("raced " + std::to_string(first.index()));
            co_return 1;
        }(into));
        co_return tasks.interrupt(id);
    }(set, &seen));
    ASSERT_TRUE(started && *started);
    auto joined = test::joinedAfter(*runtime.virtualTime(), set, 0ns);
    ASSERT_TRUE(joined) << "the task did not end";
    ASSERT_EQ(joined->outcome.index(), 0u);
    EXPECT_EQ(std::get<int>(joined->outcome), 1);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "bounded none");
    EXPECT_TRUE(seen[1].starts_with("raced ")) << seen[1];
}

TEST(CancelAsValue, ACancellationAfterADeadlineThatFellBetweenTwoWaitsStillEndsTheTask) {
    Runtime runtime(RuntimeClock::Virtual);
    auto& time = *runtime.virtualTime();
    TaskSet<int> set(runtime.executor());
    WatchSender<bool> reached(false);
    auto waitingForIt = reached.subscribe();
    set.spawn([](WatchSender<bool>* raw, Deadline end) -> asio::awaitable<int> {
        co_await cancelAsValue();
        auto bounded = co_await withDeadline(
            [](WatchSender<bool>* mark, Deadline at) -> asio::awaitable<int> {
                // The deadline passes after this wait, unseen by what comes next.
                co_await sleepUntil(at);
                mark->send(co_await cancelledWhileYielding());
                co_return co_await rawWait();
            }(raw, end),
            end);
        co_return bounded ? 2 : 3;
    }(&reached, time.now() + 1ms));
    time.advance(1ms);
    ASSERT_TRUE(waitingForIt.hasChanged());
    ASSERT_TRUE(waitingForIt.current()) << "the deadline did not fall between the waits";
    set.abortAll();
    auto joined = test::joinedAfter(time, set, 0ns);
    ASSERT_TRUE(joined) << "the abort did not reach the task";
    EXPECT_TRUE(std::holds_alternative<Aborted>(joined->outcome));
}

}  // namespace cancel_value_test

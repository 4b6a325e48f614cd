#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Runtime/Queue.h"
#include "Platform/Runtime/Race.h"
#include "Platform/Runtime/Runtime.h"
#include "Platform/Runtime/TaskSet.h"
#include "Platform/Runtime/Watch.h"

using namespace platform::rt;
using namespace std::chrono_literals;

namespace {

// Sleeps long in a task that takes cancellation as a value, and notes what it saw:
// code after the sleep runs only when the cancellation was not thrown.
asio::awaitable<int> sleeper(std::vector<std::string>* seen) {
    co_await cancelAsValue();
    const bool slept = co_await sleepFor(1h);
    seen->push_back(slept ? "slept" : "woken");
    if (co_await isCancelled()) seen->push_back("cancelled");
    co_return 5;
}

void settle(Runtime& runtime) { ASSERT_TRUE(runtime.blockOn(sleepFor(5ms))); }

}  // namespace

TEST(CancelAsValue, AnAbortedTaskEndsByReturningAndIsJoinedAsAborted) {
    Runtime runtime;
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
    Runtime runtime;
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
    Runtime runtime;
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
            co_return cancelledResult && co_await isCancelled();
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
    Runtime runtime;
    std::vector<std::string> seen;
    auto outcome = runtime.blockOn([](std::vector<std::string>* log) -> asio::awaitable<std::optional<int>> {
        co_await cancelAsValue();
        auto bounded = co_await withDeadline(sleeper(log), Clock::now() + 20ms);
        // The task has ended (and noted it) before withDeadline returned.
        log->push_back(bounded ? "value" : "none");
        co_return bounded;
    }(&seen));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, std::nullopt);
    EXPECT_EQ(seen, (std::vector<std::string>{"woken", "cancelled", "none"}));
}

TEST(CancelAsValue, CancelledFromOutsideWithDeadlineAndRaceGiveAValueAfterTheirTasksEnded) {
    Runtime runtime;
    TaskSet<int> set(runtime.executor());
    std::vector<std::string> seen;
    const auto bounded = set.spawn([](std::vector<std::string>* log) -> asio::awaitable<int> {
        co_await cancelAsValue();
        auto outcome = co_await withDeadline(sleeper(log), Clock::now() + 1h);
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
        auto joined = runtime.blockOn(set.joinNext());
        ASSERT_TRUE(joined && *joined);
        EXPECT_EQ((*joined)->id, id);
        EXPECT_FALSE(std::holds_alternative<Aborted>((*joined)->outcome));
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

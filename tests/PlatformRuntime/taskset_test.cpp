/*
 * Checks that a TaskSet hands back its tasks with their ids and an outcome that is a value, a
 * Fault or Aborted, and that a TaskHandle reports an abort in the same way. Spawned tasks make
 * progress only while the loop runs, so each test spawns first and then drives the loop with
 * blockOn or advance. Where the order of completion matters, a shared Watch sets it, so the result
 * does not hang on timing.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Runtime/Runtime.h"
#include "Platform/Runtime/TaskSet.h"
#include "Platform/Runtime/VirtualTime.h"
#include "Platform/Runtime/Watch.h"

using namespace platform::rt;
using namespace std::chrono_literals;

namespace taskset_test {

// Set when a frame that got as far as building it is destroyed; a task that never began leaves the
// bool alone.
struct Flag {
    bool* set;
    ~Flag() { *set = true; }
};

// Finishes at its turn of a shared step counter, then hands the turn on.
asio::awaitable<int> atTurn(WatchSender<int> step, int turn, int value) {
    // The receiver starts at the value current when the body first runs. The loop therefore looks
    // before it waits, or a turn that had already come would be missed.
    auto rx = step.subscribe();
    while (rx.current() != turn) {
        if (!co_await rx.changed()) co_return -1;
    }
    // Sent before this task returns, so the order of completion rests on send not running the next
    // task inside the call.
    step.send(turn + 1);
    co_return value;
}

asio::awaitable<int> hangs(bool* unwound) {
    Flag flag{unwound};
    co_await sleepFor(1h);
    co_return 0;
}

// Returns once joinNext comes back empty, which happens when the set has no task left; a task that
// never ended would keep it waiting.
asio::awaitable<std::vector<Joined<int>>> joinAll(TaskSet<int>& set) {
    std::vector<Joined<int>> out;
    while (auto joined = co_await set.joinNext()) out.push_back(std::move(*joined));
    co_return out;
}

TEST(TaskSet, JoinsInCompletionOrderWithEachTasksIdentity) {
    Runtime runtime;
    TaskSet<int> set(runtime.executor());
    // Starts at -1, a turn that no task has, so none can finish before the first send.
    WatchSender<int> step(-1);
    // Turns 2, 0 and 1 go to the tasks in spawn order, so they complete as fast, middle, slow. An
    // implementation that joined in spawn order would fail the checks.
    const auto slow = set.spawn(atTurn(step, 2, 1));
    const auto fast = set.spawn(atTurn(step, 0, 2));
    const auto middle = set.spawn(atTurn(step, 1, 3));
    step.send(0);
    // Turn 0 is open by now, but the loop has not run since the spawns, so there is nothing to
    // join yet.
    EXPECT_EQ(set.tryJoinNext(), std::nullopt);

    auto joined = runtime.blockOn(joinAll(set));
    ASSERT_TRUE(joined);
    ASSERT_EQ(joined->size(), 3u);
    EXPECT_EQ((*joined)[0].id, fast);
    EXPECT_EQ((*joined)[1].id, middle);
    EXPECT_EQ((*joined)[2].id, slow);
    EXPECT_EQ(std::get<int>((*joined)[0].outcome), 2);
    EXPECT_EQ(std::get<int>((*joined)[2].outcome), 1);
    EXPECT_TRUE(set.empty());
    // An empty set joins nothing, at once.
    auto none = runtime.blockOn(set.joinNext());
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
}

TEST(TaskSet, AFaultIsTheTasksOutcomeAndTheLoopGoesOn) {
    Runtime runtime;
    TaskSet<int> set(runtime.executor());
    set.spawn([]() -> asio::awaitable<int> {
        co_await sleepFor(0ms);
        throw std::runtime_error("boom");
    }());
    auto joined = runtime.blockOn(set.joinNext());
    ASSERT_TRUE(joined && *joined);
    auto* fault = std::get_if<Fault>(&(*joined)->outcome);
    ASSERT_NE(fault, nullptr);
    // The fault holds an exception pointer, and rethrowing it is the way to get at the type and
    // the text.
    try {
        std::rethrow_exception(*fault);
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "boom");
    }
}

TEST(TaskSet, AbortThenJoinGivesAbortedForRunningTasksAndValuesForFinishedOnes) {
    Runtime runtime;
    TaskSet<int> set(runtime.executor());
    bool unwound = false;
    // Starts true and is cleared by the task's first statement, so it stays true only if the body
    // never ran.
    bool neverStarted = true;
    const auto done = set.spawn([]() -> asio::awaitable<int> { co_return 7; }());
    const auto waiting = set.spawn(hangs(&unwound));
    // Tasks start in spawn order: once this runs, the first has finished and the second waits.
    ASSERT_TRUE(runtime.blockOn([]() -> asio::awaitable<void> { co_return; }()));
    const auto unstarted = set.spawn([](bool* flag) -> asio::awaitable<int> {
        *flag = false;
        co_return 1;
    }(&neverStarted));
    // Meets a task in each of three states: finished but not joined, parked in its sleep, and not
    // yet started. The finished one keeps its 7.
    set.abortAll();

    auto joined = runtime.blockOn(joinAll(set));
    ASSERT_TRUE(joined);
    ASSERT_EQ(joined->size(), 3u);
    // The outcomes are matched by id because the order among aborted tasks is not part of what is
    // tested.
    for (const auto& j : *joined) {
        if (j.id == done) {
            EXPECT_EQ(std::get<int>(j.outcome), 7);
        } else {
            EXPECT_TRUE(j.id == waiting || j.id == unstarted) << j.id;
            EXPECT_TRUE(std::holds_alternative<Aborted>(j.outcome)) << j.id;
        }
    }
    EXPECT_TRUE(unwound);
    EXPECT_TRUE(neverStarted);
}

TEST(TaskHandle, AbortEndsTheTaskAndJoinReportsIt) {
    Runtime runtime(RuntimeClock::Virtual);
    bool unwound = false;
    auto handle = spawn(runtime.executor(), [](bool* flag) -> asio::awaitable<void> {
        Flag f{flag};
        co_await sleepFor(1h);
    }(&unwound));
    runtime.virtualTime()->advance(0ns);
    EXPECT_FALSE(handle.isFinished());
    handle.abort();
    // The clock stands still here. The join can end only because the abort made the sleeping task
    // ready to run, an hour before its sleep was due.
    auto outcome = runtime.blockOn(handle.join());
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::holds_alternative<Aborted>(*outcome));
    EXPECT_TRUE(unwound);
    EXPECT_TRUE(handle.isFinished());
}

}  // namespace taskset_test

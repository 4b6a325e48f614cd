#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/Runtime/Deadlines.h"
#include "Platform/Runtime/Runtime.h"
#include "Platform/Runtime/TaskSet.h"
#include "Platform/Runtime/Timer.h"
#include "Platform/Runtime/VirtualTime.h"
#include "tests/PlatformRuntime/VirtualRun.h"

using namespace platform::rt;
using namespace std::chrono_literals;

namespace deadlines_test {

// How far off the deadlines in these tests are; on virtual time each passes exactly then.
constexpr auto shortly = 100ms;

// An operation that ends only when cancelled while it waits.
asio::awaitable<int> rawWait(std::vector<std::string>* seen, std::string name) {
    Timer timer(co_await asio::this_coro::executor);
    auto [ec] = co_await timer.asyncWait(asio::experimental::as_tuple(asio::use_awaitable));
    seen->push_back(name + (ec ? " cancelled" : " done"));
    co_return 1;
}

asio::awaitable<int> quick() { co_return 7; }

// What a bounded task saw, step by step.
struct Trace {
    std::vector<std::string> seen;
    void note(const std::string& what, const std::optional<int>& value) {
        seen.push_back(what + (value ? "=" + std::to_string(*value) : " none"));
    }
};

// Spawns `body` in a set, with deadlines that interrupt it and end it at `end`, and
// expects it to end exactly `takes` later on the run time's virtual time. With
// `abortToo`, every interruption comes with an abort of the task.
template <typename Body>
std::shared_ptr<Deadlines> runBounded(Runtime& runtime, Deadline end, Clock::duration takes, Body body,
                                      bool abortToo = false) {
    TaskSet<int> set(runtime.executor());
    auto deadlines = std::make_shared<Deadlines>(runtime.executor());
    const auto id = set.spawn(body(*deadlines));
    deadlines->attach(
        [&set, id, abortToo](asio::cancellation_type type) {
            set.interrupt(id, type);
            if (abortToo) set.abort(id);
        },
        end);
    auto joined = test::joinedAfter(*runtime.virtualTime(), set, takes);
    deadlines->detach();
    if (!joined) {
        // Not ended when it should have: it must not outlive the deadlines it refers to.
        set.abortAll();
        runtime.virtualTime()->advance(0ns);
    }
    return deadlines;
}

TEST(Deadlines, AStepThatOverrunsGivesNoneAndTheTaskGoesOnUncancelled) {
    Runtime runtime(RuntimeClock::Virtual);
    auto& time = *runtime.virtualTime();
    Trace trace;
    auto deadlines = runBounded(runtime, time.now() + 1h, shortly + 5ms, [&](Deadlines& d) -> asio::awaitable<int> {
        co_await cancelAsValue();
        trace.note("step", co_await d.bound(rawWait(&trace.seen, "wait"), time.now() + shortly));
        trace.seen.push_back(co_await isCancelled() ? "cancelled" : "not cancelled");
        trace.seen.push_back(co_await sleepFor(5ms) ? "slept" : "woken");
        trace.note("next", co_await d.bound(quick(), time.now() + 1h));
        co_return 0;
    });
    EXPECT_EQ(trace.seen,
              (std::vector<std::string>{"wait cancelled", "step none", "not cancelled", "slept", "next=7"}));
    EXPECT_EQ(deadlines->ended(), Deadlines::End::None);
}

TEST(Deadlines, AStepOnTheSteadyClockEndsAtItsDeadline) {
    Runtime runtime;
    TaskSet<std::optional<int>> set(runtime.executor());
    auto deadlines = std::make_shared<Deadlines>(runtime.executor());
    std::vector<std::string> seen;
    const auto start = Clock::now();
    const auto id = set.spawn([](Deadlines& d, std::vector<std::string>* log) -> asio::awaitable<std::optional<int>> {
        co_await cancelAsValue();
        // Long enough that a thread put off on a busy machine still starts the step
        // before its deadline, where a step past its deadline would never start.
        co_return co_await d.bound(rawWait(log, "wait"), Clock::now() + 200ms);
    }(*deadlines, &seen));
    deadlines->attach([&set, id](asio::cancellation_type type) { set.interrupt(id, type); }, Deadline::max());
    auto joined = runtime.blockOn(set.joinNext());
    deadlines->detach();
    EXPECT_GE(Clock::now() - start, 200ms);
    ASSERT_TRUE(joined && *joined);
    EXPECT_EQ(std::get<0>((*joined)->outcome), std::nullopt);
    EXPECT_EQ(seen, (std::vector<std::string>{"wait cancelled"}));
}

TEST(Deadlines, NestedStepsEachMeetTheirOwnDeadline) {
    Runtime runtime(RuntimeClock::Virtual);
    auto& time = *runtime.virtualTime();
    Trace trace;
    // The inner deadline first: only the inner step ends, the outer one gives its value.
    runBounded(runtime, time.now() + 1h, shortly, [&](Deadlines& d) -> asio::awaitable<int> {
        co_await cancelAsValue();
        auto outer = [&]() -> asio::awaitable<int> {
            trace.note("inner", co_await d.bound(rawWait(&trace.seen, "inner wait"), time.now() + shortly));
            co_return 3;
        };
        trace.note("outer", co_await d.bound(outer(), time.now() + 1h));
        co_return 0;
    });
    EXPECT_EQ(trace.seen, (std::vector<std::string>{"inner wait cancelled", "inner none", "outer=3"}));

    // The outer deadline first: the inner step is cancelled, and the cancellation stays
    // in force until the outer step has ended.
    trace.seen.clear();
    runBounded(runtime, time.now() + 1h, shortly, [&](Deadlines& d) -> asio::awaitable<int> {
        co_await cancelAsValue();
        auto outer = [&]() -> asio::awaitable<int> {
            trace.note("inner", co_await d.bound(rawWait(&trace.seen, "inner wait"), time.now() + 1h));
            trace.seen.push_back(co_await isCancelled() ? "still cancelled" : "not cancelled");
            co_return 3;
        };
        trace.note("outer", co_await d.bound(outer(), time.now() + shortly));
        trace.seen.push_back(co_await isCancelled() ? "still cancelled" : "not cancelled");
        co_return 0;
    });
    EXPECT_EQ(trace.seen, (std::vector<std::string>{"inner wait cancelled", "inner none", "still cancelled",
                                                    "outer none", "not cancelled"}));
}

TEST(Deadlines, TheTasksOwnEndCancelsItForGood) {
    struct Case {
        const char* what;
        bool stop;  // ended by `end` rather than by its deadline
        Deadlines::End expected;
    };
    for (const Case c :
         {Case{"deadline", false, Deadlines::End::Expired}, Case{"stop", true, Deadlines::End::Stopped}}) {
        Runtime runtime(RuntimeClock::Virtual);
        auto& time = *runtime.virtualTime();
        Trace trace;
        std::shared_ptr<Timer> stopper;
        auto deadlines = runBounded(
            runtime, time.now() + (c.stop ? 1h : shortly), shortly, [&](Deadlines& d) -> asio::awaitable<int> {
                co_await cancelAsValue();
                if (c.stop) {
                    stopper = std::make_shared<Timer>(co_await asio::this_coro::executor, time.now() + shortly);
                    stopper->asyncWait([&d](std::error_code ec) {
                        if (!ec) d.end();
                    });
                }
                trace.note("step", co_await d.bound(rawWait(&trace.seen, "wait"), time.now() + 1h));
                trace.seen.push_back(co_await isCancelled() ? "cancelled" : "not cancelled");
                trace.note("next", co_await d.bound(quick(), time.now() + 1h));
                co_return 0;
            });
        EXPECT_EQ(trace.seen, (std::vector<std::string>{"wait cancelled", "step none", "cancelled", "next none"}))
            << c.what;
        EXPECT_EQ(deadlines->ended(), c.expected) << c.what;
    }
}

TEST(Deadlines, APassedDeadlineOrACancelledTaskDoesNotStartTheStep) {
    Runtime runtime(RuntimeClock::Virtual);
    auto& time = *runtime.virtualTime();
    Trace trace;
    runBounded(runtime, time.now() + 1h, 0ns, [&](Deadlines& d) -> asio::awaitable<int> {
        co_await cancelAsValue();
        trace.note("passed", co_await d.bound(rawWait(&trace.seen, "wait"), time.now() - 1ns));
        trace.note("due now", co_await d.bound(rawWait(&trace.seen, "wait"), time.now()));
        d.end();
        trace.note("after the end", co_await d.bound(quick(), time.now() + 1h));
        co_return 0;
    });
    EXPECT_EQ(trace.seen, (std::vector<std::string>{"passed none", "due now none", "after the end none"}));
}

TEST(Deadlines, AStepInTimeGivesItsValueAndNothingFiresLater) {
    Runtime runtime(RuntimeClock::Virtual);
    auto& time = *runtime.virtualTime();
    Trace trace;
    auto deadlines = runBounded(runtime, time.now() + 2 * shortly, 0ns, [&](Deadlines& d) -> asio::awaitable<int> {
        co_await cancelAsValue();
        trace.note("step", co_await d.bound(quick(), time.now() + shortly));
        co_return 0;
    });
    // Past both deadlines, with the task gone: neither ends anything.
    time.advance(3 * shortly);
    EXPECT_EQ(trace.seen, (std::vector<std::string>{"step=7"}));
    EXPECT_EQ(deadlines->ended(), Deadlines::End::None);
}

TEST(Deadlines, AnAbortThatComesWithAStepsDeadlineIsNotCleared) {
    Runtime runtime(RuntimeClock::Virtual);
    auto& time = *runtime.virtualTime();
    Trace trace;
    runBounded(
        runtime, time.now() + 1h, shortly,
        [&](Deadlines& d) -> asio::awaitable<int> {
            co_await cancelAsValue();
            trace.note("step", co_await d.bound(rawWait(&trace.seen, "wait"), time.now() + shortly));
            trace.seen.push_back(co_await isCancelled() ? "cancelled" : "not cancelled");
            trace.note("next", co_await d.bound(rawWait(&trace.seen, "next wait"), time.now() + 1h));
            co_return 0;
        },
        true);
    EXPECT_EQ(trace.seen, (std::vector<std::string>{"wait cancelled", "step none", "cancelled", "next none"}));
}

// The timer first looks after a second whatever is due later; deadlines seconds or an
// hour away must still each end their step, or the task, at their own instant.
TEST(Deadlines, DeadlinesBeyondTheFirstLookEachEndAtTheirOwnInstant) {
    struct Case {
        const char* what;
        Clock::duration step;  // the step's deadline, from the start
        Clock::duration end;   // the task's
    };
    for (const Case c : {Case{"a step 5 s away", 5s, 1h}, Case{"a step just after the look", 1s + 1ns, 1h},
                         Case{"the task's end 3 s away", 1h, 3s}}) {
        Runtime runtime(RuntimeClock::Virtual);
        auto& time = *runtime.virtualTime();
        Trace trace;
        const bool stepFirst = c.step < c.end;
        auto deadlines =
            runBounded(runtime, time.now() + c.end, std::min(c.step, c.end), [&](Deadlines& d) -> asio::awaitable<int> {
                co_await cancelAsValue();
                trace.note("step", co_await d.bound(rawWait(&trace.seen, "wait"), time.now() + c.step));
                co_return 0;
            });
        EXPECT_EQ(trace.seen, (std::vector<std::string>{"wait cancelled", "step none"})) << c.what;
        EXPECT_EQ(deadlines->ended(), stepFirst ? Deadlines::End::None : Deadlines::End::Expired) << c.what;
    }
}

// One Deadlines serves piece after piece of work: how the last one ended does not
// reach the next.
TEST(Deadlines, AttachedAgainAfterItsEndItServesTheNextTaskAfresh) {
    Runtime runtime(RuntimeClock::Virtual);
    auto& time = *runtime.virtualTime();
    TaskSet<int> set(runtime.executor());
    auto deadlines = std::make_shared<Deadlines>(runtime.executor());
    Trace trace;
    auto body = [&](Deadlines& d) -> asio::awaitable<int> {
        co_await cancelAsValue();
        trace.note("step", co_await d.bound(rawWait(&trace.seen, "wait"), time.now() + shortly));
        co_return 0;
    };
    const auto first = set.spawn(body(*deadlines));
    deadlines->attach([&set, first](asio::cancellation_type type) { set.interrupt(first, type); }, time.now() + 1h);
    time.advance(0ns);  // the first task waits in its step
    deadlines->end();
    ASSERT_TRUE(test::joinedAfter(time, set, 0ns));
    EXPECT_EQ(deadlines->ended(), Deadlines::End::Stopped);
    deadlines->detach();

    const auto second = set.spawn(body(*deadlines));
    deadlines->attach([&set, second](asio::cancellation_type type) { set.interrupt(second, type); }, time.now() + 1h);
    EXPECT_EQ(deadlines->ended(), Deadlines::End::None);
    ASSERT_TRUE(test::joinedAfter(time, set, shortly));
    deadlines->detach();
    EXPECT_EQ(trace.seen, (std::vector<std::string>{"wait cancelled", "step none", "wait cancelled", "step none"}));
    EXPECT_EQ(deadlines->ended(), Deadlines::End::None);
}

}  // namespace deadlines_test

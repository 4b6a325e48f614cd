#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/Runtime/Deadlines.h"
#include "Platform/Runtime/Runtime.h"
#include "Platform/Runtime/TaskSet.h"

using namespace platform::rt;
using namespace std::chrono_literals;

namespace deadlines_test {

// How far off a deadline is that must not pass before the task reaches its wait. A
// loaded machine can stall a thread for tens of milliseconds between two lines, and a
// deadline passed too early changes the path the test means to take.
constexpr auto shortly = 250ms;

// An Asio operation that ends only when cancelled while it waits (or after an hour).
asio::awaitable<int> rawWait(std::vector<std::string>* seen, std::string name) {
    asio::steady_timer timer(co_await asio::this_coro::executor, Clock::now() + 1h);
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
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

// Spawns `body` in a set, with deadlines that interrupt it and end it at `end`, and runs
// it to its end. With `abortToo`, every interruption comes with an abort of the task.
template <typename Body>
std::shared_ptr<Deadlines> runBounded(Runtime& runtime, Deadline end, Body body, bool abortToo = false) {
    TaskSet<int> set(runtime.executor());
    auto deadlines = std::make_shared<Deadlines>(runtime.executor());
    const auto id = set.spawn(body(*deadlines));
    deadlines->attach(
        [&set, id, abortToo](asio::cancellation_type type) {
            set.interrupt(id, type);
            if (abortToo) set.abort(id);
        },
        end);
    auto joined = runtime.blockOn(withDeadline(set.joinNext(), Clock::now() + 60s));
    deadlines->detach();
    EXPECT_TRUE(joined && *joined && **joined) << "the task hung";
    return deadlines;
}

TEST(Deadlines, AStepThatOverrunsGivesNoneAndTheTaskGoesOnUncancelled) {
    Runtime runtime;
    Trace trace;
    const auto start = Clock::now();
    auto deadlines = runBounded(runtime, Clock::now() + 1h, [&](Deadlines& d) -> asio::awaitable<int> {
        co_await cancelAsValue();
        trace.note("step", co_await d.bound(rawWait(&trace.seen, "wait"), Clock::now() + shortly));
        trace.seen.push_back(co_await isCancelled() ? "cancelled" : "not cancelled");
        trace.seen.push_back(co_await sleepFor(5ms) ? "slept" : "woken");
        trace.note("next", co_await d.bound(quick(), Clock::now() + 1h));
        co_return 0;
    });
    EXPECT_GE(Clock::now() - start, shortly);
    EXPECT_EQ(trace.seen,
              (std::vector<std::string>{"wait cancelled", "step none", "not cancelled", "slept", "next=7"}));
    EXPECT_EQ(deadlines->ended(), Deadlines::End::None);
}

TEST(Deadlines, NestedStepsEachMeetTheirOwnDeadline) {
    Runtime runtime;
    Trace trace;
    // The inner deadline first: only the inner step ends, the outer one gives its value.
    runBounded(runtime, Clock::now() + 1h, [&](Deadlines& d) -> asio::awaitable<int> {
        co_await cancelAsValue();
        auto outer = [&]() -> asio::awaitable<int> {
            trace.note("inner", co_await d.bound(rawWait(&trace.seen, "inner wait"), Clock::now() + shortly));
            co_return 3;
        };
        trace.note("outer", co_await d.bound(outer(), Clock::now() + 1h));
        co_return 0;
    });
    EXPECT_EQ(trace.seen, (std::vector<std::string>{"inner wait cancelled", "inner none", "outer=3"}));

    // The outer deadline first: the inner step is cancelled, and the cancellation stays
    // in force until the outer step has ended.
    trace.seen.clear();
    runBounded(runtime, Clock::now() + 1h, [&](Deadlines& d) -> asio::awaitable<int> {
        co_await cancelAsValue();
        auto outer = [&]() -> asio::awaitable<int> {
            trace.note("inner", co_await d.bound(rawWait(&trace.seen, "inner wait"), Clock::now() + 1h));
            trace.seen.push_back(co_await isCancelled() ? "still cancelled" : "not cancelled");
            co_return 3;
        };
        trace.note("outer", co_await d.bound(outer(), Clock::now() + shortly));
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
        Runtime runtime;
        Trace trace;
        std::shared_ptr<asio::steady_timer> stopper;
        auto deadlines =
            runBounded(runtime, Clock::now() + (c.stop ? 1h : shortly), [&](Deadlines& d) -> asio::awaitable<int> {
                co_await cancelAsValue();
                if (c.stop) {
                    stopper = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                                   Clock::now() + shortly);
                    stopper->async_wait([&d](std::error_code ec) {
                        if (!ec) d.end();
                    });
                }
                trace.note("step", co_await d.bound(rawWait(&trace.seen, "wait"), Clock::now() + 1h));
                trace.seen.push_back(co_await isCancelled() ? "cancelled" : "not cancelled");
                trace.note("next", co_await d.bound(quick(), Clock::now() + 1h));
                co_return 0;
            });
        EXPECT_EQ(trace.seen, (std::vector<std::string>{"wait cancelled", "step none", "cancelled", "next none"}))
            << c.what;
        EXPECT_EQ(deadlines->ended(), c.expected) << c.what;
    }
}

TEST(Deadlines, APassedDeadlineOrACancelledTaskDoesNotStartTheStep) {
    Runtime runtime;
    Trace trace;
    runBounded(runtime, Clock::now() + 1h, [&](Deadlines& d) -> asio::awaitable<int> {
        co_await cancelAsValue();
        trace.note("passed", co_await d.bound(rawWait(&trace.seen, "wait"), Clock::now() - 1ms));
        d.end();
        trace.note("after the end", co_await d.bound(quick(), Clock::now() + 1h));
        co_return 0;
    });
    EXPECT_EQ(trace.seen, (std::vector<std::string>{"passed none", "after the end none"}));
}

TEST(Deadlines, AStepInTimeGivesItsValueAndNothingFiresLater) {
    Runtime runtime;
    Trace trace;
    auto deadlines = runBounded(runtime, Clock::now() + 2 * shortly, [&](Deadlines& d) -> asio::awaitable<int> {
        co_await cancelAsValue();
        trace.note("step", co_await d.bound(quick(), Clock::now() + shortly));
        co_return 0;
    });
    // Past both deadlines, with the task gone: neither ends anything.
    ASSERT_TRUE(runtime.blockOn(sleepFor(3 * shortly)));
    EXPECT_EQ(trace.seen, (std::vector<std::string>{"step=7"}));
    EXPECT_EQ(deadlines->ended(), Deadlines::End::None);
}

TEST(Deadlines, AnAbortThatComesWithAStepsDeadlineIsNotCleared) {
    Runtime runtime;
    Trace trace;
    runBounded(
        runtime, Clock::now() + 1h,
        [&](Deadlines& d) -> asio::awaitable<int> {
            co_await cancelAsValue();
            trace.note("step", co_await d.bound(rawWait(&trace.seen, "wait"), Clock::now() + shortly));
            trace.seen.push_back(co_await isCancelled() ? "cancelled" : "not cancelled");
            trace.note("next", co_await d.bound(rawWait(&trace.seen, "next wait"), Clock::now() + 1h));
            co_return 0;
        },
        true);
    EXPECT_EQ(trace.seen, (std::vector<std::string>{"wait cancelled", "step none", "cancelled", "next none"}));
}

}  // namespace deadlines_test

/*
 * Pins down how virtual time moves. The clock changes only through advance, which halts at each
 * due instant on its way, so that woken code reads its own expiry and may begin further waits that
 * still fall due in the same call. A timer's completion is delivered by the loop, not by the call
 * that caused it. Driving the loop with blockOn leaves the clock alone, and a context not made on
 * virtual time reads the steady clock.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>

#include "Platform/Runtime/Runtime.h"
#include "Platform/Runtime/TaskSet.h"
#include "Platform/Runtime/Timer.h"
#include "Platform/Runtime/VirtualTime.h"

using namespace platform::rt;
using namespace std::chrono_literals;

namespace virtual_time_test {

// Marks the moment its frame is destroyed; the bool it points to must live longer than the
// runtime.
struct Flag {
    bool* set;
    ~Flag() { *set = true; }
};

TEST(VirtualTime, AdvanceEndsEachDueWaitAtItsOwnInstantInTheirOrder) {
    Runtime runtime(RuntimeClock::Virtual);
    auto& time = *runtime.virtualTime();
    std::vector<std::pair<std::string, Clock::duration>> seen;
    // The captures live in this lambda object and not in the coroutine frames, so it has to stay a
    // named local for as long as the sleepers run.
    auto sleeper = [&](std::string name, std::vector<Clock::duration> sleeps) -> Task<void> {
        for (const auto d : sleeps) {
            co_await sleepFor(d);
            // A default Deadline is the clock's epoch, where virtual time begins, so the recorded
            // figures are plain times since the start.
            seen.emplace_back(name, time.now() - Deadline{});
        }
    };
    spawn(runtime.executor(), sleeper("late", {30ms}));
    // Its second sleep begins at 10 ms, while the clock is on its way to 25 ms.
    spawn(runtime.executor(), sleeper("twice", {10ms, 5ms}));
    // Two waits for the same instant end in the order in which they began, which is the spawn
    // order here.
    spawn(runtime.executor(), sleeper("tie first", {20ms}));
    spawn(runtime.executor(), sleeper("tie second", {20ms}));

    // Passes 10 ms, then 10 + 5 = 15 ms, then 20 ms twice, and comes to rest at 25 ms with the 30
    // ms sleeper still waiting.
    time.advance(25ms);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, Clock::duration>>{
                        {"twice", 10ms}, {"twice", 15ms}, {"tie first", 20ms}, {"tie second", 20ms}}));
    EXPECT_EQ(time.now() - Deadline{}, 25ms);
    seen.clear();
    // Takes the clock to one nanosecond short of 30 ms, to show that a wait does not end early.
    time.advance(5ms - 1ns);
    EXPECT_TRUE(seen.empty());
    time.advance(1ns);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, Clock::duration>>{{"late", 30ms}}));
    EXPECT_EQ(time.pending(), 0u);
}

TEST(VirtualTime, AWaitEndsOnceWithItsCodeAndNeverInsideTheCallThatEndsIt) {
    // One way to end a wait. The action gets the owning pointer by reference so that it can
    // destroy the timer as well, and a default error code stands for a normal expiry.
    struct Case {
        const char* what;
        Clock::duration expiry;  // from now
        std::function<void(std::unique_ptr<Timer>&, asio::cancellation_signal&)> act;
        std::error_code expected;
    };
    const std::error_code aborted = asio::error::operation_aborted;
    const auto emit = [](asio::cancellation_type type) {
        // The type is captured by value because the returned function is called long after emit
        // has returned.
        return [type](std::unique_ptr<Timer>&, asio::cancellation_signal& signal) { signal.emit(type); };
    };
    // Whatever ends a wait ahead of its expiry gives operation_aborted. That includes a new expiry
    // equal to the present: the old wait is aborted and does not count as expired.
    const std::vector<Case> cases = {
        {"expiry already reached", 0ns, [](std::unique_ptr<Timer>&, asio::cancellation_signal&) {}, {}},
        {"cancel", 1h, [](std::unique_ptr<Timer>& t, asio::cancellation_signal&) { t->cancel(); }, aborted},
        {"new expiry", 1h, [](std::unique_ptr<Timer>& t, asio::cancellation_signal&) { t->expiresAt(t->now()); },
         aborted},
        {"timer destroyed", 1h, [](std::unique_ptr<Timer>& t, asio::cancellation_signal&) { t.reset(); }, aborted},
        {"terminal cancellation", 1h, emit(asio::cancellation_type::terminal), aborted},
        {"partial cancellation", 1h, emit(asio::cancellation_type::partial), aborted},
        {"total cancellation", 1h, emit(asio::cancellation_type::total), aborted},
    };
    for (const auto& c : cases) {
        Runtime runtime(RuntimeClock::Virtual);
        auto& time = *runtime.virtualTime();
        auto timer = std::make_unique<Timer>(runtime.executor(), time.now() + c.expiry);
        asio::cancellation_signal signal;
        std::vector<std::error_code> ended;
        // The signal reaches the wait only through the slot bound to this handler.
        timer->asyncWait(asio::bind_cancellation_slot(signal.slot(), [&](std::error_code ec) { ended.push_back(ec); }));
        c.act(timer, signal);
        EXPECT_TRUE(ended.empty()) << c.what;
        // Turns the loop without moving the clock, so the completion seen next was already queued
        // by the action.
        time.advance(0ns);
        EXPECT_EQ(ended, std::vector<std::error_code>{c.expected}) << c.what;
        // Past the first expiry: the ended wait is not ended again.
        time.advance(2h);
        EXPECT_EQ(ended.size(), 1u) << c.what;
        EXPECT_EQ(time.pending(), 0u) << c.what;
    }
}

TEST(VirtualTime, BlockOnRunsWhatIsReadyAndAParkedFrameGoesWithTheRunTime) {
    bool unwound = false;
    {
        Runtime runtime(RuntimeClock::Virtual);
        auto ran = runtime.blockOn([](bool* flag) -> Task<void> {
            Flag f{flag};
            co_await sleepFor(1h);
        }(&unwound));
        // Nothing was left to run: the loop does not wait for a clock that only the test moves.
        EXPECT_FALSE(ran);
        // Giving up on the result does not destroy the coroutine: it stays parked with one pending
        // wait until the runtime goes.
        EXPECT_FALSE(unwound);
        EXPECT_EQ(runtime.virtualTime()->pending(), 1u);
    }
    EXPECT_TRUE(unwound);
}

TEST(VirtualTime, AContextNotMadeOnItReadsTheSteadyClock) {
    asio::io_context context(1);
    const auto before = Clock::now();
    // Read between two direct readings of the steady clock, so a value from any other time base
    // would fall outside them.
    const auto read = now(context.get_executor());
    EXPECT_LE(before, read);
    EXPECT_LE(read, Clock::now());
    EXPECT_EQ(Runtime().virtualTime(), nullptr);
}

}  // namespace virtual_time_test

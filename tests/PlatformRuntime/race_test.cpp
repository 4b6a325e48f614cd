/*
 * Checks how race and withDeadline choose their result and what becomes of a branch that loses.
 * The result of a race is a variant whose index names the winner, while withDeadline gives an
 * optional that is empty when time ran out. A Flag inside a branch's frame turns the destruction
 * of that frame into a bool, which the test reads once the race has returned. On virtual time the
 * hour-long sleeps cost no real time.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Platform/Runtime/Race.h"
#include "Platform/Runtime/Runtime.h"
#include "Platform/Runtime/TaskSet.h"
#include "Platform/Runtime/VirtualTime.h"
#include "tests/PlatformRuntime/VirtualRun.h"
#include "base/expected.h"

using namespace platform::rt;
using namespace std::chrono_literals;

namespace race_test {

// Sets the bool when its frame is destroyed, by a normal return or by unwinding. The bool must
// outlive the frame.
struct Flag {
    bool* set;
    ~Flag() { *set = true; }
};

using Outcome2 = duskway::Expected<int, std::string>;

// Serves as the branch that loses. The flag is built only when the body begins, so a set bool
// proves that the branch had started as well as that it was unwound.
asio::awaitable<Outcome2> slowSuccess(bool* unwound) {
    Flag flag{unwound};
    co_await sleepFor(1h);
    co_return 1;
}

// The failure is a returned value and not an exception, so to the race it is a completion like any
// other.
asio::awaitable<Outcome2> quickFailure() {
    co_await sleepFor(1ms);
    co_return duskway::unexpected(std::string("refused"));
}

TEST(Race, TheFirstCompletionWinsEvenAsAFailureAndLosersHaveUnwound) {
    Runtime runtime(RuntimeClock::Virtual);
    bool unwound = false;
    // The slow branch is listed first, so index 1 shows that the time of completion decides and
    // not the position.
    auto outcome = test::endsAfter(runtime, 1ms, race(slowSuccess(&unwound), quickFailure()));
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->index(), 1u);
    EXPECT_EQ(std::get<1>(*outcome).error(), "refused");
    EXPECT_TRUE(unwound);  // before race returned, so branches may borrow from the caller
}

TEST(Race, WithDeadlineGivesTheValueOrNothingAtTheDeadline) {
    Runtime runtime(RuntimeClock::Virtual);
    auto& time = *runtime.virtualTime();
    bool unwound = false;
    auto late = test::endsAfter(runtime, 20ms, withDeadline(slowSuccess(&unwound), time.now() + 20ms));
    ASSERT_TRUE(late);
    EXPECT_EQ(*late, std::nullopt);
    EXPECT_TRUE(unwound);

    // The task ends at 1 ms, one nanosecond ahead of its deadline. In the result, the outer
    // optional tells whether the run ended and the inner one whether the task beat the deadline.
    auto inTime = test::endsAfter(runtime, 1ms, withDeadline(quickFailure(), time.now() + 1ms + 1ns));
    ASSERT_TRUE(inTime && *inTime);
    EXPECT_EQ((*inTime)->error(), "refused");
}

TEST(Race, WithDeadlineOnTheSteadyClockEndsTheTaskAtTheDeadline) {
    Runtime runtime;
    bool unwound = false;
    const auto start = Clock::now();
    auto late = runtime.blockOn(withDeadline(slowSuccess(&unwound), Clock::now() + 20ms));
    // Only a lower bound is checked, since a real clock may wake the task late.
    EXPECT_GE(Clock::now() - start, 20ms);
    ASSERT_TRUE(late);
    EXPECT_EQ(*late, std::nullopt);
}

TEST(Race, ADeadlineAlreadyReachedNeverStartsTheTask) {
    Runtime runtime(RuntimeClock::Virtual);
    auto& time = *runtime.virtualTime();
    // One deadline lies in the past and one is exactly now; both count as reached.
    for (const auto passed : {-1ns, 0ns}) {
        bool started = false;
        auto outcome = test::endsAfter(runtime, 0ns,
                                       withDeadline(
                                           [](bool* flag) -> asio::awaitable<int> {
                                               *flag = true;
                                               co_return 1;
                                           }(&started),
                                           time.now() + passed));
        ASSERT_TRUE(outcome) << passed.count();
        EXPECT_EQ(*outcome, std::nullopt) << passed.count();
        EXPECT_FALSE(started) << passed.count();
    }
}

TEST(Race, CancellingTheRaceCancelsEveryBranch) {
    Runtime runtime(RuntimeClock::Virtual);
    bool first = false;
    bool second = false;
    TaskSet<int> set(runtime.executor());
    set.spawn([](bool* a, bool* b) -> asio::awaitable<int> {
        co_await race(slowSuccess(a), slowSuccess(b));
        co_return 0;
    }(&first, &second));
    // Lets both branches start and park. Aborted before that, they would have no Flag in their
    // frames, and the checks on both bools would fail.
    runtime.virtualTime()->advance(0ns);
    set.abortAll();
    auto joined = test::joinedAfter(*runtime.virtualTime(), set, 0ns);
    ASSERT_TRUE(joined);
    EXPECT_TRUE(std::holds_alternative<Aborted>(joined->outcome));
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
}

TEST(Race, AFaultOfTheWinnerReachesTheGuard) {
    Runtime runtime;
    bool unwound = false;
    auto guarded = runtime.blockOn(guard(race(slowSuccess(&unwound), []() -> asio::awaitable<Outcome2> {
        co_await sleepFor(0ms);
        throw std::logic_error("bug");
    }())));
    ASSERT_TRUE(guarded);
    // The outer layer says that blockOn finished, the inner one holds what guard caught; isAbort
    // then tells a real fault from a cancellation.
    ASSERT_FALSE(*guarded);
    EXPECT_FALSE(isAbort(guarded->error()));
    EXPECT_TRUE(unwound);
}

}  // namespace race_test

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Platform/Runtime/Race.h"
#include "Platform/Runtime/Runtime.h"
#include "Platform/Runtime/TaskSet.h"
#include "base/expected.h"

using namespace platform::rt;
using namespace std::chrono_literals;

namespace race_test {

struct Flag {
    bool* set;
    ~Flag() { *set = true; }
};

using Outcome2 = duskway::Expected<int, std::string>;

asio::awaitable<Outcome2> slowSuccess(bool* unwound) {
    Flag flag{unwound};
    co_await sleepFor(1h);
    co_return 1;
}

asio::awaitable<Outcome2> quickFailure() {
    co_await sleepFor(1ms);
    co_return duskway::unexpected(std::string("refused"));
}

TEST(Race, TheFirstCompletionWinsEvenAsAFailureAndLosersHaveUnwound) {
    Runtime runtime;
    bool unwound = false;
    auto outcome = runtime.blockOn(race(slowSuccess(&unwound), quickFailure()));
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->index(), 1u);
    EXPECT_EQ(std::get<1>(*outcome).error(), "refused");
    EXPECT_TRUE(unwound);  // before race returned, so branches may borrow from the caller
}

TEST(Race, WithDeadlineGivesTheValueOrNothingAtTheDeadline) {
    Runtime runtime;
    bool unwound = false;
    const auto start = Clock::now();
    auto late = runtime.blockOn(withDeadline(slowSuccess(&unwound), Clock::now() + 20ms));
    ASSERT_TRUE(late);
    EXPECT_EQ(*late, std::nullopt);
    EXPECT_LT(Clock::now() - start, 10s);

    auto inTime = runtime.blockOn(withDeadline(quickFailure(), Clock::now() + 10s));
    ASSERT_TRUE(inTime && *inTime);
    EXPECT_EQ((*inTime)->error(), "refused");
}

TEST(Race, APassedDeadlineNeverStartsTheTask) {
    Runtime runtime;
    bool started = false;
    auto outcome = runtime.blockOn(withDeadline(
        [](bool* flag) -> asio::awaitable<int> {
            *flag = true;
            co_return 1;
        }(&started),
        Clock::now() - 1ms));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, std::nullopt);
    EXPECT_FALSE(started);
}

TEST(Race, CancellingTheRaceCancelsEveryBranch) {
    Runtime runtime;
    bool first = false;
    bool second = false;
    TaskSet<int> set(runtime.executor());
    set.spawn([](bool* a, bool* b) -> asio::awaitable<int> {
        co_await race(slowSuccess(a), slowSuccess(b));
        co_return 0;
    }(&first, &second));
    ASSERT_TRUE(runtime.blockOn(sleepFor(5ms)));
    set.abortAll();
    auto joined = runtime.blockOn(set.joinNext());
    ASSERT_TRUE(joined && *joined);
    EXPECT_TRUE(std::holds_alternative<Aborted>((*joined)->outcome));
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
    ASSERT_FALSE(*guarded);
    EXPECT_FALSE(isAbort(guarded->error()));
    EXPECT_TRUE(unwound);
}

}  // namespace race_test

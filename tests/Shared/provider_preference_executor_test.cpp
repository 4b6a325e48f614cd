/*
 * Tests an executor that turns enable and disable effects into operations on a preference store: a
 * write, then a read-back that decides the result, then a completion carrying the command's token.
 * FakeStore keeps the callbacks so that a test chooses when and how an operation ends, while
 * ManualClock and tick() drive the 10 second deadlines. At most one store operation may be
 * outstanding, even after it has timed out. The single-step tests are followed by a run with two
 * threads, a seeded random run, and Wired, which connects the executor to the readiness workflow.
 */
#include "Shared/ProviderPreferenceExecutor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/ManualClock.h"

namespace provider_preference_executor_test {

using duskway::Expected;
using duskway::ProviderPreferenceExecutor;
using duskway::ProviderReadiness;
using duskway::unexpected;
using duskway::testing::ManualClock;
using Executor = ProviderPreferenceExecutor;
using Status = Executor::Status;
using Observation = Executor::Observation;
using Token = ProviderReadiness::Token;
using Completion = Executor::Completion;

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::nan("");

// Two random IDs per token, so commands made by separate calls can be told apart in their
// completions.
Token newToken() { return Token{platform::Uuid::random(), platform::Uuid::random()}; }
// An enable effect leads to a write of true, the disable effect below to a write of false.
ProviderReadiness::Effect enableEffect(const Token& t) {
    return ProviderReadiness::SaveEnabledPreferences{t, ProviderReadiness::Mode::production};
}
ProviderReadiness::Effect disableEffect(const Token& t) {
    return ProviderReadiness::DisablePreferences{t, ProviderReadiness::DisableReason::user};
}
Executor::StoreError storeError() { return Executor::StoreError{"store failed"}; }

// A preference store that records every call, answers when the test says so
// (or at once, inside the call, when told to), and notes any overlap.
class FakeStore {
public:
    // isWrite tells which of the two callbacks is set; the other one is null.
    struct Call {
        bool isWrite;
        bool enabled;  // the flag written (writes only)
        Executor::WriteDone writeDone;
        Executor::ObserveDone observeDone;
    };

    // Answers given inside the call itself when set.
    std::optional<Expected<void, Executor::StoreError>> writeAnswer;
    std::optional<Expected<Observation, Executor::StoreError>> observeAnswer;
    // Stays true once set, so one overlap anywhere in a test is still visible at its end.
    bool overlapped = false;
    std::vector<Call> calls;

    // The returned function captures this, so the store must outlive any call the executor makes.
    // The call is recorded before it is answered, because an immediate answer may lead straight to
    // the next call.
    Executor::Write write() {
        return [this](bool enabled, Executor::WriteDone done) {
            begin();
            calls.push_back(Call{true, enabled, done, nullptr});
            if (writeAnswer) answerWrite(calls.size() - 1, *writeAnswer);
        };
    }
    Executor::Observe observe() {
        return [this](Executor::ObserveDone done) {
            begin();
            calls.push_back(Call{false, false, nullptr, done});
            // The answer is passed by value, so a completion that replaces observeAnswer while
            // this one is being delivered does not change it.
            if (observeAnswer) answerObserve(calls.size() - 1, *observeAnswer);
        };
    }
    void answerWrite(std::size_t index, Expected<void, Executor::StoreError> result) {
        // Counted down before the callback runs: the callback may start the next operation at
        // once, and begin() would otherwise report an overlap that did not happen.
        --outstanding_;
        calls.at(index).writeDone(std::move(result));
    }
    void answerObserve(std::size_t index, Expected<Observation, Executor::StoreError> result) {
        --outstanding_;
        calls.at(index).observeDone(std::move(result));
    }
    // Answers the newest call, whichever kind it is.
    void answerLast(bool ok, Observation observation = Observation::owned(true)) {
        // At least one call must have been made, since with none this index would wrap round. The
        // observation argument matters only when the newest call is a read-back.
        const std::size_t last = calls.size() - 1;
        if (calls[last].isWrite) {
            answerWrite(last, ok ? Expected<void, Executor::StoreError>{} : unexpected(storeError()));
        } else {
            answerObserve(last,
                          ok ? Expected<Observation, Executor::StoreError>(observation) : unexpected(storeError()));
        }
    }
    int outstanding() const { return outstanding_; }

private:
    // An operation counts as outstanding from this point until its answer is given. A second
    // begin() in between is the overlap.
    void begin() {
        if (outstanding_ > 0) overlapped = true;
        ++outstanding_;
    }
    int outstanding_ = 0;
};

// The executor is declared last because its initialiser uses the clock and the store and its
// completion handler the two members before it. Destruction runs in reverse, so it also goes
// first.
struct ExecutorTest : ::testing::Test {
    ManualClock clock{100.0};
    FakeStore store;
    std::vector<Completion> completions;
    // Optional hook that lets a test act from inside a completion. The completion has already been
    // recorded when it runs, so it is kept even if the hook releases the executor.
    std::function<void(const Completion&)> onCompletion;
    std::shared_ptr<Executor> executor =
        Executor::create(10.0, clock.function(), store.write(), store.observe(), [this](const Completion& c) {
            completions.push_back(c);
            if (onCompletion) onCompletion(c);
        }).value();
    // Applies the rule of one operation at a time to every test using this fixture, whatever else
    // it checks.
    void TearDown() override { EXPECT_FALSE(store.overlapped); }
};

TEST(ExecutorCreate, RefusesUnusableTiming) {
    const struct {
        // The timeout must be positive and finite and the first reading finite. In the last row
        // 1.0e6 + 1.0e-30 rounds to 1.0e6, so a deadline could not lie after its start.
        double timeout, reading;
    } cases[] = {{0.0, 0.0}, {-1.0, 0.0}, {inf, 0.0}, {nan, 0.0}, {10.0, nan}, {10.0, inf}, {1.0e-30, 1.0e6}};
    for (const auto& c : cases) {
        ManualClock clock(c.reading);
        auto made = Executor::create(
            c.timeout, clock.function(), [](bool, Executor::WriteDone) {}, [](Executor::ObserveDone) {},
            [](const Completion&) {});
        ASSERT_FALSE(made.has_value()) << c.timeout << " " << c.reading;
        EXPECT_EQ(made.error(), Executor::Failure::invalidTiming);
    }
}

// The normal path of an enable: saving while the write is open, verifying during the read-back,
// enabled once the read-back agrees. The first write is issued inside submit(), not on a later
// tick.
TEST_F(ExecutorTest, FirstEnableWritesBeforeReturningAndWaits) {
    const auto token = newToken();
    EXPECT_TRUE(executor->submit(enableEffect(token)));
    ASSERT_EQ(store.calls.size(), 1u);
    EXPECT_TRUE(store.calls[0].isWrite);
    EXPECT_TRUE(store.calls[0].enabled);
    EXPECT_EQ(executor->status(), Status::saving);
    EXPECT_TRUE(executor->hasUnfinishedWork());

    store.answerLast(true);  // the write alone proves nothing
    EXPECT_TRUE(completions.empty());
    EXPECT_EQ(executor->status(), Status::verifying);
    ASSERT_EQ(store.calls.size(), 2u);
    EXPECT_FALSE(store.calls[1].isWrite);
    store.answerLast(true, Observation::owned(true));
    EXPECT_EQ(completions, (std::vector<Completion>{Executor::Enabled{token, true}}));
    EXPECT_EQ(executor->status(), Status::enabled);
    EXPECT_FALSE(executor->hasUnfinishedWork());
}

// With both answers given on the spot, write, read-back and completion are nested in one submit().
// The executor must therefore have its state in place before it calls the store.
TEST_F(ExecutorTest, SynchronousStoreRunsTheWholeOperationInsideSubmit) {
    store.writeAnswer = Expected<void, Executor::StoreError>{};
    store.observeAnswer = Observation::owned(true);
    const auto token = newToken();
    EXPECT_TRUE(executor->submit(enableEffect(token)));
    EXPECT_EQ(store.calls.size(), 2u);
    EXPECT_EQ(completions, (std::vector<Completion>{Executor::Enabled{token, true}}));
    EXPECT_EQ(executor->status(), Status::enabled);
    EXPECT_FALSE(executor->hasUnfinishedWork());
}

// Once an enable has been accepted, another one with a new token is refused until a disable has
// been confirmed. A failed enable does not lift this.
TEST_F(ExecutorTest, RefusesAnotherEnableUntilADisableHasSettled) {
    const auto first = newToken();
    EXPECT_TRUE(executor->submit(enableEffect(first)));
    EXPECT_FALSE(executor->submit(enableEffect(newToken())));
    store.answerLast(false);  // enabling write failed: unavailable, still desired
    EXPECT_EQ(executor->status(), Status::unavailable);
    EXPECT_FALSE(executor->submit(enableEffect(newToken())));

    const auto off = newToken();
    EXPECT_TRUE(executor->submit(disableEffect(off)));
    EXPECT_FALSE(executor->submit(enableEffect(newToken())));  // disable still being written
    // Even the original token is refused now, because the disable has replaced it as the desired
    // command.
    EXPECT_FALSE(executor->submit(enableEffect(first)));
    store.answerLast(true);
    store.answerLast(true, Observation::owned(false));
    EXPECT_EQ(executor->status(), Status::disabled);
    const auto again = newToken();
    const auto calls = store.calls.size();
    // The read-back has confirmed the disable, so a new enable is accepted and goes straight to a
    // write.
    EXPECT_TRUE(executor->submit(enableEffect(again)));
    EXPECT_EQ(store.calls.size(), calls + 1);
}

// A disable that failed is not settled: the store may still hold the enabled flag. Enabling stays
// refused although no enable was ever submitted.
TEST_F(ExecutorTest, AFailedDisableKeepsEnablingRefused) {
    EXPECT_TRUE(executor->submit(disableEffect(newToken())));
    store.answerLast(false);
    EXPECT_EQ(executor->status(), Status::unavailable);
    EXPECT_FALSE(executor->submit(enableEffect(newToken())));
}

// A newer command does not cut short the operation in progress. Its result is awaited and then
// discarded without a completion, and the next command starts.
TEST_F(ExecutorTest, ADisableDuringAnEnablingWriteDropsItsResultAndWritesNext) {
    const auto on = newToken();
    const auto off = newToken();
    EXPECT_TRUE(executor->submit(enableEffect(on)));
    EXPECT_TRUE(executor->submit(disableEffect(off)));
    EXPECT_EQ(store.calls.size(), 1u);  // one operation at a time
    EXPECT_EQ(executor->status(), Status::saving);
    store.answerWrite(0, Expected<void, Executor::StoreError>{});
    EXPECT_TRUE(completions.empty());
    // The second call is the write for the disable, not a read-back of the enable, since nobody
    // wants that answer any more.
    ASSERT_EQ(store.calls.size(), 2u);
    EXPECT_TRUE(store.calls[1].isWrite);
    EXPECT_FALSE(store.calls[1].enabled);
    store.answerLast(true);
    store.answerLast(true, Observation::absent());
    EXPECT_EQ(completions, (std::vector<Completion>{Executor::ConfigurationAbsent{off}}));
    EXPECT_EQ(executor->status(), Status::configurationAbsent);
}

// Submitting the desired command again is accepted in all three situations, but has an effect only
// after a failure: settled and in-progress commands cause no further call.
TEST_F(ExecutorTest, RepeatingTheDesiredCommand) {
    const auto token = newToken();
    store.writeAnswer = Expected<void, Executor::StoreError>{};
    store.observeAnswer = Observation::owned(true);
    EXPECT_TRUE(executor->submit(enableEffect(token)));
    EXPECT_TRUE(executor->submit(enableEffect(token)));  // settled: nothing is called
    EXPECT_EQ(store.calls.size(), 2u);
    EXPECT_EQ(completions.size(), 1u);

    // Uses the same store, so the count goes on from 2: the failing write is the third call and
    // the restarted one the fourth. A failed enabling write is not followed by a read-back.
    auto other =
        Executor::create(10.0, clock.function(), store.write(), store.observe(), [](const Completion&) {}).value();
    store.writeAnswer = unexpected(storeError());
    EXPECT_TRUE(other->submit(enableEffect(token)));
    EXPECT_EQ(other->status(), Status::unavailable);
    // Without a ready answer the next write stays open, which the check on a live operation below
    // needs.
    store.writeAnswer.reset();
    EXPECT_TRUE(other->submit(enableEffect(token)));  // restarts the write
    EXPECT_EQ(store.calls.size(), 4u);
    EXPECT_EQ(other->status(), Status::saving);
    EXPECT_TRUE(other->submit(enableEffect(token)));  // a live operation of it: nothing more
    EXPECT_EQ(store.calls.size(), 4u);
    // Ends the open write. observeAnswer is still set, so the read-back finishes at once and
    // nothing is left outstanding.
    store.answerLast(true);
}

struct ReadbackCase {
    bool enabling;
    std::optional<Observation> observed;  // empty: an error
    // A plain function pointer, which the lambdas without captures convert to. The token does not
    // exist yet when the table is built, so the expected completion is made from it later.
    Completion (*expected)(const Token&);
    Status status;
};

TEST_F(ExecutorTest, ReadBackClassification) {
    // Success requires the stored state to match the command. An absent configuration satisfies a
    // disable but fails an enable, and a read-back error fails either. Wherever the completion
    // reports failure, the status is unavailable.
    const ReadbackCase cases[] = {
        {false, Observation::absent(), [](const Token& t) -> Completion { return Executor::ConfigurationAbsent{t}; },
         Status::configurationAbsent},
        {false, Observation::owned(false),
         [](const Token& t) -> Completion {
             return Executor::Disabled{t, true};
         },
         Status::disabled},
        {false, Observation::owned(true),
         [](const Token& t) -> Completion {
             return Executor::Disabled{t, false};
         },
         Status::unavailable},
        {false, std::nullopt,
         [](const Token& t) -> Completion {
             return Executor::Disabled{t, false};
         },
         Status::unavailable},
        {true, Observation::owned(true),
         [](const Token& t) -> Completion {
             return Executor::Enabled{t, true};
         },
         Status::enabled},
        {true, Observation::owned(false),
         [](const Token& t) -> Completion {
             return Executor::Enabled{t, false};
         },
         Status::unavailable},
        {true, Observation::absent(),
         [](const Token& t) -> Completion {
             return Executor::Enabled{t, false};
         },
         Status::unavailable},
        {true, std::nullopt,
         [](const Token& t) -> Completion {
             return Executor::Enabled{t, false};
         },
         Status::unavailable},
    };
    for (const auto& c : cases) {
        // Each row has its own store and executor, so no earlier command affects whether this one
        // is accepted. These stores are not covered by the overlap check in TearDown().
        FakeStore local;
        std::vector<Completion> seen;
        auto e = Executor::create(10.0, clock.function(), local.write(), local.observe(), [&](const Completion& done) {
                     seen.push_back(done);
                 }).value();
        const auto token = newToken();
        ASSERT_TRUE(e->submit(c.enabling ? enableEffect(token) : disableEffect(token)));
        local.answerLast(true);
        if (c.observed) {
            // Index 1 is the read-back, which the successful write at index 0 has just started.
            local.answerObserve(1, *c.observed);
        } else {
            local.answerObserve(1, unexpected(storeError()));
        }
        EXPECT_EQ(seen, (std::vector<Completion>{c.expected(token)}));
        EXPECT_EQ(e->status(), c.status);
    }
}

// In this variant the read-back delivers a plain bool, the enabled flag, instead of an
// Observation. False therefore confirms a disable.
TEST(ExecutorReadback, BoolReadbackForADisable) {
    ManualClock clock(0.0);
    FakeStore store;
    std::vector<Completion> seen;
    auto e = Executor::createWithReadback(
                 10.0, clock.function(), store.write(), [](Executor::ReadbackDone done) { done(false); },
                 [&](const Completion& c) { seen.push_back(c); })
                 .value();
    const auto token = newToken();
    EXPECT_TRUE(e->submit(disableEffect(token)));
    store.answerLast(true);
    EXPECT_EQ(seen, (std::vector<Completion>{Executor::Disabled{token, true}}));
}

// The write starts at 100, so its deadline is 110, and a result at exactly 110 is already late.
// Failure is reported at once, but the write may have taken effect, so a read-back follows and its
// success arrives as a second completion for the same token.
TEST_F(ExecutorTest, ResultAtTheDeadlineCountsAsTimedOutAndTheReadBackDecides) {
    const auto token = newToken();
    executor->submit(enableEffect(token));
    clock.set(110.0);
    store.answerLast(true);
    EXPECT_EQ(completions, (std::vector<Completion>{Executor::Enabled{token, false}}));
    EXPECT_EQ(executor->status(), Status::verifying);
    ASSERT_EQ(store.calls.size(), 2u);  // read back, not written again
    EXPECT_FALSE(store.calls[1].isWrite);
    EXPECT_TRUE(executor->hasUnfinishedWork());
    store.answerLast(true, Observation::owned(true));
    EXPECT_EQ(completions.back(), Completion(Executor::Enabled{token, true}));
    EXPECT_FALSE(executor->hasUnfinishedWork());
}

// A timeout reports failure but does not free the store, because the write may still be running.
// Only its late answer lets the executor go on, and the read-back then gives the final result.
TEST_F(ExecutorTest, ATimedOutDisableThatEndsLateIsReadBackAndCountsOnce) {
    const auto token = newToken();
    executor->submit(disableEffect(token));
    // Just short of the deadline of 100 + 10 = 110, so this tick must do nothing.
    clock.set(109.999);
    executor->tick();
    EXPECT_TRUE(completions.empty());
    clock.set(110.0);
    executor->tick();
    EXPECT_EQ(completions, (std::vector<Completion>{Executor::Disabled{token, false}}));
    EXPECT_TRUE(executor->hasUnfinishedWork());  // the timed-out write still bars others
    // The user's repeated Disable waits behind it; no second writer starts.
    EXPECT_TRUE(executor->submit(disableEffect(token)));
    // Time goes on while the repeated command waits, and the timeout already reported is not
    // reported again.
    clock.set(112.0);
    executor->tick();
    EXPECT_EQ(completions.size(), 1u);
    EXPECT_EQ(store.calls.size(), 1u);
    store.answerLast(true);
    ASSERT_EQ(store.calls.size(), 2u);
    EXPECT_FALSE(store.calls[1].isWrite);
    store.answerLast(true, Observation::owned(false));
    // The failure from the deadline, then the success from the read-back. The repeated submit adds
    // no completion of its own.
    EXPECT_EQ(completions,
              (std::vector<Completion>{Executor::Disabled{token, false}, Executor::Disabled{token, true}}));
    EXPECT_EQ(store.calls.size(), 2u);
    EXPECT_FALSE(executor->hasUnfinishedWork());
    EXPECT_EQ(executor->status(), Status::disabled);
}

// Limits the retries: a write that timed out and then failed is written once more, and a second
// failure ends the command.
TEST_F(ExecutorTest, ATimedOutWriteThatFailsIsTriedOnceMoreThenGivenUp) {
    const auto token = newToken();
    // Counts writes alone, since the store records read-backs in the same list.
    const auto writes = [&] {
        return std::count_if(store.calls.begin(), store.calls.end(), [](const auto& call) { return call.isWrite; });
    };
    executor->submit(disableEffect(token));
    clock.set(110.0);
    executor->tick();
    store.answerLast(false);
    ASSERT_TRUE(store.calls.back().isWrite);  // the one retry
    EXPECT_EQ(writes(), 2);
    // The retry began at 110, so its own deadline is 120.
    clock.set(120.0);
    executor->tick();
    store.answerLast(false);
    EXPECT_EQ(writes(), 2);
    EXPECT_FALSE(executor->hasUnfinishedWork());
    EXPECT_EQ(executor->status(), Status::unavailable);
    // Each try's deadline, then the last word.
    EXPECT_EQ(completions, (std::vector<Completion>(3, Executor::Disabled{token, false})));
    // A new command starts afresh.
    const auto next = newToken();
    executor->submit(disableEffect(next));
    // The retry allowance belongs to the command, so a new token gets a write although the
    // previous command had used its allowance up.
    EXPECT_EQ(writes(), 3);
}

// The write began at 100 and the clock now says 99, so the time elapsed cannot be trusted. The
// operation is treated as timed out although 110 has not been reached.
TEST_F(ExecutorTest, TickWithAClockGoingBackTimesOutWhateverTheDeadline) {
    const auto token = newToken();
    executor->submit(enableEffect(token));
    clock.set(99.0);
    executor->tick();
    EXPECT_EQ(completions, (std::vector<Completion>{Executor::Enabled{token, false}}));
    EXPECT_EQ(executor->status(), Status::unavailable);
}

// The disable is accepted but cannot start while the timed-out write holds the store. Until then
// the status is unavailable rather than saving, as nothing is being written for it.
TEST_F(ExecutorTest, ANewCommandWhileATimedOutOperationWaitsIsUnavailableUntilItsResult) {
    const auto on = newToken();
    const auto off = newToken();
    executor->submit(enableEffect(on));
    clock.set(111.0);
    executor->tick();
    EXPECT_TRUE(executor->submit(disableEffect(off)));
    EXPECT_EQ(executor->status(), Status::unavailable);
    EXPECT_EQ(store.calls.size(), 1u);
    clock.set(112.0);
    store.answerLast(true);  // the replaced enable's late result: dropped, the disable starts
    EXPECT_EQ(store.calls.size(), 2u);
    EXPECT_EQ(executor->status(), Status::saving);
    // The enable was reported once, when it timed out. Its late success adds nothing because the
    // command has been replaced.
    EXPECT_EQ(completions, (std::vector<Completion>{Executor::Enabled{on, false}}));
}

// The executor read 100 when it was created, so 99 is a step back and no deadline can be set.
// submit() still returns true: the command is accepted, and its failure arrives as a completion
// without any store call.
TEST_F(ExecutorTest, ClockThatAllowsNoOperationFailsAtOnce) {
    clock.set(99.0);
    const auto token = newToken();
    EXPECT_TRUE(executor->submit(enableEffect(token)));
    EXPECT_TRUE(store.calls.empty());
    EXPECT_EQ(executor->status(), Status::unavailable);
    EXPECT_EQ(completions, (std::vector<Completion>{Executor::Enabled{token, false}}));
    EXPECT_FALSE(executor->hasUnfinishedWork());
}

// Each failure completes at once and the completion submits again. The executor must work through
// these in a loop, since nested calls would deepen the stack with every round.
TEST_F(ExecutorTest, CompletionResubmittingWhileTheClockAllowsNothingLoopsWithoutRecursion) {
    clock.set(99.0);
    const auto token = newToken();
    int resubmits = 0;
    onCompletion = [&](const Completion&) {
        // Submits again on the first 999 completions. With the outer submit that makes 1000
        // commands and so 1000 completions.
        if (++resubmits < 1000) executor->submit(disableEffect(token));
    };
    EXPECT_TRUE(executor->submit(disableEffect(token)));
    EXPECT_EQ(resubmits, 1000);  // bounded here only by the completion itself
    EXPECT_TRUE(store.calls.empty());
}

// Submitting from inside a completion is allowed, and so is dropping the last outside reference.
// submit() is still running on the object then, so the executor has to keep itself alive until
// that call returns.
TEST_F(ExecutorTest, CompletionMaySubmitAndMayDropTheExecutor) {
    store.writeAnswer = Expected<void, Executor::StoreError>{};
    store.observeAnswer = Observation::owned(true);
    const auto on = newToken();
    const auto off = newToken();
    onCompletion = [&](const Completion& c) {
        if (std::holds_alternative<Executor::Enabled>(c)) {
            // Set before the submit below, because the disable's read-back uses this answer and
            // must find the flag off.
            store.observeAnswer = Observation::owned(false);
            EXPECT_TRUE(executor->submit(disableEffect(off)));
        } else {
            executor.reset();  // the last reference goes while the lock is held
        }
    };
    EXPECT_TRUE(executor->submit(enableEffect(on)));
    EXPECT_EQ(executor, nullptr);
    // A write and a read-back for each of the two commands.
    EXPECT_EQ(store.calls.size(), 4u);
    EXPECT_EQ(completions, (std::vector<Completion>{Executor::Enabled{on, true}, Executor::Disabled{off, true}}));
}

// An operation takes one answer. The failure sent after the success would otherwise turn verifying
// into unavailable.
TEST_F(ExecutorTest, SecondAnswerAndAnswersAfterReleaseAreIgnored) {
    const auto token = newToken();
    executor->submit(disableEffect(token));
    store.answerWrite(0, Expected<void, Executor::StoreError>{});
    store.calls[0].writeDone(unexpected(storeError()));  // the same operation answers twice
    EXPECT_TRUE(completions.empty());
    EXPECT_EQ(executor->status(), Status::verifying);
    executor.reset();
    // The store still holds this callback after the executor has gone. Calling it must have no
    // effect.
    store.answerObserve(1, Observation::owned(false));
    EXPECT_TRUE(completions.empty());
}

// Answers come from a second thread while this one submits, ticks and reads the state. The test is
// meant to end with the last disable settled and no work left, whatever the interleaving.
TEST(ExecutorThreads, ResultsFromAnotherThreadWhileTheOwnerTicksAndSubmits) {
    // Atomic because the executor may read the clock on either thread.
    std::atomic<double> now{0.0};
    std::vector<Executor::WriteDone> writes;
    std::vector<Executor::ObserveDone> observes;
    // Guards both callback lists. An answer given on the store thread can start the next operation
    // there, so both threads may append.
    std::mutex callsMutex;
    std::atomic<int> completionsSeen{0};
    auto executor = Executor::create(
                        10.0, [&] { return now.load(); },
                        [&](bool, Executor::WriteDone done) {
                            std::lock_guard lock(callsMutex);
                            writes.push_back(std::move(done));
                        },
                        [&](Executor::ObserveDone done) {
                            std::lock_guard lock(callsMutex);
                            observes.push_back(std::move(done));
                        },
                        [&](const Completion&) { ++completionsSeen; })
                        .value();
    std::atomic<bool> stop{false};
    std::thread store([&] {
        std::size_t w = 0, o = 0;
        while (!stop.load()) {
            Executor::WriteDone write;
            Executor::ObserveDone observe;
            {
                // The callbacks are taken out under the lock and called after it is released. A
                // callback may start the next store call, which locks this same mutex, so calling
                // it here would deadlock.
                std::lock_guard lock(callsMutex);
                if (w < writes.size()) write = writes[w++];
                if (o < observes.size()) observe = observes[o++];
            }
            if (write) write(Expected<void, Executor::StoreError>{});
            if (observe) observe(Observation::owned(false));
            std::this_thread::yield();
        }
    });
    // 2000 steps of 0.001 move the clock by about 2 seconds, well below the timeout of 10, so no
    // deadline passes in this test.
    for (int i = 0; i < 2000; ++i) {
        executor->submit(disableEffect(newToken()));
        executor->tick();
        (void)executor->status();
        (void)executor->hasUnfinishedWork();
        // Loading and storing separately loses no update because this is the only thread that
        // writes the clock.
        now.store(now.load() + 0.001);
    }
    // A limit in real time, so an executor that never finishes fails the checks below instead of
    // hanging the run.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (executor->hasUnfinishedWork() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    // Set only after the wait, because the store thread supplies the answers the executor is
    // waiting for.
    stop.store(true);
    store.join();
    EXPECT_FALSE(executor->hasUnfinishedWork());
    EXPECT_EQ(executor->status(), Status::disabled);
    // Commands replaced before they finish give no completion, so the number depends on timing and
    // only the lower bound is checked.
    EXPECT_GT(completionsSeen.load(), 0);
}

// Random commands, answers, ticks and clock faults: whatever happens, the store
// never sees two operations at once, success comes only from a read-back, and
// every completion concerns the latest accepted command.
TEST(ExecutorRandomised, InvariantsHold) {
    // A fixed seed makes the generator yield the same numbers on every run, so a failure can be
    // repeated.
    std::mt19937 random(20261216);
    ManualClock clock(0.0);
    FakeStore store;
    // The command most recently accepted, and below it whether that was an enable. Every
    // completion is compared with these two.
    std::optional<Token> latest;
    bool latestEnables = false;
    // True only while the test is delivering a read-back, so a success reported at any other time
    // counts as a violation.
    bool inReadbackAnswer = false;
    int violations = 0;
    int successes = 0;
    // Few tokens on purpose: commands are often repeated, and the same token turns up for both
    // enable and disable.
    std::vector<Token> tokens{newToken(), newToken(), newToken()};
    auto executor = Executor::create(10.0, clock.function(), store.write(), store.observe(), [&](const Completion& c) {
                        std::visit(
                            [&](const auto& done) {
                                using C = std::decay_t<decltype(done)>;
                                if (!latest || done.token != *latest) ++violations;
                                // An Enabled completion must belong to an enable and the other two
                                // kinds to a disable. Completions run inside the executor, so
                                // faults are counted here and checked at the end.
                                if (std::is_same_v<C, Executor::Enabled> != latestEnables) ++violations;
                                // Keeps its value for ConfigurationAbsent, which has no succeeded
                                // field and counts as a successful disable.
                                bool success = true;
                                if constexpr (!std::is_same_v<C, Executor::ConfigurationAbsent>)
                                    success = done.succeeded;
                                if (success) {
                                    ++successes;
                                    if (!inReadbackAnswer) ++violations;
                                }
                            },
                            c);
                    }).value();
    std::vector<std::size_t> unanswered;
    for (int step = 0; step < 5000; ++step) {
        // Answering takes two of the six cases, so operations end often enough for the run to get
        // past its first commands.
        switch (random() % 6) {
            case 0: {
                const bool enables = random() % 2 == 0;
                const auto token = tokens[random() % tokens.size()];
                // Completions may come inside submit, so the candidate is in place first.
                const auto saved = std::make_pair(latest, latestEnables);
                latest = token;
                latestEnables = enables;
                if (!executor->submit(enables ? enableEffect(token) : disableEffect(token))) {
                    // A refused command leaves the earlier one in force, so the expectation goes
                    // back to it.
                    std::tie(latest, latestEnables) = saved;
                }
                break;
            }
            case 1:
            case 2: {
                // Answer the one outstanding call, if any.
                if (store.outstanding() == 0) break;
                // With one operation at a time, the outstanding call must be the newest.
                const std::size_t last = store.calls.size() - 1;
                // A pick of 0 makes a write fail, so about one in four does. For a read-back the
                // four picks choose equally among an error, absent, off and on.
                const int pick = static_cast<int>(random() % 4);
                if (store.calls[last].isWrite) {
                    store.answerWrite(last, pick == 0 ? Expected<void, Executor::StoreError>(unexpected(storeError()))
                                                      : Expected<void, Executor::StoreError>{});
                } else {
                    const Expected<Observation, Executor::StoreError> answers[] = {
                        unexpected(storeError()), Observation::absent(), Observation::owned(false),
                        Observation::owned(true)};
                    inReadbackAnswer = true;
                    store.answerObserve(last, answers[pick]);
                    inReadbackAnswer = false;
                }
                break;
            }
            // Moves on by 0 to 3.999 seconds, so it takes at least three such steps to pass a 10
            // second deadline.
            case 3: clock.advance(static_cast<double>(random() % 4000) / 1000.0); break;
            case 4: executor->tick(); break;
            case 5:
                // Now and then gives the clock a reading one second below its current value, to
                // reach the handling of a clock that goes back.
                if (random() % 20 == 0) clock.script({clock.value() - 1.0});
                break;
        }
        // After an overlap the newest call is no longer the only open one, so the answering step
        // above would not hold. The run stops and the check below fails.
        if (store.overlapped) break;
    }
    EXPECT_FALSE(store.overlapped);
    EXPECT_EQ(violations, 0);
    // Without any success the check that ties success to a read-back would pass without having
    // tested anything.
    EXPECT_GT(successes, 0);
}

}  // namespace provider_preference_executor_test

namespace provider_preference_executor_test {

// The readiness workflow, the executor and a store of one saved preference,
// wired as the host wires them; the store answers when the test drains it.
struct Wired : ::testing::Test {
    // Starting at 50 with a startup limit of 30 seconds puts the startup deadline at 80.
    ManualClock clock{50.0};
    std::optional<bool> saved;  // absent: no saved configuration
    // Work the store has taken on but not carried out. Nothing is saved or answered before
    // drainStore(), so tests can look at the state in between.
    std::vector<std::function<void()>> storeWork;
    ProviderReadiness readiness = ProviderReadiness::create(30.0, 5.0, clock.function()).value();
    std::shared_ptr<Executor> executor;

    // The executor is built here, after all members exist, because its callbacks reach both the
    // store queue and readiness through this.
    void SetUp() override {
        executor = Executor::create(
                       10.0, clock.function(),
                       [this](bool enabled, Executor::WriteDone done) {
                           storeWork.push_back([this, enabled, done] {
                               // The value changes when the work is run, not when the write is
                               // requested, and before done() is called, so the read-back that
                               // follows sees it.
                               saved = enabled;
                               done(Expected<void, Executor::StoreError>{});
                           });
                       },
                       [this](Executor::ObserveDone done) {
                           storeWork.push_back(
                               [this, done] { done(saved ? Observation::owned(*saved) : Observation::absent()); });
                       },
                       [this](const Completion& c) { route(c); })
                       .value();
    }
    // Hands a completion back to the readiness workflow with its token. Only a saved enable has
    // its returned effects applied, and that submits to the executor from inside its own
    // completion.
    void route(const Completion& completion) {
        if (const auto* e = std::get_if<Executor::Enabled>(&completion)) {
            apply(readiness.enabledPreferencesSaved(e->token, e->succeeded));
        } else if (const auto* d = std::get_if<Executor::Disabled>(&completion)) {
            readiness.disabledPreferencesSaved(d->token, d->succeeded);
        } else {
            readiness.configurationAbsent(std::get<Executor::ConfigurationAbsent>(completion).token);
        }
    }
    void apply(const ProviderReadiness::Effects& effects) {
        for (const auto& effect : effects) executor->submit(effect);
    }
    // Runs until the queue stays empty, including work added on the way: finishing a write queues
    // its read-back.
    void drainStore() {
        while (!storeWork.empty()) {
            // Moved out and erased before it is run, since running it may append to the vector and
            // would otherwise invalidate the function being executed.
            auto work = std::move(storeWork.front());
            storeWork.erase(storeWork.begin());
            work();
        }
    }
};

TEST_F(Wired, EnableIsWrittenReadBackAndThenReportedReady) {
    auto effects = readiness.enable(0, ProviderReadiness::Mode::production,
                                    [](const int&) -> std::optional<int> { return std::nullopt; });
    ASSERT_TRUE(effects.has_value());
    apply(*effects);
    EXPECT_EQ(readiness.phase(), ProviderReadiness::Phase::savingEnabledPreferences);
    // Carries out the write and then the read-back. The completion goes through route() and moves
    // readiness on to awaiting the provider.
    drainStore();
    EXPECT_EQ(saved, true);
    EXPECT_EQ(executor->status(), Status::enabled);
    EXPECT_EQ(readiness.phase(), ProviderReadiness::Phase::awaitingProvider);
    // Two seconds after the start, well before the startup deadline at 80.
    clock.set(52.0);
    apply(readiness.receive({ProviderReadiness::Connection::connected, ProviderReadiness::RuntimeHealth::ready,
                             ProviderReadiness::TorHealth::ready},
                            *readiness.token(), 1));
    EXPECT_EQ(readiness.status(), ProviderReadiness::Status::productionReadyReported);
}

// The preference is saved and confirmed, but no provider report arrives. Readiness then asks for a
// disable by itself, and that passes through the same write and read-back.
TEST_F(Wired, StartupTimeoutDisablesAndTheDisableIsVerified) {
    apply(readiness
              .enable(0, ProviderReadiness::Mode::production,
                      [](const int&) -> std::optional<int> { return std::nullopt; })
              .value());
    drainStore();
    ASSERT_EQ(readiness.phase(), ProviderReadiness::Phase::awaitingProvider);
    // Exactly 50 + 30: reaching the startup deadline is enough, it need not be passed.
    clock.set(80.0);
    apply(readiness.tick());
    EXPECT_EQ(readiness.phase(), ProviderReadiness::Phase::disabling);
    EXPECT_EQ(readiness.disableReason(), ProviderReadiness::DisableReason::startupDeadline);
    // The disable has been submitted but its write is still queued, so the saved value does not
    // change until the next drain.
    EXPECT_EQ(executor->status(), Status::saving);
    drainStore();
    EXPECT_EQ(saved, false);
    EXPECT_EQ(executor->status(), Status::disabled);
    EXPECT_EQ(readiness.phase(), ProviderReadiness::Phase::disabled);
    EXPECT_FALSE(executor->hasUnfinishedWork());
}

}  // namespace provider_preference_executor_test

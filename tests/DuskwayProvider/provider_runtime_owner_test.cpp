/*
 * Drives a ProviderRuntimeOwner through the C bridge into a fake core and checks what callers see:
 * status codes, outcomes, limits and shutdown behaviour. A submit hands the core a context; the
 * core answers from its own thread, the answer is copied and queued, and the outcome is delivered
 * when the owner's queue runs. Fixture tests therefore drain the core first, then run the owner's
 * queue, and advance the watchdog's time by hand. The concurrency tests use real threads and
 * compare the number of outcomes with the number of admitted queries.
 */
#include "DuskwayProvider/ProviderRuntimeOwner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DuskwayProvider/ProviderCABI.h"
#include "Platform/Dispatch/DispatchSerialQueue.h"
#include "Platform/Dispatch/ManualDispatchQueue.h"
#include "tests/support/FakeResolverCore.h"

namespace duskway {

// Readable failure messages for the outcomes.
void PrintTo(const ProviderRuntimeOwner::Failure& failure, std::ostream* out) {
    // GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in the namespace of
    // the printed type and not in the test namespace below.
    switch (failure.kind()) {
        case ProviderRuntimeOwner::Failure::Kind::status: *out << "status(" << failure.code() << ")"; break;
        case ProviderRuntimeOwner::Failure::Kind::invalidResponse: *out << "invalidResponse"; break;
        case ProviderRuntimeOwner::Failure::Kind::responseBudgetExceeded: *out << "responseBudgetExceeded"; break;
    }
}

namespace provider_runtime_owner_test {

using test::FakeResolverCore;
using Failure = ProviderRuntimeOwner::Failure;
using Health = ProviderRuntimeOwner::Health;
using Result = ProviderRuntimeOwner::Result;
using Bytes = std::vector<std::uint8_t>;

// Must not be 0, which make refuses. The answer table shifts it by one either way to forge another
// generation.
constexpr std::uint64_t kGeneration = 41;
// Upper bound on real waiting in the threaded tests, so that a lost completion becomes a failure
// and not an endless wait.
constexpr auto kDeadline = std::chrono::seconds(20);

// Puts the fake's static functions under the real ProviderCABI, so the bridge code itself is
// exercised. The entries are positional and must keep the order of CoreFunctions.
ProviderCABI::CoreFunctions fakeCore() {
    return {&FakeResolverCore::create, &FakeResolverCore::submit, &FakeResolverCore::cancel,
            &FakeResolverCore::healthSnapshot, &FakeResolverCore::shutdown};
}

// The parentheses pick the count-and-value constructor; braces would be read as a list of two
// elements.
Bytes bytes(std::size_t count, std::uint8_t fill = 0x5a) { return Bytes(count, fill); }

// The full chain of the extension's side: owner, bridge, fake core. The
// owner's queue and the watchdog's queue are manual, so the test decides when
// deliveries run and when time passes.
class ProviderRuntimeOwnerTest : public ::testing::Test {
protected:
    // What a test keeps of one submit. The completion callback shares outcomes, so the vector
    // stays valid however late the delivery runs. key and request stay 0 when the submit is
    // refused.
    struct Submitted {
        Expected<std::uintptr_t, Failure> context;
        std::shared_ptr<std::vector<Result>> outcomes = std::make_shared<std::vector<Result>>();
        std::uintptr_t key = 0;     // what the core saw as context
        std::uint64_t request = 0;  // the core's request id
    };

    // Has to run before the other helpers, which use handle_ and owner_. The defaults are roomy,
    // so a test narrows just the limit it is about.
    void makeOwner(int maxRequests = 64, int maxBytes = 1'048'576, int maxResponseBytes = 1'048'576) {
        handle_ = core_.startProvider(kGeneration);
        ASSERT_NE(handle_, 0u);
        owner_ = ProviderRuntimeOwner::make(std::make_shared<ProviderCABI>(fakeCore()), handle_, kGeneration,
                                            maxRequests, maxBytes, maxResponseBytes, {ownerQueue_, watchdogQueue_});
    }

    Submitted submit(std::size_t length) {
        Submitted s{Expected<std::uintptr_t, Failure>(0)};
        // The callback copies this shared pointer and does not refer to s, because s is returned
        // by value and the delivery may come after this function has ended.
        auto outcomes = s.outcomes;
        s.context =
            owner_->submit(bytes(length), [outcomes](Result result) { outcomes->push_back(std::move(result)); });
        if (s.context) {
            // The core's request id is found by way of the context: the last context the core saw
            // selects the admitted entry. This relies on no other submit running in between, so
            // the helper does not suit the threaded tests.
            s.key = core_.lastSubmitContext();
            for (const auto& admitted : core_.admitted(handle_)) {
                if (admitted.context == s.key) s.request = admitted.request;
            }
        }
        return s;
    }

    // Lets the core's thread finish what it was given, then runs the deliveries.
    void settle() {
        // Draining comes first because a callback still waiting on the core's thread would queue
        // its delivery after runReady had finished. A failed ASSERT leaves just this helper, not
        // the calling test.
        ASSERT_TRUE(core_.drain(handle_));
        ownerQueue_->runReady();
    }

    // Sends a successful answer for s. Its outcome shows up after the core is drained and the
    // owner's queue has run.
    void answer(const Submitted& s, const Bytes& wire, std::uint32_t route = DUSKWAY_ROUTE_TOR) {
        ASSERT_TRUE(core_.answer(handle_, s.request, {DUSKWAY_CODE_OK, route, wire}));
    }

    // The two callbacks leave separate traces, so a test can tell a stop that was late from one
    // that never completed.
    std::int32_t shutdown(double timeout = 5.0) {
        return owner_->shutdown(
            timeout, [this] { ++timeouts_; }, [this] { events_.push_back("shutdown completion"); });
    }

    // As the first member it is destroyed last, after the owner and both queues.
    FakeResolverCore core_;
    std::shared_ptr<platform::ManualDispatchQueue> ownerQueue_ =
        std::make_shared<platform::ManualDispatchQueue>(0.0, "owner");
    std::shared_ptr<platform::ManualDispatchQueue> watchdogQueue_ =
        std::make_shared<platform::ManualDispatchQueue>(0.0, "watchdog");
    std::uint64_t handle_ = 0;
    std::shared_ptr<ProviderRuntimeOwner> owner_;
    int timeouts_ = 0;
    std::vector<std::string> events_;
};

TEST_F(ProviderRuntimeOwnerTest, ChecksEveryAnswer) {
    makeOwner();
    // One raw callback as the core could send it. wire and length are separate so that a case can
    // claim 12 bytes without a pointer, or give a pointer with length 0.
    struct Case {
        const char* name;
        std::int32_t code;
        std::uint32_t route;
        std::optional<Bytes> wire;
        std::optional<std::size_t> length = std::nullopt;
        std::int64_t generationShift = 0;
        std::optional<std::uint64_t> request = std::nullopt;  // the submit's own by default
        std::optional<Failure> failure = std::nullopt;        // nullopt: the answer is delivered
    };
    // The rows pin the shape of an answer. Code 0 needs route 1 or 2 and 12 to 65,535 bytes; a
    // failure such as 5 or 6 needs route 0, no pointer and length 0. A failure of the wrong shape
    // becomes invalidResponse and loses its code, and a wrong generation spoils successes and
    // failures alike.
    const std::vector<Case> cases = {
        {"12 bytes over Tor", 0, 1, bytes(12)},
        {"65535 bytes directly", 0, 2, bytes(65'535)},
        {"answer without a route", 0, 0, bytes(12), {}, 0, {}, Failure::invalidResponse()},
        {"route 3", 0, 3, bytes(12), {}, 0, {}, Failure::invalidResponse()},
        {"11-byte answer", 0, 1, bytes(11), {}, 0, {}, Failure::invalidResponse()},
        {"65536-byte answer", 0, 1, bytes(65'536), {}, 0, {}, Failure::invalidResponse()},
        {"answer without bytes", 0, 1, std::nullopt, 12, 0, {}, Failure::invalidResponse()},
        {"failed", 6, 0, std::nullopt, {}, 0, {}, Failure::status(6)},
        {"cancelled", 5, 0, std::nullopt, {}, 0, {}, Failure::status(5)},
        {"failure with a pointer", 6, 0, bytes(1), 0, 0, {}, Failure::invalidResponse()},
        {"failure with a route", 6, 1, std::nullopt, {}, 0, {}, Failure::invalidResponse()},
        {"failure with a length", 6, 0, std::nullopt, 12, 0, {}, Failure::invalidResponse()},
        {"old generation", 0, 1, bytes(12), {}, -1, {}, Failure::invalidResponse()},
        {"failure of an old generation", 6, 0, std::nullopt, {}, 1, {}, Failure::invalidResponse()},
        {"request 0", 0, 1, bytes(12), {}, 0, 0, Failure::invalidResponse()},
        {"another request's id", 0, 1, bytes(12), {}, 0, 999, Failure::invalidResponse()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh submit per case, because the first callback ends its query even when the answer
        // is judged invalid.
        auto s = submit(12);
        ASSERT_TRUE(s.context.has_value());
        const std::uint64_t request = c.request.value_or(s.request);
        // A shift of -1 becomes the largest 64-bit value and the unsigned sum wraps around, giving
        // 41 - 1 = 40.
        const std::uint64_t generation = kGeneration + static_cast<std::uint64_t>(c.generationShift);
        // The context is the genuine one in every case, so the owner finds the query and the
        // verdict depends on the other fields.
        core_.fireRaw(handle_, {s.key, request, generation, c.code, c.route, c.wire, c.length});
        settle();
        ASSERT_EQ(s.outcomes->size(), 1u);
        const Result& outcome = s.outcomes->front();
        if (c.failure) {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error(), *c.failure);
        } else {
            ASSERT_TRUE(outcome.has_value());
            EXPECT_EQ(*outcome, (ProviderRuntimeOwner::Response{request, generation, c.route, *c.wire}));
        }
    }
}

TEST_F(ProviderRuntimeOwnerTest, AdmitsOnlyQueriesOfTwelveTo65535Bytes) {
    makeOwner();
    // Both edges are tried from both sides. Over the loop the core's call count rises to 2, for 12
    // and 65,535 bytes; the other three lengths are refused with status 1 before the core is
    // called.
    const std::vector<std::pair<std::size_t, bool>> lengths = {
        {0, false}, {11, false}, {12, true}, {65'535, true}, {65'536, false}};
    std::size_t reached = 0;
    for (auto [length, admitted] : lengths) {
        SCOPED_TRACE(length);
        auto s = submit(length);
        if (admitted) {
            ASSERT_TRUE(s.context.has_value());
            ++reached;
        } else {
            ASSERT_FALSE(s.context.has_value());
            EXPECT_EQ(s.context.error(), Failure::status(1));
        }
        EXPECT_EQ(core_.submitCalls(), reached) << "a refused query never reaches the core";
    }
}

TEST_F(ProviderRuntimeOwnerTest, HoldsTheRequestLimitUntilAnAnswerIsDelivered) {
    makeOwner(16);
    std::vector<Submitted> pending;
    for (int i = 0; i < 16; ++i) pending.push_back(submit(12));
    for (const auto& s : pending) ASSERT_TRUE(s.context.has_value());
    // The 16 unanswered queries hold all 16 places, so the seventeenth is refused although its
    // bytes would fit easily.
    auto refused = submit(12);
    ASSERT_FALSE(refused.context.has_value());
    EXPECT_EQ(refused.context.error(), Failure::status(4));

    // Copying the answer on the core's thread does not free the place, running the delivery does.
    // If the copy freed it, undelivered outcomes could pile up past the limit.
    answer(pending[3], bytes(30));
    ASSERT_TRUE(core_.drain(handle_));
    EXPECT_FALSE(submit(12).context.has_value()) << "copied but not delivered still counts";
    ownerQueue_->runReady();
    EXPECT_TRUE(submit(12).context.has_value());
}

TEST_F(ProviderRuntimeOwnerTest, HoldsTheByteLimitBelowTheRequestLimit) {
    makeOwner(16, 262'144);
    std::vector<Submitted> pending;
    for (int i = 0; i < 4; ++i) pending.push_back(submit(65'535));  // 262,140 bytes
    for (const auto& s : pending) ASSERT_TRUE(s.context.has_value());
    // 262,144 - 262,140 leaves 4 bytes, so a 12-byte query is refused with 12 of the 16 places
    // still open.
    auto refused = submit(12);
    ASSERT_FALSE(refused.context.has_value());
    EXPECT_EQ(refused.context.error(), Failure::status(4));

    // The short answer still frees the 65,535 bytes of its query: this limit counts query bytes,
    // not answer bytes.
    answer(pending[0], bytes(12));
    settle();
    EXPECT_TRUE(submit(12).context.has_value());
}

TEST_F(ProviderRuntimeOwnerTest, DeliversAnAnswerThatCameBeforeSubmitReturnedExactlyOnce) {
    makeOwner();
    // Here the core calls back while submit is still running. The owner must already know the
    // context by then, although it learns the request id from the same call.
    core_.answerBeforeSubmitReturns([](const FakeResolverCore::Admitted& admitted) {
        return FakeResolverCore::Answer{DUSKWAY_CODE_OK, DUSKWAY_ROUTE_DIRECT, admitted.query};
    });
    auto s = submit(20);
    ASSERT_TRUE(s.context.has_value());
    EXPECT_EQ(*s.context, 1u) << "contexts count from 1";
    EXPECT_TRUE(s.outcomes->empty()) << "delivered on the owner's queue, not on the core's thread";
    ownerQueue_->runReady();
    ASSERT_EQ(s.outcomes->size(), 1u);
    ASSERT_TRUE(s.outcomes->front().has_value());
    EXPECT_EQ(s.outcomes->front()->request, 1u) << "the request id was stored before the delivery ran";
    EXPECT_EQ(s.outcomes->front()->route, 2u);
    EXPECT_EQ(s.outcomes->front()->wire, bytes(20));

    // The core repeating itself changes nothing.
    core_.fireRaw(handle_, {s.key, 1, kGeneration, 0, 1, bytes(12), {}});
    settle();
    EXPECT_EQ(s.outcomes->size(), 1u);
    // Two callbacks were really sent, so the single outcome is the owner's doing and not the fake
    // holding the second one back.
    EXPECT_EQ(core_.responseCallbacks(handle_), 2u);
}

TEST_F(ProviderRuntimeOwnerTest, ARefusedSubmitIsNeverCompletedAndGivesItsBytesBack) {
    // 12 bytes hold exactly one smallest query, so a refused submit that kept its bytes would make
    // the next one fail.
    makeOwner(64, 12);
    core_.refuseNextSubmit(DUSKWAY_CODE_BUSY);
    auto refused = submit(12);
    ASSERT_FALSE(refused.context.has_value());
    EXPECT_EQ(refused.context.error(), Failure::status(DUSKWAY_CODE_BUSY));
    const auto refusedKey = core_.lastSubmitContext();
    // The caller already has the refusal as a return value, so a late callback under that context
    // must not produce an outcome as well.
    core_.fireRaw(handle_, {refusedKey, 1, kGeneration, 5, 0, std::nullopt, {}});
    settle();
    EXPECT_TRUE(refused.outcomes->empty());

    auto admitted = submit(12);
    EXPECT_TRUE(admitted.context.has_value()) << "the refused query's bytes were given back";
}

TEST_F(ProviderRuntimeOwnerTest, BoundsTheAnswerBytesInTransit) {
    makeOwner(64);
    std::vector<Submitted> queries;
    // 19 × 12 = 228 query bytes stay far below both query limits, which leaves the answer budget
    // as the one limit in play.
    for (int i = 0; i < 19; ++i) queries.push_back(submit(12));
    // 16 × 65,535 + 16 = 1,048,576: exactly the budget, copied and not yet delivered.
    for (std::size_t i = 0; i < 16; ++i) answer(queries[i], bytes(65'535));
    // These 16 bytes land exactly on the budget and are still accepted; the 12 bytes after them
    // would pass it. That query still ends, with an error in place of its bytes.
    answer(queries[16], bytes(16));
    answer(queries[17], bytes(12));
    ASSERT_TRUE(core_.drain(handle_));
    ownerQueue_->runReady();
    for (std::size_t i = 0; i < 17; ++i) {
        ASSERT_EQ(queries[i].outcomes->size(), 1u);
        EXPECT_TRUE(queries[i].outcomes->front().has_value()) << i;
    }
    ASSERT_EQ(queries[17].outcomes->size(), 1u);
    ASSERT_FALSE(queries[17].outcomes->front().has_value());
    EXPECT_EQ(queries[17].outcomes->front().error(), Failure::responseBudgetExceeded());

    // The budget covers answers waiting for delivery, so once the queue has run a full-size answer
    // fits again.
    answer(queries[18], bytes(65'535));
    settle();
    ASSERT_EQ(queries[18].outcomes->size(), 1u);
    EXPECT_TRUE(queries[18].outcomes->front().has_value()) << "delivered answers gave their bytes back";
}

TEST_F(ProviderRuntimeOwnerTest, CancelReachesOnlyPendingQueriesOfARunningOwner) {
    makeOwner();
    auto s = submit(12);
    // OK means that the core took the cancel. The query itself ends later, through an outcome like
    // any other.
    EXPECT_EQ(owner_->cancel(*s.context), DUSKWAY_CODE_OK);
    settle();
    ASSERT_EQ(s.outcomes->size(), 1u);
    EXPECT_EQ(s.outcomes->front().error(), Failure::status(DUSKWAY_CODE_CANCELLED));
    EXPECT_EQ(owner_->cancel(*s.context), DUSKWAY_CODE_NOT_FOUND) << "already answered";
    EXPECT_EQ(owner_->cancel(12345), DUSKWAY_CODE_NOT_FOUND);
    // One of the three cancels got to the core. The other two named contexts without a pending
    // query and were turned down by the owner.
    EXPECT_EQ(core_.cancelCalls(), 1u);

    auto pending = submit(12);
    // Holding the stopped callback keeps the owner between the accepted shutdown and the actual
    // stop. cancel must report closed there even though this query has not had its outcome yet.
    core_.holdStoppedCallback();
    ASSERT_EQ(shutdown(), 0);
    EXPECT_EQ(owner_->cancel(*pending.context), DUSKWAY_CODE_CLOSED);
    core_.releaseStopped(handle_);
    settle();
}

TEST_F(ProviderRuntimeOwnerTest, HealthComesFromTheCoreWhileRunning) {
    makeOwner();
    duskway_provider_health record{};
    // version, size and generation are filled in so that the record is accepted and state alone
    // decides the result.
    record.version = 1;
    record.size = 32;
    record.generation = kGeneration;
    record.state = DUSKWAY_HEALTH_TOR_READY;
    core_.setHealth(handle_, record);
    EXPECT_EQ(owner_->health(), Health::torReady);

    // From an accepted shutdown on, health must no longer report the state last set in the core,
    // even before the stopped callback arrives.
    core_.holdStoppedCallback();
    ASSERT_EQ(shutdown(), 0);
    EXPECT_EQ(owner_->health(), Health::stopped) << "stopping reads as stopped";
    core_.releaseStopped(handle_);
    settle();
    EXPECT_EQ(owner_->health(), Health::stopped);
}

TEST_F(ProviderRuntimeOwnerTest, ATimelyStoppedCallbackNeverCallsOnTimeout) {
    makeOwner();
    ASSERT_EQ(shutdown(300.0), 0);
    settle();
    EXPECT_EQ(events_, std::vector<std::string>{"shutdown completion"});
    // 301 s passes the 300 s timeout, but the stop was delivered before that, so the watchdog must
    // do nothing.
    watchdogQueue_->advance(301.0);
    EXPECT_EQ(timeouts_, 0);

    // A stopped owner gives these three refusals itself, which is why the core's shutdown count
    // stays at 1.
    EXPECT_EQ(shutdown(), DUSKWAY_CODE_CLOSED);
    EXPECT_EQ(submit(12).context.error(), Failure::status(DUSKWAY_CODE_CLOSED));
    EXPECT_EQ(owner_->cancel(1), DUSKWAY_CODE_CLOSED);
    EXPECT_EQ(core_.shutdownCalls(), 1u);
}

TEST_F(ProviderRuntimeOwnerTest, ALateStoppedCallbackFiresTheWatchdogOnceAndStillCompletes) {
    makeOwner();
    core_.holdStoppedCallback();
    ASSERT_EQ(shutdown(5.0), 0);
    settle();
    // 4.9 s is just short of the 5 s timeout, and 0.2 s more makes 5.1 s. The timeout is a notice
    // and does not replace the stop, so the completion is still outstanding afterwards.
    watchdogQueue_->advance(4.9);
    EXPECT_EQ(timeouts_, 0);
    watchdogQueue_->advance(0.2);
    EXPECT_EQ(timeouts_, 1);
    EXPECT_TRUE(events_.empty());

    EXPECT_EQ(shutdown(), DUSKWAY_CODE_CLOSED) << "a second shutdown while the first is under way";
    EXPECT_EQ(core_.shutdownCalls(), 1u);

    // The stop is still awaited after the timeout and completes as usual. The jump of 1000 s then
    // shows that the watchdog does not repeat.
    core_.releaseStopped(handle_);
    settle();
    EXPECT_EQ(events_, std::vector<std::string>{"shutdown completion"});
    watchdogQueue_->advance(1000.0);
    EXPECT_EQ(timeouts_, 1);
}

TEST_F(ProviderRuntimeOwnerTest, ARefusedShutdownLeavesTheOwnerRunning) {
    makeOwner();
    core_.refuseNextShutdown(DUSKWAY_CODE_RUNTIME_FAILURE);
    // The core's code is handed back unchanged, and the owner has to go on as if shutdown had not
    // been called.
    EXPECT_EQ(shutdown(), DUSKWAY_CODE_RUNTIME_FAILURE);
    EXPECT_EQ(watchdogQueue_->pendingCount(), 0u) << "no watchdog for a refused shutdown";
    duskway_provider_health record{};
    record.version = 1;
    record.size = 32;
    record.generation = kGeneration;
    record.state = DUSKWAY_HEALTH_STARTING;
    core_.setHealth(handle_, record);
    EXPECT_EQ(owner_->health(), Health::starting) << "a running owner asks the core";
    // The core keeps the closed runtime registered, so the next try reaches it again.
    EXPECT_EQ(shutdown(), DUSKWAY_CODE_CLOSED);
    // A count of 2 shows that this closed came from the core; an owner that was already stopping
    // would have answered without asking it.
    EXPECT_EQ(core_.shutdownCalls(), 2u);
    EXPECT_EQ(submit(12).context.error(), Failure::status(DUSKWAY_CODE_CLOSED)) << "the core's own answer";
    // Neither refused shutdown may leave a callback behind: no completion now and no timeout after
    // 1000 s.
    settle();
    watchdogQueue_->advance(1000.0);
    EXPECT_EQ(timeouts_, 0);
    EXPECT_TRUE(events_.empty());
}

TEST_F(ProviderRuntimeOwnerTest, QueriesStillPendingAtTheStopAreCancelledOnceBeforeTheCompletion) {
    makeOwner();
    auto first = submit(12);
    auto second = submit(12);
    std::vector<std::string> order;
    // Each callback copies its name but refers to order, which works because settle runs the
    // deliveries while order is still in scope.
    auto record = [&order](const char* name) { return [&order, name](Result) { order.push_back(name); }; };
    auto third = owner_->submit(bytes(12), record("third"));
    ASSERT_TRUE(third.has_value());
    core_.loseAnswersOnNextShutdown();  // a core that never answers them
    // With the core silent, the cancelled outcomes have to come from the owner once the stop is
    // delivered. They go before the completion, so a caller can take the completion as the end of
    // all outcomes.
    ASSERT_EQ(owner_->shutdown(5.0, {}, [&order] { order.push_back("completion"); }), 0);
    settle();
    ASSERT_EQ(first.outcomes->size(), 1u);
    ASSERT_EQ(second.outcomes->size(), 1u);
    EXPECT_EQ(first.outcomes->front().error(), Failure::status(DUSKWAY_CODE_CANCELLED));
    EXPECT_EQ(second.outcomes->front().error(), Failure::status(DUSKWAY_CODE_CANCELLED));
    EXPECT_EQ(order, (std::vector<std::string>{"third", "completion"}));

    // Nothing the core says later reaches them again.
    core_.fireRaw(handle_, {first.key, first.request, kGeneration, 0, 1, bytes(12), {}});
    settle();
    EXPECT_EQ(first.outcomes->size(), 1u);
}

TEST_F(ProviderRuntimeOwnerTest, AnAcceptedShutdownKeepsTheOwnerAliveUntilTheRuntimeHasStopped) {
    makeOwner();
    core_.holdStoppedCallback();
    bool completed = false;
    ASSERT_EQ(owner_->shutdown(5.0, {}, [&completed] { completed = true; }), 0);
    std::weak_ptr<ProviderRuntimeOwner> weak = owner_;
    // This drops the test's own strong reference. The accepted shutdown must hold another, or the
    // stopped callback would arrive for an owner that is gone; it lets go after the completion, as
    // the expired pointer below shows.
    owner_.reset();
    EXPECT_FALSE(weak.expired());
    core_.releaseStopped(handle_);
    settle();
    EXPECT_TRUE(completed);
    EXPECT_TRUE(weak.expired());
}

TEST_F(ProviderRuntimeOwnerTest, AnswersForAnOwnerThatIsGoneGoNowhere) {
    makeOwner();
    auto s = submit(12);
    std::weak_ptr<ProviderRuntimeOwner> weak = owner_;
    // A pending query does not keep the owner alive, unlike an accepted shutdown. The core still
    // holds the context, so its answer has to be dropped without running the callback.
    owner_.reset();
    ASSERT_TRUE(weak.expired());
    answer(s, bytes(12));
    ASSERT_TRUE(core_.drain(handle_));
    ownerQueue_->runReady();
    EXPECT_TRUE(s.outcomes->empty());
}

// A stand-in ABI for the preconditions, which stop the process before any call.
class RefusingABI final : public ProviderRuntimeABI {
public:
    // The 3 makes it visible when a call got past the preconditions: the 300 s shutdown below
    // hands it back. health is left to the interface.
    std::int32_t submit(std::uint64_t, std::span<const std::uint8_t>, std::uintptr_t, ResponseCallback,
                        std::uint64_t&) override {
        return 3;
    }
    std::int32_t cancel(std::uint64_t, std::uint64_t) override { return 3; }
    std::int32_t shutdown(std::uint64_t, std::uintptr_t, StoppedCallback) override { return 3; }
};

TEST(ProviderRuntimeOwnerPreconditions, StopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto abi = std::make_shared<RefusingABI>();
    auto make = [abi](std::uint64_t handle, std::uint64_t generation, int requests, int bytes, int responses) {
        return ProviderRuntimeOwner::make(abi, handle, generation, requests, bytes, responses);
    };
    // Each call breaks one precondition and keeps the rest valid, so the message matches the check
    // that is meant. Requests run from 1 to 4096, query bytes from 12 to 16,777,216.
    EXPECT_DEATH(make(0, 1, 64, 1024, 1024), "handle 0");
    EXPECT_DEATH(make(1, 0, 64, 1024, 1024), "generation 0");
    EXPECT_DEATH(make(1, 1, 0, 1024, 1024), "maxRequests");
    EXPECT_DEATH(make(1, 1, 4097, 1024, 1024), "maxRequests");
    EXPECT_DEATH(make(1, 1, 64, 11, 1024), "maxBytes");
    EXPECT_DEATH(make(1, 1, 64, 16'777'217, 1024), "maxBytes");
    EXPECT_DEATH(make(1, 1, 64, 1024, 11), "maxResponseBytes");
    // The limits are inclusive: both upper bounds and the smallest answer budget are accepted
    // together.
    auto owner = make(1, 1, 4096, 16'777'216, 12);
    // NaN compares false with any number, so a check for timeout <= 0 or timeout > 300 would let
    // it through. The check has to demand a value inside the range.
    for (double timeout : {0.0, -1.0, 300.001, std::nan(""), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(timeout);
        EXPECT_DEATH(owner->shutdown(timeout), "timeout");
    }
    EXPECT_EQ(owner->shutdown(300.0), 3) << "300 s is allowed";
    EXPECT_EQ(owner->health(), Health::unavailable) << "the interface's default health";
}

// Real queues and real threads: submits and cancels from several threads
// while the core answers on its own. Every admitted query ends exactly once.
TEST(ProviderRuntimeOwnerConcurrency, EveryAdmittedQueryEndsExactlyOnce) {
    FakeResolverCore core;
    const auto handle = core.startProvider(kGeneration);
    // 32 places face up to 900 attempts, so refusals are normal here; the submitters skip them.
    auto owner = ProviderRuntimeOwner::make(std::make_shared<ProviderCABI>(fakeCore()), handle, kGeneration, 32);

    std::mutex mutex;
    std::map<std::uintptr_t, int> completions;
    std::atomic<int> admitted{0};
    std::atomic<bool> submitting{true};

    std::thread answerer([&] {
        while (submitting.load()) {
            // A listed query may be cancelled before its answer is sent, so the result of answer
            // is ignored.
            for (const auto& a : core.admitted(handle)) {
                core.answer(handle, a.request, {DUSKWAY_CODE_OK, DUSKWAY_ROUTE_TOR, a.query});
            }
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> submitters;
    for (std::size_t t = 0; t < 3; ++t) {
        submitters.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                auto result = owner->submit(bytes(12 + t), [&](Result outcome) {
                    EXPECT_TRUE(outcome.has_value() || outcome.error() == Failure::status(DUSKWAY_CODE_CANCELLED));
                    std::lock_guard lock(mutex);
                    // A failure carries no request id and is counted under 0, where many may
                    // gather. A success has its own key, so a repeated delivery shows as a count
                    // of 2.
                    ++completions[outcome ? outcome->request : 0];
                });
                if (!result) continue;
                // The outcome may arrive on another thread before this line runs, so the two
                // counts are compared after the stop and not on the way.
                ++admitted;
                // Every third attempt, if admitted, is cancelled in a race with the answerer.
                // Either may win, but the query must end once.
                if (i % 3 == 0) owner->cancel(*result);
                if (i % 50 == 0) (void)owner->health();
            }
        });
    }
    // The answerer outlasts the submitters so that places keep coming free. Queries still open
    // afterwards are ended by the shutdown.
    for (auto& s : submitters) s.join();
    submitting = false;
    answerer.join();

    // Shared with the completion, so that the promise still exists if the wait below gives up and
    // the test leaves first.
    auto stopped = std::make_shared<std::promise<void>>();
    auto future = stopped->get_future();
    ASSERT_EQ(owner->shutdown(5.0, {}, [stopped] { stopped->set_value(); }), 0);
    ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);

    std::lock_guard lock(mutex);
    int total = 0;
    for (const auto& [request, count] : completions) {
        total += count;
        if (request != 0) {
            EXPECT_EQ(count, 1) << "request " << request;
        }
    }
    // The total includes key 0. A lost outcome makes it smaller than admitted, a cancellation
    // delivered twice makes it larger.
    EXPECT_EQ(total, admitted.load());
    EXPECT_GT(admitted.load(), 0);
}

// As in the extension: the owner's queue on the provider queue's thread. The
// provider's calls run at once (after the outcomes already queued, which free
// their places), and every outcome arrives on the provider queue's thread.
TEST(ProviderRuntimeOwnerConcurrency, OnTheProviderQueuesThreadCallsRunAtOnceAndOutcomesArriveThere) {
    FakeResolverCore core;
    const auto handle = core.startProvider(kGeneration);
    auto provider = std::make_shared<platform::DispatchSerialQueue>("test.provider");
    ProviderRuntimeOwner::Queues queues;
    queues.owner = ProviderRuntimeOwner::queueOn(provider);
    // With 8 places and 200 admissions wanted, places must be freed over and over during the loop,
    // or it would run into its deadline.
    auto owner = ProviderRuntimeOwner::make(std::make_shared<ProviderCABI>(fakeCore()), handle, kGeneration, 8,
                                            1'048'576, 1'048'576, queues);
    std::atomic<bool> answering{true};
    std::thread answerer([&] {
        while (answering.load()) {
            for (const auto& a : core.admitted(handle)) {
                core.answer(handle, a.request, {DUSKWAY_CODE_OK, DUSKWAY_ROUTE_TOR, a.query});
            }
            std::this_thread::yield();
        }
    });
    // Plain integers are enough because submits and deliveries share the provider queue's thread.
    // The loop reads admitted between sync calls, when the block that changes it has returned.
    int admitted = 0;
    int completed = 0;
    int elsewhere = 0;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (admitted < 200 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(provider->sync([&] {
            auto result = owner->submit(bytes(12), [&](Result outcome) {
                EXPECT_TRUE(outcome.has_value() || outcome.error() == Failure::status(DUSKWAY_CODE_CANCELLED));
                if (!provider->isCurrent()) ++elsewhere;
                ++completed;
            });
            if (result) ++admitted;
            EXPECT_NE(owner->health(), Health::stopped);
        }));
    }
    answering = false;
    answerer.join();
    auto stopped = std::make_shared<std::promise<void>>();
    auto future = stopped->get_future();
    std::int32_t status = -1;
    // shutdown is called on the provider queue, but the wait below happens off it. Waiting on the
    // queue would block the thread that has to deliver the completion.
    ASSERT_TRUE(provider->sync([&] { status = owner->shutdown(5.0, {}, [stopped] { stopped->set_value(); }); }));
    ASSERT_EQ(status, 0);
    ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
    // Read on the queue, which keeps the counters on one thread and puts the check behind the
    // deliveries already run.
    ASSERT_TRUE(provider->sync([&] {
        EXPECT_EQ(completed, admitted);
        EXPECT_EQ(elsewhere, 0);
    }));
    // The loop can also end at its deadline, so reaching 200 is checked separately.
    EXPECT_EQ(admitted, 200);
}

}  // namespace provider_runtime_owner_test
}  // namespace duskway

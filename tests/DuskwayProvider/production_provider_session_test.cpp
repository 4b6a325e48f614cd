/*
 * Drives a provider session through start, readiness, failure and stop, with its runtime factory,
 * health probe, clock, timer and flow coordinator all scripted. The harness passes these in
 * through Session::Options and runs the session's queued work by hand, so after each step a test
 * looks at a settled state. A typical test starts a run, answers the factory, ticks the timer,
 * then stops and completes the coordinator's shutdown. A run that got a runtime counts as drained
 * once that shutdown has completed and no admitted writes remain.
 */
#include "DuskwayProvider/ProductionProviderSession.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "DuskwayProvider/ProviderRuntimeOwner.h"
#include "Platform/Dispatch/ManualDispatchQueue.h"
#include "tests/support/FakeFlowTransport.h"
#include "tests/support/ManualClock.h"

namespace duskway {
namespace production_provider_session_test {

// The session only hands its runtime on: to the coordinator and to the health probe.
class UnusedABI final : public ProviderRuntimeABI {
public:
    // The callback is neither kept nor called, so a request submitted here would never be
    // answered.
    std::int32_t submit(std::uint64_t, std::span<const std::uint8_t>, std::uintptr_t, ResponseCallback,
                        std::uint64_t& request) override {
        request = 0;
        return 7;
    }
    std::int32_t cancel(std::uint64_t, std::uint64_t) override { return 7; }
    std::int32_t shutdown(std::uint64_t, std::uintptr_t, StoppedCallback) override { return 7; }
};

// A coordinator whose shutdown, stopped flag and admitted writes the test scripts.
class FakeCoordinator final : public ProviderFlowCoordinator {
public:
    // The id is remembered so that contains can answer for it. Since close leaves the list alone,
    // an opened flow stays known for the life of the fake.
    std::optional<FlowID> open(std::shared_ptr<ProviderFlowTransport>, Kind) override {
        flows.push_back(FlowID{});
        return flows.back();
    }
    Admission receiveUDP(const FlowID&, std::vector<Datagram>) override { return Admission::accepted; }
    Admission receiveTCP(const FlowID&, std::span<const std::uint8_t>) override { return Admission::accepted; }
    Admission endTCPInput(const FlowID&) override { return Admission::accepted; }
    bool contains(const FlowID& flow) override {
        for (const auto& f : flows)
            if (f == flow) return true;
        return false;
    }
    void close(const FlowID&) override {}
    void tick() override { ++ticks; }
    // Returns whatever the test put into state, which is how a test scripts admitted writes or a
    // coordinator that has stopped by itself.
    Snapshot snapshot() override { return state; }
    bool hasFailed() override { return false; }
    std::optional<ProviderQueryStatistics> queryStatistics() override { return ProviderQueryStatistics{}; }
    std::int32_t shutdown(std::function<void()> completion) override {
        ++shutdownCalls;
        // Only an accepted shutdown keeps its completion, and the test decides when to run it. A
        // nonzero status drops the completion, so the session has to ask again with a new one.
        if (shutdownStatus == 0) shutdownCompletions.push_back(std::move(completion));
        return shutdownStatus;
    }
    std::optional<ProviderResponseGate::TransitionToken> requestTransition() override { return std::nullopt; }
    std::optional<ProviderResponseGate::TransitionToken> takeAcknowledgement() override { return std::nullopt; }

    std::vector<FlowID> flows;
    Snapshot state;
    int ticks = 0;
    int shutdownCalls = 0;
    std::int32_t shutdownStatus = 0;
    std::vector<std::function<void()>> shutdownCompletions;
};

using Session = ProductionProviderSession;
using Base = ProductionProviderSession;
using State = Base::State;
using Failure = Base::Failure;
using Health = Base::HealthState;

// Turns success into nullopt, so that results can be kept in a list and compared with the expected
// failures.
std::optional<Failure> failureOf(const Base::Result& result) {
    if (result) return std::nullopt;
    return result.error();
}

// Fixture tests inherit it, while table tests build a fresh one for each case so that no run leaks
// into the next. The option callbacks capture this, so a harness must stay where it was built.
struct Harness {
    Harness() {
        Session::Options options;
        // Completions are stored rather than called, so the factory stays at work until the test
        // answers it.
        options.factory = [this](std::uint64_t generation, std::function<void(Session::FactoryResult)> completion) {
            factoryGenerations.push_back(generation);
            factoryCompletions.push_back(std::move(completion));
        };
        options.health = [this](ProviderRuntimeOwner&) -> Expected<Base::Health, std::string> {
            ++probes;
            // An error wins over the scripted generation and state, so a test that sets probeError
            // need not care about the other two.
            if (probeError) return unexpected(std::string("probe failed"));
            // Unless a test overrides it, the probe reports the generation of the latest factory
            // call and so matches the current run.
            return Base::Health{probeGeneration ? *probeGeneration : factoryGenerations.back(), probeState};
        };
        options.queue = queue;
        options.progress = [this] { ++progressCalls; };
        options.clock = clock.function();
        options.scheduler = scheduler.scheduler();
        options.publish = [this](const Base::Snapshot& snapshot) { published.push_back(snapshot); };
        options.coordinator = [this](std::shared_ptr<ProviderRuntimeOwner>, Session::Limits,
                                     std::shared_ptr<platform::DispatchQueue>, Session::Clock) {
            made.push_back(std::make_shared<FakeCoordinator>());
            return made.back();
        };
        session = Session::make(std::move(options));
        // Lets the destructor find a session that is held only by its own run after the strong
        // pointer is gone.
        weakSession = session;
    }

    // Ends whatever run a test left behind, so that its self-reference goes too.
    ~Harness() {
        // Once the harness lets go, a successful lock means that something else, such as an
        // unfinished run, still holds the session.
        session.reset();
        if (auto left = weakSession.lock()) {
            left->stop([](Base::Result) {});
            queue->runReady();
            // Ends a run whose factory is still at work. If the test answered that call already,
            // this is a second answer to it.
            if (!factoryCompletions.empty()) factoryCompletions.back()(unexpected(std::string("teardown")));
            queue->runReady();
        }
        for (auto& fake : made) {
            // Admitted writes hold a stop back even after the shutdown completes, so they are
            // cleared before the completions run.
            fake->state.admittedWrites = 0;
            for (auto& completion : fake->shutdownCompletions) completion();
            queue->runReady();
        }
    }

    // Starts a run and records its one result.
    void start() {
        // The result arrives through the queue. While the factory is at work the list stays empty,
        // so a test can tell a pending start from a finished one.
        session->start([this](Base::Result result) { startResults.push_back(failureOf(result)); });
        queue->runReady();
    }
    void stop() {
        session->stop([this](Base::Result result) { stopResults.push_back(failureOf(result)); });
        queue->runReady();
    }
    // Answers the latest factory call.
    void answerFactory(bool success = true) {
        // The runtime is made with the generation of the latest factory call, so a later mismatch
        // can come only from the probe.
        if (success)
            factoryCompletions.back()(ProviderRuntimeOwner::make(
                std::make_shared<UnusedABI>(), 1, factoryGenerations.back(), 16, 262'144, 1'048'576, {queue, queue}));
        else
            factoryCompletions.back()(unexpected(std::string("no storage")));
        queue->runReady();
    }
    // One timer tick at the current clock reading.
    void tick() {
        // Runs the item scheduled last, which belongs to the newest run. At least one run must
        // have set a timer, or the unsigned index would wrap around.
        scheduler.run(scheduler.size() - 1);
        queue->runReady();
    }
    void startReady() {
        start();
        // Set before the factory is answered, because the session polls health as soon as it has
        // the runtime, without waiting for a tick.
        probeState = Health::torReady;
        answerFactory();
    }
    // Valid only after a factory success, since the session makes a coordinator when it receives a
    // runtime.
    FakeCoordinator& coordinator() { return *made.back(); }
    // The index picks the run whose shutdown completes: 0 is the first coordinator made, 1 that of
    // the second run.
    void completeShutdown(std::size_t coordinatorIndex = 0) {
        auto& completions = made.at(coordinatorIndex)->shutdownCompletions;
        ASSERT_FALSE(completions.empty());
        completions.back()();
        queue->runReady();
    }
    State state() { return session->snapshot().state; }

    std::shared_ptr<platform::ManualDispatchQueue> queue = std::make_shared<platform::ManualDispatchQueue>();
    // Deadlines in the tests count from this reading: a start begun at 100 expires at 130, a stop
    // at 105.
    testing::ManualClock clock{100};
    testing::ManualScheduler scheduler;
    std::shared_ptr<Session> session;
    // Every coordinator the session put around a runtime, in order.
    std::vector<std::shared_ptr<FakeCoordinator>> made;
    std::weak_ptr<Session> weakSession;

    std::vector<std::uint64_t> factoryGenerations;
    std::vector<std::function<void(Session::FactoryResult)>> factoryCompletions;
    Health probeState = Health::starting;
    // When empty, the probe answers with the matching generation; a value forces a different one.
    std::optional<std::uint64_t> probeGeneration;
    bool probeError = false;
    int probes = 0;
    int progressCalls = 0;
    std::vector<Base::Snapshot> published;
    std::vector<std::optional<Failure>> startResults;
    std::vector<std::optional<Failure>> stopResults;
};

class ProductionProviderSessionTest : public ::testing::Test, public Harness {};

TEST_F(ProductionProviderSessionTest, TorReadyOnTheFirstPollCompletesTheStartBeforeAnyTick) {
    start();
    EXPECT_EQ(factoryGenerations, std::vector<std::uint64_t>{1});
    // The timer is already set while the factory works, so ticks can come before there is a
    // runtime.
    ASSERT_EQ(scheduler.size(), 1u);
    EXPECT_DOUBLE_EQ(scheduler.item(0).delay, 0.1);
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.back().state, State::starting());
    EXPECT_TRUE(published.back().creating);
    EXPECT_TRUE(startResults.empty());

    probeState = Health::torReady;
    answerFactory();
    ASSERT_EQ(startResults.size(), 1u);
    EXPECT_EQ(startResults[0], std::nullopt);
    EXPECT_EQ(state(), State::ready());
    EXPECT_EQ(published.back().state, State::ready());
    EXPECT_FALSE(published.back().drained);
    // Zero coordinator ticks prove that the poll on the factory's answer completed the start, not
    // the timer.
    EXPECT_EQ(coordinator().ticks, 0);
}

TEST_F(ProductionProviderSessionTest, StartDuringARunIsBusyAndPublishesNothing) {
    struct Case {
        const char* what;
        std::function<void(Harness&)> setUp;
    };
    // The three cases cover a run's life: no runtime yet, a runtime whose health is still
    // starting, and a stop whose shutdown has not completed.
    const Case cases[] = {
        {"factory at work", [](Harness&) {}},
        {"runtime held", [](Harness& t) { t.answerFactory(); }},
        {"stopping",
         [](Harness& t) {
             t.answerFactory();
             t.stop();
         }},
    };
    for (const auto& c : cases) {
        Harness t;
        t.start();
        c.setUp(t);
        // Taken just before the second start, so the refused call must add no snapshot and leave
        // the running one undisturbed.
        const auto publishedBefore = t.published.size();
        std::optional<Failure> result;
        t.session->start([&](Base::Result r) { result = failureOf(r); });
        t.queue->runReady();
        EXPECT_EQ(result, Failure::busy) << c.what;
        EXPECT_EQ(t.published.size(), publishedBefore) << c.what;
        EXPECT_EQ(t.factoryGenerations.size(), 1u) << c.what;
    }
}

TEST_F(ProductionProviderSessionTest, BadClockAtStartFailsWithoutARun) {
    // The session was made with the clock at 100, so 99 is a step back, and NaN cannot be ordered
    // against any reading. Both are refused before the factory is called or a timer is set.
    for (double reading : {99.0, std::nan("")}) {
        Harness t;
        t.clock.set(reading);
        t.start();
        EXPECT_EQ(t.startResults, (std::vector<std::optional<Failure>>{Failure::invalidClock})) << reading;
        EXPECT_EQ(t.state(), State::failed(Failure::invalidClock));
        EXPECT_TRUE(t.factoryGenerations.empty());
        EXPECT_EQ(t.scheduler.size(), 0u);
        ASSERT_FALSE(t.published.empty());
        EXPECT_EQ(t.published.back().state, State::failed(Failure::invalidClock));
    }
}

TEST_F(ProductionProviderSessionTest, FactoryErrorFailsTheStartAndDrainsAtOnce) {
    start();
    answerFactory(false);
    EXPECT_EQ(startResults, (std::vector<std::optional<Failure>>{Failure::creation}));
    const auto snapshot = session->snapshot();
    EXPECT_EQ(snapshot.state, State::failed(Failure::creation));
    // No runtime was ever received, so there is nothing to shut down and the run is drained
    // together with its failure.
    EXPECT_TRUE(snapshot.drained);
    EXPECT_EQ(scheduler.item(0).cancelCalls, 1);

    // A drained failure does not block the session: the next start is accepted and takes
    // generation 2, so answers of the two runs can be told apart.
    start();
    EXPECT_EQ(factoryGenerations, (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(ProductionProviderSessionTest, StartDeadlineIsInclusive) {
    start();
    answerFactory();
    // The start began at 100 and may take 30 seconds. At 129.9 it still waits; at exactly 130 it
    // fails, which makes the limit inclusive.
    clock.set(129.9);
    tick();
    EXPECT_EQ(state(), State::starting());
    EXPECT_EQ(progressCalls, 1);
    clock.set(130);
    tick();
    EXPECT_EQ(startResults, (std::vector<std::optional<Failure>>{Failure::startTimeout}));
    EXPECT_EQ(state(), State::failed(Failure::startTimeout));
    // The runtime was already held when the deadline passed, so failing the start must also begin
    // its shutdown.
    EXPECT_EQ(coordinator().shutdownCalls, 1);
}

TEST_F(ProductionProviderSessionTest, ProbeAnswersThatFailTheRun) {
    struct Case {
        const char* what;
        bool error;
        std::optional<std::uint64_t> generation;
        Health state;
        Failure expected;
    };
    // Each case scripts one fault. The mismatch case reports generation 7 against the run's 1 and
    // keeps torReady, so readiness alone cannot save the run.
    const Case cases[] = {
        {"probe error", true, std::nullopt, Health::torReady, Failure::health},
        {"other generation", false, 7, Health::torReady, Failure::generationMismatch},
        {"runtime stopped", false, std::nullopt, Health::stopped, Failure::health},
    };
    for (const auto& c : cases) {
        Harness t;
        t.start();
        t.probeError = c.error;
        t.probeGeneration = c.generation;
        t.probeState = c.state;
        // The first poll follows this answer directly, so the failure shows without a tick.
        t.answerFactory();
        EXPECT_EQ(t.startResults, (std::vector<std::optional<Failure>>{c.expected})) << c.what;
        EXPECT_EQ(t.state(), State::failed(c.expected)) << c.what;
    }
}

TEST_F(ProductionProviderSessionTest, FlowsAreRefusedWhileStartingEvenAfterReady) {
    startReady();
    auto transport = std::make_shared<test::FakeFlowTransport>();
    const auto flow = session->open(transport, FakeCoordinator::Kind::udp);
    ASSERT_TRUE(flow);
    EXPECT_EQ(session->receiveUDP(*flow, {}), FakeCoordinator::Admission::accepted);

    // Health falls back after readiness, and the session returns to starting without failing the
    // run.
    probeState = Health::starting;
    tick();
    EXPECT_EQ(state(), State::starting());
    EXPECT_FALSE(session->open(transport, FakeCoordinator::Kind::tcp));
    // The fake coordinator accepts everything, so this refusal must come from the session itself.
    EXPECT_EQ(session->receiveUDP(*flow, {}), FakeCoordinator::Admission::closed);
    const std::uint8_t byte = 0;
    EXPECT_EQ(session->receiveTCP(*flow, std::span(&byte, 1)), FakeCoordinator::Admission::closed);
    // The flow is refused input but not forgotten, so it can go on once health returns.
    EXPECT_TRUE(session->contains(*flow));

    probeState = Health::torReady;
    tick();
    EXPECT_EQ(state(), State::ready());
    // Becoming ready again must not report to the start caller a second time.
    EXPECT_EQ(startResults.size(), 1u);
}

TEST_F(ProductionProviderSessionTest, SyncCallsWorkFromTheQueueItself) {
    startReady();
    std::optional<FakeCoordinator::FlowID> flow;
    // The call is made from a block already running on the session's queue. Waiting for another
    // block on that queue would never end, so open has to do its work directly here.
    queue->async(
        [&] { flow = session->open(std::make_shared<test::FakeFlowTransport>(), FakeCoordinator::Kind::udp); });
    queue->runReady();
    EXPECT_TRUE(flow);
}

TEST_F(ProductionProviderSessionTest, StopWhileTheFactoryWorksCancelsAndShutsTheLateRuntimeDown) {
    start();
    // The start caller learns of the cancellation at once, but the stop stays pending, because the
    // factory may still deliver a runtime that needs shutting down.
    stop();
    EXPECT_EQ(startResults, (std::vector<std::optional<Failure>>{Failure::cancelled}));
    EXPECT_EQ(published.back().state, State::stopping());
    EXPECT_TRUE(stopResults.empty());

    answerFactory();
    EXPECT_EQ(coordinator().shutdownCalls, 1);
    // The late runtime gets a coordinator only to be shut down, so its health is never asked for.
    EXPECT_EQ(probes, 0);
    EXPECT_TRUE(stopResults.empty());
    // Shows that a completed shutdown is not enough: one admitted write keeps the stop waiting
    // until a tick finds the count at zero.
    coordinator().state.admittedWrites = 1;
    completeShutdown();
    EXPECT_TRUE(stopResults.empty());
    coordinator().state.admittedWrites = 0;
    tick();
    EXPECT_EQ(stopResults, (std::vector<std::optional<Failure>>{std::nullopt}));
    EXPECT_EQ(state(), State::stopped());
    EXPECT_TRUE(published.back().drained);
    EXPECT_EQ(scheduler.item(0).cancelCalls, 1);
}

TEST_F(ProductionProviderSessionTest, TwoStopsCompleteTogetherInOrder) {
    startReady();
    std::vector<int> order;
    // The sign records success or failure and the number records the caller, so one list checks
    // both outcome and order.
    session->stop([&](Base::Result r) { order.push_back(r ? 1 : -1); });
    session->stop([&](Base::Result r) { order.push_back(r ? 2 : -2); });
    queue->runReady();
    // The second stop joins the shutdown already under way instead of asking for another.
    EXPECT_EQ(coordinator().shutdownCalls, 1);
    EXPECT_TRUE(order.empty());
    completeShutdown();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(ProductionProviderSessionTest, RefusedShutdownIsRetriedOnEveryTick) {
    startReady();
    // Any nonzero status makes the fake refuse and drop the completion. The next tick asks again
    // and is accepted, and the tick after that leaves the count at 2.
    coordinator().shutdownStatus = 4;
    stop();
    EXPECT_EQ(coordinator().shutdownCalls, 1);
    coordinator().shutdownStatus = 0;
    tick();
    EXPECT_EQ(coordinator().shutdownCalls, 2);
    tick();
    EXPECT_EQ(coordinator().shutdownCalls, 2);
    completeShutdown();
    EXPECT_EQ(stopResults, (std::vector<std::optional<Failure>>{std::nullopt}));
}

TEST_F(ProductionProviderSessionTest, MissedStopDeadlineFailsCallersAndTheLateDrainReleasesTheSession) {
    startReady();
    stop();
    // The stop began at 100 and may take 5 seconds, so 104.9 still waits and exactly 105 fails.
    clock.set(104.9);
    tick();
    EXPECT_TRUE(stopResults.empty());
    clock.set(105);
    tick();
    EXPECT_EQ(stopResults, (std::vector<std::optional<Failure>>{Failure::shutdownTimeout}));
    EXPECT_EQ(state(), State::failed(Failure::shutdownTimeout));
    stop();
    EXPECT_EQ(stopResults.back(), Failure::shutdownTimeout);

    std::weak_ptr<Session> weak = session;
    session.reset();
    tick();
    ASSERT_FALSE(weak.expired());  // the run keeps its session alive while it holds resources
    session = weak.lock();
    // The drain comes after the callers were already told of the timeout. It marks the snapshot
    // drained but leaves the failed state, and a stop after it succeeds.
    completeShutdown();
    EXPECT_EQ(state(), State::failed(Failure::shutdownTimeout));
    EXPECT_TRUE(published.back().drained);
    stop();
    EXPECT_EQ(stopResults.back(), std::nullopt);
    // With the run drained its self-reference is gone, so this pointer is the last one.
    session.reset();
    EXPECT_TRUE(weak.expired());
}

TEST_F(ProductionProviderSessionTest, ShutdownCompletionOfAnEarlierRunDoesNotOpenTheBarrier) {
    startReady();
    stop();
    // A copy from the first run, called again during the second. If the session did not tie
    // completions to their run, this would finish the second stop while its own runtime was still
    // up.
    auto earlier = coordinator().shutdownCompletions.back();
    completeShutdown();
    ASSERT_EQ(stopResults.size(), 1u);

    startReady();
    stop();
    earlier();
    queue->runReady();
    EXPECT_EQ(stopResults.size(), 1u);
    // Index 1 is the second run's coordinator; only its completion may finish the second stop.
    completeShutdown(1);
    EXPECT_EQ(stopResults.size(), 2u);
}

TEST_F(ProductionProviderSessionTest, StoppedCoordinatorFailsTheRunAsWatchdog) {
    startReady();
    // The coordinator reports itself stopped although no one asked it to. The session takes that
    // as a failure and still calls shutdown on it.
    coordinator().state.stopped = true;
    tick();
    EXPECT_EQ(state(), State::failed(Failure::watchdog));
    EXPECT_EQ(coordinator().shutdownCalls, 1);
}

TEST_F(ProductionProviderSessionTest, ClockGoingBackDuringARunFailsIt) {
    startReady();
    // 99 lies below the 100 at which the run began, so the tick fails the run and its shutdown
    // gets a deadline.
    clock.set(99);
    tick();
    EXPECT_EQ(state(), State::failed(Failure::invalidClock));
    // The stop deadline rests on the last good reading.
    clock.set(105);
    tick();
    // Missing the stop deadline replaces the earlier invalidClock failure, so the state shows the
    // latest cause.
    EXPECT_EQ(state(), State::failed(Failure::shutdownTimeout));
}

TEST_F(ProductionProviderSessionTest, StopWithNothingRunningSucceedsAtOnceAndKeepsAFailedState) {
    // A stop before any start has nothing to drain, so it succeeds and settles the state at
    // stopped.
    stop();
    EXPECT_EQ(stopResults, (std::vector<std::optional<Failure>>{std::nullopt}));
    EXPECT_EQ(state(), State::stopped());

    start();
    answerFactory(false);
    // The failed run is already drained, so this stop succeeds too, but it keeps the creation
    // failure visible instead of overwriting it with stopped.
    stop();
    EXPECT_EQ(stopResults.back(), std::nullopt);
    EXPECT_EQ(state(), State::failed(Failure::creation));
}

TEST_F(ProductionProviderSessionTest, PublishMayDropTheLastOutsideReference) {
    session->start([](Base::Result) {});
    std::weak_ptr<Session> weak = session;
    queue->runReady();
    answerFactory();  // health starting
    // From here the run alone keeps the session alive, which is why the weak pointer can still be
    // locked to stop it.
    session.reset();
    auto strong = weak.lock();
    ASSERT_TRUE(strong);
    strong->stop([](Base::Result) {});
    // Dropped before the queued stop runs, so the rest of the stop has no outside owner to lean
    // on.
    strong.reset();
    queue->runReady();
    // Completing the shutdown ends the run and releases its self-reference, so the session may go
    // away while it finishes its own last step.
    completeShutdown();
    EXPECT_TRUE(weak.expired());
}

}  // namespace production_provider_session_test
}  // namespace duskway

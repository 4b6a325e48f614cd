/*
 * Drives the provider with manual queues, clocks and a scheduler, and with a scripted core behind
 * a real runtime owner. Posted work waits until a test drains the queues, so each test decides how
 * starts, stops, ticks and flow events interleave. A start leads to the creation hook, which makes
 * a runtime owner over the scripted core, and the health set there decides when the start
 * completes. Queries travel from a scripted flow into the core's list of submits, and answers come
 * back through the callback stored with each one. Tests then check the recorded callbacks, the
 * status report and the captured log.
 */
#include "DuskwayProvider/DNSProxyProvider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/ManualDispatchQueue.h"
#include "Platform/Log/Log.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TemporaryFolder.h"

namespace duskway {
namespace dns_proxy_provider_test {

using platform::NEFlowCompletion;
using platform::NEFlowData;
using platform::NEFlowError;
using platform::NSError;
using platform::NWEndpoint;
using Health = ProviderRuntimeOwner::Health;
using R = ProviderStatusSnapshot::Readiness;
using M = ProviderStatusSnapshot::Mode;
using Dict = platform::PropertyValue::Dict;
using List = platform::PropertyValue::List;

// The core as the runtime owner reaches it: health is scripted, submits are
// kept for the test to answer, and a shutdown stops at once.
class ScriptedABI final : public ProviderRuntimeABI {
public:
    // Holds what is needed to answer a submit later: the context and the request number go back
    // unchanged through the callback.
    struct Submitted {
        std::vector<std::uint8_t> wire;
        std::uintptr_t context;
        ResponseCallback callback;
        std::uint64_t request;
    };

    std::int32_t submit(std::uint64_t, std::span<const std::uint8_t> wire, std::uintptr_t context,
                        ResponseCallback callback, std::uint64_t& request) override {
        // Incremented before use, so the first request is number 1 and 0 is never handed out.
        request = ++nextRequest;
        // The span only borrows the caller's bytes, so they are copied to stay readable after the
        // call.
        submitted.push_back({{wire.begin(), wire.end()}, context, std::move(callback), request});
        return 0;
    }
    // Reports success but answers nothing; a cancelled request stays in the list until the
    // shutdown.
    std::int32_t cancel(std::uint64_t, std::uint64_t) override { return 0; }
    // Returns whatever the test last put in state, so a change of health is seen the next time the
    // core is asked.
    ProviderRuntimeOwner::Health health(std::uint64_t, std::uint64_t) override { return state; }
    std::int32_t shutdown(std::uint64_t, std::uintptr_t context, StoppedCallback callback) override {
        // Every admitted request is answered as cancelled before the stop, as the core does.
        for (auto& request : std::exchange(submitted, {})) {
            request.callback(request.context, request.request, generation, DUSKWAY_CODE_CANCELLED, 0, nullptr, 0);
        }
        // Called before shutdown returns, so the caller has to cope with being told of the stop
        // from inside its own call.
        callback(context);
        return 0;
    }

    // The default keeps a start pending until a test sets torReady.
    Health state = Health::starting;
    // Sent with every cancelled answer. The creation hook sets it from the configuration, so
    // answers carry the generation the runtime owner was made with.
    std::uint64_t generation = 0;
    std::uint64_t nextRequest = 0;
    // Entries leave this list only at shutdown, including those a test has already answered.
    std::vector<Submitted> submitted;
};

// A UDP flow whose reads wait for the test and whose writes are recorded.
class ScriptedUDPFlow final : public platform::NEAppProxyUDPFlow {
public:
    // Passing no signer makes a flow whose metadata names no app, a case the provider still has to
    // accept.
    explicit ScriptedUDPFlow(std::optional<std::string> signer = std::nullopt) { setMetaData({std::move(signer)}); }
    void openWithLocalEndpoint(std::optional<NWEndpoint>, NEFlowCompletion done) override {
        // The open succeeds inside the call, so a flow is never left half open here.
        opened = true;
        done(std::nullopt);
    }
    // Holds a single read; a second request would replace the first without completing it.
    void readDatagrams(ReadCompletion done) override { pendingRead = std::move(done); }
    void writeDatagrams(std::vector<NEFlowData> datagrams, std::vector<NWEndpoint>, NEFlowCompletion done) override {
        // Datagrams from successive writes are gathered in one list and their endpoints are
        // dropped, so tests compare payloads and order only.
        for (auto& datagram : datagrams) written.push_back(std::move(datagram));
        done(std::nullopt);
    }
    // As the platform's flows do, a pending read ends with a failure.
    void closeReadWithError(NEFlowError) override {
        closed = true;
        // The read is taken out before it is called, so closing twice cannot fail the same read
        // twice.
        if (auto read = std::exchange(pendingRead, nullptr)) {
            read(std::nullopt, std::nullopt, platform::NEAppProxyFlowError::notConnected);
        }
    }
    void closeWriteWithError(NEFlowError) override { closed = true; }

    // Hands one datagram to the pending read; an empty one ends the flow.
    bool deliver(std::optional<NEFlowData> datagram) {
        // Clearing the slot first matters because the completion may ask for the next read at
        // once; clearing it afterwards would throw that new read away.
        auto read = std::exchange(pendingRead, nullptr);
        if (!read) return false;
        if (!datagram) {
            read(std::vector<NEFlowData>{}, std::vector<NWEndpoint>{}, std::nullopt);
        } else {
            read(std::vector<NEFlowData>{*datagram}, std::vector<NWEndpoint>{*NWEndpoint::numeric("127.0.0.1", 5300)},
                 std::nullopt);
        }
        return true;
    }

    bool opened = false;
    bool closed = false;
    ReadCompletion pendingRead;
    std::vector<NEFlowData> written;
};

// Neither a UDP nor a TCP flow, for the case where the provider has to refuse the type itself.
class OtherFlow final : public platform::NEAppProxyFlow {
public:
    void closeReadWithError(NEFlowError) override {}
    void closeWriteWithError(NEFlowError) override {}
};

// Options that name a single server. In enabled mode that server also becomes the direct upstream;
// in strict mode it serves Tor alone.
Dict singleForm(std::string host, std::int64_t port, std::string mode) {
    return Dict{{"upstreamHost", std::move(host)}, {"upstreamPort", port}, {"routingMode", std::move(mode)}};
}

// Builds the 12 bytes of a DNS header plus a 5-byte question with the root name and zero type and
// class. Byte 1 is the low half of the message ID, so query(2) has ID 2, and byte 5 sets the
// question count to 1.
std::vector<std::uint8_t> query(std::uint8_t id) {
    std::vector<std::uint8_t> wire(17, 0);
    wire[1] = id;
    wire[5] = 1;
    return wire;
}

// One entry is added per completed start, and an empty error means success. The number of entries
// therefore shows whether a start is still pending or has completed more than once.
struct StartResult {
    std::optional<NSError> error;
};

// Everything here runs on the test's own thread. The failure flags are read when a hook is called,
// not when the fixture is built, so a test can change them between two starts.
class DNSProxyProviderTest : public ::testing::Test {
protected:
    DNSProxyProviderTest() {
        owner = ProviderStatusLifecycle::make("1.0", 5.0, statusClock.function());

        DNSProxyProvider::Environment environment;
        environment.queue = queue;
        // Both roles share one manual queue, so their work runs in the order it was posted.
        environment.utilityQueue = queue;
        environment.supportDirectory = [this]() -> Expected<std::filesystem::path, std::string> {
            if (supportFails) return unexpected(std::string("no folder"));
            return support;
        };
        environment.createRuntime = [this](ProviderCABI::Configuration configuration,
                                           ProviderCABI::CreationCompletion completion) {
            // Recorded before the failure check, so the list counts attempts to create a runtime
            // and not successes.
            configurations.push_back(configuration);
            if (createFails) return completion(unexpected(ProviderCABI::CreationFailure::status(2)));
            // Has to be set before the runtime owner is used, because the core stamps its
            // cancelled answers with it.
            abi->generation = configuration.generation;
            // The limits 16 and 262'144 are the same ones the configuration test expects the
            // provider to request. Both of the owner's queues are one manual queue, separate from
            // the provider's, so a test can advance one side alone.
            runtimes.push_back(ProviderRuntimeOwner::make(abi, 7, configuration.generation, 16, 262'144,
                                                          ProviderRuntimeOwner::defaultMaxResponseBytes,
                                                          {ownerQueue, ownerQueue}));
            completion(runtimes.back());
        };
        environment.owner = withOwner ? owner.get() : nullptr;
        // Gives the provider a known identity, so that a flow signed with the same identifier
        // counts as its own.
        environment.ownSigningIdentifier = std::string(DNSProxyProvider::bundleIdentifier);
        environment.clock = clock.function();
        environment.scheduler = scheduler.scheduler();
        provider = DNSProxyProvider::make(std::move(environment));
        provider->setCancelObserver([this](const NSError& error) { cancels.push_back(error); });
    }

    ~DNSProxyProviderTest() override {
        // Ends whatever run a test left behind, so nothing outlives the queues.
        provider->stopProxy(platform::NEProviderStopReason::none, [] {});
        // The stop is only posted, so this drain is what carries it out while the members captured
        // by the hooks still exist.
        run();
    }

    // Runs both queues until neither has anything left.
    void run() {
        // The sum calls runReady on both queues in every round, which a short-circuiting or would
        // not do. Work on one queue can post to the other, so the loop ends only after a round in
        // which neither ran anything.
        while (queue->runReady() + ownerQueue->runReady() > 0) {
        }
    }
    // Moves the session on by one timer step. The clock goes first so that the callback sees the
    // new time, and the newest scheduled entry is the one run, so something must already be
    // scheduled.
    void tick() {
        clock.advance(0.1);
        scheduler.run(scheduler.size() - 1);
        run();
    }

    // Drains after posting, so on return the start has either completed or is waiting for the
    // core's health to change.
    void start(std::optional<Dict> options) {
        provider->startProxy(std::move(options),
                             [this](std::optional<NSError> error) { startResults.push_back({std::move(error)}); });
        run();
    }
    void startReady(Dict options = singleForm("192.0.2.53", 53, "enabled")) {
        // Set before the start, so the session finds Tor ready at once and the start completes
        // without a tick.
        abi->state = Health::torReady;
        start(std::move(options));
    }
    // When given, the vector is written from the completion, so it has to live until the stop has
    // finished; the mark tells several stops apart.
    void stop(std::vector<int>* order = nullptr, int mark = 0) {
        provider->stopProxy(platform::NEProviderStopReason::userInitiated, [this, order, mark] {
            ++stopsCompleted;
            if (order) order->push_back(mark);
        });
        run();
    }
    std::shared_ptr<ScriptedUDPFlow> offer(std::optional<std::string> signer = std::string("org.example.app")) {
        auto flow = std::make_shared<ScriptedUDPFlow>(std::move(signer));
        // The return value is kept before the queues run, because acceptance is decided within the
        // call while the flow is opened later.
        lastTaken = provider->handleNewFlow(flow);
        run();
        return flow;
    }

    // The report the host would read now.
    ProviderStatusSnapshotPtr report() {
        ProviderStatusSnapshotPtr read;
        // The callback writes to a local by reference, which works because it is called before
        // readStatus returns.
        owner->source()->readStatus(platform::Uuid::random(), [&](ProviderStatusSnapshotPtr s) { read = s; });
        return read;
    }
    void expectReport(R proxy, R runtime, R tor, M mode) {
        const auto read = report();
        // A fatal failure leaves only this helper, so the calling test goes on with its remaining
        // checks.
        ASSERT_TRUE(read);
        EXPECT_EQ(read->proxy(), proxy);
        EXPECT_EQ(read->runtime(), runtime);
        EXPECT_EQ(read->tor(), tor);
        EXPECT_EQ(read->mode(), mode);
    }

    // Declared ahead of support, which is initialised from its path; members are initialised in
    // declaration order.
    testing::TemporaryFolder temporary{"provider-test"};
    std::filesystem::path support = temporary.path();
    // Separate from the session's clock, so the age of a report can change without moving the
    // session's timers.
    testing::ManualClock statusClock{10};
    // The provider gets a raw pointer to this, so it is declared earlier and thus destroyed later.
    std::unique_ptr<ProviderStatusLifecycle> owner;
    bool withOwner = true;
    std::shared_ptr<platform::ManualDispatchQueue> queue = std::make_shared<platform::ManualDispatchQueue>();
    std::shared_ptr<platform::ManualDispatchQueue> ownerQueue = std::make_shared<platform::ManualDispatchQueue>();
    testing::ManualClock clock{100};
    testing::ManualScheduler scheduler;
    std::shared_ptr<ScriptedABI> abi = std::make_shared<ScriptedABI>();
    // Keeps every runtime owner alive until the fixture goes, even after its session has ended.
    std::vector<std::shared_ptr<ProviderRuntimeOwner>> runtimes;
    std::vector<ProviderCABI::Configuration> configurations;
    bool supportFails = false;
    bool createFails = false;
    std::shared_ptr<DNSProxyProvider> provider;
    std::vector<StartResult> startResults;
    std::vector<NSError> cancels;
    int stopsCompleted = 0;
    bool lastTaken = false;
};

TEST_F(DNSProxyProviderTest, StartsReadyAndAnswersAQueryThroughItsFlow) {
    startReady();
    ASSERT_EQ(startResults.size(), 1u);
    EXPECT_FALSE(startResults[0].error);
    expectReport(R::ready, R::ready, R::ready, M::enabled);

    auto flow = offer();
    ASSERT_TRUE(lastTaken);
    EXPECT_TRUE(flow->opened);
    ASSERT_TRUE(flow->deliver(query(1)));
    run();
    ASSERT_EQ(abi->submitted.size(), 1u);
    EXPECT_EQ(abi->submitted[0].wire, query(1));
    auto answer = query(1);
    // The top bit of byte 2 marks a DNS message as a response. The ID is left as it was, so the
    // answer still belongs to the query.
    answer[2] = 0x80;
    const auto& submitted = abi->submitted[0];
    submitted.callback(submitted.context, submitted.request, abi->generation, 0, 1, answer.data(),
                       static_cast<std::int64_t>(answer.size()));
    run();
    ASSERT_EQ(flow->written.size(), 1u);
    EXPECT_EQ(flow->written[0], answer);
}

TEST_F(DNSProxyProviderTest, UpstreamListsAndPolicyFollowTheConfiguration) {
    struct Case {
        const char* what;
        Dict options;
        ProviderCABI::Configuration::Policy policy;
        std::vector<std::string> tor;
        std::vector<std::string> direct;
    };
    using P = ProviderCABI::Configuration::Policy;
    const Case cases[] = {
        {"enabled, IPv4",
         singleForm("192.0.2.53", 53, "enabled"),
         P::enabled,
         {"192.0.2.53:53"},
         {"udp://192.0.2.53:53"}},
        {"strict, IPv4", singleForm("192.0.2.53", 5353, "strict"), P::strict, {"192.0.2.53:5353"}, {}},
        {"enabled, IPv6",
         singleForm("2001:db8::1", 53, "enabled"),
         P::enabled,
         {"[2001:db8::1]:53"},
         {"udp://[2001:db8::1]:53"}},
        {"Tor list, enabled",
         Dict{{"torUpstreams", List{"192.0.2.2:53", "[2001:db8::2]:5300"}},
              {"directUpstreamHost", "192.0.2.3"},
              {"directUpstreamPort", 53},
              {"routingMode", "enabled"}},
         P::enabled,
         {"192.0.2.2:53", "[2001:db8::2]:5300"},
         {"udp://192.0.2.3:53"}},
        {"Tor list, strict without a direct server",
         Dict{{"torUpstreams", List{"192.0.2.2:53"}}, {"routingMode", "strict"}},
         P::strict,
         {"192.0.2.2:53"},
         {}},
    };
    // All cases share one provider, so each begins with cleared records and ends with a stop;
    // without that stop the next start would be refused as busy.
    for (const auto& c : cases) {
        configurations.clear();
        startResults.clear();
        startReady(c.options);
        ASSERT_EQ(configurations.size(), 1u) << c.what;
        const auto& seen = configurations[0];
        EXPECT_EQ(seen.policy, c.policy) << c.what;
        EXPECT_EQ(seen.torUpstreams, c.tor) << c.what;
        EXPECT_EQ(seen.directUpstreams, c.direct) << c.what;
        EXPECT_EQ(seen.maxRequests, 16) << c.what;
        EXPECT_EQ(seen.maxBytes, 262'144) << c.what;
        EXPECT_EQ(seen.stateDirectory, (support / "DuskwayProvider" / "state").string()) << c.what;
        ASSERT_EQ(startResults.size(), 1u) << c.what;
        EXPECT_FALSE(startResults[0].error) << c.what;
        stop();
    }
}

TEST_F(DNSProxyProviderTest, ASecondStartIsBusyAndLeavesTheRunAlone) {
    startReady();
    start(singleForm("192.0.2.53", 53, "strict"));
    ASSERT_EQ(startResults.size(), 2u);
    ASSERT_TRUE(startResults[1].error);
    EXPECT_EQ(startResults[1].error->domain, "ProductionProviderBusy");
    EXPECT_EQ(startResults[1].error->code, 1);
    // The refused start asked for strict, yet no second runtime was requested and the report below
    // still says enabled.
    EXPECT_EQ(configurations.size(), 1u);
    expectReport(R::ready, R::ready, R::ready, M::enabled);
    offer();
    EXPECT_TRUE(lastTaken);
}

TEST_F(DNSProxyProviderTest, RefusedOptionsFailTheStartWithTheirOwnError) {
    start(Dict{{"upstreamHost", "192.0.2.53"}, {"upstreamPort", 0}});
    ASSERT_EQ(startResults.size(), 1u);
    ASSERT_TRUE(startResults[0].error);
    EXPECT_EQ(startResults[0].error->domain, "DuskwayConfiguration.ValidationError");
    // The original validation error travels inside the platform error, so a caller can tell the
    // exact cause without comparing text.
    const auto* typed = startResults[0].error->underlyingAs<DuskwayConfiguration::ValidationError>();
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(*typed, DuskwayConfiguration::ValidationError::invalidPort);
    // Port 0 is rejected before the creation hook is reached, which is why the report knows
    // nothing about a runtime or Tor.
    EXPECT_TRUE(configurations.empty());
    expectReport(R::failed, R::unknown, R::unknown, M::unknown);

    // No session was made, so the next start is accepted.
    startReady();
    ASSERT_EQ(startResults.size(), 2u);
    EXPECT_FALSE(startResults[1].error);
}

TEST_F(DNSProxyProviderTest, AFailedStartStaysBusyUntilTheSystemStops) {
    createFails = true;
    start(singleForm("192.0.2.53", 53, "enabled"));
    ASSERT_EQ(startResults.size(), 1u);
    ASSERT_TRUE(startResults[0].error);
    EXPECT_EQ(startResults[0].error->domain, "ProductionProviderStart");
    // A failed creation also asks the system to cancel the provider, besides failing the start
    // itself.
    ASSERT_FALSE(cancels.empty());
    EXPECT_EQ(cancels[0].domain, "ProductionProviderFailure");
    EXPECT_EQ(cancels[0].code, 1);
    expectReport(R::failed, R::unknown, R::unknown, M::unknown);

    // With creation working again, the busy answer below can come only from the session the failed
    // start left behind, which remains until a stop.
    createFails = false;
    start(singleForm("192.0.2.53", 53, "enabled"));
    ASSERT_EQ(startResults.size(), 2u);
    EXPECT_EQ(startResults[1].error->domain, "ProductionProviderBusy");

    stop();
    EXPECT_EQ(stopsCompleted, 1);
    abi->state = Health::torReady;
    start(singleForm("192.0.2.53", 53, "enabled"));
    ASSERT_EQ(startResults.size(), 3u);
    EXPECT_FALSE(startResults[2].error);
}

TEST_F(DNSProxyProviderTest, AStorageFailureEndsTheRunWithCreation) {
    supportFails = true;
    start(singleForm("192.0.2.53", 53, "strict"));
    ASSERT_EQ(startResults.size(), 1u);
    EXPECT_EQ(startResults[0].error->domain, "ProductionProviderStart");
    // The folder is needed to build the configuration, so a storage failure ends the start before
    // a runtime is requested.
    EXPECT_TRUE(configurations.empty());
}

TEST_F(DNSProxyProviderTest, FlowsAreRefusedWhenNotReadyOwnOrNotUDPOrTCP) {
    offer();
    EXPECT_FALSE(lastTaken) << "no session";

    start(singleForm("192.0.2.53", 53, "enabled"));  // Tor still bootstrapping
    auto early = offer();
    EXPECT_FALSE(lastTaken) << "before ready";
    EXPECT_FALSE(early->opened);

    abi->state = Health::torReady;
    // One tick is enough for the session to notice the new health and complete the start that was
    // still pending.
    tick();
    ASSERT_EQ(startResults.size(), 1u);
    offer(std::string(DNSProxyProvider::bundleIdentifier));
    EXPECT_FALSE(lastTaken) << "the extension's own flow";
    EXPECT_FALSE(provider->handleNewFlow(std::make_shared<OtherFlow>()));
    offer(std::nullopt);
    EXPECT_TRUE(lastTaken) << "a flow without a signer";

    provider->stopProxy(platform::NEProviderStopReason::userInitiated, [] {});
    // The stop is posted; until it runs the provider still takes flows, after it never.
    queue->runReady();
    // The refusal is decided before offer drains the queues, while the runtime owner's queue has
    // not yet run its part of the stop.
    offer();
    EXPECT_FALSE(lastTaken) << "while stopping";
}

TEST_F(DNSProxyProviderTest, TheThirtyThirdFlowIsRefusedUntilOneEnds) {
    startReady();
    std::vector<std::shared_ptr<ScriptedUDPFlow>> flows;
    // Fills every slot; with a limit of 32 the loop takes indexes 0 to 31, and the next offer is
    // the thirty-third.
    for (std::size_t i = 0; i < DNSProxyProvider::maximumFlows; ++i) {
        flows.push_back(offer());
        ASSERT_TRUE(lastTaken) << i;
    }
    offer();
    EXPECT_FALSE(lastTaken);

    // Ending one flow has to free exactly one slot, so of the two offers that follow the first is
    // taken and the second refused.
    ASSERT_TRUE(flows[0]->deliver(std::nullopt));  // the client went away
    run();
    offer();
    EXPECT_TRUE(lastTaken);
    offer();
    EXPECT_FALSE(lastTaken);
}

TEST_F(DNSProxyProviderTest, StopsCompleteTogetherInOrderOnceDrained) {
    startReady();
    auto flow = offer();
    ASSERT_TRUE(flow->deliver(query(2)));
    run();
    ASSERT_EQ(abi->submitted.size(), 1u);

    std::vector<int> order;
    // Both stops are posted before anything runs, with a query still unanswered. The second joins
    // the stop already under way, and the scripted shutdown answers the query as cancelled before
    // either completes.
    provider->stopProxy(platform::NEProviderStopReason::userInitiated, [&] { order.push_back(1); });
    provider->stopProxy(platform::NEProviderStopReason::userInitiated, [&] { order.push_back(2); });
    run();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    expectReport(R::stopped, R::stopped, R::stopped, M::disabled);
    // A stop that was asked for is not a failure, so the system must not be told to cancel.
    EXPECT_TRUE(cancels.empty());

    // A stop with nothing running completes at once and keeps the drained report.
    stop(&order, 3);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    expectReport(R::stopped, R::stopped, R::stopped, M::disabled);
}

TEST_F(DNSProxyProviderTest, AStopWithoutASessionReportsTheOwnersStoppedState) {
    // Nothing ever ran.
    stop();
    EXPECT_EQ(stopsCompleted, 1);
    expectReport(R::stopped, R::stopped, R::stopped, M::disabled);
    // Kept to show below that the failed start and the stop after it each move the generation on:
    // from a resting value of 5 it has to reach at least 7.
    const auto resting = report()->generation();

    // A start refused before any runtime existed: its lifecycle ends with the stop.
    start(Dict{{"upstreamHost", "192.0.2.53"}, {"upstreamPort", 0}});
    expectReport(R::failed, R::unknown, R::unknown, M::unknown);
    stop();
    EXPECT_EQ(stopsCompleted, 2);
    expectReport(R::stopped, R::stopped, R::stopped, M::disabled);
    EXPECT_GT(report()->generation(), resting + 1);
    // The stopped state stays fresh while it is renewed, and no stale token reaches it.
    const auto generation = report()->generation();
    for (int second = 0; second < 8; ++second) {
        statusClock.advance(1.0);
        // Renewing has to keep the same lifecycle, so the generation checked after the loop is
        // still the one read before it.
        owner->rest();
    }
    expectReport(R::stopped, R::stopped, R::stopped, M::disabled);
    EXPECT_EQ(report()->generation(), generation);
}

TEST_F(DNSProxyProviderTest, ReportsFollowTheSessionAndLogOncePerState) {
    platform::LogCapture capture;

    start(singleForm("192.0.2.53", 53, "strict"));
    expectReport(R::starting, R::ready, R::starting, M::unknown);
    // Ten ticks in each state give the session many chances to repeat itself, yet only two state
    // lines may appear in the log.
    for (int i = 0; i < 10; ++i) tick();
    abi->state = Health::torReady;
    for (int i = 0; i < 10; ++i) tick();
    expectReport(R::ready, R::ready, R::ready, M::strict);

    std::vector<std::string> stateLines;
    for (const auto& message : capture.messages("DNSProxy")) {
        // Searching backwards from position 0 can match only at the start of the message, so this
        // tests for a prefix.
        if (message.rfind("Provider session state: ", 0) == 0) stateLines.push_back(message);
    }
    EXPECT_EQ(stateLines,
              (std::vector<std::string>{"Provider session state: starting", "Provider session state: ready"}));
    const auto messages = capture.messages("DNSProxy");
    EXPECT_EQ(messages.front(), "NE start callback received");
    EXPECT_NE(std::find(messages.begin(), messages.end(), "NE start callback completed successfully"), messages.end());
}

TEST_F(DNSProxyProviderTest, ReadySnapshotsAfterStopProxyClaimNoMode) {
    startReady(singleForm("192.0.2.53", 53, "strict"));
    // Capturing starts once the provider is ready, so the first update seen belongs to the stop
    // and not to the start.
    platform::LogCapture capture;
    // A tick queued behind the provider's stop runs before the session's own
    // stop, which the provider's stop posts: its ready snapshot must not claim a mode.
    provider->stopProxy(platform::NEProviderStopReason::userInitiated, [this] { ++stopsCompleted; });
    // Run without draining first, so the tick's work lands behind the stop that was just posted.
    scheduler.run(scheduler.size() - 1);
    run();
    EXPECT_EQ(stopsCompleted, 1);
    const auto updates = capture.messages("StatusSource");
    const std::string prefix = "Status source lifecycle update (first or changed): ";
    // Has to be fatal, because the two entries are indexed directly below.
    ASSERT_GE(updates.size(), 2u);
    EXPECT_EQ(updates[0], prefix + "mode=0 proxy=3 runtime=3 tor=3");
    EXPECT_EQ(updates[1], prefix + "mode=0 proxy=1 runtime=0 tor=0");
    expectReport(R::stopped, R::stopped, R::stopped, M::disabled);
}

TEST_F(DNSProxyProviderTest, WithoutAnOwnerEverythingWorksAndNothingIsReported) {
    // Rebuild the provider without a status owner.
    provider->stopProxy(platform::NEProviderStopReason::none, [] {});
    // The fixture's provider has to finish its stop before it is replaced, since the new one uses
    // the same queues, core and scheduler.
    run();
    DNSProxyProvider::Environment environment;
    environment.queue = queue;
    environment.utilityQueue = queue;
    environment.supportDirectory = [this]() -> Expected<std::filesystem::path, std::string> { return support; };
    environment.createRuntime = [this](ProviderCABI::Configuration configuration,
                                       ProviderCABI::CreationCompletion completion) {
        abi->generation = configuration.generation;
        completion(ProviderRuntimeOwner::make(abi, 7, configuration.generation, 16, 262'144,
                                              ProviderRuntimeOwner::defaultMaxResponseBytes, {ownerQueue, ownerQueue}));
    };
    environment.clock = clock.function();
    environment.scheduler = scheduler.scheduler();
    provider = DNSProxyProvider::make(std::move(environment));
    // Read after the first provider's stop, which itself changes the report, so any later
    // difference would come from the new provider.
    const auto before = report();

    startReady();
    ASSERT_EQ(startResults.size(), 1u);
    EXPECT_FALSE(startResults[0].error);
    offer();
    EXPECT_TRUE(lastTaken);
    stop();
    EXPECT_EQ(stopsCompleted, 1);
    const auto after = report();
    ASSERT_TRUE(before && after);
    // The fixture's owner still exists but was never given to this provider, so a full start and
    // stop must leave its report as it was.
    EXPECT_EQ(after->proxy(), before->proxy());
    EXPECT_EQ(after->mode(), before->mode());
}

}  // namespace dns_proxy_provider_test
}  // namespace duskway

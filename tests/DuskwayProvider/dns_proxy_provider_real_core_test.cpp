// The provider over the real bridge, runtime owner, coordinator, pumps and
// queues and the real resolver core, whose Tor client is the in-process fake
// leading to a scripted loopback DNS server: a start that becomes ready, UDP
// and TCP queries answered through their flows, and a stop that drains.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "DuskwayProvider/DNSProxyProvider.h"
#include "Platform/Dispatch/DispatchSerialQueue.h"
#include "src/duskway.h"
#include "tests/DuskwayProvider/RecordingFlows.h"
#include "tests/support/FakeTorCore.h"
#include "tests/support/ScriptedDnsServer.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/WireTestServers.h"

namespace duskway {
namespace dns_proxy_provider_real_core_test {

using namespace std::chrono_literals;
using platform::NEFlowCompletion;
using platform::NEFlowData;
using platform::NEFlowError;
using platform::NWEndpoint;
using Dict = platform::PropertyValue::Dict;

// Limits the waits on the start and on both stops, so a callback that is never called fails the
// test instead of hanging it.
constexpr auto deadline = test::kFlowPatience;

using UDPFlow = test::RecordingUDPFlow;
using TCPFlow = test::RecordingTCPFlow;

// The entry points are matched by position, so their order here has to follow the order in which
// CoreFunctions takes them.
ProviderCABI::CoreFunctions realCore() {
    return {&duskway_provider_create, &duskway_provider_submit, &duskway_provider_cancel,
            &duskway_provider_health_snapshot, &duskway_provider_shutdown};
}

// What the scripted server sends for `query`.
std::vector<std::uint8_t> serverReply(test::FakeTorCore& tor, const std::vector<std::uint8_t>& query) {
    // A query that cannot be parsed and a query the script leaves unanswered both give an empty
    // vector.
    const auto question = test::parseDnsQuestion(query);
    if (!question) return {};
    bool close = false;
    // The expected bytes are worked out from the script a second time instead of being captured.
    // The test later expects one query per name, so it relies on this direct call not being
    // counted.
    return tor.dns()
        .replyTo({question->first, question->second, false, query}, close)
        .value_or(std::vector<std::uint8_t>{});
}

TEST(DNSProxyProviderRealCore, ServesUDPAndTCPThroughTorAndDrainsOnStop) {
    auto tor = test::FakeTorCore::install();
    // The configured upstream is a documentation address; only the fake Tor
    // network knows it, and it leads to the scripted server on loopback.
    tor->network().route("192.0.2.53:53",
                         asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), tor->dns().port()));
    const testing::TemporaryFolder temporary("realcore-test");
    const auto support = temporary.path();
    auto owner = ProviderStatusLifecycle::make("1.0", 5.0);
    ASSERT_TRUE(owner);

    // Guards created and handle, which the creation hooks write on whatever thread they run while
    // the test body reads them.
    std::mutex configurationMutex;
    std::optional<ProviderCABI::Configuration> created;
    std::uint64_t handle = 0;
    DNSProxyProvider::Environment environment;
    environment.queue = std::make_shared<platform::DispatchSerialQueue>("duskway.dns-proxy");
    environment.utilityQueue = std::make_shared<platform::DispatchSerialQueue>("test.utility");
    environment.supportDirectory = [support]() -> Expected<std::filesystem::path, std::string> { return support; };
    // Wraps the real creation to note what the provider asked for and which handle it got. The
    // hook captures these locals by reference, so they are declared before the provider and
    // outlive it.
    environment.createRuntime = [&](ProviderCABI::Configuration configuration,
                                    ProviderCABI::CreationCompletion completion) {
        {
            std::lock_guard lock(configurationMutex);
            // Copied here because the configuration is moved away just below.
            created = configuration;
        }
        ProviderCABI::create(realCore(), std::move(configuration),
                             [&, completion](ProviderCABI::CreationResult result) {
                                 // The handle is stored before the completion is passed on, so a
                                 // start that has completed cannot be seen with a handle still at
                                 // 0.
                                 if (result) {
                                     std::lock_guard lock(configurationMutex);
                                     handle = (*result)->handle();
                                 }
                                 completion(std::move(result));
                             });
    };
    environment.owner = owner.get();
    auto provider = DNSProxyProvider::make(std::move(environment));

    // A promise accepts one value and throws on a second, so the start has to complete exactly
    // once.
    std::promise<std::optional<platform::NSError>> started;
    provider->startProxy(Dict{{"upstreamHost", "192.0.2.53"}, {"upstreamPort", 53}, {"routingMode", "strict"}},
                         [&](std::optional<platform::NSError> error) { started.set_value(std::move(error)); });
    auto startResult = started.get_future();
    ASSERT_EQ(startResult.wait_for(deadline), std::future_status::ready);
    ASSERT_FALSE(startResult.get());
    {
        std::lock_guard lock(configurationMutex);
        ASSERT_TRUE(created);
        // In strict mode the direct list has to be empty, so no direct server was configured that
        // could have produced the answers below.
        EXPECT_TRUE(created->directUpstreams.empty());
    }

    auto udp = std::make_shared<UDPFlow>();
    ASSERT_TRUE(provider->handleNewFlow(udp));
    // A datagram can be handed in only through a read the provider has asked for, so the test
    // first takes that read's completion.
    auto udpRead = udp->read.take();
    ASSERT_TRUE(udpRead);
    // The TCP query below differs in name, number and address, so an answer delivered to the wrong
    // flow would not compare equal.
    const auto udpQuery = tor->answeredQuery("udp.example", 0x0707, "127.0.0.17");
    udpRead(std::vector<NEFlowData>{udpQuery}, std::vector<NWEndpoint>{*NWEndpoint::numeric("127.0.0.1", 5300)},
            std::nullopt);
    EXPECT_EQ(udp->written.waitFor(0), serverReply(*tor, udpQuery));

    auto tcp = std::make_shared<TCPFlow>();
    ASSERT_TRUE(provider->handleNewFlow(tcp));
    auto tcpRead = tcp->read.take();
    ASSERT_TRUE(tcpRead);
    const auto tcpQuery = tor->answeredQuery("tcp.example", 0x0909, "127.0.0.19");
    // DNS over TCP puts a two-byte length before each message, so input and expected output are
    // both framed here, while UDP compares the bare message.
    tcpRead(testing::framed(tcpQuery), std::nullopt);
    EXPECT_EQ(tcp->written.waitFor(0), testing::framed(serverReply(*tor, tcpQuery)));
    // One query per name shows that neither flow caused a repeat.
    EXPECT_EQ(tor->dns().countFor("udp.example"), 1u);
    EXPECT_EQ(tor->dns().countFor("tcp.example"), 1u);

    std::promise<void> stopped;
    provider->stopProxy(platform::NEProviderStopReason::userInitiated, [&] { stopped.set_value(); });
    ASSERT_EQ(stopped.get_future().wait_for(deadline), std::future_status::ready);
    {
        // The core has stopped and forgotten the provider.
        std::lock_guard lock(configurationMutex);
        // Without this check a handle that was never set could also give the not-found result
        // below.
        ASSERT_NE(handle, 0u);
        duskway_provider_health record{};
        EXPECT_EQ(duskway_provider_health_snapshot(handle, 1, &record, sizeof record), DUSKWAY_CODE_NOT_FOUND);
    }

    ProviderStatusSnapshotPtr report;
    // The report is checked right after the call, so the callback has to run before readStatus
    // returns.
    owner->source()->readStatus(platform::Uuid::random(), [&](ProviderStatusSnapshotPtr s) { report = s; });
    ASSERT_TRUE(report);
    EXPECT_EQ(report->proxy(), ProviderStatusSnapshot::Readiness::stopped);
    EXPECT_EQ(report->runtime(), ProviderStatusSnapshot::Readiness::stopped);
    EXPECT_EQ(report->tor(), ProviderStatusSnapshot::Readiness::stopped);
    EXPECT_EQ(report->mode(), ProviderStatusSnapshot::Mode::disabled);

    // A stop with nothing running completes behind everything still queued.
    std::promise<void> idle;
    provider->stopProxy(platform::NEProviderStopReason::none, [&] { idle.set_value(); });
    ASSERT_EQ(idle.get_future().wait_for(deadline), std::future_status::ready);
    // The provider goes first, while the owner it was given by raw pointer and the captured locals
    // still exist.
    provider.reset();
}

}  // namespace dns_proxy_provider_real_core_test
}  // namespace duskway

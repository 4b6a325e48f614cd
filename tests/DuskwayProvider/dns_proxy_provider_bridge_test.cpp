// The provider over the real bridge, runtime owner, coordinator, pumps and
// queues, with the in-process fake core: a start that becomes ready, UDP and
// TCP queries answered through their flows, and a stop that drains.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "DuskwayProvider/DNSProxyProvider.h"
#include "Platform/Dispatch/DispatchSerialQueue.h"
#include "tests/DuskwayProvider/RecordingFlows.h"
#include "tests/support/FakeResolverCore.h"
#include "tests/support/TemporaryFolder.h"

namespace duskway {
namespace dns_proxy_provider_bridge_test {

using namespace std::chrono_literals;
using platform::NEFlowCompletion;
using platform::NEFlowData;
using platform::NEFlowError;
using platform::NWEndpoint;
using test::FakeResolverCore;
using Dict = platform::PropertyValue::Dict;

constexpr auto deadline = test::kFlowPatience;

using UDPFlow = test::RecordingUDPFlow;
using TCPFlow = test::RecordingTCPFlow;

// The smallest DNS question: a 12-byte header, one zero byte for the root name, then two bytes
// each for type and class, 17 in all. Byte 1 is the low half of the message id and byte 5 the low
// half of the question count, so query(7) has id 7 and one question.
std::vector<std::uint8_t> query(std::uint8_t id) {
    std::vector<std::uint8_t> wire(17, 0);
    wire[1] = id;
    wire[5] = 1;
    return wire;
}

// Works on its own copy and sets the top bit of byte 2, which marks a DNS message as a response.
// Id and length stay as they were, so the expected answer follows from the query.
std::vector<std::uint8_t> answerTo(std::vector<std::uint8_t> wire) {
    wire[2] |= 0x80;
    return wire;
}

ProviderCABI::CoreFunctions fakeCore() {
    return {&FakeResolverCore::create, &FakeResolverCore::submit, &FakeResolverCore::cancel,
            &FakeResolverCore::healthSnapshot, &FakeResolverCore::shutdown};
}

TEST(DNSProxyProviderBridge, ServesUDPAndTCPThroughTheBridgeAndDrainsOnStop) {
    // Declared first so that it outlives the provider, whose hooks refer to it.
    FakeResolverCore core;
    core.answerBeforeSubmitReturns([](const FakeResolverCore::Admitted& admitted) {
        return FakeResolverCore::Answer{DUSKWAY_CODE_OK, DUSKWAY_ROUTE_TOR, answerTo(admitted.query)};
    });
    const testing::TemporaryFolder temporary("bridge-test");
    const auto support = temporary.path();
    auto owner = ProviderStatusLifecycle::make("1.0", 5.0);
    ASSERT_TRUE(owner);

    DNSProxyProvider::Environment environment;
    environment.queue = std::make_shared<platform::DispatchSerialQueue>("duskway.dns-proxy");
    environment.utilityQueue = std::make_shared<platform::DispatchSerialQueue>("test.utility");
    environment.supportDirectory = [support]() -> Expected<std::filesystem::path, std::string> { return support; };
    environment.createRuntime = [&core](ProviderCABI::Configuration configuration,
                                        ProviderCABI::CreationCompletion completion) {
        // Read before the configuration is moved into create, since the health record below needs
        // the same generation.
        const auto generation = configuration.generation;
        ProviderCABI::create(fakeCore(), std::move(configuration),
                             [&core, generation, completion](ProviderCABI::CreationResult result) {
                                 // Tor is ready as soon as the core exists.
                                 if (result) {
                                     duskway_provider_health record{};
                                     record.version = 1;
                                     record.size = sizeof record;
                                     record.generation = generation;
                                     record.state = DUSKWAY_HEALTH_TOR_READY;
                                     // The health is set before the completion runs, so a provider
                                     // that asks as soon as it has its runtime already finds Tor
                                     // ready.
                                     core.setHealth((*result)->handle(), record);
                                 }
                                 completion(std::move(result));
                             });
    };
    // The environment takes a plain pointer, so the owner has to live as long as the provider
    // does.
    environment.owner = owner.get();
    auto provider = DNSProxyProvider::make(std::move(environment));

    std::promise<std::optional<platform::NSError>> started;
    // The completion must come exactly once: a second set_value on the promise would throw, and
    // none at all ends the wait below at its deadline.
    provider->startProxy(Dict{{"upstreamHost", "192.0.2.53"}, {"upstreamPort", 53}, {"routingMode", "strict"}},
                         [&](std::optional<platform::NSError> error) { started.set_value(std::move(error)); });
    auto startResult = started.get_future();
    ASSERT_EQ(startResult.wait_for(deadline), std::future_status::ready);
    ASSERT_FALSE(startResult.get());
    const auto config = core.lastConfig();
    ASSERT_TRUE(config);
    // An upstream host was configured, yet in strict mode the core is given no direct upstream.
    EXPECT_EQ(config->directUpstreams, "");

    auto udp = std::make_shared<UDPFlow>();
    ASSERT_TRUE(provider->handleNewFlow(udp));
    // Waits for the provider to post its read, which happens on another thread; completing that
    // read then plays the part of an arriving datagram.
    auto udpRead = udp->read.take();
    ASSERT_TRUE(udpRead);
    udpRead(std::vector<NEFlowData>{query(7)}, std::vector<NWEndpoint>{*NWEndpoint::numeric("127.0.0.1", 5300)},
            std::nullopt);
    // If nothing is written in time, waitFor gives an empty optional, which equals no answer, so
    // the test fails instead of hanging.
    EXPECT_EQ(udp->written.waitFor(0), answerTo(query(7)));

    auto tcp = std::make_shared<TCPFlow>();
    ASSERT_TRUE(provider->handleNewFlow(tcp));
    auto tcpRead = tcp->read.take();
    ASSERT_TRUE(tcpRead);
    // DNS over TCP puts a two-byte length, high byte first, before each message: 0 * 256 + 17 =
    // 17. The answer is as long as the query, so it has the same prefix.
    NEFlowData framed{0, 17};
    const auto tcpQuery = query(9);
    framed.insert(framed.end(), tcpQuery.begin(), tcpQuery.end());
    tcpRead(framed, std::nullopt);
    NEFlowData expected{0, 17};
    const auto tcpAnswer = answerTo(query(9));
    expected.insert(expected.end(), tcpAnswer.begin(), tcpAnswer.end());
    EXPECT_EQ(tcp->written.waitFor(0), expected);

    std::promise<void> stopped;
    provider->stopProxy(platform::NEProviderStopReason::userInitiated, [&] { stopped.set_value(); });
    ASSERT_EQ(stopped.get_future().wait_for(deadline), std::future_status::ready);
    // The stop completes once the stopped callback has been made; the core's thread may
    // not have returned from it yet.
    ASSERT_TRUE(core.drain(core.lastHandle()));
    EXPECT_TRUE(core.stopped(core.lastHandle()));

    ProviderStatusSnapshotPtr report;
    owner->source()->readStatus(platform::Uuid::random(), [&](ProviderStatusSnapshotPtr s) { report = s; });
    ASSERT_TRUE(report);
    EXPECT_EQ(report->proxy(), ProviderStatusSnapshot::Readiness::stopped);
    EXPECT_EQ(report->runtime(), ProviderStatusSnapshot::Readiness::stopped);
    EXPECT_EQ(report->tor(), ProviderStatusSnapshot::Readiness::stopped);
    // The mode was strict while running, so disabled here comes from the stop.
    EXPECT_EQ(report->mode(), ProviderStatusSnapshot::Mode::disabled);

    // A stop with nothing running completes behind everything still queued.
    std::promise<void> idle;
    provider->stopProxy(platform::NEProviderStopReason::none, [&] { idle.set_value(); });
    ASSERT_EQ(idle.get_future().wait_for(deadline), std::future_status::ready);
    // Releases the provider while the promises, flows and core that its callbacks refer to are
    // still alive; left to the end of the scope, it would outlast the locals declared after it.
    provider.reset();
}

}  // namespace dns_proxy_provider_bridge_test
}  // namespace duskway

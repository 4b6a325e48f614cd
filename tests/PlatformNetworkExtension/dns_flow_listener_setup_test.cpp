/*
 * Checks what the listener's start refuses and whose identity the flows it offers carry. The
 * refusal cases judge the error that start returns. The identity cases send one UDP query and open
 * one TCP connection, take the resulting flows from the inbox and compare the signing identifier
 * in their metadata. That identifier comes from the settings, through the identify callback or
 * ownSigningIdentifier, and stays empty when neither supplies one.
 */
#include <unistd.h>

#include "tests/PlatformNetworkExtension/flow_listener_fixture.h"

namespace dns_flow_listener_setup_test {

using namespace flowtest;
using platform::DNSFlowListener;
using platform::FlowProtocol;
using platform::FlowSocketQuery;

TEST(FlowListenerSetup, OnlySpecificLoopbackAddressesAreServed) {
    struct Case {
        std::vector<std::string> addresses;
        DNSFlowListener::StartError::Kind kind;
    };
    const Case cases[] = {
        {{"0.0.0.0"}, DNSFlowListener::StartError::Kind::invalidAddress},
        {{"::"}, DNSFlowListener::StartError::Kind::invalidAddress},
        {{"10.1.2.3"}, DNSFlowListener::StartError::Kind::invalidAddress},
        {{"localhost"}, DNSFlowListener::StartError::Kind::invalidAddress},
        {{"127.0.0.1", "::ffff:10.1.2.3"}, DNSFlowListener::StartError::Kind::invalidAddress},
        {{}, DNSFlowListener::StartError::Kind::invalidSettings},
    };
    for (const auto& c : cases) {
        auto settings = testSettings();
        settings.addresses = c.addresses;
        const auto started = DNSFlowListener::start(settings, [](auto) { return true; });
        ASSERT_FALSE(started) << ::testing::PrintToString(c.addresses);
        EXPECT_EQ(started.error().kind, c.kind);
    }
}

TEST(FlowListenerSetup, APortInUseIsReported) {
    FlowInbox inbox;
    auto first = startListener(inbox);
    ASSERT_TRUE(first);
    auto settings = testSettings();
    // The first listener stays alive to the end of the test, so its port is still bound when the
    // second start tries it.
    settings.port = first->port();
    const auto second = DNSFlowListener::start(settings, [](auto) { return true; });
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, DNSFlowListener::StartError::Kind::bindFailed);
    EXPECT_NE(second.error().description().find("127.0.0.1"), std::string::npos);
}

TEST(FlowListenerSetup, AnInjectedIdentityIsTheFlowsSigningIdentifier) {
    FlowInbox inbox;
    auto settings = testSettings();
    // Declared before the listener, so both outlive it: the callback holds references to them and
    // may run on another thread.
    std::vector<FlowSocketQuery> queries;
    std::mutex mutex;
    settings.identify = [&](const FlowSocketQuery& query) -> std::optional<std::string> {
        std::lock_guard lock(mutex);
        queries.push_back(query);
        return query.protocol == FlowProtocol::tcp ? std::optional<std::string>("tcp.client") : std::nullopt;
    };
    auto listener = startListener(inbox, settings);
    ASSERT_TRUE(listener);
    Client udp(AF_INET, SOCK_DGRAM);
    ASSERT_TRUE(udp.sendTo(query("query"), listener->port()));
    // Taking the UDP flow before the TCP client connects fixes the order of the recorded queries:
    // index 0 is UDP, index 1 is TCP.
    auto udpFlow = inbox.next();
    ASSERT_TRUE(udpFlow);
    EXPECT_EQ(udpFlow->metaData().sourceAppSigningIdentifier, std::nullopt);
    Client tcp(AF_INET6, SOCK_STREAM);
    ASSERT_TRUE(tcp.connect(listener->port()));
    auto tcpFlow = inbox.next();
    ASSERT_TRUE(tcpFlow);
    EXPECT_EQ(tcpFlow->metaData().sourceAppSigningIdentifier, "tcp.client");
    std::lock_guard lock(mutex);
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[0].client, udp.seenAs());
    EXPECT_EQ(queries[0].server, Client::server(AF_INET, listener->port()));
    EXPECT_EQ(queries[1].client, tcp.local());
    EXPECT_EQ(queries[1].server, Client::server(AF_INET6, listener->port()));
}

// Tests run as one user, so their own sockets are the listener's own user's.
TEST(FlowListenerSetup, ClientsOfTheListenersOwnUserCarryItsOwnIdentifier) {
    for (const bool named : {true, false}) {
        FlowInbox inbox;
        auto settings = testSettings();
        if (named) settings.ownSigningIdentifier = "io.example.extension";
        auto listener = startListener(inbox, settings);
        ASSERT_TRUE(listener);
        Client udp(AF_INET6, SOCK_DGRAM);
        ASSERT_TRUE(udp.sendTo(query("query"), listener->port()));
        Client tcp(AF_INET, SOCK_STREAM);
        ASSERT_TRUE(tcp.connect(listener->port()));
        // The UDP and TCP flows may arrive in either order, so both are held to the same
        // expectation.
        for (int i = 0; i < 2; ++i) {
            auto flow = inbox.next();
            ASSERT_TRUE(flow);
            EXPECT_EQ(flow->metaData().sourceAppSigningIdentifier,
                      named ? std::optional<std::string>("io.example.extension") : std::nullopt);
        }
    }
}

}  // namespace dns_flow_listener_setup_test

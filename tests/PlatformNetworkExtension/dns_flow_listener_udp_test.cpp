#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "tests/PlatformNetworkExtension/flow_listener_fixture.h"

namespace dns_flow_listener_udp_test {

using namespace flowtest;
using platform::DNSFlowListener;
using platform::NEAppProxyFlowError;

std::shared_ptr<NEAppProxyUDPFlow> nextUDP(FlowInbox& inbox) {
    return std::dynamic_pointer_cast<NEAppProxyUDPFlow>(inbox.next());
}

// "q7" and the like; appended in place, which GCC 12 does not misread as an overlapping copy.
std::string numbered(const char* prefix, int i) {
    std::string out(prefix);
    out += std::to_string(i);
    return out;
}

using Outcomes = std::vector<std::optional<NEFlowError>>;

// `count` calls made one after another on a thread of their own, each awaited; `interfere`
// runs on this thread once the first has been answered.
Outcomes callsRacing(int count, const std::function<std::future<NEFlowError>()>& call,
                     const std::function<void()>& interfere) {
    std::promise<void> firstDone;
    Outcomes outcomes(static_cast<std::size_t>(count));
    std::thread caller([&] {
        for (auto& outcome : outcomes) {
            auto answered = call();
            outcome = await(answered);
            if (&outcome == &outcomes.front()) firstDone.set_value();
        }
    });
    firstDone.get_future().wait();
    interfere();
    caller.join();
    return outcomes;
}

// Every call was answered, each succeeded or failed as not connected, and none succeeded
// after one had failed (`what` names such a success); gives how many succeeded.
int successesBeforeAnyFailure(const Outcomes& outcomes, const char* what) {
    int succeeded = 0;
    bool failed = false;
    for (const auto& outcome : outcomes) {
        EXPECT_TRUE(outcome);
        if (!outcome) return succeeded;
        if (!*outcome) {
            EXPECT_FALSE(failed) << what;
            ++succeeded;
        } else {
            EXPECT_EQ(*outcome, NEFlowError(NEAppProxyFlowError::notConnected));
            failed = true;
        }
    }
    return succeeded;
}

// One client's query read from its new flow; `sender` is that client as the flow saw it.
class UDPFlowAfterOneQuery : public ::testing::Test {
protected:
    void SetUp() override {
        listener = startListener(inbox);
        ASSERT_TRUE(listener);
        client = std::make_unique<Client>(AF_INET, SOCK_DGRAM);
        ASSERT_TRUE(client->sendTo(query("query"), listener->port()));
        flow = nextUDP(inbox);
        ASSERT_TRUE(flow);
        ASSERT_EQ(readDatagrams(*flow, 1, sender).size(), 1u);
    }

    FlowInbox inbox;
    std::unique_ptr<DNSFlowListener> listener;
    std::unique_ptr<Client> client;
    std::shared_ptr<NEAppProxyUDPFlow> flow;
    NWEndpoint sender;
};

class UDPFlowPerFamily : public ::testing::TestWithParam<int> {};

TEST_P(UDPFlowPerFamily, AnswersReachTheClientFromTheAddressItAskedAndTheFlowEndsItself) {
    const int family = GetParam();
    FlowInbox inbox;
    auto listener = startListener(inbox);
    ASSERT_TRUE(listener);
    Client client(family, SOCK_DGRAM);
    ASSERT_TRUE(client.sendTo(query("query-one"), listener->port()));
    ASSERT_TRUE(client.sendTo(query("query-two"), listener->port()));

    auto flow = nextUDP(inbox);
    ASSERT_TRUE(flow);
    auto opened = open(*flow);
    ASSERT_EQ(await(opened), kSucceeded);
    NWEndpoint sender;
    EXPECT_EQ(readDatagrams(*flow, 2, sender), (std::vector<std::string>{"query-one", "query-two"}));
    EXPECT_EQ(sender, client.seenAs());

    // The flow must not end while an answer is owed, however long it takes.
    auto parked = readUDP(*flow);
    EXPECT_EQ(parked.wait_for(400ms), std::future_status::timeout);
    for (const auto* answer : {"answer-one", "answer-two"}) {
        auto written = writeUDP(*flow, bytes(answer), sender);
        EXPECT_EQ(await(written), kSucceeded);
        const auto reply = client.receiveFrom();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->first, answer);
        EXPECT_EQ(reply->second, Client::server(family, listener->port()));
    }
    // All answered and quiet: the parked read completes empty and the flow is gone.
    const auto ended = await(parked);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->error);
    ASSERT_TRUE(ended->datagrams && ended->senders);
    EXPECT_TRUE(ended->datagrams->empty());
    EXPECT_EQ(listener->flowCounts().udp, 0u);

    // The same client later is a new flow.
    ASSERT_TRUE(client.sendTo(query("query-three"), listener->port()));
    auto again = nextUDP(inbox);
    ASSERT_TRUE(again);
    EXPECT_NE(again, flow);
}

INSTANTIATE_TEST_SUITE_P(Families, UDPFlowPerFamily, ::testing::Values(AF_INET, AF_INET6));

TEST(UDPFlows, TwoHundredSourcePortsEachGetTheirOwnAnswerAndTheFlowsFallAway) {
    FlowInbox inbox;
    auto settings = testSettings();
    settings.maximumUDPFlows = 256;
    auto listener = startListener(inbox, settings);
    ASSERT_TRUE(listener);

    // A responder that echoes each query back, prefixed, to its sender.
    std::atomic<bool> done{false};
    std::thread responder([&] {
        while (!done) {
            auto flow = std::dynamic_pointer_cast<NEAppProxyUDPFlow>(inbox.next(100ms));
            if (!flow) continue;
            auto opened = open(*flow);
            (void)await(opened);
            auto read = readUDP(*flow);
            auto got = await(read);
            if (!got || !got->datagrams) continue;
            for (std::size_t i = 0; i < got->datagrams->size(); ++i) {
                auto written = writeUDP(*flow, bytes("answer:" + label((*got->datagrams)[i])), (*got->senders)[i]);
                (void)await(written);
            }
        }
    });

    constexpr int kClients = 200;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(i % 2 ? AF_INET6 : AF_INET, SOCK_DGRAM));
        ASSERT_TRUE(clients.back()->sendTo(query(numbered("q", i)), listener->port()));
    }
    for (int i = 0; i < kClients; ++i) {
        const auto reply = clients[static_cast<std::size_t>(i)]->receiveFrom();
        ASSERT_TRUE(reply) << "client " << i;
        EXPECT_EQ(reply->first, "answer:q" + std::to_string(i));
    }
    EXPECT_EQ(inbox.offered(), static_cast<std::size_t>(kClients));
    EXPECT_TRUE(eventually([&] { return listener->flowCounts().udp == 0; }));
    done = true;
    responder.join();
}

TEST(UDPFlows, NewClientsBeyondTheLimitAreDroppedBeforeAnyWork) {
    FlowInbox inbox;
    auto settings = testSettings();
    settings.maximumUDPFlows = 2;
    auto listener = startListener(inbox, settings);
    ASSERT_TRUE(listener);
    Client first(AF_INET, SOCK_DGRAM);
    Client second(AF_INET, SOCK_DGRAM);
    Client third(AF_INET, SOCK_DGRAM);
    ASSERT_TRUE(first.sendTo(query("first-1"), listener->port()));
    ASSERT_TRUE(second.sendTo(query("second-1"), listener->port()));
    auto flow = nextUDP(inbox);
    ASSERT_TRUE(flow && nextUDP(inbox));
    ASSERT_TRUE(third.sendTo(query("third-1"), listener->port()));
    // Datagrams are handled in arrival order: once this one has reached its
    // flow, the third client's datagram has been seen and dropped.
    ASSERT_TRUE(first.sendTo(query("first-2"), listener->port()));
    NWEndpoint sender;
    EXPECT_EQ(readDatagrams(*flow, 2, sender), (std::vector<std::string>{"first-1", "first-2"}));
    EXPECT_EQ(listener->flowCounts().udp, 2u);
    EXPECT_EQ(inbox.offered(), 2u);
}

TEST(UDPFlows, AFullQueueDropsLaterDatagramsOfThatClient) {
    FlowInbox inbox;
    auto settings = testSettings();
    settings.udpQueueDatagrams = 2;
    auto listener = startListener(inbox, settings);
    ASSERT_TRUE(listener);
    Client client(AF_INET, SOCK_DGRAM);
    Client marker(AF_INET, SOCK_DGRAM);
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(client.sendTo(query(numbered("d", i)), listener->port()));
    ASSERT_TRUE(marker.sendTo(query("marker"), listener->port()));
    auto flow = nextUDP(inbox);
    auto markerFlow = nextUDP(inbox);
    ASSERT_TRUE(flow && markerFlow);
    NWEndpoint sender;
    // The marker came after all five, so the client's queue is settled by now.
    EXPECT_EQ(readDatagrams(*markerFlow, 1, sender), std::vector<std::string>{"marker"});
    EXPECT_EQ(readDatagrams(*flow, 2, sender), (std::vector<std::string>{"d1", "d2"}));
    ASSERT_TRUE(client.sendTo(query("d6"), listener->port()));
    EXPECT_EQ(readDatagrams(*flow, 1, sender), std::vector<std::string>{"d6"});
}

TEST(UDPFlows, AReadHandsOutAtMostFourDatagramsInOrder) {
    FlowInbox inbox;
    auto listener = startListener(inbox);
    ASSERT_TRUE(listener);
    Client client(AF_INET, SOCK_DGRAM);
    Client marker(AF_INET, SOCK_DGRAM);
    std::vector<std::string> sent;
    for (int i = 0; i < 9; ++i) {
        sent.push_back("datagram-" + std::to_string(i));
        ASSERT_TRUE(client.sendTo(query(sent.back()), listener->port()));
    }
    ASSERT_TRUE(marker.sendTo(query("marker"), listener->port()));
    auto flow = nextUDP(inbox);
    auto markerFlow = nextUDP(inbox);
    ASSERT_TRUE(flow && markerFlow);
    NWEndpoint sender;
    (void)readDatagrams(*markerFlow, 1, sender);
    auto first = readUDP(*flow);
    const auto read = await(first);
    ASSERT_TRUE(read && read->datagrams);
    EXPECT_EQ(read->datagrams->size(), 4u);
    auto rest = readDatagrams(*flow, 5, sender);
    rest.insert(rest.begin(), {"datagram-0", "datagram-1", "datagram-2", "datagram-3"});
    EXPECT_EQ(rest, sent);
}

TEST(UDPFlows, ARefusedFlowWaitsAndIsOfferedAgainWithItsDatagramsInOrder) {
    FlowInbox inbox;
    std::atomic<int> offers{0};
    inbox.decide = [&](const std::shared_ptr<NEAppProxyFlow>&) { return ++offers > 2; };
    auto settings = testSettings();
    auto listener = startListener(inbox, settings);
    ASSERT_TRUE(listener);
    Client client(AF_INET, SOCK_DGRAM);
    ASSERT_TRUE(client.sendTo(query("first"), listener->port()));
    auto refused = nextUDP(inbox);
    ASSERT_TRUE(refused);
    ASSERT_TRUE(client.sendTo(query("second"), listener->port()));
    // The same flow comes back, holding both datagrams in the order they came.
    EXPECT_EQ(nextUDP(inbox), refused);
    auto flow = nextUDP(inbox);
    ASSERT_EQ(flow, refused);
    auto opened = open(*flow);
    ASSERT_EQ(await(opened), kSucceeded);
    NWEndpoint sender;
    EXPECT_EQ(readDatagrams(*flow, 2, sender), (std::vector<std::string>{"first", "second"}));
    auto written = writeUDP(*flow, bytes("answer"), sender);
    EXPECT_EQ(await(written), kSucceeded);
    const auto reply = client.receiveFrom();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first, "answer");
    EXPECT_EQ(listener->events().waited, 1u);
    EXPECT_EQ(listener->events().expired, 0u);
}

TEST(UDPFlows, WritesGoOnlyToTheFlowsOwnClient) {
    FlowInbox inbox;
    auto listener = startListener(inbox);
    ASSERT_TRUE(listener);
    Client client(AF_INET, SOCK_DGRAM);
    Client other(AF_INET, SOCK_DGRAM);
    ASSERT_TRUE(client.sendTo(query("query"), listener->port()));
    auto flow = nextUDP(inbox);
    ASSERT_TRUE(flow);
    ASSERT_TRUE(other.sendTo(query("other"), listener->port()));
    ASSERT_TRUE(nextUDP(inbox));
    auto written = writeUDP(*flow, bytes("answer"), *NWEndpoint::numeric("127.0.0.1", other.local().port()));
    EXPECT_EQ(await(written), std::optional<NEFlowError>(NEAppProxyFlowError::invalidArgument));
    auto mismatched = completion([&](auto done) { flow->writeDatagrams({bytes("a"), bytes("b")}, {}, done); });
    EXPECT_EQ(await(mismatched), std::optional<NEFlowError>(NEAppProxyFlowError::invalidArgument));
}

TEST_F(UDPFlowAfterOneQuery, CloseFailsTheParkedReadAndLaterDatagramsStartANewFlow) {
    auto parked = readUDP(*flow);
    flow->closeReadWithError(std::nullopt);
    flow->closeWriteWithError(std::nullopt);
    const auto failed = await(parked);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->error);
    auto written = writeUDP(*flow, bytes("late"), sender);
    EXPECT_TRUE(await(written).value_or(std::nullopt));
    ASSERT_TRUE(client->sendTo(query("again"), listener->port()));
    EXPECT_NE(nextUDP(inbox), flow);
}

TEST(UDPFlows, StopFailsPendingAndLaterCalls) {
    FlowInbox inbox;
    auto listener = startListener(inbox);
    ASSERT_TRUE(listener);
    Client client(AF_INET6, SOCK_DGRAM);
    ASSERT_TRUE(client.sendTo(query("query"), listener->port()));
    auto flow = nextUDP(inbox);
    ASSERT_TRUE(flow);
    NWEndpoint sender;
    ASSERT_EQ(readDatagrams(*flow, 1, sender).size(), 1u);
    auto parked = readUDP(*flow);
    listener->stop();
    const auto failed = await(parked);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->error);
    auto later = readUDP(*flow);
    ASSERT_EQ(later.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(later.get().error);
    EXPECT_EQ(listener->flowCounts().udp, 0u);
}

// The answer leaves on the writer's thread: reported before the write returns.
TEST_F(UDPFlowAfterOneQuery, AnAnswerIsSentAndReportedInsideTheWrite) {
    std::optional<NEFlowError> reported;
    std::thread::id reporter;
    flow->writeDatagrams({bytes("answer")}, {sender}, [&](NEFlowError error) {
        reported = error;
        reporter = std::this_thread::get_id();
    });
    EXPECT_EQ(reported, kSucceeded);
    EXPECT_EQ(reporter, std::this_thread::get_id());
    const auto reply = client->receiveFrom();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first, "answer");
}

// A send that fails on the writer's thread is tried on the I/O thread, which
// reports as it always has; a write behind it waits its turn there.
TEST(UDPFlows, ASendThatFailsGoesToTheIOThreadAndLaterWritesKeepTheirOrder) {
    FlowInbox inbox;
    auto listener = startListener(inbox);
    ASSERT_TRUE(listener);
    Client client(AF_INET6, SOCK_DGRAM);
    for (const auto* name : {"one", "two", "three"}) ASSERT_TRUE(client.sendTo(query(name), listener->port()));
    auto flow = nextUDP(inbox);
    ASSERT_TRUE(flow);
    NWEndpoint sender;
    ASSERT_EQ(readDatagrams(*flow, 3, sender).size(), 3u);
    const NEFlowData oversized(70000, 0x42);
    auto failed = completion([&](auto done) {
        flow->writeDatagrams({bytes("first"), oversized}, {sender, sender}, done);
    });
    auto behind = writeUDP(*flow, bytes("second"), sender);
    EXPECT_EQ(await(behind), kSucceeded);
    ASSERT_EQ(failed.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(failed.get(), NEFlowError(NEAppProxyFlowError::datagramTooLarge));
    for (const auto* answer : {"first", "second"}) {
        const auto reply = client.receiveFrom();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->first, answer);
    }
    // Nothing left ahead of it: the next answer goes out inside its write again.
    std::optional<NEFlowError> reported;
    flow->writeDatagrams({bytes("third")}, {sender}, [&](NEFlowError error) { reported = error; });
    EXPECT_EQ(reported, kSucceeded);
}

TEST_F(UDPFlowAfterOneQuery, AnAnswerToAClientThatIsGoneSucceedsAndTheFlowStillEnds) {
    auto parked = readUDP(*flow);
    client.reset();
    auto written = writeUDP(*flow, bytes("answer"), sender);
    EXPECT_EQ(await(written), kSucceeded);
    const auto ended = await(parked);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->error);
    ASSERT_TRUE(ended->datagrams);
    EXPECT_TRUE(ended->datagrams->empty());
    EXPECT_EQ(listener->flowCounts().udp, 0u);
}

// Writes on their own thread while the listener stops and closes its socket:
// each is sent or refused as not connected, and none is sent after one was
// refused, so none went to a closed or reused descriptor.
TEST_F(UDPFlowAfterOneQuery, WritesRacingTheListenersStopAreEachSentOrRefused) {
    const auto outcomes = callsRacing(
        400, [&] { return writeUDP(*flow, bytes("answer"), sender); }, [&] { listener->stop(); });
    const int sent = successesBeforeAnyFailure(outcomes, "sent after a refusal");
    EXPECT_GE(sent, 1);
    for (int i = 0; i < sent; ++i) ASSERT_TRUE(client->receiveFrom()) << "answer " << i << " of " << sent;
}

// The open answers before it returns, from what any thread may read: it fails
// once the flow's read side has closed, the listener has stopped or opens are
// made to fail, and succeeds otherwise.
TEST(UDPFlows, AnOpenIsAnsweredInsideTheCallAndFailsOnceTheFlowHasEnded) {
    enum class End { none, failOpen, flowClosed, listenerStopped };
    const struct {
        const char* name;
        End end;
    } cases[] = {
        {"open flow", End::none},
        {"opens made to fail", End::failOpen},
        {"flow closed", End::flowClosed},
        {"listener stopped", End::listenerStopped},
    };
    for (const auto& test : cases) {
        FlowInbox inbox;
        auto settings = testSettings();
        settings.failOpen = test.end == End::failOpen;
        auto listener = startListener(inbox, settings);
        ASSERT_TRUE(listener) << test.name;
        Client client(AF_INET, SOCK_DGRAM);
        ASSERT_TRUE(client.sendTo(query("query"), listener->port())) << test.name;
        auto flow = nextUDP(inbox);
        ASSERT_TRUE(flow) << test.name;
        if (test.end == End::flowClosed || test.end == End::listenerStopped) {
            NWEndpoint sender;
            ASSERT_EQ(readDatagrams(*flow, 1, sender).size(), 1u) << test.name;
            // The parked read fails once the close has happened on the I/O thread.
            auto parked = readUDP(*flow);
            if (test.end == End::flowClosed) {
                flow->closeReadWithError(std::nullopt);
            } else {
                listener->stop();
            }
            ASSERT_TRUE(await(parked)) << test.name;
        }
        auto opened = open(*flow);
        ASSERT_EQ(opened.wait_for(0s), std::future_status::ready) << test.name;
        const auto expected = test.end == End::none ? NEFlowError{} : NEFlowError(NEAppProxyFlowError::notConnected);
        EXPECT_EQ(opened.get(), expected) << test.name;
    }
}

// Opens on the provider's side racing the flow's close on the I/O thread each
// succeed or fail as not connected, and none succeeds after one has failed.
TEST_F(UDPFlowAfterOneQuery, OpensRacingTheFlowsCloseNeverSucceedAfterAFailure) {
    // Fails once the close has happened on the I/O thread.
    std::future<UDPRead> parked;
    const auto outcomes = callsRacing(
        400, [&] { return open(*flow); },
        [&] {
            parked = readUDP(*flow);
            flow->closeReadWithError(std::nullopt);
        });
    successesBeforeAnyFailure(outcomes, "opened after a failure");
    ASSERT_TRUE(outcomes.front());
    EXPECT_FALSE(*outcomes.front());
    // Once the close has happened every open fails.
    ASSERT_TRUE(await(parked));
    auto late = open(*flow);
    EXPECT_EQ(await(late), std::optional<NEFlowError>(NEAppProxyFlowError::notConnected));
}

}  // namespace dns_flow_listener_udp_test

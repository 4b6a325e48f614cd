// The listener under pressure: flows that wait for the provider, the ones it
// ends for them, fairness between local users, and what it drops and logs.

#include <sys/socket.h>

#include <atomic>
#include <map>

#include "Platform/Log/Log.h"
#include "tests/PlatformNetworkExtension/flow_listener_fixture.h"

namespace dns_flow_listener_load_test {

using namespace flowtest;
using platform::DNSFlowListener;
using platform::FlowSocketQuery;

// A provider that holds at most `capacity` flows at once; the test releases
// one by closing it.
class SmallProvider {
public:
    explicit SmallProvider(int capacity) : capacity_(capacity) {
        inbox.decide = [this](const std::shared_ptr<NEAppProxyFlow>& flow) {
            std::lock_guard lock(mutex_);
            if (held_ >= capacity_) return false;
            ++held_;
            taken_.push_back(flow);
            changed_.notify_all();
            return true;
        };
    }
    void release(NEAppProxyFlow& flow) {
        {
            std::lock_guard lock(mutex_);
            --held_;
        }
        flow.closeReadWithError(std::nullopt);
        flow.closeWriteWithError(std::nullopt);
    }
    // The next flow it took.
    template <typename Flow>
    std::shared_ptr<Flow> nextTaken() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kDeadline, [&] { return !taken_.empty(); })) return nullptr;
        auto flow = taken_.front();
        taken_.pop_front();
        return std::dynamic_pointer_cast<Flow>(flow);
    }

    FlowInbox inbox;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int capacity_;
    int held_ = 0;
    std::deque<std::shared_ptr<NEAppProxyFlow>> taken_;
};

TEST(FlowsUnderLoad, AFlowWaitingLongerThanItsBoundIsDroppedCountedAndLogged) {
    platform::LogCapture capture;
    FlowInbox inbox;
    inbox.decide = [](const std::shared_ptr<NEAppProxyFlow>&) { return false; };
    auto settings = testSettings();
    settings.heldTime = 300ms;
    auto listener = startListener(inbox, settings);
    ASSERT_TRUE(listener);
    Client client(AF_INET, SOCK_DGRAM, 1s);
    ASSERT_TRUE(client.sendTo(query("never-taken"), listener->port()));
    ASSERT_TRUE(eventually([&] { return listener->events().expired == 1; }));
    EXPECT_EQ(listener->events().waited, 1u);
    EXPECT_GE(inbox.offered(), 2u);
    EXPECT_TRUE(eventually([&] { return listener->flowCounts().udp == 0; }));
    EXPECT_FALSE(client.receiveFrom());
    listener->stop();
    const auto messages = capture.messages("DNSFlowListener");
    ASSERT_FALSE(messages.empty());
    std::string all;
    for (const auto& message : messages) all += message + "\n";
    EXPECT_NE(all.find("1 waited for the provider"), std::string::npos) << all;
    EXPECT_NE(all.find("1 dropped after waiting 300 ms"), std::string::npos) << all;
    EXPECT_EQ(all.find("never-taken"), std::string::npos) << "no query contents in the log";
}

TEST(FlowsUnderLoad, NewFlowsBeyondTheKeptMaximumAreDroppedAndCounted) {
    FlowInbox inbox;
    inbox.decide = [](const std::shared_ptr<NEAppProxyFlow>&) { return false; };
    auto settings = testSettings();
    settings.maximumUDPFlows = 2;
    settings.maximumTCPFlows = 1;
    auto listener = startListener(inbox, settings);
    ASSERT_TRUE(listener);
    Client first(AF_INET, SOCK_DGRAM);
    Client second(AF_INET, SOCK_DGRAM);
    Client third(AF_INET, SOCK_DGRAM);
    Client stream(AF_INET, SOCK_STREAM);
    Client secondStream(AF_INET, SOCK_STREAM);
    for (auto* client : {&first, &second, &third}) ASSERT_TRUE(client->sendTo(query("q"), listener->port()));
    ASSERT_TRUE(stream.connect(listener->port()));
    ASSERT_TRUE(secondStream.connect(listener->port()));
    Client::End ended;
    EXPECT_EQ(secondStream.receiveUpTo(1, ended), "");
    EXPECT_NE(ended, Client::End::timeout);
    ASSERT_TRUE(eventually([&] { return listener->events().full == 2; }));
    EXPECT_EQ(listener->flowCounts().udp, 2u);
    EXPECT_EQ(listener->flowCounts().tcp, 1u);
}

TEST(FlowsUnderLoad, DatagramsThatAreNotQueriesAreDroppedWithoutCostingTheFlow) {
    FlowInbox inbox;
    auto listener = startListener(inbox);
    ASSERT_TRUE(listener);
    Client client(AF_INET, SOCK_DGRAM);
    auto response = duskway::test::dnsQuery("answer.test", 1, 7);
    response[2] |= 0x80;  // QR: a response
    ASSERT_TRUE(client.sendTo(query("valid-one"), listener->port()));
    ASSERT_TRUE(client.sendTo(text(response), listener->port()));
    ASSERT_TRUE(client.sendTo("short", listener->port()));
    ASSERT_TRUE(client.sendTo(text(duskway::test::dnsQuery("x.test", 1, 8)).substr(0, 12), listener->port()));
    ASSERT_TRUE(client.sendTo(query("valid-two"), listener->port()));
    auto flow = std::dynamic_pointer_cast<NEAppProxyUDPFlow>(inbox.next());
    ASSERT_TRUE(flow);
    NWEndpoint sender;
    EXPECT_EQ(readDatagrams(*flow, 2, sender), (std::vector<std::string>{"valid-one", "valid-two"}));
    EXPECT_EQ(listener->events().malformed, 3u);
    EXPECT_EQ(inbox.offered(), 1u);
}

// A provider with room for one flow: the first client's flow is answered and
// idle; a second client's flow waits, so the idle one is ended for it.
TEST(FlowsUnderLoad, AnIdleUDPFlowIsEndedForAWaitingOne) {
    SmallProvider provider(1);
    auto settings = testSettings();
    settings.udpLinger = 5s;
    auto listener = startListener(provider.inbox, settings);
    ASSERT_TRUE(listener);
    Client first(AF_INET, SOCK_DGRAM);
    Client second(AF_INET, SOCK_DGRAM);
    ASSERT_TRUE(first.sendTo(query("first"), listener->port()));
    auto flow = provider.nextTaken<NEAppProxyUDPFlow>();
    ASSERT_TRUE(flow);
    auto opened = open(*flow);
    ASSERT_EQ(await(opened), kSucceeded);
    NWEndpoint sender;
    ASSERT_EQ(readDatagrams(*flow, 1, sender), std::vector<std::string>{"first"});
    auto parked = readUDP(*flow);
    ASSERT_TRUE(second.sendTo(query("second"), listener->port()));
    // Something is still owed: the flow is not idle and stays.
    EXPECT_EQ(parked.wait_for(200ms), std::future_status::timeout);
    auto written = writeUDP(*flow, bytes("answer"), sender);
    ASSERT_EQ(await(written), kSucceeded);
    // Answered, and a flow waits: the parked read sees the end at once, not after the linger.
    const auto ended = await(parked, 1s);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(ended->datagrams);
    EXPECT_TRUE(ended->datagrams->empty());
    EXPECT_EQ(listener->events().idleEnded, 1u);
    provider.release(*flow);
    auto next = provider.nextTaken<NEAppProxyUDPFlow>();
    ASSERT_TRUE(next);
    auto reopened = open(*next);
    ASSERT_EQ(await(reopened), kSucceeded);
    EXPECT_EQ(readDatagrams(*next, 1, sender), std::vector<std::string>{"second"});
    EXPECT_EQ(listener->events().expired, 0u);
}

TEST(FlowsUnderLoad, ATCPConnectionWithNoQueryInProgressIsEndedForAWaitingFlow) {
    SmallProvider provider(1);
    auto settings = testSettings();
    auto listener = startListener(provider.inbox, settings);
    ASSERT_TRUE(listener);
    Client stream(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(stream.connect(listener->port()));
    auto flow = provider.nextTaken<NEAppProxyTCPFlow>();
    ASSERT_TRUE(flow);
    auto opened = open(*flow);
    ASSERT_EQ(await(opened), kSucceeded);
    const auto message = query("over-tcp");
    const std::string framedQuery =
        std::string{static_cast<char>(message.size() >> 8), static_cast<char>(message.size() & 0xff)} + message;
    ASSERT_TRUE(stream.sendAll(framedQuery.substr(0, 5)));
    auto firstPart = readTCP(*flow);
    ASSERT_TRUE(await(firstPart));
    // Half a query has been read: in progress, so a waiting flow does not end it.
    auto rest = readTCP(*flow);
    Client datagram(AF_INET, SOCK_DGRAM);
    ASSERT_TRUE(datagram.sendTo(query("waiting"), listener->port()));
    EXPECT_EQ(rest.wait_for(200ms), std::future_status::timeout);
    ASSERT_TRUE(stream.sendAll(framedQuery.substr(5)));
    ASSERT_TRUE(await(rest));
    auto next = readTCP(*flow);
    EXPECT_EQ(next.wait_for(200ms), std::future_status::timeout) << "the query has no answer yet";
    auto written = writeTCP(*flow, bytes(std::string("\0\x02ok", 4)));
    ASSERT_EQ(await(written), kSucceeded);
    // Answered: the read the provider waits on now sees the end of the stream.
    const auto end = await(next, 1s);
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->error);
    ASSERT_TRUE(end->data);
    EXPECT_TRUE(end->data->empty());
    EXPECT_EQ(listener->events().idleEnded, 1u);
    provider.release(*flow);
    Client::End ended;
    EXPECT_EQ(stream.receiveUpTo(100, ended), std::string("\0\x02ok", 4));
    EXPECT_EQ(ended, Client::End::eof);
    EXPECT_TRUE(provider.nextTaken<NEAppProxyUDPFlow>());
}

// User 1 holds both places and has a flow waiting; user 2's flow comes later
// but takes the place user 1 frees, because user 2 holds none.
TEST(FlowsUnderLoad, TheNextPlaceGoesToTheUserHoldingFewestFlows) {
    SmallProvider provider(2);
    auto settings = testSettings();
    // No retry: a retry's offer to user 2 still on its way at the release counts as
    // a place user 2 holds, and the freed place then rightly goes to user 1.
    settings.retryInterval = 1h;
    Client busy(AF_INET, SOCK_DGRAM);
    Client alsoBusy(AF_INET, SOCK_DGRAM);
    Client sameUser(AF_INET, SOCK_DGRAM);
    Client otherUser(AF_INET, SOCK_DGRAM);
    ASSERT_TRUE(otherUser.bindLoopback());
    const auto otherPort = otherUser.local().port();
    settings.owner = [otherPort](const FlowSocketQuery& query) -> std::optional<uid_t> {
        return query.client.port() == otherPort ? 2 : 1;
    };
    auto listener = startListener(provider.inbox, settings);
    ASSERT_TRUE(listener);
    ASSERT_TRUE(busy.sendTo(query("busy"), listener->port()));
    auto held = provider.nextTaken<NEAppProxyUDPFlow>();
    ASSERT_TRUE(alsoBusy.sendTo(query("also-busy"), listener->port()));
    ASSERT_TRUE(held && provider.nextTaken<NEAppProxyUDPFlow>());
    ASSERT_TRUE(sameUser.sendTo(query("same-user"), listener->port()));
    ASSERT_TRUE(eventually([&] { return listener->events().waited == 1; }));
    ASSERT_TRUE(otherUser.sendTo(query("other-user"), listener->port()));
    ASSERT_TRUE(eventually([&] { return listener->events().waited == 2; }));
    provider.release(*held);
    auto next = provider.nextTaken<NEAppProxyUDPFlow>();
    ASSERT_TRUE(next);
    auto opened = open(*next);
    ASSERT_EQ(await(opened), kSucceeded);
    NWEndpoint sender;
    EXPECT_EQ(readDatagrams(*next, 1, sender), std::vector<std::string>{"other-user"});
}

// The retry interval is beyond the test's life, so only the release itself
// can bring the waiting flows in: as many as places were freed.
TEST(FlowsUnderLoad, FreedPlacesGoToWaitingFlowsAtTheRelease) {
    for (const int places : {1, 2}) {
        SCOPED_TRACE(places);
        SmallProvider provider(places);
        auto settings = testSettings();
        settings.retryInterval = 1h;
        auto listener = startListener(provider.inbox, settings);
        ASSERT_TRUE(listener);
        std::vector<std::unique_ptr<Client>> clients;
        std::vector<std::shared_ptr<NEAppProxyUDPFlow>> held;
        for (int i = 0; i < 2 * places; ++i) {
            clients.push_back(std::make_unique<Client>(AF_INET, SOCK_DGRAM));
            ASSERT_TRUE(clients.back()->sendTo(query("client" + std::to_string(i)), listener->port()));
            if (i < places) {
                held.push_back(provider.nextTaken<NEAppProxyUDPFlow>());
                ASSERT_TRUE(held.back());
            }
        }
        ASSERT_TRUE(eventually([&] { return listener->events().waited == static_cast<std::size_t>(places); }));
        const auto offeredBefore = provider.inbox.offered();
        for (auto& flow : held) provider.release(*flow);
        for (int i = 0; i < places; ++i) {
            auto next = provider.nextTaken<NEAppProxyUDPFlow>();
            ASSERT_TRUE(next);
            auto opened = open(*next);
            ASSERT_EQ(await(opened), kSucceeded);
            NWEndpoint sender;
            const auto labels = readDatagrams(*next, 1, sender);
            ASSERT_EQ(labels.size(), 1u);
            EXPECT_GE(labels[0], "client" + std::to_string(places)) << "a flow that waited";
        }
        EXPECT_EQ(provider.inbox.offered(), offeredBefore + static_cast<std::size_t>(places)) << "no offer refused";
    }
}

// However busy it is when it stops (flows arriving, waiting, offered, taken), a stopped
// listener frees its state: the handler it owns goes with it. Each round stops at
// another point of the traffic.
TEST(FlowsUnderLoad, AStoppedListenerFreesItsStateWhateverItWasDoing) {
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        auto token = std::make_shared<int>(round);
        const std::weak_ptr<int> watched = token;
        std::mutex mutex;
        std::vector<std::shared_ptr<NEAppProxyFlow>> taken;
        std::atomic<int> offers{0};
        auto started = DNSFlowListener::start(
            testSettings(), [token = std::move(token), &mutex, &taken, &offers](std::shared_ptr<NEAppProxyFlow> flow) {
                // Every other offer is refused, so refused flows wait and are offered again.
                if (offers.fetch_add(1) % 2 == 0) return false;
                std::lock_guard lock(mutex);
                taken.push_back(std::move(flow));
                return true;
            });
        ASSERT_TRUE(started);
        auto listener = std::move(started).value();
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 6; ++i) {
            clients.push_back(std::make_unique<Client>(i % 2 ? AF_INET6 : AF_INET, SOCK_DGRAM));
            ASSERT_TRUE(clients.back()->sendTo(query("q" + std::to_string(i)), listener->port()));
        }
        for (int i = 0; i < 2; ++i) {
            clients.push_back(std::make_unique<Client>(AF_INET, SOCK_STREAM));
            ASSERT_TRUE(clients.back()->connect(listener->port()));
        }
        ASSERT_TRUE(eventually([&] { return offers.load() >= round % 8; }));
        listener->stop();
        listener.reset();
        {
            std::lock_guard lock(mutex);
            taken.clear();
        }
        EXPECT_TRUE(watched.expired()) << "the listener's state outlived its stop";
    }
}

}  // namespace dns_flow_listener_load_test

/*
 * Drives TCP connections through the listener from both ends: a client socket on one side, the
 * flow taken from the inbox on the other. Bytes the client sends come out of the flow's reads, and
 * the flow's writes reach the client, with message boundaries left to the two-byte length prefix.
 * The tests then cover how a connection ends: by the client, by closing the flow, by a write
 * deadline, by refusal or by stopping the listener. Pending reads and writes must still complete
 * in those endings, so futures are awaited with a bound.
 */
#include <sys/socket.h>

#include <atomic>

#include "tests/PlatformNetworkExtension/flow_listener_fixture.h"

namespace dns_flow_listener_tcp_test {

using namespace flowtest;
using platform::DNSFlowListener;
using platform::NEAppProxyFlowError;

// Null if the inbox gives no flow or one of another type, so callers assert the result before
// using it.
std::shared_ptr<NEAppProxyTCPFlow> nextTCP(FlowInbox& inbox) {
    return std::dynamic_pointer_cast<NEAppProxyTCPFlow>(inbox.next());
}

// Adds the length prefix of DNS over TCP, high byte first: "query" becomes 00 05 and five letters,
// 7 bytes in all. The message must not exceed 65535 bytes, or the prefix loses its upper bits.
std::string framed(const std::string& message) {
    std::string out;
    out.push_back(static_cast<char>(message.size() >> 8));
    out.push_back(static_cast<char>(message.size() & 0xff));
    return out + message;
}

// Reads from the flow until `count` bytes have come.
std::string readBytes(NEAppProxyTCPFlow& flow, std::size_t count) {
    std::string out;
    // A read may return any part of the stream, so pieces are joined until there are enough. The
    // last piece is kept whole, so the result can be longer than `count`; after a failure it is
    // shorter.
    while (out.size() < count) {
        auto future = readTCP(flow);
        const auto read = await(future);
        if (!read || read->error || !read->data || read->data->empty()) {
            ADD_FAILURE() << "read failed or ended";
            break;
        }
        // The upper bound on one read. The 20015 bytes of queries sent below therefore take at
        // least two.
        EXPECT_LE(read->data->size(), 16384u);
        out += text(*read->data);
    }
    return out;
}

class TCPFlowPerFamily : public ::testing::TestWithParam<int> {};

TEST_P(TCPFlowPerFamily, FramedQueriesInAnswersOutAndEndOfStreamIsAnEmptyRead) {
    FlowInbox inbox;
    auto listener = startListener(inbox);
    ASSERT_TRUE(listener);
    Client client(GetParam(), SOCK_STREAM);
    ASSERT_TRUE(client.connect(listener->port()));
    const std::string queries = framed("first-query") + framed(std::string(20000, 'q'));
    ASSERT_TRUE(client.sendAll(queries));

    auto flow = nextTCP(inbox);
    ASSERT_TRUE(flow);
    auto opened = open(*flow);
    ASSERT_EQ(await(opened), kSucceeded);
    EXPECT_EQ(readBytes(*flow, queries.size()), queries);
    // 65535 is the largest length the prefix can express. With the short answer before it, a
    // single write carries 14 + 65537 = 65551 bytes.
    const std::string answers = framed("first-answer") + framed(std::string(65535, 'a'));
    auto written = writeTCP(*flow, bytes(answers));
    EXPECT_EQ(await(written), kSucceeded);
    Client::End ended;
    EXPECT_EQ(client.receiveUpTo(answers.size(), ended), answers);

    ::shutdown(client.fd(), SHUT_WR);
    // The client has shut down just its sending side. The flow sees that as data that is present
    // but empty, with no error, which tells it apart from a failed read.
    auto end = readTCP(*flow);
    const auto read = await(end);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->error);
    ASSERT_TRUE(read->data);
    EXPECT_TRUE(read->data->empty());
}

INSTANTIATE_TEST_SUITE_P(Families, TCPFlowPerFamily, ::testing::Values(AF_INET, AF_INET6));

TEST(TCPFlows, CloseGivesTheClientEndOfStreamAfterTheLastAnswerNotAReset) {
    FlowInbox inbox;
    auto listener = startListener(inbox);
    ASSERT_TRUE(listener);
    Client client(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(client.connect(listener->port()));
    auto flow = nextTCP(inbox);
    ASSERT_TRUE(flow);
    ASSERT_TRUE(client.sendAll(framed("query")));
    EXPECT_EQ(readBytes(*flow, 7), framed("query"));
    // Input the flow never reads: closing over it would make the kernel reset.
    ASSERT_TRUE(client.sendAll(std::string(3000, 'x')));
    auto written = writeTCP(*flow, bytes(framed("last-answer")));
    EXPECT_EQ(await(written), kSucceeded);
    flow->closeReadWithError(std::nullopt);
    flow->closeWriteWithError(std::nullopt);

    Client::End ended;
    // The limit of 1000 is well above the 13 bytes of the answer, so the client goes on receiving
    // until the stream ends and the kind of end can be checked.
    EXPECT_EQ(client.receiveUpTo(1000, ended), framed("last-answer"));
    EXPECT_EQ(ended, Client::End::eof);
    ::shutdown(client.fd(), SHUT_WR);
    EXPECT_TRUE(eventually([&] { return listener->flowCounts().tcp == 0; }));
}

TEST(TCPFlows, AClientThatNeverReadsFailsOnlyItsOwnWriteWithinTheDeadline) {
    FlowInbox inbox;
    auto listener = startListener(inbox);
    ASSERT_TRUE(listener);
    Client stalled(AF_INET, SOCK_STREAM);
    // Set before connecting, because the receive buffer shapes the window TCP offers in the
    // handshake. A small one makes the writes stall sooner.
    const int small = 4096;
    ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(stalled.connect(listener->port()));
    auto stalledFlow = nextTCP(inbox);
    Client healthy(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(healthy.connect(listener->port()));
    auto healthyFlow = nextTCP(inbox);
    ASSERT_TRUE(stalledFlow && healthyFlow);

    // Fill the kernel's buffers until one write can no longer complete.
    NEFlowError failure;
    const auto started = std::chrono::steady_clock::now();
    // At most 200 writes of 65537 bytes, about 13 MB. An empty outer result means the write never
    // reported back; an empty inner one means it succeeded, and the loop goes on.
    for (int i = 0; i < 200 && !failure; ++i) {
        auto written = writeTCP(*stalledFlow, NEFlowData(65537, 0x5a));
        const auto result = await(written);
        ASSERT_TRUE(result) << "a write outlived the layer's deadline";
        failure = *result;
    }
    EXPECT_EQ(failure, NEFlowError(NEAppProxyFlowError::timedOut));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    auto after = writeTCP(*stalledFlow, bytes("more"));
    // A timed-out write leaves the flow unusable for writing. The fallback value stands for
    // success, so a write that never completes fails this check too.
    EXPECT_TRUE(await(after).value_or(std::nullopt));

    auto written = writeTCP(*healthyFlow, bytes(framed("answer")));
    EXPECT_EQ(await(written), kSucceeded);
    Client::End ended;
    EXPECT_EQ(healthy.receiveUpTo(8, ended), framed("answer"));
}

TEST(TCPFlows, PendingReadAndWriteStillCompleteAsFailuresAfterClose) {
    FlowInbox inbox;
    auto listener = startListener(inbox);
    ASSERT_TRUE(listener);
    Client client(AF_INET, SOCK_STREAM);
    const int small = 4096;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(client.connect(listener->port()));
    auto flow = nextTCP(inbox);
    ASSERT_TRUE(flow);
    auto read = readTCP(*flow);
    auto big = writeTCP(*flow, NEFlowData(4 * 1024 * 1024, 0x5a));
    // With the client not reading, 4 MiB is more than the buffers take. This confirms that the
    // write is still pending when the close comes.
    EXPECT_EQ(big.wait_for(100ms), std::future_status::timeout);
    flow->closeReadWithError(std::nullopt);
    flow->closeWriteWithError(std::nullopt);
    const auto readResult = await(read);
    ASSERT_TRUE(readResult);
    // Closing locally gives the pending read an error, unlike the empty read that follows the
    // client's own end of stream.
    EXPECT_TRUE(readResult->error);
    const auto writeResult = await(big, 1s);
    ASSERT_TRUE(writeResult) << "the close left a write unreported";
    EXPECT_TRUE(*writeResult);
}

TEST(TCPFlows, AtMostTheLimitOfConnectionsIsOfferedAtOnce) {
    FlowInbox inbox;
    auto settings = testSettings();
    settings.maximumTCPFlows = 16;
    auto listener = startListener(inbox, settings);
    ASSERT_TRUE(listener);
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::shared_ptr<NEAppProxyTCPFlow>> flows;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(std::make_unique<Client>(AF_INET, SOCK_STREAM));
        ASSERT_TRUE(clients.back()->connect(listener->port()));
        // Waiting for the flow before the next connect makes sure that the earlier connections
        // hold their slots when the extra one arrives.
        flows.push_back(nextTCP(inbox));
        ASSERT_TRUE(flows.back());
    }
    Client extra(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(extra.connect(listener->port()));
    Client::End ended;
    // The kernel completes the connect before the listener can turn it away, so the refusal shows
    // as an early end without data. Whether that is an end of stream or a reset is left open;
    // waiting in vain is not accepted.
    EXPECT_EQ(extra.receiveUpTo(1, ended), "");
    EXPECT_NE(ended, Client::End::timeout);
    EXPECT_EQ(inbox.offered(), 16u);
    EXPECT_EQ(listener->flowCounts().tcp, 16u);

    // A slot freed by a finished flow takes the next connection.
    flows.front()->closeReadWithError(std::nullopt);
    flows.front()->closeWriteWithError(std::nullopt);
    clients.front().reset();
    // The count has to drop before the next client connects, or that connection could still meet a
    // full listener and be dropped.
    ASSERT_TRUE(eventually([&] { return listener->flowCounts().tcp == 15; }));
    Client next(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(next.connect(listener->port()));
    EXPECT_TRUE(nextTCP(inbox));
}

TEST(TCPFlows, AConnectionRefusedUntilItsWaitEndsIsClosedUnanswered) {
    FlowInbox inbox;
    inbox.decide = [](const std::shared_ptr<NEAppProxyFlow>&) { return false; };
    auto settings = testSettings();
    settings.heldTime = 300ms;
    auto listener = startListener(inbox, settings);
    ASSERT_TRUE(listener);
    Client client(AF_INET6, SOCK_STREAM);
    ASSERT_TRUE(client.connect(listener->port()));
    ASSERT_TRUE(client.sendAll(framed("query")));
    Client::End ended;
    EXPECT_EQ(client.receiveUpTo(100, ended), "");
    // The query was never read by a flow, yet the client must see an orderly end of stream and not
    // a reset.
    EXPECT_EQ(ended, Client::End::eof);
    // Two or more offers show that a refused connection is offered again while its 300 ms last.
    EXPECT_GE(inbox.offered(), 2u);
    EXPECT_EQ(listener->events().expired, 1u);
}

TEST(TCPFlows, OpenCanBeMadeToFail) {
    FlowInbox inbox;
    auto settings = testSettings();
    settings.failOpen = true;
    auto listener = startListener(inbox, settings);
    ASSERT_TRUE(listener);
    Client client(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(client.connect(listener->port()));
    auto flow = nextTCP(inbox);
    ASSERT_TRUE(flow);
    auto opened = open(*flow);
    EXPECT_TRUE(await(opened).value_or(std::nullopt));
}

TEST(TCPFlows, StopFailsPendingReadsAndClosesConnections) {
    FlowInbox inbox;
    auto listener = startListener(inbox);
    ASSERT_TRUE(listener);
    Client client(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(client.connect(listener->port()));
    auto flow = nextTCP(inbox);
    ASSERT_TRUE(flow);
    auto read = readTCP(*flow);
    listener->stop();
    const auto result = await(read);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->error);
    auto later = writeTCP(*flow, bytes("late"));
    // A zero wait: after the stop, a write has to be reported as failed by the time the call
    // returns, with nothing left to complete it later.
    ASSERT_EQ(later.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(later.get());
    Client::End ended;
    EXPECT_EQ(client.receiveUpTo(1, ended), "");
    EXPECT_NE(ended, Client::End::timeout);
}

}  // namespace dns_flow_listener_tcp_test

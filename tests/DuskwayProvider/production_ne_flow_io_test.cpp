/*
 * Checks the adapter that ProductionNEFlowIO::make puts around an app-proxy flow, first against
 * scripted fakes and then over loopback sockets. The UDP and TCP fakes finish their calls before
 * returning and note them in a shared Record, so a test can compare results and call order
 * straight away without waiting. The last test joins the listener, the adapter and the pump: the
 * listener's handler wraps an incoming flow, a serial queue owns the pumps, and promises bring
 * queries and flow ends back to the test thread.
 */
#include "DuskwayProvider/ProductionNEFlowIO.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "DuskwayProvider/ProductionFlowPump.h"
#include "Platform/Dispatch/DispatchSerialQueue.h"
#include "Platform/NetworkExtension/DNSFlowListener.h"
#include "tests/PlatformNetworkExtension/flow_listener_fixture.h"

namespace production_ne_flow_io_test {

using duskway::FlowBytes;
using duskway::ProductionNEFlowIO;
using platform::NEAppProxyFlowError;
using platform::NEFlowCompletion;
using platform::NEFlowData;
using platform::NEFlowError;
using platform::NWEndpoint;

// Flows that complete every call at once with a scripted error, and record the closes.
struct Record {
    // Entries stand in call order across all the fakes that share the Record, so an index counts
    // the calls of the UDP and the TCP flow together.
    std::vector<std::string> calls;
    // An empty error means success. The fakes hand the same value to each completion, so one
    // assignment scripts the outcome of a whole test.
    NEFlowError error;
};

// Keeps the Record by reference, so a test must declare the Record before the flow and its
// adapter.
class FakeUDPFlow final : public platform::NEAppProxyUDPFlow {
public:
    explicit FakeUDPFlow(Record& record) : record_(record) {}
    void openWithLocalEndpoint(std::optional<NWEndpoint> local, NEFlowCompletion done) override {
        record_.calls.push_back(local ? "open with endpoint" : "open");
        done(record_.error);
    }
    void readDatagrams(ReadCompletion done) override {
        record_.calls.push_back("readDatagrams");
        // The datagram and its sender go along even when an error is scripted, which lets a test
        // see that a failed read still delivers its data.
        done(std::vector<NEFlowData>{NEFlowData(12, 1)}, std::vector<NWEndpoint>{*NWEndpoint::numeric("::1", 5)},
             record_.error);
    }
    void writeDatagrams(std::vector<NEFlowData> datagrams, std::vector<NWEndpoint> endpoints,
                        NEFlowCompletion done) override {
        // Notes the batch size but only the first endpoint; at(0) throws on an empty endpoint
        // list, so such a write would not pass unnoticed.
        record_.calls.push_back("writeDatagrams " + std::to_string(datagrams.size()) + " to " +
                                endpoints.at(0).description());
        done(record_.error);
    }
    // The exclamation mark shows that the close carried an error, so comparing with the plain name
    // also proves that none was passed.
    void closeReadWithError(NEFlowError error) override { record_.calls.push_back(error ? "closeRead!" : "closeRead"); }
    void closeWriteWithError(NEFlowError error) override {
        record_.calls.push_back(error ? "closeWrite!" : "closeWrite");
    }

private:
    Record& record_;
};

class FakeTCPFlow final : public platform::NEAppProxyTCPFlow {
public:
    explicit FakeTCPFlow(Record& record) : record_(record) {}
    void openWithLocalEndpoint(std::optional<NWEndpoint>, NEFlowCompletion done) override {
        record_.calls.push_back("open");
        done(record_.error);
    }
    void readData(ReadCompletion done) override {
        record_.calls.push_back("readData");
        // As in the UDP fake, the three bytes are delivered beside the error rather than replaced
        // by it.
        done(NEFlowData(3, 2), record_.error);
    }
    void writeData(NEFlowData data, NEFlowCompletion done) override {
        record_.calls.push_back("writeData " + std::to_string(data.size()));
        done(record_.error);
    }
    void closeReadWithError(NEFlowError) override { record_.calls.push_back("closeRead"); }
    void closeWriteWithError(NEFlowError) override { record_.calls.push_back("closeWrite"); }

private:
    Record& record_;
};

// Some other kind of app-proxy flow.
class OtherFlow final : public platform::NEAppProxyFlow {
public:
    void closeReadWithError(NEFlowError) override {}
    void closeWriteWithError(NEFlowError) override {}
};

TEST(ProductionNEFlowIO, OnlyUDPAndTCPFlowsGetAnAdapter) {
    Record record;
    EXPECT_FALSE(ProductionNEFlowIO::make(std::make_shared<OtherFlow>()));
    // A null flow gets the same refusal as a flow of an unknown kind, so callers need just one
    // check on the result.
    EXPECT_FALSE(ProductionNEFlowIO::make(nullptr));
    const auto udp = ProductionNEFlowIO::make(std::make_shared<FakeUDPFlow>(record));
    const auto tcp = ProductionNEFlowIO::make(std::make_shared<FakeTCPFlow>(record));
    ASSERT_TRUE(udp && tcp);
    EXPECT_TRUE(udp->isUDP());
    EXPECT_FALSE(tcp->isUDP());
}

TEST(ProductionNEFlowIO, ErrorsBecomeFailuresAndDataPassesThrough) {
    // Runs the same calls twice, once with no error and once with peerReset, so the two rounds may
    // differ only in the reported success.
    for (const NEFlowError error : {NEFlowError{}, NEFlowError{NEAppProxyFlowError::peerReset}}) {
        Record record;
        record.error = error;
        const bool success = !error;
        auto udp = ProductionNEFlowIO::make(std::make_shared<FakeUDPFlow>(record));
        auto tcp = ProductionNEFlowIO::make(std::make_shared<FakeTCPFlow>(record));
        std::vector<bool> results;
        const auto note = [&](bool ok) { results.push_back(ok); };
        udp->open(note);
        tcp->open(note);
        udp->writeUDP(FlowBytes(20), *NWEndpoint::numeric("127.0.0.1", 9), note);
        tcp->writeTCP(FlowBytes(30), note);
        // The fakes complete inside the call, so both opens and both writes have already added
        // their result here, four in all.
        EXPECT_EQ(results, std::vector<bool>(4, success));

        std::size_t datagrams = 0;
        udp->readUDP([&](auto data, auto senders, bool ok) {
            EXPECT_EQ(ok, success);
            // Holds in the failing round too: the adapter passes on what the flow delivered and
            // reports the error only through ok.
            ASSERT_TRUE(data && senders);
            datagrams = data->size();
            EXPECT_EQ(senders->at(0), *NWEndpoint::numeric("::1", 5));
        });
        EXPECT_EQ(datagrams, 1u);
        std::size_t bytes = 0;
        tcp->readTCP([&](auto data, bool ok) {
            EXPECT_EQ(ok, success);
            bytes = data ? data->size() : 0;
        });
        EXPECT_EQ(bytes, 3u);
        // Entries 0 and 1 are the two opens, so entry 2 is the UDP write. It shows that the
        // adapter turns a single payload into a batch of one datagram with its endpoint.
        EXPECT_EQ(record.calls[2], "writeDatagrams 1 to 127.0.0.1:9");
    }
}

TEST(ProductionNEFlowIO, CallsOfTheWrongKindFailAtOnceWithoutReachingTheFlow) {
    Record record;
    auto udp = ProductionNEFlowIO::make(std::make_shared<FakeUDPFlow>(record));
    auto tcp = ProductionNEFlowIO::make(std::make_shared<FakeTCPFlow>(record));
    int failures = 0;
    // Adds one only when the data is missing and the call failed, so a wrong-kind read that
    // returned an empty buffer would leave the total below four.
    udp->readTCP([&](auto data, bool ok) { failures += !data && !ok; });
    udp->writeTCP(FlowBytes(1), [&](bool ok) { failures += !ok; });
    tcp->readUDP([&](auto data, auto senders, bool ok) { failures += !data && !senders && !ok; });
    tcp->writeUDP(FlowBytes(1), NWEndpoint(), [&](bool ok) { failures += !ok; });
    EXPECT_EQ(failures, 4);
    EXPECT_TRUE(record.calls.empty());
}

TEST(ProductionNEFlowIO, CloseEndsReadingThenWritingWithoutAnError) {
    Record record;
    ProductionNEFlowIO::make(std::make_shared<FakeUDPFlow>(record))->close();
    EXPECT_EQ(record.calls, (std::vector<std::string>{"closeRead", "closeWrite"}));
}

// The pump over real loopback flows: a query in, its answer out, per kind.
TEST(ProductionNEFlowIO, PumpsCarryQueriesAndAnswersOverLoopbackFlows) {
    using Pump = duskway::ProductionFlowPump;
    auto queue = std::make_shared<platform::DispatchSerialQueue>("flow-pump-test");
    std::vector<std::shared_ptr<Pump>> pumps;
    std::promise<std::pair<std::shared_ptr<Pump>, std::optional<platform::Uuid>>> udpQuery;
    std::promise<std::shared_ptr<Pump>> tcpQuery;
    std::promise<void> udpEnded;
    std::promise<void> tcpEnded;

    // The handler returns whether it took the flow. It captures the test's locals by reference,
    // which is why the listener is stopped before they go out of scope.
    auto started = platform::DNSFlowListener::start(flowtest::testSettings(), [&](auto flow) {
        auto io = ProductionNEFlowIO::make(flow);
        if (!io) return false;
        bool taken = false;
        // Read before io is moved into the pump, since the end callback needs the kind later.
        const bool isUDP = io->isUDP();
        // Waiting for the block means that the pump is started on its own queue and taken is
        // settled before the handler returns.
        queue->sync([&] {
            auto pump = std::make_shared<Pump>(std::move(io), queue);
            pumps.push_back(pump);
            // The callbacks get a weak pointer, because a strong one would let the pump's own
            // callbacks keep it alive. The pumps vector is the owner.
            std::weak_ptr<Pump> weak = pump;
            pump->start(
                [&, weak](std::vector<Pump::Datagram> batch) {
                    // A promise takes one value and throws on a second, so the test sends exactly
                    // one query of each kind. The endpoint key travels along because the answer
                    // must name it.
                    udpQuery.set_value({weak.lock(), batch.at(0).endpoint});
                    return Pump::Admission::accepted;
                },
                [&, weak](FlowBytes) {
                    tcpQuery.set_value(weak.lock());
                    return Pump::Admission::accepted;
                },
                [&, isUDP] { (isUDP ? udpEnded : tcpEnded).set_value(); });
            taken = true;
        });
        return taken;
    });
    ASSERT_TRUE(started);
    auto& listener = *started;

    flowtest::Client udp(AF_INET, SOCK_DGRAM);
    ASSERT_TRUE(udp.sendTo(flowtest::query("a-dns-query-of-some-length"), listener->port()));
    auto udpFuture = udpQuery.get_future();
    ASSERT_EQ(udpFuture.wait_for(flowtest::kDeadline), std::future_status::ready);
    auto [udpPump, key] = udpFuture.get();
    std::promise<bool> udpWritten;
    // The flow reports the answer inside its write; the pump still reports later, on the queue.
    auto returned = std::make_shared<bool>(false);
    queue->async([&, pump = udpPump, key = key, returned] {
        pump->write(flowtest::bytes("the-udp-answer"), key, [&, returned](bool ok) {
            // The flag is set right after write returns, so it would still be false if the
            // callback ran inside the call.
            EXPECT_TRUE(*returned);
            EXPECT_TRUE(queue->isCurrent());
            udpWritten.set_value(ok);
        });
        *returned = true;
    });
    EXPECT_TRUE(udpWritten.get_future().get());
    const auto reply = udp.receiveFrom();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first, "the-udp-answer");
    // Answered and quiet: the flow ends itself, and the pump reports the end.
    EXPECT_EQ(udpEnded.get_future().wait_for(flowtest::kDeadline), std::future_status::ready);

    flowtest::Client tcp(AF_INET6, SOCK_STREAM);
    ASSERT_TRUE(tcp.connect(listener->port()));
    ASSERT_TRUE(tcp.sendAll("framed-query"));
    auto tcpFuture = tcpQuery.get_future();
    ASSERT_EQ(tcpFuture.wait_for(flowtest::kDeadline), std::future_status::ready);
    auto tcpPump = tcpFuture.get();
    std::promise<bool> tcpWritten;
    queue->async([&, pump = tcpPump] {
        // A stream has a single peer, so the answer needs no endpoint key.
        pump->write(flowtest::bytes("framed-answer"), std::nullopt, [&](bool ok) { tcpWritten.set_value(ok); });
    });
    EXPECT_TRUE(tcpWritten.get_future().get());
    flowtest::Client::End end;
    // 13 is the length of "framed-answer", so this reads the whole answer and leaves nothing for
    // the check on end of stream.
    EXPECT_EQ(tcp.receiveUpTo(13, end), "framed-answer");
    // The client's end of stream ends the flow, and the pump's close reaches it as end of stream.
    ::shutdown(tcp.fd(), SHUT_WR);
    EXPECT_EQ(tcpEnded.get_future().wait_for(flowtest::kDeadline), std::future_status::ready);
    EXPECT_EQ(tcp.receiveUpTo(1, end), "");
    EXPECT_EQ(end, flowtest::Client::End::eof);

    listener->stop();
    // The vector is touched only on the queue, here as in the handler, so it needs no lock.
    queue->sync([&] { pumps.clear(); });
}

}  // namespace production_ne_flow_io_test

/*
 * Drives the flow coordinator step by step with a scripted core, fake transports, a clock set by
 * hand and queues run by hand, so each test picks the moment of an answer, a write report or a
 * tick. A query enters through receiveUDP or receiveTCP and passes through the real runtime owner
 * to ScriptedABI, which keeps its callback. Calling that callback and then settle() carries the
 * answer to a transport write, and reporting the write, again followed by settle(), frees the
 * query's place. Tests of single rules come first, then a seeded random run that checks the
 * accounting after each step, then death tests for the limits.
 */
#include "DuskwayProvider/ProviderFlowCoordinator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "DuskwayProvider/ProviderRuntimeOwner.h"
#include "Platform/DNS/Message.h"
#include "Platform/Dispatch/ManualDispatchQueue.h"
#include "Platform/Log/Log.h"
#include "tests/support/FakeFlowTransport.h"
#include "tests/support/ManualClock.h"

namespace duskway {
namespace provider_flow_coordinator_test {

using test::FakeFlowTransport;
using Coordinator = ProviderFlowCoordinator;
using Admission = Coordinator::Admission;
using Kind = Coordinator::Kind;
using FlowID = Coordinator::FlowID;
using Datagram = Coordinator::Datagram;
using Limits = Coordinator::Limits;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kHandle = 7;
// make() gives the owner this generation, and the scripted callbacks hand the same one back with
// each result, so the two have to agree.
constexpr std::uint64_t kGeneration = 3;

// A resolver core behind the real runtime owner whose every step the test
// drives: it records each submission and answers, fails or stops only when told.
class ScriptedABI final : public ProviderRuntimeABI {
public:
    // What is needed to call back later: the context and the request number have to be returned
    // exactly as they were exchanged at the submission.
    struct Submitted {
        std::uintptr_t context = 0;
        std::uint64_t request = 0;
        Bytes wire;
        ResponseCallback callback;
    };

    // Requests are numbered from 1, and a refused one leaves `request` at 0. A refusal is counted
    // in `refused` but not added to `submitted`, so an index into `submitted` is the order of
    // admission.
    std::int32_t submit(std::uint64_t, std::span<const std::uint8_t> wire, std::uintptr_t context,
                        ResponseCallback callback, std::uint64_t& request) override {
        request = 0;
        // The count of admitted queries is the number the next one would get. With
        // refuseAtAdmitted = 1 the first query passes at size 0 and the second is refused at size
        // 1. The reset comes before the return, so the query after that is admitted again.
        if (refuseAtAdmitted && *refuseAtAdmitted == submitted.size()) {
            refuseAtAdmitted.reset();
            ++refused;
            return refuseCode;
        }
        request = ++lastRequest;
        // The bytes are copied because the span only borrows them from the caller.
        submitted.push_back({context, request, Bytes(wire.begin(), wire.end()), std::move(callback)});
        return 0;
    }
    // Only notes the request. Its callback is still to come, so a cancelled query stays with the
    // runtime until the test calls answer(), fail() or stop().
    std::int32_t cancel(std::uint64_t, std::uint64_t request) override {
        cancelled.push_back(request);
        return 0;
    }
    // A refused shutdown keeps neither the context nor the callback, but it is still counted in
    // shutdownCalls.
    std::int32_t shutdown(std::uint64_t, std::uintptr_t context, StoppedCallback callback) override {
        ++shutdownCalls;
        if (shutdownStatus != 0) return shutdownStatus;
        stoppedContext = context;
        stopped = std::move(callback);
        return 0;
    }

    // Calls back at once on the test's thread. The coordinator takes the result from a queue, so a
    // test has to call settle() before it looks for a write. An index beyond the submissions
    // throws.
    void answer(std::size_t index, const Bytes& wire) {
        const auto& s = submitted.at(index);
        s.callback(s.context, s.request, kGeneration, 0, 1, wire.data(), static_cast<std::int64_t>(wire.size()));
    }
    // Reports a result without bytes: an error code, a null pointer and length 0. The tests also
    // use it to bring back a query that was cancelled before.
    void fail(std::size_t index, std::int32_t code) {
        const auto& s = submitted.at(index);
        s.callback(s.context, s.request, kGeneration, code, 0, nullptr, 0);
    }
    // Needs an earlier shutdown that returned 0, since only then is there a callback to call.
    void stop() { stopped(stoppedContext); }

    // Refuses the submission that would be admitted as number `refuseAtAdmitted` (from 0), once.
    std::optional<std::size_t> refuseAtAdmitted;
    std::int32_t refuseCode = 4;
    std::size_t refused = 0;
    std::int32_t shutdownStatus = 0;
    std::vector<Submitted> submitted;
    std::vector<std::uint64_t> cancelled;
    std::uint64_t lastRequest = 0;
    int shutdownCalls = 0;
    std::uintptr_t stoppedContext = 0;
    StoppedCallback stopped;
};

Bytes message(std::size_t size, std::uint8_t fill) { return Bytes(size, fill); }

// A TCP stream carrying `messages`, each behind its two-byte length.
Bytes framed(const std::vector<Bytes>& messages) {
    Bytes out;
    for (const auto& m : messages) {
        // The length goes high byte first: a message of 300 bytes, 0x012C, gets the prefix 01 2C.
        out.push_back(static_cast<std::uint8_t>(m.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(m.size() & 0xff));
        out.insert(out.end(), m.begin(), m.end());
    }
    return out;
}

class ProviderFlowCoordinatorTest : public ::testing::Test {
public:
    void SetUp() override { make(); }

    // May be called again within a test to start over with other limits. The new owner and
    // coordinator share the old queues, clock and ABI, and neither `transports` nor abi->submitted
    // is emptied, so indices into both go on counting.
    void make(Limits limits = {}) {
        // The owner's budgets are fixed here and don't follow `limits`, so a test that lowers a
        // limit tests the coordinator's own bound and not the owner's.
        owner =
            ProviderRuntimeOwner::make(abi, kHandle, kGeneration, 16, 262'144, 1'048'576, {ownerQueue, watchdogQueue});
        coordinator = Coordinator::make(owner, limits, queue, clock.function());
    }

    // Records each transport, so transports[n] belongs to the nth call of open() since the test
    // began. Flows opened directly on the coordinator aren't recorded. A refusal fails the test
    // and gives back an empty id.
    FlowID open(Kind kind, std::shared_ptr<FakeFlowTransport> transport = nullptr) {
        if (!transport) transport = std::make_shared<FakeFlowTransport>();
        auto id = coordinator->open(transport, kind);
        EXPECT_TRUE(id.has_value());
        transports.push_back(transport);
        return id.value_or(FlowID{});
    }

    // The endpoint is random, so that a test can tell from a write alone which datagram it
    // answers.
    Datagram datagram(std::size_t size, std::uint8_t fill = 0x11) {
        return Datagram{message(size, fill), platform::Uuid::random()};
    }

    // Datagram i is filled with i + 1, which makes the queries of one batch distinct.
    std::vector<Datagram> batch(std::size_t count, std::size_t size = 32) {
        std::vector<Datagram> out;
        for (std::size_t i = 0; i < count; ++i) out.push_back(datagram(size, static_cast<std::uint8_t>(i + 1)));
        return out;
    }

    // Runs both queues until neither has work left.
    void settle() {
        // The sum makes both queues run on each pass; with || the second would be skipped whenever
        // the first had work. Either can give the other something to do, so the loop needs a pass
        // in which both are empty. The watchdog queue isn't run.
        while (ownerQueue->runReady() + queue->runReady() > 0) {
        }
    }

    ProviderQueryStatistics stats() { return coordinator->queryStatistics().value(); }

    // Starts at 100, which is the time the deadlines in these tests count from: idle flows end at
    // 160, queries at 130, writes at 105 and flows at 700, unless a test moves the start.
    testing::ManualClock clock{100};
    std::shared_ptr<platform::ManualDispatchQueue> queue = std::make_shared<platform::ManualDispatchQueue>();
    std::shared_ptr<platform::ManualDispatchQueue> ownerQueue = std::make_shared<platform::ManualDispatchQueue>();
    std::shared_ptr<platform::ManualDispatchQueue> watchdogQueue = std::make_shared<platform::ManualDispatchQueue>();
    std::shared_ptr<ScriptedABI> abi = std::make_shared<ScriptedABI>();
    std::shared_ptr<ProviderRuntimeOwner> owner;
    std::shared_ptr<Coordinator> coordinator;
    std::vector<std::shared_ptr<FakeFlowTransport>> transports;
};

// ---- flows and admission ----

TEST_F(ProviderFlowCoordinatorTest, OpensUpToTheFlowLimitAndForgetsClosedFlows) {
    std::vector<FlowID> ids;
    // Both kinds are mixed because they share the one limit of 32.
    for (int i = 0; i < 32; ++i) ids.push_back(open(i % 2 ? Kind::tcp : Kind::udp));
    EXPECT_FALSE(coordinator->open(std::make_shared<FakeFlowTransport>(), Kind::udp).has_value());
    EXPECT_EQ(coordinator->snapshot().flows, 32);

    coordinator->close(ids[5]);
    EXPECT_FALSE(coordinator->contains(ids[5]));
    EXPECT_EQ(transports[5]->closeCalls, 1);
    // Closing a flow that is gone, or an empty id, does nothing: the transport isn't closed a
    // second time and the neighbouring flow stays.
    coordinator->close(ids[5]);
    coordinator->close(FlowID{});
    EXPECT_EQ(transports[5]->closeCalls, 1);
    EXPECT_TRUE(coordinator->contains(ids[6]));
    // The place of the closed flow can be used again.
    EXPECT_TRUE(coordinator->open(std::make_shared<FakeFlowTransport>(), Kind::udp).has_value());
}

TEST_F(ProviderFlowCoordinatorTest, MalformedUDPBatchesAreInvalidAndDoNotCountAsActivity) {
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;
    };
    // A batch holds one to four datagrams of 12 to 65,535 bytes. In the third case the first
    // datagram is fine and the second is one byte short, so one bad datagram spoils the batch.
    const Case cases[] = {
        {"empty", {}}, {"five", {32, 32, 32, 32, 32}}, {"11 bytes", {32, 11}}, {"65,536 bytes", {65'536}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock goes back before a new coordinator is made. The old one would take 100 after
        // 160 as a clock running backward.
        clock.set(100);
        make();
        const auto flow = open(Kind::udp);
        clock.set(150);
        std::vector<Datagram> input;
        for (auto size : c.sizes) input.push_back(datagram(size));
        EXPECT_EQ(coordinator->receiveUDP(flow, input), Admission::invalid);
        EXPECT_TRUE(abi->submitted.empty());
        // The flow was opened at 100, so 60 idle seconds end at 160. Had the invalid batch at 150
        // counted as activity, the flow would live until 210.
        clock.set(160);
        coordinator->tick();
        EXPECT_FALSE(coordinator->contains(flow)) << "idle since the open";
    }
}

TEST_F(ProviderFlowCoordinatorTest, BusyBatchesAreRefusedWholeButRefreshActivity) {
    const auto flow = open(Kind::udp);
    ASSERT_EQ(coordinator->receiveUDP(flow, batch(3)), Admission::accepted);
    // One more would fit the flow, two do not: nothing of the batch is taken.
    EXPECT_EQ(coordinator->receiveUDP(flow, batch(2)), Admission::busy);
    EXPECT_EQ(abi->submitted.size(), 3u);
    ASSERT_EQ(coordinator->receiveUDP(flow, batch(1)), Admission::accepted);
    // The flow now holds its four queries, so even a single datagram is refused. Its time is what
    // counts here: it moves the end of the idle time from 160 to 180.
    clock.set(120);
    EXPECT_EQ(coordinator->receiveUDP(flow, batch(1)), Admission::busy);
    // Answer the four so the query deadline does not end the flow first.
    for (std::size_t i = 0; i < 4; ++i) abi->answer(i, message(40, 0xa0));
    settle();
    // Writes go out one at a time, so each report has to be settled before the next write exists
    // to be reported.
    for (std::size_t i = 0; i < 4; ++i) {
        transports[0]->report(i, true);
        settle();
    }
    clock.set(179);
    coordinator->tick();
    EXPECT_TRUE(coordinator->contains(flow)) << "the busy batch at 120 was activity";
    clock.set(180);
    coordinator->tick();
    EXPECT_FALSE(coordinator->contains(flow));
}

TEST_F(ProviderFlowCoordinatorTest, GlobalBudgetsRefuseWholeBatches) {
    // Sixteen jobs over four flows fill the request budget.
    std::vector<FlowID> flows;
    // Each flow may hold four queries, so it takes four flows to fill the sixteen places. The
    // fifth flow is empty and is refused only because of the shared budget.
    for (int i = 0; i < 5; ++i) flows.push_back(open(Kind::udp));
    for (std::size_t i = 0; i < 4; ++i) ASSERT_EQ(coordinator->receiveUDP(flows[i], batch(4)), Admission::accepted);
    EXPECT_EQ(coordinator->receiveUDP(flows[4], batch(1)), Admission::busy);
    EXPECT_EQ(coordinator->snapshot().requests, 16);

    // Query bytes: four of 65,535 leave 4 bytes of the 262,144.
    make();
    const auto big = open(Kind::udp);
    const auto other = open(Kind::udp);
    std::vector<Datagram> large;
    for (int i = 0; i < 4; ++i) large.push_back(datagram(65'535));
    ASSERT_EQ(coordinator->receiveUDP(big, large), Admission::accepted);
    // 262,140 + 12 goes over 262,144 by 8 bytes, while only 4 of the 16 request places are used,
    // so it is the byte budget that refuses. The unchanged figure below shows that a refused query
    // is not charged.
    EXPECT_EQ(coordinator->receiveUDP(other, batch(1, 12)), Admission::busy);
    EXPECT_EQ(coordinator->snapshot().pendingBytes, 262'140);

    // The answer budget bounds jobs even when `requests` would allow more.
    Limits limits;
    // Each query reserves 65,537 bytes, the largest message of 65,535 and its two-byte prefix.
    // This budget is 196,610, while three queries need 196,611, so the third fails by one byte
    // with five request places free.
    limits.requests = 8;
    limits.responseAndWriteBytes = 2 * 65'537 + 65'536;
    make(limits);
    const auto small = open(Kind::udp);
    ASSERT_EQ(coordinator->receiveUDP(small, batch(2)), Admission::accepted);
    EXPECT_EQ(coordinator->receiveUDP(open(Kind::udp), batch(1)), Admission::busy);
}

TEST_F(ProviderFlowCoordinatorTest, IntakeOfTheOtherKindOrUnknownFlowIsClosed) {
    const auto udp = open(Kind::udp);
    const auto tcp = open(Kind::tcp);
    // Here `closed` is only the reply to a call that names the wrong kind or no flow. The flow
    // that was named stays open, as the last two checks show.
    EXPECT_EQ(coordinator->receiveUDP(tcp, batch(1)), Admission::closed);
    EXPECT_EQ(coordinator->receiveTCP(udp, framed({message(20, 1)})), Admission::closed);
    EXPECT_EQ(coordinator->receiveUDP(FlowID{}, batch(1)), Admission::closed);
    EXPECT_EQ(coordinator->receiveTCP(FlowID{}, framed({message(20, 1)})), Admission::closed);
    EXPECT_TRUE(coordinator->contains(udp));
    EXPECT_TRUE(coordinator->contains(tcp));
}

TEST_F(ProviderFlowCoordinatorTest, TCPChunksOutsideTheirSizeAreInvalid) {
    const auto flow = open(Kind::tcp);
    // A chunk has 1 to 16,384 bytes. An empty or oversized one is turned away before any of it is
    // used, so the stream is still in order and the flow can stay open, unlike after a bad length
    // prefix.
    EXPECT_EQ(coordinator->receiveTCP(flow, Bytes{}), Admission::invalid);
    EXPECT_EQ(coordinator->receiveTCP(flow, Bytes(16'385, 0)), Admission::invalid);
    EXPECT_TRUE(coordinator->contains(flow));
    // A length prefix of 11 is no DNS message: the flow ends.
    EXPECT_EQ(coordinator->receiveTCP(flow, Bytes{0x00, 0x0b}), Admission::invalid);
    EXPECT_FALSE(coordinator->contains(flow));
    EXPECT_EQ(transports[0]->closeCalls, 1);
}

TEST_F(ProviderFlowCoordinatorTest, TCPChunkBeyondTheFramerRoomIsBusyWithoutActivity) {
    const auto flow = open(Kind::tcp);
    // A message announcing 65,535 bytes that never completes.
    Bytes start{0xff, 0xff};
    // The two prefix bytes and 16,382 bytes of the body make exactly one chunk of the greatest
    // size.
    start.resize(16'384, 0x33);
    clock.set(110);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(coordinator->receiveTCP(flow, i == 0 ? start : Bytes(16'384, 0x33)), Admission::accepted);
    }
    // The prefix bytes of the unfinished message are counted too, so the figure is the whole
    // 49,152 received.
    EXPECT_EQ(coordinator->snapshot().bufferedTCPBytes, 3 * 16'384);
    clock.set(150);
    // 65,537 - 49,152 = 16,385 left: a full chunk fits, then 1 byte is left.
    ASSERT_EQ(coordinator->receiveTCP(flow, Bytes(16'384, 0x33)), Admission::accepted);
    clock.set(160);
    EXPECT_EQ(coordinator->receiveTCP(flow, Bytes(2, 0x33)), Admission::busy);
    // The last accepted chunk came at 150, so the idle time ends at 210. If the refused chunk at
    // 160 had counted, the flow would stay until 220.
    clock.set(209);
    coordinator->tick();
    EXPECT_TRUE(coordinator->contains(flow));
    clock.set(210);
    coordinator->tick();
    EXPECT_FALSE(coordinator->contains(flow)) << "the busy chunk at 160 was no activity";
}

TEST_F(ProviderFlowCoordinatorTest, TCPMessagesBeyondThePerFlowLimitWaitInOrder) {
    const auto flow = open(Kind::tcp);
    std::vector<Bytes> messages;
    for (int i = 0; i < 6; ++i) messages.push_back(message(20, static_cast<std::uint8_t>(i + 1)));
    ASSERT_EQ(coordinator->receiveTCP(flow, framed(messages)), Admission::accepted);
    ASSERT_EQ(abi->submitted.size(), 4u);
    // Four of the six messages are at the core and two wait. The figure is 2 × 20 = 40, so
    // complete messages are counted without their length prefixes.
    EXPECT_EQ(coordinator->snapshot().bufferedTCPBytes, 40);

    abi->answer(0, message(30, 0xa1));
    settle();
    // The answer alone frees nothing; the report of its write gives up the place, and the fifth
    // message is submitted.
    transports[0]->report(0, true);
    settle();
    ASSERT_EQ(abi->submitted.size(), 5u);
    abi->answer(1, message(30, 0xa2));
    settle();
    transports[0]->report(1, true);
    settle();
    ASSERT_EQ(abi->submitted.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(abi->submitted[i].wire, messages[i]) << i;
    EXPECT_EQ(coordinator->snapshot().bufferedTCPBytes, 0);
}

TEST_F(ProviderFlowCoordinatorTest, RuntimeRefusalMidBatchClosesTheFlow) {
    const auto flow = open(Kind::udp);
    // The core refuses the batch's second query as Busy.
    abi->refuseAtAdmitted = 1;
    EXPECT_EQ(coordinator->receiveUDP(flow, batch(2)), Admission::closed);
    EXPECT_FALSE(coordinator->contains(flow));
    EXPECT_EQ(transports[0]->closeCalls, 1);
    ASSERT_EQ(abi->submitted.size(), 1u);
    // The first query had already gone to the core, so closing the flow has to cancel it there.
    // The refused one has no request to cancel.
    EXPECT_EQ(abi->cancelled, std::vector<std::uint64_t>{abi->submitted[0].request});
    auto s = stats();
    // Both queries count as accepted, the refused one included: 2 = 1 failed + 1 cancelled.
    // Nothing is in flight, although one query still holds budget below.
    EXPECT_EQ(s.accepted, 2);
    EXPECT_EQ(s.failed, 1);
    EXPECT_EQ(s.cancelled, 1);
    EXPECT_EQ(s.inFlight, 0);
    // The cancelled job keeps its budget until the runtime reports it.
    EXPECT_EQ(coordinator->snapshot().requests, 1);
    // Brings the cancelled query back from the core. That releases its budget, but it was already
    // counted as cancelled and must not be counted as failed as well.
    abi->fail(0, 5);
    settle();
    EXPECT_EQ(coordinator->snapshot().requests, 0);
    EXPECT_EQ(coordinator->snapshot().pendingBytes, 0);
    EXPECT_EQ(stats().cancelled, 1);
    EXPECT_EQ(stats().failed, 1);
}

// Answers the oldest query not yet answered and reports every write it starts.
void answerAndWrite(ProviderFlowCoordinatorTest& t, std::size_t index) {
    // `index` is a position in abi->submitted picked by the caller. The query has to be the oldest
    // unanswered one of its flow, since otherwise its answer only waits and no write starts.
    t.abi->answer(index, message(30, 0xee));
    t.settle();
    for (auto& transport : t.transports) {
        for (std::size_t i = 0; i < transport->writes.size(); ++i) {
            // A write reported by an earlier call is skipped, because the list keeps all writes a
            // transport has ever had.
            if (!transport->reported[i]) transport->report(i, true);
        }
    }
    t.settle();
}

// Two TCP flows pipeline more than the shared budget holds; a UDP query that
// waits behind them gets the place after each of them has had one turn.
TEST_F(ProviderFlowCoordinatorTest, WaitingInputOfBothKindsIsAdmittedInTurn) {
    Limits limits;
    // With eight places, two TCP flows of four queries each fill the budget, and each has two more
    // messages waiting in its stream.
    limits.requests = 8;
    make(limits);
    std::vector<Bytes> six;
    for (int i = 0; i < 6; ++i) six.push_back(message(20, static_cast<std::uint8_t>(i + 1)));
    const auto first = open(Kind::tcp);
    const auto second = open(Kind::tcp);
    ASSERT_EQ(coordinator->receiveTCP(first, framed(six)), Admission::accepted);
    ASSERT_EQ(coordinator->receiveTCP(second, framed(six)), Admission::accepted);
    ASSERT_EQ(abi->submitted.size(), 8u);
    const auto udp = open(Kind::udp);
    const auto query = batch(1);
    // The coordinator doesn't keep a refused UDP batch. It remembers that the flow is waiting, and
    // the test has to offer the same query again once the transport is told to resume.
    EXPECT_EQ(coordinator->receiveUDP(udp, query), Admission::busy);

    // Submissions 0 to 3 belong to the first TCP flow and 4 to 7 to the second, so index 0 is the
    // head of the first and index 4 the head of the second.
    answerAndWrite(*this, 0);  // the first TCP flow's head
    ASSERT_EQ(abi->submitted.size(), 9u);
    EXPECT_EQ(abi->submitted[8].wire, six[4]) << "the first TCP flow waited longest";
    answerAndWrite(*this, 4);  // the second's head
    ASSERT_EQ(abi->submitted.size(), 10u);
    EXPECT_EQ(abi->submitted[9].wire, six[4]);
    EXPECT_EQ(transports[2]->resumeCalls, 0);

    // Both TCP flows have had their turn: the next place is the UDP query's.
    answerAndWrite(*this, 1);
    EXPECT_EQ(abi->submitted.size(), 10u) << "the place is kept for the UDP flow";
    EXPECT_EQ(transports[2]->resumeCalls, 1);
    // The bytes are accepted into the flow's buffer, but the message isn't submitted: the free
    // place is held for the UDP flow until it comes back with its query.
    EXPECT_EQ(coordinator->receiveTCP(first, framed({message(20, 9)})), Admission::accepted);
    EXPECT_EQ(abi->submitted.size(), 10u) << "newer TCP input does not overtake it";
    ASSERT_EQ(coordinator->receiveUDP(udp, query), Admission::accepted);
    ASSERT_EQ(abi->submitted.size(), 11u);
    EXPECT_EQ(abi->submitted[10].wire, query[0].wire);
}

// Many UDP clients arrive one after another while four TCP flows pipeline as
// fast as they can: every UDP query is admitted within one round of the TCP flows.
TEST_F(ProviderFlowCoordinatorTest, PipeliningTCPFlowsDoNotStarveUDPClients) {
    std::vector<Bytes> many;
    for (int i = 0; i < 40; ++i) many.push_back(message(20, static_cast<std::uint8_t>(i)));
    std::vector<FlowID> tcp;
    for (int i = 0; i < 4; ++i) {
        tcp.push_back(open(Kind::tcp));
        // Each flow gets 12 messages and may have 4 at the core, so 16 fill the runtime and 8 wait
        // in each stream, 32 in all.
        ASSERT_EQ(coordinator->receiveTCP(tcp.back(), framed({many.begin(), many.begin() + 12})), Admission::accepted);
    }
    ASSERT_EQ(abi->submitted.size(), 16u);
    std::size_t answered = 0;
    for (int client = 0; client < 6; ++client) {
        const auto udp = open(Kind::udp);
        auto& transport = *transports.back();
        const auto query = batch(1);
        ASSERT_EQ(coordinator->receiveUDP(udp, query), Admission::busy);
        int steps = 0;
        while (transport.resumeCalls == 0) {
            // At most five answers may be needed for each client: one turn for each of the four
            // TCP flows and one for the client itself.
            ASSERT_LT(steps++, 5) << "client " << client << " starved";
            // Answers go in submission order, so a later index may be a query of a UDP client
            // already closed below. Its answer causes no write, but it still frees a place.
            answerAndWrite(*this, answered++);
        }
        ASSERT_EQ(coordinator->receiveUDP(udp, query), Admission::accepted) << client;
        // The client leaves with its query unanswered. That query keeps its place at the runtime
        // until its index comes up in the loop, so the pressure stays on.
        coordinator->close(udp);
    }
}

TEST_F(ProviderFlowCoordinatorTest, ATCPFlowWhoseInputEndsGetsItsAnswersThenCloses) {
    const auto flow = open(Kind::tcp);
    ASSERT_EQ(coordinator->receiveTCP(flow, framed({message(20, 1), message(20, 2)})), Admission::accepted);
    // Half of a third message: the end cuts it off, nothing more is asked of it.
    ASSERT_EQ(coordinator->receiveTCP(flow, Bytes{0x00, 0x14, 0x01}), Admission::accepted);
    // The end of input is accepted while two answers are owed. The flow stays open for them, and
    // the three leftover bytes of the unfinished message neither keep it open nor fail it.
    EXPECT_EQ(coordinator->endTCPInput(flow), Admission::accepted);
    EXPECT_TRUE(coordinator->contains(flow));
    answerAndWrite(*this, 0);
    EXPECT_TRUE(coordinator->contains(flow)) << "one answer is still owed";
    EXPECT_EQ(transports[0]->closeCalls, 0);
    answerAndWrite(*this, 1);
    // The last owed write closes the flow without a further call, and both queries count as
    // written, not cancelled.
    EXPECT_FALSE(coordinator->contains(flow));
    EXPECT_EQ(transports[0]->closeCalls, 1);
    EXPECT_EQ(transports[0]->writes.size(), 2u);
    EXPECT_EQ(stats().written, 2);
    EXPECT_EQ(stats().cancelled, 0);

    const auto idle = open(Kind::tcp);
    EXPECT_EQ(coordinator->endTCPInput(idle), Admission::accepted);
    EXPECT_FALSE(coordinator->contains(idle)) << "nothing owed: closed at once";
    const auto udp = open(Kind::udp);
    EXPECT_EQ(coordinator->endTCPInput(udp), Admission::closed);
    EXPECT_EQ(coordinator->endTCPInput(FlowID{}), Admission::closed);
}

// ---- results and ordered writes ----

TEST_F(ProviderFlowCoordinatorTest, AnswersAreWrittenInAdmissionOrder) {
    const auto flow = open(Kind::udp);
    auto input = batch(3);
    // The endpoints are noted before the batch is handed over, to be compared with the writes in
    // the same order.
    const std::vector<platform::Uuid> endpoints{*input[0].endpoint, *input[1].endpoint, *input[2].endpoint};
    ASSERT_EQ(coordinator->receiveUDP(flow, input), Admission::accepted);
    auto& transport = *transports[0];

    // The answers come back in the order 2, 0, 1. They must leave as 0, 1, 2, so the first one in
    // has to be held until the two before it have been written.
    abi->answer(2, message(40, 0xc3));
    settle();
    EXPECT_TRUE(transport.writes.empty()) << "a later answer never overtakes the head";
    abi->answer(0, message(40, 0xc1));
    abi->answer(1, message(40, 0xc2));
    settle();
    ASSERT_EQ(transport.writes.size(), 1u) << "one write at a time";
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(transport.writes.size(), i + 1);
        // The fill bytes 0xc1, 0xc2 and 0xc3 follow the order of the queries, so each write shows
        // which answer it carries.
        EXPECT_EQ(transport.writes[i].bytes, message(40, static_cast<std::uint8_t>(0xc1 + i)));
        EXPECT_EQ(transport.writes[i].endpoint, endpoints[i]);
        EXPECT_EQ(coordinator->snapshot().admittedWrites, 1);
        transport.report(i, true);
        settle();
    }
    auto s = stats();
    EXPECT_EQ(s.written, 3);
    EXPECT_EQ(s.inFlight, 0);
    EXPECT_EQ(coordinator->snapshot(), (Coordinator::Snapshot{1, 0, 0, 0, 0, 0, false}));
}

TEST_F(ProviderFlowCoordinatorTest, TCPAnswersCarryTheirLength) {
    const auto flow = open(Kind::tcp);
    ASSERT_EQ(coordinator->receiveTCP(flow, framed({message(20, 1)})), Admission::accepted);
    // The answer comes at 100.25 and its write is reported at 100.5. The latency below is 500,000
    // microseconds, so it runs from the admission at 100 to the report and not to the answer.
    clock.set(100.25);
    abi->answer(0, message(300, 0x7e));
    settle();
    ASSERT_EQ(transports[0]->writes.size(), 1u);
    const auto& written = transports[0]->writes[0];
    EXPECT_FALSE(written.endpoint.has_value());
    ASSERT_EQ(written.bytes.size(), 302u);
    // The payload of 300 bytes is 0x012C, sent high byte first, which makes 302 bytes in all.
    EXPECT_EQ(written.bytes[0], 0x01);
    EXPECT_EQ(written.bytes[1], 0x2c);
    EXPECT_EQ(Bytes(written.bytes.begin() + 2, written.bytes.end()), message(300, 0x7e));
    clock.set(100.5);
    transports[0]->report(0, true);
    settle();
    EXPECT_EQ(stats().written, 1);
    EXPECT_EQ(stats().latencyMicroseconds, 500'000);
}

TEST_F(ProviderFlowCoordinatorTest, AFailedHeadWriteEndsTheFlow) {
    const auto flow = open(Kind::udp);
    ASSERT_EQ(coordinator->receiveUDP(flow, batch(3)), Admission::accepted);
    for (std::size_t i = 0; i < 3; ++i) abi->answer(i, message(40, 0xd0));
    settle();
    // One failed write ends the whole flow. The other two answers are ready but will not be
    // written, so they count as cancelled.
    transports[0]->report(0, false);
    settle();
    EXPECT_FALSE(coordinator->contains(flow));
    EXPECT_EQ(transports[0]->closeCalls, 1);
    EXPECT_EQ(transports[0]->writes.size(), 1u);
    auto s = stats();
    EXPECT_EQ(s.failed, 1);
    EXPECT_EQ(s.cancelled, 2);
    EXPECT_EQ(s.inFlight, 0);
    // The runtime had already returned all three queries, so closing the flow leaves nothing to
    // wait for.
    EXPECT_EQ(coordinator->snapshot().requests, 0);
}

TEST_F(ProviderFlowCoordinatorTest, OnlyTheFirstReportOfAWriteCounts) {
    const auto flow = open(Kind::udp);
    // Reported inside write(): the coordinator still takes it later, on its queue.
    auto transport = std::make_shared<FakeFlowTransport>();
    // This transport reports success while write() is still running, which would re-enter the
    // coordinator if the report weren't put on its queue first.
    transport->reportInline = true;
    const auto inlineFlow = open(Kind::udp, transport);
    ASSERT_EQ(coordinator->receiveUDP(flow, batch(2)), Admission::accepted);
    ASSERT_EQ(coordinator->receiveUDP(inlineFlow, batch(1)), Admission::accepted);
    // Submissions 0 and 1 belong to the first flow and 2 to the one that reports inline.
    abi->answer(0, message(40, 1));
    abi->answer(1, message(40, 2));
    abi->answer(2, message(40, 3));
    settle();
    EXPECT_EQ(transport->writes.size(), 1u);
    EXPECT_EQ(stats().written, 1);

    auto& first = *transports[0];
    ASSERT_EQ(first.writes.size(), 1u);
    // The same write is reported twice with opposite results before the queue runs. The first
    // report wins, so the flow moves on to its second write instead of ending.
    first.report(0, true);
    first.report(0, false);
    settle();
    ASSERT_EQ(first.writes.size(), 2u);
    EXPECT_TRUE(coordinator->contains(flow)) << "the second report was ignored";
    first.report(1, true);
    settle();
    auto s = stats();
    // One write of the inline flow and two of the other. The ignored report adds nothing to either
    // figure.
    EXPECT_EQ(s.written, 3);
    EXPECT_EQ(s.failed, 0);
}

TEST_F(ProviderFlowCoordinatorTest, AFailedAnswerEndsItsFlow) {
    const auto flow = open(Kind::udp);
    ASSERT_EQ(coordinator->receiveUDP(flow, batch(2)), Admission::accepted);
    // The second query fails while the first is still open. The flow ends at once and doesn't wait
    // for the failure to reach the head of the line.
    abi->fail(1, 8);
    settle();
    EXPECT_FALSE(coordinator->contains(flow));
    // Only the first query is cancelled at the core, because the failed one has already come back.
    EXPECT_EQ(abi->cancelled, std::vector<std::uint64_t>{abi->submitted[0].request});
    // An answer that arrives after the close isn't written, but it releases the cancelled query's
    // budget, so `requests` drops to 0.
    abi->answer(0, message(40, 1));
    settle();
    EXPECT_TRUE(transports[0]->writes.empty());
    auto s = stats();
    EXPECT_EQ(s.failed, 1);
    EXPECT_EQ(s.cancelled, 1);
    EXPECT_EQ(coordinator->snapshot().requests, 0);
}

// A query for big.example TXT, with an EDNS record of `payload` when given,
// and an answer to it of about 700 bytes.
Bytes bigQuery(std::optional<std::uint16_t> payload) {
    // A real DNS message is needed here, since the coordinator has to read the client's size from
    // it. The filler bytes used by the other tests can't carry one.
    platform::dns::Message m;
    m.id = 0x0700;
    m.recursionDesired = true;
    m.questions.push_back(
        {*platform::dns::Name::parse("big.example."), platform::dns::RecordType{16}, platform::dns::RecordClass{1}});
    if (payload) {
        m.edns.emplace();
        m.edns->payloadSize = *payload;
    }
    return platform::dns::encode(m).value();
}

Bytes bigAnswer() {
    // Starts from the query without EDNS, so the id and the question match those of the queries
    // and the answer has no EDNS record of its own.
    auto m = platform::dns::decode(bigQuery(std::nullopt)).value();
    m.response = true;
    for (std::uint8_t i = 0; i < 3; ++i) {
        // TXT data is a length byte followed by the text, so each record has 221 bytes. Three make
        // 663, which is already more than 512.
        Bytes text(1, 220);
        text.insert(text.end(), 220, static_cast<std::uint8_t>('a' + i));
        m.answers.push_back(
            {m.questions[0].name, platform::dns::RecordType{16}, platform::dns::RecordClass{1}, 60, text});
    }
    return platform::dns::encode(m).value();
}

TEST_F(ProviderFlowCoordinatorTest, UDPAnswersFitTheClientsSizeAndTCPAnswersStayWhole) {
    const auto answer = bigAnswer();
    // The cases rest on this range: the answer has to be too large for 512 and small enough for
    // 1232.
    ASSERT_GT(answer.size(), 512u);
    ASSERT_LT(answer.size(), 1232u);
    struct Case {
        const char* what;
        Kind kind;
        std::optional<std::uint16_t> payload;
        bool whole;
    };
    // A UDP client without EDNS can take 512 bytes, the same as one that announces 512. Over TCP
    // the size plays no part, so the answer stays whole even without EDNS.
    const Case cases[] = {
        {"UDP without EDNS", Kind::udp, std::nullopt, false},
        {"UDP with EDNS 512", Kind::udp, 512, false},
        {"UDP with EDNS 1232", Kind::udp, 1232, true},
        {"TCP without EDNS", Kind::tcp, std::nullopt, true},
    };
    std::size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto flow = open(c.kind);
        const auto query = bigQuery(c.payload);
        if (c.kind == Kind::udp) {
            ASSERT_EQ(coordinator->receiveUDP(flow, {Datagram{query, platform::Uuid::random()}}), Admission::accepted);
        } else {
            ASSERT_EQ(coordinator->receiveTCP(flow, framed({query})), Admission::accepted);
        }
        // Each case submits exactly one query, so the running index is the query of this case.
        abi->answer(index++, answer);
        settle();
        ASSERT_EQ(transports.back()->writes.size(), 1u);
        auto written = transports.back()->writes[0].bytes;
        // The two length bytes of TCP aren't part of the DNS message and have to go before it is
        // decoded.
        if (c.kind == Kind::tcp) written.erase(written.begin(), written.begin() + 2);
        const auto decoded = platform::dns::decode(written);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->id, 0x0700);
        // A shortened answer has to keep the id and the question, or the client couldn't match it
        // to its query. The truncated flag tells it to ask again over TCP.
        EXPECT_EQ(decoded->questions, platform::dns::decode(query)->questions);
        EXPECT_EQ(decoded->truncated, !c.whole);
        if (c.whole) {
            EXPECT_EQ(written, answer);
        } else {
            EXPECT_LE(written.size(), 512u);
            EXPECT_TRUE(decoded->answers.empty());
        }
        transports.back()->report(0, true);
        settle();
    }
}

// An answer too large for its UDP client that is no DNS message cannot be cut
// down: it fails, its flow ends, and the log says why.
TEST_F(ProviderFlowCoordinatorTest, AnOversizeUDPAnswerThatCannotBeTruncatedEndsItsFlow) {
    platform::LogCapture capture;
    const auto flow = open(Kind::udp);
    ASSERT_EQ(coordinator->receiveUDP(flow, batch(1)), Admission::accepted);
    // 600 bytes is more than the 512 allowed here, because the query is filler and carries no EDNS
    // record.
    abi->answer(0, message(600, 0x55));
    settle();
    EXPECT_FALSE(coordinator->contains(flow));
    EXPECT_TRUE(transports[0]->writes.empty());
    EXPECT_EQ(stats().failed, 1);
    const auto lines = capture.messages("DNSProxy");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("unfit-answer"), std::string::npos) << lines[0];
}

// Flows that end before their answers are logged with the rule that ended
// them: one line per rule at once, then at most one per 30 s with the count
// of what it held back; flows whose work is done are not logged.
TEST_F(ProviderFlowCoordinatorTest, FlowsEndingBeforeTheirAnswersAreLoggedOncePerReasonPer30Seconds) {
    platform::LogCapture capture;
    auto failFlow = [&](std::size_t datagrams) {
        const auto flow = open(Kind::udp);
        ASSERT_EQ(coordinator->receiveUDP(flow, batch(datagrams)), Admission::accepted);
        // Fails the first query of the batch just sent: with two submitted in all and two in the
        // batch, that is index 0. The flow then ends and takes the rest of the batch with it.
        abi->fail(abi->submitted.size() - datagrams, 6);
        settle();
        ASSERT_FALSE(coordinator->contains(flow));
        // The cancelled ones come back too and free their budget.
        for (std::size_t i = abi->submitted.size() - datagrams + 1; i < abi->submitted.size(); ++i) abi->fail(i, 5);
        settle();
    };
    failFlow(2);
    auto lines = capture.messages("DNSProxy");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("failed-answer"), std::string::npos) << lines[0];
    // The line counts both queries the flow still owed, the one that failed and the one cancelled
    // with it.
    EXPECT_NE(lines[0].find("1 flows with 2 queries"), std::string::npos) << lines[0];

    clock.advance(1);
    // Both flows end at 101, within 30 seconds of the first line, so they are only counted: 2
    // flows with 3 + 1 = 4 queries.
    failFlow(3);
    failFlow(1);
    // A closed idle flow owes nothing, and a refused query is another rule.
    coordinator->close(open(Kind::udp));
    // The core refuses the very next submission. That is a different reason with a limit of its
    // own, so it is logged at once although `failed-answer` is held back.
    abi->refuseAtAdmitted = abi->submitted.size();
    const auto refused = open(Kind::udp);
    EXPECT_EQ(coordinator->receiveUDP(refused, batch(1)), Admission::closed);
    lines = capture.messages("DNSProxy");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("refused-query"), std::string::npos) << lines[1];

    // The time is now 129.5, only 29.5 seconds after the first line at 100, so the tick logs
    // nothing. The next half second completes the 30.
    clock.advance(28.5);
    coordinator->tick();
    EXPECT_EQ(capture.messages("DNSProxy").size(), 2u);
    clock.advance(0.5);
    coordinator->tick();
    lines = capture.messages("DNSProxy");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find("failed-answer"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("2 flows with 4 queries"), std::string::npos) << lines[2];
}

TEST_F(ProviderFlowCoordinatorTest, AnswerAfterItsFlowClosedIsCountedOnceAndFreesItsBudget) {
    const auto flow = open(Kind::udp);
    ASSERT_EQ(coordinator->receiveUDP(flow, batch(1, 100)), Admission::accepted);
    coordinator->close(flow);
    EXPECT_EQ(stats().cancelled, 1);
    // Closing the flow counts the query as cancelled but frees nothing: its 100 bytes and the
    // 65,537 reserved for its answer stay charged while the core holds it.
    EXPECT_EQ(coordinator->snapshot().pendingBytes, 100);
    EXPECT_EQ(coordinator->snapshot().reservedResponseAndWriteBytes, 65'537);
    abi->answer(0, message(40, 1));
    settle();
    EXPECT_EQ(stats().cancelled, 1);
    EXPECT_EQ(stats().written, 0);
    EXPECT_EQ(coordinator->snapshot().pendingBytes, 0);
    EXPECT_EQ(coordinator->snapshot().reservedResponseAndWriteBytes, 0);
}

TEST_F(ProviderFlowCoordinatorTest, AnswerOfAnOldGenerationIsDropped) {
    const auto flow = open(Kind::udp);
    ASSERT_EQ(coordinator->receiveUDP(flow, batch(1)), Admission::accepted);
    // Asking for the change closes the open flows and refuses new ones, and the unanswered query
    // is counted as cancelled right here.
    ASSERT_TRUE(coordinator->requestTransition().has_value());
    EXPECT_FALSE(coordinator->contains(flow));
    EXPECT_FALSE(coordinator->open(std::make_shared<FakeFlowTransport>(), Kind::udp).has_value());
    // No write is out, so the change completes at once.
    EXPECT_TRUE(coordinator->takeAcknowledgement().has_value());
    // The late answer belongs to the time before the change. It frees its place and is not written
    // or counted again.
    abi->answer(0, message(40, 1));
    settle();
    EXPECT_EQ(stats().cancelled, 1);
    EXPECT_EQ(coordinator->snapshot().requests, 0);
}

TEST_F(ProviderFlowCoordinatorTest, ClosingFromInsideTheTransportIsSafe) {
    // A transport that closes another flow while it is being closed.
    auto a = std::make_shared<FakeFlowTransport>();
    const auto first = open(Kind::tcp, a);
    const auto second = open(Kind::tcp);
    // The second flow disappears while the coordinator is in the middle of closing the first, so
    // it can't rely on its set of flows staying the same across a transport's close.
    a->duringClose = [&] { coordinator->close(second); };
    ASSERT_EQ(coordinator->receiveTCP(first, framed({message(20, 1)})), Admission::accepted);
    // A length of 5 is below the 12 bytes of the smallest message, which ends the first flow and
    // starts the nested close.
    EXPECT_EQ(coordinator->receiveTCP(first, Bytes{0x00, 0x05}), Admission::invalid);
    EXPECT_FALSE(coordinator->contains(first));
    EXPECT_FALSE(coordinator->contains(second));
    EXPECT_EQ(a->closeCalls, 1);
    EXPECT_EQ(transports[1]->closeCalls, 1);
    // Only the first flow had a query. One cancellation also shows that the nested close didn't
    // count it twice.
    EXPECT_EQ(stats().cancelled, 1);
}

// ---- timing ----

TEST_F(ProviderFlowCoordinatorTest, ABackwardClockFailsTheSession) {
    const auto udp = open(Kind::udp);
    const auto tcp = open(Kind::tcp);
    ASSERT_EQ(coordinator->receiveUDP(udp, batch(1)), Admission::accepted);
    clock.set(110);
    // This tick makes 110 the latest reading, so that 109.999, one millisecond earlier, is a step
    // backward.
    coordinator->tick();
    clock.set(109.999);
    coordinator->tick();
    EXPECT_TRUE(coordinator->snapshot().stopped);
    EXPECT_TRUE(coordinator->hasFailed());
    EXPECT_EQ(coordinator->snapshot().flows, 0);
    EXPECT_EQ(transports[0]->closeCalls, 1);
    EXPECT_EQ(transports[1]->closeCalls, 1);
    // With the session failed, input for flows it once knew is answered with `closed`, and no new
    // flow is opened.
    EXPECT_EQ(coordinator->receiveUDP(udp, batch(1)), Admission::closed);
    EXPECT_EQ(coordinator->receiveTCP(tcp, framed({message(20, 1)})), Admission::closed);
    EXPECT_FALSE(coordinator->open(std::make_shared<FakeFlowTransport>(), Kind::udp).has_value());
    // The runtime is left for the shutdown; the waiting query was asked to cancel.
    EXPECT_EQ(abi->shutdownCalls, 0);
    EXPECT_EQ(abi->cancelled.size(), 1u);
}

TEST_F(ProviderFlowCoordinatorTest, NonFiniteClockFailsTheSession) {
    // NaN compares false with any number, and infinity is later than every reading, so a check for
    // a backward clock alone would let both pass.
    for (double reading : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        make();
        open(Kind::udp);
        // Only the reading for the next tick is bad; make() took its first one from the normal
        // clock.
        clock.script({reading});
        coordinator->tick();
        EXPECT_TRUE(coordinator->snapshot().stopped);
        EXPECT_EQ(coordinator->snapshot().flows, 0);
    }
}

TEST_F(ProviderFlowCoordinatorTest, AWriteOutstandingForTheWriteTimeoutFailsTheSession) {
    const auto flow = open(Kind::udp);
    const auto other = open(Kind::udp);
    ASSERT_EQ(coordinator->receiveUDP(flow, batch(1)), Admission::accepted);
    ASSERT_EQ(coordinator->receiveUDP(other, batch(1)), Admission::accepted);
    abi->answer(0, message(40, 1));
    settle();
    ASSERT_EQ(transports[0]->writes.size(), 1u);
    // The write began at 100 and may take 5 seconds, so it is still in time at 104.99 and overdue
    // at exactly 105.
    clock.set(104.99);
    coordinator->tick();
    EXPECT_FALSE(coordinator->snapshot().stopped);
    clock.set(105);
    coordinator->tick();
    auto snapshot = coordinator->snapshot();
    // A stuck write ends the whole session and not just its own flow, so the other flow closes as
    // well and its query is cancelled.
    EXPECT_TRUE(snapshot.stopped);
    EXPECT_EQ(snapshot.flows, 0);
    EXPECT_EQ(stats().failed, 1);
    EXPECT_EQ(stats().cancelled, 1) << "the other flow's query";
    // The hung write keeps its ticket until the transport reports it.
    EXPECT_EQ(snapshot.admittedWrites, 1);
    // The late success only gives back the ticket. The query was counted as failed at the timeout
    // and stays so.
    transports[0]->report(0, true);
    settle();
    EXPECT_EQ(coordinator->snapshot().admittedWrites, 0);
    EXPECT_EQ(stats().failed, 1);
    EXPECT_EQ(stats().written, 0);
}

TEST_F(ProviderFlowCoordinatorTest, AFlowEndsAtItsLifetimeDespiteActivity) {
    const auto flow = open(Kind::udp);
    // Each second brings a query that is answered and written, so neither the idle limit nor the
    // query and write timeouts can end the flow. Only the lifetime of 600 seconds from 100 is
    // left.
    for (int t = 101; t < 700; ++t) {
        clock.set(t);
        coordinator->tick();
        ASSERT_TRUE(coordinator->contains(flow)) << t;
        ASSERT_EQ(coordinator->receiveUDP(flow, batch(1)), Admission::accepted);
        abi->answer(abi->submitted.size() - 1, message(40, 1));
        settle();
        transports[0]->report(transports[0]->writes.size() - 1, true);
        settle();
    }
    clock.set(700);
    coordinator->tick();
    EXPECT_FALSE(coordinator->contains(flow));
    EXPECT_EQ(stats().inFlight, 0);
}

TEST_F(ProviderFlowCoordinatorTest, WritesAreNoActivity) {
    const auto flow = open(Kind::udp);
    ASSERT_EQ(coordinator->receiveUDP(flow, batch(1)), Admission::accepted);
    // Answer and write happen at 120, but the last input came at 100. The flow therefore ends at
    // 160, where activity at 120 would have kept it until 180.
    clock.set(120);
    abi->answer(0, message(40, 1));
    settle();
    transports[0]->report(0, true);
    settle();
    clock.set(159.9);
    coordinator->tick();
    EXPECT_TRUE(coordinator->contains(flow));
    clock.set(160);
    coordinator->tick();
    EXPECT_FALSE(coordinator->contains(flow));
}

TEST_F(ProviderFlowCoordinatorTest, AQueryWaitingForTheQueryTimeoutFailsAndEndsItsFlow) {
    const auto flow = open(Kind::udp);
    const auto quiet = open(Kind::udp);
    ASSERT_EQ(coordinator->receiveUDP(flow, batch(2)), Admission::accepted);
    // The second is answered but waits behind the head: it ages the same way.
    abi->answer(1, message(40, 2));
    settle();
    // The quiet flow sends its query just before the deadline, so at 130 it is a hundredth of a
    // second old and has to survive the same tick.
    clock.set(129.99);
    ASSERT_EQ(coordinator->receiveUDP(quiet, batch(1)), Admission::accepted);
    coordinator->tick();
    EXPECT_TRUE(coordinator->contains(flow));
    clock.set(130);
    coordinator->tick();
    EXPECT_FALSE(coordinator->contains(flow));
    EXPECT_TRUE(coordinator->contains(quiet));
    // Both queries are 30 seconds old at 130. The answered one fails too, since its time runs
    // until it is written.
    EXPECT_EQ(stats().failed, 2);
    // Only the head needs cancelling at the core; the second query has already come back from it.
    EXPECT_EQ(abi->cancelled, std::vector<std::uint64_t>{abi->submitted[0].request});
    EXPECT_EQ(coordinator->snapshot().requests, 2) << "the head waits for the runtime; the quiet flow's query";
    EXPECT_FALSE(coordinator->snapshot().stopped);
}

// ---- shutdown and snapshot ----

TEST_F(ProviderFlowCoordinatorTest, ShutdownDrainsAndKeepsOutstandingWrites) {
    const auto writing = open(Kind::udp);
    const auto waiting = open(Kind::tcp);
    ASSERT_EQ(coordinator->receiveUDP(writing, batch(2)), Admission::accepted);
    ASSERT_EQ(coordinator->receiveTCP(waiting, framed({message(20, 1)})), Admission::accepted);
    abi->answer(0, message(40, 1));
    abi->answer(1, message(40, 2));
    settle();
    ASSERT_EQ(transports[0]->writes.size(), 1u);

    int completions = 0;
    EXPECT_EQ(coordinator->shutdown([&] { ++completions; }), 0);
    // The second call is answered with 3 and its callback is dropped. Had it been kept,
    // `completions` would reach 100 or more.
    EXPECT_EQ(coordinator->shutdown([&] { completions += 100; }), 3);
    EXPECT_FALSE(coordinator->hasFailed());
    EXPECT_EQ(coordinator->snapshot().flows, 0);
    EXPECT_EQ(coordinator->snapshot().requests, 2) << "the write, and the query the runtime still holds";
    // Cancelled are the UDP answer that was ready but not yet handed to the transport and the TCP
    // query still at the core. The write in progress isn't among them.
    EXPECT_EQ(stats().cancelled, 2);

    // The core's stop releases the query it still held, so `requests` goes from 2 to 1. The
    // completion runs now, without waiting for the write.
    abi->stop();
    settle();
    EXPECT_EQ(completions, 1);
    auto snapshot = coordinator->snapshot();
    EXPECT_EQ(snapshot.requests, 1);
    EXPECT_EQ(snapshot.admittedWrites, 1);
    EXPECT_EQ(snapshot.reservedResponseAndWriteBytes, 65'537);
    EXPECT_TRUE(snapshot.stopped);
    // The write has been out for 100 seconds, far beyond its 5, but it is no longer timed.
    clock.set(200);
    coordinator->tick();
    EXPECT_EQ(coordinator->snapshot().admittedWrites, 1) << "no deadline after the stop";

    transports[0]->report(0, true);
    settle();
    EXPECT_EQ(coordinator->snapshot().admittedWrites, 0);
    EXPECT_EQ(coordinator->snapshot().requests, 0);
    // The overtaken write still counts as written once it is reported: 3 accepted = 1 written + 2
    // cancelled.
    auto s = stats();
    EXPECT_EQ(s.accepted, 3);
    EXPECT_EQ(s.written, 1);
    EXPECT_EQ(s.cancelled, 2);
    EXPECT_EQ(s.inFlight, 0);
    EXPECT_EQ(completions, 1);
}

TEST_F(ProviderFlowCoordinatorTest, ARefusedShutdownIsRetried) {
    open(Kind::udp);
    abi->shutdownStatus = 8;
    // The core's status is passed on. The flows are closed all the same, and the session counts as
    // failed until a later attempt is taken.
    EXPECT_EQ(coordinator->shutdown([] {}), 8);
    EXPECT_TRUE(coordinator->hasFailed());
    EXPECT_TRUE(coordinator->snapshot().stopped);
    EXPECT_EQ(coordinator->snapshot().flows, 0);
    abi->shutdownStatus = 0;
    bool done = false;
    // A refused attempt doesn't use up the shutdown: the second goes through, clears the failure,
    // and its callback is the one that runs.
    EXPECT_EQ(coordinator->shutdown([&] { done = true; }), 0);
    EXPECT_FALSE(coordinator->hasFailed());
    abi->stop();
    settle();
    EXPECT_TRUE(done);
}

TEST_F(ProviderFlowCoordinatorTest, CompletionsAfterTheCoordinatorIsGoneDoNothing) {
    const auto flow = open(Kind::udp);
    ASSERT_EQ(coordinator->receiveUDP(flow, batch(2)), Admission::accepted);
    abi->answer(0, message(40, 1));
    settle();
    bool done = false;
    ASSERT_EQ(coordinator->shutdown([&] { done = true; }), 0);
    // Drops the fixture's reference while the core's stop and a write report are still to come.
    // Both then have to find the coordinator gone and do nothing.
    coordinator.reset();
    abi->stop();
    transports[0]->report(0, true);
    settle();
    EXPECT_FALSE(done);
    // Nothing may be left on the queue either.
    EXPECT_EQ(queue->pendingCount(), 0u);
}

// ---- a seeded model run over several flows ----

// Every query carries (flow number, sequence number) in its first six bytes and
// every answer the index of its query at the core, so the run can tell what
// went where.
class FlowModel {
public:
    FlowModel(ProviderFlowCoordinatorTest& t, std::uint32_t seed) : t_(t), random_(seed) {}

    // Makes one random move per step. In three of ten steps the queues are left unrun, so that
    // later moves meet work still waiting, and check() then allows for it.
    void run(int steps) {
        for (int i = 0; i < 4; ++i) openFlow();
        for (int step = 0; step < steps; ++step) {
            SCOPED_TRACE(step);
            act();
            const bool settled = pick(10) < 7;
            if (settled) t_.settle();
            check(settled);
            // A failed ASSERT only leaves the method it stands in, so the loop has to look for it
            // and stop.
            if (::testing::Test::HasFatalFailure()) return;
        }
        drain();
    }

private:
    struct ModelFlow {
        // Written into each query of the flow. Numbers aren't used again, so the queries of a
        // closed flow can't be mixed up with those of a newer one.
        std::uint16_t number = 0;
        Kind kind = Kind::udp;
        FlowID id;
        std::shared_ptr<FakeFlowTransport> transport;
        std::uint32_t nextSequence = 0;  // of the next query offered
        Bytes stream;                    // TCP bytes not yet taken
        std::vector<Datagram> held;      // UDP batch refused as busy
    };

    // Gives a number from 0 to n - 1, so `n` has to be at least 1.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

    Bytes query(ModelFlow& flow) {
        // 12 to 311 bytes: never below the smallest allowed size, so the coordinator has no reason
        // to call a query invalid.
        Bytes q(12 + pick(300), 0x5c);
        q[0] = static_cast<std::uint8_t>(flow.number >> 8);
        q[1] = static_cast<std::uint8_t>(flow.number);
        const auto seq = flow.nextSequence++;
        // Stores the sequence number high byte first from byte 2 on: 258 becomes 00 00 01 02.
        // field() reads it back in the same order.
        for (std::size_t i = 0; i < 4; ++i) q[2 + i] = static_cast<std::uint8_t>(seq >> (8 * (3 - i)));
        return q;
    }

    static std::uint32_t field(const Bytes& b, std::size_t at) {
        return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
               b[at + 3];
    }

    void openFlow() {
        ModelFlow flow;
        flow.number = nextNumber_++;
        flow.kind = pick(2) ? Kind::tcp : Kind::udp;
        flow.transport = std::make_shared<FakeFlowTransport>();
        auto id = t_.coordinator->open(flow.transport, flow.kind);
        // A refused flow is simply left out. Its number is used up, which does no harm because
        // numbers only have to differ.
        if (!id) return;
        flow.id = *id;
        // Keeps the transport after its flow has closed, because a write may still be unreported
        // then and its report has to be able to arrive late.
        everyTransport_.emplace(flow.number, flow.transport);
        flows_.push_back(std::move(flow));
    }

    // May return a flow the coordinator has already closed, because only step() removes those.
    // Input for closed flows is therefore part of the run.
    ModelFlow* anyFlow() { return flows_.empty() ? nullptr : &flows_[pick(flows_.size())]; }

    void act() {
        // Of 14 equal chances, 3 offer UDP, 2 offer TCP, 3 answer, 3 report a write, 1 disturbs
        // the run and the remaining 2 move the clock.
        switch (pick(14)) {
            case 0:
            case 1:
            case 2: return offerUDP();
            case 3:
            case 4: return offerTCP();
            case 5:
            case 6:
            case 7: return answer();
            case 8:
            case 9:
            case 11: return report();
            case 10:
                // Closes a flow in a quarter of these cases. In an eighth of the others it makes
                // the core refuse the next query.
                if (pick(4) == 0) {
                    if (auto* flow = anyFlow()) {
                        t_.coordinator->close(flow->id);
                    }
                } else if (pick(8) == 0) {
                    t_.abi->refuseAtAdmitted = t_.abi->submitted.size();
                }
                return;
            default: return step();
        }
    }

    void offerUDP() {
        auto* flow = anyFlow();
        if (!flow || flow->kind != Kind::udp) return;
        // A batch refused as busy is offered again unchanged, as a real client side would have to.
        // New queries are made only when none is held.
        if (flow->held.empty()) {
            const auto count = 1 + pick(4);
            for (std::size_t i = 0; i < count; ++i) flow->held.push_back({query(*flow), platform::Uuid::random()});
        }
        const auto answer = t_.coordinator->receiveUDP(flow->id, flow->held);
        EXPECT_NE(answer, Admission::invalid);
        // An accepted batch is gone, and so is one for a closed flow; only a busy one is kept.
        if (answer != Admission::busy) flow->held.clear();
    }

    void offerTCP() {
        auto* flow = anyFlow();
        if (!flow || flow->kind != Kind::tcp) return;
        if (flow->stream.size() < 64) {
            for (std::size_t n = 1 + pick(6); n > 0; --n) {
                const auto bytes = framed({query(*flow)});
                flow->stream.insert(flow->stream.end(), bytes.begin(), bytes.end());
            }
        }
        // The cut falls anywhere within the first 700 bytes, so prefixes and messages get split
        // across chunks and one chunk may hold several messages.
        const auto length = 1 + pick(std::min<std::size_t>(flow->stream.size(), 700));
        const Bytes chunk(flow->stream.begin(), flow->stream.begin() + static_cast<std::ptrdiff_t>(length));
        const auto answer = t_.coordinator->receiveTCP(flow->id, chunk);
        EXPECT_NE(answer, Admission::invalid);
        // A chunk that wasn't accepted stays in the stream, and its bytes are offered again later,
        // perhaps cut at another place.
        if (answer == Admission::accepted)
            flow->stream.erase(flow->stream.begin(), flow->stream.begin() + static_cast<std::ptrdiff_t>(length));
    }

    void answer() {
        // Any open query may be answered, not just the oldest, so answers reach the coordinator
        // out of order.
        std::vector<std::size_t> open;
        for (std::size_t i = 0; i < t_.abi->submitted.size(); ++i) {
            if (!answered_.count(i)) open.push_back(i);
        }
        if (open.empty()) return;
        const auto index = open[pick(open.size())];
        answered_.insert(index);
        // One query in ten fails. It counts as answered here too, because the core no longer holds
        // it.
        if (pick(10) == 0) return t_.abi->fail(index, 8);
        // At most 12 + 499 = 511 bytes, which fits a UDP client without EDNS. So no answer is
        // shortened, and the index in its first four bytes survives up to the write.
        Bytes wire(12 + pick(500), 0xa5);
        for (std::size_t i = 0; i < 4; ++i) wire[i] = static_cast<std::uint8_t>(index >> (8 * (3 - i)));
        t_.abi->answer(index, wire);
    }

    void report() {
        std::vector<std::pair<FakeFlowTransport*, std::size_t>> open;
        for (auto* transport : allTransports()) {
            for (std::size_t i = 0; i < transport->writes.size(); ++i) {
                // Now and then a write is reported a second time.
                if (!transport->reported[i] || pick(40) == 0) open.emplace_back(transport, i);
            }
        }
        if (open.empty()) return;
        auto [transport, index] = open[pick(open.size())];
        // One report in twelve says the write failed, which ends the flow.
        transport->report(index, pick(12) != 0);
    }

    // Advances by 0 to 0.9 seconds, or in one case of twenty by 10, 20 or 30, which can pass the
    // write or query timeout. Flows that ended are then dropped from the model and new ones
    // opened, unless the session has stopped.
    void step() {
        // Mostly short steps; now and then one long enough for a deadline.
        t_.clock.advance(pick(20) == 0 ? 10.0 * static_cast<double>(1 + pick(3)) : 0.1 * static_cast<double>(pick(10)));
        t_.coordinator->tick();
        for (auto it = flows_.begin(); it != flows_.end();) {
            it = t_.coordinator->contains(it->id) ? it + 1 : flows_.erase(it);
        }
        while (flows_.size() < 3 + pick(3) && !t_.coordinator->snapshot().stopped) openFlow();
    }

    std::vector<FakeFlowTransport*> allTransports() {
        std::vector<FakeFlowTransport*> out;
        for (auto& [number, transport] : everyTransport_) out.push_back(transport.get());
        return out;
    }

    void check(bool settled) {
        const auto snapshot = t_.coordinator->snapshot();
        const auto stats = t_.coordinator->queryStatistics();
        ASSERT_TRUE(stats.has_value());
        // A query is in exactly one of these states, so a lost or doubly counted one breaks the
        // sum.
        EXPECT_EQ(stats->accepted, stats->written + stats->failed + stats->cancelled + stats->inFlight);
        // Refused queries count as accepted too, so both figures of the core are needed.
        EXPECT_EQ(stats->accepted, static_cast<std::int64_t>(t_.abi->submitted.size() + t_.abi->refused));
        // A cancelled query is no longer in flight but keeps its place until the core returns it,
        // so `requests` may be the larger figure.
        EXPECT_LE(stats->inFlight, snapshot.requests);
        EXPECT_LE(snapshot.requests, 16);
        EXPECT_LE(snapshot.pendingBytes, 262'144);
        EXPECT_LE(snapshot.flows, 32);
        EXPECT_EQ(snapshot.reservedResponseAndWriteBytes, 65'537LL * snapshot.requests);

        // Held bytes: at least the queries the core still holds plus those
        // being written, at most every query not yet known to be released.
        std::int64_t atLeast = 0, atMost = 0;
        std::size_t unreported = 0;
        std::set<std::size_t> writing, finished;
        for (auto* transport : allTransports()) {
            EXPECT_LE(transport->closeCalls, 1);
            EXPECT_LE(transport->unreported(), 1u) << "one write at a time";
            // Starts below 0 so that an answer to submission 0 passes the comparison.
            std::int64_t last = -1;
            for (std::size_t i = 0; i < transport->writes.size(); ++i) {
                const auto& bytes = transport->writes[i].bytes;
                // Only UDP writes name an endpoint. A TCP write has two length bytes first, so its
                // index starts at byte 2.
                const bool tcp = !transport->writes[i].endpoint.has_value();
                const auto index = field(bytes, tcp ? 2 : 0);
                // Fatal, because an answer with a meaningless index would make the checks after it
                // worthless.
                ASSERT_LT(index, t_.abi->submitted.size());
                // Gaps are fine, as the submissions in between may belong to other flows. Equal or
                // smaller means an answer was written twice or overtook another.
                EXPECT_GT(static_cast<std::int64_t>(index), last) << "answers in submission order";
                last = index;
                (transport->reported[i] ? finished : writing).insert(index);
                if (!transport->reported[i]) ++unreported;
            }
        }
        for (std::size_t i = 0; i < t_.abi->submitted.size(); ++i) {
            const auto size = static_cast<std::int64_t>(t_.abi->submitted[i].wire.size());
            // A query adds to the lower bound while the core holds it or its answer is being
            // written. One that is answered and still waiting for its write isn't certain either
            // way, so it only counts in the upper bound.
            if (!answered_.count(i)) atLeast += size;
            if (writing.count(i)) atLeast += size;
            // A query leaves the upper bound only when its write is reported and the queues have
            // run, since before that the report may not have been taken yet.
            if (!(settled && finished.count(i))) atMost += size;
        }
        // The core's stop releases queries that were not answered, so the lower bound no longer
        // holds after the shutdown.
        if (!shutdown_) {
            EXPECT_GE(snapshot.pendingBytes, atLeast);
        }
        EXPECT_LE(snapshot.pendingBytes, atMost);
        // Every ticket is a write not yet reported; reports still queued hold theirs too.
        if (settled) {
            EXPECT_EQ(static_cast<std::size_t>(snapshot.admittedWrites), unreported);
        } else {
            EXPECT_GE(static_cast<std::size_t>(snapshot.admittedWrites), unreported);
        }

        // Queries reach the core in the order their flow offered them.
        std::map<std::uint32_t, std::int64_t> lastSequence;
        for (const auto& submitted : t_.abi->submitted) {
            const std::uint32_t flow = (std::uint32_t{submitted.wire[0]} << 8) | submitted.wire[1];
            const auto seq = static_cast<std::int64_t>(field(submitted.wire, 2));
            auto [it, fresh] = lastSequence.emplace(flow, seq);
            if (!fresh) {
                // Numbers may be skipped, as with a refused query, but not repeated. A batch the
                // coordinator called busy and partly submitted would show up here when offered
                // again.
                EXPECT_GT(seq, it->second) << "flow " << flow;
                it->second = seq;
            }
        }
    }

    void drain() {
        bool done = false;
        int completions = 0;
        const auto status = t_.coordinator->shutdown([&] {
            ++completions;
            done = true;
        });
        // Set before check() runs, which then leaves out the lower bound on the held bytes.
        shutdown_ = true;
        // The core keeps the callback only when it accepts the shutdown, so stop() may not be
        // called otherwise.
        if (status == 0) t_.abi->stop();
        // A fixed number of rounds, so a run that doesn't empty ends in failed checks below
        // instead of looping forever.
        for (int round = 0; round < 20; ++round) {
            for (auto* transport : allTransports()) {
                for (std::size_t i = 0; i < transport->writes.size(); ++i) {
                    if (!transport->reported[i]) transport->report(i, true);
                }
            }
            t_.settle();
        }
        check(true);
        EXPECT_TRUE(done);
        EXPECT_EQ(completions, 1);
        const auto snapshot = t_.coordinator->snapshot();
        EXPECT_EQ(snapshot, (Coordinator::Snapshot{0, 0, 0, 0, 0, 0, true}));
        const auto stats = t_.coordinator->queryStatistics();
        ASSERT_TRUE(stats.has_value());
        EXPECT_EQ(stats->inFlight, 0);
    }

    ProviderFlowCoordinatorTest& t_;
    std::mt19937 random_;
    std::vector<ModelFlow> flows_;
    std::map<std::uint16_t, std::shared_ptr<FakeFlowTransport>> everyTransport_;
    // Indices into abi->submitted that got an answer or a failure, so that no query is called back
    // twice.
    std::set<std::size_t> answered_;
    std::uint16_t nextNumber_ = 1;
    bool shutdown_ = false;
};

TEST_F(ProviderFlowCoordinatorTest, SeededRunsKeepEveryInvariant) {
    for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(seed);
        // The clock and the ABI are renewed before make(), since the coordinator takes its first
        // reading there and the owner takes the ABI. A new ABI also starts its submissions at 0,
        // which the model's indices rely on.
        clock.set(100);
        abi = std::make_shared<ScriptedABI>();
        make();
        FlowModel(*this, seed).run(600);
        if (HasFatalFailure()) return;
    }
}

using ProviderFlowCoordinatorDeathTest = ProviderFlowCoordinatorTest;

TEST_F(ProviderFlowCoordinatorDeathTest, LimitsAndTheFirstReadingAreChecked) {
    // This style starts the test program anew for each death check instead of only forking it,
    // which matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        void (*change)(Limits&);
    };
    // Each case changes one limit and leaves the rest at their defaults, so only that limit can
    // cause the exit. Several lie just outside the range: 11 where 12 is the least, 65,536 where
    // it is 65,537, and 13 where it is 14.
    const Case cases[] = {
        {"flows", [](Limits& l) { l.flows = 0; }},
        {"pending bytes", [](Limits& l) { l.pendingBytes = 11; }},
        {"answer budget", [](Limits& l) { l.responseAndWriteBytes = 65'536; }},
        {"framer room", [](Limits& l) { l.tcpBufferedBytes = 13; }},
        {"query timeout", [](Limits& l) { l.queryTimeout = 0; }},
        {"write timeout", [](Limits& l) { l.writeTimeout = std::nan(""); }},
        {"lifetime", [](Limits& l) { l.lifetime = 86'400.5; }},
    };
    for (const auto& c : cases) {
        Limits limits;
        c.change(limits);
        EXPECT_DEATH(Coordinator::make(owner, limits, queue, clock.function()), "limits") << c.name;
    }
    // The same limits exactly on their bounds have to be accepted, which fixes where the ranges
    // end.
    Limits edge;
    edge.pendingBytes = 12;
    edge.responseAndWriteBytes = 65'537;
    edge.tcpBufferedBytes = 14;
    edge.lifetime = 86'400;
    EXPECT_NE(Coordinator::make(owner, edge, queue, clock.function()), nullptr);
    // The clock is read while the coordinator is being made, so a negative first reading ends the
    // process there and not at a later tick.
    clock.set(-1);
    EXPECT_DEATH(Coordinator::make(owner, {}, queue, clock.function()), "first clock reading");
}

}  // namespace provider_flow_coordinator_test
}  // namespace duskway

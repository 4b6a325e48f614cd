// The flow side end to end in one process: scripted system flows, the real
// flow pumps, the coordinator, the real runtime owner and the bridge to a
// resolver core that answers on its own thread.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "DuskwayProvider/DNSProxyProvider.h"
#include "DuskwayProvider/ProviderCABI.h"
#include "tests/DuskwayProvider/SystemFlows.h"
#include "tests/support/FakeResolverCore.h"
#include "tests/support/ManualClock.h"

namespace duskway {
namespace provider_flow_coordinator_integration_test {

using Bytes = std::vector<std::uint8_t>;

using test::SystemFlow;
using Pump = test::SystemFlowPump;
using Coordinator = test::SystemFlowCoordinator;

// Makes a 20-byte query whose first byte is `id` and the rest filler. That byte is the only thing
// that tells one query from another, so a test needs a different id for each query it wants to
// follow.
Bytes query(std::uint8_t id) {
    Bytes q(20, 0x01);
    q[0] = id;
    return q;
}

// Makes a 60-byte answer that repeats the query's first byte, so an answer can be matched to its
// query. `q` must not be empty. The TCP test relies on the size: 60 gives the length prefix {0,
// 60}.
Bytes answerTo(const Bytes& q) {
    Bytes a(60, 0x81);
    a[0] = q[0];
    return a;
}

class FlowSideTest : public ::testing::Test {
protected:
    // The order matters: the core has to hand out the handle before the owner can be made for it,
    // and the coordinator needs the owner. The assertion on the handle ends the setup before a
    // runtime that failed to start is wrapped.
    void SetUp() override {
        // The runtime's budgets as the provider creates every runtime with them.
        handle = core.startProvider(kGeneration, DNSProxyProvider::maxRequests, DNSProxyProvider::maxBytes);
        ASSERT_NE(handle, 0u);
        ProviderCABI::CoreFunctions functions{&test::FakeResolverCore::create, &test::FakeResolverCore::submit,
                                              &test::FakeResolverCore::cancel, &test::FakeResolverCore::healthSnapshot,
                                              &test::FakeResolverCore::shutdown};
        // The owner gets the same generation and the same two budgets as the core above, so both
        // sides count against equal limits.
        owner = ProviderRuntimeOwner::make(std::make_shared<ProviderCABI>(functions), handle, kGeneration,
                                           DNSProxyProvider::maxRequests, DNSProxyProvider::maxBytes,
                                           ProviderRuntimeOwner::defaultMaxResponseBytes, {ownerQueue, watchdogQueue});
        coordinator = Coordinator::make(owner, {}, queue, clock.function());
    }

    // A pump started the way the provider starts one, wired to the coordinator.
    std::shared_ptr<SystemFlow> accept(bool udp) {
        // Settling before the return lets the pump ask for its first input, so a test can call
        // udpReads[0] or tcpReads[0] right after accept().
        auto [flow, pump] = test::acceptSystemFlow(queue, coordinator, udp);
        pumps.push_back(pump);
        settle();
        return flow;
    }

    // The core answers on its own thread, so each pass first waits for it and then runs both
    // queues. Running a queue may hand the core new work, so the loop ends only after a pass in
    // which neither queue had anything to run.
    void settle() {
        for (;;) {
            ASSERT_TRUE(core.drain(handle));
            if (ownerQueue->runReady() + queue->runReady() == 0) return;
        }
    }

    // Answers every query the core holds that has no answer yet.
    void answerAll() {
        // The set skips requests that an earlier answerAll() dealt with. A test that calls
        // core.answer() itself doesn't enter the request here, and relies on admitted() no longer
        // listing it.
        for (const auto& admitted : core.admitted(handle)) {
            if (answered.insert(admitted.request).second) {
                ASSERT_TRUE(core.answer(handle, admitted.request,
                                        {DUSKWAY_CODE_OK, DUSKWAY_ROUTE_TOR, answerTo(admitted.query)}));
            }
        }
        settle();
    }

    static constexpr std::uint64_t kGeneration = 9;
    // Declared before the owner and the coordinator and so destroyed after them.
    test::FakeResolverCore core;
    std::uint64_t handle = 0;
    // No test here moves this clock, so no time passes for the coordinator and no timeout can end
    // a flow.
    testing::ManualClock clock{50};
    std::shared_ptr<platform::ManualDispatchQueue> queue = std::make_shared<platform::ManualDispatchQueue>();
    std::shared_ptr<platform::ManualDispatchQueue> ownerQueue = std::make_shared<platform::ManualDispatchQueue>();
    // settle() doesn't run this queue, so work the owner puts on it stays pending for the whole
    // test.
    std::shared_ptr<platform::ManualDispatchQueue> watchdogQueue = std::make_shared<platform::ManualDispatchQueue>();
    std::shared_ptr<ProviderRuntimeOwner> owner;
    std::shared_ptr<Coordinator> coordinator;
    std::vector<std::shared_ptr<Pump>> pumps;
    std::set<std::uint64_t> answered;
};

TEST_F(FlowSideTest, QueriesTravelToTheCoreAndAnswersBackToTheirSenders) {
    auto udp = accept(true);
    auto tcp = accept(false);
    ASSERT_EQ(udp->udpReads.size(), 1u);
    ASSERT_EQ(tcp->tcpReads.size(), 1u);

    udp->udpReads[0](std::vector<FlowBytes>{query(1), query(2)}, test::senders({7, 9}), true);
    // Builds one chunk with two messages, each 2 length bytes and 20 of query, 44 bytes in all.
    // The high length byte is 0 because 20 fits in one byte. The pump and coordinator have to
    // split the chunk again.
    Bytes stream;
    for (std::uint8_t id : {std::uint8_t{3}, std::uint8_t{4}}) {
        const auto q = query(id);
        stream.push_back(0);
        stream.push_back(static_cast<std::uint8_t>(q.size()));
        stream.insert(stream.end(), q.begin(), q.end());
    }
    tcp->tcpReads[0](stream, true);
    settle();
    ASSERT_EQ(core.admitted(handle).size(), 4u);

    answerAll();
    // Both answers of each flow are back from the core, but only the first is handed to the
    // transport. The second waits for the first write to be reported.
    ASSERT_EQ(udp->writes.size(), 1u);
    EXPECT_EQ(udp->writes[0].sender, test::sender(7));
    EXPECT_EQ(udp->writes[0].bytes, answerTo(query(1)));
    ASSERT_EQ(tcp->writes.size(), 1u);
    Bytes framed{0, 60};
    const auto a3 = answerTo(query(3));
    framed.insert(framed.end(), a3.begin(), a3.end());
    EXPECT_EQ(tcp->writes[0].bytes, framed);

    udp->writes[0].done(true);
    tcp->writes[0].done(true);
    settle();
    ASSERT_EQ(udp->writes.size(), 2u);
    EXPECT_EQ(udp->writes[1].sender, test::sender(9));
    EXPECT_EQ(udp->writes[1].bytes, answerTo(query(2)));
    ASSERT_EQ(tcp->writes.size(), 2u);
    udp->writes[1].done(true);
    tcp->writes[1].done(true);
    settle();

    const auto stats = coordinator->queryStatistics();
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->accepted, 4);
    EXPECT_EQ(stats->written, 4);
    EXPECT_EQ(stats->inFlight, 0);
    // Both flows are still open and hold nothing: no query, byte or write is left charged.
    EXPECT_EQ(coordinator->snapshot(), (Coordinator::Snapshot{2, 0, 0, 0, 0, 0, false}));
}

TEST_F(FlowSideTest, ShutdownDrainsEverythingTheFlowsStarted) {
    auto udp = accept(true);
    auto tcp = accept(false);
    udp->udpReads[0](std::vector<FlowBytes>{query(1), query(2)}, test::senders({7, 9}), true);
    tcp->tcpReads[0](Bytes{0, 20}, true);  // a prefix whose message never comes
    settle();
    // The first UDP answer is being written when the stop comes; the second is still at the core.
    const auto admitted = core.admitted(handle);
    ASSERT_EQ(admitted.size(), 2u);
    ASSERT_TRUE(
        core.answer(handle, admitted[0].request, {DUSKWAY_CODE_OK, DUSKWAY_ROUTE_TOR, answerTo(admitted[0].query)}));
    settle();
    ASSERT_EQ(udp->writes.size(), 1u);

    bool drained = false;
    std::int32_t status = -1;
    // The shutdown runs on the coordinator's own queue. Both closes are checked before the next
    // settle(), so the flows have to be closed within the call itself.
    queue->sync([&] { status = coordinator->shutdown([&] { drained = true; }); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(udp->closes, 1);
    EXPECT_EQ(tcp->closes, 1);
    settle();
    EXPECT_TRUE(core.stopped(handle));
    EXPECT_TRUE(drained);
    EXPECT_EQ(coordinator->snapshot().admittedWrites, 1) << "the write the stop overtook";

    // The report comes after the flow was closed, yet it still releases the write and counts as
    // written. That gives 2 accepted = 1 written + 1 cancelled.
    udp->writes[0].done(true);
    settle();
    EXPECT_EQ(coordinator->snapshot(), (Coordinator::Snapshot{0, 0, 0, 0, 0, 0, true}));
    const auto stats = coordinator->queryStatistics();
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->accepted, 2);
    EXPECT_EQ(stats->written, 1);
    EXPECT_EQ(stats->cancelled, 1);
    EXPECT_EQ(stats->inFlight, 0);
}

// Sixteen queries at once fill the runtime; a seventeenth, on a flow of its
// own, must wait for room: were it submitted, the core would refuse it as busy
// and its flow would be closed.
TEST_F(FlowSideTest, TheQueryBeyondTheRuntimesBudgetWaitsAndItsFlowStaysOpen) {
    std::vector<std::shared_ptr<SystemFlow>> full;
    std::uint8_t next = 1;
    // Four flows with four queries each take ids 1 to 16, which leaves `next` at 17 for the query
    // that has to wait.
    for (int f = 0; f < 4; ++f) {
        auto flow = accept(true);
        std::vector<FlowBytes> batch;
        for (int q = 0; q < 4; ++q) batch.push_back(query(next++));
        flow->udpReads[0](batch, test::senders({1, 2, 3, 4}), true);
        full.push_back(flow);
    }
    auto last = accept(true);
    last->udpReads[0](std::vector<FlowBytes>{query(next)}, test::senders({5}), true);
    settle();
    ASSERT_EQ(core.admitted(handle).size(), 16u);
    // Counts calls rather than admissions, so a seventeenth query that was offered and refused
    // would show here even though admitted() would still be 16.
    EXPECT_EQ(core.submitCalls(), 16u) << "the seventeenth was never offered to the core";
    EXPECT_EQ(last->closes, 0);
    EXPECT_EQ(coordinator->snapshot().flows, 5);

    // One answer written frees a place, and the waiting query takes it.
    const auto first = core.admitted(handle)[0];
    ASSERT_TRUE(core.answer(handle, first.request, {DUSKWAY_CODE_OK, DUSKWAY_ROUTE_TOR, answerTo(first.query)}));
    settle();
    ASSERT_EQ(full[0]->writes.size(), 1u);
    // A query holds its place until its write is reported, not just until its answer is in, so
    // this report is what lets the seventeenth through.
    full[0]->writes[0].done(true);
    settle();
    const auto admitted = core.admitted(handle);
    // Still 16: the answered query has left the list and the seventeenth has joined it at the end.
    ASSERT_EQ(admitted.size(), 16u);
    EXPECT_EQ(admitted.back().query, query(next));

    answerAll();
    ASSERT_EQ(last->writes.size(), 1u);
    EXPECT_EQ(last->writes[0].sender, test::sender(5));
    EXPECT_EQ(last->writes[0].bytes, answerTo(query(next)));
    for (const auto& flow : full) EXPECT_EQ(flow->closes, 0);
    EXPECT_EQ(last->closes, 0);
}

}  // namespace provider_flow_coordinator_integration_test
}  // namespace duskway

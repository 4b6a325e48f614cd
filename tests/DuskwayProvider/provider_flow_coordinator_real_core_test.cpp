// The flow side against the real resolver core in one process: scripted
// system flows, the real flow pumps, the coordinator, the real runtime owner
// and bridge, and the core's own entry points, whose resolver reaches a
// scripted loopback DNS server through the fake Tor client.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "DuskwayProvider/ProviderCABI.h"
#include "src/duskway.h"
#include "tests/DuskwayProvider/SystemFlows.h"
#include "tests/support/FakeTorCore.h"
#include "tests/support/ManualClock.h"
#include "tests/support/ScriptedDnsServer.h"

namespace duskway {
namespace provider_flow_coordinator_real_core_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The upper bound for each wait on the core's threads. A wait ends as soon as its condition holds,
// so only a failing run takes this long.
constexpr auto kPatience = 20s;

using test::SystemFlow;
using Pump = test::SystemFlowPump;
using Coordinator = test::SystemFlowCoordinator;

// The functions are matched to the fields of CoreFunctions by position, so they must stay in the
// order create, submit, cancel, health snapshot, shutdown.
ProviderCABI::CoreFunctions realCore() {
    return {&duskway_provider_create, &duskway_provider_submit, &duskway_provider_cancel,
            &duskway_provider_health_snapshot, &duskway_provider_shutdown};
}

// Puts the two-byte length, high byte first, before the message: 300 bytes give 0x01 0x2C. The
// message may have at most 65,535 bytes, since higher bits of the size are cut off.
Bytes framed(const Bytes& message) {
    Bytes out{static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size() & 0xFF)};
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

class RealCoreFlowSideTest : public ::testing::Test {
protected:
    void SetUp() override {
        ProviderCABI::Configuration configuration;
        configuration.generation = kGeneration;
        configuration.stateDirectory = "/var/lib/duskway-test/state";
        configuration.cacheDirectory = "/var/lib/duskway-test/cache";
        configuration.torUpstreams = {"dns.example"};
        configuration.maxRequests = 16;
        configuration.maxBytes = 262'144;
        // Creation reports through a callback, so a promise turns it into something the test can
        // wait for with a time limit.
        std::promise<ProviderCABI::CreationResult> created;
        ProviderCABI::create(realCore(), configuration,
                             [&](ProviderCABI::CreationResult result) { created.set_value(std::move(result)); });
        auto future = created.get_future();
        ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
        auto result = future.get();
        ASSERT_TRUE(result);
        owner = *result;
        // No query may go out before the core reports Tor as ready. eventually() works here
        // without a coordinator because it needs only the queue, which already exists.
        ASSERT_TRUE(eventually([&] { return owner->health() == ProviderRuntimeOwner::Health::torReady; }));
        coordinator = Coordinator::make(owner, {}, queue, clock.function());
    }

    // Skipped when a test has shut down itself or the setup stopped before there was a
    // coordinator. The wait matters because the completion writes to `drained`, a member that has
    // to outlive it.
    void TearDown() override {
        if (!shutDown && coordinator) {
            queue->sync([&] { coordinator->shutdown([&] { drained = true; }); });
            EXPECT_TRUE(eventually([&] { return drained.load(); }));
        }
    }

    // Runs the coordinator's queue until `done` holds or the patience runs out;
    // the answers come from the core's own threads.
    template <class Done>
    bool eventually(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        for (;;) {
            // The coordinator's work runs here, on the test's thread. The condition is tested
            // after it and before the deadline, so work finished in the last pass still counts.
            queue->runReady();
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
    }

    // A pump started the way the provider starts one, wired to the coordinator.
    std::shared_ptr<SystemFlow> accept(bool udp) {
        auto [flow, pump] = test::acceptSystemFlow(queue, coordinator, udp);
        pumps.push_back(pump);
        queue->runReady();
        return flow;
    }

    // What the scripted server sends for `query`.
    Bytes serverReply(const Bytes& query) {
        // Gets the expected bytes by asking the scripted server directly, without going through
        // the core. This doesn't add to countFor(), as the total of 4 in the first test requires.
        // A missing reply fails the test and gives empty bytes.
        const auto question = test::parseDnsQuestion(query);
        EXPECT_TRUE(question);
        bool close = false;
        auto reply = tor->dns().replyTo({question->first, question->second, false, query}, close);
        EXPECT_TRUE(reply);
        return reply.value_or(Bytes{});
    }

    static constexpr std::uint64_t kGeneration = 9;
    // Declared before the owner and coordinator, so the fake is installed before SetUp() creates
    // the core and goes away after both are destroyed.
    std::unique_ptr<test::FakeTorCore> tor = test::FakeTorCore::install();
    testing::ManualClock clock{50};
    std::shared_ptr<platform::ManualDispatchQueue> queue = std::make_shared<platform::ManualDispatchQueue>();
    std::shared_ptr<ProviderRuntimeOwner> owner;
    std::shared_ptr<Coordinator> coordinator;
    std::vector<std::shared_ptr<Pump>> pumps;
    bool shutDown = false;
    // Atomic, so that the completion may set it on a different thread from the one that polls it.
    std::atomic<bool> drained{false};
};

TEST_F(RealCoreFlowSideTest, QueriesAreAnsweredThroughTorWithTheServersBytes) {
    auto udp = accept(true);
    auto tcp = accept(false);
    ASSERT_EQ(udp->udpReads.size(), 1u);
    ASSERT_EQ(tcp->tcpReads.size(), 1u);

    const auto q1 = tor->answeredQuery("one.example", 0x0101, "127.0.0.11");
    const auto q2 = tor->answeredQuery("two.example", 0x0202, "127.0.0.12");
    const auto q3 = tor->answeredQuery("three.example", 0x0303, "127.0.0.13");
    const auto q4 = tor->answeredQuery("four.example", 0x0404, "127.0.0.14");
    udp->udpReads[0](std::vector<FlowBytes>{q1, q2}, test::senders({7, 9}), true);
    // Both TCP queries arrive in one chunk, so the second can reach the core only if the stream is
    // split at the first message's length.
    auto stream = framed(q3);
    const auto second = framed(q4);
    stream.insert(stream.end(), second.begin(), second.end());
    tcp->tcpReads[0](stream, true);

    // Each flow writes one answer at a time, in the order its queries came.
    ASSERT_TRUE(eventually([&] { return udp->writes.size() == 1 && tcp->writes.size() == 1; }));
    EXPECT_EQ(udp->writes[0].sender, test::sender(7));
    EXPECT_EQ(udp->writes[0].bytes, serverReply(q1));
    EXPECT_EQ(tcp->writes[0].bytes, framed(serverReply(q3)));
    udp->writes[0].done(true);
    tcp->writes[0].done(true);

    ASSERT_TRUE(eventually([&] { return udp->writes.size() == 2 && tcp->writes.size() == 2; }));
    EXPECT_EQ(udp->writes[1].sender, test::sender(9));
    EXPECT_EQ(udp->writes[1].bytes, serverReply(q2));
    EXPECT_EQ(tcp->writes[1].bytes, framed(serverReply(q4)));
    udp->writes[1].done(true);
    tcp->writes[1].done(true);
    // Runs the last two write reports, without which the figures below would still show writes in
    // progress.
    queue->runReady();

    // The four answers matched the server's bytes, so each name was asked at least once. A total
    // of 4 therefore means exactly once each, with no query repeated.
    EXPECT_EQ(tor->dns().countFor("one.example") + tor->dns().countFor("two.example") +
                  tor->dns().countFor("three.example") + tor->dns().countFor("four.example"),
              4u);
    const auto stats = coordinator->queryStatistics();
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->accepted, 4);
    EXPECT_EQ(stats->written, 4);
    EXPECT_EQ(stats->inFlight, 0);
    EXPECT_EQ(coordinator->snapshot(), (Coordinator::Snapshot{2, 0, 0, 0, 0, 0, false}));
}

TEST_F(RealCoreFlowSideTest, ShutdownDrainsQueriesStillAtTheCoreAndStopsIt) {
    auto udp = accept(true);
    auto tcp = accept(false);
    const auto answered = tor->answeredQuery("quick.example", 0x1111);
    // The server gets a silent query but sends no answer, so it stays open at the core until the
    // shutdown ends it.
    const auto silent = tor->silentQuery("slow.example", 0x2222);
    udp->udpReads[0](std::vector<FlowBytes>{answered, silent}, test::senders({7, 9}), true);
    tcp->tcpReads[0](framed(tor->silentQuery("held.example", 0x3333)), true);

    // The first answer is being written when the stop comes; the others wait at the server.
    ASSERT_TRUE(eventually([&] { return udp->writes.size() == 1; }));
    EXPECT_EQ(udp->writes[0].bytes, serverReply(answered));
    // Waits until the server has seen both silent queries. Otherwise the shutdown might meet them
    // before they had left the core, which is a different case.
    ASSERT_TRUE(eventually(
        [&] { return tor->dns().countFor("slow.example") == 1 && tor->dns().countFor("held.example") == 1; }));

    std::int32_t status = -1;
    // Set before the call so that TearDown() doesn't shut the coordinator down a second time.
    shutDown = true;
    queue->sync([&] { status = coordinator->shutdown([&] { drained = true; }); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(udp->closes, 1);
    EXPECT_EQ(tcp->closes, 1);
    // Drained only once the core has called back every query and then stopped.
    ASSERT_TRUE(eventually([&] { return drained.load(); }));
    EXPECT_EQ(owner->health(), ProviderRuntimeOwner::Health::stopped);
    // The owner's `stopped` is its own view. Asking the core directly shows that the handle itself
    // is gone.
    duskway_provider_health record{};
    EXPECT_EQ(duskway_provider_health_snapshot(owner->handle(), 1, &record, sizeof record), DUSKWAY_CODE_NOT_FOUND);
    EXPECT_EQ(coordinator->snapshot().admittedWrites, 1) << "the write the stop overtook";

    udp->writes[0].done(true);
    queue->runReady();
    // The late report must not start another write: the flow is closed, and its second query was
    // cancelled with the one on the TCP flow. That gives 3 accepted = 1 written + 2 cancelled.
    EXPECT_EQ(udp->writes.size(), 1u);
    EXPECT_EQ(tcp->writes.size(), 0u);
    EXPECT_EQ(coordinator->snapshot(), (Coordinator::Snapshot{0, 0, 0, 0, 0, 0, true}));
    const auto stats = coordinator->queryStatistics();
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->accepted, 3);
    EXPECT_EQ(stats->written, 1);
    EXPECT_EQ(stats->cancelled, 2);
    EXPECT_EQ(stats->inFlight, 0);
}

}  // namespace provider_flow_coordinator_real_core_test
}  // namespace duskway

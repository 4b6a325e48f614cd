// A provider created through the C interface with real state and cache folders,
// its tor daemon joining the private loopback Tor network: it reaches Tor ready
// through the health check that the scripted DNS server behind the exits
// answers, answers a real query over Tor with that server's records, and once
// its stopped callback has come no tor daemon of its folders is left. The
// network starts once, so everything is one test.

#include "src/duskway.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Tor/DaemonClient.h"
#include "src/dns.h"
#include "src/ffi.h"
#include "src/provider.h"
#include "src/tor.h"
#include "tests/support/CoreCallbacks.h"
#include "tests/support/FakeTorCore.h"
#include "tests/support/LoopbackTorNetwork.h"
#include "tests/support/ProcessTable.h"

namespace duskway {
namespace {

using namespace std::chrono_literals;
using test::CoreCallbacks;
using test::CoreConfig;
using test::LoopbackTorNetwork;
using test::processesNaming;
using test::ScriptedDnsServer;

std::uint32_t healthState(std::uint64_t handle) {
    duskway_provider_health record{};
    if (duskway_provider_health_snapshot(handle, 1, &record, sizeof record) != DUSKWAY_CODE_OK) return 99;
    return record.state;
}

TEST(ProviderTornet, AnswersOverTheLoopbackNetworkAndLeavesNoDaemon) {
    auto started = LoopbackTorNetwork::start({});
    ASSERT_TRUE(started) << started.error();
    auto& network = **started;
    auto ready = network.waitUntilReady(180s);
    ASSERT_TRUE(ready) << ready.error();
    network.dns().script(std::string(tor::kProbeName), dns::RecordType::A,
                         ScriptedDnsServer::Answer{0, {ScriptedDnsServer::Record::a("127.0.0.2")}, false});
    network.dns().script("host.example", dns::RecordType::A,
                         ScriptedDnsServer::Answer{0, {ScriptedDnsServer::Record::a("127.0.0.7")}, false});

    // The provider's tor daemon joins the loopback network rather than the default one.
    tor::TorEnvironment environment;
    environment.factory = std::make_shared<torclient::DaemonClientFactory>(network.clientOptions());
    ffi::set_engine_for_testing(provider::resolver_engine(environment));

    auto folder = torclient::TemporaryFolder::create("duskway-provider-tornet");
    ASSERT_TRUE(folder) << folder.error();
    const auto state_dir = ((*folder)->path() / "state").string();
    const auto cache_dir = ((*folder)->path() / "cache").string();
    for (const auto& dir : {state_dir, cache_dir}) ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;

    CoreCallbacks callbacks;
    CoreConfig config;
    config.stateDirectory = state_dir;
    config.cacheDirectory = cache_dir;
    config.torUpstreams = network.dnsTarget();
    config.generation = 42;
    const auto record = config.record();
    std::uint64_t handle = 0;
    ASSERT_EQ(duskway_provider_create(&record, &handle), DUSKWAY_CODE_OK);

    const auto deadline = std::chrono::steady_clock::now() + 240s;
    while (healthState(handle) != DUSKWAY_HEALTH_TOR_READY && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(healthState(handle), static_cast<std::uint32_t>(DUSKWAY_HEALTH_TOR_READY));
    EXPECT_FALSE(processesNaming(state_dir).empty());

    std::uint64_t request = 0;
    ASSERT_EQ(callbacks.submit(handle, test::dnsQuery("host.example", 0x6b6b), &request), DUSKWAY_CODE_OK);
    ASSERT_TRUE(callbacks.waitResponses(1, 60s));
    auto response = callbacks.responseFor(handle, request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->code, DUSKWAY_CODE_OK);
    EXPECT_EQ(response->route, static_cast<std::uint32_t>(DUSKWAY_ROUTE_TOR));
    EXPECT_EQ(response->generation, 42u);
    auto answer = dns::decode(response->wire);
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->id, 0x6b6b);
    ASSERT_EQ(answer->answers.size(), 1u);
    EXPECT_EQ(answer->answers[0].rdata, (std::vector<std::uint8_t>{127, 0, 0, 7}));
    EXPECT_GE(network.dns().countFor("host.example"), 1u);

    ASSERT_EQ(callbacks.shutdown(handle), DUSKWAY_CODE_OK);
    ASSERT_TRUE(callbacks.waitStopped(handle, 30s));
    // Reaped before the stopped callback: the next provider may take these folders at once.
    EXPECT_EQ(processesNaming(state_dir), std::vector<int>{});
    EXPECT_FALSE(std::filesystem::is_empty(state_dir));
    EXPECT_EQ(callbacks.faults(), std::vector<std::string>{});
}

}  // namespace
}  // namespace duskway

// The Tor runtime manager over the tor daemon on the private loopback Tor
// network: from empty folders to Ready through a DNS health check that the
// scripted server behind the exits answers; a killed daemon turns the state to
// Failed and, once the layer has started it again, back to Ready; stop leaves
// no daemon behind. The network starts once, so everything is one test.

#include "src/tor.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Runtime/Runtime.h"
#include "Platform/Tor/DaemonClient.h"
#include "tests/support/LoopbackTorNetwork.h"

namespace duskway::tor {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using test::LoopbackTorNetwork;
using test::ScriptedDnsServer;

// Runs the loop until `done` holds or `limit` passes; false when the limit passed first.
bool runUntil(platform::rt::Runtime& runtime, SteadyClock::duration limit, const std::function<bool()>& done) {
    auto& context = runtime.context();
    const auto deadline = SteadyClock::now() + limit;
    while (!done()) {
        if (SteadyClock::now() >= deadline) return false;
        if (context.stopped()) context.restart();
        context.run_one_for(50ms);
    }
    return true;
}

bool processGone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// The daemon behind the connection the manager hands out.
pid_t daemonPid(const TorManager& manager) {
    auto connection = manager.connection();
    if (!connection) return -1;
    auto* streams = dynamic_cast<TorcoreStreams*>(connection->streams().get());
    if (!streams) return -1;
    auto* client = dynamic_cast<torclient::DaemonClient*>(streams->client().get());
    return client ? client->daemonSnapshot().pid : -1;
}

bool isEmptyFolder(const std::filesystem::path& path) { return std::filesystem::is_empty(path); }

TEST(TorManagerTornet, ReadyFromEmptyFoldersRecoversFromADeadDaemonAndStopsClean) {
    auto started = LoopbackTorNetwork::start({});
    ASSERT_TRUE(started) << started.error();
    auto& network = **started;
    auto ready = network.waitUntilReady(180s);
    ASSERT_TRUE(ready) << ready.error();
    network.dns().script(std::string(kProbeName), 1,
                         ScriptedDnsServer::Answer{0, {ScriptedDnsServer::Record::a("127.0.0.2")}});

    auto folder = torclient::TemporaryFolder::create("duskway-tor-manager");
    ASSERT_TRUE(folder) << folder.error();
    const auto state_dir = (*folder)->path() / "state";
    const auto cache_dir = (*folder)->path() / "cache";
    for (const auto& dir : {state_dir, cache_dir}) {
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
        ASSERT_TRUE(isEmptyFolder(dir));
    }

    auto settings = TorSettings::torcore();
    const auto port =
        static_cast<std::uint16_t>(std::stoi(network.dnsTarget().substr(network.dnsTarget().rfind(':') + 1)));
    settings.probe_targets = {config::TorUpstream{"127.0.0.1", port}};
    settings.mode = TorMode::torcore(TorcoreSettings{state_dir, cache_dir, 120s});
    // Short enough that a check falls into the gap before the layer's new daemon is up.
    settings.probe_interval = 100ms;
    settings.initial_backoff = 200ms;
    settings.max_backoff = 2s;

    std::vector<TorState> states;
    TorEnvironment environment;
    environment.factory = std::make_shared<torclient::DaemonClientFactory>(network.clientOptions());
    environment.on_state = [&](const TorState& state) { states.push_back(state); };

    platform::rt::Runtime runtime;
    std::optional<TorManager> manager = TorManager::start(runtime.executor(), settings, environment);

    // Empty folders to Ready: the check went through an exit to the scripted server.
    ASSERT_TRUE(runUntil(runtime, 240s, [&] { return manager->state().is<TorState::Ready>(); }))
        << manager->state().display();
    EXPECT_GE(network.dns().countFor(std::string(kProbeName)), 1u);
    EXPECT_FALSE(isEmptyFolder(state_dir));
    EXPECT_FALSE(isEmptyFolder(cache_dir));
    const pid_t first = daemonPid(*manager);
    ASSERT_GT(first, 0);

    // A daemon killed while Ready: checks fail until the layer's new daemon carries them again.
    const std::size_t before_kill = states.size();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(runUntil(runtime, 60s, [&] {
        for (std::size_t i = before_kill; i < states.size(); ++i) {
            if (states[i].is<TorState::Failed>()) return true;
        }
        return false;
    })) << manager->state().display();
    EXPECT_FALSE(manager->connection());
    ASSERT_TRUE(runUntil(runtime, 180s, [&] { return manager->state().is<TorState::Ready>(); }))
        << manager->state().display();
    const pid_t second = daemonPid(*manager);
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);

    // Stop: Stopped, and no daemon is left once the manager and its task are gone.
    manager->stop();
    ASSERT_TRUE(runUntil(runtime, 10s, [&] { return manager->state().is<TorState::Stopped>(); }));
    EXPECT_FALSE(manager->connection());
    manager.reset();
    const auto deadline = SteadyClock::now() + 10s;
    while (!(processGone(first) && processGone(second)) && SteadyClock::now() < deadline) {
        runUntil(runtime, 100ms, [] { return false; });
    }
    EXPECT_TRUE(processGone(first));
    EXPECT_TRUE(processGone(second));
}

}  // namespace
}  // namespace duskway::tor

// The Tor bootstrap probe over the tor daemon on the private loopback Tor
// network: a session with two fresh private folders bootstraps, reports Ready
// once a health check through an exit reached the scripted DNS server, answers
// a query through Tor, and on stop ends with no daemon left behind. The network
// starts once, so everything is one test.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Tor/DaemonClient.h"
#include "src/dns.h"
#include "src/tor.h"
#include "src/torcore_probe.h"
#include "tests/support/LoopbackTorNetwork.h"

namespace duskway::torcore_probe {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using test::LoopbackTorNetwork;
using test::ScriptedDnsServer;

struct Entry {
    char kind;  // 'e' event, 'q' query callback
    std::uint32_t a;
    std::uint32_t b;
    bool operator==(const Entry&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Entry& e) { return out << e.kind << "(" << e.a << "," << e.b << ")"; }

class Log {
public:
    static void event(std::uintptr_t context, std::uint32_t event, std::uint32_t value) {
        reinterpret_cast<Log*>(context)->add(Entry{'e', event, value}, {});
    }
    static void query(std::uintptr_t context, std::uint32_t status, const std::uint8_t* wire, std::size_t len) {
        reinterpret_cast<Log*>(context)->add(Entry{'q', status, static_cast<std::uint32_t>(len)},
                                             wire ? Bytes(wire, wire + len) : Bytes());
    }
    std::uintptr_t context() { return reinterpret_cast<std::uintptr_t>(this); }

    bool waitFor(const Entry& entry, SteadyClock::duration limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit,
                                 [&] { return std::find(entries_.begin(), entries_.end(), entry) != entries_.end(); });
    }
    bool waitForEvent(std::uint32_t event, SteadyClock::duration limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            return std::any_of(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.kind == 'e' && e.a == event; });
        });
    }
    // Progress reports (event 2) left out: they repeat as the manager polls.
    std::vector<Entry> withoutProgress() {
        std::lock_guard lock(mutex_);
        std::vector<Entry> kept;
        std::copy_if(entries_.begin(), entries_.end(), std::back_inserter(kept),
                     [](const Entry& e) { return !(e.kind == 'e' && e.a == kEventBootstrapping); });
        return kept;
    }
    Bytes answer() {
        std::lock_guard lock(mutex_);
        return answer_;
    }

private:
    // Notifies under the lock: a waiter that sees the entry may return and the
    // test drop the log at once, so nothing of it may be touched after the unlock.
    void add(Entry entry, Bytes wire) {
        std::lock_guard lock(mutex_);
        entries_.push_back(entry);
        if (!wire.empty()) answer_ = std::move(wire);
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
    Bytes answer_;
};

// Processes whose arguments carry "--DataDirectory <folder>": the daemons of that folder.
std::vector<pid_t> daemonsOf(const std::filesystem::path& folder) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::vector<std::string> args;
        for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == "--DataDirectory" && args[i + 1] == folder.string()) found.push_back(std::stoi(name));
        }
    }
    return found;
}

bool processGone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

TEST(TorcoreProbeTornet, BootstrapsAnswersThroughTorAndStopsClean) {
    auto started = LoopbackTorNetwork::start({});
    ASSERT_TRUE(started) << started.error();
    auto& network = **started;
    auto ready = network.waitUntilReady(180s);
    ASSERT_TRUE(ready) << ready.error();
    network.dns().script(std::string(tor::kProbeName), 1,
                         ScriptedDnsServer::Answer{0, {ScriptedDnsServer::Record::a("127.0.0.2")}});
    network.dns().script("probe.duskway.test", 1,
                         ScriptedDnsServer::Answer{0, {ScriptedDnsServer::Record::a("127.0.0.7")}});

    auto folder = torclient::TemporaryFolder::create("duskway-torcore-probe");
    ASSERT_TRUE(folder) << folder.error();
    const auto state = (*folder)->path() / "state";
    const auto cache = (*folder)->path() / "cache";
    for (const auto& dir : {state, cache}) ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;

    // The exits know only the scripted server; the session asks it by its loopback address.
    Launch launch;
    launch.resolver = config::TorUpstream{"127.0.0.1", network.dns().port()};
    launch.environment.factory = std::make_shared<torclient::DaemonClientFactory>(network.clientOptions());

    Log log;
    std::int32_t status = -1;
    const auto id = start_checked(launch, reinterpret_cast<const std::uint8_t*>(state.c_str()), state.native().size(),
                                  reinterpret_cast<const std::uint8_t*>(cache.c_str()), cache.native().size(),
                                  kMaxTimeoutMs, &Log::event, log.context(), &status);
    ASSERT_EQ(status, kStarted);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(log.waitForEvent(kEventReady, 115s)) << ::testing::PrintToString(log.withoutProgress());
    EXPECT_GE(network.dns().countFor(std::string(tor::kProbeName)), 1u);
    const auto daemons = daemonsOf(state);
    ASSERT_EQ(daemons.size(), 1u);

    const auto query = *dns::encode(*dns::query(0x5151, "probe.duskway.test", dns::RecordType{1}, dns::RecordClass{1}));
    ASSERT_EQ(submit(id, query.data(), query.size(), log.context(), &Log::query), SubmitStatus::Queued);
    ASSERT_TRUE(log.waitForEvent(kEventQueryAnswered, 30s));
    EXPECT_EQ(network.dns().countFor("probe.duskway.test"), 1u);
    const auto answer = dns::decode(log.answer());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, 0x5151);
    ASSERT_EQ(answer->answers.size(), 1u);

    stop(id);
    ASSERT_TRUE(log.waitFor(Entry{'e', kEventEnded, kClosedStopped}, 15s));
    auto all = log.withoutProgress();
    ASSERT_GE(all.size(), 5u);
    EXPECT_EQ(all.front(), (Entry{'e', kEventStarted, 0}));
    EXPECT_EQ(all.back(), (Entry{'e', kEventEnded, kClosedStopped}));
    const auto pair = std::find(all.begin(), all.end(), Entry{'e', kEventQueryStarted, 0});
    ASSERT_NE(pair, all.end());
    ASSERT_GE(std::distance(pair, all.end()), 3);
    EXPECT_EQ(pair[1].kind, 'q');
    EXPECT_EQ(pair[1].a, kAnswered);
    EXPECT_EQ(pair[2], (Entry{'e', kEventQueryAnswered, kAnswered}));

    // The session's daemon goes with it.
    const auto until = SteadyClock::now() + 10s;
    while (!processGone(daemons[0]) && SteadyClock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(processGone(daemons[0]));
    EXPECT_TRUE(daemonsOf(state).empty());
}

}  // namespace
}  // namespace duskway::torcore_probe

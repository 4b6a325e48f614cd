// The resolver core end to end on the private loopback Tor network, driven only
// through its C entry points (the one exception: the engine hook that points the
// core's tor daemons at the loopback network instead of the public one). A fresh
// network costs tens of seconds, and ctest runs every test as a program of its
// own, so one test holds the scenarios and runs them in order on one network:
// every record type over Tor through IPv4, IPv6 and onion upstreams and a Tor
// upstream that never answers (Enabled falls back, Strict fails), then a burst of
// queries and a shutdown in the middle of the next with no other provider alive
// (so that what is left over is that provider's), and last the network's relays
// stopped.

#include "src/duskway.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Tor/DaemonClient.h"
#include "base/file_text.h"
#include "src/ffi.h"
#include "src/provider.h"
#include "src/tor.h"
#include "tests/support/CoreCallbacks.h"
#include "tests/support/FakeTorCore.h"
#include "tests/support/LoopbackTorNetwork.h"
#include "tests/support/ProcessTable.h"
#include "tests/support/TestPolling.h"

namespace duskway {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using test::CoreCallbacks;
using test::CoreConfig;
using test::eventually;
using test::LoopbackTorNetwork;
using test::numericEntries;
using test::processesNaming;
using test::ScriptedDnsServer;

constexpr std::uint64_t kGeneration = 7;
// What the core gives each request and its Tor route.
constexpr auto kRequestTimeout = 10s;
constexpr auto kTorRouteBudget = 3s;
// How often waits look again; one look walks every admitted query or /proc/self.
constexpr auto kPoll = 50ms;

void put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

// How a query reaches the core: from a UDP flow a stub's datagram with its EDNS
// record (payload 1232); from a TCP flow the message the length prefix framed,
// without one.
enum class Shape { udp, tcp };

Bytes query(const std::string& name, std::uint16_t type, std::uint16_t id, Shape shape = Shape::udp) {
    const bool edns = shape == Shape::udp;
    Bytes message;
    put16(message, id);
    put16(message, 0x0100);  // recursion desired
    put16(message, 1);
    put16(message, 0);
    put16(message, 0);
    put16(message, edns ? 1 : 0);
    std::size_t start = 0;
    while (start < name.size()) {
        const auto dot = std::min(name.find('.', start), name.size());
        message.push_back(static_cast<std::uint8_t>(dot - start));
        message.insert(message.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    message.push_back(0);
    put16(message, type);
    put16(message, 1);
    if (edns) {
        message.push_back(0);
        put16(message, 41);
        put16(message, 1232);
        put16(message, 0);
        put16(message, 0);
        put16(message, 0);
    }
    return message;
}

// The end of the question section of a query built above.
std::size_t questionEnd(const Bytes& message) {
    std::size_t at = 12;
    while (at < message.size() && message[at] != 0) at += message[at] + 1u;
    return std::min(at + 5, message.size());
}

// A server's answer with one record of `type` carrying `rdata`, an OPT record when
// the query had one, and a TTL and flags no resolver would make up: the bytes a
// client must get back unchanged.
Bytes answerTo(const Bytes& queryBytes, std::uint16_t type, const Bytes& rdata) {
    if (queryBytes.size() < 12) return {};
    const bool edns = queryBytes[11] == 1;
    Bytes reply{queryBytes[0], queryBytes[1], 0x85, 0x80};  // QR AA RD, RA
    put16(reply, 1);
    put16(reply, 1);
    put16(reply, 0);
    put16(reply, edns ? 1 : 0);
    reply.insert(reply.end(), queryBytes.begin() + 12, queryBytes.begin() + static_cast<long>(questionEnd(queryBytes)));
    put16(reply, 0xC00C);
    put16(reply, type);
    put16(reply, 1);
    put16(reply, 0x0001);
    put16(reply, 0x2345);
    put16(reply, static_cast<std::uint16_t>(rdata.size()));
    reply.insert(reply.end(), rdata.begin(), rdata.end());
    if (edns) reply.insert(reply.end(), {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0});
    return reply;
}

const Bytes kLoadAddress{127, 0, 0, 4};

// Answers every name of the load with kLoadAddress, built from the query as the exit's server got it.
ScriptedDnsServer::Custom loadAnswer() {
    return
        [](const ScriptedDnsServer::Query& q) -> std::optional<Bytes> { return answerTo(q.message, 1, kLoadAddress); };
}

std::uint32_t healthState(std::uint64_t handle) {
    duskway_provider_health record{};
    if (duskway_provider_health_snapshot(handle, DUSKWAY_PROVIDER_HEALTH_VERSION, &record, sizeof record) !=
        DUSKWAY_CODE_OK) {
        return 99;
    }
    return record.state;
}

// Living children of this process (zombies included: a child nobody reaped is left too).
std::set<int> ourChildren() {
    std::set<int> found;
    for (int pid : numericEntries("/proc")) {
        const auto stat = readFileText("/proc/" + std::to_string(pid) + "/stat");
        const auto end = stat.rfind(')');
        if (end == std::string::npos) continue;
        // ") S <ppid> ..."
        const auto parent = std::atoi(stat.c_str() + std::min(end + 4, stat.size()));
        if (parent == ::getpid()) found.insert(pid);
    }
    return found;
}

// One provider with folders of its own; shut down and waited for if the test did not.
class Provider {
public:
    Provider(CoreCallbacks& callbacks, std::uint32_t policy, std::string torUpstreams, std::string directUpstreams,
             std::uint32_t maxRequests = 64)
        : callbacks_(callbacks) {
        auto folder = torclient::TemporaryFolder::create("duskway-e2e");
        if (!folder) {
            failure_ = folder.error();
            return;
        }
        folder_ = std::move(*folder);
        state_ = (folder_->path() / "state").string();
        const auto cache = (folder_->path() / "cache").string();
        ::mkdir(state_.c_str(), 0700);
        ::mkdir(cache.c_str(), 0700);
        CoreConfig config;
        config.policy = policy;
        config.generation = kGeneration;
        config.stateDirectory = state_;
        config.cacheDirectory = cache;
        config.torUpstreams = std::move(torUpstreams);
        config.directUpstreams = std::move(directUpstreams);
        config.maxRequests = maxRequests;
        config.maxBytes = 1 << 20;
        const auto record = config.record();
        const auto code = duskway_provider_create(&record, &handle_);
        if (code != DUSKWAY_CODE_OK) failure_ = "duskway_provider_create returned " + std::to_string(code);
    }
    ~Provider() {
        if (handle_ != 0 && !stopped_) stop();
    }
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;

    // Empty once the provider runs.
    const std::string& failure() const { return failure_; }
    std::uint64_t handle() const { return handle_; }
    const std::string& stateFolder() const { return state_; }

    bool waitTorReady(Clock::duration limit) const {
        return eventually([&] { return healthState(handle_) == DUSKWAY_HEALTH_TOR_READY; }, limit, kPoll);
    }
    // Asks for the shutdown, then waits for the stopped callback.
    bool stop() {
        stopped_ = true;
        return callbacks_.shutdown(handle_) == DUSKWAY_CODE_OK && callbacks_.waitStopped(handle_, 30s);
    }

private:
    CoreCallbacks& callbacks_;
    std::shared_ptr<torclient::TemporaryFolder> folder_;
    std::string state_;
    std::string failure_;
    std::uint64_t handle_ = 0;
    bool stopped_ = false;
};

class CoreE2ETornet : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = LoopbackTorNetwork::start({.onionService = true, .folder = {}});
        ASSERT_TRUE(started) << started.error();
        network_ = std::move(*started);
        auto ready = network_->waitUntilReady(300s);
        ASSERT_TRUE(ready) << ready.error();
        // The health check that brings every provider to Tor ready.
        network_->dns().script(std::string(tor::kProbeName), 1,
                               ScriptedDnsServer::Answer{0, {ScriptedDnsServer::Record::a("127.0.0.2")}, false});
        auto direct = ScriptedDnsServer::start();
        ASSERT_TRUE(direct) << direct.error();
        direct_ = std::move(*direct);

        tor::TorEnvironment environment;
        environment.factory = std::make_shared<torclient::DaemonClientFactory>(network_->clientOptions());
        ffi::set_engine_for_testing(provider::resolver_engine(environment));
    }

    std::string torTarget() const { return network_->dnsTarget(); }
    std::string directUpstream() const { return "udp://127.0.0.1:" + std::to_string(direct_->port()); }

    // Submits one query and waits for its one response.
    std::optional<CoreCallbacks::Response> resolve(std::uint64_t handle, const Bytes& wire, Clock::duration limit) {
        std::uint64_t request = 0;
        if (callbacks_.submit(handle, wire, &request) != DUSKWAY_CODE_OK) return std::nullopt;
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (auto response = callbacks_.responseFor(handle, request)) return response;
            callbacks_.waitResponses(callbacks_.responses().size() + 1, 100ms);
        }
        return std::nullopt;
    }

    void burstThenShutdownInTheMiddleOfLoad();
    void everyRecordTypeOverTor(Provider& ipv4, Provider* ipv6, Provider& onion);
    void failingTor(Provider& enabled, Provider& strict, const std::string& name, bool torRouteTakesItsBudget);

    CoreCallbacks callbacks_;
    std::unique_ptr<LoopbackTorNetwork> network_;
    std::unique_ptr<ScriptedDnsServer> direct_;
};

// What the threads of one burst had admitted and refused.
struct Sent {
    std::mutex mutex;
    std::map<std::uint64_t, Bytes> admitted;  // request id -> query
    std::vector<std::int32_t> refusals;

    void note(std::int32_t code, std::uint64_t request, Bytes wire) {
        std::lock_guard lock(mutex);
        if (code == DUSKWAY_CODE_OK)
            admitted.emplace(request, std::move(wire));
        else
            refusals.push_back(code);
    }
};

// `threads` threads at once, each submitting its share of `names` (type A, ids from `firstId`).
void burst(CoreCallbacks& callbacks, std::uint64_t handle, const std::vector<std::string>& names, std::uint16_t firstId,
           int threads, Sent& sent) {
    std::atomic<int> waiting{threads};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            // Every thread starts once all are there, so the queries come at once.
            --waiting;
            while (waiting.load() > 0) std::this_thread::yield();
            for (std::size_t i = static_cast<std::size_t>(t); i < names.size();
                 i += static_cast<std::size_t>(threads)) {
                auto wire = query(names[i], 1, static_cast<std::uint16_t>(firstId + i));
                std::uint64_t request = 0;
                const auto code = callbacks.submit(handle, wire, &request);
                sent.note(code, request, std::move(wire));
            }
        });
    }
    for (auto& thread : pool) thread.join();
}

void CoreE2ETornet::burstThenShutdownInTheMiddleOfLoad() {
    network_->dns().scriptDefault(loadAnswer());
    const auto descriptorsBefore = numericEntries("/proc/self/fd").size();
    const auto threadsBefore = numericEntries("/proc/self/task").size();
    const auto networkPids = network_->pids();
    std::string stateFolder;
    {
        constexpr std::uint32_t kLimit = 128;
        Provider provider(callbacks_, DUSKWAY_POLICY_STRICT, torTarget(), {}, kLimit);
        ASSERT_EQ(provider.failure(), "");
        stateFolder = provider.stateFolder();
        ASSERT_TRUE(provider.waitTorReady(240s)) << "the provider never reported Tor ready";
        const auto handle = provider.handle();

        // 500 at once from five threads, more than the provider admits at once.
        std::vector<std::string> names;
        for (int i = 0; i < 500; ++i) names.push_back("load-" + std::to_string(i) + ".e2e.test");
        Sent first;
        burst(callbacks_, handle, names, 1, 5, first);
        ASSERT_EQ(first.admitted.size() + first.refusals.size(), 500u);
        EXPECT_GE(first.admitted.size(), kLimit);
        EXPECT_FALSE(first.refusals.empty()) << "the limit of " << kLimit << " was never reached";
        for (auto code : first.refusals) EXPECT_EQ(code, DUSKWAY_CODE_BUSY);
        ASSERT_TRUE(eventually(
            [&] {
                for (const auto& entry : first.admitted) {
                    if (!callbacks_.responseFor(handle, entry.first)) return false;
                }
                return true;
            },
            2 * kRequestTimeout + 30s, kPoll))
            << "an admitted query got no response";
        std::size_t answered = 0;
        for (const auto& [request, wire] : first.admitted) {
            auto response = callbacks_.responseFor(handle, request);
            EXPECT_EQ(response->generation, kGeneration);
            if (response->code != DUSKWAY_CODE_OK) {
                ADD_FAILURE() << "request " << request << " completed with code " << response->code;
                continue;
            }
            ++answered;
            EXPECT_EQ(response->route, static_cast<std::uint32_t>(DUSKWAY_ROUTE_TOR)) << "request " << request;
            EXPECT_EQ(response->wire, answerTo(wire, 1, kLoadAddress))
                << "request " << request << " got another's answer";
        }
        EXPECT_EQ(answered, first.admitted.size());

        // The next burst, half of it names the server never answers, and the shutdown
        // while it is still being submitted: the held queries are pending then.
        const auto firstResponses = callbacks_.responses().size();
        std::vector<std::string> second;
        std::set<std::string> held;
        for (int i = 0; i < 500; ++i) {
            const bool hold = i % 2 == 1;
            second.push_back((hold ? "held-" : "mid-") + std::to_string(i) + ".e2e.test");
            if (hold) {
                held.insert(second.back());
                network_->dns().script(second.back(), 1, ScriptedDnsServer::Silence{});
            }
        }
        Sent during;
        const auto admittedBefore = callbacks_.admitted().size();
        std::thread submitters([&] { burst(callbacks_, handle, second, 0x4000, 5, during); });
        // Each held query fails once the Tor route's budget is spent, so the shutdown
        // must come well within it; it waits for nothing slower than the submits.
        const auto shutdownBy = Clock::now() + kTorRouteBudget / 3;
        while (callbacks_.admitted().size() < admittedBefore + kLimit / 2 && Clock::now() < shutdownBy) {
            std::this_thread::yield();
        }
        const auto stopStarted = Clock::now();
        const bool stopped = provider.stop();
        submitters.join();
        ASSERT_TRUE(stopped) << "no stopped callback within 30 s";
        EXPECT_LT(Clock::now() - stopStarted, 15s);
        EXPECT_EQ(callbacks_.stoppedCount(handle), 1);

        for (auto code : during.refusals) {
            EXPECT_TRUE(code == DUSKWAY_CODE_BUSY || code == DUSKWAY_CODE_NOT_FOUND || code == DUSKWAY_CODE_CLOSED)
                << "refused with " << code;
        }
        ASSERT_FALSE(during.admitted.empty());
        // Checked as soon as the stopped callback came: every response came before it.
        EXPECT_EQ(callbacks_.responses().size(), firstResponses + during.admitted.size())
            << "an admitted query had no response before the stopped callback";
        std::size_t cancelled = 0;
        for (const auto& [request, wire] : during.admitted) {
            auto response = callbacks_.responseFor(handle, request);
            ASSERT_TRUE(response) << "request " << request;
            const auto name = test::parseDnsQuestion(wire)->first;
            if (response->code == DUSKWAY_CODE_CANCELLED) {
                ++cancelled;
                continue;
            }
            EXPECT_FALSE(held.count(name))
                << name << " was pending at the shutdown and completed with code " << response->code;
            EXPECT_EQ(response->code, DUSKWAY_CODE_OK) << name;
            if (response->code == DUSKWAY_CODE_OK) {
                EXPECT_EQ(response->wire, answerTo(wire, 1, kLoadAddress)) << name;
            }
        }
        EXPECT_GT(cancelled, 0u);
        for (const auto& [key, count] : callbacks_.countsPerRequest()) {
            if (key.first == handle) {
                EXPECT_EQ(count, 1) << "request " << key.second;
            }
        }
        // CoreCallbacks also records any callback after the stopped one, or for a refused submit.
        EXPECT_EQ(callbacks_.faults(), std::vector<std::string>{});
    }
    EXPECT_EQ(processesNaming(stateFolder), std::vector<int>{}) << "a tor daemon outlived its provider";
    auto children = ourChildren();
    for (auto pid : networkPids) children.erase(pid);
    EXPECT_EQ(children, std::set<int>{}) << "a child process outlived its provider";
    EXPECT_TRUE(eventually([&] { return numericEntries("/proc/self/task").size() <= threadsBefore; }, 10s, kPoll))
        << numericEntries("/proc/self/task").size() << " threads, " << threadsBefore << " before";
    EXPECT_TRUE(eventually([&] { return numericEntries("/proc/self/fd").size() <= descriptorsBefore; }, 10s, kPoll))
        << numericEntries("/proc/self/fd").size() << " descriptors, " << descriptorsBefore << " before";
}

void CoreE2ETornet::everyRecordTypeOverTor(Provider& ipv4, Provider* ipv6, Provider& onion) {
    struct Kind {
        const char* name;
        std::uint16_t type;
        Bytes rdata;
    };
    const std::vector<Kind> kinds{
        {"a.e2e.test", 1, {127, 0, 0, 9}},
        {"aaaa.e2e.test", 28, {0xfd, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}},
        {"mx.e2e.test", 15, {0, 10, 4, 'm', 'a', 'i', 'l', 0xC0, 0x0C}},
        {"txt.e2e.test", 16, {11, 'v', '=', 's', 'p', 'f', '1', ' ', '-', 'a', 'l', 'l'}},
    };
    for (const auto& kind : kinds) {
        network_->dns().script(kind.name, kind.type,
                               ScriptedDnsServer::Custom([rdata = kind.rdata, type = kind.type](const auto& q) {
                                   return std::optional<Bytes>(answerTo(q.message, type, rdata));
                               }));
    }

    std::uint16_t id = 0x2000;
    for (auto shape : {Shape::udp, Shape::tcp}) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::string(kind.name) +
                         (shape == Shape::udp ? " shaped as from UDP" : " shaped as from TCP"));
            const auto wire = query(kind.name, kind.type, ++id, shape);
            const auto seenBefore = network_->dns().countFor(kind.name);
            auto response = resolve(ipv4.handle(), wire, kRequestTimeout + 10s);
            ASSERT_TRUE(response) << "no response";
            EXPECT_EQ(response->code, DUSKWAY_CODE_OK);
            EXPECT_EQ(response->route, static_cast<std::uint32_t>(DUSKWAY_ROUTE_TOR));
            EXPECT_EQ(response->wire, answerTo(wire, kind.type, kind.rdata)) << "the answer bytes changed on the way";
            ASSERT_EQ(network_->dns().countFor(kind.name), seenBefore + 1);
            const auto queries = network_->dns().queries();
            const auto last =
                std::find_if(queries.rbegin(), queries.rend(), [&](const auto& q) { return q.name == kind.name; });
            EXPECT_TRUE(last->tcp) << "the exit's server got the query as a datagram, not on a stream";
            EXPECT_EQ(last->message, wire) << "the query bytes changed on the way";
        }
    }
    EXPECT_EQ(direct_->queries().size(), 0u) << "a query Tor answered went to the direct server too";

    for (Provider* other : {ipv6, &onion}) {
        if (!other) continue;
        SCOPED_TRACE(other == &onion ? "onion-service upstream" : "IPv6 upstream");
        // Tor ready means the health check went through this upstream.
        ASSERT_TRUE(other->waitTorReady(240s)) << "never Tor ready";
        for (const auto& kind : {kinds[1], kinds[2]}) {
            const auto wire = query(kind.name, kind.type, ++id);
            auto response = resolve(other->handle(), wire, kRequestTimeout + 10s);
            ASSERT_TRUE(response) << "no response for " << kind.name;
            EXPECT_EQ(response->code, DUSKWAY_CODE_OK) << kind.name;
            EXPECT_EQ(response->route, static_cast<std::uint32_t>(DUSKWAY_ROUTE_TOR)) << kind.name;
            EXPECT_EQ(response->wire, answerTo(wire, kind.type, kind.rdata)) << kind.name;
        }
    }
    EXPECT_EQ(direct_->queries().size(), 0u);
}

// `name` does not get through Tor (however the test broke the route): the Enabled
// provider answers from the direct server within the request's budget, the Strict
// one fails without ever asking it.
void CoreE2ETornet::failingTor(Provider& enabled, Provider& strict, const std::string& name,
                               bool torRouteTakesItsBudget) {
    direct_->script(name, 1, ScriptedDnsServer::Answer{0, {ScriptedDnsServer::Record::a("127.0.0.3")}, false});
    {
        SCOPED_TRACE("Enabled");
        const auto wire = query(name, 1, 0x5101);
        const auto start = Clock::now();
        auto response = resolve(enabled.handle(), wire, kRequestTimeout + 10s);
        const auto took = Clock::now() - start;
        ASSERT_TRUE(response) << "no response";
        EXPECT_EQ(response->code, DUSKWAY_CODE_OK);
        EXPECT_EQ(response->route, static_cast<std::uint32_t>(DUSKWAY_ROUTE_DIRECT));
        EXPECT_LT(took, kRequestTimeout);
        // The direct route waits for the Tor route to end, which takes its whole budget
        // when the upstream holds the stream open.
        if (torRouteTakesItsBudget) {
            EXPECT_GE(took, kTorRouteBudget);
        }
        EXPECT_EQ(direct_->countFor(name), 1u);
    }
    {
        SCOPED_TRACE("Strict");
        const auto directBefore = direct_->queries().size();
        const auto wire = query(name, 1, 0x5102);
        const auto start = Clock::now();
        auto response = resolve(strict.handle(), wire, kRequestTimeout + 10s);
        ASSERT_TRUE(response) << "no response";
        EXPECT_EQ(response->code, DUSKWAY_CODE_FAILED);
        EXPECT_EQ(response->route, static_cast<std::uint32_t>(DUSKWAY_ROUTE_NONE));
        EXPECT_TRUE(response->wire.empty());
        EXPECT_LE(Clock::now() - start, kRequestTimeout + 2s);
        EXPECT_EQ(direct_->queries().size(), directBefore) << "Strict asked the direct server";
    }
}

TEST_F(CoreE2ETornet, RecordTypesUpstreamsLoadShutdownAndFailingTorOnOneNetwork) {
    {
        // Every provider of this part starts at once, right after the network proved
        // its exits and its onion service: their tor daemons bootstrap together.
        const auto port = std::to_string(network_->dns().port());
        Provider ipv4(callbacks_, DUSKWAY_POLICY_ENABLED, torTarget(), directUpstream());
        std::optional<Provider> ipv6;
        if (network_->dns().hasIpv6()) {
            ipv6.emplace(callbacks_, DUSKWAY_POLICY_ENABLED, "[::1]:" + port, directUpstream());
        } else {
            std::cout << "no IPv6 loopback here: the IPv6 upstream is not tried\n";
        }
        Provider onion(callbacks_, DUSKWAY_POLICY_ENABLED, network_->onionAddress() + ":53", directUpstream());
        Provider strict(callbacks_, DUSKWAY_POLICY_STRICT, torTarget(), {});
        for (const Provider* each : {&ipv4, ipv6 ? &*ipv6 : nullptr, &onion, &strict}) {
            if (each) {
                ASSERT_EQ(each->failure(), "");
            }
        }
        ASSERT_TRUE(ipv4.waitTorReady(240s)) << "the IPv4 upstream's provider never reported Tor ready";
        ASSERT_TRUE(strict.waitTorReady(240s)) << "the Strict provider never reported Tor ready";
        {
            SCOPED_TRACE("every record type over Tor");
            everyRecordTypeOverTor(ipv4, ipv6 ? &*ipv6 : nullptr, onion);
        }
        {
            SCOPED_TRACE("a Tor upstream that never answers");
            network_->dns().script("silent.e2e.test", 1, ScriptedDnsServer::Silence{});
            failingTor(ipv4, strict, "silent.e2e.test", true);
            EXPECT_GE(network_->dns().countFor("silent.e2e.test"), 2u) << "Tor was never tried";
        }
        for (Provider* each : {&ipv4, ipv6 ? &*ipv6 : nullptr, &onion, &strict}) {
            if (each) {
                EXPECT_TRUE(each->stop());
            }
        }
    }
    {
        // Alone, so that the threads and descriptors left over are that provider's.
        SCOPED_TRACE("a burst of 500, then a shutdown in the middle of the next");
        burstThenShutdownInTheMiddleOfLoad();
    }
    {
        SCOPED_TRACE("the network's relays stopped");
        Provider enabled(callbacks_, DUSKWAY_POLICY_ENABLED, torTarget(), directUpstream());
        Provider strict(callbacks_, DUSKWAY_POLICY_STRICT, torTarget(), {});
        ASSERT_EQ(enabled.failure(), "");
        ASSERT_EQ(strict.failure(), "");
        ASSERT_TRUE(enabled.waitTorReady(240s));
        ASSERT_TRUE(strict.waitTorReady(240s));
        network_->stop();
        failingTor(enabled, strict, "stopped.e2e.test", false);
        EXPECT_TRUE(enabled.stop());
        EXPECT_TRUE(strict.stop());
    }
    EXPECT_EQ(callbacks_.faults(), std::vector<std::string>{});
}

}  // namespace
}  // namespace duskway

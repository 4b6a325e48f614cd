// The resolver over the tor daemon on the private loopback Tor network: a query
// answered over a real Tor stream by the scripted server behind the exits, and,
// once the network is gone, the same query in the Enabled policy answered by the
// direct server after the Tor route fell back. The network starts once, so this
// is one test.

#include "src/resolver.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/DNS/Message.h"
#include "Platform/Runtime/Runtime.h"
#include "Platform/Tor/DaemonClient.h"
#include "base/net.h"
#include "tests/support/LoopbackTorNetwork.h"
#include "tests/support/ScriptedDnsServer.h"

namespace duskway::resolver {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using test::LoopbackTorNetwork;
using test::ScriptedDnsServer;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kName = "resolver.test";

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

Bytes queryFor(const std::string& name, std::uint16_t id) {
    platform::dns::Message m;
    m.id = id;
    m.recursionDesired = true;
    m.questions.push_back(
        {*platform::dns::Name::parse(name + "."), platform::dns::RecordType{1}, platform::dns::RecordClass{1}});
    return *platform::dns::encode(m);
}

// The A record data of the answer's first answer record.
Bytes firstAddress(const Bytes& answer) {
    auto decoded = platform::dns::decode(answer);
    if (!decoded || decoded->answers.empty()) return {};
    return decoded->answers.front().rdata;
}

std::uint16_t portOf(const std::string& target) {
    return static_cast<std::uint16_t>(std::stoi(target.substr(target.rfind(':') + 1)));
}

// The resolver's own request deadline ends every exchange.
error::Result<Answer> exchange(platform::rt::Runtime& runtime, const Resolver& resolver, Bytes query) {
    auto done = runtime.blockOn(resolver.exchange_wire(std::move(query)));
    if (!done) return unexpected(error::Error::config("the exchange did not run to its end"));
    return std::move(*done);
}

TEST(ResolverTornet, AnswersOverTorAndFallsBackToTheDirectServerWhenTheExitsAreGone) {
    auto started = LoopbackTorNetwork::start({});
    ASSERT_TRUE(started) << started.error();
    auto& network = **started;
    auto ready = network.waitUntilReady(180s);
    ASSERT_TRUE(ready) << ready.error();
    network.dns().script(std::string(tor::kProbeName), 1,
                         ScriptedDnsServer::Answer{0, {ScriptedDnsServer::Record::a("127.0.0.2")}});
    network.dns().script(kName, 1, ScriptedDnsServer::Answer{0, {ScriptedDnsServer::Record::a("127.0.0.9")}});

    auto direct = ScriptedDnsServer::start();
    ASSERT_TRUE(direct) << direct.error();
    (*direct)->script(kName, 1, ScriptedDnsServer::Answer{0, {ScriptedDnsServer::Record::a("127.0.0.10")}});

    config::Config cfg = config::Config::new_();
    cfg.tor_upstreams = {config::TorUpstream{"127.0.0.1", portOf(network.dnsTarget())}};
    cfg.upstreams = {config::Upstream::Udp({*net::parse_ip("127.0.0.1"), (*direct)->port()})};
    cfg.route_order = config::RouteOrder::TorThenDirect;
    cfg.tor_settings = tor::TorSettings::torcore();
    cfg.tor_settings.probe_interval = 2s;
    cfg.tor_settings.probe_timeout = 10s;
    // Stream set-up through a fresh loopback network can take a few seconds on a loaded machine.
    cfg.tor_route_budget = 20s;
    cfg.attempt_timeout = 20s;
    cfg.request_timeout = 30s;
    cfg.cache_capacity = 0;

    tor::TorEnvironment environment;
    environment.factory = std::make_shared<torclient::DaemonClientFactory>(network.clientOptions());

    platform::rt::Runtime runtime;
    auto made = Resolver::new_(runtime.executor(), cfg, environment);
    ASSERT_TRUE(made) << made.error().display();
    std::optional<Resolver> resolver(std::move(*made));

    // Ready means a health check went through an exit to the scripted server.
    ASSERT_TRUE(runUntil(runtime, 240s, [&] { return resolver->status().tor.is<tor::TorState::Ready>(); }))
        << resolver->status().line();

    auto overTor = exchange(runtime, *resolver, queryFor(kName, 0x1111));
    ASSERT_TRUE(overTor) << overTor.error().display();
    EXPECT_EQ(overTor->second, Route::Tor);
    EXPECT_EQ(firstAddress(overTor->first), (Bytes{127, 0, 0, 9}));
    EXPECT_GE(network.dns().countFor(kName), 1u);
    EXPECT_EQ((*direct)->countFor(kName), 0u);
    auto status = resolver->status();
    EXPECT_EQ(status.via_tor, 1u);
    EXPECT_EQ(status.fell_back, 0u);

    // Every relay gone: the Tor route ends without an answer, and the direct server answers.
    network.stop();
    auto fellBack = exchange(runtime, *resolver, queryFor(kName, 0x2222));
    ASSERT_TRUE(fellBack) << fellBack.error().display();
    EXPECT_EQ(fellBack->second, Route::Direct);
    EXPECT_EQ(firstAddress(fellBack->first), (Bytes{127, 0, 0, 10}));
    EXPECT_EQ((*direct)->countFor(kName), 1u);
    status = resolver->status();
    EXPECT_EQ(status.answered, 2u);
    EXPECT_EQ(status.via_tor, 1u);
    EXPECT_EQ(status.direct, 1u);
    EXPECT_EQ(status.fell_back, 1u);
    EXPECT_EQ(status.failed, 0u);
    EXPECT_EQ(status.in_flight, 0u);

    // Shutdown stops the Tor manager, and its daemon, while the run time still runs.
    resolver->shutdown();
    ASSERT_TRUE(runUntil(runtime, 20s, [&] { return resolver->tor_manager().state().is<tor::TorState::Stopped>(); }))
        << resolver->tor_manager().state().display();
    resolver.reset();
}

}  // namespace
}  // namespace duskway::resolver

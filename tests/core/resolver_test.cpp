#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "Platform/Runtime/Race.h"
#include "Platform/Runtime/Runtime.h"
#include "Platform/Runtime/TaskSet.h"
#include "Platform/Runtime/TcpStream.h"
#include "src/resolver.h"
#include "src/transport.h"
#include "tests/support/FakeTorClient.h"
#include "tests/support/WireTestServers.h"

using namespace duskway;
using namespace std::chrono_literals;
using duskway::testing::Bytes;
using duskway::testing::ScriptedTcpServer;
using duskway::testing::ScriptedUdpServer;
namespace rt = platform::rt;
using config::RouteOrder;
using Kind = error::Error::Kind;

namespace {

// Completions yield a tuple that starts with the error code instead of throwing, so a receive loop
// can end with a plain co_return.
constexpr auto asValues = asio::experimental::as_tuple(asio::use_awaitable);

// Builds a recursive question for the A record of example.com in wire form. The id is a parameter
// so that a test can send several distinct queries.
Bytes query(std::uint16_t id = 0x2a2a) {
    platform::dns::Message m;
    m.id = id;
    m.recursionDesired = true;
    m.questions.push_back(
        {*platform::dns::Name::parse("example.com."), platform::dns::RecordType{1}, platform::dns::RecordClass{1}});
    return *platform::dns::encode(m);
}

// A Tor stream opener that leads chosen targets to loopback servers, fails the rest,
// or never answers (ignoring its deadline), and records every target asked for.
class TestStreams final : public tor::TorStreams {
public:
    // Marks a target whose connect stays pending for an hour, far beyond the budgets used here, so
    // only cancellation by the caller ends it.
    struct Hang {};
    using Behaviour = std::variant<asio::ip::tcp::endpoint, Hang>;

    // The key must match the requested text exactly, port included, as in "a.example:53". Routing
    // the same target again replaces its earlier behaviour.
    void route(const std::string& target, Behaviour behaviour) { routes_[target] = behaviour; }
    // Holds every request in order, repeats and failed ones included, because connect appends
    // before it looks up the outcome.
    std::vector<std::string> targets;
    // Runs inside connect, after the target is recorded and before its route is looked up, which
    // lets a test change the resolver in the middle of an exchange.
    std::function<void()> on_connect;

    // The deadline parameter is left unnamed and unused on purpose: whatever time limit a test
    // observes has to come from the resolver, not from this opener.
    asio::awaitable<error::Result<tor::AsyncStreamPtr>> connect(std::string target, tor::Deadline) override {
        targets.push_back(target);
        if (on_connect) on_connect();
        auto it = routes_.find(target);
        // An unrouted target fails at once without touching the network. The resolver reports this
        // text with the prefix "torcore error: ".
        if (it == routes_.end()) co_return unexpected(error::Error::torcore(fmt::format("no route to {}", target)));
        if (std::holds_alternative<Hang>(it->second)) {
            co_await rt::sleepFor(1h);
            co_return unexpected(error::Error::torcore("woke up"));
        }
        auto opened = co_await rt::TcpStream::connect(std::get<0>(it->second));
        if (!opened) co_return unexpected(error::Error::io(opened.error()));
        co_return tor::AsyncStreamPtr(std::move(*opened));
    }

private:
    std::map<std::string, Behaviour> routes_;
};

// Binding to port 0 lets the kernel pick a free port. The acceptor closes on return, so nothing
// listens there and a later connect is refused quickly instead of timing out.
net::SocketAddress unusedTcpPort(const asio::any_io_executor& executor) {
    asio::ip::tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
    const auto port = acceptor.local_endpoint().port();
    return {*net::parse_ip("127.0.0.1"), port};
}

// Answers every datagram on `port` with TC set, as a server does whose answer is too large.
rt::TaskHandle truncatingUdp(const asio::any_io_executor& executor, std::uint16_t port) {
    // Binding happens before the coroutine is spawned, so the port is already open when the
    // function returns and a query sent straight away is not lost.
    asio::ip::udp::socket bound(executor, {asio::ip::address_v4::loopback(), port});
    // The socket is a coroutine parameter rather than a lambda capture: parameters live in the
    // coroutine frame, while the lambda object is a temporary that is gone after this statement.
    return rt::spawn(executor, [](asio::ip::udp::socket socket) -> asio::awaitable<void> {
        // Large enough for any UDP datagram, so a query is never cut short on receipt.
        Bytes buffer(65535);
        for (;;) {
            asio::ip::udp::endpoint peer;
            auto [e, n] = co_await socket.async_receive_from(asio::buffer(buffer), peer, asValues);
            if (e) co_return;
            // Only the n bytes just received form the query; the rest of the buffer may hold older
            // data.
            auto reply = duskway::testing::answerTo(std::span(buffer.data(), n), std::nullopt, true);
            co_await socket.async_send_to(asio::buffer(reply), peer, asValues);
        }
    }(std::move(bound)));
}

class ResolverTest : public ::testing::Test {
protected:
    // Declared before the opener and therefore destroyed after it; servers and resolvers local to
    // a test body are gone before either.
    rt::Runtime runtime;
    // Shared with each config that base() builds. Replacing this pointer affects only configs
    // built afterwards.
    std::shared_ptr<TestStreams> streams = std::make_shared<TestStreams>();

    asio::any_io_executor executor() { return runtime.executor(); }

    // Two Tor upstreams through the test opener, short budgets, no cache.
    config::Config base(RouteOrder order) {
        config::Config c = config::Config::new_();
        c.tor_upstreams = {{"a.example", 53}, {"b.example", 53}};
        c.tor_streams = config::SharedStreams(streams);
        c.route_order = order;
        // The Tor budget is shorter than one attempt, so with these defaults a hanging first Tor
        // upstream uses up the 1 s route before its own 2 s attempt ends. The 4 s request limit
        // still leaves time for the direct route.
        c.attempt_timeout = 2s;
        c.tor_route_budget = 1s;
        c.request_timeout = 4s;
        // With no capacity nothing is remembered, so a repeated query has to reach an upstream
        // again.
        c.cache_capacity = 0;
        return c;
    }

    // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. The
    // environment matters to tests that replace the opener with a fake Tor network.
    resolver::Resolver make(const config::Config& c, tor::TorEnvironment environment = {}) {
        auto made = resolver::Resolver::new_(executor(), c, std::move(environment));
        EXPECT_TRUE(made) << made.error().display();
        return std::move(*made);
    }

    // Blocks the test while the loop runs the exchange. The scripted servers use the same
    // executor, so they can answer during this call.
    error::Result<resolver::Answer> exchange(const resolver::Resolver& r, Bytes q = query()) {
        auto done = runtime.blockOn(r.exchange_wire(std::move(q)));
        EXPECT_TRUE(done);
        return std::move(*done);
    }

    // Runs the loop until `ready` holds, for at most five seconds.
    bool runUntil(std::function<bool()> ready) {
        const auto deadline = rt::Clock::now() + 5s;
        while (!ready()) {
            if (rt::Clock::now() >= deadline) return false;
            // Returns after one handler or 10 ms, whichever comes first, so the condition is
            // checked again soon even when the loop is idle.
            runtime.context().run_one_for(10ms);
        }
        return true;
    }
};

// Gives an empty list for a success, so a test that compares a count above zero also proves that
// the exchange failed. A failure must be of kind Unresolved, the one that carries a text per
// attempt.
std::vector<std::string> failuresOf(const error::Result<resolver::Answer>& result) {
    if (result) return {};
    EXPECT_EQ(result.error().kind(), Kind::Unresolved);
    return result.error().failures();
}

}  // namespace

// Each row fixes which routes can answer and what must follow. Failures count attempts: two Tor
// upstreams plus one direct server give 3 when both routes fail, Tor alone gives 2 and direct
// alone gives 1.
TEST_F(ResolverTest, RouteOrderAndOutcomesGiveTheRouteAndTheCounters) {
    struct Case {
        RouteOrder order;
        bool tor_answers;
        bool direct_answers;
        // No value means that the exchange must fail.
        std::optional<resolver::Route> route;
        // Not simply a count of route changes: going from a failed direct route to a working Tor
        // route leaves it at 0, while a failed Tor route raises it to 1 in both mixed orders. With
        // TorOnly it stays 0.
        std::uint64_t fell_back;
        std::size_t failures;
        bool tor_tried;
        bool direct_tried;
    } cases[] = {
        {RouteOrder::TorThenDirect, true, true, resolver::Route::Tor, 0, 0, true, false},
        {RouteOrder::TorThenDirect, false, true, resolver::Route::Direct, 1, 0, true, true},
        {RouteOrder::TorThenDirect, false, false, std::nullopt, 1, 3, true, true},
        {RouteOrder::DirectThenTor, true, true, resolver::Route::Direct, 0, 0, false, true},
        {RouteOrder::DirectThenTor, true, false, resolver::Route::Tor, 0, 0, true, true},
        {RouteOrder::DirectThenTor, false, false, std::nullopt, 1, 3, true, true},
        {RouteOrder::TorOnly, true, true, resolver::Route::Tor, 0, 0, true, false},
        {RouteOrder::TorOnly, false, true, std::nullopt, 0, 2, true, false},
        {RouteOrder::DirectOnly, true, true, resolver::Route::Direct, 0, 0, false, true},
        {RouteOrder::DirectOnly, true, false, std::nullopt, 0, 1, false, true},
    };
    for (const auto& c : cases) {
        const std::string what =
            fmt::format("{} tor {} direct {}", config::display(c.order), c.tor_answers, c.direct_answers);
        // A fresh opener per row keeps targets and routes from leaking between rows. It must be
        // replaced before base() runs, since base() puts the current pointer into the config.
        streams = std::make_shared<TestStreams>();
        ScriptedTcpServer torServer(executor(), ScriptedTcpServer::answer());
        // Only a.example is ever routed. When Tor should fail, both upstreams are left without a
        // route and fail immediately.
        if (c.tor_answers) streams->route("a.example:53", torServer.endpoint());
        ScriptedUdpServer directServer(executor(),
                                       c.direct_answers ? ScriptedUdpServer::answer() : ScriptedUdpServer::silent());
        auto cfg = base(c.order);
        // A failing direct route points at a port without a listener rather than at the silent
        // server.
        cfg.upstreams = {c.direct_answers ? config::Upstream::Udp(directServer.address())
                                          : config::Upstream::Udp(duskway::testing::unusedUdpPort(executor()))};
        auto r = make(cfg);

        auto result = exchange(r);
        const auto s = r.status();
        if (c.route) {
            ASSERT_TRUE(result) << what << ": " << result.error().display();
            EXPECT_EQ(result->second, *c.route) << what;
            // Exact values work here because every row builds its own resolver, whose counters
            // start at zero.
            EXPECT_EQ(s.answered, 1u) << what;
            EXPECT_EQ(s.failed, 0u) << what;
            EXPECT_EQ(s.via_tor, *c.route == resolver::Route::Tor ? 1u : 0u) << what;
            EXPECT_EQ(s.direct, *c.route == resolver::Route::Direct ? 1u : 0u) << what;
            EXPECT_FALSE(s.last_error) << what;
        } else {
            ASSERT_FALSE(result) << what;
            EXPECT_EQ(failuresOf(result).size(), c.failures) << what << ": " << result.error().display();
            EXPECT_EQ(s.answered, 0u) << what;
            EXPECT_EQ(s.failed, 1u) << what;
            // The status keeps a fixed summary; the separate reason for each attempt is found only
            // in the returned error.
            EXPECT_EQ(s.last_error, "provider upstream exchange failed") << what;
        }
        EXPECT_EQ(s.fell_back, c.fell_back) << what;
        EXPECT_EQ(s.in_flight, 0u) << what;
        EXPECT_EQ(!streams->targets.empty(), c.tor_tried) << what;
        // In the other rows the config does not name this server, so its count would say nothing
        // about whether the direct route was tried.
        if (c.direct_answers) {
            EXPECT_EQ(directServer.received() > 0, c.direct_tried) << what;
        }
    }
}

// Failures are listed in the order of the attempts: both Tor upstreams as configured, then the
// direct server.
TEST_F(ResolverTest, FailureTextsArriveInOrder) {
    auto cfg = base(RouteOrder::TorThenDirect);
    const auto refused = unusedTcpPort(executor());
    cfg.upstreams = {config::Upstream::Tcp(refused)};
    auto r = make(cfg);
    auto result = exchange(r);
    ASSERT_FALSE(result);
    const auto failures = failuresOf(result);
    ASSERT_EQ(failures.size(), 3u);
    EXPECT_EQ(failures[0], "torcore error: no route to a.example:53");
    EXPECT_EQ(failures[1], "torcore error: no route to b.example:53");
    // Only the prefix is compared, because the rest is the operating system's wording for the
    // refused connection.
    EXPECT_EQ(failures[2].rfind("i/o error: ", 0), 0u) << failures[2];
    EXPECT_EQ(streams->targets, (std::vector<std::string>{"a.example:53", "b.example:53"}));
}

TEST_F(ResolverTest, StrictNeverContactsADirectServer) {
    // Bare sockets that nobody reads: the kernel keeps any datagram and completes any
    // connection on its own, so every contact would be left there to find.
    asio::ip::udp::socket udp(executor(), {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::acceptor tcp(executor(), {asio::ip::address_v4::loopback(), 0});
    // Lets the final accept report would_block when no connection is waiting, instead of blocking
    // the test.
    tcp.non_blocking(true);
    // The two Tor upstreams fail in different ways: a.example cannot be opened, while b.example
    // opens and is then closed without an answer. Neither may lead to a direct server.
    ScriptedTcpServer torServer(executor(), ScriptedTcpServer::close());
    streams->route("b.example:53", torServer.endpoint());
    auto cfg = base(RouteOrder::TorOnly);
    cfg.upstreams = {config::Upstream::Udp({*net::parse_ip("127.0.0.1"), udp.local_endpoint().port()}),
                     config::Upstream::Tcp({*net::parse_ip("127.0.0.1"), tcp.local_endpoint().port()})};
    auto r = make(cfg);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(exchange(r, query(static_cast<std::uint16_t>(i))));
    // Runs handlers that are already due, so a contact started late would also show up in the
    // checks below.
    runtime.context().poll();
    EXPECT_EQ(udp.available(), 0u);
    std::error_code accepted;
    (void)tcp.accept(accepted);
    EXPECT_EQ(accepted, asio::error::would_block);
    EXPECT_EQ(r.status().failed, 3u);
    EXPECT_EQ(r.status().fell_back, 0u);
    EXPECT_EQ(r.status().direct, 0u);
}

// With bootstrap hanging, Tor never becomes ready. The message holds the same reason twice, once
// for each upstream, which shows that the first failure does not end the route.
TEST_F(ResolverTest, TorNotConnectedFailsEachAttemptAndStillTriesTheNext) {
    auto network = test::FakeTorNetwork::create();
    network->setBootstrapOutcome(test::FakeTorNetwork::Hang{});
    auto cfg = base(RouteOrder::TorOnly);
    // The preset opener has to go so that the resolver works through the Tor settings and the fake
    // network's factory.
    cfg.tor_streams.reset();
    cfg.tor_settings = tor::TorSettings::torcore();
    tor::TorEnvironment environment;
    environment.factory = network->factory();
    auto r = make(cfg, environment);
    auto result = exchange(r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "could not resolve \"<provider query>\"; tor is not connected; tor is not connected");
}

TEST_F(ResolverTest, TheTorBudgetEndsTheRouteAndSkipsTheSecondUpstream) {
    ScriptedTcpServer hangA(executor(), ScriptedTcpServer::hang());
    ScriptedTcpServer hangB(executor(), ScriptedTcpServer::hang());
    ScriptedUdpServer direct(executor(), ScriptedUdpServer::answer());
    streams->route("a.example:53", hangA.endpoint());
    streams->route("b.example:53", hangB.endpoint());

    auto cfg = base(RouteOrder::TorOnly);
    // The budget of 300 ms is far below the 4 s attempt limit, so it is the budget that ends the
    // first attempt. Nothing is left for b.example, hence one failure and one target.
    cfg.tor_route_budget = 300ms;
    cfg.attempt_timeout = 4s;
    auto strict = make(cfg);
    auto result = exchange(strict);
    const auto failures = failuresOf(result);
    ASSERT_EQ(failures.size(), 1u);
    // Two texts are accepted, as either a timeout within the exchange or the bound around it may
    // be reported.
    EXPECT_TRUE(failures[0].find("timed out") != std::string::npos || failures[0] == "wire exchange deadline expired")
        << failures[0];
    EXPECT_EQ(streams->targets, std::vector<std::string>{"a.example:53"});

    // Both resolvers share this opener, so the record is cleared before the second one runs.
    streams->targets.clear();
    ScriptedTcpServer hangA2(executor(), ScriptedTcpServer::hang());
    streams->route("a.example:53", hangA2.endpoint());
    // Spending the Tor budget ends only that route. About 300 ms of the 4 s request time is gone,
    // so the direct server can still answer, and the change of route is counted.
    cfg.route_order = RouteOrder::TorThenDirect;
    cfg.upstreams = {config::Upstream::Udp(direct.address())};
    auto enabled = make(cfg);
    result = exchange(enabled);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->second, resolver::Route::Direct);
    EXPECT_EQ(streams->targets, std::vector<std::string>{"a.example:53"});
    EXPECT_EQ(enabled.status().fell_back, 1u);
}

TEST_F(ResolverTest, AnOpenerThatIgnoresItsDeadlineMeetsTheOuterBound) {
    // The opener sleeps for an hour and ignores the deadline it is given, so only the resolver's
    // own limit around the whole attempt can end it. At 100 ms that limit comes well before the 1
    // s route budget.
    streams->route("a.example:53", TestStreams::Hang{});
    auto cfg = base(RouteOrder::TorOnly);
    cfg.tor_upstreams.resize(1);
    cfg.attempt_timeout = 100ms;
    auto r = make(cfg);
    EXPECT_EQ(failuresOf(exchange(r)), std::vector<std::string>{"wire exchange deadline expired"});
}

TEST_F(ResolverTest, ATruncatedUdpAnswerIsAskedAgainOverTcp) {
    for (const bool tcpAnswers : {true, false}) {
        ScriptedTcpServer tcp(executor(), tcpAnswers ? ScriptedTcpServer::answer() : ScriptedTcpServer::close());
        // UDP and TCP have separate port spaces, so both servers can share one number. This is
        // needed because the retry goes to the same address as the UDP upstream.
        auto udp = truncatingUdp(executor(), tcp.address().port);
        auto cfg = base(RouteOrder::DirectOnly);
        cfg.upstreams = {config::Upstream::Udp(tcp.address())};
        auto r = make(cfg);
        auto result = exchange(r);
        // Holds in both rounds: the TCP server reads the question even when it then closes without
        // answering.
        EXPECT_TRUE(tcp.query()) << tcpAnswers;
        if (tcpAnswers) {
            ASSERT_TRUE(result) << result.error().display();
            EXPECT_EQ(result->second, resolver::Route::Direct);
            // Byte 2 of the DNS header holds the TC flag in bit 0x02. A clear bit shows that the
            // caller got the TCP answer and not the truncated UDP one.
            EXPECT_EQ(result->first[2] & 0x02, 0);
        } else {
            const auto failures = failuresOf(result);
            // The truncated reply and the failed TCP retry together form one attempt, so they
            // leave a single failure.
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0].rfind("i/o error: ", 0), 0u) << failures[0];
        }
        // The responder loops until its socket fails or it is aborted, so each round has to end
        // its own.
        udp.abort();
    }
}

TEST_F(ResolverTest, TcpUpstreamAnswersAndOneUpstreamMeansOneAttempt) {
    ScriptedTcpServer tcp(executor(), ScriptedTcpServer::answer());
    auto cfg = base(RouteOrder::DirectOnly);
    cfg.upstreams = {config::Upstream::Tcp(tcp.address())};
    auto r = make(cfg);
    auto result = exchange(r);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->second, resolver::Route::Direct);
    EXPECT_EQ(r.status().direct, 1u);

    // The default config would allow more attempts per route in other tests, but a lone upstream
    // is not asked a second time.
    cfg.upstreams = {config::Upstream::Udp(duskway::testing::unusedUdpPort(executor()))};
    auto single = make(cfg);
    EXPECT_EQ(failuresOf(exchange(single)).size(), 1u);
}

// Attempts are limited by the number of upstreams, and a setting of 0 counts as 1: {2, 3} gives 2,
// {0, 3} gives 1, and {2, 0} gives 0 because there is nobody to ask.
TEST_F(ResolverTest, AttemptsAndAttemptDeadline) {
    auto cfg = base(RouteOrder::TorOnly);
    struct Case {
        std::size_t per_route;
        std::size_t upstreams;
        std::size_t expected;
    } cases[] = {{2, 0, 0}, {2, 1, 1}, {2, 3, 2}, {0, 3, 1}, {3, 5, 3}};
    for (const auto& c : cases) {
        cfg.attempts_per_route = c.per_route;
        EXPECT_EQ(make(cfg).attempts(c.upstreams), c.expected) << c.per_route << " " << c.upstreams;
    }
    auto r = make(cfg);  // attempt_timeout 2 s
    const auto soon = rt::Clock::now() + 500ms;
    // The earlier limit wins: 500 ms from now lies before the 2 s attempt timeout, so it is
    // returned unchanged.
    EXPECT_EQ(r.attempt_deadline(soon), soon);
    // The clock is read before and after the call, so the resolver's own reading lies in between
    // and the result can be checked without a tolerance.
    const auto before = rt::Clock::now();
    const auto far = r.attempt_deadline(before + 1h);
    EXPECT_GE(far, before + 2s);
    EXPECT_LE(far, rt::Clock::now() + 2s);
}

TEST_F(ResolverTest, AnAbandonedExchangeOnlyGivesBackItsInFlightCount) {
    streams->route("a.example:53", TestStreams::Hang{});
    auto cfg = base(RouteOrder::TorThenDirect);
    cfg.upstreams = {config::Upstream::Udp(duskway::testing::unusedUdpPort(executor()))};
    auto r = make(cfg);
    // The coroutine holds its own copy of the resolver. Copies share their counters, which is why
    // the original shows the exchange in flight below.
    auto task = rt::spawn(
        executor(), [](resolver::Resolver c) -> asio::awaitable<void> { (void)co_await c.exchange_wire(query()); }(r));
    // Waits until the exchange is inside the hanging connect. Aborting earlier could end it before
    // it had counted anything.
    ASSERT_TRUE(runUntil([&] { return !streams->targets.empty(); }));
    EXPECT_EQ(r.status().in_flight, 1u);
    task.abort();
    // Abort only asks for the end; the loop must run for the coroutine to unwind and give back its
    // in-flight count.
    ASSERT_TRUE(runUntil([&] { return task.isFinished(); }));
    const auto s = r.status();
    EXPECT_EQ(s.in_flight, 0u);
    EXPECT_EQ(s.answered, 0u);
    EXPECT_EQ(s.failed, 0u);
    EXPECT_EQ(s.fell_back, 0u);
    EXPECT_FALSE(s.last_error);
}

TEST_F(ResolverTest, ShutDownStopsNewExchangesAndTheNextRoute) {
    ScriptedUdpServer direct(executor(), ScriptedUdpServer::answer());
    auto cfg = base(RouteOrder::TorThenDirect);
    cfg.upstreams = {config::Upstream::Udp(direct.address())};
    auto r = make(cfg);
    // Shuts the resolver down during the first Tor attempt, which then fails for lack of a route.
    // The exchange must end as ShutDown instead of going on to the direct server, and it is not
    // counted as failed.
    streams->on_connect = [&r] { r.shutdown(); };
    auto result = exchange(r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Kind::ShutDown);
    EXPECT_EQ(direct.received(), 0u);
    EXPECT_EQ(r.status().failed, 0u);
    EXPECT_FALSE(r.status().last_error);
    EXPECT_EQ(r.status().in_flight, 0u);

    streams->targets.clear();
    r.shutdown();  // again: no harm
    result = exchange(r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "resolver is shut down");
    // After shutdown a new exchange is refused before any upstream is contacted.
    EXPECT_TRUE(streams->targets.empty());
    EXPECT_EQ(r.status().failed, 0u);
}

TEST_F(ResolverTest, BadQueriesAndBadConfigurationsAreRefusedWithoutCounting) {
    auto r = make(base(RouteOrder::TorOnly));
    // Three bytes are too few for the 12-byte DNS header, and the second message is well formed
    // but is a response rather than a query.
    for (const Bytes& bad : std::vector<Bytes>{Bytes{1, 2, 3}, duskway::testing::answerTo(query())}) {
        auto result = exchange(r, bad);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), Kind::InvalidMessage);
    }
    const auto s = r.status();
    EXPECT_EQ(s.line(), "tor ready \u00b7 0 answered, 0 failed");
    EXPECT_FALSE(s.last_error);
    EXPECT_TRUE(streams->targets.empty());

    // A default config names no upstream, so construction itself is refused and no resolver
    // exists.
    auto refused = resolver::Resolver::new_(executor(), config::Config::new_());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::NoUpstreams);
}

TEST_F(ResolverTest, TheStatusFollowsTheTorManagerUntilShutdown) {
    auto network = test::FakeTorNetwork::create();
    network->setBootstrapOutcome(test::FakeTorNetwork::Hang{});
    auto cfg = base(RouteOrder::TorOnly);
    cfg.tor_streams.reset();
    cfg.tor_settings = tor::TorSettings::torcore();
    tor::TorEnvironment environment;
    environment.factory = network->factory();
    auto r = make(cfg, environment);
    // The loop has not run since construction, so the manager has not started an attempt and the
    // number is still 0.
    EXPECT_EQ(r.status().tor, tor::TorState::connecting(0, tor::ConnectPhase::starting()));
    ASSERT_TRUE(runUntil([&] {
        // Keep this named copy: the pointer taken on the next line points into it.
        const auto s = r.status();
        const auto* c = s.tor.get_if<tor::TorState::Connecting>();
        return c && c->attempt >= 1;
    }));
    EXPECT_EQ(r.status().tor, r.tor_manager().state());

    r.shutdown();
    ASSERT_TRUE(runUntil([&] { return r.tor_manager().state().is<tor::TorState::Stopped>(); }));
    // Shutdown cuts the link between the two: the manager goes on to Stopped, while the status
    // keeps the last state it had received.
    EXPECT_TRUE(r.status().tor.is<tor::TorState::Connecting>());
}

TEST_F(ResolverTest, CountedAnswersAndTheCache) {
    auto cfg = base(RouteOrder::TorOnly);
    cfg.tor_upstreams.resize(1);
    auto r = make(cfg);
    // This failure is wanted, as it sets last_error, which the counted answers below must then
    // clear.
    ASSERT_FALSE(exchange(r));
    EXPECT_TRUE(r.status().last_error);
    EXPECT_EQ(r.answered(Bytes{1}, resolver::Route::Tor).second, resolver::Route::Tor);
    // A cached answer raises answered and cached but not the counter of the route it came by, so
    // direct stays 0 although Direct is passed in.
    EXPECT_EQ(r.served_from_cache(Bytes{2}, resolver::Route::Direct).first, Bytes{2});
    auto s = r.status();
    EXPECT_EQ(s.answered, 2u);
    EXPECT_EQ(s.via_tor, 1u);
    EXPECT_EQ(s.direct, 0u);
    EXPECT_EQ(s.cached, 1u);
    EXPECT_FALSE(s.last_error);

    auto answer = *platform::dns::decode(duskway::testing::answerTo(query()));
    EXPECT_FALSE(r.remember("example.com", {1}, {1}, answer));  // capacity 0
    cfg.cache_capacity = 4;
    // The same answer is accepted once there is room, so the refusal above was due to the capacity
    // alone.
    EXPECT_TRUE(make(cfg).remember("example.com", {1}, {1}, answer));
}

// The answered and failed totals are always printed; the other counters appear only when they are
// not zero. The last case has two answers, both cached, so the part in brackets about routes is
// left out.
TEST(ResolverStatus, LineShowsOnlyTheCountersInUse) {
    resolver::Status s;
    s.tor = tor::TorState::ready({});
    EXPECT_EQ(s.line(), "tor ready \u00b7 0 answered, 0 failed");
    s.answered = 7;
    s.failed = 1;
    s.via_tor = 6;
    s.direct = 1;
    s.fell_back = 1;
    EXPECT_EQ(s.line(), "tor ready \u00b7 7 answered, 1 failed (6 via tor, 1 direct), 1 fell back");
    s = resolver::Status{};
    s.tor = tor::TorState::disabled();
    s.answered = 2;
    s.cached = 2;
    s.in_flight = 3;
    EXPECT_EQ(s.line(), "tor disabled \u00b7 2 answered, 0 failed, 2 cached \u00b7 3 in flight");
}

TEST_F(ResolverTest, DisplayAndDebugForms) {
    EXPECT_EQ(resolver::display(resolver::Route::Tor), "tor");
    EXPECT_EQ(resolver::display(resolver::Route::Direct), "direct");
    auto cfg = base(RouteOrder::DirectThenTor);
    cfg.tor_upstreams.resize(1);
    cfg.upstreams = {config::Upstream::Udp({*net::parse_ip("127.0.0.1"), 53})};
    // The exact text is compared, so a change to the field order, the quoting or the closing ".."
    // that stands for the remaining fields needs a change here too.
    EXPECT_EQ(
        make(cfg).debug(),
        "Resolver { upstreams: [Udp(127.0.0.1:53)], tor_upstreams: [TorUpstream { host: \"a.example\", port: 53 }], "
        "route_order: DirectThenTor, .. }");
}

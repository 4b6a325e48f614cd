// The daemon-backed client on the private loopback Tor network. The network starts
// once for this program; ctest runs each test case as a program of its own, so the
// scenarios share one test case and run in order, each reporting its own failures.

#include <signal.h>

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <map>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <set>

#include "Platform/Tor/DaemonClient.h"
#include "tests/PlatformTor/AsyncTestRun.h"
#include "tests/PlatformTor/TestControlConnection.h"
#include "tests/support/TestPolling.h"
#include "tests/support/LoopbackTorNetwork.h"

namespace duskway::torclient {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using test::LoopbackTorNetwork;
using test::ScriptedDnsServer;

// Not owning: set only once the network is ready and cleared before the network is destroyed, so a
// non-null pointer means a network that finished starting.
LoopbackTorNetwork* network = nullptr;
// Stays empty when tor is not installed: the fixture skips on that before it would print this
// text.
std::string networkFailure;

// Owns the network for the whole run, since gtest calls SetUp once before the first test and
// TearDown once after the last. A failed start is recorded in `networkFailure` rather than
// asserted, and the fixture turns the null `network` into a failure that carries the text.
class NetworkEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!std::filesystem::exists(torBinary())) return;
        auto started = LoopbackTorNetwork::start({.onionService = true, .folder = {}});
        if (!started) {
            networkFailure = started.error();
            return;
        }
        // Stored before the wait, so after a failed wait the started network is still held until
        // TearDown while `network` stays null.
        owned_ = std::move(*started);
        if (auto ready = owned_->waitUntilReady(300s); !ready) {
            networkFailure = ready.error();
            return;
        }
        network = owned_.get();
    }
    void TearDown() override {
        // Cleared first, so the pointer never refers to a network that is being destroyed.
        network = nullptr;
        owned_.reset();
    }

private:
    std::unique_ptr<LoopbackTorNetwork> owned_;
};

// The variable exists only to run the registration during static initialization, before the tests
// start. gtest takes ownership of the environment, so it must not be deleted here.
[[maybe_unused]] auto* environment = ::testing::AddGlobalTestEnvironment(new NetworkEnvironment);

// A DNS query for `name`, type A, with the id 0x2b1d.
Bytes query(const std::string& name) { return test::dnsQuery(name, 1, 0x2b1d); }

// Opens a stream to `target` and exchanges one length-prefixed query over it;
// gives the answer's message, or a text saying what went wrong.
asio::awaitable<Expected<Bytes, std::string>> exchange(Client& client, std::string target, std::string name) {
    auto stream = co_await client.connect(target);
    if (!stream) co_return unexpected(stream.error());
    auto message = query(name);
    // The prefix is the message length in two bytes, high byte first. The high byte is fixed at 0,
    // so the message must stay below 256 bytes; for "probe.test" it has 12 header, 12 name and 4
    // type and class bytes, giving the prefix 0, 28.
    Bytes framed{0, static_cast<std::uint8_t>(message.size())};
    framed.insert(framed.end(), message.begin(), message.end());
    if (auto written = co_await (*stream)->writeAll(framed); !written) co_return unexpected(written.error().message());
    Bytes answer;
    Bytes chunk(512);
    // Reads until the prefix and the whole message it announces are there, however the stream cuts
    // them up: a prefix of 0, 44 ends the loop at 46 bytes. The first test keeps the second from
    // indexing a prefix that has not arrived.
    while (answer.size() < 2 || answer.size() < 2u + static_cast<std::size_t>((answer[0] << 8) | answer[1])) {
        auto n = co_await (*stream)->readSome(chunk);
        if (!n) co_return unexpected(n.error().message());
        // A read of zero bytes is the end of the stream; without this return the loop would spin
        // on it.
        if (*n == 0) co_return unexpected(std::string("the stream ended before the answer"));
        answer.insert(answer.end(), chunk.begin(), chunk.begin() + static_cast<long>(*n));
    }
    co_return Bytes(answer.begin() + 2, answer.end());
}

// `exchange` bounded by `limit`, retried until it succeeds or the limit passes:
// a fresh network can take a while before it builds circuits to every target.
Expected<Bytes, std::string> exchangeWithin(asio::io_context& context, Client& client, const std::string& target,
                                            const std::string& name, Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    std::string last = "no attempt";
    while (Clock::now() < deadline) {
        // Two results are nested here: the outer one is empty when the time ran out, the inner one
        // holds the answer or the error of the exchange. The last attempt gets only the time that
        // is left, so with 10 s to go it is cut off after 10 s and not after 30.
        auto attempt = test::runUntilDone(context, exchange(client, target, name),
                                          std::min<Clock::duration>(30s, deadline - Clock::now()));
        if (attempt && *attempt) return std::move(**attempt);
        // Only the latest failure is kept, and it becomes the error if no later attempt succeeds.
        last = attempt ? attempt->error() : "no answer within 30 s";
    }
    return unexpected(last);
}

// The ASSERT macros return from this helper alone, so a scenario goes on with its next target
// after a bad answer.
void expectAnswered(const Expected<Bytes, std::string>& answer, const char* what) {
    ASSERT_TRUE(answer) << what << ": " << answer.error();
    // A DNS header is 12 bytes long; the checks below index into it and need this one first.
    ASSERT_GE(answer->size(), 12u) << what;
    // The first two bytes must repeat the id that `query` put into the question.
    EXPECT_EQ((*answer)[0], 0x2b) << what;
    EXPECT_EQ((*answer)[1], 0x1d) << what;
    EXPECT_EQ((*answer)[3] & 0x0f, 0) << what;  // NOERROR
    EXPECT_EQ((*answer)[7], 1) << what;         // one answer record
}

class TornetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Checked before the pointer, because `network` is null in this case too and a missing tor
        // should skip the test, not fail it.
        if (!std::filesystem::exists(torBinary())) GTEST_SKIP() << "tor is not installed";
        ASSERT_NE(network, nullptr) << "the loopback Tor network did not start: " << networkFailure;
        network->dns().script("probe.test", 1,
                              ScriptedDnsServer::Answer{0, {ScriptedDnsServer::Record::a("127.0.0.1")}});
        network->dns().script("dns.test", 1, ScriptedDnsServer::Answer{0, {ScriptedDnsServer::Record::a("127.0.0.1")}});
        folder_ = *TemporaryFolder::create("duskway-tornet-client");
        factory_ = std::make_unique<DaemonClientFactory>(network->clientOptions());
    }

    // Each call uses the same two folders, so a later client finds the state and cache an earlier
    // one left. The checks here do not stop the test: a failed creation returns null, which the
    // caller has to test for.
    ClientPtr create() {
        auto config =
            factory_->configWithFolders((folder_->path() / "state").string(), (folder_->path() / "cache").string());
        EXPECT_TRUE(config);
        auto client = test::runUntilDone(context_, factory_->create(*config), 40s);
        EXPECT_TRUE(client && *client) << (client ? client->error() : "create did not finish");
        return client && *client ? std::move(**client) : nullptr;
    }

    // Bootstraps, and records every percent the status showed on the way.
    void bootstrap(Client& client, std::set<unsigned>* percents = nullptr) {
        // Empty until the completion handler has run, which tells an unfinished bootstrap from one
        // that finished with an error.
        std::optional<Expected<void, std::string>> done;
        asio::co_spawn(context_, client.bootstrap(),
                       [&](std::exception_ptr, Expected<void, std::string> r) { done.emplace(std::move(r)); });
        // An io_context that ran out of work or was stopped by an earlier run returns at once from
        // its run functions until it is restarted.
        context_.restart();
        auto deadline = Clock::now() + 120s;
        while (!done && Clock::now() < deadline) {
            // Runs at most one handler or waits up to 50 ms, so the status is sampled between
            // handlers and short-lived percentages are less likely to be missed.
            context_.run_one_for(50ms);
            if (percents) percents->insert(client.bootstrapStatus().percent);
        }
        ASSERT_TRUE(done) << "no bootstrap within 120 s";
        ASSERT_TRUE(*done) << done->error();
        EXPECT_EQ(client.bootstrapStatus(), BootstrapStatus::fromPercent(100));
    }

    // Goes through IPv4, IPv6, host-name and onion targets, then one that must fail. The good ones
    // lead to the scripted DNS server and ask it for "probe.test", so a correct answer shows that
    // the stream reached the right place.
    void streamsReachEveryKindOfTarget(Client& client) {
        auto port = std::to_string(network->dns().port());
        expectAnswered(exchangeWithin(context_, client, network->dnsTarget(), "probe.test", 90s), "IPv4 target");
        // Without an IPv6 listener on the server there is nothing to reach at ::1, so the target
        // is left out.
        if (network->dns().hasIpv6()) {
            expectAnswered(exchangeWithin(context_, client, "[::1]:" + port, "probe.test", 60s), "IPv6 target");
        }
        // The exit resolves the name through the scripted server.
        auto resolvedBefore = network->dns().countFor("dns.test");
        expectAnswered(exchangeWithin(context_, client, "dns.test:" + port, "probe.test", 60s), "host-name target");
        // The streams only ever ask for "probe.test", so a rise in this count comes from the
        // lookup of the target's name. It is compared with greater-than because retries may look
        // it up more than once.
        EXPECT_GT(network->dns().countFor("dns.test"), resolvedBefore);
        // A fresh onion service can take minutes on a loaded machine before its descriptor is found.
        expectAnswered(exchangeWithin(context_, client, network->onionAddress() + ":53", "probe.test", 240s),
                       "onion target");
        // A malformed onion name fails at once with tor's extended reply, on the
        // stream's first read (the query has gone behind the CONNECT by then).
        auto bad =
            test::runUntilDone(context_, exchange(client, std::string(56, 'a') + ".onion:53", "probe.test"), 30s);
        ASSERT_TRUE(bad);
        ASSERT_FALSE(*bad);
        EXPECT_NE(bad->error().find("invalid onion service address"), std::string::npos) << bad->error();
    }

    // Tor itself, asked by hand: the greeting, the credential, the CONNECT and the query
    // in one write, and its three replies and the answer read in order afterwards.
    static asio::awaitable<Expected<Bytes, std::string>> rawExchangeInOneWrite(std::filesystem::path socksPath,
                                                                               SocksCredential credential,
                                                                               std::string target) {
        auto handshake = SocksHandshake::of(credential);
        auto request = socksConnectRequest(target);
        if (!handshake || !request) co_return unexpected(std::string("cannot format the exchange"));
        // Everything is collected in one buffer so that a single write can carry it: greeting and
        // credential, CONNECT, then the length-prefixed query.
        Bytes whole(handshake->bytes().begin(), handshake->bytes().end());
        whole.insert(whole.end(), request->begin(), request->end());
        auto message = query("probe.test");
        whole.push_back(0);
        whole.push_back(static_cast<std::uint8_t>(message.size()));
        whole.insert(whole.end(), message.begin(), message.end());

        // With this token an operation returns its error as the first element of a tuple instead
        // of throwing it.
        constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
        asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
        auto [connectError] =
            co_await socket.async_connect(asio::local::stream_protocol::endpoint(socksPath.string()), tuple);
        if (connectError) co_return unexpected(connectError.message());
        auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(whole), tuple);
        if (writeError || written != whole.size()) co_return unexpected(std::string("the one write fell short"));
        // Gives exactly `n` bytes or an error, so each reply below can be taken by its known size
        // even when several arrive together.
        auto read = [&](std::size_t n) -> asio::awaitable<Expected<Bytes, std::string>> {
            Bytes bytes(n);
            auto [error, count] = co_await asio::async_read(socket, asio::buffer(bytes), tuple);
            if (error) co_return unexpected(error.message());
            co_return bytes;
        };
        // Tor answers the greeting and the credential it read together with the credential's reply alone.
        auto status = co_await read(2);
        // {5, 2} is the choice of username/password and is followed by the credential's own reply;
        // {1, 0} is that reply already. Both orders end with `status` holding the credential's
        // reply.
        if (status && *status == Bytes{5, 2}) status = co_await read(2);
        if (!status || *status != Bytes{1, 0}) {
            co_return unexpected(status
                                     ? fmt::format("the credential was not accepted: {:02x}", fmt::join(*status, " "))
                                     : status.error());
        }
        // Version, reply code, a reserved byte and the type of the bound address; a reply code
        // other than 0 is a refusal.
        auto head = co_await read(4);
        if (!head || (*head)[1] != 0) co_return unexpected(std::string("the CONNECT was refused"));
        // The bound address is not used, but it must be read to its exact end or the answer's
        // prefix would be taken from the wrong place. Type 4 means 16 address bytes and 2 for the
        // port, 18 in all; otherwise 4 and 2 make 6.
        auto bound = co_await read(((*head)[3] == 4 ? 16 : 4) + 2);
        auto prefix = co_await read(2);
        if (!bound || !prefix) co_return unexpected(std::string("no answer"));
        co_return co_await read(static_cast<std::size_t>(((*prefix)[0] << 8) | (*prefix)[1]));
    }

    // Goes around `Client::connect` and speaks to the daemon's SOCKS socket directly, with the
    // client's own credential. This shows that tor itself accepts the combined write, apart from
    // how the connector sends it.
    void torReadsTheExchangeSentInOnePiece(Client& client) {
        // A cast to a reference throws std::bad_cast when the client is of another type, which
        // gtest reports as a failure.
        auto& daemon = dynamic_cast<DaemonClient&>(client);
        auto deadline = Clock::now() + 60s;
        Expected<Bytes, std::string> answer = unexpected(std::string("no attempt"));
        while (Clock::now() < deadline) {
            auto attempt = test::runUntilDone(
                context_, rawExchangeInOneWrite(daemon.daemon().socksPath(), daemon.credential(), network->dnsTarget()),
                30s);
            answer = attempt ? std::move(*attempt) : unexpected(std::string("no answer within 30 s"));
            if (answer) break;
        }
        expectAnswered(answer, "the exchange in one write");
    }

    // Tor keeps streams with different SOCKS credentials on different circuits. Two isolated
    // clients each open a stream, and the daemon's circuit list is then searched for each client's
    // username to compare the circuits.
    void isolatedClientsUseTheirOwnCircuits(Client& base) {
        auto first = base.isolatedClient();
        auto second = base.isolatedClient();
        ASSERT_TRUE(first && second);
        // Each stream is kept open once an answer came over it: its circuit is built then.
        std::vector<platform::rt::AsyncStreamPtr> open;
        // Captures nothing, as `network` is a global, so the coroutine does not depend on the
        // lifetime of the lambda object.
        auto openAnswered = [](Client& client) -> asio::awaitable<Expected<platform::rt::AsyncStreamPtr, std::string>> {
            auto stream = co_await client.connect(network->dnsTarget());
            if (!stream) co_return unexpected(stream.error());
            auto message = query("probe.test");
            Bytes framed{0, static_cast<std::uint8_t>(message.size())};
            framed.insert(framed.end(), message.begin(), message.end());
            if (auto written = co_await (*stream)->writeAll(framed); !written)
                co_return unexpected(written.error().message());
            // The first bytes of the answer are proof enough that the circuit works, so the rest
            // stays unread.
            Bytes chunk(2);
            auto n = co_await (*stream)->readSome(chunk);
            if (!n) co_return unexpected(n.error().message());
            if (*n == 0) co_return unexpected(std::string("the stream ended before the answer"));
            co_return std::move(*stream);
        };
        for (auto* client : {first->get(), second->get()}) {
            auto deadline = Clock::now() + 60s;
            // A client that gets no answer in time adds nothing to `open`, and the size check
            // after the loops reports it.
            while (Clock::now() < deadline) {
                auto stream = test::runUntilDone(context_, openAnswered(*client), 30s);
                if (stream && *stream) {
                    open.push_back(std::move(**stream));
                    break;
                }
            }
        }
        ASSERT_EQ(open.size(), 2u);
        auto& daemon = dynamic_cast<DaemonClient&>(base).daemon();
        test::TestControlConnection control(daemon.controlPath(), daemon.cookiePath());
        ASSERT_TRUE(control.authenticated());
        auto circuits = control.getinfo("circuit-status");
        std::map<std::string, std::string> circuitOf;
        for (auto* client : {first->get(), second->get()}) {
            auto user = dynamic_cast<DaemonClient&>(*client).credential().username;
            std::istringstream lines(circuits);
            for (std::string line; std::getline(lines, line);) {
                // The quotes on both sides make the match exact, so a username that is only the
                // beginning of another one does not count.
                if (line.find("SOCKS_USERNAME=\"" + user + "\"") != std::string::npos) {
                    // A line starts with the circuit's id: "12 BUILT ..." gives "12". When several
                    // circuits carry the username, the last one listed is kept.
                    circuitOf[user] = line.substr(0, line.find(' '));
                }
            }
            EXPECT_TRUE(circuitOf.contains(user)) << "no circuit for " << user << " in\n" << circuits;
        }
        // Equal usernames would share one map entry, so this also checks that the credentials
        // differ. With exactly two entries, the first and the last below are the two clients.
        ASSERT_EQ(circuitOf.size(), 2u);
        EXPECT_NE(circuitOf.begin()->second, circuitOf.rbegin()->second);
    }

    void aKilledDaemonComesBackUsable(ClientPtr& client) {
        auto& daemon = dynamic_cast<DaemonClient&>(*client);
        auto before = daemon.daemonSnapshot();
        ASSERT_EQ(::kill(before.pid, SIGKILL), 0);
        // Both conditions are needed: the old process may still be shown as running just after the
        // signal. Nothing runs `context_` during this wait, so the restart has to come about
        // without it.
        ASSERT_TRUE(test::eventually(
            [&] { return daemon.daemonSnapshot().running && daemon.daemonSnapshot().pid != before.pid; }, 20s));
        // The new daemon gets its network back without another bootstrap call.
        ASSERT_TRUE(test::eventually([&] { return client->bootstrapStatus().percent == 100; }, 60s));
        expectAnswered(exchangeWithin(context_, *client, network->dnsTarget(), "probe.test", 90s), "after the restart");
    }

    void releaseFreesTheFolders(ClientPtr& client) {
        // Taken before the reset, because the client is gone afterwards.
        pid_t pid = dynamic_cast<DaemonClient&>(*client).daemonSnapshot().pid;
        client.reset();
        // Signal 0 delivers nothing and only asks whether the process exists. A process that ended
        // but was not yet reaped still counts as existing, so ESRCH means it was reaped too.
        EXPECT_TRUE(test::eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 1s));
        auto start = Clock::now();
        auto again = create();
        ASSERT_NE(again, nullptr);
        // The new client uses the folders of the one just released, so it has to start without a
        // long wait for them.
        EXPECT_LT(Clock::now() - start, 4s);
        bootstrap(*again);  // a warm state and cache
        expectAnswered(exchangeWithin(context_, *again, network->dnsTarget(), "probe.test", 60s), "with warm folders");
    }

    // Members are destroyed in reverse order: the factory goes first, then the folder, and the
    // context last.
    asio::io_context context_;
    std::shared_ptr<TemporaryFolder> folder_;
    std::unique_ptr<DaemonClientFactory> factory_;
};

// The order matters: bootstrap comes first because the streams need it, and the scenarios that end
// the daemon come last. A failed ASSERT inside a scenario leaves only that scenario, and its trace
// names it in the report. After the release `client` is null.
TEST_F(TornetTest, ClientLifeOnTheLoopbackNetwork) {
    auto client = create();
    ASSERT_NE(client, nullptr);
    std::set<unsigned> percents;
    {
        SCOPED_TRACE("bootstrap from empty folders");
        bootstrap(*client, &percents);
    }
    // Seeing only 0 and 100 would be two values and fail; at least one step in between is
    // required.
    EXPECT_GT(percents.size(), 2u) << "progress did not rise in steps";
    {
        SCOPED_TRACE("streams");
        streamsReachEveryKindOfTarget(*client);
    }
    {
        SCOPED_TRACE("the exchange in one write");
        torReadsTheExchangeSentInOnePiece(*client);
    }
    {
        SCOPED_TRACE("isolated clients");
        isolatedClientsUseTheirOwnCircuits(*client);
    }
    {
        SCOPED_TRACE("daemon killed");
        aKilledDaemonComesBackUsable(client);
    }
    {
        SCOPED_TRACE("release");
        releaseFreesTheFolders(client);
    }
}

}  // namespace
}  // namespace duskway::torclient

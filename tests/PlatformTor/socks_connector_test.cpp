/*
 * Checks the bytes of SOCKS5 requests and the behaviour of streams opened through a SOCKS server
 * on a Unix socket. The stream tests run a scripted server and a client coroutine on one
 * io_context; the server records what arrives, and the test compares the records after the client
 * has finished. A stream is handed over before the handshake is answered, so the caller's first
 * bytes can travel with it and a refusal shows up on the first read. Only a socket that cannot be
 * reached fails the opening itself.
 */
#include "Platform/Tor/SocksConnector.h"

#include <gtest/gtest.h>

#include <limits>

#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "Platform/Tor/TorClient.h"
#include "tests/PlatformTor/AsyncTestRun.h"

namespace duskway::torclient {
namespace socks_connector_test {

using Bytes = std::vector<std::uint8_t>;
// Errors come back as the first element of a tuple instead of as exceptions, so the server can end
// a connection with a plain return.
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

TEST(SocksConnectRequest, EncodesEachKindOfHost) {
    struct Case {
        const char* target;
        Bytes request;
    };
    // A request is version 5, command 1 (CONNECT), a reserved 0, the address type (1 for IPv4, 3
    // for a name, 4 for IPv6), the address and the port with its high byte first. A name follows
    // its length, and port 853 becomes 0x03, 0x55.
    const Case cases[] = {
        {"127.0.0.1:53", {5, 1, 0, 1, 127, 0, 0, 1, 0, 53}},
        {"[::1]:853", {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x03, 0x55}},
        {"dns.test:65535", {5, 1, 0, 3, 8, 'd', 'n', 's', '.', 't', 'e', 's', 't', 0xff, 0xff}},
        // Names, onion ones included, go to tor unresolved.
        {"ab.onion:1", {5, 1, 0, 3, 8, 'a', 'b', '.', 'o', 'n', 'i', 'o', 'n', 0, 1}},
        // Not a dotted quad: a name for the exit.
        {"127.1:53", {5, 1, 0, 3, 5, '1', '2', '7', '.', '1', 0, 53}},
    };
    for (const auto& c : cases) {
        auto request = socksConnectRequest(c.target);
        ASSERT_TRUE(request) << c.target << ": " << request.error();
        EXPECT_EQ(*request, c.request) << c.target;
    }
}

TEST(SocksConnectRequest, RefusesMalformedTargets) {
    // Covers a missing port, ports outside 1 to 65535 or with trailing characters, an empty host,
    // IPv6 without complete brackets, brackets around something else, and white space in the name.
    for (const char* target : {"host", "host:", "host:0", "host:65536", "host:53x", ":53", "::1:53", "[::1]53",
                               "[::1:53", "[127.0.0.1]:53", "a b:53", "a\nb:53", "[]:53"}) {
        auto request = socksConnectRequest(target);
        ASSERT_FALSE(request) << target;
        EXPECT_NE(request.error().find("invalid stream target"), std::string::npos) << request.error();
    }
    // The request stores a name's length in one byte, which can hold 255 at most.
    EXPECT_FALSE(socksConnectRequest(std::string(256, 'a') + ":53"));
}

TEST(SocksCredential, RandomPairsDifferAndAvoidTorsExtensionMarker) {
    auto a = SocksCredential::random();
    auto b = SocksCredential::random();
    EXPECT_NE(a.username, b.username);
    EXPECT_NE(a.password, b.password);
    // Tor gives usernames with this beginning a special meaning, so a random one must not start
    // with it.
    EXPECT_FALSE(a.username.starts_with("<torS0X>"));
    EXPECT_GE(a.password.size(), 32u);
}

// A SOCKS5 server on a Unix socket that records what the client sent and answers
// the CONNECT with `replyCode`, after first reading `earlyBytes` of the client's
// data when asked to; after a success it echoes what it reads. Like tor, it closes
// the connection after a refusal. A reply code of -1 closes without any reply.
// Each connection answers the greeting with the next of `methods` (the last one
// repeats), and closes after choosing anything but username/password (0x02); the
// credential is answered with `authStatus`.
class ScriptedSocksServer {
public:
    // The defaults describe a server that accepts everything, so a test names only what should
    // differ.
    struct Script {
        int replyCode = 0;
        // The server holds back its CONNECT reply until this many bytes have come in behind the
        // request.
        std::size_t earlyBytes = 0;
        // Chosen by the index of the connection, so it must hold at least one entry.
        std::vector<std::uint8_t> methods{2};
        std::uint8_t authStatus = 0;
        // As tor does for a greeting that arrived together with the credential: only the credential's reply.
        bool oneReplyForBoth = false;
        // Connections from this one on are accepted and never answered.
        std::size_t silentFrom = std::numeric_limits<std::size_t>::max();
    };
    ScriptedSocksServer(asio::io_context& context, int replyCode, std::size_t earlyBytes = 0)
        : ScriptedSocksServer(context, Script{replyCode, earlyBytes}) {}
    // The folder is created before the acceptor binds a path inside it, which the order of the
    // members ensures. The acceptor listens from here on, but connections are served only while
    // the context runs, and the server must stay in place during that time because the coroutine
    // uses its members.
    ScriptedSocksServer(asio::io_context& context, Script script)
        : folder_(*TemporaryFolder::create("duskway-socks-test")),
          acceptor_(context, asio::local::stream_protocol::endpoint((folder_->path() / "s").string())),
          script_(std::move(script)) {
        asio::co_spawn(context, serve(), asio::detached);
    }
    std::filesystem::path path() const { return folder_->path() / "s"; }
    // The credential message as it came, from its version byte to the password. A later connection
    // that gets this far overwrites it, and `request` and `early` likewise.
    Bytes auth;
    Bytes request;
    Bytes early;
    // What the first read of each connection found, in order of the connections.
    std::vector<Bytes> firstReads;

private:
    // Serves one connection after the other. `answer` returns true only after choosing another
    // method than username/password, where the client may connect a second time; any other end
    // stops the server.
    asio::awaitable<void> serve() {
        for (std::size_t index = 0;; ++index) {
            // Named apart rather than bound: clang 14 cannot capture a structured binding.
            auto connection = co_await acceptor_.async_accept(tuple);
            if (std::get<0>(connection)) co_return;
            if (index >= script_.silentFrom) {
                // The empty entry keeps `firstReads` in step with the number of connections, so a
                // test can see that this one was accepted.
                firstReads.emplace_back();
                // Kept open, as a destroyed socket would close the connection and the client would
                // see an end instead of silence.
                held_.push_back(std::move(std::get<1>(connection)));
                continue;
            }
            // The index stops at the last entry: with {0xff, 2} the first connection gets 0xff,
            // and the second and any later one get 2.
            const auto method = script_.methods[std::min(index, script_.methods.size() - 1)];
            if (!co_await answer(std::get<1>(connection), method)) co_return;
        }
    }

    // One connection; false once it has been served to the end.
    asio::awaitable<bool> answer(asio::local::stream_protocol::socket& socket, std::uint8_t method) {
        Bytes buffered(1024);
        auto [firstError, firstCount] = co_await socket.async_read_some(asio::buffer(buffered), tuple);
        if (firstError) co_return false;
        buffered.resize(firstCount);
        // Recorded before anything is taken out of the buffer, so a test sees exactly what arrived
        // in the first read.
        firstReads.push_back(buffered);
        // Takes bytes from the first read before it turns to the socket. With 2 bytes buffered and
        // 5 wanted, it takes those 2 and waits for 3 more.
        auto read = [&](std::size_t n) -> asio::awaitable<Bytes> {
            Bytes bytes(buffered.begin(), buffered.begin() + static_cast<long>(std::min(n, buffered.size())));
            buffered.erase(buffered.begin(), buffered.begin() + static_cast<long>(bytes.size()));
            const auto have = bytes.size();
            bytes.resize(n);
            if (have < n) co_await asio::async_read(socket, asio::buffer(bytes.data() + have, n - have), tuple);
            co_return bytes;
        };
        auto write = [&](const Bytes& bytes) -> asio::awaitable<void> {
            co_await asio::async_write(socket, asio::buffer(bytes), tuple);
        };
        // The greeting is taken to be three bytes: version, one method offered, and that method.
        co_await read(3);
        // Must come after the greeting is taken out: whatever is left in the buffer then arrived
        // together with it.
        const bool together = script_.oneReplyForBoth && !buffered.empty();
        const Bytes choice{5, method};
        if (!together) co_await write(choice);
        // The socket is destroyed when the caller's loop iteration ends, so the client gets the
        // choice and then a closed connection.
        if (method != 2) co_return true;
        auth = co_await read(2);
        auto user = co_await read(auth[1]);
        auth.insert(auth.end(), user.begin(), user.end());
        auto passLength = co_await read(1);
        auto pass = co_await read(passLength[0]);
        auth.push_back(passLength[0]);
        auth.insert(auth.end(), pass.begin(), pass.end());
        const Bytes status{1, script_.authStatus};
        co_await write(status);
        if (script_.authStatus != 0) co_return false;
        request = co_await read(5);
        // The fifth byte read is already the first of the address, so 3 more complete an IPv4
        // address and 15 an IPv6 one. For a name it is the length: "dns.test" leaves 8 + 2 = 10
        // bytes, 15 for the whole request. The 2 is the port in each case.
        std::size_t left = request[3] == 1 ? 3 + 2 : request[3] == 4 ? 15 + 2 : request[4] + 2u;
        auto rest = co_await read(left);
        request.insert(request.end(), rest.begin(), rest.end());
        // A client that held its data back until the reply would wait here forever, as the reply
        // is sent only afterwards.
        if (script_.earlyBytes > 0) early = co_await read(script_.earlyBytes);
        if (script_.replyCode < 0) co_return false;
        // An IPv6 bound address, as tor sends on a port with IPv6Traffic.
        Bytes reply{5, static_cast<std::uint8_t>(script_.replyCode), 0, 4};
        // The address and port are filled with zeros, which makes a reply of 4 + 16 + 2 = 22
        // bytes.
        reply.resize(reply.size() + 16 + 2);
        co_await write(reply);
        if (script_.replyCode != 0) co_return false;
        // Goes back before the rest of the buffer, so that the echo keeps the order in which the
        // client sent its data.
        co_await write(early);
        if (!buffered.empty()) co_await write(buffered);
        Bytes echo(64);
        for (;;) {
            auto [error, n] = co_await socket.async_read_some(asio::buffer(echo), tuple);
            if (error) co_return false;
            co_await asio::async_write(socket, asio::buffer(echo.data(), n), tuple);
        }
    }

    std::shared_ptr<TemporaryFolder> folder_;
    asio::local::stream_protocol::acceptor acceptor_;
    Script script_;
    // Connections that were accepted but get no answer; they stay open as long as the server
    // exists.
    std::vector<asio::local::stream_protocol::socket> held_;
};

// Opens a stream, writes `bytes`, flushes and reads once: the bytes read, or the error's text.
asio::awaitable<Expected<Bytes, std::string>> writeThenRead(std::filesystem::path path, std::string target,
                                                            Bytes bytes) {
    // A named credential: GCC 12 mishandles a braced temporary passed to a coroutine inside co_await.
    SocksCredential credential{"u", "p"};
    auto stream = co_await openSocksStream(path, credential, target);
    if (!stream) co_return unexpected(stream.error());
    if (auto written = co_await (*stream)->writeAll(bytes); !written) co_return unexpected(written.error().message());
    if (auto flushed = co_await (*stream)->flush(); !flushed) co_return unexpected(flushed.error().message());
    // One read is enough for these tests: their data is far below 64 bytes and the result is cut
    // to what arrived.
    Bytes back(64);
    auto n = co_await (*stream)->readSome(back);
    if (!n) co_return unexpected(n.error().message());
    back.resize(*n);
    co_return back;
}

TEST(OpenSocksStream, AuthenticatesAsksForTheTargetAndCarriesBytes) {
    asio::io_context context;
    ScriptedSocksServer server(context, 0x00);
    SocksCredential credential{"dw-user", "secret"};
    auto echoed = test::runUntilDone(context, [&]() -> asio::awaitable<Expected<Bytes, std::string>> {
        auto stream = co_await openSocksStream(server.path(), credential, "dns.test:53");
        if (!stream) co_return unexpected(stream.error());
        const Bytes hello{'h', 'i'};
        auto written = co_await (*stream)->writeAll(hello);
        if (!written) co_return unexpected(written.error().message());
        // No flush: a read sends what was written before it waits.
        Bytes back(2);
        auto n = co_await (*stream)->readSome(back);
        if (!n) co_return unexpected(n.error().message());
        back.resize(*n);
        co_return back;
    }());
    ASSERT_TRUE(echoed && *echoed) << (echoed ? echoed->error() : "timed out");
    EXPECT_EQ(**echoed, (Bytes{'h', 'i'}));
    // Version 1, then the username and the password, each behind its length: 7 for "dw-user" and 6
    // for "secret".
    EXPECT_EQ(server.auth, (Bytes{1, 7, 'd', 'w', '-', 'u', 's', 'e', 'r', 6, 's', 'e', 'c', 'r', 'e', 't'}));
    EXPECT_EQ(server.request, (Bytes{5, 1, 0, 3, 8, 'd', 'n', 's', '.', 't', 'e', 's', 't', 0, 53}));
}

TEST(OpenSocksStream, WhatTheCallerWritesFollowsTheConnectBeforeTheReply) {
    // The server replies only after the query's bytes arrived: a connector that
    // waited for the reply before handing over the stream would never get one.
    asio::io_context context;
    // The 5 is the size of the query below, so the server replies only once all of it has arrived.
    ScriptedSocksServer server(context, 0x00, 5);
    const Bytes query{0, 3, 'a', 'b', 'c'};
    auto echoed =
        test::runUntilDone(context, writeThenRead(server.path(), "127.0.0.1:53", query), std::chrono::seconds(10));
    ASSERT_TRUE(echoed && *echoed) << (echoed ? echoed->error() : "timed out");
    EXPECT_EQ(server.early, query);
    EXPECT_EQ(**echoed, query);
}

TEST(OpenSocksStream, ARefusedOrUnansweredConnectIsAnErrorOnTheFirstRead) {
    struct Case {
        int code;
        std::size_t early;
        const char* text;
    };
    // The refusal is tried both before and after the server has taken the two bytes the client
    // writes, and must read the same. With -1 the server closes after those bytes without any
    // reply.
    for (auto c : {Case{0x05, 0, "connection refused (SOCKS reply 0x05)"},
                   Case{0x05, 2, "connection refused (SOCKS reply 0x05)"},
                   Case{0xF6, 0, "invalid onion service address (SOCKS reply 0xf6)"},
                   Case{-1, 2, "the tor daemon ended the stream before its SOCKS reply"}}) {
        asio::io_context context;
        ScriptedSocksServer server(context, c.code, c.early);
        auto outcome = test::runUntilDone(context, writeThenRead(server.path(), "127.0.0.1:53", Bytes{'h', 'i'}));
        ASSERT_TRUE(outcome) << c.text;
        ASSERT_FALSE(*outcome) << c.text << ": the stream carried data";
        EXPECT_EQ(outcome->error(), c.text);
    }
}

TEST(OpenSocksStream, AReplyFailureStaysOnTheStream) {
    asio::io_context context;
    ScriptedSocksServer server(context, 0x04);
    auto codes = test::runUntilDone(context, [&]() -> asio::awaitable<std::vector<std::error_code>> {
        std::vector<std::error_code> seen;
        SocksCredential credential{"u", "p"};
        auto stream = co_await openSocksStream(server.path(), credential, "127.0.0.1:53");
        if (!stream) co_return seen;
        Bytes chunk(8);
        // Two reads and then a write must all give the code of the one refusal, so the error has
        // to be remembered by the stream. If the opening failed, the list would be empty and the
        // size check below would catch it.
        for (int i = 0; i < 2; ++i) {
            auto n = co_await (*stream)->readSome(chunk);
            seen.push_back(n ? std::error_code{} : n.error());
        }
        auto written = co_await (*stream)->writeAll(chunk);
        seen.push_back(written ? std::error_code{} : written.error());
        co_return seen;
    }());
    ASSERT_TRUE(codes);
    ASSERT_EQ(codes->size(), 3u);
    for (const auto& code : *codes) {
        EXPECT_EQ(code, std::error_code(0x04, socksReplyCategory())) << code.message();
    }
}

TEST(OpenSocksStream, TheHandshakeTheConnectAndTheQueryLeaveInOneWrite) {
    asio::io_context context;
    ScriptedSocksServer server(context, 0x00, 5);
    const Bytes query{0, 3, 'a', 'b', 'c'};
    auto echoed = test::runUntilDone(context, writeThenRead(server.path(), "127.0.0.1:53", query));
    ASSERT_TRUE(echoed && *echoed) << (echoed ? echoed->error() : "timed out");
    EXPECT_EQ(**echoed, query);
    // Greeting (3 bytes), credential (5) and CONNECT (10), followed by the 5 bytes of the query:
    // 23 in all.
    Bytes whole{5, 1, 2, 1, 1, 'u', 1, 'p', 5, 1, 0, 1, 127, 0, 0, 1, 0, 53};
    whole.insert(whole.end(), query.begin(), query.end());
    ASSERT_EQ(server.firstReads.size(), 1u);
    // If the client had sent its parts in separate writes, the first read could have found fewer
    // bytes than these.
    EXPECT_EQ(server.firstReads[0], whole);
}

TEST(OpenSocksStream, OneReplyForTheGreetingAndTheCredentialTogetherIsUnderstood) {
    for (std::uint8_t authStatus : {std::uint8_t{0}, std::uint8_t{1}}) {
        asio::io_context context;
        // The client sees {1, status} where a method choice starting with 5 could have come, and
        // must take it as the answer to both messages.
        ScriptedSocksServer server(context, {.earlyBytes = 5, .authStatus = authStatus, .oneReplyForBoth = true});
        const Bytes query{0, 3, 'a', 'b', 'c'};
        auto echoed = test::runUntilDone(context, writeThenRead(server.path(), "127.0.0.1:53", query));
        ASSERT_TRUE(echoed);
        if (authStatus == 0) {
            ASSERT_TRUE(*echoed) << echoed->error();
            EXPECT_EQ(**echoed, query);
        } else {
            ASSERT_FALSE(*echoed);
            EXPECT_EQ(echoed->error(), "the tor daemon refused the SOCKS credential");
        }
        // A client that took the reply for a refused method would connect again and leave a second
        // entry here.
        EXPECT_EQ(server.firstReads.size(), 1u) << "no second connection";
    }
}

TEST(OpenSocksStream, AnotherMethodForTheDataSentAheadFallsBackToOneStepAtATime) {
    // The first connection refuses username/password after everything arrived; the
    // second, asked one step at a time, accepts and gets the query behind its CONNECT.
    asio::io_context context;
    ScriptedSocksServer server(context, {.replyCode = 0, .earlyBytes = 5, .methods = {0xff, 2}});
    const Bytes query{0, 3, 'a', 'b', 'c'};
    auto echoed = test::runUntilDone(context, writeThenRead(server.path(), "127.0.0.1:53", query));
    ASSERT_TRUE(echoed && *echoed) << (echoed ? echoed->error() : "timed out");
    EXPECT_EQ(**echoed, query);
    EXPECT_EQ(server.early, query);
    // This comes from the second connection, since the server leaves the first one before it reads
    // a credential.
    EXPECT_EQ(server.auth, (Bytes{1, 1, 'u', 1, 'p'}));
    ASSERT_EQ(server.firstReads.size(), 2u);
    // The greeting alone shows that the client now waits for the choice of a method before it
    // sends more.
    EXPECT_EQ(server.firstReads[1], (Bytes{5, 1, 2}));
}

TEST(OpenSocksStream, ClosingTheStreamEndsAFallbackThatWaitsForItsSecondConnection) {
    asio::io_context context;
    // The first connection refuses the method, which starts the fallback; the second is accepted
    // and then left without an answer.
    ScriptedSocksServer server(context, {.methods = {0xff}, .silentFrom = 1});
    auto outcome = test::runUntilDone(context, [&]() -> asio::awaitable<std::string> {
        SocksCredential credential{"u", "p"};
        auto stream = co_await openSocksStream(server.path(), credential, "127.0.0.1:53");
        if (!stream) co_return stream.error();
        const Bytes query{0, 3, 'a', 'b', 'c'};
        (void)co_await (*stream)->writeAll(query);
        // Filled in by the coroutine spawned below, which refers to this and to `stream`. Both
        // loops wait before the return so that these locals are still there when it finishes.
        std::optional<std::string> read;
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> {
                Bytes back(8);
                auto n = co_await (*stream)->readSome(back);
                read = n ? std::string("data") : n.error().message();
            },
            asio::detached);
        asio::steady_timer tick(co_await asio::this_coro::executor);
        // The silent connection adds its empty entry when it is accepted, so a size of 2 means the
        // fallback is waiting on it.
        while (server.firstReads.size() < 2) {
            tick.expires_after(std::chrono::milliseconds(5));
            co_await tick.async_wait(asio::use_awaitable);
        }
        (*stream)->close();
        // If closing did not end the read, this would go on until `runUntilDone` gives up and
        // `outcome` stays empty.
        while (!read) {
            tick.expires_after(std::chrono::milliseconds(5));
            co_await tick.async_wait(asio::use_awaitable);
        }
        co_return *read;
    }());
    ASSERT_TRUE(outcome) << "the read still waits after the stream was closed";
    // Any error text will do; what counts is that the read ended and carried no data.
    EXPECT_NE(*outcome, "data");
}

TEST(OpenSocksStream, ARefusedHandshakeIsAnErrorOnTheFirstRead) {
    struct Case {
        ScriptedSocksServer::Script script;
        const char* text;
        // A refused method is tried once more on a new connection, where the last method repeats,
        // so those cases expect 2. A refused credential is final and expects 1.
        std::size_t connections;
    };
    const Case cases[] = {
        {{.methods = {0xff}}, "the tor daemon refused username/password authentication", 2},
        {{.methods = {0x00}}, "the tor daemon refused username/password authentication", 2},
        {{.authStatus = 1}, "the tor daemon refused the SOCKS credential", 1},
    };
    for (const auto& c : cases) {
        asio::io_context context;
        ScriptedSocksServer server(context, c.script);
        auto outcome = test::runUntilDone(context, writeThenRead(server.path(), "127.0.0.1:53", Bytes{'h', 'i'}));
        ASSERT_TRUE(outcome) << c.text;
        ASSERT_FALSE(*outcome) << c.text << ": the stream carried data";
        EXPECT_EQ(outcome->error(), c.text);
        EXPECT_EQ(server.firstReads.size(), c.connections) << c.text;
    }
}

TEST(OpenSocksStream, AnUnreachableSocketFailsTheOpening) {
    asio::io_context context;
    // No server is started and the path does not exist, so the connect fails before there is a
    // stream to return.
    auto stream = test::runUntilDone(context, openSocksStream("/nonexistent/socks.sock", {"u", "p"}, "127.0.0.1:53"));
    ASSERT_TRUE(stream);
    ASSERT_FALSE(*stream);
    EXPECT_NE(stream->error().find("cannot reach the tor daemon's SOCKS socket"), std::string::npos);
}

}  // namespace socks_connector_test
}  // namespace duskway::torclient

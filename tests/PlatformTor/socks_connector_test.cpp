#include "Platform/Tor/SocksConnector.h"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "Platform/Tor/TorClient.h"
#include "tests/PlatformTor/AsyncTestRun.h"

namespace duskway::torclient {
namespace socks_connector_test {

using Bytes = std::vector<std::uint8_t>;
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

TEST(SocksConnectRequest, EncodesEachKindOfHost) {
    struct Case {
        const char* target;
        Bytes request;
    };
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
    for (const char* target : {"host", "host:", "host:0", "host:65536", "host:53x", ":53", "::1:53", "[::1]53",
                               "[::1:53", "[127.0.0.1]:53", "a b:53", "a\nb:53", "[]:53"}) {
        auto request = socksConnectRequest(target);
        ASSERT_FALSE(request) << target;
        EXPECT_NE(request.error().find("invalid stream target"), std::string::npos) << request.error();
    }
    EXPECT_FALSE(socksConnectRequest(std::string(256, 'a') + ":53"));
}

TEST(SocksCredential, RandomPairsDifferAndAvoidTorsExtensionMarker) {
    auto a = SocksCredential::random();
    auto b = SocksCredential::random();
    EXPECT_NE(a.username, b.username);
    EXPECT_NE(a.password, b.password);
    EXPECT_FALSE(a.username.starts_with("<torS0X>"));
    EXPECT_GE(a.password.size(), 32u);
}

// A SOCKS5 server on a Unix socket that records what the client sent and answers
// the CONNECT with `replyCode`, after first reading `earlyBytes` of the client's
// data when asked to; after a success it echoes what it reads. Like tor, it closes
// the connection after a refusal. A reply code of -1 closes without any reply.
class ScriptedSocksServer {
public:
    ScriptedSocksServer(asio::io_context& context, int replyCode, std::size_t earlyBytes = 0)
        : folder_(*TemporaryFolder::create("duskway-socks-test")),
          acceptor_(context, asio::local::stream_protocol::endpoint((folder_->path() / "s").string())),
          replyCode_(replyCode),
          earlyBytes_(earlyBytes) {
        asio::co_spawn(context, serve(), asio::detached);
    }
    std::filesystem::path path() const { return folder_->path() / "s"; }
    Bytes auth;
    Bytes request;
    Bytes early;

private:
    asio::awaitable<void> serve() {
        // Named apart rather than bound: clang 14 cannot capture a structured binding.
        auto connection = co_await acceptor_.async_accept(tuple);
        if (std::get<0>(connection)) co_return;
        auto& socket = std::get<1>(connection);
        auto read = [&](std::size_t n) -> asio::awaitable<Bytes> {
            Bytes bytes(n);
            co_await asio::async_read(socket, asio::buffer(bytes), tuple);
            co_return bytes;
        };
        auto write = [&](const Bytes& bytes) -> asio::awaitable<void> {
            co_await asio::async_write(socket, asio::buffer(bytes), tuple);
        };
        co_await read(3);
        const Bytes method{5, 2};
        co_await write(method);
        auth = co_await read(2);
        auto user = co_await read(auth[1]);
        auth.insert(auth.end(), user.begin(), user.end());
        auto passLength = co_await read(1);
        auto pass = co_await read(passLength[0]);
        auth.push_back(passLength[0]);
        auth.insert(auth.end(), pass.begin(), pass.end());
        const Bytes accepted{1, 0};
        co_await write(accepted);
        request = co_await read(5);
        std::size_t left = request[3] == 1 ? 3 + 2 : request[3] == 4 ? 15 + 2 : request[4] + 2u;
        auto rest = co_await read(left);
        request.insert(request.end(), rest.begin(), rest.end());
        if (earlyBytes_ > 0) early = co_await read(earlyBytes_);
        if (replyCode_ < 0) co_return;
        // An IPv6 bound address, as tor sends on a port with IPv6Traffic.
        Bytes reply{5, static_cast<std::uint8_t>(replyCode_), 0, 4};
        reply.resize(reply.size() + 16 + 2);
        co_await write(reply);
        if (replyCode_ != 0) co_return;
        co_await write(early);
        Bytes echo(64);
        for (;;) {
            auto [error, n] = co_await socket.async_read_some(asio::buffer(echo), tuple);
            if (error) co_return;
            co_await asio::async_write(socket, asio::buffer(echo.data(), n), tuple);
        }
    }

    std::shared_ptr<TemporaryFolder> folder_;
    asio::local::stream_protocol::acceptor acceptor_;
    int replyCode_;
    std::size_t earlyBytes_;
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
    EXPECT_EQ(server.auth, (Bytes{1, 7, 'd', 'w', '-', 'u', 's', 'e', 'r', 6, 's', 'e', 'c', 'r', 'e', 't'}));
    EXPECT_EQ(server.request, (Bytes{5, 1, 0, 3, 8, 'd', 'n', 's', '.', 't', 'e', 's', 't', 0, 53}));
}

TEST(OpenSocksStream, WhatTheCallerWritesFollowsTheConnectBeforeTheReply) {
    // The server replies only after the query's bytes arrived: a connector that
    // waited for the reply before handing over the stream would never get one.
    asio::io_context context;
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

TEST(OpenSocksStream, AnUnreachableSocketFailsTheOpening) {
    asio::io_context context;
    auto stream = test::runUntilDone(context, openSocksStream("/nonexistent/socks.sock", {"u", "p"}, "127.0.0.1:53"));
    ASSERT_TRUE(stream);
    ASSERT_FALSE(*stream);
    EXPECT_NE(stream->error().find("cannot reach the tor daemon's SOCKS socket"), std::string::npos);
}

}  // namespace socks_connector_test
}  // namespace duskway::torclient

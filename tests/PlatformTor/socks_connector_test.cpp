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
namespace {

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
// with `replyCode`; after a success it echoes what it reads.
class ScriptedSocksServer {
public:
    ScriptedSocksServer(asio::io_context& context, std::uint8_t replyCode)
        : folder_(*TemporaryFolder::create("duskway-socks-test")),
          acceptor_(context, asio::local::stream_protocol::endpoint((folder_->path() / "s").string())),
          replyCode_(replyCode) {
        asio::co_spawn(context, serve(), asio::detached);
    }
    std::filesystem::path path() const { return folder_->path() / "s"; }
    Bytes auth;
    Bytes request;

private:
    asio::awaitable<void> serve() {
        auto [acceptError, socket] = co_await acceptor_.async_accept(tuple);
        if (acceptError) co_return;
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
        const Bytes reply{5, replyCode_, 0, 1, 0, 0, 0, 0, 0, 0};
        co_await write(reply);
        Bytes echo(64);
        for (;;) {
            auto [error, n] = co_await socket.async_read_some(asio::buffer(echo), tuple);
            if (error) co_return;
            co_await asio::async_write(socket, asio::buffer(echo.data(), n), tuple);
        }
    }

    std::shared_ptr<TemporaryFolder> folder_;
    asio::local::stream_protocol::acceptor acceptor_;
    std::uint8_t replyCode_;
};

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

TEST(OpenSocksStream, ReportsTheReplyCodeAndUnreachableSockets) {
    struct Case {
        std::uint8_t code;
        const char* text;
    };
    for (auto c : {Case{0x05, "connection refused (SOCKS reply 0x05)"},
                   Case{0xF6, "invalid onion service address (SOCKS reply 0xf6)"}}) {
        asio::io_context context;
        ScriptedSocksServer server(context, c.code);
        auto stream = test::runUntilDone(context, openSocksStream(server.path(), {"u", "p"}, "127.0.0.1:53"));
        ASSERT_TRUE(stream);
        ASSERT_FALSE(*stream);
        EXPECT_EQ(stream->error(), std::string("tor stream to 127.0.0.1:53 failed: ") + c.text);
    }
    asio::io_context context;
    auto stream = test::runUntilDone(context, openSocksStream("/nonexistent/socks.sock", {"u", "p"}, "127.0.0.1:53"));
    ASSERT_TRUE(stream);
    ASSERT_FALSE(*stream);
    EXPECT_NE(stream->error().find("cannot reach the tor daemon's SOCKS socket"), std::string::npos);
}

}  // namespace
}  // namespace duskway::torclient

/*
 * Exercises transport::remaining and transport::tcp_exchange against scripted servers that run on
 * the fixture's own runtime. The fixture holds one encoded query with id 0x1234; its exchange
 * method connects a stream to the server, takes the deadline once connected and blocks until the
 * coroutine has finished. Tests then look at the decoded message, or at the error's kind, text,
 * operation and duration. A server has to be created on the fixture's executor before exchange is
 * called, since its endpoint is the target of the connect.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Runtime/Runtime.h"
#include "Platform/Runtime/TcpStream.h"
#include "src/dns.h"
#include "src/transport.h"
#include "tests/support/WireTestServers.h"

using namespace duskway;
using namespace std::chrono_literals;
using duskway::testing::Bytes;
using duskway::testing::ScriptedTcpServer;
namespace rt = platform::rt;
namespace wt = duskway::testing;

namespace {

struct TcpExchange : ::testing::Test {
    rt::Runtime runtime;
    Bytes query = *dns::encode(*dns::query(0x1234, "probe.example.", dns::RecordType{1}, dns::RecordClass{1}));

    // The deadline is `budget` from the moment the stream is connected.
    error::Result<dns::Message> exchange(const ScriptedTcpServer& server, Bytes bytes, rt::Clock::duration budget) {
        // The lambda captures nothing: its parameters are kept in the coroutine frame across
        // suspensions, while captures would stay behind in the temporary closure.
        auto result = runtime.blockOn([](asio::ip::tcp::endpoint at, Bytes b,
                                         rt::Clock::duration left) -> asio::awaitable<error::Result<dns::Message>> {
            auto stream = co_await rt::TcpStream::connect(at);
            if (!stream) co_return unexpected(error::Error::io(stream.error()));
            co_return co_await transport::tcp_exchange(std::move(*stream), b, 0x1234, rt::Clock::now() + left);
        }(server.endpoint(), std::move(bytes), budget));
        // blockOn wraps the coroutine's own result, so there are two layers: the outer one is
        // checked here, the inner one is left to the test.
        EXPECT_TRUE(result);
        return std::move(*result);
    }
};

// Patches its own copy of the message, which needs at least three bytes. The id goes in
// big-endian, so 0x00ff becomes 00 ff, and QR is the top bit of byte 2.
Bytes withId(Bytes message, std::uint16_t id, bool response) {
    message[0] = static_cast<std::uint8_t>(id >> 8);
    message[1] = static_cast<std::uint8_t>(id);
    message[2] = static_cast<std::uint8_t>(response ? (message[2] | 0x80) : (message[2] & 0x7F));
    return message;
}

}  // namespace

TEST(TransportRemaining, IsZeroOncePassed) {
    EXPECT_EQ(transport::remaining(std::chrono::steady_clock::now() - 1s), 0ns);
    // The clock moves on between taking the deadline and measuring it, so only a range can be
    // expected here.
    const auto left = transport::remaining(std::chrono::steady_clock::now() + 10s);
    EXPECT_GT(left, 9s);
    EXPECT_LE(left, 10s);
}

TEST_F(TcpExchange, ReturnsTheDecodedAnswer) {
    ScriptedTcpServer server(runtime.executor(), ScriptedTcpServer::answer());
    auto answer = exchange(server, query, 5s);
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->id, 0x1234);
    EXPECT_TRUE(answer->response);
    ASSERT_EQ(answer->answers.size(), 1u);
    EXPECT_EQ(server.query(), query);
}

TEST_F(TcpExchange, RefusesAnswersThatAreNotOurs) {
    const auto good = wt::answerTo(query);
    struct Case {
        const char* what;
        Bytes sent;
        std::string text;
    };
    // The first two cases break one thing each, the id or the QR bit, and share one wording. The
    // length prefix 0, 11 is one short of the 12-byte header. The last case counts one question
    // but ends at offset 12, so decoding its name finds no bytes.
    const Case cases[] = {
        {"another id", wt::framed(withId(good, 0x00ff, true)), "answer id 0x00ff does not match query id 0x1234"},
        {"not a response", wt::framed(withId(good, 0x1234, false)), "answer id 0x1234 does not match query id 0x1234"},
        {"a frame shorter than a header", Bytes{0, 11}, "server framed a 11 byte answer, shorter than a DNS header"},
        {"an answer that does not decode", wt::framed(Bytes{0x12, 0x34, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0}),
         "name runs past the end of the message"},
    };
    for (const auto& c : cases) {
        ScriptedTcpServer server(runtime.executor(), ScriptedTcpServer::raw(c.sent));
        auto answer = exchange(server, query, 5s);
        ASSERT_FALSE(answer) << c.what;
        EXPECT_EQ(answer.error().kind(), error::Error::Kind::InvalidMessage) << c.what;
        EXPECT_EQ(answer.error().text(), c.text) << c.what;
    }
}

TEST_F(TcpExchange, StepTimeoutsAndStreamFailures) {
    // The budget covers the connect, write and flush before the read the hanging
    // server never answers: a loaded machine has taken 200 ms for those alone.
    ScriptedTcpServer hanging(runtime.executor(), ScriptedTcpServer::hang());
    auto late = exchange(hanging, query, 1s);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().operation(), "tcp-read");
    EXPECT_GT(late.error().duration(), 0ns);
    EXPECT_LE(late.error().duration(), 1s);

    ScriptedTcpServer answering(runtime.executor(), ScriptedTcpServer::answer());
    // With the deadline already behind, the first step, the write, reports the timeout, and its
    // duration is zero, not negative.
    auto passed = exchange(answering, query, -1ms);
    ASSERT_FALSE(passed);
    EXPECT_EQ(passed.error().operation(), "tcp-write");
    EXPECT_EQ(passed.error().duration(), 0ns);

    ScriptedTcpServer closing(runtime.executor(), ScriptedTcpServer::close());
    auto ended = exchange(closing, query, 5s);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind(), error::Error::Kind::Io);

    ScriptedTcpServer unused(runtime.executor(), ScriptedTcpServer::hang());
    // 65,536 is one more than the 16-bit length prefix can hold.
    auto tooLong = exchange(unused, Bytes(65536, 0), 5s);
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().text(), "query longer than 65535 bytes");
}

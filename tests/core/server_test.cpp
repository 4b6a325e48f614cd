/*
 * Checks how server::encode fits a reply to the client's size limit, how server::failure builds an
 * error reply from a request, and how ServerHandle ends its two tasks. Requests come from
 * question, and replyWith adds answers to the same message, so a reply shares its request's id and
 * question. Encoded bytes are decoded again, or compared with the plain codec's output, to see
 * what the client would receive. The handle test alone needs a run time; the others are direct
 * calls.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Runtime/Runtime.h"
#include "Platform/Runtime/TaskSet.h"
#include "src/server.h"

using namespace duskway;
using namespace std::chrono_literals;
using platform::dns::Edns;
using platform::dns::Message;
using platform::dns::Name;
using platform::dns::Question;
using platform::dns::Record;
using platform::dns::RecordClass;
using platform::dns::RecordType;

namespace {

Message question(std::uint16_t id = 0x1234) {
    Message m;
    m.id = id;
    m.recursionDesired = true;
    m.questions.push_back(
        Question{*Name::parse("example.com."), RecordType{RecordType::A}, RecordClass{RecordClass::IN}});
    return m;
}

// A reply with `count` A records, each 16 bytes on the wire with name compression.
Message replyWith(std::size_t count) {
    Message m = question();
    m.response = true;
    m.recursionAvailable = true;
    // The header takes 12 bytes and the question 17, so 42 records give 29 + 42 * 16 = 701 bytes,
    // and 4000 give 64029, still under the 65535 that a TCP length prefix can express. The last
    // address byte wraps after 256 records, which changes no size.
    for (std::size_t i = 0; i < count; ++i) {
        m.answers.push_back(Record{*Name::parse("example.com."),
                                   RecordType{RecordType::A},
                                   RecordClass{RecordClass::IN},
                                   60,
                                   {192, 0, 2, static_cast<std::uint8_t>(i)}});
    }
    return m;
}

// The result is dereferenced unchecked, so the message must be one the codec accepts.
std::size_t encodedSize(const Message& m) { return platform::dns::encode(m)->size(); }

}  // namespace

TEST(ServerEncode, FitsTheReplyToTheClientsLimit) {
    const Message big = replyWith(42);  // about 700 bytes
    const Message mid = replyWith(25);  // between 400 and 512 bytes
    const Message huge = replyWith(4000);
    // The table below holds only while big lies between 512 and 1232 bytes and mid stays within
    // 512, so the sizes are asserted before any case runs.
    ASSERT_GT(encodedSize(big), 690u);
    ASSERT_LT(encodedSize(big), 720u);
    ASSERT_GT(encodedSize(mid), 400u);
    ASSERT_LE(encodedSize(mid), 512u);
    ASSERT_GT(encodedSize(huge), 60000u);

    // `reply` is a reference, so the messages above must outlive the table. With big at 701 bytes,
    // a payload of 701 keeps it whole and 700 cuts it: the limit is inclusive.
    struct Case {
        const char* what;
        const Message& reply;
        bool tcp;
        std::optional<std::uint16_t> payload;
        bool whole;
    } cases[] = {
        {"UDP without EDNS, 700 bytes", big, false, std::nullopt, false},
        {"UDP with payload 1232, 700 bytes", big, false, 1232, true},
        {"UDP with payload exactly the size", big, false, static_cast<std::uint16_t>(encodedSize(big)), true},
        {"UDP with payload one below the size", big, false, static_cast<std::uint16_t>(encodedSize(big) - 1), false},
        {"UDP without EDNS, under 512", mid, false, std::nullopt, true},
        // A payload below 512 counts as 512.
        {"UDP with payload 100, under 512", mid, false, 100, true},
        {"UDP with payload 100, 700 bytes", big, false, 100, false},
        {"TCP, 700 bytes", big, true, std::nullopt, true},
        {"TCP, over 60000 bytes", huge, true, 512, true},
    };
    for (const auto& c : cases) {
        auto bytes = server::encode(c.reply, c.tcp, c.payload);
        ASSERT_TRUE(bytes) << c.what;
        auto decoded = platform::dns::decode(*bytes);
        ASSERT_TRUE(decoded) << c.what;
        if (c.whole) {
            EXPECT_EQ(*bytes, *platform::dns::encode(c.reply)) << c.what;
        } else {
            // A cut reply loses all its answers, not just those past the limit. What remains here
            // is the header and question, 29 bytes, so the 512 bound also holds for the case whose
            // limit is 700.
            EXPECT_TRUE(decoded->truncated) << c.what;
            EXPECT_TRUE(decoded->answers.empty()) << c.what;
            EXPECT_EQ(decoded->questions, c.reply.questions) << c.what;
            EXPECT_EQ(decoded->id, c.reply.id) << c.what;
            EXPECT_LE(bytes->size(), 512u) << c.what;
        }
    }
}

TEST(ServerEncode, KeepsTheEdnsRecordWhenTruncating) {
    Message big = replyWith(42);
    big.edns = Edns{};
    // The limit comes from the argument and not from the reply's own EDNS record: without a
    // payload it is 512, so this reply of just over 700 bytes is cut although it announces 1232
    // itself.
    auto bytes = server::encode(big, false, std::nullopt);
    ASSERT_TRUE(bytes);
    auto decoded = platform::dns::decode(*bytes);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->truncated);
    ASSERT_TRUE(decoded->edns);
    EXPECT_EQ(decoded->edns->payloadSize, 1232);
}

TEST(ServerEncode, AReplyTheCodecRefusesGivesNone) {
    Message bad = replyWith(1);
    bad.answers[0].name = Name({std::string(64, 'a'), "example"}, true);  // label over 63 bytes
    // Passing tcp as true keeps the UDP limit out of play, so the refusal can only come from the
    // name.
    EXPECT_FALSE(server::encode(bad, true, std::nullopt));
}

TEST(ServerFailure, AnswersTheRequestWithOnlyTheCode) {
    Message request = question(0xBEEF);
    // These flags and the extra records are set so that a reply made by copying the request would
    // show. Only the id, opcode, questions and recursionDesired may carry over.
    request.opcode = 2;
    request.authoritative = true;
    request.truncated = true;
    request.authenticData = true;
    request.checkingDisabled = true;
    request.questions.push_back(
        Question{*Name::parse("second.example."), RecordType{RecordType::AAAA}, RecordClass{RecordClass::IN}});
    request.answers.push_back(replyWith(1).answers[0]);
    request.additional.push_back(replyWith(1).answers[0]);

    const Message reply = server::failure(request, 2);
    // Built from a default Message, so the full comparison also proves that the answers and
    // additional records are gone and the other flags are clear.
    Message expected;
    expected.id = 0xBEEF;
    expected.response = true;
    expected.opcode = 2;
    expected.recursionDesired = true;
    expected.recursionAvailable = true;
    expected.rcode = 2;
    expected.questions = request.questions;
    EXPECT_EQ(reply, expected);

    // recursionDesired follows the request, unlike recursionAvailable, which the reply sets
    // itself.
    request.recursionDesired = false;
    EXPECT_FALSE(server::failure(request, 5).recursionDesired);
    EXPECT_EQ(server::failure(request, 5).rcode, 5);
}

TEST(ServerFailure, CarriesOurEdnsOnlyWhenTheRequestHadEdns) {
    Message request = question();
    EXPECT_FALSE(server::failure(request, 2).edns);
    EXPECT_FALSE(server::our_edns(request));

    // Each of these values differs from a plain record of ours, except the version, so echoing the
    // client's size, DNSSEC flag or options would fail the comparison.
    Edns theirs;
    theirs.payloadSize = 4096;
    theirs.dnssecOk = true;
    theirs.version = 0;
    theirs.options.push_back({10, {1, 2, 3, 4, 5, 6, 7, 8}});
    request.edns = theirs;

    Edns ours;
    ours.payloadSize = 1232;
    EXPECT_EQ(server::our_edns(request), ours);
    EXPECT_EQ(server::failure(request, 2).edns, ours);
}

TEST(ServerHandle, DebugFormAndDropAbortsBothTasks) {
    platform::rt::Runtime runtime;
    auto forever = []() -> asio::awaitable<void> { co_await platform::rt::sleepFor(1h); };
    auto udp = platform::rt::spawn(runtime.executor(), forever());
    auto tcp = platform::rt::spawn(runtime.executor(), forever());
    const net::SocketAddress udp_addr{*net::parse_ip("127.0.0.1"), 5353};
    const net::SocketAddress tcp_addr{*net::parse_ip("::1"), 5354};
    {
        // The test keeps its own copies of both task handles, so it can still join the tasks after
        // the server handle is gone.
        server::ServerHandle handle(udp_addr, tcp_addr, udp, tcp);
        EXPECT_EQ(handle.debug(), "ServerHandle { udp_addr: 127.0.0.1:5353, tcp_addr: [::1]:5354, .. }");
        server::ServerHandle moved(std::move(handle));  // the moved-from handle aborts nothing
        // Gives the loop a turn, so an abort caused by the move would have a chance to show before
        // the checks.
        ASSERT_TRUE(runtime.blockOn(platform::rt::sleepFor(0ms)));
        EXPECT_FALSE(udp.isFinished());
        EXPECT_FALSE(tcp.isFinished());
    }
    // Leaving the block destroyed the handle. The tasks sleep for an hour, so these joins return
    // promptly only because both were aborted. The task handles are parameters because a coroutine
    // copies those into its frame, while captures stay in the lambda object.
    auto joined = runtime.blockOn([](platform::rt::TaskHandle a, platform::rt::TaskHandle b) -> asio::awaitable<bool> {
        auto first = co_await a.join();
        auto second = co_await b.join();
        co_return std::holds_alternative<platform::rt::Aborted>(first) &&
            std::holds_alternative<platform::rt::Aborted>(second);
    }(udp, tcp));
    ASSERT_TRUE(joined);
    EXPECT_TRUE(*joined);
}

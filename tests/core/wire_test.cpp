/*
 * Checks how wire queries are validated, how answers are matched to them, and how the raw-byte
 * exchanges over TCP and UDP succeed, fail and time out. Small builders put messages together byte
 * by byte, so that tables can include malformed ones such as forward pointers or cut questions.
 * The Exchange fixture sends one validated query to scripted servers on its own runtime and
 * compares the returned bytes or the error. The last test abandons two exchanges and reads their
 * trace from stderr. A query comes from validate_query and travels together with the bytes it was
 * checked in.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/Runtime/Race.h"
#include "Platform/Runtime/Runtime.h"
#include "Platform/Runtime/TcpStream.h"
#include "src/dns.h"
#include "src/wire.h"
#include "tests/support/WireTestServers.h"

using namespace duskway;
using namespace std::chrono_literals;
using duskway::testing::Bytes;
using duskway::testing::ScriptedTcpServer;
using duskway::testing::ScriptedUdpServer;
namespace rt = platform::rt;
namespace wt = duskway::testing;

namespace {

// Builds the 12 header bytes with id 0x1234, a zero second flags byte and zero for the three
// record counts. In flags1, 0x01 is a query with RD set, 0x81 the same as a response and 0x11 a
// query with opcode 2. The question count is not tied to what a caller appends, so a header can
// promise questions that are absent.
Bytes header(std::uint8_t flags1, std::uint16_t qd) {
    return Bytes{0x12, 0x34, flags1, 0, static_cast<std::uint8_t>(qd >> 8), static_cast<std::uint8_t>(qd), 0, 0,
                 0,    0,    0,      0};
}

// Writes each label behind its length byte, then the root byte, type and class. "a.example"
// becomes 1 a 7 example 0, which is 11 bytes, plus 4 for type and class. Letter case and odd
// characters go in unchanged. Label lengths are not checked, so names must keep to labels of at
// most 63 bytes.
Bytes questionFor(const std::string& name, std::uint16_t type = 1, std::uint16_t recordClass = 1) {
    Bytes out;
    std::size_t start = 0;
    while (start < name.size()) {
        auto dot = name.find('.', start);
        // The last label has no dot after it and ends with the name. start then becomes size + 1,
        // which ends the loop.
        if (dot == std::string::npos) dot = name.size();
        out.push_back(static_cast<std::uint8_t>(dot - start));
        out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                   name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    out.insert(out.end(), {0, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                           static_cast<std::uint8_t>(recordClass >> 8), static_cast<std::uint8_t>(recordClass)});
    return out;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The message is encoded and decoded again, so that later edits start from what the decoder
// yields. The two questions differ in name and in type, A and AAAA, which makes a swap of them
// visible.
dns::Message twoQuestions() {
    auto q = dns::query(0x1234, "a.example", dns::RecordType{1}, dns::RecordClass{1});
    q->questions.push_back(dns::Question{*dns::Name::parse("b.example"), dns::RecordType{28}, dns::RecordClass{1}});
    return *dns::decode(*dns::encode(*q));
}

// Sets QR on its own copy, so the caller's message stays a query.
Bytes answerBytes(dns::Message m) {
    m.response = true;
    return *dns::encode(m);
}

// The test framework builds a new fixture for each test, so no runtime state carries over from one
// to the next.
struct Exchange : ::testing::Test {
    rt::Runtime runtime;
    // As the exchanges get it: checked in the caller's bytes.
    Bytes bytes = *dns::encode(*dns::query(0x4242, "host.example", dns::RecordType{1}, dns::RecordClass{1}));
    // Has to stay below bytes: members are initialised in the order they are declared, and this
    // one reads bytes.
    wire::Query query = *wire::validate_query(bytes);

    // Deadlines are `budget` from the moment the exchange starts (after the connect for TCP).
    error::Result<Bytes> overTcp(const ScriptedTcpServer& server, rt::Clock::duration budget) {
        // The bytes and the query go in by reference because they are fixture members and outlive
        // the call. The endpoint and the budget are copied into the coroutine frame.
        auto result = runtime.blockOn([](asio::ip::tcp::endpoint at, Bytes& b, const wire::Query& q,
                                         rt::Clock::duration left) -> asio::awaitable<error::Result<Bytes>> {
            auto stream = co_await rt::TcpStream::connect(at);
            if (!stream) co_return unexpected(error::Error::io(stream.error()));
            co_return co_await wire::tcp(std::move(*stream), b, q, rt::Clock::now() + left);
        }(server.endpoint(), bytes, query, budget));
        EXPECT_TRUE(result);
        return std::move(*result);
    }

    // There is no connect step here, so the budget also has to cover binding the local socket.
    error::Result<Bytes> overUdp(net::SocketAddress to, rt::Clock::duration budget) {
        auto result = runtime.blockOn([](net::SocketAddress at, Bytes& b, const wire::Query& q,
                                         rt::Clock::duration left) -> asio::awaitable<error::Result<Bytes>> {
            co_return co_await wire::udp(at, b, q, rt::Clock::now() + left);
        }(to, bytes, query, budget));
        EXPECT_TRUE(result);
        return std::move(*result);
    }
};

}  // namespace

TEST(WireValidateQuery, ChecksLengthThenDecodingThenKind) {
    // A query padded to exactly 65,535 bytes with an opaque additional record.
    auto big = dns::query(7, "pad.example", dns::RecordType{1}, dns::RecordClass{1});
    // Leaves the padding record as the sole additional record, so its data alone sets the final
    // size.
    big->edns.reset();
    big->additional.push_back(dns::Record{dns::Name::root(), dns::RecordType{65280}, dns::RecordClass{1}, 0, {}});
    // The record has no data yet, so this is the size of everything else: 12 bytes of header, 17
    // of question and 11 of record, 40 in all. The data length field takes two bytes whatever it
    // holds, so adding 65,535 - 40 = 65,495 bytes of data hits the limit exactly.
    const auto fixed = dns::encode(*big)->size();
    big->additional[0].rdata.assign(65535 - fixed, 0xAA);
    const auto largest = *dns::encode(*big);
    ASSERT_EQ(largest.size(), 65535u);
    auto twoOpts = [] {
        auto bytes = concat(header(0x01, 1), questionFor("x.example"));
        // Byte 11 is the low byte of the additional count, which has to agree with the two records
        // appended next.
        bytes[11] = 2;
        // Each OPT record is 11 bytes: root name, type 41, a UDP size of 0x04D0 = 1232 in the
        // class field, four zero bytes in the TTL field and a data length of 0.
        for (int i = 0; i < 2; ++i) bytes.insert(bytes.end(), {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0});
        return bytes;
    };

    struct Case {
        const char* what;
        Bytes bytes;
        std::string fault;  // empty: accepted
    };
    // The inputs separate the three checks. Eleven zero bytes could not be decoded either, but the
    // length is reported first. Twelve bytes without questions decode well and fail only as the
    // wrong kind of message. The pointer at offset 12 aims at 14, ahead of itself, and 0x40 has
    // the top bits 01, which mark neither a plain label nor a pointer.
    const Case cases[] = {
        {"11 bytes", Bytes(11, 0), "invalid wire query length"},
        {"65,536 bytes", Bytes(65536, 0), "invalid wire query length"},
        {"header promising a question", header(0x01, 1), "name runs past the end of the message"},
        {"exactly 12 bytes without questions", header(0x01, 0), "expected a DNS query with questions"},
        {"a response", concat(header(0x81, 1), questionFor("x.example")), "expected a DNS query with questions"},
        {"a query", concat(header(0x01, 1), questionFor("x.example")), ""},
        {"another opcode and two questions",
         concat(concat(header(0x11, 2), questionFor("x.example")), questionFor("y.example")), ""},
        {"exactly 65,535 bytes", largest, ""},
        {"a compression pointer forwards", concat(header(0x01, 1), Bytes{0xC0, 14, 0, 1, 0, 1}),
         "compression pointer does not point backwards"},
        {"an unknown label type", concat(header(0x01, 1), Bytes{0x40, 0, 0, 1, 0, 1}), "unsupported label type"},
        {"a question cut in its class", concat(header(0x01, 1), Bytes{0, 0, 1, 0}),
         "question runs past the end of the message"},
        {"two OPT records", twoOpts(), "more than one OPT record"},
    };
    for (const auto& c : cases) {
        auto result = wire::validate_query(c.bytes);
        if (c.fault.empty()) {
            ASSERT_TRUE(result) << c.what << ": " << result.error().display();
            EXPECT_NE(result->questionCount(), 0u);
        } else {
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error().kind(), error::Error::Kind::InvalidMessage) << c.what;
            EXPECT_EQ(result.error().text(), c.fault) << c.what;
        }
    }
}

TEST(WireMatches, AcceptsOnlyAnswersToTheSameQuestions) {
    const auto asked = twoQuestions();
    // Kept in a named variable so that the bytes the query was checked in last as long as the
    // query is used.
    const auto queryBytes = *dns::encode(asked);
    const auto query = *wire::validate_query(queryBytes);
    // Every edit starts from a new copy with QR already set, so the cases do not affect one
    // another. An edit may take QR back, as "QR clear" does.
    auto changed = [&](auto edit) {
        auto m = asked;
        m.response = true;
        edit(m);
        return *dns::encode(m);
    };
    struct Case {
        const char* what;
        Bytes answer;
        bool matches;
    };
    // Rcode, TC, records, EDNS and letter case must not matter, while id, QR, opcode and the exact
    // list of questions must. The missing question shows why the counts are compared too: the one
    // that is left still equals the first one asked. The id edit flips the lowest bit, turning
    // 0x1234 into 0x1235.
    const Case cases[] = {
        {"the same questions", answerBytes(asked), true},
        {"names in other letter case",
         changed([](dns::Message& m) { m.questions[0].name = *dns::Name::parse("A.EXAMPLE."); }), true},
        {"rcode, TC, answers and EDNS differ", changed([](dns::Message& m) {
             // A server failure or a truncated answer still belongs to the query. Matching decides
             // whose answer it is, not whether it is usable.
             m.rcode = 2;
             m.truncated = true;
             m.edns.reset();
             m.answers.push_back(
                 dns::Record{m.questions[0].name, dns::RecordType{1}, dns::RecordClass{1}, 1, {1, 2, 3, 4}});
         }),
         true},
        {"questions in another order", changed([](dns::Message& m) { std::swap(m.questions[0], m.questions[1]); }),
         false},
        {"an extra question", changed([&](dns::Message& m) { m.questions.push_back(m.questions[0]); }), false},
        {"a missing question", changed([](dns::Message& m) { m.questions.pop_back(); }), false},
        {"QR clear", changed([](dns::Message& m) { m.response = false; }), false},
        {"another id", changed([](dns::Message& m) { m.id ^= 1; }), false},
        {"another opcode", changed([](dns::Message& m) { m.opcode = 4; }), false},
        {"another type", changed([](dns::Message& m) { m.questions[1].type = dns::RecordType{65}; }), false},
        {"another class", changed([](dns::Message& m) { m.questions[0].recordClass = dns::RecordClass{3}; }), false},
        {"another name", changed([](dns::Message& m) { m.questions[0].name = *dns::Name::parse("c.example."); }),
         false},
        {"bytes that do not decode", Bytes{0x12, 0x34, 0x81}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(wire::matches(c.answer, query), c.matches) << c.what;
}

TEST(WireMatches, ComparesQuestionNamesOnTheWire) {
    // Offset 12 is the first question's name; 14 is its "example" label.
    const Bytes compressedB = {1, 'b', 0xC0, 14, 0, 1, 0, 1};
    // A bare pointer that yields the whole first name again. Compression changes the size but not
    // the meaning: the b.example question above takes 8 bytes, written out in full it takes 15.
    const Bytes wholeFirst = {0xC0, 12, 0, 1, 0, 1};
    // This query and the answer below differ only in the QR bit, so cases that use both vary
    // nothing else by accident.
    const auto ab = concat(concat(header(0x01, 2), questionFor("a.example")), questionFor("b.example"));
    const auto answerAb = concat(concat(header(0x81, 2), questionFor("a.example")), questionFor("b.example"));
    // A name that is a pointer into the header reads that message's own header bytes:
    // at offset 3 a second flags byte of 0 is the root, one of 3 a label of three bytes.
    const Bytes intoHeader = {0xC0, 3, 0, 1, 0, 1};
    // With 3 in byte 3, the name read from there is a label made of bytes 4 to 6, which are 0, 1,
    // 0 for one question, and the zero in byte 7 ends it.
    auto secondFlags = [](Bytes message, std::uint8_t flags2) {
        message[3] = flags2;
        return message;
    };
    struct Case {
        const char* what;
        Bytes query;
        Bytes answer;
        bool matches;
    };
    // Equal bytes can mean different names and different bytes the same name, so each side has to
    // be resolved within its own message. '[' and '{' are 0x5B and 0x7B, which folding by bit 0x20
    // alone would wrongly make equal. "ab.example" and "a.bexample" have equal length and letters
    // but other label lengths. The second question is 15 bytes, so cutting 9 leaves 6 and ends
    // inside its name. A pointer to its own offset must be refused, or following it would not end.
    const Case cases[] = {
        {"a compressed name in the answer", ab, concat(concat(header(0x81, 2), questionFor("a.example")), compressedB),
         true},
        {"a compressed name in the query", concat(concat(header(0x01, 2), questionFor("a.example")), compressedB),
         answerAb, true},
        {"mixed case reached through a pointer", ab,
         concat(concat(header(0x81, 2), questionFor("A.EXAMPLE")), Bytes{1, 'B', 0xC0, 14, 0, 1, 0, 1}), true},
        {"a pointer to the whole first name where another name was asked", ab,
         concat(concat(header(0x81, 2), questionFor("a.example")), wholeFirst), false},
        {"a pointer to the whole first name where the same name was asked",
         concat(concat(header(0x01, 2), questionFor("a.example")), questionFor("a.example")),
         concat(concat(header(0x81, 2), questionFor("a.example")), wholeFirst), true},
        {"mixed case written out in full", ab,
         concat(concat(header(0x81, 2), questionFor("A.EXAMPLE")), questionFor("b.eXample")), true},
        {"the same pointer bytes reaching other names", concat(header(0x01, 1), intoHeader),
         concat(secondFlags(header(0x81, 1), 3), intoHeader), false},
        {"the same pointer bytes reaching the same name", concat(secondFlags(header(0x01, 1), 3), intoHeader),
         concat(secondFlags(header(0x81, 1), 3), intoHeader), true},
        {"bytes that differ in bit 0x20 but are not letters", concat(header(0x01, 1), questionFor("x[.example")),
         concat(header(0x81, 1), questionFor("x{.example")), false},
        {"the same letters split into other labels", concat(header(0x01, 1), questionFor("ab.example")),
         concat(header(0x81, 1), questionFor("a.bexample")), false},
        {"a longer name", concat(header(0x01, 1), questionFor("a.example")),
         concat(header(0x81, 1), questionFor("a.example.com")), false},
        {"a shorter name", concat(header(0x01, 1), questionFor("a.example.com")),
         concat(header(0x81, 1), questionFor("a.example")), false},
        {"another type only", concat(header(0x01, 1), questionFor("a.example", 28, 1)),
         concat(header(0x81, 1), questionFor("a.example", 1, 1)), false},
        {"another class only", concat(header(0x01, 1), questionFor("a.example", 1, 3)),
         concat(header(0x81, 1), questionFor("a.example", 1, 1)), false},
        {"type and class swapped", concat(header(0x01, 1), questionFor("a.example", 28, 1)),
         concat(header(0x81, 1), questionFor("a.example", 1, 28)), false},
        {"an answer cut inside its second name", ab, Bytes(answerAb.begin(), answerAb.end() - 9), false},
        {"an answer cut inside its last class", ab, Bytes(answerAb.begin(), answerAb.end() - 1), false},
        {"a pointer to itself", concat(header(0x01, 1), questionFor("a.example")),
         concat(header(0x81, 1), Bytes{0xC0, 12, 0, 1, 0, 1}), false},
    };
    for (const auto& c : cases) {
        auto query = wire::validate_query(c.query);
        // Each query has to be valid by itself, so that an expected mismatch is down to comparing
        // it with the answer.
        ASSERT_TRUE(query) << c.what << ": " << query.error().display();
        EXPECT_EQ(wire::matches(c.answer, *query), c.matches) << c.what;
    }
}

TEST_F(Exchange, TcpReturnsTheAnswerBytesAsReadOverBothFamilies) {
    // The IPv4 and IPv6 loopback addresses must give the same result, byte for byte. Comparing raw
    // bytes also shows that the answer is not decoded and encoded again on the way.
    for (const auto& bind : {wt::loopbackV4(), wt::loopbackV6()}) {
        ScriptedTcpServer server(runtime.executor(), ScriptedTcpServer::answer(), bind);
        auto answer = overTcp(server, 5s);
        ASSERT_TRUE(answer) << answer.error().display();
        EXPECT_EQ(*answer, wt::answerTo(bytes));
        EXPECT_EQ(server.query(), bytes);
    }
}

TEST_F(Exchange, TcpFailures) {
    struct Case {
        const char* what;
        ScriptedTcpServer::Script script;
        error::Error::Kind kind;
        std::string text;
    };
    // A TCP exchange ends at the first mismatched answer, even though the right one follows. The
    // last case promises 40 bytes and sends 2, so the read waits for the other 38 until the
    // deadline.
    const Case cases[] = {
        // Answered at once, without waiting for the deadline: nothing after the length is read.
        {"announces 11 bytes", ScriptedTcpServer::announce(11), error::Error::Kind::InvalidMessage,
         "short wire response"},
        {"wrong id, then the right answer", ScriptedTcpServer::wrongIdThenRight(), error::Error::Kind::InvalidMessage,
         "mismatched wire response"},
        {"closes before answering", ScriptedTcpServer::close(), error::Error::Kind::Io, ""},
        {"ends inside the answer", ScriptedTcpServer::raw(Bytes{0, 40, 0x42, 0x42}), error::Error::Kind::Timeout, ""},
    };
    for (const auto& c : cases) {
        ScriptedTcpServer server(runtime.executor(), c.script);
        // Just the timeout case has to sit out its budget, so it gets a short one. The others get
        // 10 s, so that a slow machine does not turn the expected error into a timeout.
        const rt::Clock::duration budget = c.kind == error::Error::Kind::Timeout ? 50ms : 10s;
        auto answer = overTcp(server, budget);
        ASSERT_FALSE(answer) << c.what;
        EXPECT_EQ(answer.error().kind(), c.kind) << c.what << ": " << answer.error().display();
        // An empty text leaves the wording unchecked. The timeout case is identified by its
        // operation below instead.
        if (!c.text.empty()) {
            EXPECT_EQ(answer.error().text(), c.text) << c.what;
        }
        if (c.kind == error::Error::Kind::Timeout) {
            EXPECT_EQ(answer.error().operation(), "provider-tcp");
        }
    }
}

TEST_F(Exchange, TcpDeadlinesCarryTheBudget) {
    ScriptedTcpServer hanging(runtime.executor(), ScriptedTcpServer::hang());
    auto late = overTcp(hanging, 200ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().operation(), "provider-tcp");
    EXPECT_GT(late.error().duration(), 0ns);
    // The deadline is fixed before wire::tcp begins, so the reported duration may fall a little
    // short of 200 ms but cannot exceed it.
    EXPECT_LE(late.error().duration(), 200ms);

    ScriptedTcpServer answering(runtime.executor(), ScriptedTcpServer::answer());
    // This server would answer, yet a deadline already passed must win, with the duration held at
    // zero instead of -1 ms.
    auto passed = overTcp(answering, -1ms);
    ASSERT_FALSE(passed);
    EXPECT_EQ(passed.error().operation(), "provider-tcp");
    EXPECT_EQ(passed.error().duration(), 0ns);
}

TEST_F(Exchange, UdpAnswersWrongIdsAndTruncation) {
    for (const auto& bind : {wt::loopbackV4(), wt::loopbackV6()}) {
        ScriptedUdpServer server(runtime.executor(), ScriptedUdpServer::answer(), bind);
        auto answer = overUdp(server.address(), 5s);
        ASSERT_TRUE(answer) << answer.error().display();
        EXPECT_EQ(*answer, wt::answerTo(bytes));
    }
    // Over UDP a datagram with the wrong id is skipped and listening goes on, unlike TCP, where it
    // ends the exchange.
    ScriptedUdpServer wrongFirst(runtime.executor(), ScriptedUdpServer::wrongIdThenRight());
    auto right = overUdp(wrongFirst.address(), 5s);
    ASSERT_TRUE(right);
    EXPECT_EQ(*right, wt::answerTo(bytes));

    ScriptedUdpServer truncating(runtime.executor(), ScriptedUdpServer::truncatedAnswer());
    auto truncated = overUdp(truncating.address(), 5s);
    ASSERT_TRUE(truncated);
    // 0x02 in byte 2 is the TC bit. A truncated answer counts as a success, and the flag is left
    // for the caller to act on.
    EXPECT_EQ((*truncated)[2] & 0x02, 0x02);
}

TEST_F(Exchange, UdpFailures) {
    // Wrong ids neither satisfy the exchange nor end it early, so it runs until its deadline.
    ScriptedUdpServer wrongOnly(runtime.executor(), ScriptedUdpServer::wrongIdsOnly());
    auto late = overUdp(wrongOnly.address(), 200ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().operation(), "provider-udp");
    EXPECT_GT(late.error().duration(), 0ns);

    auto passed = overUdp(wrongOnly.address(), -1ms);
    ASSERT_FALSE(passed);
    EXPECT_EQ(passed.error().operation(), "provider-udp");
    EXPECT_EQ(passed.error().duration(), 0ns);

    // Nobody listening: the port-unreachable reply ends the exchange long before its deadline.
    const auto start = rt::Clock::now();
    auto refused = overUdp(wt::unusedUdpPort(runtime.executor()), 10s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), error::Error::Kind::Io);
    // Half the budget leaves room for a slow machine and still shows that the deadline did not end
    // the exchange.
    EXPECT_LT(rt::Clock::now() - start, 5s);
}

TEST_F(Exchange, AbandonedExchangesEndTheirSpansAsDropped) {
    // Must come before the exchanges start, because their trace lines are what the test reads.
    ASSERT_EQ(setenv("DUSKWAY_LOOP_DIAGNOSTICS", "1", 1), 0);
    ::testing::internal::CaptureStderr();
    ScriptedUdpServer silent(runtime.executor(), ScriptedUdpServer::silent());
    ScriptedTcpServer hanging(runtime.executor(), ScriptedTcpServer::hang());
    // An outer deadline far shorter than the exchanges' own abandons them.
    auto udp = runtime.blockOn([](net::SocketAddress at, Bytes& b, const wire::Query& q) -> asio::awaitable<bool> {
        // The exchange starts first; the sleep that outlasts it abandons it.
        auto outcome = co_await rt::race(wire::udp(at, b, q, rt::Clock::now() + 10s), rt::sleepFor(50ms));
        // Index 1 is the second awaitable, the sleep, so true means the exchange was abandoned and
        // did not finish.
        co_return outcome.index() == 1;
    }(silent.address(), bytes, query));
    auto tcp = runtime.blockOn([](asio::ip::tcp::endpoint at, Bytes& b, const wire::Query& q) -> asio::awaitable<bool> {
        // The connect is outside the race, so the 50 ms are spent on the framed exchange alone and
        // it is certain to have begun.
        auto stream = co_await rt::TcpStream::connect(at);
        if (!stream) co_return false;
        auto outcome =
            co_await rt::race(wire::tcp(std::move(*stream), b, q, rt::Clock::now() + 10s), rt::sleepFor(50ms));
        co_return outcome.index() == 1;
    }(hanging.endpoint(), bytes, query));
    // Ends the capture ahead of the first ASSERT, which could leave the test early with stderr
    // still redirected. Both races are over by now, so the spans of the abandoned exchanges have
    // ended.
    const auto trace = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(udp && *udp);
    ASSERT_TRUE(tcp && *tcp);
    EXPECT_NE(trace.find("operation=direct_udp_bind phase=end outcome=ok"), std::string::npos) << trace;
    // The bind span is a child of the exchange's span and its end names the bound local address.
    const auto bindEnd = trace.find("operation=direct_udp_bind phase=end");
    // Cuts the text down to this one line, so the checks below cannot be met by another span's
    // fields.
    const auto line = trace.substr(bindEnd, trace.find('\n', bindEnd) - bindEnd);
    // The space at the end keeps parent_seq=1 from also matching 10 or 12. The numbers hold
    // because the UDP exchange is the first to run under the capture.
    EXPECT_NE(line.find("span_seq=2 parent_seq=1 "), std::string::npos) << line;
    EXPECT_NE(line.find("local_family=ipv4 local_port="), std::string::npos) << line;
    // A bound port is never written with a leading zero, so this finds only the unbound port 0.
    EXPECT_EQ(line.find("local_port=0"), std::string::npos) << line;
    EXPECT_NE(trace.find("operation=direct_udp phase=end outcome=dropped"), std::string::npos) << trace;
    EXPECT_NE(trace.find("operation=tcp_frame phase=end outcome=dropped"), std::string::npos) << trace;
    // Being abandoned is an outcome of its own and must not show up as an error.
    EXPECT_EQ(trace.find("outcome=error"), std::string::npos) << trace;
}

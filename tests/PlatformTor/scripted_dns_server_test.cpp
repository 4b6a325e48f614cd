// The scripted DNS server that the loopback Tor network's exits and the resolver
// tests use: it must answer as scripted on every address and transport it serves.

#include "tests/support/ScriptedDnsServer.h"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

namespace duskway::test {
namespace scripted_dns_server_test {

using Bytes = std::vector<std::uint8_t>;

// The id is fixed so that the tests can expect 0xbe, 0xef at the start of an answer.
Bytes query(const std::string& name, std::uint16_t type) { return dnsQuery(name, type, 0xbeef); }

// Blocking exchanges with a receive timeout, so that a missing answer fails the test.
Bytes overUdp(const asio::ip::address& address, std::uint16_t port, const Bytes& message) {
    asio::io_context context;
    // Port 0 lets the system pick a free local port, and binding to `address` gives the socket the
    // same address family as the server.
    asio::ip::udp::socket socket(context, asio::ip::udp::endpoint(address, 0));
    timeval timeout{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    socket.send_to(asio::buffer(message), asio::ip::udp::endpoint(address, port));
    Bytes answer(4096);
    std::error_code error;
    auto n = socket.receive(asio::buffer(answer), 0, error);
    // An error gives an empty result, so callers check the size before they index into the answer.
    answer.resize(error ? 0 : n);
    return answer;
}

Bytes overTcp(const asio::ip::address& address, std::uint16_t port, const Bytes& message) {
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    socket.connect(asio::ip::tcp::endpoint(address, port));
    timeval timeout{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Over TCP a DNS message follows its length in two bytes, high byte first: 28 bytes are
    // announced as 0, 28.
    Bytes framed{static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())};
    framed.insert(framed.end(), message.begin(), message.end());
    asio::write(socket, asio::buffer(framed));
    Bytes prefix(2);
    std::error_code error;
    asio::read(socket, asio::buffer(prefix), error);
    // A connection that ends before a full prefix gives an empty result, which is how the test of
    // `Close` recognizes it.
    if (error) return {};
    Bytes answer(static_cast<std::size_t>((prefix[0] << 8) | prefix[1]));
    asio::read(socket, asio::buffer(answer), error);
    return error ? Bytes{} : answer;
}

TEST(ScriptedDnsServer, AnswersAsScriptedOnEveryAddressAndTransport) {
    auto server = ScriptedDnsServer::start();
    ASSERT_TRUE(server) << server.error();
    auto& dns = **server;
    // The name is scripted, asked for and counted in three spellings, one with a trailing dot, so
    // the server has to treat them as one name.
    dns.script("Probe.Test.", 1, ScriptedDnsServer::Answer{0, {ScriptedDnsServer::Record::a("127.0.0.7", 300)}});
    std::vector<asio::ip::address> addresses{asio::ip::address_v4::loopback()};
    if (dns.hasIpv6()) addresses.push_back(asio::ip::address_v6::loopback());
    for (const auto& address : addresses) {
        for (bool tcp : {false, true}) {
            auto message = query("probe.TEST", 1);
            auto answer = tcp ? overTcp(address, dns.port(), message) : overUdp(address, dns.port(), message);
            SCOPED_TRACE(address.to_string() + (tcp ? " tcp" : " udp"));
            // The id, then the flags 0x8180 (a response, recursion desired and available, no
            // error), then the counts: one question, one answer and nothing in the other two
            // sections.
            const Bytes expected{0xbe, 0xef, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
            // Header, question and one 16-byte record: the query has 28 bytes, so 12 + 16 + 16 =
            // 44 are needed. The slices below rely on it.
            ASSERT_GE(answer.size(), expected.size() + message.size() - 12 + 16);
            EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 12), expected);
            // The question must come back byte for byte, in the spelling the client used and not
            // the scripted one.
            EXPECT_EQ(Bytes(answer.begin() + 12, answer.begin() + static_cast<long>(message.size())),
                      Bytes(message.begin() + 12, message.end()));
            // 0xc00c points back to the name at offset 12, right behind the header. Type 1 and
            // class 1 follow, then the lifetime 0x012c, which is 300 seconds, the data length 4
            // and the address.
            const Bytes record{0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0x01, 0x2c, 0, 4, 127, 0, 0, 7};
            EXPECT_EQ(Bytes(answer.end() - 16, answer.end()), record);
        }
    }
    // One query for each address over each transport: 4 with IPv6, 2 without.
    EXPECT_EQ(dns.countFor("PROBE.test"), addresses.size() * 2);
}

TEST(ScriptedDnsServer, UnscriptedNamesTruncationAndClosedConnections) {
    auto server = ScriptedDnsServer::start();
    ASSERT_TRUE(server) << server.error();
    auto& dns = **server;
    auto loopback = asio::ip::address_v4::loopback();

    auto unknown = overUdp(loopback, dns.port(), query("other.test", 1));
    ASSERT_GE(unknown.size(), 12u);
    EXPECT_EQ(unknown[3] & 0x0f, 3);  // NXDOMAIN
    EXPECT_EQ(unknown[7], 0);

    // A default for one type answers unscripted names of that type only.
    dns.scriptDefault(28, ScriptedDnsServer::Answer{0, {ScriptedDnsServer::Record::aaaa("::7")}});
    // The same name that was unknown above is now answered, because the question has type 28
    // (AAAA).
    auto typed = overUdp(loopback, dns.port(), query("other.test", 28));
    ASSERT_GE(typed.size(), 12u);
    EXPECT_EQ(typed[3] & 0x0f, 0);
    EXPECT_EQ(typed[7], 1);
    EXPECT_EQ(overUdp(loopback, dns.port(), query("other.test", 1))[3] & 0x0f, 3);

    dns.script("big.test", 1, ScriptedDnsServer::Answer{0, {}, true});
    auto truncated = overUdp(loopback, dns.port(), query("big.test", 1));
    ASSERT_GE(truncated.size(), 12u);
    // 0x02 in the third header byte is the truncation bit, which tells a client to ask again over
    // TCP.
    EXPECT_EQ(truncated[2] & 0x02, 0x02);

    dns.script("gone.test", 28, ScriptedDnsServer::Close{});
    EXPECT_TRUE(overTcp(loopback, dns.port(), query("gone.test", 28)).empty());
    // Only the type that was scripted closes.
    EXPECT_FALSE(overTcp(loopback, dns.port(), query("gone.test", 1)).empty());
}

TEST(ScriptedDnsServer, RecordDataInWireForm) {
    // The preference takes two bytes, then each label follows its length and a zero ends the name.
    // The trailing dot adds no label of its own, and the capitals are kept.
    EXPECT_EQ(ScriptedDnsServer::Record::mx(10, "Mail.Test.").data,
              (Bytes{0, 10, 4, 'm', 'a', 'i', 'l', 4, 't', 'e', 's', 't', 0}));
    EXPECT_EQ(ScriptedDnsServer::Record::txt("hi").data, (Bytes{2, 'h', 'i'}));
    // Id, flags with only recursion desired, one question and three zero counts, then the name,
    // type 28 and class 1.
    EXPECT_EQ(dnsQuery("a.b", 28, 0x1234),
              (Bytes{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 1, 'b', 0, 0, 28, 0, 1}));
}

}  // namespace scripted_dns_server_test
}  // namespace duskway::test

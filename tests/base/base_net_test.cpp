/*
 * Checks the numeric IP parser and the text forms of addresses: accepted spellings are parsed and
 * printed back in one normal form, refused ones must give an empty result, and a socket address
 * adds its port to that same text.
 */
#include <gtest/gtest.h>

#include "base/net.h"

using duskway::net::IpAddress;
using duskway::net::parse_ip;
using duskway::net::SocketAddress;

TEST(ParseIp, AcceptsStrictNumericForms) {
    struct Case {
        std::string text;
        IpAddress::Family family;
        std::string shown;
    };
    // The printed form can differ from the input: 2001:DB8:0:0:0:0:0:1 comes back in lower case
    // with its run of zeros folded to ::, and an IPv4-mapped address keeps family V6.
    const Case cases[] = {
        {"127.0.0.1", IpAddress::Family::V4, "127.0.0.1"},
        {"0.0.0.0", IpAddress::Family::V4, "0.0.0.0"},
        {"::1", IpAddress::Family::V6, "::1"},
        {"2001:DB8:0:0:0:0:0:1", IpAddress::Family::V6, "2001:db8::1"},
        {"::ffff:192.0.2.1", IpAddress::Family::V6, "::ffff:192.0.2.1"},
        {"::", IpAddress::Family::V6, "::"},
    };
    for (const auto& c : cases) {
        const auto address = parse_ip(c.text);
        ASSERT_TRUE(address) << c.text;
        EXPECT_EQ(address->family, c.family) << c.text;
        EXPECT_EQ(address->text(), c.shown);
    }
    EXPECT_EQ(parse_ip("192.0.2.1"), IpAddress::v4({192, 0, 2, 1}));
}

TEST(ParseIp, RefusesEverythingElse) {
    // The parser does no trimming and takes no brackets, zone or hexadecimal. The length 4 keeps
    // the NUL after ::1 in the string; without it the text would be a valid address.
    const std::string cases[] = {
        "",
        "1.2.3",
        "1.2.3.4.5",
        "01.2.3.4",
        "256.1.1.1",
        "1.2.3.4 ",
        " ::1",
        "[::1]",
        "fe80::1%eth0",
        "::1::",
        "12345::",
        "dns.example",
        "0x7f.0.0.1",
        std::string("::1\0", 4),
        "1111:2222:3333:4444:5555:6666:7777:8888:9999",
    };
    for (const auto& text : cases) EXPECT_FALSE(parse_ip(text)) << text;
}

TEST(SocketAddressText, BracketsOnlyIpv6) {
    EXPECT_EQ((SocketAddress{IpAddress::v4({127, 0, 0, 1}), 53}.text()), "127.0.0.1:53");
    EXPECT_EQ((SocketAddress{*parse_ip("2001:db8::1"), 853}.text()), "[2001:db8::1]:853");
}

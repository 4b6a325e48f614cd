/*
 * Checks that an endpoint built from numeric text survives conversion to and from socket
 * addresses, compares and hashes by value, and is refused for any input tried here that is not a
 * complete IPv4 or IPv6 address.
 */
#include "Platform/NetworkExtension/NWEndpoint.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace nw_endpoint_test {

using platform::NWEndpoint;

TEST(NWEndpoint, NumericAddressesKeepTheirFormAndCompareByValue) {
    const auto v4 = *NWEndpoint::numeric("127.0.0.1", 53);
    const auto v6 = *NWEndpoint::numeric("::1", 5353);
    EXPECT_EQ(v4.description(), "127.0.0.1:53");
    // The brackets keep the port apart from the colons of an IPv6 address.
    EXPECT_EQ(v6.description(), "[::1]:5353");
    EXPECT_EQ(v6.hostname(), "::1");
    EXPECT_EQ(v6.port(), 5353);
    EXPECT_TRUE(v6.isIPv6());

    EXPECT_EQ(v4, *NWEndpoint::fromSockaddr(v4.sockaddrData(), v4.sockaddrLength()));
    EXPECT_EQ(v4, NWEndpoint::fromAsio(v4.udp()));
    EXPECT_FALSE(v4 == *NWEndpoint::numeric("127.0.0.1", 54));
    EXPECT_FALSE(v4 == *NWEndpoint::numeric("127.0.0.2", 53));
    // The IPv4-mapped form is a different endpoint, although it denotes the same host.
    EXPECT_FALSE(v4 == *NWEndpoint::numeric("::ffff:127.0.0.1", 53));
    EXPECT_FALSE(v4 == NWEndpoint());
    EXPECT_EQ(NWEndpoint(), NWEndpoint());

    // Equal endpoints must hash alike: the third repeats the first, leaving 2.
    const std::unordered_set<NWEndpoint> set{v4, v6, *NWEndpoint::numeric("127.0.0.1", 53)};
    EXPECT_EQ(set.size(), 2u);
}

TEST(NWEndpoint, RejectsWhatIsNotANumericInternetAddress) {
    // Names are not resolved, not even this one.
    EXPECT_FALSE(NWEndpoint::numeric("localhost", 53));
    EXPECT_FALSE(NWEndpoint::numeric("", 53));
    sockaddr unix{};
    unix.sa_family = AF_UNIX;
    EXPECT_FALSE(NWEndpoint::fromSockaddr(&unix, sizeof unix));
    const auto v6 = *NWEndpoint::numeric("::1", 1);
    // One byte short of a full IPv6 socket address.
    EXPECT_FALSE(NWEndpoint::fromSockaddr(v6.sockaddrData(), v6.sockaddrLength() - 1));
    EXPECT_FALSE(NWEndpoint::fromSockaddr(nullptr, 16));
}

}  // namespace nw_endpoint_test

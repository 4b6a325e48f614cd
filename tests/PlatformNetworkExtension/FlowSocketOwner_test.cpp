/*
 * Checks how the user behind a network flow is found from the kernel's socket tables. The first
 * test feeds handmade table text to the parsing function, so that addresses, ports and users can
 * be chosen freely. The second opens real sockets and asks the full lookup, which must name this
 * process's own user. An unclear match gives no owner.
 */
#include "Platform/NetworkExtension/FlowSocketOwner.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/PlatformNetworkExtension/flow_listener_fixture.h"

namespace FlowSocketOwner_test {

using platform::FlowProtocol;
using platform::flowSocketOwnerInTable;
using platform::FlowSocketQuery;
using platform::NWEndpoint;

// The column headings that stand above the rows in such a table; the parser has to pass over them.
constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// 127.0.0.1 prints as 0100007F; port 0x9C40 is 40000, 0x0035 is 53.
std::string row(const char* local, const char* remote, int uid) {
    // Only the two addresses and the user vary. The state stays 07 even for the TCP cases, so
    // those are decided by the endpoints.
    return std::string("   1: ") + local + " " + remote + " 07 00000000:00000000 00:00000000 00000000  " +
           std::to_string(uid) + "        0 12345 2 0000000000000000 0\n";
}

FlowSocketQuery query(FlowProtocol protocol, const char* client, std::uint16_t clientPort) {
    return {protocol, *NWEndpoint::numeric(client, clientPort), *NWEndpoint::numeric("127.0.0.1", 53)};
}

TEST(FlowSocketOwner, FindsTheClientsRowAndRefusesToGuess) {
    const auto client = query(FlowProtocol::udp, "127.0.0.1", 40000);
    struct Case {
        const char* name;
        std::string rows;
        bool ipv6;
        FlowSocketQuery query;
        std::optional<uid_t> owner;
    };
    const Case cases[] = {
        {"bound to the client's address", row("0100007F:9C40", "00000000:0000", 1001), false, client, 1001},
        {"bound to the wildcard", row("00000000:9C40", "00000000:0000", 1002), false, client, 1002},
        {"another port", row("0100007F:9C41", "00000000:0000", 1001), false, client, std::nullopt},
        {"the exact row wins over a wildcard one",
         row("00000000:9C40", "00000000:0000", 7) + row("0100007F:9C40", "00000000:0000", 1001), false, client, 1001},
        {"two users on one port", row("0100007F:9C40", "00000000:0000", 1) + row("0100007F:9C40", "00000000:0000", 2),
         false, client, std::nullopt},
        {"an IPv4-mapped dual-stack socket",
         row("0000000000000000FFFF00000100007F:9C40", "00000000000000000000000000000000:0000", 1003), true, client,
         1003},
        {"an IPv6 client", row("00000000000000000000000001000000:9C40", "00000000000000000000000000000000:0000", 1004),
         true, query(FlowProtocol::udp, "::1", 40000), 1004},
        {"TCP needs the connection to the server",
         row("0100007F:9C40", "0100007F:0035", 1005) + row("0100007F:9C40", "0100007F:0036", 9), false,
         query(FlowProtocol::tcp, "127.0.0.1", 40000), 1005},
        {"TCP ignores the server's own side", row("0100007F:0035", "0100007F:9C40", 0), false,
         query(FlowProtocol::tcp, "127.0.0.1", 40000), std::nullopt},
        {"malformed rows are skipped", "   1: zz:9C40 00000000:0000 07\n" + row("0100007F:9C40", "00000000:0000", 1006),
         false, client, 1006},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(flowSocketOwnerInTable(kHeader + c.rows, c.ipv6, c.query), c.owner) << c.name;
    }
}

TEST(FlowSocketOwner, FindsThisProcessesOwnSockets) {
    using flowtest::Client;
    // A server socket to aim at, so the clients get a real local address.
    Client server(AF_INET, SOCK_STREAM);
    const int one = 1;
    ::setsockopt(server.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Port 0 lets the kernel choose a free port, so the server's endpoint can be read only after
    // bind.
    const auto any = *NWEndpoint::numeric("127.0.0.1", 0);
    ASSERT_EQ(::bind(server.fd(), any.sockaddrData(), any.sockaddrLength()), 0);
    // Once the socket listens, the kernel completes connections by itself, so no accept is needed.
    ASSERT_EQ(::listen(server.fd(), 4), 0);
    const auto serverEndpoint = server.local();

    Client tcp(AF_INET, SOCK_STREAM);
    // Connecting gives the client its local address and port, and with them a table row that holds
    // both ends.
    ASSERT_TRUE(tcp.connect(serverEndpoint.port()));
    EXPECT_EQ(platform::flowSocketOwner({FlowProtocol::tcp, tcp.local(), serverEndpoint}), geteuid());

    Client udp(AF_INET6, SOCK_DGRAM);
    // Sending gives the unbound socket a local port. No receiver is needed for that.
    ASSERT_TRUE(udp.sendTo("x", serverEndpoint.port()));
    // The query names port 53 although the datagram went to another port: for UDP the client's
    // side is enough.
    EXPECT_EQ(platform::flowSocketOwner({FlowProtocol::udp, udp.local(), *NWEndpoint::numeric("::1", 53)}), geteuid());
}

}  // namespace FlowSocketOwner_test

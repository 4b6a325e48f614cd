// The owner lookup against real sockets of this process and, where the test
// runs as root, of another user.

#include "Platform/NetworkExtension/FlowSocketOwner.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>

#include <gtest/gtest.h>

#include "tests/PlatformNetworkExtension/flow_listener_fixture.h"

namespace flow_socket_owner_test {

using flowtest::Client;
using platform::FlowProtocol;
using platform::FlowSocketLookupError;
using platform::FlowSocketOwnerLookup;
using platform::FlowSocketQuery;
using platform::NWEndpoint;

ino_t inodeOf(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 ? status.st_ino : 0;
}

// A listening TCP socket and a bound UDP socket on one loopback address: the
// clients' peer.
struct Server {
    explicit Server(int family) : stream(family, SOCK_STREAM), datagram(family, SOCK_DGRAM) {
        const auto any = Client::server(family, 0);
        EXPECT_EQ(::bind(stream.fd(), any.sockaddrData(), any.sockaddrLength()), 0);
        EXPECT_EQ(::listen(stream.fd(), 8), 0);
        EXPECT_EQ(::bind(datagram.fd(), any.sockaddrData(), any.sockaddrLength()), 0);
    }
    NWEndpoint tcp() const { return stream.local(); }
    NWEndpoint udp() const { return datagram.local(); }
    Client stream;
    Client datagram;
};

// A socket of this process that the lookup must find, from the address the
// listener sees it at.
struct OwnSocket {
    const char* name;
    const Client& client;
    FlowProtocol protocol;
    NWEndpoint seenAs;
    NWEndpoint server;
};

void expectFound(FlowSocketOwnerLookup& lookup, std::initializer_list<OwnSocket> sockets) {
    for (const auto& socket : sockets) {
        const auto found = lookup.find({socket.protocol, socket.seenAs, socket.server});
        ASSERT_TRUE(found) << socket.name;
        EXPECT_EQ(found->uid, geteuid()) << socket.name;
        EXPECT_EQ(found->inode, inodeOf(socket.client.fd())) << socket.name;
    }
}

TEST(FlowSocketOwner, FindsTheClientsOwnSocketOfEachKindAndFamily) {
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        Server server(family);
        FlowSocketOwnerLookup lookup;

        Client unconnected(family, SOCK_DGRAM);
        ASSERT_TRUE(unconnected.sendTo("x", server.udp().port()));
        Client connected(family, SOCK_DGRAM);
        ASSERT_TRUE(connected.connect(server.udp().port()));
        Client stream(family, SOCK_STREAM);
        ASSERT_TRUE(stream.connect(server.tcp().port()));
        expectFound(lookup,
                    {
                        {"UDP, not connected", unconnected, FlowProtocol::udp, unconnected.local(), server.udp()},
                        {"UDP, connected to the server", connected, FlowProtocol::udp, connected.local(), server.udp()},
                        {"TCP", stream, FlowProtocol::tcp, stream.local(), server.tcp()},
                    });
    }
}

TEST(FlowSocketOwner, FindsWildcardDualStackAndRedirectedClients) {
    Server server(AF_INET);
    FlowSocketOwnerLookup lookup;
    // Bound to the wildcard address: the listener sees it as 127.0.0.1.
    Client wildcard(AF_INET, SOCK_DGRAM);
    const auto any = *NWEndpoint::numeric("0.0.0.0", 0);
    ASSERT_EQ(::bind(wildcard.fd(), any.sockaddrData(), any.sockaddrLength()), 0);
    ASSERT_TRUE(wildcard.sendTo("x", server.udp().port()));
    // An IPv6 socket that talks IPv4 through a mapped address.
    Client dualStack(AF_INET6, SOCK_DGRAM);
    const auto mapped = *NWEndpoint::numeric("::ffff:127.0.0.1", server.udp().port());
    ASSERT_EQ(::sendto(dualStack.fd(), "x", 1, 0, mapped.sockaddrData(), mapped.sockaddrLength()), 1);
    Client dualStream(AF_INET6, SOCK_STREAM);
    const auto mappedStream = *NWEndpoint::numeric("::ffff:127.0.0.1", server.tcp().port());
    ASSERT_EQ(::connect(dualStream.fd(), mappedStream.sockaddrData(), mappedStream.sockaddrLength()), 0);
    // Connected to another address than the listener's, as a client is whose
    // DNS the machine redirects to the listener.
    Client redirected(AF_INET, SOCK_DGRAM);
    ASSERT_TRUE(redirected.connect(server.tcp().port()));
    // The listener sees each of them at 127.0.0.1.
    const auto seenAs = [](const Client& client) { return Client::server(AF_INET, client.local().port()); };
    expectFound(lookup,
                {
                    {"bound to the wildcard", wildcard, FlowProtocol::udp, seenAs(wildcard), server.udp()},
                    {"dual-stack UDP", dualStack, FlowProtocol::udp, seenAs(dualStack), server.udp()},
                    {"dual-stack TCP", dualStream, FlowProtocol::tcp, seenAs(dualStream), server.tcp()},
                    {"UDP connected elsewhere", redirected, FlowProtocol::udp, seenAs(redirected), server.udp()},
                });
}

// Never another socket in its place: not the server's end of the same
// connection, not a socket of the other protocol on the same port, and not
// what is left of a closed one.
TEST(FlowSocketOwner, ASocketThatIsNotTheClientsOrHasGoneIsGone) {
    Server server(AF_INET);
    FlowSocketOwnerLookup lookup;
    Client stream(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(stream.connect(server.tcp().port()));
    const auto streamEnd = stream.local();
    Client datagram(AF_INET, SOCK_DGRAM);
    ASSERT_TRUE(datagram.sendTo("x", server.udp().port()));
    const auto datagramEnd = datagram.local();

    auto lookFor = [&](FlowProtocol protocol, NWEndpoint client, NWEndpoint peer) {
        const auto found = lookup.find({protocol, client, peer});
        return found ? std::optional<FlowSocketLookupError>() : found.error();
    };
    EXPECT_EQ(lookFor(FlowProtocol::tcp, server.tcp(), streamEnd), FlowSocketLookupError::gone) << "server's end";
    EXPECT_EQ(lookFor(FlowProtocol::tcp, datagramEnd, server.udp()), FlowSocketLookupError::gone) << "UDP as TCP";
    EXPECT_EQ(lookFor(FlowProtocol::udp, streamEnd, server.tcp()), FlowSocketLookupError::gone) << "TCP as UDP";

    ::shutdown(stream.fd(), SHUT_RDWR);
    ::close(stream.fd());
    ::close(datagram.fd());
    EXPECT_EQ(lookFor(FlowProtocol::tcp, streamEnd, server.tcp()), FlowSocketLookupError::gone) << "closed TCP";
    EXPECT_EQ(lookFor(FlowProtocol::udp, datagramEnd, server.udp()), FlowSocketLookupError::gone) << "closed UDP";
    FlowSocketOwnerLookup fresh;
    EXPECT_FALSE(fresh.find({FlowProtocol::udp, datagramEnd, server.udp()})) << "closed UDP, first lookup";
}

// A child that becomes the user nobody, opens a UDP and a TCP client to the
// server and keeps them until the parent has looked.
TEST(FlowSocketOwner, TellsTheSocketsOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can make a socket of another user";
    constexpr uid_t kNobody = 65534;
    Server server(AF_INET6);
    int ports[2];
    int done[2];
    ASSERT_EQ(::pipe(ports), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ports[0]);
        ::close(done[1]);
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
        Client datagram(AF_INET6, SOCK_DGRAM);
        Client stream(AF_INET6, SOCK_STREAM);
        if (!datagram.sendTo("x", server.udp().port()) || !stream.connect(server.tcp().port())) ::_exit(3);
        const std::uint16_t mine[2] = {datagram.local().port(), stream.local().port()};
        if (::write(ports[1], mine, sizeof mine) != static_cast<ssize_t>(sizeof mine)) ::_exit(4);
        char ignored = 0;
        (void)::read(done[0], &ignored, 1);
        ::_exit(0);
    }
    ::close(ports[1]);
    ::close(done[0]);
    std::uint16_t theirs[2] = {};
    const auto got = ::read(ports[0], theirs, sizeof theirs);
    FlowSocketOwnerLookup lookup;
    std::optional<uid_t> udpOwner;
    std::optional<uid_t> tcpOwner;
    if (got == static_cast<ssize_t>(sizeof theirs)) {
        if (const auto found = lookup.find({FlowProtocol::udp, Client::server(AF_INET6, theirs[0]), server.udp()})) {
            udpOwner = found->uid;
        }
        if (const auto found = lookup.find({FlowProtocol::tcp, Client::server(AF_INET6, theirs[1]), server.tcp()})) {
            tcpOwner = found->uid;
        }
    }
    ::close(done[1]);
    ::close(ports[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof theirs));
    EXPECT_EQ(udpOwner, kNobody);
    EXPECT_EQ(tcpOwner, kNobody);
}

}  // namespace flow_socket_owner_test

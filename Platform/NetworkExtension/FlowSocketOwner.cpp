#include "Platform/NetworkExtension/FlowSocketOwner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

namespace platform {

namespace {

using duskway::unexpected;
using Clock = std::chrono::steady_clock;

// The kernel answers while it handles the request; the wait only guards
// against a reply that never comes.
constexpr auto kReplyDeadline = std::chrono::milliseconds(100);

// One end of a socket as inet_diag names it: network-order words and port.
struct DiagAddress {
    std::array<__be32, 4> words{};
    __be16 port = 0;
};

DiagAddress diagAddress(const NWEndpoint& endpoint) {
    DiagAddress address;
    if (endpoint.isIPv6()) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, endpoint.sockaddrData(), sizeof v6);
        std::memcpy(address.words.data(), &v6.sin6_addr, sizeof v6.sin6_addr);
        address.port = v6.sin6_port;
    } else if (!endpoint.empty()) {
        sockaddr_in v4{};
        std::memcpy(&v4, endpoint.sockaddrData(), sizeof v4);
        address.words[0] = v4.sin_addr.s_addr;
        address.port = v4.sin_port;
    }
    return address;
}

// An address as a listing of `family` shows it: an IPv4 address in an IPv6
// listing is the dual-stack socket's IPv4-mapped form.
std::array<__be32, 4> listedForm(const DiagAddress& address, bool ipv6, int family) {
    if (ipv6 || family != AF_INET6) return address.words;
    return {0, 0, htonl(0xffff), address.words[0]};
}

bool same(const __u32 (&listed)[4], const std::array<__be32, 4>& expected, int family) {
    const std::size_t words = family == AF_INET6 ? 4 : 1;
    return std::memcmp(listed, expected.data(), words * sizeof(__be32)) == 0;
}

bool wildcard(const __u32 (&listed)[4], int family) {
    static constexpr std::array<__be32, 4> any{};
    return same(listed, any, family);
}

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

DiagRequest makeRequest(const FlowSocketQuery& query, std::uint32_t sequence) {
    const bool ipv6 = query.client.isIPv6();
    const auto client = diagAddress(query.client);
    const auto server = diagAddress(query.server);
    DiagRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = sequence;
    auto& request = message.request;
    request.sdiag_family = ipv6 ? AF_INET6 : AF_INET;
    request.sdiag_protocol = query.protocol == FlowProtocol::tcp ? IPPROTO_TCP : IPPROTO_UDP;
    request.idiag_states = ~0u;
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // TCP looks the socket up by its own end first; UDP takes the pair the
    // other way round, as a datagram from the server to the client would
    // find its receiver (the kernel keeps that order for old callers).
    const bool reversed = query.protocol == FlowProtocol::udp;
    const auto& first = reversed ? server : client;
    const auto& second = reversed ? client : server;
    std::memcpy(request.id.idiag_src, first.words.data(), sizeof request.id.idiag_src);
    std::memcpy(request.id.idiag_dst, second.words.data(), sizeof request.id.idiag_dst);
    request.id.idiag_sport = first.port;
    request.id.idiag_dport = second.port;
    return message;
}

// The listing must be the client's own socket: the kernel's lookup may also
// offer a listener, the server's end or a closed connection's remnant, which
// has no file (inode 0) and so no owner.
bool isClientSocket(const inet_diag_msg& listed, const FlowSocketQuery& query) {
    const bool ipv6 = query.client.isIPv6();
    const int family = listed.idiag_family;
    // An IPv4 client may own a dual-stack IPv6 socket; an IPv6 one only an IPv6 socket.
    if (family != AF_INET6 && (ipv6 || family != AF_INET)) return false;
    const auto client = diagAddress(query.client);
    const auto server = diagAddress(query.server);
    if (listed.idiag_inode == 0 || listed.id.idiag_sport != client.port) return false;
    const bool local = same(listed.id.idiag_src, listedForm(client, ipv6, family), family);
    const bool remote =
        same(listed.id.idiag_dst, listedForm(server, ipv6, family), family) && listed.id.idiag_dport == server.port;
    if (query.protocol == FlowProtocol::tcp) return listed.idiag_state == TCP_ESTABLISHED && local && remote;
    const bool unconnected = listed.id.idiag_dport == 0 && wildcard(listed.id.idiag_dst, family);
    return (local || wildcard(listed.id.idiag_src, family)) && (remote || unconnected);
}

// Where a netlink message's payload starts (the header, aligned to four bytes).
constexpr std::size_t kHeaderLength = (sizeof(nlmsghdr) + 3u) & ~std::size_t{3};

// The datagram's first netlink message, when it holds the whole of it.
const nlmsghdr* firstMessage(const std::uint8_t* data, std::size_t length) {
    if (length < kHeaderLength) return nullptr;
    const auto* header = reinterpret_cast<const nlmsghdr*>(data);
    if (header->nlmsg_len < kHeaderLength || header->nlmsg_len > length) return nullptr;
    return header;
}

// A payload of type T, copied out when the message is long enough to hold one.
template <typename T>
std::optional<T> payload(const nlmsghdr& header) {
    if (header.nlmsg_len < kHeaderLength + sizeof(T)) return std::nullopt;
    T value{};
    std::memcpy(&value, reinterpret_cast<const std::uint8_t*>(&header) + kHeaderLength, sizeof value);
    return value;
}

// Asks for every UDP socket of `family` whose local port is `port`: the
// kernel filters by the port, so only those sockets come back.
struct PortDumpRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
    rtattr attribute;
    std::array<inet_diag_bc_op, 2> filter;
};

PortDumpRequest makePortDump(int family, std::uint16_t port, std::uint32_t sequence) {
    PortDumpRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_UDP;
    message.request.idiag_states = ~0u;
    message.attribute.rta_len = sizeof message.attribute + sizeof message.filter;
    message.attribute.rta_type = INET_DIAG_REQ_BYTECODE;
    // "local port equals": on a match jump to the end (keep), otherwise past it (drop).
    constexpr auto kFilterLength = sizeof(PortDumpRequest::filter);
    message.filter[0] = {INET_DIAG_BC_S_EQ, kFilterLength, kFilterLength + 4};
    message.filter[1] = {0, 0, port};
    return message;
}

// The owners seen among several sockets; more than one user means no answer.
struct Owners {
    std::optional<FlowSocketOwner> owner;
    bool conflicting = false;

    void add(const FlowSocketOwner& seen) {
        if (owner && owner->uid != seen.uid) conflicting = true;
        owner = seen;
    }
};

// Sends `request` and hands each message of the reply with its number to
// `take` until `take` returns false. Messages of earlier questions that came
// too late are skipped by their number. Failed when the kernel could not be
// asked or the reply did not end by the deadline.
template <typename Take>
bool exchange(int fd, const void* request, std::size_t length, std::uint32_t sequence, Take take) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, request, length, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(length)) {
        return false;
    }
    // Left unset: each reply is read only as far as recvfrom filled it, and the
    // lookup runs for every new flow.
    alignas(nlmsghdr) std::array<std::uint8_t, 16384> buffer;
    const auto deadline = Clock::now() + kReplyDeadline;
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        const auto got =
            ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd ready{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count()) + 1) < 0) return false;
            continue;
        }
        if (got < 0) return false;
        if (from.nl_pid != 0) continue;
        auto at = static_cast<std::size_t>(0);
        const auto size = static_cast<std::size_t>(got);
        while (const auto* header = firstMessage(buffer.data() + at, size - at)) {
            if (header->nlmsg_seq == sequence && !take(*header)) return true;
            at += (header->nlmsg_len + 3u) & ~3u;
            if (at >= size) break;
        }
    }
}

}  // namespace

duskway::Expected<FlowSocketOwner, FlowSocketLookupError> FlowSocketOwnerLookup::find(const FlowSocketQuery& query) {
    if (query.client.empty() || query.server.empty() || query.client.isIPv6() != query.server.isIPv6()) {
        return unexpected(FlowSocketLookupError::gone);
    }
    if (!socket_) socket_.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!socket_) return unexpected(FlowSocketLookupError::unavailable);
    auto found = exact(query);
    // A UDP client that is connected elsewhere (the machine's redirection of
    // DNS to the listener) has no socket that takes the listener's replies;
    // its socket is then the one bound to its address and port.
    if (!found && found.error() == FlowSocketLookupError::gone && query.protocol == FlowProtocol::udp) {
        found = byClientEnd(query);
    }
    if (!found && found.error() == FlowSocketLookupError::unavailable) socket_.reset();
    return found;
}

duskway::Expected<FlowSocketOwner, FlowSocketLookupError> FlowSocketOwnerLookup::exact(const FlowSocketQuery& query) {
    const auto sequence = ++sequence_;
    const auto request = makeRequest(query, sequence);
    std::optional<duskway::Expected<FlowSocketOwner, FlowSocketLookupError>> result;
    const bool answered = exchange(socket_.get(), &request, sizeof request, sequence, [&](const nlmsghdr& header) {
        if (header.nlmsg_type == NLMSG_ERROR) {
            const auto error = payload<nlmsgerr>(header);
            result = unexpected(error && error->error == -ENOENT ? FlowSocketLookupError::gone
                                                                 : FlowSocketLookupError::unavailable);
            return false;
        }
        const auto listed = header.nlmsg_type == SOCK_DIAG_BY_FAMILY ? payload<inet_diag_msg>(header) : std::nullopt;
        if (!listed) {
            result = unexpected(FlowSocketLookupError::unavailable);
        } else if (!isClientSocket(*listed, query)) {
            result = unexpected(FlowSocketLookupError::gone);
        } else {
            result = FlowSocketOwner{static_cast<uid_t>(listed->idiag_uid), static_cast<ino_t>(listed->idiag_inode)};
        }
        return false;
    });
    if (!answered || !result) return unexpected(FlowSocketLookupError::unavailable);
    return *result;
}

// The UDP sockets on the client's port, of its family and, for an IPv4
// client, the dual-stack IPv6 ones: one bound to the client's own address is
// its socket; a wildcard one counts only when no such socket is listed.
duskway::Expected<FlowSocketOwner, FlowSocketLookupError> FlowSocketOwnerLookup::byClientEnd(
    const FlowSocketQuery& query) {
    const bool ipv6 = query.client.isIPv6();
    const auto client = diagAddress(query.client);
    Owners exactOwners;
    Owners wildcardOwners;
    for (const int family : {AF_INET, AF_INET6}) {
        if (ipv6 && family == AF_INET) continue;
        const auto sequence = ++sequence_;
        const auto request = makePortDump(family, query.client.port(), sequence);
        bool failed = false;
        const bool answered = exchange(socket_.get(), &request, sizeof request, sequence, [&](const nlmsghdr& header) {
            if (header.nlmsg_type == NLMSG_DONE) return false;
            const auto listed =
                header.nlmsg_type == SOCK_DIAG_BY_FAMILY ? payload<inet_diag_msg>(header) : std::nullopt;
            if (!listed) {
                failed = true;
                return false;
            }
            if (listed->idiag_inode == 0 || listed->id.idiag_sport != client.port) return true;
            const FlowSocketOwner owner{static_cast<uid_t>(listed->idiag_uid), static_cast<ino_t>(listed->idiag_inode)};
            if (same(listed->id.idiag_src, listedForm(client, ipv6, listed->idiag_family), listed->idiag_family)) {
                exactOwners.add(owner);
            } else if (wildcard(listed->id.idiag_src, listed->idiag_family)) {
                wildcardOwners.add(owner);
            }
            return true;
        });
        if (!answered || failed) return unexpected(FlowSocketLookupError::unavailable);
    }
    const auto& owners = exactOwners.owner ? exactOwners : wildcardOwners;
    if (!owners.owner || owners.conflicting) return unexpected(FlowSocketLookupError::gone);
    return *owners.owner;
}

}  // namespace platform

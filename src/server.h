#pragma once
// What a local DNS server needs to answer its clients: a reply encoded within the
// client's size limit, a failure reply for a request, and the EDNS record our
// replies carry; plus the handle that keeps such a server's two tasks alive.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/DNS/Message.h"
#include "Platform/Runtime/TaskSet.h"
#include "base/net.h"

namespace duskway::server {

using Message = platform::dns::Message;
using Edns = platform::dns::Edns;

inline constexpr std::uint16_t kOurPayloadSize = 1232;
inline constexpr std::size_t kUdpMinimum = 512;
inline constexpr std::size_t kTcpMaximum = platform::dns::kMaxMessageLength;

// The reply's bytes, cut down to the header, questions and EDNS with TC set when
// they exceed the client's limit: 65,535 over TCP; over UDP the client's EDNS
// payload size (values below 512 count as 512), or 512 without EDNS. None when
// the reply cannot be encoded.
std::optional<std::vector<std::uint8_t>> encode(const Message& reply, bool tcp,
                                                std::optional<std::uint16_t> client_payload);

// A reply to `request` that carries only the response code (its low four bits):
// the request's id, operation code, RD and questions, RA set, and our EDNS record
// when the request had one.
Message failure(const Message& request, std::uint8_t rcode);

// Our EDNS record (payload 1232, version 0, DO clear, no options) when the
// request carried EDNS; the client's own values are never echoed.
std::optional<Edns> our_edns(const Message& request);

// The handle of a running local server. Dropping it aborts both tasks.
class ServerHandle {
public:
    ServerHandle(net::SocketAddress udp, net::SocketAddress tcp, platform::rt::TaskHandle udp_task,
                 platform::rt::TaskHandle tcp_task)
        : udp_addr(udp), tcp_addr(tcp), udp_task_(std::move(udp_task)), tcp_task_(std::move(tcp_task)) {}
    ServerHandle(ServerHandle&&) noexcept = default;
    ServerHandle& operator=(ServerHandle&& other) noexcept;
    ServerHandle(const ServerHandle&) = delete;
    ServerHandle& operator=(const ServerHandle&) = delete;
    ~ServerHandle() { abort(); }

    // ServerHandle { udp_addr: 127.0.0.1:5353, tcp_addr: 127.0.0.1:5353, .. }
    std::string debug() const;

    net::SocketAddress udp_addr;
    net::SocketAddress tcp_addr;

private:
    void abort();

    platform::rt::TaskHandle udp_task_;
    platform::rt::TaskHandle tcp_task_;
};

}  // namespace duskway::server

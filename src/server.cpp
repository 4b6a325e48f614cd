/*
 * Shapes the replies of a DNS server and moves the handle of its two tasks. A reply is encoded
 * whole first and, if it exceeds the client's limit, encoded again from a truncated copy; a
 * failure reply is built field by field from the request, with our_edns supplying its EDNS record.
 */
#include "src/server.h"

#include <algorithm>

#include <fmt/format.h>

namespace duskway::server {

std::optional<std::vector<std::uint8_t>> encode(const Message& reply, bool tcp,
                                                std::optional<std::uint16_t> client_payload) {
    auto bytes = platform::dns::encode(reply);
    if (!bytes) return std::nullopt;
    // A client that announces less than 512 still takes 512: it would otherwise
    // never get an answer over UDP.
    const std::size_t limit =
        tcp ? kTcpMaximum : (client_payload ? std::max<std::size_t>(*client_payload, kUdpMinimum) : kUdpMinimum);
    if (bytes->size() <= limit) return std::move(*bytes);
    auto cut = platform::dns::encode(platform::dns::truncated(reply));
    if (!cut) return std::nullopt;
    return std::move(*cut);
}

Message failure(const Message& request, std::uint8_t rcode) {
    Message reply;
    reply.id = request.id;
    reply.response = true;
    reply.opcode = request.opcode;
    reply.recursionDesired = request.recursionDesired;
    reply.recursionAvailable = true;
    // The header field has four bits, so a code of 0x13 goes out as 3.
    reply.rcode = rcode & 0x0F;
    reply.questions = request.questions;
    reply.edns = our_edns(request);
    return reply;
}

std::optional<Edns> our_edns(const Message& request) {
    if (!request.edns) return std::nullopt;
    Edns edns;
    edns.payloadSize = kOurPayloadSize;
    edns.extendedRcode = 0;
    edns.version = 0;
    edns.dnssecOk = false;
    return edns;
}

ServerHandle& ServerHandle::operator=(ServerHandle&& other) noexcept {
    if (this != &other) {
        // Comes first: once the two task handles are overwritten, the old tasks can no longer be
        // aborted through this object.
        abort();
        udp_addr = other.udp_addr;
        tcp_addr = other.tcp_addr;
        udp_task_ = std::move(other.udp_task_);
        tcp_task_ = std::move(other.tcp_task_);
    }
    return *this;
}

void ServerHandle::abort() {
    udp_task_.abort();
    tcp_task_.abort();
}

std::string ServerHandle::debug() const {
    return fmt::format("ServerHandle {{ udp_addr: {}, tcp_addr: {}, .. }}", udp_addr.text(), tcp_addr.text());
}

}  // namespace duskway::server

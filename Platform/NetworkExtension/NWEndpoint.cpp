/*
 * Wraps a kernel socket address so that it can be compared, hashed, printed and turned into asio's
 * types and back. Every non-empty value is built by fromSockaddr, which fixes the stored length
 * from the address family; the other factories go through it. That length is the single mark of
 * emptiness, so each accessor checks it before it looks at the family or reads the bytes.
 */
#include "Platform/NetworkExtension/NWEndpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace platform {

namespace {

const sockaddr_in& v4(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr_in&>(s); }
const sockaddr_in6& v6(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr_in6&>(s); }

}  // namespace

NWEndpoint::NWEndpoint() noexcept { std::memset(&storage_, 0, sizeof storage_); }

// The family field is read only once the length is known to cover it. A longer buffer, such as a
// whole sockaddr_storage holding an IPv4 address, is accepted, but only the family's own size is
// copied and kept, so equal addresses always get equal lengths.
std::optional<NWEndpoint> NWEndpoint::fromSockaddr(const sockaddr* address, socklen_t length) noexcept {
    if (address == nullptr) return std::nullopt;
    socklen_t needed = 0;
    if (length >= static_cast<socklen_t>(sizeof(sa_family_t))) {
        if (address->sa_family == AF_INET) needed = sizeof(sockaddr_in);
        if (address->sa_family == AF_INET6) needed = sizeof(sockaddr_in6);
    }
    if (needed == 0 || length < needed) return std::nullopt;
    NWEndpoint endpoint;
    std::memcpy(&endpoint.storage_, address, needed);
    endpoint.length_ = needed;
    return endpoint;
}

std::optional<NWEndpoint> NWEndpoint::numeric(std::string_view address, std::uint16_t port) {
    std::error_code error;
    const auto parsed = asio::ip::make_address(std::string(address), error);
    if (error) return std::nullopt;
    return fromAsio(asio::ip::udp::endpoint(parsed, port));
}

NWEndpoint NWEndpoint::fromAsio(const asio::ip::udp::endpoint& endpoint) noexcept {
    return *fromSockaddr(endpoint.data(), static_cast<socklen_t>(endpoint.size()));
}

NWEndpoint NWEndpoint::fromAsio(const asio::ip::tcp::endpoint& endpoint) noexcept {
    return *fromSockaddr(endpoint.data(), static_cast<socklen_t>(endpoint.size()));
}

asio::ip::udp::endpoint NWEndpoint::udp() const noexcept {
    asio::ip::udp::endpoint endpoint;
    if (!empty()) {
        std::memcpy(endpoint.data(), &storage_, length_);
        endpoint.resize(length_);
    }
    return endpoint;
}

asio::ip::tcp::endpoint NWEndpoint::tcp() const noexcept {
    asio::ip::tcp::endpoint endpoint;
    if (!empty()) {
        std::memcpy(endpoint.data(), &storage_, length_);
        endpoint.resize(length_);
    }
    return endpoint;
}

bool NWEndpoint::isIPv6() const noexcept { return !empty() && storage_.ss_family == AF_INET6; }

std::string NWEndpoint::hostname() const {
    if (empty()) return {};
    return udp().address().to_string();
}

std::uint16_t NWEndpoint::port() const noexcept {
    if (empty()) return 0;
    return isIPv6() ? ntohs(v6(storage_).sin6_port) : ntohs(v4(storage_).sin_port);
}

std::string NWEndpoint::description() const {
    if (empty()) return {};
    return isIPv6() ? fmt::format("[{}]:{}", hostname(), port()) : fmt::format("{}:{}", hostname(), port());
}

std::size_t NWEndpoint::hash() const noexcept {
    if (empty()) return 0;
    std::string_view key;
    std::size_t mix = port();
    if (isIPv6()) {
        const auto& a = v6(storage_);
        key = std::string_view(reinterpret_cast<const char*>(&a.sin6_addr), sizeof a.sin6_addr);
        // The port fills bits 0 to 15 and the scope starts at bit 17, so the two do not overlap:
        // port 53 with scope 2 gives 53 + 262144 = 262197.
        mix ^= static_cast<std::size_t>(a.sin6_scope_id) << 17;
    } else {
        const auto& a = v4(storage_);
        key = std::string_view(reinterpret_cast<const char*>(&a.sin_addr), sizeof a.sin_addr);
    }
    return std::hash<std::string_view>()(key) ^ (mix * 0x9E3779B97F4A7C15ull);
}

// The IPv6 flow label is left out both here and in hash(); a field added to one must be weighed in
// the other, or equal keys could hash apart.
bool operator==(const NWEndpoint& a, const NWEndpoint& b) noexcept {
    if (a.length_ != b.length_) return false;
    if (a.empty()) return true;
    if (a.storage_.ss_family != b.storage_.ss_family) return false;
    if (a.isIPv6()) {
        const auto& x = v6(a.storage_);
        const auto& y = v6(b.storage_);
        return x.sin6_port == y.sin6_port && x.sin6_scope_id == y.sin6_scope_id &&
               std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    const auto& x = v4(a.storage_);
    const auto& y = v4(b.storage_);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
}

}  // namespace platform

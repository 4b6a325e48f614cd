#pragma once
// A socket address as the flows report a datagram's sender: an IPv4 or IPv6
// address with its port, held as the kernel gives it.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

namespace platform {

class NWEndpoint {
public:
    // An empty endpoint (no address family); it equals only other empty endpoints.
    NWEndpoint() noexcept;

    // Copies an AF_INET or AF_INET6 address; anything else, or a short length, gives nothing.
    static std::optional<NWEndpoint> fromSockaddr(const sockaddr* address, socklen_t length) noexcept;
    // A numeric address ("127.0.0.1", "::1") and a port; names are never resolved.
    static std::optional<NWEndpoint> numeric(std::string_view address, std::uint16_t port);
    static NWEndpoint fromAsio(const asio::ip::udp::endpoint& endpoint) noexcept;
    static NWEndpoint fromAsio(const asio::ip::tcp::endpoint& endpoint) noexcept;

    asio::ip::udp::endpoint udp() const noexcept;
    asio::ip::tcp::endpoint tcp() const noexcept;

    bool empty() const noexcept { return length_ == 0; }
    bool isIPv6() const noexcept;
    const sockaddr* sockaddrData() const noexcept { return reinterpret_cast<const sockaddr*>(&storage_); }
    socklen_t sockaddrLength() const noexcept { return length_; }

    // The numeric address without brackets, and the port.
    std::string hostname() const;
    std::uint16_t port() const noexcept;
    // "127.0.0.1:53", "[::1]:53"; "" when empty.
    std::string description() const;

    // Same family, address, port (and IPv6 scope); padding bytes never count.
    friend bool operator==(const NWEndpoint& a, const NWEndpoint& b) noexcept;
    // Consistent with ==, for tables keyed by endpoint.
    std::size_t hash() const noexcept;

private:
    sockaddr_storage storage_;
    socklen_t length_ = 0;
};

}  // namespace platform

template <>
struct std::hash<platform::NWEndpoint> {
    std::size_t operator()(const platform::NWEndpoint& endpoint) const noexcept { return endpoint.hash(); }
};

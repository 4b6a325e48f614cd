#pragma once
// Numeric IP addresses and socket addresses, without any networking library:
// the configuration parsers, the loop trace and the transports share them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace duskway::net {

struct IpAddress {
    enum class Family : std::uint8_t { V4, V6 };

    Family family = Family::V4;
    // Network byte order; an IPv4 address uses the first four bytes, the rest stay 0.
    std::array<std::uint8_t, 16> bytes{};

    static IpAddress v4(std::array<std::uint8_t, 4> octets) noexcept;
    static IpAddress v6(std::array<std::uint8_t, 16> octets) noexcept;

    bool isV4() const noexcept { return family == Family::V4; }
    bool isV6() const noexcept { return family == Family::V6; }
    // Dotted IPv4, or the shortest IPv6 form in lower case (no brackets).
    std::string text() const;

    bool operator==(const IpAddress&) const = default;
};

struct SocketAddress {
    IpAddress address;
    std::uint16_t port = 0;

    // "192.0.2.1:53", or "[2001:db8::1]:53" for IPv6.
    std::string text() const;

    bool operator==(const SocketAddress&) const = default;
};

// A strict numeric address: dotted IPv4 with four decimal parts and no leading
// zeros, or IPv6 in any standard text form (an embedded IPv4 tail allowed); no
// brackets, zone ids, white space or other surrounding text.
std::optional<IpAddress> parse_ip(std::string_view text);

}  // namespace duskway::net

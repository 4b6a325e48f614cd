/*
 * Converts numeric addresses to and from text through inet_pton and inet_ntop, so no name is ever
 * looked up. Equality compares all sixteen bytes, so an IPv4 value relies on starting from a
 * zeroed address and filling just the first four.
 */
#include "base/net.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

namespace duskway::net {

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> octets) noexcept {
    IpAddress address;
    address.family = Family::V4;
    std::memcpy(address.bytes.data(), octets.data(), octets.size());
    return address;
}

IpAddress IpAddress::v6(std::array<std::uint8_t, 16> octets) noexcept {
    IpAddress address;
    address.family = Family::V6;
    address.bytes = octets;
    return address;
}

std::string IpAddress::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    const int af = isV4() ? AF_INET : AF_INET6;
    // A failed conversion gives an empty text, not an exception.
    if (::inet_ntop(af, bytes.data(), buffer, sizeof buffer) == nullptr) return {};
    return buffer;
}

std::string SocketAddress::text() const {
    if (address.isV4()) return fmt::format("{}:{}", address.text(), port);
    // The brackets keep the colon before the port apart from those inside the address.
    return fmt::format("[{}]:{}", address.text(), port);
}

std::optional<IpAddress> parse_ip(std::string_view text) {
    // inet_pton reads a C string: a text with a NUL inside is not an address.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string terminated(text);
    IpAddress address;
    if (::inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1) {
        address.family = IpAddress::Family::V4;
        return address;
    }
    if (::inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1) {
        address.family = IpAddress::Family::V6;
        return address;
    }
    return std::nullopt;
}

}  // namespace duskway::net

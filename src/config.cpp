/*
 * Turns upstream addresses given as text into checked values and assembles them into a resolver
 * configuration. Direct upstreams must be IP addresses and go through a lenient socket parser; Tor
 * upstreams may also be host names, and their parser ends in one common check that verifies onion
 * addresses by checksum. The with_ methods each return a changed copy and leave the original as it
 * was. They do not check whether the parts fit together, so validate() has to run once the
 * configuration is complete.
 */
#include "src/config.h"

#include <array>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/text.h"

namespace duskway::config {

namespace {

// The resolver the Tor health checks ask when no list is given.
constexpr std::string_view kDefaultProbeHost = "dns.quad9.net";
// The same resolver's two IPv4 addresses, the direct upstreams of Config::default_().
constexpr std::array<std::array<std::uint8_t, 4>, 2> kDefaultDirectAddresses{{{9, 9, 9, 9}, {149, 112, 112, 112}}};

// 1 to 5 decimal digits after an optional "+", at most 65535; leading zeros allowed.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Five digits keep the value at 99999 or less, so the sum below cannot overflow. Leading zeros
    // count towards the five: "00053" is port 53, "000053" is refused.
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// "v4:port" or "[v6]:port", nothing more.
std::optional<net::SocketAddress> exact_socket_address(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // When "]" is the last character, substr starts at the end of the text and gives an empty
        // view rather than throwing, and the comparison with ":" fails.
        if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
        const auto address = net::parse_ip(text.substr(1, close - 1));
        const auto port = parse_port(text.substr(close + 2));
        if (!address || !address->isV6() || !port) return std::nullopt;
        return net::SocketAddress{*address, *port};
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto address = net::parse_ip(text.substr(0, colon));
    const auto port = parse_port(text.substr(colon + 1));
    if (!address || !address->isV4() || !port) return std::nullopt;
    return net::SocketAddress{*address, *port};
}

// Tries the strict form first, then an address without a port, then looser mixtures of brackets
// and port. A missing port becomes 53, but a port that is present and malformed fails the parse
// instead of falling back to 53.
std::optional<net::SocketAddress> lenient_socket_address(std::string_view text) {
    if (auto exact = exact_socket_address(text)) return exact;

    std::string_view bare = text;
    while (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
    while (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);
    // This must come before any split at the last colon. "2001:db8::1:53" is a complete IPv6
    // address and is taken as such with port 53, not as "2001:db8::1" with a port behind it.
    if (const auto address = net::parse_ip(bare)) return net::SocketAddress{*address, 53};

    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const auto address = net::parse_ip(text.substr(1, close - 1));
        if (!address) return std::nullopt;
        const auto rest = text.substr(close + 1);
        if (rest.empty()) return net::SocketAddress{*address, 53};
        if (rest.front() != ':') return std::nullopt;
        const auto port = parse_port(rest.substr(1));
        if (!port) return std::nullopt;
        return net::SocketAddress{*address, *port};
    }

    // What still succeeds here is an IPv6 address without brackets whose port makes the whole text
    // invalid as an address: "1:2:3:4:5:6:7:8:5353" has nine groups, so the last one is read as
    // the port.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto address = net::parse_ip(text.substr(0, colon));
    const auto port = parse_port(text.substr(colon + 1));
    if (!address || !port) return std::nullopt;
    return net::SocketAddress{*address, *port};
}

// The leading dot is part of the comparison, so "notonion" does not match, while the bare ".onion"
// does and is refused later by its length.
bool ends_with_onion(std::string_view host) {
    constexpr std::string_view kSuffix = ".onion";
    if (host.size() < kSuffix.size()) return false;
    const auto tail = host.substr(host.size() - kSuffix.size());
    for (std::size_t i = 0; i < kSuffix.size(); ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kSuffix[i]) return false;
    }
    return true;
}

// RFC 4648 base32 without padding, either letter case; nullopt on any other character.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> base32_decode(std::string_view text) {
    // The characters must fill the output exactly: 56 characters of 5 bits are 280 bits, or 35
    // bytes. This also keeps `written` within the array and leaves no bits over at the end.
    if (text.size() * 5 != N * 8) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    std::uint32_t buffer = 0;
    int bits = 0;
    std::size_t written = 0;
    for (const char c : text) {
        std::uint32_t value = 0;
        if (c >= 'a' && c <= 'z') {
            value = static_cast<std::uint32_t>(c - 'a');
        } else if (c >= 'A' && c <= 'Z') {
            value = static_cast<std::uint32_t>(c - 'A');
        } else if (c >= '2' && c <= '7') {
            value = static_cast<std::uint32_t>(c - '2' + 26);
        } else {
            return std::nullopt;
        }
        // The buffer holds at most 7 bits left from before plus 5 new ones. After two characters
        // it has 10 bits: the upper 8 become the first byte and the lower 2 wait for the next
        // character.
        buffer = (buffer << 5) | value;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out[written++] = static_cast<std::uint8_t>(buffer >> bits);
            buffer &= (1u << bits) - 1;
        }
    }
    return out;
}

std::optional<std::array<std::uint8_t, 32>> sha3_256(std::string_view bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha3_256(), nullptr) != 1 ||
        length != digest.size()) {
        // A failed digest gives no value, so the identifier check refuses the address rather than
        // accepting it unverified.
        return std::nullopt;
    }
    return digest;
}

// A version-3 onion identifier: base32 of the 32-byte key, a 2-byte checksum and
// the version byte 3, the checksum being the start of SHA3-256(".onion checksum" key 3).
bool is_v3_onion_identifier(std::string_view identifier) {
    constexpr std::size_t kKey = 32;
    const auto decoded = base32_decode<kKey + 3>(identifier);
    // The 35 decoded bytes are the key at 0 to 31, the checksum at 32 and 33, and the version at
    // 34.
    if (!decoded || (*decoded)[kKey + 2] != 3) return false;
    std::string input = ".onion checksum";
    // The explicit length is needed because the key is binary and may contain zero bytes, at which
    // a C-string append would stop.
    input.append(reinterpret_cast<const char*>(decoded->data()), kKey);
    input.push_back('\x03');
    const auto digest = sha3_256(input);
    return digest && (*digest)[0] == (*decoded)[kKey] && (*digest)[1] == (*decoded)[kKey + 1];
}

// The part after the second-to-last ".", or the whole host with fewer dots.
std::string_view onion_label_and_suffix(std::string_view host) {
    const auto last = host.rfind('.');
    // A dot at position 0 has nothing before it, and last - 1 would wrap round to npos and make
    // the next search cover the whole host again.
    if (last == std::string_view::npos || last == 0) return host;
    const auto before = host.rfind('.', last - 1);
    return before == std::string_view::npos ? host : host.substr(before + 1);
}

// The Tor client's own stream-target rules are not available before a client
// exists; what the SOCKS interface can carry is: 1 to 255 bytes, no NUL.
bool tor_accepts_target(std::string_view host) {
    return !host.empty() && host.size() <= 255 && host.find('\0') == std::string_view::npos;
}

error::Error invalid_name(std::string_view text) { return error::Error::invalidName(std::string(text)); }

}  // namespace

std::string_view display(RouteOrder order) noexcept {
    switch (order) {
        case RouteOrder::TorThenDirect: return "tor-then-direct";
        case RouteOrder::DirectThenTor: return "direct-then-tor";
        case RouteOrder::TorOnly: return "tor-only";
        case RouteOrder::DirectOnly: return "direct-only";
    }
    // Reached only by a value that is none of the enumerators; it then reads like the first order.
    return "tor-then-direct";
}

std::string_view debug(RouteOrder order) noexcept {
    switch (order) {
        case RouteOrder::TorThenDirect: return "TorThenDirect";
        case RouteOrder::DirectThenTor: return "DirectThenTor";
        case RouteOrder::TorOnly: return "TorOnly";
        case RouteOrder::DirectOnly: return "DirectOnly";
    }
    return "TorThenDirect";
}

error::Result<net::SocketAddress> parse_socket(std::string_view text) {
    if (auto address = lenient_socket_address(text)) return *address;
    return unexpected(
        error::Error::config(fmt::format("{} is not an IP address; direct upstreams must be IPs", text::quoted(text))));
}

error::Result<Upstream> Upstream::parse(std::string_view text) {
    auto kind = Kind::Udp;
    auto socket = text::trimUnicodeWhiteSpace(text);
    if (socket.starts_with("udp://")) {
        socket.remove_prefix(6);
    } else if (socket.starts_with("tcp://")) {
        kind = Kind::Tcp;
        socket.remove_prefix(6);
    }
    auto address = parse_socket(socket);
    if (!address) return unexpected(std::move(address).error());
    return Upstream{kind, *address};
}

std::string Upstream::url() const { return fmt::format("{}://{}", kind == Kind::Udp ? "udp" : "tcp", address.text()); }

std::string Upstream::debug() const { return fmt::format("{}({})", kind == Kind::Udp ? "Udp" : "Tcp", address.text()); }

// Splits the text into host and port, then leaves the judgement of the host to checked(). Unlike a
// direct upstream, the host may be a name, which is kept as text and not resolved here. Refusals
// made here carry the trimmed input, those of checked() the host and port it was given.
error::Result<TorUpstream> TorUpstream::parse(std::string_view text, std::uint16_t default_port) {
    const auto t = text::trimUnicodeWhiteSpace(text);
    if (t.empty()) return unexpected(invalid_name(""));

    if (t.front() != '[') {
        // Testing for an address first lets an IPv6 literal without brackets through, although it
        // contains colons; it gets the default port, as does a name without a colon.
        if (net::parse_ip(t) || t.find(':') == std::string_view::npos) return checked(std::string(t), default_port);
        const auto last = t.rfind(':');
        // Exactly one colon, with something before it, may separate host and port. "a:b:53" is
        // refused because it is neither an address nor a single host with a port.
        if (t.front() == ':' || t.substr(0, last).find(':') != std::string_view::npos) {
            return unexpected(invalid_name(t));
        }
        const auto port = parse_port(t.substr(last + 1));
        if (!port) return unexpected(invalid_name(t));
        return checked(std::string(t.substr(0, last)), *port);
    }

    const auto close = t.find(']');
    if (close == std::string_view::npos) return unexpected(invalid_name(t));
    const auto inside = t.substr(1, close - 1);
    const auto address = net::parse_ip(inside);
    // Brackets are for IPv6 only; a name or an IPv4 address inside them is refused. The host is
    // stored without them, and authority() puts them back.
    if (!address || !address->isV6()) return unexpected(invalid_name(t));
    const auto rest = t.substr(close + 1);
    if (rest.empty()) return checked(std::string(inside), default_port);
    if (rest.front() != ':') return unexpected(invalid_name(t));
    const auto port = parse_port(rest.substr(1));
    if (!port) return unexpected(invalid_name(t));
    return checked(std::string(inside), *port);
}

// Both forms that parse() accepts end here. Any host ending in .onion must be a valid version-3
// address, so a mistyped one is refused at configuration time and not at the first lookup.
error::Result<TorUpstream> TorUpstream::checked(std::string host, std::uint16_t port) {
    // Captures host by reference, so it may be called only before host is moved into the result.
    const auto refuse = [&] { return unexpected(error::Error::invalidName(fmt::format("{}:{}", host, port))); };
    if (!tor_accepts_target(host)) return refuse();
    if (ends_with_onion(host)) {
        const auto label = onion_label_and_suffix(host);
        constexpr std::size_t kIdentifier = 56;
        // The label still has its ".onion", hence 56 + 6 = 62 characters. Subdomains were cut off
        // before, so they do not count towards the length.
        if (label.size() != kIdentifier + 6 || !is_v3_onion_identifier(label.substr(0, kIdentifier))) {
            return refuse();
        }
    }
    return TorUpstream{std::move(host), port};
}

std::string TorUpstream::authority() const {
    // In a parsed upstream a colon can only come from an IPv6 literal, because parse() refuses
    // names with one. Without brackets the port would run into the address: "2001:db8::1" with
    // port 53 must become "[2001:db8::1]:53".
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

std::string TorUpstream::debug() const {
    return fmt::format("TorUpstream {{ host: {}, port: {} }}", text::quoted(host), port);
}

// A complete configuration for a caller that brings none. No component of the
// system calls it: the extension always builds its configuration from the
// user's DNS server, so these public addresses are never asked by Duskway.
Config Config::default_() {
    Config config;
    for (const auto& octets : kDefaultDirectAddresses) {
        config.upstreams.push_back(Upstream::Udp(net::SocketAddress{net::IpAddress::v4(octets), 53}));
    }
    config.tor_upstreams.push_back(TorUpstream{std::string(kDefaultProbeHost), 53});
    config.tor_settings = tor::TorSettings::default_();
    return config;
}

Config Config::with_upstream(Upstream upstream) const {
    Config next = *this;
    next.upstreams.push_back(upstream);
    return next;
}

// Adds to the Tor upstreams already there. The text is parsed before anything is copied, and a
// failure hands back the parser's error instead of a configuration.
error::Result<Config> Config::with_tor_upstream(std::string_view text) const {
    auto upstream = TorUpstream::parse(text, 53);
    if (!upstream) return unexpected(std::move(upstream).error());
    Config next = *this;
    next.tor_upstreams.push_back(std::move(upstream).value());
    return next;
}

// Replaces the Tor settings as a whole, including the mode. Called after with_torcore(), it
// discards the mode set there, so it has to come first.
Config Config::with_tor_settings(tor::TorSettings settings) const {
    Config next = *this;
    next.tor_settings = std::move(settings);
    return next;
}

Config Config::with_torcore(tor::TorcoreSettings settings) const {
    Config next = *this;
    // Only the mode changes; the other Tor settings, such as the probe targets, stay.
    next.tor_settings.mode = tor::TorMode::torcore(std::move(settings));
    return next;
}

Config Config::with_tor_streams(SharedStreams streams) const {
    Config next = *this;
    next.tor_streams = std::move(streams);
    return next;
}

Config Config::with_attempts_per_route(std::size_t attempts) const {
    Config next = *this;
    // Zero is raised to 1, so a route set through this method has at least one attempt.
    next.attempts_per_route = attempts == 0 ? 1 : attempts;
    return next;
}

// Streams supplied by the caller count as Tor even when the mode is disabled, so validate()
// accepts tor-only with them.
bool Config::tor_available() const noexcept { return !tor_settings.mode.is_disabled() || tor_streams.has_value(); }

// Reports the first problem found, in a fixed order, so later checks can build on earlier ones. It
// looks only at whether the upstreams, the route order and Tor fit together, not at the individual
// addresses.
error::Result<void> Config::validate() const {
    if (upstreams.empty() && tor_upstreams.empty()) return unexpected(error::Error::noUpstreams());
    const auto tor = tor_available();
    // Missing Tor upstreams matter only if Tor is available and the order uses it. With Tor
    // disabled, tor-then-direct passes without them as long as there is a direct upstream.
    if (tor && route_order != RouteOrder::DirectOnly && tor_upstreams.empty()) {
        return unexpected(error::Error::config(
            fmt::format("route {} routes through Tor, but no Tor upstream is configured", display(route_order))));
    }
    if (route_order == RouteOrder::TorOnly && !tor) {
        return unexpected(error::Error::config("route tor-only needs Tor, but Tor is disabled"));
    }
    // Every order but tor-only includes the direct route. A configuration with Tor upstreams alone
    // is therefore refused under tor-then-direct, even if Tor is available.
    if (upstreams.empty() && route_order != RouteOrder::TorOnly) {
        return unexpected(error::Error::config(fmt::format(
            "route {} falls back to direct lookups, but no direct upstream is configured", display(route_order))));
    }
    return {};
}

}  // namespace duskway::config

namespace duskway::tor {

TorSettings TorSettings::default_() {
    TorSettings settings;
    settings.probe_targets.push_back(config::TorUpstream{std::string(config::kDefaultProbeHost), 53});
    return settings;
}

TorSettings TorSettings::disabled() {
    // Starts from the defaults, so the probe target stays in place and only the mode differs.
    TorSettings settings = default_();
    settings.mode = TorMode::disabled();
    return settings;
}

}  // namespace duskway::tor

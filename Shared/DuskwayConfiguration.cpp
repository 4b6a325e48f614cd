/*
 * Turns an untyped property dictionary into a validated configuration, or into the first error
 * found. make chooses the direct-upstream keys by whether a Tor list is present, checks the direct
 * host as a numeric address, and sends each Tor entry through splitting, port parsing and
 * canonical printing, so that equal endpoints become equal strings. Errors are handed up
 * unchanged: a bad port inside a Tor entry surfaces as invalidPort, not as invalidTorUpstreams.
 * Nothing is remembered between calls, and a table near the end gives each error its name and
 * text.
 */
#include "Shared/DuskwayConfiguration.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <arpa/inet.h>
#include <fmt/format.h>

namespace duskway {
namespace {

using Error = DuskwayConfiguration::ValidationError;
using platform::PropertyValue;

constexpr std::size_t maximumTorUpstreams = 16;
constexpr std::size_t maximumNameBytes = 253;
constexpr std::size_t maximumLabelBytes = 63;
constexpr std::size_t onionLabelBytes = 56;

// The alphabet of numeric addresses, dotted IPv4 tails included. It keeps out brackets, the "%" of
// a scope and NUL bytes; a NUL would otherwise end the text early in the c_str() calls below.
bool isNumericHostByte(char c) noexcept {
    return (c >= '0' && c <= '9') || c == '.' || c == ':' || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

const PropertyValue* find(const DuskwayConfiguration::Dict& dictionary, std::string_view key) {
    const auto found = dictionary.find(key);
    return found == dictionary.end() ? nullptr : &found->second;
}

bool parsesAsIPv4(const std::string& host, in_addr& out) noexcept {
    return ::inet_pton(AF_INET, host.c_str(), &out) == 1;
}

bool parsesAsIPv6(const std::string& host, in6_addr& out) noexcept {
    return ::inet_pton(AF_INET6, host.c_str(), &out) == 1;
}

bool isAcceptedIPv4(const std::uint8_t* b) noexcept {
    if (b[0] == 0 || b[0] == 127) return false;
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
    return (b[0] & 0xF0) != 0xE0;  // 224.0.0.0/4 is multicast; 240.0.0.0/4 passes
}

// Expects 16 bytes in network order. The checks narrow down step by step, and those after the
// first two rely on b[0] being zero.
bool isAcceptedIPv6(const std::uint8_t* b) noexcept {
    if (b[0] == 0xFF) return false;
    if (b[0] != 0) return true;
    const bool upperZero = std::all_of(b, b + 15, [](std::uint8_t x) { return x == 0; });
    if (upperZero && (b[15] == 0 || b[15] == 1)) return false;  // "::" and "::1"
    if (std::any_of(b + 1, b + 10, [](std::uint8_t x) { return x != 0; })) return true;
    if (!(b[10] == 0xFF && b[11] == 0xFF)) return true;
    // IPv4-mapped: judged by the embedded address's first octet.
    return !(b[12] == 0 || b[12] == 127 || b[12] >= 224);
}

// Lower-cases ASCII letters only: a Unicode mapping would turn some non-ASCII letters
// (such as the Kelvin sign) into ASCII ones and let them through.
std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// "a..b" gives "a", "" and "b", and an empty text gives one empty piece, so the result has at
// least one element. The pieces are views into `text` and must not outlive it.
std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

bool isLabelByte(char c) noexcept { return (c >= 'a' && c <= 'z') || isDigit(c) || c == '-'; }

// Upper-case letters fail, so names must go through asciiLower first. An empty label fails too,
// which rules out "a..b" and a trailing dot.
bool isValidLabel(std::string_view label) noexcept {
    if (label.empty() || label.size() > maximumLabelBytes) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(), isLabelByte);
}

// Judges length and the base32 alphabet only, which has no 0, 1, 8 or 9; the key and checksum
// inside the label are not decoded.
bool isOnionServiceLabel(std::string_view label) noexcept {
    return label.size() == onionLabelBytes && std::all_of(label.begin(), label.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
           });
}

bool isValidHostName(const std::string& name) {
    if (name.empty() || name.size() > maximumNameBytes) return false;
    if (std::all_of(name.begin(), name.end(), [](char c) { return isDigit(c) || c == '.'; })) return false;
    const auto labels = splitKeepingEmpty(name, '.');
    if (!std::all_of(labels.begin(), labels.end(), isValidLabel)) return false;
    if (labels.back() == "onion") return labels.size() == 2 && isOnionServiceLabel(labels.front());
    return true;
}

// Both views point into the entry that was split, which has to stay alive while they are used.
struct SplitEntry {
    std::string_view host;
    std::string_view portText;
};

Expected<SplitEntry, Error> splitTorEntry(std::string_view entry) {
    // An opening bracket without a closing one falls through to the colon split; its "[" then
    // fails the label check.
    if (!entry.empty() && entry.front() == '[' && entry.find(']') != std::string_view::npos) {
        const auto close = entry.find(']');
        const auto host = entry.substr(1, close - 1);
        const auto rest = entry.substr(close + 1);
        if (rest.empty() || rest.front() != ':' || host.find(':') == std::string_view::npos) {
            return unexpected(Error::invalidTorUpstreams);
        }
        return SplitEntry{host, rest.substr(1)};
    }
    const auto pieces = splitKeepingEmpty(entry, ':');
    // Exactly one colon is allowed, because in an unbracketed "2001:db8::1:53" the port could not
    // be told from the last group. "host:" still passes with an empty port text, which textPort
    // refuses.
    if (pieces.size() != 2) return unexpected(Error::invalidTorUpstreams);
    return SplitEntry{pieces[0], pieces[1]};
}

}  // namespace

Expected<void, Error> DuskwayConfiguration::validateNumericHost(std::string_view host) {
    if (host.empty() || !std::all_of(host.begin(), host.end(), isNumericHostByte)) {
        return unexpected(Error::invalidHost);
    }
    // inet_pton needs a NUL-terminated string, which a view does not promise.
    const std::string text(host);
    in_addr v4{};
    if (parsesAsIPv4(text, v4)) {
        if (!isAcceptedIPv4(reinterpret_cast<const std::uint8_t*>(&v4))) return unexpected(Error::invalidHost);
        return {};
    }
    in6_addr v6{};
    if (parsesAsIPv6(text, v6)) {
        if (!isAcceptedIPv6(v6.s6_addr)) return unexpected(Error::invalidHost);
        return {};
    }
    return unexpected(Error::invalidHost);
}

Expected<std::uint16_t, Error> DuskwayConfiguration::port(const PropertyValue* value) {
    // Only an integer number counts: text, a Boolean and a floating-point number never do.
    if (value == nullptr || value->integer() == nullptr) return unexpected(Error::invalidPort);
    const auto number = *value->integer();
    // The range is checked before narrowing; otherwise 65537 would wrap to port 1.
    if (number < 1 || number > 65535) return unexpected(Error::invalidPort);
    return static_cast<std::uint16_t>(number);
}

Expected<std::uint16_t, Error> DuskwayConfiguration::textPort(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), isDigit)) return unexpected(Error::invalidPort);
    // Leading zeros are dropped before the length is judged, so "000853" is read as 853.
    const auto significant = text.find_first_not_of('0');
    if (significant == std::string_view::npos) return unexpected(Error::invalidPort);  // only zeros
    const auto digits = text.substr(significant);
    // Five digits are at most 99999, so the sum below cannot overflow however long the typed text
    // was.
    if (digits.size() > 5) return unexpected(Error::invalidPort);
    std::uint32_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return unexpected(Error::invalidPort);
    return static_cast<std::uint16_t>(value);
}

// A colon in the host is what marks it as IPv6: "2001:db8::1" and 53 give "[2001:db8::1]:53". The
// host must arrive without brackets.
std::string DuskwayConfiguration::endpoint(std::string_view host, std::uint16_t port) {
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

// Gives one spelling for each endpoint, which the duplicate check in torList depends on. The port
// is judged before the host, so an entry with both wrong reports invalidPort.
Expected<std::string, Error> DuskwayConfiguration::canonicalTorEndpoint(std::string_view entry) {
    const auto split = splitTorEntry(entry);
    if (!split) return unexpected(split.error());
    const auto port = textPort(split->portText);
    if (!port) return unexpected(port.error());
    const std::string host(split->host);
    in_addr v4{};
    in6_addr v6{};
    const bool isV4 = parsesAsIPv4(host, v4);
    // v6 is filled in only when the IPv4 parse failed, so the printing below must choose the
    // structure that was really parsed.
    if (isV4 || parsesAsIPv6(host, v6)) {
        // Applies the same address rules as for the direct upstream, and reports a refused address
        // as invalidHost. It also sees the whole string, past a NUL where the parsers stopped.
        if (auto valid = validateNumericHost(host); !valid) return unexpected(valid.error());
        // 46 bytes hold the longest IPv6 text with its terminating NUL.
        std::array<char, 46> printed{};
        const bool asV6 = host.find(':') != std::string::npos;
        const void* address = asV6 ? static_cast<const void*>(&v6) : static_cast<const void*>(&v4);
        // Printing the parsed bytes removes differences in spelling: "2001:DB8:0::1" and
        // "2001:db8::1" both come out as the latter.
        if (::inet_ntop(asV6 ? AF_INET6 : AF_INET, address, printed.data(), printed.size()) == nullptr) {
            return unexpected(Error::invalidTorUpstreams);
        }
        return endpoint(printed.data(), *port);
    }
    const auto name = asciiLower(host);
    if (!isValidHostName(name)) return unexpected(Error::invalidTorUpstreams);
    return endpoint(name, *port);
}

Expected<std::vector<std::string>, Error> DuskwayConfiguration::torList(const PropertyValue& value) {
    const auto* list = value.list();
    if (list == nullptr || list->empty() || list->size() > maximumTorUpstreams) {
        return unexpected(Error::invalidTorUpstreams);
    }
    std::vector<std::string> canonical;
    canonical.reserve(list->size());
    for (const auto& item : *list) {
        if (item.text() == nullptr) return unexpected(Error::invalidTorUpstreams);
        auto entry = canonicalTorEndpoint(*item.text());
        if (!entry) return unexpected(entry.error());
        canonical.push_back(std::move(*entry));
    }
    // Duplicates are judged last, on the canonical forms.
    for (std::size_t i = 0; i < canonical.size(); ++i) {
        // Each entry is compared with the later ones only, which covers each pair once; the cap of
        // 16 keeps this cheap. "Example.com:09050" and "example.com:9050" count as duplicates
        // here.
        if (std::find(canonical.begin() + static_cast<std::ptrdiff_t>(i) + 1, canonical.end(), canonical[i]) !=
            canonical.end()) {
            return unexpected(Error::invalidTorUpstreams);
        }
    }
    return canonical;
}

Expected<DuskwayConfiguration, Error> DuskwayConfiguration::make(const Dict* providerConfiguration) {
    if (providerConfiguration == nullptr) return unexpected(Error::missingConfiguration);
    const auto& dictionary = *providerConfiguration;
    DuskwayConfiguration configuration;

    if (const auto* mode = find(dictionary, "routingMode")) {
        // A value that is not text is treated like an unknown mode. Only an absent key keeps the
        // default, enabled.
        const auto parsed = mode->text() ? routingModeFromRawValue(*mode->text()) : std::nullopt;
        if (!parsed) return unexpected(Error::invalidRoutingMode);
        configuration.routingMode_ = *parsed;
    }

    // The mere presence of the key, even with an unusable value, switches to the "direct" key
    // names; the plain upstream keys are then not read.
    const auto* torUpstreams = find(dictionary, "torUpstreams");
    const char* hostKey = torUpstreams ? "directUpstreamHost" : "upstreamHost";
    const char* portKey = torUpstreams ? "directUpstreamPort" : "upstreamPort";
    // Either key alone counts as a direct upstream, so giving only a host ends in invalidPort and
    // giving only a port in invalidHost. Strict mode may do without both, leaving directUpstream_
    // absent.
    const bool hasDirect = !torUpstreams || find(dictionary, hostKey) || find(dictionary, portKey);
    if (!hasDirect && configuration.routingMode_ == RoutingMode::enabled) {
        return unexpected(Error::missingDirectUpstream);
    }
    if (hasDirect) {
        const auto* host = find(dictionary, hostKey);
        if (host == nullptr || host->text() == nullptr) return unexpected(Error::invalidHost);
        if (auto valid = validateNumericHost(*host->text()); !valid) return unexpected(valid.error());
        const auto directPort = port(find(dictionary, portKey));
        if (!directPort) return unexpected(directPort.error());
        // The host is kept as typed, not in canonical form, so upper-case hex digits survive here
        // and in directUpstream_.
        configuration.upstreamHost_ = *host->text();
        configuration.upstreamPort_ = *directPort;
        configuration.directUpstream_ = endpoint(configuration.upstreamHost_, configuration.upstreamPort_);
    }

    if (!torUpstreams) {
        // Without a Tor list the direct endpoint becomes the single entry. The dereference relies
        // on hasDirect being true whenever torUpstreams is null.
        configuration.torUpstreams_ = {*configuration.directUpstream_};
        return configuration;
    }
    auto list = torList(*torUpstreams);
    if (!list) return unexpected(list.error());
    configuration.torUpstreams_ = std::move(*list);
    return configuration;
}

std::string_view rawValue(DuskwayConfiguration::RoutingMode mode) noexcept {
    return mode == DuskwayConfiguration::RoutingMode::strict ? "strict" : "enabled";
}

// The match is exact: "Strict" or " strict" gives nothing.
std::optional<DuskwayConfiguration::RoutingMode> routingModeFromRawValue(std::string_view raw) noexcept {
    if (raw == "enabled") return DuskwayConfiguration::RoutingMode::enabled;
    if (raw == "strict") return DuskwayConfiguration::RoutingMode::strict;
    return std::nullopt;
}

namespace {

struct ErrorText {
    Error error;
    std::string_view raw;
    std::string_view description;
};

// Rows must stay in the order of the ValidationError enumerators, because textOf uses the
// enumerator's value as the index: invalidPort is 2 and finds the third row. A new error needs its
// row at the same position and a larger array size.
constexpr std::array<ErrorText, 6> errorTexts{{
    {Error::missingConfiguration, "missingConfiguration", "Missing DNS proxy providerConfiguration"},
    {Error::invalidHost, "invalidHost",
     "Direct upstream must be a non-loopback unicast numeric IP address, without brackets or scope"},
    {Error::invalidPort, "invalidPort", "Port must be an integer from 1 through 65535"},
    {Error::invalidRoutingMode, "invalidRoutingMode", "routingMode must be enabled or strict"},
    {Error::invalidTorUpstreams, "invalidTorUpstreams",
     "Provide 1 through 16 unique Tor host:port endpoints (bracket IPv6)"},
    {Error::missingDirectUpstream, "missingDirectUpstream",
     "Enabled routing requires an explicit numeric direct upstream"},
}};

const ErrorText& textOf(Error error) noexcept { return errorTexts[static_cast<std::size_t>(error)]; }

}  // namespace

std::string_view rawValue(DuskwayConfiguration::ValidationError error) noexcept { return textOf(error).raw; }

// Searches the same table that rawValue reads, so a name and its error convert both ways.
std::optional<DuskwayConfiguration::ValidationError> validationErrorFromRawValue(std::string_view raw) noexcept {
    for (const auto& text : errorTexts) {
        if (text.raw == raw) return text.error;
    }
    return std::nullopt;
}

std::string_view errorDescription(DuskwayConfiguration::ValidationError error) noexcept {
    return textOf(error).description;
}

}  // namespace duskway

/*
 * Turns the DNS-server choice between typed text, a stored property dictionary and a validated
 * configuration. The saves build a dictionary in one of three key shapes, pass it through parsed()
 * and hand it to store() only when that succeeds, so a refusal leaves the defaults untouched.
 * load() runs the stored dictionary through the same parsed(), after an exact check of its keys.
 * The key names written by the saves and those in acceptedKeySets() therefore have to change
 * together, or a value just saved would load as invalid.
 */
#include "Duskway/HostUpstreamPreferences.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"

namespace duskway {

namespace {

using platform::PropertyValue;
using KeySet = std::set<std::string, std::less<>>;

// The single server, the Tor list alone, and the Tor list with a direct server. The sets are built
// once, on the first call, and shared by later ones.
const std::array<KeySet, 3>& acceptedKeySets() {
    static const std::array<KeySet, 3> sets{
        KeySet{"upstreamHost", "upstreamPort"},
        KeySet{"torUpstreams", "routingMode"},
        KeySet{"torUpstreams", "routingMode", "directUpstreamHost", "directUpstreamPort"},
    };
    return sets;
}

// The keys must equal one set exactly: a missing or an extra key fails, and so does a mix such as
// upstreamHost beside torUpstreams. Values are not looked at here; their types and contents are
// left to the parser.
bool hasAcceptedKeys(const PropertyValue::Dict& dict) {
    KeySet keys;
    for (const auto& [key, value] : dict) keys.insert(key);
    for (const auto& accepted : acceptedKeySets()) {
        if (keys == accepted) return true;
    }
    return false;
}

// Compares against fixed characters rather than asking the C locale, so the split is the same
// everywhere and a byte of a multi-byte UTF-8 character never counts as a separator.
bool isSeparator(char c) {
    return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

Unexpected<HostUpstreamPreferences::SaveError> refused(DuskwayConfiguration::ValidationError error) {
    return unexpected(HostUpstreamPreferences::SaveError(error));
}

// A link-local address (169.254.0.0/16, fe80::/10) names a neighbour on one
// link, not a DNS server: without a zone, which the parser refuses, nothing
// says which link, so the direct fallback could never reach it.
bool linkLocalAddress(std::string_view host) {
    // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
    const std::string text(host);
    in_addr v4{};
    // Compared in host byte order: the mask keeps the upper 16 bits, and 0xa9fe is 169 and 254.
    // Any other IPv4 address is answered here with false and never reaches the IPv6 test.
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) & 0xffff0000U) == 0xa9fe0000U;
    in6_addr v6{};
    // Text that is neither kind of address, such as a host name, is not link-local; whether it is
    // acceptable at all is the parser's decision.
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LINKLOCAL(&v6)) return true;
    // The same IPv4 range written as an IPv6-mapped address.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 169 && v6.s6_addr[13] == 254;
}

// The direct server of a stored or typed value, which the fallback would reach.
const std::string* directHost(const PropertyValue::Dict& dict) {
    // No accepted key set holds both keys, so the order does not matter. The result points into
    // the dictionary and is good only while that lives; null means there is no direct server to
    // check.
    for (const char* key : {"upstreamHost", "directUpstreamHost"}) {
        const auto found = dict.find(key);
        if (found != dict.end()) return found->second.text();
    }
    return nullptr;
}

// The shared parser, and then this host's rule for the direct server.
Expected<DuskwayConfiguration, DuskwayConfiguration::ValidationError> parsed(const PropertyValue::Dict& dict) {
    auto configuration = DuskwayConfiguration::make(&dict);
    if (!configuration) return configuration;
    // Runs only on what the parser accepted, so the parser's own error comes first. A link-local
    // server is reported as invalidHost, and callers need no separate case for it.
    if (const auto* host = directHost(dict); host && linkLocalAddress(*host)) {
        return unexpected(DuskwayConfiguration::ValidationError::invalidHost);
    }
    return configuration;
}

}  // namespace

std::vector<std::string> HostUpstreamPreferences::listEntries(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Runs one step past the last character so that the end of the text closes the final entry
    // like a separator. For "a, b" the comma closes "a", the space finds nothing since start and
    // is skipped, and the end closes "b". Empty text or separators alone give an empty list.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || isSeparator(text[i])) {
            if (i > start) pieces.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return pieces;
}

std::string HostUpstreamPreferences::torListEntry(std::string_view host) {
    // A colon occurs in an IPv6 address but not in an IPv4 address or a host name. Without the
    // brackets the port could not be told from the address's last group: "::1" becomes "[::1]:53".
    const bool ipv6 = host.find(':') != std::string_view::npos;
    return (ipv6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::string(dnsPortText);
}

std::string HostUpstreamPreferences::torListHost(std::string_view entry) {
    const std::string suffix = ":" + std::string(dnsPortText);
    // The colon is part of the suffix, so an entry on port 5353 does not match and is returned
    // whole. Brackets are removed only after the port: "[::1]:53" gives "::1".
    if (!entry.ends_with(suffix)) return std::string(entry);
    entry.remove_suffix(suffix.size());
    if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
    return std::string(entry);
}

std::string HostUpstreamPreferences::quotedEntry(std::string_view entry) {
    std::size_t at = 0;
    std::size_t characters = 0;
    while (at < entry.size() && characters < quotedEntryCharacters) {
        char32_t c = 0;
        // Moves on by at least one byte even if nothing was decoded, so the loop always ends. The
        // position counts bytes while the limit counts characters, and the cut never falls inside
        // a decoded character.
        at += std::max<std::size_t>(text::decodeUtf8(entry, at, c), 1);
        ++characters;
    }
    // An entry of exactly 40 characters ends the loop at its end and gets no ellipsis; one of 41
    // is cut after the 40th. Escaping comes after the cut, so an escape sequence is never split.
    if (at >= entry.size()) return text::escaped(entry);
    return text::escaped(entry.substr(0, at)) + "\u2026";
}

HostUpstreamPreferences::Load HostUpstreamPreferences::load() const {
    // A defaults file that cannot be read is something stored that is not usable,
    // not "nothing stored".
    auto all = defaults_.dictionaryRepresentation();
    if (!all) return Load::invalid();
    const auto found = all->find(storageKey);
    if (found == all->end()) return Load::absent();
    const auto* dict = found->second.dict();
    if (dict == nullptr || !hasAcceptedKeys(*dict)) return Load::invalid();
    auto configuration = parsed(*dict);
    if (!configuration) return Load::invalid();
    return Load::valid(std::move(*configuration));
}

Expected<void, HostUpstreamPreferences::SaveError> HostUpstreamPreferences::save(std::string_view host,
                                                                                 std::string_view portText) const {
    auto port = DuskwayConfiguration::textPort(portText);
    if (!port) return refused(port.error());
    return save(host, static_cast<std::int64_t>(*port));
}

Expected<void, HostUpstreamPreferences::SaveError> HostUpstreamPreferences::save(std::string_view host,
                                                                                 std::int64_t port) const {
    // The port goes to the parser at its full 64-bit width; narrowed here first, 65589 would turn
    // into 53 and pass.
    const PropertyValue::Dict value{{"upstreamHost", std::string(host)}, {"upstreamPort", port}};
    auto configuration = parsed(value);
    if (!configuration) return refused(configuration.error());
    // Stores the host and port as the parser returns them, not as they were typed.
    return store({{"upstreamHost", configuration->upstreamHost()},
                  {"upstreamPort", static_cast<std::int64_t>(configuration->upstreamPort())}});
}

Expected<void, HostUpstreamPreferences::SaveError> HostUpstreamPreferences::save(
    std::string_view torUpstreams, std::string_view directHost, std::string_view directPort,
    DuskwayConfiguration::RoutingMode routingMode) const {
    PropertyValue::List pieces;
    for (auto& piece : listEntries(torUpstreams)) pieces.emplace_back(std::move(piece));
    PropertyValue::Dict value{{"torUpstreams", std::move(pieces)}, {"routingMode", std::string(rawValue(routingMode))}};
    // One filled field is enough to require both: a host without a port is refused by textPort,
    // and a port without a host goes to the parser with an empty host. With both empty the keys
    // are left out, which gives the two-key form that load() accepts.
    if (!directHost.empty() || !directPort.empty()) {
        auto port = DuskwayConfiguration::textPort(directPort);
        if (!port) return refused(port.error());
        value.insert_or_assign("directUpstreamHost", std::string(directHost));
        value.insert_or_assign("directUpstreamPort", static_cast<std::int64_t>(*port));
    }
    auto configuration = parsed(value);
    if (!configuration) return refused(configuration.error());
    // Only the list is replaced by the parser's form of it; the routing mode and the direct server
    // are stored as they were checked.
    PropertyValue::List canonical(configuration->torUpstreams().begin(), configuration->torUpstreams().end());
    value.insert_or_assign("torUpstreams", std::move(canonical));
    return store(std::move(value));
}

Expected<void, HostUpstreamPreferences::SaveError> HostUpstreamPreferences::store(PropertyValue::Dict value) const {
    // The whole dictionary goes under one key, so switching between the forms leaves no keys of
    // the earlier form behind.
    auto stored = defaults_.set(storageKey, std::move(value));
    if (!stored) return unexpected(SaveError(stored.error()));
    return {};
}

}  // namespace duskway

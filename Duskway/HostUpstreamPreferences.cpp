#include "Duskway/HostUpstreamPreferences.h"

#include <array>
#include <set>
#include <string>
#include <vector>

namespace duskway {

namespace {

using platform::PropertyValue;
using KeySet = std::set<std::string, std::less<>>;

const std::array<KeySet, 3>& acceptedKeySets() {
    static const std::array<KeySet, 3> sets{
        KeySet{"upstreamHost", "upstreamPort"},
        KeySet{"torUpstreams", "routingMode"},
        KeySet{"torUpstreams", "routingMode", "directUpstreamHost", "directUpstreamPort"},
    };
    return sets;
}

bool hasAcceptedKeys(const PropertyValue::Dict& dict) {
    KeySet keys;
    for (const auto& [key, value] : dict) keys.insert(key);
    for (const auto& accepted : acceptedKeySets()) {
        if (keys == accepted) return true;
    }
    return false;
}

bool isSeparator(char c) {
    return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

Unexpected<HostUpstreamPreferences::SaveError> refused(DuskwayConfiguration::ValidationError error) {
    return unexpected(HostUpstreamPreferences::SaveError(error));
}

}  // namespace

std::vector<std::string> HostUpstreamPreferences::listEntries(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || isSeparator(text[i])) {
            if (i > start) pieces.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return pieces;
}

std::string HostUpstreamPreferences::torListEntry(std::string_view host) {
    const bool ipv6 = host.find(':') != std::string_view::npos;
    return (ipv6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::string(dnsPortText);
}

std::string HostUpstreamPreferences::torListHost(std::string_view entry) {
    const std::string suffix = ":" + std::string(dnsPortText);
    if (!entry.ends_with(suffix)) return std::string(entry);
    entry.remove_suffix(suffix.size());
    if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
    return std::string(entry);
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
    auto configuration = DuskwayConfiguration::make(dict);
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
    const PropertyValue::Dict value{{"upstreamHost", std::string(host)}, {"upstreamPort", port}};
    auto configuration = DuskwayConfiguration::make(&value);
    if (!configuration) return refused(configuration.error());
    return store({{"upstreamHost", configuration->upstreamHost()},
                  {"upstreamPort", static_cast<std::int64_t>(configuration->upstreamPort())}});
}

Expected<void, HostUpstreamPreferences::SaveError> HostUpstreamPreferences::save(
    std::string_view torUpstreams, std::string_view directHost, std::string_view directPort,
    DuskwayConfiguration::RoutingMode routingMode) const {
    PropertyValue::List pieces;
    for (auto& piece : listEntries(torUpstreams)) pieces.emplace_back(std::move(piece));
    PropertyValue::Dict value{{"torUpstreams", std::move(pieces)}, {"routingMode", std::string(rawValue(routingMode))}};
    if (!directHost.empty() || !directPort.empty()) {
        auto port = DuskwayConfiguration::textPort(directPort);
        if (!port) return refused(port.error());
        value.insert_or_assign("directUpstreamHost", std::string(directHost));
        value.insert_or_assign("directUpstreamPort", static_cast<std::int64_t>(*port));
    }
    auto configuration = DuskwayConfiguration::make(&value);
    if (!configuration) return refused(configuration.error());
    PropertyValue::List canonical(configuration->torUpstreams().begin(), configuration->torUpstreams().end());
    value.insert_or_assign("torUpstreams", std::move(canonical));
    return store(std::move(value));
}

Expected<void, HostUpstreamPreferences::SaveError> HostUpstreamPreferences::store(PropertyValue::Dict value) const {
    auto stored = defaults_.set(storageKey, std::move(value));
    if (!stored) return unexpected(SaveError(stored.error()));
    return {};
}

}  // namespace duskway

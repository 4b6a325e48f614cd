#pragma once
// The user's DNS-server choice, kept on the host side in the user defaults
// under one key, apart from the machine's DNS-proxy preference: saving here
// never changes forwarding. Every value is checked by the shared configuration
// parser before it is stored and again when it is loaded, so a stored value is
// only ever used as a validated DuskwayConfiguration.
//
// Holds a reference to the defaults, which must outlive it; no state of its
// own. The application calls it on the main thread.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/Foundation/FoundationError.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/DuskwayConfiguration.h"
#include "base/expected.h"

namespace duskway {

class HostUpstreamPreferences {
public:
    static constexpr std::string_view storageKey = "HostUpstreamPreferences.upstream";

    struct Load {
        enum class Kind { valid, absent, invalid };
        Kind kind = Kind::absent;
        std::optional<DuskwayConfiguration> configuration;  // for valid only

        static Load valid(DuskwayConfiguration configuration) { return {Kind::valid, std::move(configuration)}; }
        static Load absent() { return {Kind::absent, std::nullopt}; }
        static Load invalid() { return {Kind::invalid, std::nullopt}; }
        friend bool operator==(const Load&, const Load&) = default;
    };

    // A refused value, or a value that could not be written to the defaults file.
    using SaveError = std::variant<DuskwayConfiguration::ValidationError, platform::FoundationError>;

    explicit HostUpstreamPreferences(platform::UserDefaults& defaults) : defaults_(defaults) {}

    // Something stored that cannot be read, is not one of the three accepted key
    // sets, or is refused by the parser loads as invalid; it is never repaired.
    // Besides the parser's rules, the direct server (the single server, or the
    // list's direct one) must not be a link-local address: nothing could say
    // on which link it is.
    Load load() const;

    // The single-server form. The port text must be ASCII digits, 1 to 65535.
    // A save that fails writes nothing: the stored value stays as it was.
    Expected<void, SaveError> save(std::string_view host, std::string_view portText) const;
    Expected<void, SaveError> save(std::string_view host, std::int64_t port) const;
    // The Tor-list forms: the list text is split at ASCII whitespace and commas;
    // the direct server is added when either of its fields is not empty.
    Expected<void, SaveError> save(
        std::string_view torUpstreams, std::string_view directHost, std::string_view directPort,
        DuskwayConfiguration::RoutingMode routingMode = DuskwayConfiguration::RoutingMode::strict) const;

    // The entries of a list text as the Tor-list save splits it.
    static std::vector<std::string> listEntries(std::string_view text);

    // Every DNS server is reached on this port; the user never types it.
    static constexpr std::string_view dnsPortText = "53";
    // A list entry as it is saved: the typed host on the DNS port, an IPv6
    // address in brackets; and back, the host as the window shows it (an entry
    // on another port stays as it is).
    static std::string torListEntry(std::string_view host);
    static std::string torListHost(std::string_view entry);
    // An entry as a message quotes it, escaped (see text::escaped) and, when
    // longer than quotedEntryCharacters, cut there with an ellipsis, so that a
    // pasted page of text does not push the window's controls away.
    static constexpr std::size_t quotedEntryCharacters = 40;
    static std::string quotedEntry(std::string_view entry);

private:
    Expected<void, SaveError> store(platform::PropertyValue::Dict value) const;

    platform::UserDefaults& defaults_;
};

}  // namespace duskway

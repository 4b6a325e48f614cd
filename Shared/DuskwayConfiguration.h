#pragma once
// The provider configuration: the DNS-proxy preference's provider configuration
// dictionary, validated. The host checks what a user typed with it before saving;
// the extension reads it when the proxy starts. A pure function of its input.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/PropertyValue.h"
#include "base/expected.h"

namespace duskway {

class DuskwayConfiguration {
public:
    enum class RoutingMode { enabled, strict };

    enum class ValidationError {
        missingConfiguration,
        invalidHost,
        invalidPort,
        invalidRoutingMode,
        invalidTorUpstreams,
        missingDirectUpstream,
    };

    using Dict = platform::PropertyValue::Dict;

    // Reads the dictionary (nullptr: there is none). The first failing check decides the
    // error: missing dictionary, routing mode, missing direct upstream, direct host,
    // direct port, then the Tor list (its kind and size, each entry, duplicates).
    static Expected<DuskwayConfiguration, ValidationError> make(const Dict* providerConfiguration);
    static Expected<DuskwayConfiguration, ValidationError> make(const std::optional<Dict>& providerConfiguration) {
        return make(providerConfiguration ? &*providerConfiguration : nullptr);
    }

    // A port that a person typed: ASCII digits only (leading zeros allowed), 1 to 65535.
    static Expected<std::uint16_t, ValidationError> textPort(std::string_view text);

    // The direct upstream's host as given (never bracketed) and port; "" and 0 without one.
    const std::string& upstreamHost() const noexcept { return upstreamHost_; }
    std::uint16_t upstreamPort() const noexcept { return upstreamPort_; }
    // 1 to 16 canonical "host:port" entries, IPv6 hosts in brackets.
    const std::vector<std::string>& torUpstreams() const noexcept { return torUpstreams_; }
    // "host:port" of the numeric direct upstream, IPv6 in brackets; absent without one.
    const std::optional<std::string>& directUpstream() const noexcept { return directUpstream_; }
    RoutingMode routingMode() const noexcept { return routingMode_; }

    friend bool operator==(const DuskwayConfiguration&, const DuskwayConfiguration&) = default;

private:
    DuskwayConfiguration() = default;

    static Expected<void, ValidationError> validateNumericHost(std::string_view host);
    static Expected<std::uint16_t, ValidationError> port(const platform::PropertyValue* value);
    static std::string endpoint(std::string_view host, std::uint16_t port);
    static Expected<std::string, ValidationError> canonicalTorEndpoint(std::string_view entry);
    static Expected<std::vector<std::string>, ValidationError> torList(const platform::PropertyValue& value);

    std::string upstreamHost_;
    std::uint16_t upstreamPort_ = 0;
    std::vector<std::string> torUpstreams_;
    std::optional<std::string> directUpstream_;
    RoutingMode routingMode_ = RoutingMode::enabled;
};

// "enabled", "strict".
std::string_view rawValue(DuskwayConfiguration::RoutingMode mode) noexcept;
std::optional<DuskwayConfiguration::RoutingMode> routingModeFromRawValue(std::string_view raw) noexcept;

// The case's name, e.g. "invalidHost".
std::string_view rawValue(DuskwayConfiguration::ValidationError error) noexcept;
std::optional<DuskwayConfiguration::ValidationError> validationErrorFromRawValue(std::string_view raw) noexcept;
// The text meant for people.
std::string_view errorDescription(DuskwayConfiguration::ValidationError error) noexcept;

}  // namespace duskway

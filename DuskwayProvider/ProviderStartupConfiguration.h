#pragma once
// The start options of the proxy, as the system passes them: the provider
// configuration dictionary itself, or one entry wrapping it. Options that carry
// a retired key are refused; the accepted dictionary is validated by the shared
// configuration parser, whose errors pass through unchanged.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Platform/Foundation/PropertyValue.h"
#include "Shared/DuskwayConfiguration.h"
#include "base/expected.h"

namespace duskway {

struct ProviderStartupConfiguration {
    enum class ValidationError {
        // The options have neither shape.
        unsupportedEnvelope,
        // The parsed dictionary contains a retired key.
        retiredOption,
    };

    // Either our own refusal or the shared parser's, as it gave it.
    using Error = std::variant<DuskwayConfiguration::ValidationError, ValidationError>;
    using Dict = platform::PropertyValue::Dict;

    static constexpr std::string_view directSource = "direct";
    static constexpr std::string_view envelopeSource = "single-dictionary-envelope";

    DuskwayConfiguration configuration;
    // The dictionary that was parsed: the options, or the one nested inside them.
    Dict values;
    // directSource or envelopeSource.
    std::string source;

    // `options` is nullptr when the system passed none. Only the presence of a
    // key decides the shape, never its value; nothing is logged.
    static Expected<ProviderStartupConfiguration, Error> make(const Dict* options);
    static Expected<ProviderStartupConfiguration, Error> make(const std::optional<Dict>& options) {
        return make(options ? &*options : nullptr);
    }
};

// "unsupportedEnvelope", "retiredOption".
std::string_view rawValue(ProviderStartupConfiguration::ValidationError error) noexcept;

}  // namespace duskway

/*
 * Finds the configuration dictionary in the start options and turns it into a checked
 * configuration. make() first picks the dictionary by its shape, then refuses retired keys in it,
 * and only then calls the shared parser, so a retired key wins over a parser error.
 */
#include "DuskwayProvider/ProviderStartupConfiguration.h"

#include <array>

namespace duskway {

namespace {

using Dict = ProviderStartupConfiguration::Dict;
using StartupError = ProviderStartupConfiguration::ValidationError;

// One of these at the top level is enough to choose the direct shape; missing ones are left to the
// parser.
constexpr std::array<std::string_view, 3> directKeys{"upstreamHost", "upstreamPort", "routingMode"};
// Keys of option sets that are no longer supported; their presence alone refuses the options.
constexpr std::array<std::string_view, 3> retiredKeys{"kilnDNSProbe", "torcoreDNSProbe", "probeExpiresAt"};

template <std::size_t N>
bool containsAny(const Dict& dict, const std::array<std::string_view, N>& keys) {
    for (const auto key : keys) {
        if (dict.find(key) != dict.end()) return true;
    }
    return false;
}

}  // namespace

Expected<ProviderStartupConfiguration, ProviderStartupConfiguration::Error> ProviderStartupConfiguration::make(
    const Dict* options) {
    if (options == nullptr) return unexpected(Error{DuskwayConfiguration::ValidationError::missingConfiguration});

    const Dict* values = nullptr;
    std::string_view source;
    // Retired keys count here too, so options holding nothing else are refused as retiredOption
    // rather than unsupportedEnvelope. This test precedes the envelope test: a lone upstreamHost
    // entry whose value is a dictionary is still direct.
    if (containsAny(*options, directKeys) || containsAny(*options, retiredKeys)) {
        values = options;
        source = directSource;
    } else if (options->size() == 1 && options->begin()->second.dict() != nullptr) {
        // The nested dictionary is taken as it is, never unwrapped further.
        values = options->begin()->second.dict();
        source = envelopeSource;
    } else {
        return unexpected(Error{StartupError::unsupportedEnvelope});
    }

    // Looks at the chosen dictionary, which also catches a retired key inside an envelope.
    if (containsAny(*values, retiredKeys)) return unexpected(Error{StartupError::retiredOption});
    auto configuration = DuskwayConfiguration::make(values);
    if (!configuration) return unexpected(Error{configuration.error()});
    return ProviderStartupConfiguration{std::move(configuration).value(), *values, std::string(source)};
}

std::string_view rawValue(ProviderStartupConfiguration::ValidationError error) noexcept {
    switch (error) {
        case ProviderStartupConfiguration::ValidationError::unsupportedEnvelope: return "unsupportedEnvelope";
        case ProviderStartupConfiguration::ValidationError::retiredOption: return "retiredOption";
    }
    // Reached only by a value outside the enumerators.
    return "unsupportedEnvelope";
}

}  // namespace duskway

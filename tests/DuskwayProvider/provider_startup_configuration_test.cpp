/*
 * Checks how ProviderStartupConfiguration::make turns start options into a provider configuration
 * or refuses them. Small builders make the option dictionaries, and two tables run them through
 * make: accepted rows compare the dictionary used, its source label and the parsed configuration,
 * refused rows the exact error. Together the rows fix two shapes, a dictionary with a direct key
 * at its top or a single entry that wraps a dictionary.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "DuskwayProvider/ProviderStartupConfiguration.h"

using duskway::DuskwayConfiguration;
using duskway::ProviderStartupConfiguration;
using Dict = platform::PropertyValue::Dict;
using Error = ProviderStartupConfiguration::Error;
using StartupError = ProviderStartupConfiguration::ValidationError;
using ConfigError = DuskwayConfiguration::ValidationError;

namespace provider_startup_configuration_test {

Dict validDirect() { return Dict{{"upstreamHost", "192.0.2.53"}, {"upstreamPort", 53}}; }

// The direct server stands under directUpstreamHost and directUpstreamPort here, so a test must
// add routingMode or wrap the whole in one entry to have it accepted.
Dict torListForm() {
    return Dict{{"torUpstreams", platform::PropertyValue::List{"192.0.2.10:53", "[2001:db8::10]:53"}},
                {"directUpstreamHost", "192.0.2.53"},
                {"directUpstreamPort", 5353}};
}

// Works on its own copy, so the caller's dictionary stays as it was. A key already there is
// replaced: upstreamPort 53 becomes the text "53" in one refused row.
Dict with(Dict dict, const std::string& key, platform::PropertyValue value) {
    dict.insert_or_assign(key, std::move(value));
    return dict;
}

TEST(ProviderStartupConfiguration, AcceptedShapes) {
    struct Case {
        const char* name;
        Dict options;
        // The dictionary make should have parsed: the options themselves when direct, the inner
        // one when wrapped.
        Dict parsed;
        std::string_view source;
        std::string upstreamHost;
    };
    const Case cases[] = {
        {"host and port only", validDirect(), validDirect(), "direct", "192.0.2.53"},
        {"one entry wrapping the dictionary", Dict{{"configuration", validDirect()}}, validDirect(),
         "single-dictionary-envelope", "192.0.2.53"},
        {"Tor list form with routingMode", with(torListForm(), "routingMode", "enabled"),
         with(torListForm(), "routingMode", "enabled"), "direct", "192.0.2.53"},
        {"wrapped Tor list form", Dict{{"x", torListForm()}}, torListForm(), "single-dictionary-envelope",
         "192.0.2.53"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = ProviderStartupConfiguration::make(c.options);
        ASSERT_TRUE(made.has_value());
        EXPECT_EQ(made->values, c.parsed);
        EXPECT_EQ(made->source, c.source);
        // The expected configuration comes from the shared parser on the same dictionary; the
        // literal host checked next does not depend on that parser agreeing with itself.
        EXPECT_EQ(made->configuration, DuskwayConfiguration::make(&c.parsed).value());
        EXPECT_EQ(made->configuration.upstreamHost(), c.upstreamHost);
    }
}

TEST(ProviderStartupConfiguration, RefusedOptions) {
    struct Case {
        const char* name;
        std::optional<Dict> options;
        // Takes values of both enums, so a row also tells a refused shape or key from a value the
        // shared parser refused.
        Error error;
    };
    // A retired key outranks the shape check: kilnDNSProbe alone is a single entry that holds no
    // dictionary, yet gives retiredOption and not unsupportedEnvelope.
    const Case cases[] = {
        {"no options", std::nullopt, ConfigError::missingConfiguration},
        {"retired key beside valid keys", with(validDirect(), "probeExpiresAt", 0), StartupError::retiredOption},
        {"retired key alone makes the shape direct", Dict{{"kilnDNSProbe", true}}, StartupError::retiredOption},
        {"retired key inside the envelope", Dict{{"c", with(validDirect(), "torcoreDNSProbe", "x")}},
         StartupError::retiredOption},
        {"single entry that is not a dictionary", Dict{{"configuration", "text"}}, StartupError::unsupportedEnvelope},
        {"no entries", Dict{}, StartupError::unsupportedEnvelope},
        {"two unknown keys", Dict{{"a", 1}, {"b", 2}}, StartupError::unsupportedEnvelope},
        {"two dictionaries", Dict{{"a", validDirect()}, {"b", validDirect()}}, StartupError::unsupportedEnvelope},
        // None of its three keys is a direct key, so it is no shape at all.
        {"Tor list form without routingMode", torListForm(), StartupError::unsupportedEnvelope},
        // Presence decides the shape; the values are the shared parser's concern.
        {"direct key with a wrong value", with(validDirect(), "routingMode", "fast"), ConfigError::invalidRoutingMode},
        {"port given as text", with(validDirect(), "upstreamPort", "53"), ConfigError::invalidPort},
        {"loopback host", with(validDirect(), "upstreamHost", "127.0.0.1"), ConfigError::invalidHost},
        {"direct key holding a dictionary", Dict{{"upstreamHost", validDirect()}}, ConfigError::invalidHost},
        // The nested dictionary is not unwrapped again.
        {"envelope inside an envelope", Dict{{"a", Dict{{"b", validDirect()}}}}, ConfigError::invalidHost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = ProviderStartupConfiguration::make(c.options);
        // Ends the test at a wrongly accepted row, since error() has a meaning only after a
        // refusal.
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error(), c.error);
    }
}

TEST(ProviderStartupConfiguration, RawValuesAreTheCaseNames) {
    EXPECT_EQ(duskway::rawValue(StartupError::unsupportedEnvelope), "unsupportedEnvelope");
    EXPECT_EQ(duskway::rawValue(StartupError::retiredOption), "retiredOption");
}

}  // namespace provider_startup_configuration_test

/*
 * Turns a DNS-proxy preference into property-list text and back, and words its errors for the log.
 * Encoding collects the set fields in a dictionary and hands that to the serializer; decoding
 * parses the text, then checks the version, the enabled flag, the provider part and the
 * description in that order. The first failure ends the call with an error value, so a caller gets
 * either a whole preference or none. Serializer errors are mapped to this module's own kinds on
 * the way out. Nothing here touches the disk or keeps state between calls.
 */
#include "Platform/NetworkExtension/DNSProxyPreference.h"

#include <cstring>

#include <fmt/format.h>

#include "Platform/Foundation/PropertyListSerialization.h"

namespace platform {
namespace {

using duskway::Expected;
using duskway::unexpected;

// Both directions use these keys, so changing one breaks files already saved: a renamed required
// key makes them malformed, while a renamed optional key is silently read as absent.
constexpr std::string_view kVersion = "version";
constexpr std::string_view kEnabled = "enabled";
constexpr std::string_view kProviderProtocol = "providerProtocol";
constexpr std::string_view kBundleIdentifier = "providerBundleIdentifier";
constexpr std::string_view kConfiguration = "providerConfiguration";
constexpr std::string_view kDescription = "localizedDescription";

const char* kindName(DNSProxyPreferenceError::Kind kind) noexcept {
    switch (kind) {
        case DNSProxyPreferenceError::Kind::untrusted: return "untrusted";
        case DNSProxyPreferenceError::Kind::fileAccess: return "file-access";
        case DNSProxyPreferenceError::Kind::tooLarge: return "too-large";
        case DNSProxyPreferenceError::Kind::malformed: return "malformed";
        case DNSProxyPreferenceError::Kind::unsupportedValue: return "unsupported-value";
        case DNSProxyPreferenceError::Kind::lockTimeout: return "lock-timeout";
        case DNSProxyPreferenceError::Kind::notAuthorized: return "not-authorized";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers
    // that warn about unhandled enumerators can point out a new kind.
    return "unknown";
}

DNSProxyPreferenceError malformed(std::string detail) {
    return DNSProxyPreferenceError{DNSProxyPreferenceError::Kind::malformed, 0, std::move(detail)};
}

DNSProxyPreferenceError fromFoundation(const FoundationError& error) {
    switch (error.code) {
        // The detail stays empty, so the log text is just "too-large".
        case FoundationError::Code::tooLarge: return {DNSProxyPreferenceError::Kind::tooLarge, 0, {}};
        case FoundationError::Code::unsupportedValue:
            return {DNSProxyPreferenceError::Kind::unsupportedValue, 0, describe(error)};
        // The kind is named once; the detail says only where the parser stopped, when it knows.
        case FoundationError::Code::malformed: return malformed(describeStop(error));
        // Any other code also counts as malformed, with the full description kept because the kind
        // alone would hide the cause.
        default: return malformed(describe(error));
    }
}

// An optional text entry: absent is fine, any other kind is not.
Expected<std::optional<std::string>, DNSProxyPreferenceError> optionalText(const PropertyValue& dict,
                                                                           std::string_view key) {
    const auto* value = dict.find(key);
    if (value == nullptr) return std::optional<std::string>{};
    if (value->text() == nullptr) return unexpected(malformed(fmt::format("{} is not text", key)));
    return std::optional<std::string>(*value->text());
}

// An absent entry gives no protocol, while an empty dictionary gives a protocol with both fields
// unset. encode() keeps the same distinction by writing the dictionary even when it is empty.
Expected<std::optional<NEDNSProxyProviderProtocol>, DNSProxyPreferenceError> decodeProtocol(const PropertyValue& root) {
    const auto* value = root.find(kProviderProtocol);
    if (value == nullptr) return std::optional<NEDNSProxyProviderProtocol>{};
    if (value->dict() == nullptr) return unexpected(malformed("providerProtocol is not a dictionary"));
    NEDNSProxyProviderProtocol decoded;
    auto identifier = optionalText(*value, kBundleIdentifier);
    if (!identifier) return unexpected(identifier.error());
    decoded.providerBundleIdentifier = std::move(*identifier);
    if (const auto* configuration = value->find(kConfiguration)) {
        if (configuration->dict() == nullptr) return unexpected(malformed("providerConfiguration is not a dictionary"));
        decoded.providerConfiguration = *configuration->dict();
    }
    return std::optional<NEDNSProxyProviderProtocol>(std::move(decoded));
}

}  // namespace

// Detail and system error are each added only when set: fileAccess with detail "read" and EIO
// gives "file-access (read) (Input/output error)" on Linux.
std::string describe(const DNSProxyPreferenceError& error) {
    std::string text = kindName(error.kind);
    if (!error.detail.empty()) text += fmt::format(" ({})", error.detail);
    if (error.systemError != 0) text += fmt::format(" ({})", std::strerror(error.systemError));
    return text;
}

Expected<std::string, DNSProxyPreferenceError> DNSProxyPreferenceCoding::encode(const DNSProxyPreference& preference) {
    PropertyValue::Dict root;
    root.emplace(kVersion, version);
    root.emplace(kEnabled, preference.isEnabled);
    if (preference.providerProtocol) {
        PropertyValue::Dict provider;
        if (preference.providerProtocol->providerBundleIdentifier) {
            provider.emplace(kBundleIdentifier, *preference.providerProtocol->providerBundleIdentifier);
        }
        if (preference.providerProtocol->providerConfiguration) {
            provider.emplace(kConfiguration, *preference.providerProtocol->providerConfiguration);
        }
        root.emplace(kProviderProtocol, std::move(provider));
    }
    // Unset optionals are left out rather than written as empty values, which lets decode() tell
    // unset from empty text.
    if (preference.localizedDescription) root.emplace(kDescription, *preference.localizedDescription);
    auto text = PropertyListSerialization::data(PropertyValue(std::move(root)));
    if (!text) return unexpected(fromFoundation(text.error()));
    return std::move(*text);
}

Expected<DNSProxyPreference, DNSProxyPreferenceError> DNSProxyPreferenceCoding::decode(std::string_view text) {
    auto parsed = PropertyListSerialization::propertyList(text);
    if (!parsed) return unexpected(fromFoundation(parsed.error()));
    if (parsed->dict() == nullptr) return unexpected(malformed("not a dictionary"));
    const auto* versionValue = parsed->find(kVersion);
    // The null checks must come before the dereference. A missing version, one that is not an
    // Integer and any number but 1 all end here, before other fields are judged by this version's
    // rules.
    if (versionValue == nullptr || versionValue->integer() == nullptr || *versionValue->integer() != version) {
        return unexpected(malformed("unknown version"));
    }
    const auto* enabled = parsed->find(kEnabled);
    // Unlike the optional entries, this one is required: a missing flag is an error and does not
    // fall back to the struct's default of false.
    if (enabled == nullptr || enabled->boolean() == nullptr) return unexpected(malformed("enabled is not a Boolean"));

    DNSProxyPreference preference;
    preference.isEnabled = *enabled->boolean();
    auto provider = decodeProtocol(*parsed);
    if (!provider) return unexpected(provider.error());
    preference.providerProtocol = std::move(*provider);
    // Keys other than the six above are never looked at, so they cause no error, but they are lost
    // once the decoded preference is encoded again.
    auto description = optionalText(*parsed, kDescription);
    if (!description) return unexpected(description.error());
    preference.localizedDescription = std::move(*description);
    return preference;
}

}  // namespace platform

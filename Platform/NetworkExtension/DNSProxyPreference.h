#pragma once
// The machine's DNS-proxy preference: which provider the system runs as the DNS
// proxy, whether it is switched on, and the configuration handed to the provider
// as its start options. The host writes it, the system side of the extension
// reads it; both go through DNSProxyPreferenceStore.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/PropertyValue.h"
#include "base/expected.h"

namespace platform {

// The provider part of the preference.
struct NEDNSProxyProviderProtocol {
    std::optional<std::string> providerBundleIdentifier;
    std::optional<PropertyValue::Dict> providerConfiguration;

    friend bool operator==(const NEDNSProxyProviderProtocol&, const NEDNSProxyProviderProtocol&) = default;
};

// One saved preference, as the DNS-proxy manager holds it.
struct DNSProxyPreference {
    bool isEnabled = false;
    std::optional<NEDNSProxyProviderProtocol> providerProtocol;
    std::optional<std::string> localizedDescription;

    friend bool operator==(const DNSProxyPreference&, const DNSProxyPreference&) = default;
};

struct DNSProxyPreferenceError {
    enum class Kind {
        untrusted,         // the file or its folder has a foreign owner, is writable by others, or is no plain entry
        fileAccess,        // a system call on the file or folder failed (see systemError)
        tooLarge,          // the file passes the size limit
        malformed,         // the text is not a preference of a version this code reads
        unsupportedValue,  // a value the file cannot carry (text that is not UTF-8, a Real that is not finite)
        lockTimeout,       // another writer held the store past the deadline
        notAuthorized,     // the privileged writer was not authorized: refused, or its prompt dismissed
    };
    Kind kind;
    int systemError = 0;  // errno of a failed system call, else 0
    std::string detail;   // what was refused, for the log

    friend bool operator==(const DNSProxyPreferenceError&, const DNSProxyPreferenceError&) = default;
};

// A short text for the log, e.g. "untrusted (folder writable by group or others)".
std::string describe(const DNSProxyPreferenceError& error);

// The file's text and back. The text keeps every value's kind, so a port written as
// an Integer is read as an Integer.
struct DNSProxyPreferenceCoding {
    static constexpr std::int64_t version = 1;
    static duskway::Expected<std::string, DNSProxyPreferenceError> encode(const DNSProxyPreference& preference);
    static duskway::Expected<DNSProxyPreference, DNSProxyPreferenceError> decode(std::string_view text);
};

}  // namespace platform

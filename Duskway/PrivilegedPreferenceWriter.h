#pragma once
// The host's way to write the machine's DNS-proxy preference without root's
// rights: it runs the preference writer helper through pkexec (the active local
// session may do so without a password, under the helper's polkit action) and
// reads its exit status back as the store's failure kinds; a refused or
// dismissed authorization is `notAuthorized`, never a file-access failure.
//
// The launcher and helper are fixed absolute paths (build settings), run
// without a shell; the record travels as one argument. Each call blocks its
// thread (the preference manager's queue) until the helper ends, at most
// `timeoutSeconds`; a helper still running then is killed.

#include <filesystem>
#include <string>

#include "Platform/NetworkExtension/NEDNSProxyManager.h"

namespace duskway {

class PrivilegedPreferenceWriter final : public platform::NEDNSProxyManager::PrivilegedWriter {
public:
    static constexpr std::string_view defaultLauncher = "/usr/bin/pkexec";
    static constexpr double defaultTimeoutSeconds = 120.0;  // room for an authentication dialog
    // pkexec's own statuses: the prompt was dismissed (or, in some releases,
    // the request refused); authorization not obtained, or no such program.
    static constexpr int statusNotAuthorized = 126;
    static constexpr int statusNotFound = 127;

    static std::filesystem::path installedHelper();

    explicit PrivilegedPreferenceWriter(std::filesystem::path launcher = std::filesystem::path(defaultLauncher),
                                        std::filesystem::path helper = installedHelper(),
                                        double timeoutSeconds = defaultTimeoutSeconds);

    Expected<void, platform::DNSProxyPreferenceError> save(
        const platform::DNSProxyPreference& preference) const override;
    Expected<void, platform::DNSProxyPreferenceError> remove() const override;

private:
    Expected<void, platform::DNSProxyPreferenceError> runHelper(std::vector<std::string> arguments) const;

    std::filesystem::path launcher_;
    std::filesystem::path helper_;
    double timeoutSeconds_;
};

}  // namespace duskway

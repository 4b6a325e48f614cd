#pragma once
// The privileged helper that writes the machine's DNS-proxy preference for an
// unprivileged host. It runs as root (started through pkexec under its own
// polkit action) and does exactly one thing per run: save one validated
// preference record naming this application's provider, or remove the saved
// record, and nothing else. Everything it is given comes from an unprivileged
// caller and is checked before the store is touched; a record of another
// provider is neither written nor overwritten nor removed.
//
// Command line: "save <record>" (the record's text as DNSProxyPreferenceCoding
// writes it) or "remove". The exit status says what happened; on a failure one
// line goes to standard error.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/NetworkExtension/DNSProxyPreference.h"
#include "Platform/NetworkExtension/DNSProxyPreferenceStore.h"
#include "base/expected.h"

namespace duskway {

struct PreferenceWriterHelper {
    static constexpr std::string_view ownProviderIdentifier = "io.ombrix.duskway.dnsproxy";
    // A preference is a few hundred bytes; anything near this is not one.
    static constexpr std::size_t maximumRecordBytes = 64 * 1024;

    // Exit statuses. A store failure of kind k exits with statusStoreFailure + k.
    static constexpr int statusDone = 0;
    static constexpr int statusUsage = 64;
    static constexpr int statusRefused = 65;
    static constexpr int statusFailed = 70;  // the run itself failed (an unexpected error)
    static constexpr int statusStoreFailure = 80;
    static constexpr int statusStoreFailureLast = statusStoreFailure + 5;

    // The record it may write: decodes, names this application's provider when
    // it names one, is enabled only with a provider, and carries a configuration
    // only if the shared parser accepts it. The error says what was refused.
    static Expected<platform::DNSProxyPreference, std::string> validateRecord(std::string_view text);

    // The folder it writes: $DUSKWAY_SYSTEM_ROOT is honoured only when it was not
    // started through pkexec (run directly by root, as tests do); otherwise the
    // system default, whatever the caller's environment said.
    static std::filesystem::path systemRoot(const char* pkexecUid, const std::filesystem::path& environmentRoot);

    // One run: the arguments after the program name; `message` gets the line to
    // print on failure. Returns the exit status.
    static int run(const std::vector<std::string>& arguments, const platform::DNSProxyPreferenceStore& store,
                   std::string& message);
};

}  // namespace duskway

#pragma once
// The status channel's namespace: the identity review that both programs run before
// they listen or connect, its failures and their classification words for the log.
// The review proves, offline, that both bundles are the genuine pair and that the
// running program is the very sealed code of its own role. No state; callable from
// any thread; a review blocks its caller for its file-system and signature work.
// Log lines carry only the stage and classification words, never an operation
// text, a status or an entitlement name.

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "Platform/Log/Log.h"
#include "Platform/Security/CodeSigningApi.h"
#include "Shared/ProviderStatusChannel.h"
#include "base/expected.h"

namespace duskway {

class ProviderStatusTransport {
public:
    ProviderStatusTransport() = delete;

    // The extension's listener and its books (ProviderStatusListener.h,
    // ProviderStatusAdmission.h), and the host's client (ProviderStatusClient.h).
    class Listener;
    class Client;
    class Admission;
    class PeerDiagnostics;

    enum class Failure { ownIdentityMismatch, invalidBuild, installationPairMismatch };

    // Any error that is neither failure type (an XPC or set-up error).
    struct OtherError {
        std::string description;
        friend bool operator==(const OtherError&, const OtherError&) = default;
    };
    using Error = std::variant<ProviderStatusChannel::Failure, Failure, OtherError>;

    // The four stages: artifact, installation pair (extension role only), own artifact
    // and running identity. `isProvider` is the running program's role; the extension
    // passes host(containing:) of its own bundle and its own bundle, the host its own
    // bundle and provider(in:) of it.
    static Expected<void, Error> review(const std::filesystem::path& host, const std::filesystem::path& provider,
                                        bool isProvider,
                                        const platform::CodeSigningApi& api = platform::SecurityFramework::shared());

    // Passes when `embedded` holds at least one byte and `relocated` equals it.
    static Expected<void, Failure> requireInstallationPair(std::span<const std::uint8_t> embedded,
                                                           std::span<const std::uint8_t> relocated);

    static std::string_view diagnosticClassification(const Error& error);

    // After the review hook, hands `operation` to `schedule` once.
    static Expected<void, Error> scheduleStart(const std::function<void(std::function<void()>)>& schedule,
                                               std::function<void()> operation);

private:
    // Subsystem "io.ombrix.duskway", category "StatusTransport"; shared with the
    // channel's listener and client.
    static const platform::Logger& log();
};

}  // namespace duskway

#pragma once
// What both ends of the status channel know about each other: the listener's
// service name, the two fixed requirement texts (pins) of the host application and
// the extension, and the offline review of both bundles on disk. A bundle counts as
// its role only when its seal chains to the pinned anchor, satisfies the role's pin,
// names the role's identifier and the build's team, and carries exactly the role's
// entitlements with the hardened runtime. No state: every review checks the bundles
// again. Callable from any thread at once; a review blocks for its file work.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Security/CodeSigningApi.h"
#include "base/expected.h"

namespace duskway {

class ProviderStatusChannel {
public:
    ProviderStatusChannel() = delete;

    static constexpr std::string_view hostBundleIdentifier = "io.ombrix.duskway";
    static constexpr std::string_view providerBundleIdentifier = "io.ombrix.duskway.dnsproxy";
    // Every architecture (1), strict (16), no network access (2^29).
    static constexpr platform::SecCSFlags offlineValidationFlags = 536870929;
    static_assert(offlineValidationFlags == (platform::kSecCSCheckAllArchitectures | platform::kSecCSStrictValidate |
                                             platform::kSecCSNoNetworkAccess));

    // The build's signing team (a build setting, 10 upper-case letters or digits).
    static const std::string& teamIdentifier();
    static const std::string& machService();
    // Built once, on first use, by any thread.
    static const std::string& hostRequirement();
    static const std::string& providerRequirement();

    struct Failure {
        enum class Kind { security, entitlementMismatch, missingSigningEvidence };
        Kind kind = Kind::missingSigningEvidence;
        std::string operation;          // security only
        platform::OSStatus status = 0;  // security only
        std::string entitlement;        // entitlementMismatch only

        static Failure security(std::string operation, platform::OSStatus status) {
            return {Kind::security, std::move(operation), status, {}};
        }
        static Failure entitlementMismatch(std::string entitlement) {
            return {Kind::entitlementMismatch, {}, 0, std::move(entitlement)};
        }
        static Failure missingSigningEvidence() { return {}; }
        friend bool operator==(const Failure&, const Failure&) = default;
    };

    struct ArtifactEvidence {
        std::filesystem::path url;
        std::string identifier;
        std::string team;
        std::string designatedRequirement;
        std::vector<std::uint8_t> cdHash;  // never empty
        std::chrono::system_clock::time_point checkedAt;
    };

    struct ReviewedArtifacts {
        ArtifactEvidence host;
        ArtifactEvidence provider;
    };

    // A hook that always succeeds. It gates nothing and must never become a way to
    // skip a review.
    static Expected<void, Failure> requireArtifactReview() { return {}; }

    // The host bundle in the host role, then the provider bundle in the extension
    // role; the first failure ends it.
    static Expected<ReviewedArtifacts, Failure> reviewArtifacts(
        const std::filesystem::path& host, const std::filesystem::path& provider,
        const platform::CodeSigningApi& api = platform::SecurityFramework::shared());

    // The pin of a role, and its bundle identifier.
    static const std::string& requirement(bool isProvider) {
        return isProvider ? providerRequirement() : hostRequirement();
    }
    static std::string_view bundleIdentifier(bool isProvider) {
        return isProvider ? providerBundleIdentifier : hostBundleIdentifier;
    }

private:
    static Expected<ArtifactEvidence, Failure> validateArtifact(const std::filesystem::path& url, bool isProvider,
                                                                const platform::CodeSigningApi& api);
};

}  // namespace duskway

/*
 * Builds signature property dictionaries for the host and the provider and places them on a fake
 * signing API. GenuinePair::script() fills each bundle from signingInformation(), which nests the
 * dictionary from roleEntitlements(). Both builders return fresh values, so a test can alter one
 * entry without touching another bundle.
 */
#include "tests/support/IdentityReviewFixtures.h"

#include "Shared/ProviderStatusActivation.h"
#include "Shared/ProviderStatusChannel.h"

namespace duskway::testing {

using platform::PropertyValue;

PropertyValue::Dict roleEntitlements(bool isProvider, const std::string& team) {
    const std::string identifier = isProvider ? "io.ombrix.duskway.dnsproxy" : "io.ombrix.duskway";
    // For team "T" the provider's application identifier is "T.io.ombrix.duskway.dnsproxy", while
    // both roles share the group "T.io.ombrix.duskway".
    PropertyValue::Dict entitlements{
        {"com.apple.developer.team-identifier", team},
        {"com.apple.application-identifier", team + "." + identifier},
        {"com.apple.security.application-groups", PropertyValue::List{team + ".io.ombrix.duskway"}},
        {"com.apple.developer.networking.networkextension", PropertyValue::List{"dns-proxy-systemextension"}},
    };
    if (isProvider) {
        entitlements.emplace("com.apple.security.app-sandbox", true);
        entitlements.emplace("com.apple.security.network.client", true);
        entitlements.emplace("com.apple.security.network.server", true);
    } else {
        entitlements.emplace("com.apple.developer.system-extension.install", true);
    }
    return entitlements;
}

platform::SigningDictionary signingInformation(bool isProvider, std::uint8_t hashByte) {
    // One team value feeds both "teamid" and the entitlements, so the two agree.
    const std::string& team = ProviderStatusChannel::teamIdentifier();
    return {
        {"identifier", PropertyValue(std::string(ProviderStatusChannel::bundleIdentifier(isProvider)))},
        {"teamid", PropertyValue(team)},
        {"unique", platform::SigningBytes(32, hashByte)},
        {"entitlements-dict", PropertyValue(roleEntitlements(isProvider, team))},
        {"flags", PropertyValue(platform::kSecCodeSignatureRuntime)},
        {"main-executable", PropertyValue("Contents/MacOS/Program")},
    };
}

std::filesystem::path GenuinePair::embeddedPath() { return ProviderStatusActivation::provider(hostPath()); }

// The three installed bundles are the same for either role; only the main bundle and the running
// code follow `isProvider`.
void GenuinePair::script(FakeCodeSigningApi& api, bool isProvider) {
    api.bundle(hostPath()).information = signingInformation(false, 0x11);
    api.bundle(embeddedPath()).information = signingInformation(true, 0x22);
    api.bundle(storePath()).information = signingInformation(true, 0x22);
    api.mainBundle = isProvider ? storePath() : hostPath();
    // This text is just a key: it must equal the bundle name scripted next, whose role and hash
    // match the main bundle, 0x22 for the provider and 0x11 for the host.
    api.selfStaticPath = "running";
    api.bundle("running").information = signingInformation(isProvider, isProvider ? 0x22 : 0x11);
}

}  // namespace duskway::testing

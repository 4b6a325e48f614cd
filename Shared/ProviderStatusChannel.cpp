/*
 * Checks the signatures of the host and provider bundles against values fixed by the build, and
 * returns what it read as evidence. The host goes first, and the first failure ends the whole
 * check. For each bundle the signature is validated against a pinned requirement, then its
 * identifier, team, code hash, entitlements and runtime flag are examined. Failed system calls are
 * reported with their step and status, wrong entitlements by name, and other absent or unexpected
 * values as missing evidence.
 */
#include "Shared/ProviderStatusChannel.h"

#include <algorithm>
#include <variant>

#ifndef DUSKWAY_TEAM_ID
#error "DUSKWAY_TEAM_ID is a build setting"
#endif

namespace duskway {
namespace {

using platform::PropertyValue;
using Failure = ProviderStatusChannel::Failure;

constexpr std::string_view applicationGroupSuffix = "io.ombrix.duskway";
constexpr std::string_view networkExtensionCapability = "dns-proxy-systemextension";
constexpr std::string_view teamEntitlement = "com.apple.developer.team-identifier";
constexpr std::string_view applicationIdentifierEntitlement = "com.apple.application-identifier";
constexpr std::string_view applicationGroupsEntitlement = "com.apple.security.application-groups";
constexpr std::string_view networkExtensionEntitlement = "com.apple.developer.networking.networkextension";
constexpr std::string_view installEntitlement = "com.apple.developer.system-extension.install";
constexpr std::string_view sandboxEntitlements[] = {
    "com.apple.security.app-sandbox", "com.apple.security.network.client", "com.apple.security.network.server"};

std::string pinFor(std::string_view identifier) {
    return "identifier \"" + std::string(identifier) +
           "\" and anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
           "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"" +
           ProviderStatusChannel::teamIdentifier() + "\"";
}

// Gives null both for an absent key and for an entry that holds another kind, such as the raw
// bytes of the code hash, so callers need one test.
const PropertyValue* item(const platform::SigningDictionary& info, std::string_view key) {
    const auto it = info.find(key);
    return it == info.end() ? nullptr : std::get_if<PropertyValue>(&it->second);
}

// The entitlement rows of a role, in order: key, required value, mismatch text.
struct EntitlementRow {
    std::string key;
    PropertyValue value;
    std::string mismatch;
};

// Row order decides which mismatch is reported when several exist. The team argument comes from
// the signature, and validateArtifact() has already compared it with the build's team. Both list
// values hold exactly one element, so a signature with a second app group fails.
std::vector<EntitlementRow> entitlementTable(bool isProvider, const std::string& team) {
    const std::string& buildTeam = ProviderStatusChannel::teamIdentifier();
    std::vector<EntitlementRow> rows{
        {std::string(teamEntitlement), PropertyValue(team), "team"},
        {std::string(applicationIdentifierEntitlement),
         PropertyValue(buildTeam + "." + std::string(ProviderStatusChannel::bundleIdentifier(isProvider))),
         "application identifier"},
        {std::string(applicationGroupsEntitlement),
         PropertyValue(PropertyValue::List{buildTeam + "." + std::string(applicationGroupSuffix)}), "app group"},
        {std::string(networkExtensionEntitlement), PropertyValue(PropertyValue::List{networkExtensionCapability}),
         "NE capability"},
    };
    // The roles exclude each other: because unlisted keys are refused too, a host signed with a
    // sandbox key fails, and so does a provider with the install key.
    if (isProvider) {
        for (auto key : sandboxEntitlements) rows.push_back({std::string(key), PropertyValue(true), std::string(key)});
    } else {
        rows.push_back({std::string(installEntitlement), PropertyValue(true), "system extension install"});
    }
    return rows;
}

// The table's rows in order; then, because each program is signed with exactly
// these entitlements, any key the table does not list (named by the key itself).
Expected<void, Failure> checkEntitlements(const PropertyValue::Dict& entitlements, bool isProvider,
                                          const std::string& team) {
    const auto rows = entitlementTable(isProvider, team);
    for (const auto& row : rows) {
        const auto it = entitlements.find(row.key);
        // PropertyValue equality compares kinds exactly: true is not the integer 1,
        // and lists compare whole, order included.
        if (it == entitlements.end() || !(it->second == row.value)) {
            return unexpected(Failure::entitlementMismatch(row.mismatch));
        }
    }
    // The first loop finds absent or wrong values but cannot see extras. A host with its five
    // correct rows and a sixth key passes that loop and fails here under the sixth key's name.
    for (const auto& entry : entitlements) {
        const auto& key = entry.first;
        const bool listed =
            std::any_of(rows.begin(), rows.end(), [&](const EntitlementRow& row) { return row.key == key; });
        if (!listed) return unexpected(Failure::entitlementMismatch(key));
    }
    return {};
}

}  // namespace

// The local static is built once, even when threads race to the first call, and the returned
// reference stays valid afterwards. The service name and both pins are built from it in the same
// way.
const std::string& ProviderStatusChannel::teamIdentifier() {
    static const std::string team = DUSKWAY_TEAM_ID;
    return team;
}

// The name is the team, a dot and the provider's bundle identifier, so it changes with either of
// them.
const std::string& ProviderStatusChannel::machService() {
    static const std::string service = teamIdentifier() + "." + std::string(providerBundleIdentifier);
    return service;
}

const std::string& ProviderStatusChannel::hostRequirement() {
    static const std::string pin = pinFor(hostBundleIdentifier);
    return pin;
}

const std::string& ProviderStatusChannel::providerRequirement() {
    static const std::string pin = pinFor(providerBundleIdentifier);
    return pin;
}

Expected<ProviderStatusChannel::ReviewedArtifacts, Failure> ProviderStatusChannel::reviewArtifacts(
    const std::filesystem::path& host, const std::filesystem::path& provider, const platform::CodeSigningApi& api) {
    auto hostEvidence = validateArtifact(host, false, api);
    if (!hostEvidence) return unexpected(std::move(hostEvidence).error());
    auto providerEvidence = validateArtifact(provider, true, api);
    if (!providerEvidence) return unexpected(std::move(providerEvidence).error());
    return ReviewedArtifacts{std::move(*hostEvidence), std::move(*providerEvidence)};
}

Expected<ProviderStatusChannel::ArtifactEvidence, Failure> ProviderStatusChannel::validateArtifact(
    const std::filesystem::path& url, bool isProvider, const platform::CodeSigningApi& api) {
    using platform::errSecSuccess;
    const std::string_view identifier = bundleIdentifier(isProvider);
    const auto missing = [] { return unexpected(Failure::missingSigningEvidence()); };

    auto code = api.staticCodeCreateWithPath(url, platform::kSecCSDefaultFlags);
    if (code.status != errSecSuccess) return unexpected(Failure::security("open artifact", code.status));
    // A call may report success and still yield no object; testing both here and after the later
    // calls is what permits the dereferences that follow.
    if (!code.object) return missing();

    auto pin = api.requirementCreateWithString(requirement(isProvider), platform::kSecCSDefaultFlags);
    if (pin.status != errSecSuccess) return unexpected(Failure::security("compile fixed pin", pin.status));
    if (!pin.object) return missing();

    // Must come before the reads below, because copying signing information does not itself
    // validate the signature. Passing the pin makes this one call test both the integrity of the
    // bundle and who signed it.
    const auto validity = api.staticCodeCheckValidity(*code.object, offlineValidationFlags, pin.object.get());
    if (validity != errSecSuccess) return unexpected(Failure::security("validate Developer ID artifact", validity));

    auto information = api.codeCopySigningInformation(*code.object, platform::kSecCSSigningInformation);
    if (information.status != errSecSuccess) {
        return unexpected(Failure::security("signing information", information.status));
    }
    // The result is a variant, so an object of another kind ends up as null here, just like an
    // absent one.
    const auto* info = information.object ? std::get_if<platform::SigningDictionary>(&*information.object) : nullptr;
    if (!info) return missing();

    const PropertyValue* signedIdentifier = item(*info, platform::kSecCodeInfoIdentifier);
    // text() is tested before it is dereferenced, since the entry may hold a value that is not a
    // string. The same pattern guards the team, entitlements and flags below.
    if (!signedIdentifier || !signedIdentifier->text() || *signedIdentifier->text() != identifier) return missing();
    const PropertyValue* team = item(*info, platform::kSecCodeInfoTeamIdentifier);
    if (!team || !team->text() || *team->text() != teamIdentifier()) return missing();
    const auto unique = info->find(platform::kSecCodeInfoUnique);
    // The hash is stored as bytes and not as a property value, so item() would return null for it.
    // An empty hash is refused because it would identify no code.
    const auto* cdHash = unique == info->end() ? nullptr : std::get_if<platform::SigningBytes>(&unique->second);
    if (!cdHash || cdHash->empty()) return missing();
    const PropertyValue* entitlements = item(*info, platform::kSecCodeInfoEntitlementsDict);
    if (!entitlements || !entitlements->dict()) return missing();
    // Signed with the hardened runtime, as both programs are.
    const PropertyValue* flags = item(*info, platform::kSecCodeInfoFlags);
    // The flags are a set of bits and only the runtime bit is required, so other bits may be set
    // without failing the check.
    if (!flags || !flags->integer() || (*flags->integer() & platform::kSecCodeSignatureRuntime) == 0) return missing();

    // Runs after the team comparison, so a signature from another team is reported as missing
    // evidence and not as an entitlement mismatch.
    if (auto checked = checkEntitlements(*entitlements->dict(), isProvider, *team->text()); !checked) {
        return unexpected(std::move(checked).error());
    }

    // The designated requirement is the one the bundle states for itself. It is recorded as text
    // for the evidence and not compared with the pin, which the validity check has already
    // applied.
    auto designated = api.codeCopyDesignatedRequirement(*code.object, platform::kSecCSDefaultFlags);
    if (designated.status != errSecSuccess) {
        return unexpected(Failure::security("designated requirement", designated.status));
    }
    if (!designated.object) return missing();
    auto text = api.requirementCopyString(*designated.object, platform::kSecCSDefaultFlags);
    if (text.status != errSecSuccess)
        return unexpected(Failure::security("describe designated requirement", text.status));
    if (!text.object) return missing();

    // Reached only when every check has passed, so evidence for a bundle is never partial. The
    // time is wall-clock time taken at the end of the checks, unlike the uptime that the peer log
    // uses.
    return ArtifactEvidence{url,     std::string(identifier),         *team->text(), std::move(*text.object),
                            *cdHash, std::chrono::system_clock::now()};
}

}  // namespace duskway

/*
 * Checks that the running program and both bundles carry the expected signed code. The bundles
 * named by the caller are examined first, and the code-directory hash accepted there for the
 * program's own role is the reference for the later stages: the copy embedded in the host
 * (extension role only), the main bundle and finally the running process. The first failure ends
 * the run and is logged with the stage reached and a classification word.
 */
#include "Shared/ProviderStatusTransport.h"

#include <algorithm>

#include "Shared/ProviderStatusActivation.h"

namespace duskway {
namespace {

using Error = ProviderStatusTransport::Error;
using ChannelFailure = ProviderStatusChannel::Failure;
using TransportFailure = ProviderStatusTransport::Failure;

constexpr std::string_view artifactStage = "artifact-review";
constexpr std::string_view installationPairStage = "installation-pair-review";
constexpr std::string_view ownArtifactStage = "own-artifact-review";
constexpr std::string_view runningIdentityStage = "running-identity-review";
constexpr std::string_view runningIdentityOperation = "validate own running identity";

Error securityFailure(platform::OSStatus status) {
    return ChannelFailure::security(std::string(runningIdentityOperation), status);
}

// The running program against its own role's pin, and its code-directory hash
// against the one the artifact review accepted for that role.
Expected<void, Error> reviewRunningIdentity(bool isProvider, const std::vector<std::uint8_t>& expected,
                                            const platform::CodeSigningApi& api) {
    using platform::errSecSuccess;
    auto self = api.codeCopySelf(platform::kSecCSDefaultFlags);
    auto pin =
        api.requirementCreateWithString(ProviderStatusChannel::requirement(isProvider), platform::kSecCSDefaultFlags);
    if (self.status != errSecSuccess) return unexpected(securityFailure(self.status));
    if (pin.status != errSecSuccess) return unexpected(securityFailure(pin.status));
    // A success status without an object still counts as a mismatch, which keeps the dereferences
    // below off empty results.
    if (!self.object || !pin.object) return unexpected(Error(TransportFailure::ownIdentityMismatch));

    // Passing the pin makes this more than a signature check: validly signed code that does not
    // meet the role's requirement fails too.
    const auto validity = api.codeCheckValidity(*self.object, platform::kSecCSDefaultFlags, pin.object.get());
    if (validity != errSecSuccess) return unexpected(securityFailure(validity));
    auto staticCode = api.codeCopyStaticCode(*self.object, platform::kSecCSDefaultFlags);
    if (staticCode.status != errSecSuccess) return unexpected(securityFailure(staticCode.status));
    if (!staticCode.object) return unexpected(Error(TransportFailure::ownIdentityMismatch));
    auto information = api.codeCopySigningInformation(*staticCode.object, platform::kSecCSSigningInformation);
    if (information.status != errSecSuccess) return unexpected(securityFailure(information.status));

    const auto* info = information.object ? std::get_if<platform::SigningDictionary>(&*information.object) : nullptr;
    // Stays null when the result is absent, is not a dictionary, or has no such entry or one that
    // is not bytes; each case ends in the mismatch below. It points into information, which has to
    // outlive the comparison.
    const platform::SigningBytes* cdHash = nullptr;
    if (info) {
        const auto unique = info->find(platform::kSecCodeInfoUnique);
        if (unique != info->end()) cdHash = std::get_if<platform::SigningBytes>(&unique->second);
    }
    if (!cdHash || *cdHash != expected) return unexpected(Error(TransportFailure::ownIdentityMismatch));
    return {};
}

}  // namespace

const platform::Logger& ProviderStatusTransport::log() {
    static const platform::Logger logger("io.ombrix.duskway", "StatusTransport");
    return logger;
}

Expected<void, Error> ProviderStatusTransport::review(const std::filesystem::path& host,
                                                      const std::filesystem::path& provider, bool isProvider,
                                                      const platform::CodeSigningApi& layer) {
    // The stages look at the same bundles again; one review's layer reads each file once.
    const auto scoped = layer.beginReview();
    // Falls back to the caller's layer when there is no scoped one. api may refer to what scoped
    // holds, so scoped has to live until the function returns.
    const platform::CodeSigningApi& api = scoped ? *scoped : layer;
    std::string_view stage = artifactStage;
    // Captures stage by reference, so stage has to be set before the step it names, or the log
    // blames the previous one.
    auto fail = [&](Error error) -> Expected<void, Error> {
        log().error("Identity review failed; stage={} classification={}", stage, diagnosticClassification(error));
        return unexpected(std::move(error));
    };

    if (auto gate = ProviderStatusChannel::requireArtifactReview(); !gate) return fail(gate.error());
    auto reviewed = ProviderStatusChannel::reviewArtifacts(host, provider, api);
    if (!reviewed) return fail(reviewed.error());
    const auto& ownEvidence = isProvider ? reviewed->provider : reviewed->host;

    if (isProvider) {
        // The extension the system runs is a relocated copy of the one inside the
        // host; both must be the same signed code.
        stage = installationPairStage;
        auto embedded = ProviderStatusChannel::reviewArtifacts(host, ProviderStatusActivation::provider(host), api);
        if (!embedded) return fail(embedded.error());
        if (auto pair = requireInstallationPair(embedded->provider.cdHash, reviewed->provider.cdHash); !pair) {
            return fail(pair.error());
        }
    }

    stage = ownArtifactStage;
    // The main bundle replaces the caller's path on the program's own side, while the other side
    // stays as passed. A caller that named a bundle with different code for itself fails on the
    // hash comparison below.
    const auto mainBundle = api.mainBundleURL();
    auto own = isProvider ? ProviderStatusChannel::reviewArtifacts(host, mainBundle, api)
                          : ProviderStatusChannel::reviewArtifacts(mainBundle, provider, api);
    if (!own) return fail(own.error());
    if ((isProvider ? own->provider : own->host).cdHash != ownEvidence.cdHash) {
        return fail(TransportFailure::ownIdentityMismatch);
    }

    stage = runningIdentityStage;
    // The stages above read bundles; this one asks about the running process, against the same
    // reference hash.
    if (auto running = reviewRunningIdentity(isProvider, ownEvidence.cdHash, api); !running) {
        return fail(std::move(running).error());
    }

    log().info("Identity review succeeded; role={}", isProvider ? "provider" : "host");
    return {};
}

Expected<void, TransportFailure> ProviderStatusTransport::requireInstallationPair(
    std::span<const std::uint8_t> embedded, std::span<const std::uint8_t> relocated) {
    // Both ends are given to std::equal, so lengths count: {1, 2} against {1, 2, 3} fails. Two
    // empty hashes would compare equal, hence the separate test; an empty relocated alone already
    // fails the comparison.
    if (embedded.empty() || !std::equal(embedded.begin(), embedded.end(), relocated.begin(), relocated.end())) {
        return unexpected(TransportFailure::installationPairMismatch);
    }
    return {};
}

// Neither switch has a default, so a compiler can warn when an enumerator lacks a word. OtherError
// matches neither type and takes the last return. The words are literals, so the returned view
// does not depend on error.
std::string_view ProviderStatusTransport::diagnosticClassification(const Error& error) {
    if (const auto* failure = std::get_if<TransportFailure>(&error)) {
        switch (*failure) {
            case TransportFailure::ownIdentityMismatch: return "own-identity-mismatch";
            case TransportFailure::invalidBuild: return "invalid-build";
            case TransportFailure::installationPairMismatch: return "installation-pair-mismatch";
        }
    }
    if (const auto* failure = std::get_if<ChannelFailure>(&error)) {
        switch (failure->kind) {
            case ChannelFailure::Kind::security: return "security-validation";
            case ChannelFailure::Kind::entitlementMismatch: return "entitlement-mismatch";
            case ChannelFailure::Kind::missingSigningEvidence: return "missing-signing-evidence";
        }
    }
    return "transport-or-setup-error";
}

// A refused gate returns before schedule is called, so operation is dropped without running.
// Success means only that it was handed over; whether and when it runs is up to schedule, which
// must not be empty, as calling an empty std::function throws.
Expected<void, Error> ProviderStatusTransport::scheduleStart(const std::function<void(std::function<void()>)>& schedule,
                                                             std::function<void()> operation) {
    if (auto gate = ProviderStatusChannel::requireArtifactReview(); !gate) return unexpected(Error(gate.error()));
    schedule(std::move(operation));
    return {};
}

}  // namespace duskway

#pragma once
// A request to activate (install or replace) or to deactivate one system
// extension, its delegate, and what the delegate is told about the extension.
//
// A request is made by one of the two factories and shared (shared_ptr): callers
// tell requests apart by object identity, never by their contents. It names the
// main loop its callbacks run on; the delegate is held weakly, so the caller
// keeps it alive for as long as it wants to hear from the request. Every
// delegate call runs on the request's loop, never inline in submit().

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Platform/Dispatch/MainLoop.h"
#include "Platform/Foundation/NSError.h"

namespace platform {

// The error domain of every failure a system-extension request reports.
inline constexpr std::string_view OSSystemExtensionErrorDomain = "OSSystemExtensionErrorDomain";

enum class OSSystemExtensionErrorCode : std::int64_t {
    unknown = 1,
    missingEntitlement = 2,
    unsupportedParentBundleLocation = 3,
    extensionNotFound = 4,
    extensionMissingIdentifier = 5,
    duplicateExtensionIdentifier = 6,
    unknownExtensionCategory = 7,
    codeSignatureInvalid = 8,
    validationFailed = 9,
    forbiddenBySystemPolicy = 10,
    requestCanceled = 11,
    requestSuperseded = 12,
    authorizationRequired = 13,
};

NSError systemExtensionError(OSSystemExtensionErrorCode code, std::string description);

// The outcome of a request that ended without failure. Other raw values are
// possible and must be treated as unrecognised.
struct OSSystemExtensionRequestResult {
    std::int64_t rawValue = 0;
    static constexpr std::int64_t completed = 0;
    static constexpr std::int64_t willCompleteAfterReboot = 1;
    friend bool operator==(const OSSystemExtensionRequestResult&, const OSSystemExtensionRequestResult&) = default;
};

// One copy of an extension bundle: the installed one or the one offered.
struct OSSystemExtensionProperties {
    std::string bundleIdentifier;
    std::filesystem::path bundleURL;  // the copy's own folder, on disk
    std::string bundleVersion;        // "CFBundleVersion"
    std::string bundleShortVersion;   // "CFBundleShortVersionString"
    // The installer's own check of this copy's signature (advisory for callers,
    // which check again where it matters).
    bool signatureValid = false;
    friend bool operator==(const OSSystemExtensionProperties&, const OSSystemExtensionProperties&) = default;
};

enum class OSSystemExtensionReplacementAction { cancel, replace };

class OSSystemExtensionRequest;
using OSSystemExtensionRequestRef = std::shared_ptr<OSSystemExtensionRequest>;

class OSSystemExtensionRequestDelegate {
public:
    virtual ~OSSystemExtensionRequestDelegate() = default;
    // The user has to approve the request; it stays pending. May come any number of times.
    virtual void requestNeedsUserApproval(const OSSystemExtensionRequestRef& request) = 0;
    // An installed copy exists and differs from the new one: replace it or not.
    virtual OSSystemExtensionReplacementAction actionForReplacingExtension(
        const OSSystemExtensionRequestRef& request, const OSSystemExtensionProperties& existing,
        const OSSystemExtensionProperties& replacement) = 0;
    virtual void didFinishWithResult(const OSSystemExtensionRequestRef& request,
                                     OSSystemExtensionRequestResult result) = 0;
    virtual void didFailWithError(const OSSystemExtensionRequestRef& request, const NSError& error) = 0;
};

class OSSystemExtensionRequest {
public:
    enum class Kind { activation, deactivation };

    static OSSystemExtensionRequestRef activationRequest(std::string identifier, MainLoop& queue);
    static OSSystemExtensionRequestRef deactivationRequest(std::string identifier, MainLoop& queue);

    Kind kind() const noexcept { return kind_; }
    const std::string& identifier() const noexcept { return identifier_; }
    MainLoop& queue() const noexcept { return queue_; }

    // Any thread.
    void setDelegate(std::weak_ptr<OSSystemExtensionRequestDelegate> delegate);
    std::shared_ptr<OSSystemExtensionRequestDelegate> delegate() const;

    OSSystemExtensionRequest(const OSSystemExtensionRequest&) = delete;
    OSSystemExtensionRequest& operator=(const OSSystemExtensionRequest&) = delete;

private:
    OSSystemExtensionRequest(Kind kind, std::string identifier, MainLoop& queue);

    Kind kind_;
    std::string identifier_;
    MainLoop& queue_;
    mutable std::mutex mutex_;
    std::weak_ptr<OSSystemExtensionRequestDelegate> delegate_;  // guarded by mutex_
};

}  // namespace platform

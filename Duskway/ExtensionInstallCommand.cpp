/*
 * Turns one command-line flag into one system-extension request and waits for its outcome. `run`
 * checks the arguments, builds the request with a `RequestDelegate`, submits it, then turns the
 * main loop in short steps until the delegate holds an exit code or the deadline passes. The
 * delegate's `exitCode` is the state both sides share: callbacks set it from inside the loop, and
 * the wait ends on it. The first outcome stands, since `accepts` turns away callbacks that come
 * later. The signature test at the end decides whether an installed copy may be replaced during
 * activation.
 */
#include "Duskway/ExtensionInstallCommand.h"

#include <algorithm>
#include <iostream>
#include <memory>

#include "Duskway/PrivilegedExtensionInstaller.h"
#include "Platform/Foundation/Uptime.h"
#include "Platform/Log/ProcessExit.h"
#include "Platform/SystemExtensions/OSSystemExtensionManager.h"
#include "Shared/PlatformVocabulary.h"
#include "Shared/ProviderStatusChannel.h"

namespace duskway {

namespace {

using platform::OSSystemExtensionProperties;
using platform::OSSystemExtensionReplacementAction;
using platform::OSSystemExtensionRequestRef;
using platform::OSSystemExtensionRequestResult;

constexpr std::string_view usageText =
    "STOP: use exactly one of --activate-extension-once or --deactivate-extension-once, on the main thread.";
constexpr std::string_view timeoutText =
    "STOP: extension request timed out after 120 seconds. System state is unknown; the OS request may still "
    "complete. Do not continue installation or assume activation/deactivation succeeded.";
constexpr auto approvalText = vocabulary::join(
    "Approval required: approve the Duskway system extension in ", vocabulary::approvalPlace,
    " when prompted. Do not bypass ", vocabulary::approvalControls,
    " security or approval controls. This command waits at most 120 seconds; approval alone is not completion.");
constexpr std::string_view rebootText =
    "STOP: extension request requires a reboot. Reboot before continuing; this operation is not completed.";
constexpr std::string_view unrecognizedText =
    "STOP: unrecognized extension request result; no completion acknowledged.";
constexpr std::string_view absentText =
    "No matching system extension found to deactivate. Continuing from absent state.";

const char* actionName(bool activating) { return activating ? "activation" : "deactivation"; }

class RequestDelegate final : public platform::OSSystemExtensionRequestDelegate {
public:
    RequestDelegate(bool activate, double until, const ExtensionInstallCommand::Environment& environment)
        : activating(activate), deadline(until), environment_(environment) {}

    const bool activating;
    // An absolute time on the clock of `Environment::uptime`, not a duration.
    const double deadline;
    // Set by `run` after construction and before submission; while it is empty, `accepts` refuses
    // every callback.
    OSSystemExtensionRequestRef pending;
    // Empty while the outcome is open. Setting it ends the wait in `run`, so a callback that
    // merely informs must leave it alone.
    std::optional<int> exitCode;

    // Whether a callback for `request` may decide the outcome; past the deadline
    // the timeout decides it instead.
    bool accepts(const OSSystemExtensionRequestRef& request) {
        if (exitCode) return false;
        if (!pending || pending != request) return false;
        // With a start at uptime 50 the deadline is 170: a callback at 169.9 counts, while one at
        // 170.0 writes the timeout text and sets 124, even if it reports completion.
        if (environment_.uptime() < deadline) return true;
        decideTimeout();
        return false;
    }

    void decideTimeout() {
        write(timeoutText);
        exitCode = ExtensionInstallCommand::statusTimedOut;
    }

    // Flushed line by line, so that the approval text is visible while the command is still
    // waiting.
    void write(std::string_view line) const { environment_.standardError << line << '\n' << std::flush; }

    // Leaves `exitCode` empty: the wait goes on, and the deadline is not extended by the prompt.
    void requestNeedsUserApproval(const OSSystemExtensionRequestRef& request) override {
        if (accepts(request)) write(approvalText);
    }

    void didFinishWithResult(const OSSystemExtensionRequestRef& request,
                             OSSystemExtensionRequestResult result) override {
        if (!accepts(request)) return;
        if (result.rawValue == OSSystemExtensionRequestResult::completed) {
            write(std::string("Extension ") + actionName(activating) +
                  " request completed. Proxy preferences are unchanged; this is not evidence of runtime readiness "
                  "or protection.");
            exitCode = ExtensionInstallCommand::statusCompleted;
        } else if (result.rawValue == OSSystemExtensionRequestResult::willCompleteAfterReboot) {
            write(rebootText);
            exitCode = ExtensionInstallCommand::statusRebootRequired;
        } else {
            // A result value other than the two known ones ends as a failure, never as a
            // completion.
            write(unrecognizedText);
            exitCode = ExtensionInstallCommand::statusFailed;
        }
    }

    void didFailWithError(const OSSystemExtensionRequestRef& request, const platform::NSError& error) override {
        if (!accepts(request)) return;
        // Domain and code are compared together, because an error code has a meaning only within
        // its domain.
        const bool notFound =
            error.domain == platform::OSSystemExtensionErrorDomain &&
            error.code == static_cast<std::int64_t>(platform::OSSystemExtensionErrorCode::extensionNotFound);
        // Deactivating what is already absent reaches the wanted state, so a script may repeat it
        // and still get 0. The same error during activation is a failure.
        if (!activating && notFound) {
            write(absentText);
            exitCode = ExtensionInstallCommand::statusCompleted;
            return;
        }
        write("STOP: extension request failed: " + error.localizedDescription + ". No completion acknowledged.");
        exitCode = ExtensionInstallCommand::statusFailed;
    }

    OSSystemExtensionReplacementAction actionForReplacingExtension(
        const OSSystemExtensionRequestRef& request, const OSSystemExtensionProperties& existing,
        const OSSystemExtensionProperties& replacement) override {
        // `accepts` is asked again after the signature checks, because they take time and the
        // deadline may pass meanwhile. That second call then records the timeout and the
        // replacement is refused. During a deactivation the checks are not reached at all.
        if (accepts(request) && activating && environment_.hasExpectedSignature(existing) &&
            environment_.hasExpectedSignature(replacement) && accepts(request)) {
            return OSSystemExtensionReplacementAction::replace;
        }
        write("STOP: replacement denied; expected signed team " + ProviderStatusChannel::teamIdentifier() +
              " and identifier io.ombrix.duskway.dnsproxy on both extensions, within the active activation request.");
        // Keeps a status already decided: if `accepts` has just set 124, the denial does not turn
        // it into 70. Once it is set, later callbacks about the cancelled request change nothing.
        if (!exitCode) exitCode = ExtensionInstallCommand::statusFailed;
        return OSSystemExtensionReplacementAction::cancel;
    }

private:
    const ExtensionInstallCommand::Environment& environment_;
};

}  // namespace

ExtensionInstallCommand::Environment ExtensionInstallCommand::systemEnvironment(platform::MainLoop& mainLoop) {
    return Environment{
        mainLoop,
        [] { return platform::uptimeSeconds(); },
        [&mainLoop](double seconds) { mainLoop.runUntil(mainLoop.now() + seconds); },
        [](const OSSystemExtensionRequestRef& request) {
            platform::OSSystemExtensionManager::shared().submitRequest(request);
        },
        [](const OSSystemExtensionProperties& properties) {
            return hasExpectedSignature(properties, platform::SecurityFramework::shared());
        },
        std::cerr,
    };
}

std::optional<int> ExtensionInstallCommand::run(const std::vector<std::string>& arguments,
                                                const Environment& environment) {
    const bool activate = std::find(arguments.begin(), arguments.end(), activateFlag) != arguments.end();
    const bool deactivate = std::find(arguments.begin(), arguments.end(), deactivateFlag) != arguments.end();
    if (!activate && !deactivate) return std::nullopt;
    // A flag is recognised at any position but must stand alone: with a second argument, even the
    // same flag repeated, the result is 64 and nothing is submitted. Without a flag `run` has
    // already returned, whatever the thread.
    if (!environment.mainLoop.isMainThread() || (activate && deactivate) || arguments.size() != 1) {
        environment.standardError << usageText << '\n' << std::flush;
        return statusUsage;
    }

    auto delegate = std::make_shared<RequestDelegate>(activate, environment.uptime() + waitSeconds, environment);
    const std::string identifier(extensionIdentifier);
    delegate->pending = activate
                            ? platform::OSSystemExtensionRequest::activationRequest(identifier, environment.mainLoop)
                            : platform::OSSystemExtensionRequest::deactivationRequest(identifier, environment.mainLoop);
    // The request and its delegate are tied together before submission; otherwise a callback would
    // find no delegate, or be refused for want of a matching `pending`.
    delegate->pending->setDelegate(delegate);
    delegate->write(std::string("Submitting one ") + actionName(activate) + " request for " + identifier +
                    ". Proxy preferences are unchanged.");
    environment.submit(delegate->pending);

    while (!delegate->exitCode) {
        const double now = environment.uptime();
        if (now >= delegate->deadline) break;
        // The time left is read anew on each pass, so a step that returns early costs nothing.
        // With 40 s left the step is 0.1 s; with 0.03 s left it is 0.03 s, which keeps the wait
        // from overrunning by a full step.
        environment.runLoopFor(std::min(std::max(delegate->deadline - now, 0.0), longestLoopStepSeconds));
    }
    // Skipped when a late callback has already written the timeout, so the text appears once.
    if (!delegate->exitCode) delegate->decideTimeout();
    return delegate->exitCode;
}

void ExtensionInstallCommand::runIfRequested(int argc, char** argv, platform::MainLoop& mainLoop) {
    // With `argc` 0 there is no program path to skip, and starting at `argv + 1` would put the
    // start of the range past its end.
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    PrivilegedExtensionInstaller::installForRunningHost();
    const auto status = run(arguments, systemEnvironment(mainLoop));
    if (status) platform::exitProcess(*status);
}

// The three clauses must all hold: a certificate chain anchored at Apple, the extension's
// identifier, and the team in the leaf certificate's organizational unit.
std::string ExtensionInstallCommand::expectedRequirement() {
    return "anchor apple generic and identifier \"" + std::string(extensionIdentifier) +
           "\" and certificate leaf[subject.OU] = \"" + ProviderStatusChannel::teamIdentifier() + "\"";
}

// Each failed step answers false, so a copy that cannot be examined counts as not ours. The
// privileged installer applies this same test to its staged copy, so a change here alters what it
// will install too.
bool ExtensionInstallCommand::hasExpectedSignature(const OSSystemExtensionProperties& properties,
                                                   const platform::CodeSigningApi& api) {
    // This identifier is just what the properties state; the requirement below checks it again
    // against the signature itself.
    if (properties.bundleIdentifier != extensionIdentifier) return false;
    const auto code = api.staticCodeCreateWithPath(properties.bundleURL, platform::kSecCSDefaultFlags);
    if (code.status != platform::errSecSuccess || !code.object) return false;
    const auto requirement = api.requirementCreateWithString(expectedRequirement(), platform::kSecCSDefaultFlags);
    if (requirement.status != platform::errSecSuccess || !requirement.object) return false;
    return api.staticCodeCheckValidity(*code.object, platform::kSecCSStrictValidate, requirement.object.get()) ==
           platform::errSecSuccess;
}

}  // namespace duskway

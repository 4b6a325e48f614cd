// Activation of the DNS-proxy extension (the set-up and installation actions
// and the launch flag) and its deactivation, the delegate of the one pending
// system-extension request, and the inspection and removal of the saved
// preference. An activation is submitted only from the required install
// location and only while the saved preference is absent or this
// application's own and disabled, so an extension is never swapped under
// running interception. Whether a completed request leaves this build's
// set-up recorded is decided by its kind: an activation records it, a
// deactivation clears it.

#include "Duskway/DuskwayApp.h"
#include "Duskway/ProviderSavedPreferenceEvidence.h"
#include "Shared/PlatformVocabulary.h"

namespace duskway {

namespace {

using platform::OSSystemExtensionReplacementAction;
using platform::OSSystemExtensionRequestRef;

constexpr auto wrongLocationText = vocabulary::join("Install Duskway from ", vocabulary::releasePackage, ", then open ",
                                                    vocabulary::requiredPlace, " before setup.");
constexpr auto setupConfirmationText = vocabulary::join(
    "Set up the Duskway DNS extension? Approve it in ", vocabulary::approvalPlace,
    " if prompted. Interception stays disabled; Enabled permits direct fallback and Strict uses Tor only. Mode "
    "changes and updates are not continuously fail-closed.");
// Shown when the removal call itself reports an error; the next text is for a removal that
// returned without error but whose read-back did not prove absence.
constexpr auto removalFailedText = vocabulary::join("Removal failed. Saved state is unknown; retry Inspect or use ",
                                                    vocabulary::recoveryCommand, ". No runtime recovery verified.");
constexpr auto absenceUnverifiedText =
    vocabulary::join("Removal readback did not verify absence. Inspect with ", vocabulary::inspectionCommand,
                     "; no runtime recovery acknowledged.");
constexpr auto approvalRequiredText = vocabulary::join("Approval required in ", vocabulary::approvalPlace,
                                                       ". Interception is not automatically enabled by this app.");
constexpr auto requestFailedText =
    vocabulary::join("Extension request failed. Review approval in ", vocabulary::approvalPlace,
                     " and retry only when safe. No proxy enable or runtime recovery acknowledged.");

}  // namespace

// Compares the paths as text after normalising: "/a/./b" and "/a/c/../b" both become "/a/b" and
// match. The file system is not consulted, so a symbolic link to the required place does not count
// as that place.
bool DuskwayApp::atRequiredLocation() const {
    return bundle_.bundlePath.lexically_normal() == requiredLocation_.lexically_normal();
}

// The null test matters because extensionRequest_ is null between requests, and a null argument
// would otherwise match it. Once a request has finished or failed, its late callbacks no longer
// pass this test.
bool DuskwayApp::isCurrentRequest(const OSSystemExtensionRequestRef& request) const {
    return request && request == extensionRequest_;
}

void DuskwayApp::setupDistributionExtension() {
    if (!atRequiredLocation()) {
        show(std::string(wrongLocationText));
        return;
    }
    if (busy_ || terminationPending_ || refusedWhileAsking("Set-up")) return;
    if (!confirm(std::string(setupConfirmationText))) return;
    // The confirmation can let other actions run, so busy_ is tested again before the operation is
    // admitted. setBusy(true) may still refuse, having shown its own message, and then nothing is
    // loaded.
    if (busy_ || !setBusy(true)) return;
    load([this](HostPreferenceManager& manager) { submitSetupActivation(manager); });
}

// The launch flag is the user's own request for an activation, so it asks no
// confirmation; it passes the set-up's location and saved-preference checks and
// counts as a set-up activation, so its completion records the approved build.
void DuskwayApp::activateFromLaunchFlag() {
    if (!atRequiredLocation()) {
        show(std::string(wrongLocationText));
        return;
    }
    // No separate busy_ test is needed: setBusy(true) returns false when an operation already
    // holds the busy state.
    if (!setBusy(true)) return;
    load([this](HostPreferenceManager& manager) { submitSetupActivation(manager); });
}

// Installation is an activation like set-up, with the same location and
// saved-preference checks; it has a confirmation of its own.
void DuskwayApp::install() {
    if (!atRequiredLocation()) {
        show(std::string(wrongLocationText));
        return;
    }
    if (busy_ || refusedWhileAsking("Installation")) return;
    // Taken before the dialog and compared after it: a changed value drops the installation even
    // if busy_ is clear again by then.
    const auto intent = recoveryIntent_;
    if (!confirm("Request installation/update of the test system extension?")) return;
    // The dialog ran the loop: a mode action, a Disable or a quit may have come meanwhile.
    if (busy_ || recoveryIntent_ != intent || !setBusy(true)) return;
    load([this](HostPreferenceManager& manager) { submitSetupActivation(manager); });
}

// Common end of the set-up, launch-flag and installation paths, entered with the busy state held.
// A refusal releases it here; after a submission it stays held until didFinishWithResult or
// didFailWithError releases it.
void DuskwayApp::submitSetupActivation(const HostPreferenceManager& manager) {
    if (!owns(manager) || manager.isEnabled()) {
        show("Disable the owned proxy and inspect its state before extension setup. Unrelated DNS configurations are "
             "never changed.");
        setBusy(false);
        return;
    }
    // Loading took time, so the monitor is ticked first to notice a deadline that has passed;
    // reading the status without that could still give pending for an expired operation.
    operationMonitor_->tick();
    if (operationMonitor_->status() != ProviderPreferenceOperationMonitor::Status::pending || queuedDisable_ ||
        terminationPending_) {
        // The message comes before setBusy(false) because that call starts a queued Disable in the
        // same turn, and whatever the Disable shows should come last.
        show("Setup deferred after deadline or a recovery request; inspect state and retry.");
        setBusy(false);
        return;
    }
    approval_ = ProviderPresentation::Approval::requested;
    auto request = platform::OSSystemExtensionRequest::activationRequest(extensionIdentifier(), mainLoop_);
    // The request is stored and its delegate set before it is submitted, since every delegate
    // callback is checked against extensionRequest_ and would be ignored if it arrived before the
    // assignment.
    distributionActivating_ = true;
    extensionRequest_ = request;
    request->setDelegate(weak_from_this());
    refreshEvidence();
    submitExtensionRequest_(request);
}

// Takes the busy state before loading and asks only afterwards, so the question appears only for
// an owned, disabled preference. The deadline therefore keeps running while the user reads, and
// each early exit inside the callback has to release the busy state itself.
void DuskwayApp::uninstall() {
    if (busy_ || refusedWhileAsking("Deactivation") || !setBusy(true)) return;
    load([this](HostPreferenceManager& manager) {
        if (!owns(manager) || manager.isEnabled()) {
            show("Disable Duskway and inspect it first.");
            setBusy(false);
            return;
        }
        if (!confirm("Request deactivation of the test system extension?")) {
            setBusy(false);
            return;
        }
        // The confirmation ran the loop: the deadline may have passed, or a Disable come.
        operationMonitor_->tick();
        // operationTimedOut stays silent while a confirmation is open, so an expired deadline is
        // explained here. The busy state is still held in that case, which is why the monitor's
        // status is tested and not busy_.
        if (operationMonitor_->status() == ProviderPreferenceOperationMonitor::Status::timedOut || queuedDisable_) {
            show("Deactivation confirmation exceeded the operation deadline or recovery was requested; no request "
                 "submitted.");
            setBusy(false);
            return;
        }
        approval_ = ProviderPresentation::Approval::requested;
        refreshEvidence();
        auto request = platform::OSSystemExtensionRequest::deactivationRequest(extensionIdentifier(), mainLoop_);
        // Stored before submission, as for an activation, so the callbacks recognise it;
        // distributionActivating_ is left alone because this request activates nothing.
        extensionRequest_ = request;
        request->setDelegate(weak_from_this());
        submitExtensionRequest_(request);
    });
}

void DuskwayApp::inspect() {
    if (busy_ || refusedWhileAsking("Inspection") || !setBusy(true)) return;
    // The callback has no use for the manager: an inspection writes nothing, so all that is left
    // is to report and release the busy state.
    load([this](HostPreferenceManager&) {
        show("Saved preference inspection completed. See separate saved/approval/live evidence above. Runtime "
             "recovery and routing remain unverified.");
        setBusy(false);
    });
}

void DuskwayApp::remove() {
    if (busy_ || !setBusy(true)) return;
    load([this](HostPreferenceManager& manager) { removeLoaded(manager); });
}

// Removal runs in three steps under one busy state: the ownership check and write here, a fresh
// load once the write returns, and the verdict in removalReadBack. Splitting the busy state
// between them would let another action change the preference before it is read back.
void DuskwayApp::removeLoaded(HostPreferenceManager& manager) {
    if (!owns(manager) || manager.isEnabled()) {
        show("Disable Duskway first; another provider is never removed.");
        setBusy(false);
        return;
    }
    if (!beginPreferenceMutation("preference removal")) return;
    // Cleared before the write starts, because from here until the read-back the earlier evidence
    // may no longer describe what is saved.
    invalidateSavedEvidence();
    manager.removeFromPreferences([weak = weak_from_this()](std::optional<platform::NSError> error) {
        auto self = weak.lock();
        if (!self) return;
        // The saved state stays unknown on this path: an error does not prove that the preference
        // is still there, so nothing is recorded.
        if (error) {
            self->show(std::string(removalFailedText));
            self->setBusy(false);
            return;
        }
        // Moves the same pending operation on to its next phase instead of beginning a new one;
        // without a pending token the phase is left as it is and the read-back still runs.
        if (const auto token = self->operationMonitor_->pendingToken()) {
            (void)self->operationMonitor_->advance(*token, "preference readback");
        }
        // A removal without error is not taken as proof. The preference is loaded again, and the
        // busy state stays held until removalReadBack has judged the result.
        self->preferenceManager().loadFromPreferences([weak](std::optional<platform::NSError> loadError) {
            if (auto app = weak.lock()) app->removalReadBack(std::move(loadError));
        });
    });
}

void DuskwayApp::removalReadBack(std::optional<platform::NSError> error) {
    auto& manager = preferenceManager();
    const auto protocol = manager.providerProtocol();
    // The last argument says whether the load succeeded, so the evidence can tell a read that
    // found nothing from one that failed. Only isAbsent() leads to recordSaved; any other result,
    // a load error included, goes back to unknown.
    const ProviderSavedPreferenceEvidence evidence(extensionIdentifier(),
                                                   protocol ? protocol->providerBundleIdentifier : std::nullopt,
                                                   manager.isEnabled(), !error);
    if (evidence.isAbsent()) {
        recordSaved(manager);
        show("Configuration absence verified. Runtime recovery not verified.");
    } else {
        invalidateSavedEvidence();
        show(std::string(absenceUnverifiedText));
    }
    setBusy(false);
}

// An interim callback: the request stays current and the busy state stays held, since the same
// request can still finish or fail after the user has decided.
void DuskwayApp::requestNeedsUserApproval(const OSSystemExtensionRequestRef& request) {
    if (!isCurrentRequest(request)) return;
    approval_ = ProviderPresentation::Approval::required;
    refreshEvidence();
    show(std::string(approvalRequiredText));
}

void DuskwayApp::didFailWithError(const OSSystemExtensionRequestRef& request, const platform::NSError& error) {
    if (!isCurrentRequest(request)) return;
    // The classification only: the description may name paths of this machine.
    log_.error("Extension request failed; domain={} code={}.", error.domain, error.code);
    // Cleared before setBusy(false), which may start a queued Disable at once; that workflow must
    // not find a finished request still marked as current. distributionSetupPending_ is left
    // unchanged, so a failed set-up remains pending.
    extensionRequest_.reset();
    distributionActivating_ = false;
    approval_ = ProviderPresentation::Approval::requestFailed;
    refreshEvidence();
    show(std::string(requestFailedText));
    setBusy(false);
}

void DuskwayApp::didFinishWithResult(const OSSystemExtensionRequestRef& request,
                                     platform::OSSystemExtensionRequestResult result) {
    if (!isCurrentRequest(request)) return;
    // Read before extensionRequest_ is reset: request is a reference and could name that same
    // pointer.
    const auto kind = request->kind();
    extensionRequest_.reset();
    std::string message;
    // Any result other than completed is handled as needing a reboot. Neither the approved build
    // nor distributionSetupPending_ changes, so an activation in this state does not count as a
    // finished set-up.
    if (result.rawValue != platform::OSSystemExtensionRequestResult::completed) {
        distributionActivating_ = false;
        approval_ = ProviderPresentation::Approval::rebootRequired;
        refreshEvidence();
        message = "Extension request requires a reboot; do not assume it is active.";
    } else {
        if (kind == platform::OSSystemExtensionRequest::Kind::deactivation) {
            // Marks set-up as pending again, so the next activation that completes takes the
            // branch below and records its build.
            distributionSetupPending_ = true;
            (void)userDefaults_.removeObject(approvedBuildKey);
        } else if (distributionSetupPending_) {
            distributionSetupPending_ = false;
            // With a version of "7" the key becomes "7"; with no version the key is removed, so an
            // older build does not stay recorded as approved. A failed write is only logged: the
            // extension request itself did complete and is still reported so.
            const auto stored = bundle_.version
                                    ? userDefaults_.set(approvedBuildKey, platform::PropertyValue(*bundle_.version))
                                    : userDefaults_.removeObject(approvedBuildKey);
            if (!stored) log_.error("Approved extension build not recorded; set-up will be asked for again.");
            (void)userDefaults_.removeObject(HostUpdater::pendingBuildKey);
        }
        distributionActivating_ = false;
        approval_ = ProviderPresentation::Approval::requestCompleted;
        refreshEvidence();
        message = "Extension request completed. Proxy configuration has not been enabled by this action.";
    }
    // Shown before the busy state is released, because setBusy(false) may start a queued Disable
    // whose own messages must not be overwritten by this one.
    show(message);
    setBusy(false);
}

// Answers a replacement question within the pending request, and every doubtful case gets cancel.
// It does not release the busy state on either answer; that is left to the finish or failure
// callback of the same request.
OSSystemExtensionReplacementAction DuskwayApp::actionForReplacingExtension(
    const OSSystemExtensionRequestRef& request, const platform::OSSystemExtensionProperties& existing,
    const platform::OSSystemExtensionProperties& replacement) {
    // Both the installed extension and its replacement must carry the expected signature, and this
    // is tested before the user is asked anything.
    if (!isCurrentRequest(request) || !hasExpectedSignature_(existing) || !hasExpectedSignature_(replacement)) {
        return OSSystemExtensionReplacementAction::cancel;
    }
    // A second question would sit on top of the open one; not replacing changes least.
    if (refusedWhileAsking("Replacement")) return OSSystemExtensionReplacementAction::cancel;
    if (!confirm("Replace Duskway extension " + existing.bundleVersion + " with " + replacement.bundleVersion + "?")) {
        return OSSystemExtensionReplacementAction::cancel;
    }
    operationMonitor_->tick();
    // The answer counts only if nothing changed while the dialog was open. For example, if the
    // deadline passed meanwhile, the request is still current and busy_ still true, but the status
    // is timedOut, so a "yes" ends in cancel. A queued Disable also wins over the replacement.
    if (isCurrentRequest(request) && busy_ &&
        operationMonitor_->status() == ProviderPreferenceOperationMonitor::Status::pending && !queuedDisable_) {
        return OSSystemExtensionReplacementAction::replace;
    }
    return OSSystemExtensionReplacementAction::cancel;
}

}  // namespace duskway

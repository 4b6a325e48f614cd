// What follows the end of a preference write and read-back: the readiness is
// told, the saved state recorded and shown, the busy state released, and the
// Enable of a mode change started once its Disable is verified.
//
// Runs inside the executor (its recursive lock held); the follow-ups that take
// the busy state again run on a later turn of the loop and check the state anew.

#include "Duskway/DuskwayApp.h"

namespace duskway {

void DuskwayApp::workflowCompleted(const ProviderPreferenceExecutor::Completion& completion) {
    std::visit([this](const auto& outcome) { completed(outcome); }, completion);
}

void DuskwayApp::completed(const ProviderPreferenceExecutor::Enabled& outcome) {
    if (!outcome.succeeded) {
        execute(readiness_.enabledPreferencesSaved(outcome.token, false));
        return;
    }
    observationFloor_ = clock_();
    execute(readiness_.enabledPreferencesSaved(outcome.token, true));
    recordSaved(preferenceManager());
    // The saved preference is verified; what remains is the extension's start,
    // which the readiness bounds by its own startup window (a cold Tor start
    // takes longer than a host operation's deadline). The workflow's host
    // operation ends here; the monitoring tick drives that window, and a
    // disable it brings takes the busy state like any other.
    if (workflowActive_ && readiness_.phase() == ProviderReadiness::Phase::awaitingProvider) {
        startMonitoring();
        workflowActive_ = false;
        if (busy_) setBusy(false);
    }
}

void DuskwayApp::completed(const ProviderPreferenceExecutor::Disabled& outcome) {
    if (!outcome.succeeded) {
        readiness_.disabledPreferencesSaved(outcome.token, false);
        const auto abandoned = abandonPendingModeChange();
        invalidateSavedEvidence();
        cancelTermination();
        show("Disable failed or timed out; no disabled state acknowledged. Retry Disable or Quit; use System Settings "
             "if I/O remains blocked." +
             abandoned);
        mainLoop_.post(weakly([token = outcome.token](DuskwayApp& app) {
            // While a timed-out operation is still out, it stays the barrier.
            if (app.readiness_.token() != token || app.preferenceExecutor().hasUnfinishedWork() ||
                app.preferenceManager().hasPendingOperation()) {
                return;
            }
            app.workflowActive_ = false;
            app.setBusy(false);
        }));
        return;
    }
    readiness_.disabledPreferencesSaved(outcome.token, true);
    disabledVerified("Saved preference readback verified disabled. Runtime recovery NOT verified.");
}

void DuskwayApp::completed(const ProviderPreferenceExecutor::ConfigurationAbsent& outcome) {
    readiness_.configurationAbsent(outcome.token);
    disabledVerified("No saved proxy configuration remains. No write performed; runtime recovery NOT verified.");
}

void DuskwayApp::disabledVerified(const std::string& message) {
    recordSaved(preferenceManager());
    show(message);
    operationMonitor_->tick();
    const auto intent = recoveryIntent_;
    auto next = std::move(pendingModeConfiguration_);
    pendingModeConfiguration_.reset();
    workflowActive_ = false;
    show("Saved preference cleanup verified. Runtime recovery NOT verified.");
    setBusy(false);
    continueTerminationAfterDisable();
    if (!next) return;
    mainLoop_.post(weakly([intent, configuration = std::move(*next)](DuskwayApp& app) {
        const auto status = app.readiness_.status();
        if (app.recoveryIntent_ != intent || app.terminationPending_ || app.busy_ ||
            app.preferenceExecutor().hasUnfinishedWork() || app.preferenceManager().hasPendingOperation() ||
            (status != ProviderReadiness::Status::disabled &&
             status != ProviderReadiness::Status::configurationAbsent)) {
            return;
        }
        app.startEnableWorkflow(configuration);
    }));
}

}  // namespace duskway

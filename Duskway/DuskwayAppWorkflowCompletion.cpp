// What follows the end of a preference write and read-back: the readiness is
// told, the saved state recorded and shown, the busy state released, and the
// Enable of a mode change started once its Disable is verified.
//
// The executor reports an operation failed when its deadline passes, but a
// write still out may yet land: while it is out nothing is concluded, nothing
// else is written, and one text says so; its read-back then decides, as it
// does for any write, and what the user confirmed is carried out (or said to
// be abandoned, with why).
//
// Runs inside the executor (its recursive lock held); the follow-ups that take
// the busy state again run on a later turn of the loop and check the state anew.

#include <fmt/format.h>

#include <utility>

#include "Duskway/DuskwayApp.h"

#include "Shared/PlatformVocabulary.h"

namespace duskway {

namespace {

constexpr auto disableFailedText =
    vocabulary::join("Disable failed or timed out; no disabled state acknowledged. Retry Disable or Quit; use ",
                     vocabulary::recoveryCommand, " if I/O remains blocked.");

}  // namespace

void DuskwayApp::workflowCompleted(const ProviderPreferenceExecutor::Completion& completion) {
    std::visit([this](const auto& outcome) { completed(outcome); }, completion);
}

std::string_view DuskwayApp::modeName(const DuskwayConfiguration& configuration) {
    return configuration.routingMode() == DuskwayConfiguration::RoutingMode::strict ? "Strict" : "Enabled";
}

// The executor's deadline report comes while the timed-out operation is still
// its active one; its final word comes once that has ended.
bool DuskwayApp::workflowWriteOutstanding() {
    return preferenceExecutor().hasUnfinishedWork() &&
           preferenceExecutor().status() == ProviderPreferenceExecutor::Status::unavailable;
}

// A quit cannot wait for it: its own ten seconds are over, so it ends here,
// and the text says so rather than leaving the user to guess.
void DuskwayApp::workflowOutstanding() {
    const bool quitting = terminationPending_;
    cancelTermination();
    if (std::exchange(outstandingNoticeShown_, true)) return;
    invalidateSavedEvidence();
    std::string text;
    if (readiness_.phase() == ProviderReadiness::Phase::savingEnabledPreferences && workflowConfiguration_) {
        text = fmt::format("{} not verified within 10 s: its write is still out (an authorization prompt may be open). "
                           "Its read-back decides once it ends; nothing else is written meanwhile.",
                           modeName(*workflowConfiguration_));
    } else {
        text = "Disable not verified within 10 s: its write is still out (an authorization prompt may be open). Its "
               "read-back decides once it ends; nothing else is written meanwhile.";
        if (pendingModeConfiguration_) {
            text += fmt::format(" {} follows once the saved preference reads back disabled.",
                                modeName(*pendingModeConfiguration_));
        }
    }
    if (quitting) text += " Quit cancelled; quit again once the Disable is verified.";
    show(text);
}

void DuskwayApp::completed(const ProviderPreferenceExecutor::Enabled& outcome) {
    if (!outcome.succeeded) {
        if (workflowWriteOutstanding()) return workflowOutstanding();
        enableFailed(outcome.token);
        return;
    }
    const bool late = std::exchange(outstandingNoticeShown_, false);
    observationFloor_ = clock_();
    execute(readiness_.enabledPreferencesSaved(outcome.token, true));
    recordSaved(preferenceManager());
    if (late && workflowConfiguration_) {
        show(fmt::format("{} saved: its late write read back enabled and is counted. Waiting for the extension to "
                         "report ready; runtime readiness NOT verified.",
                         modeName(*workflowConfiguration_)));
    }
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

// Whatever the failed write may have left is switched off; a refused one left
// nothing, so that Disable finds the preference disabled and writes nothing.
void DuskwayApp::enableFailed(const ProviderReadiness::Token& token) {
    outstandingNoticeShown_ = false;
    const auto refusal = std::exchange(writeRefusal_, std::nullopt);
    const std::string mode(workflowConfiguration_ ? modeName(*workflowConfiguration_) : "Enabled");
    if (refusal) {
        outcomeNote_ = fmt::format("Authorization refused: {} was not saved. The saved preference stays {}.", mode,
                                   refusal->stays);
    } else {
        outcomeNote_ = fmt::format("{} not enabled: its write or read-back failed, so the saved preference was "
                                   "switched off again.",
                                   mode);
    }
    execute(readiness_.enabledPreferencesSaved(token, false));
}

void DuskwayApp::completed(const ProviderPreferenceExecutor::Disabled& outcome) {
    if (!outcome.succeeded) {
        if (workflowWriteOutstanding()) return workflowOutstanding();
        disableFailed(outcome.token);
        return;
    }
    readiness_.disabledPreferencesSaved(outcome.token, true);
    disabledVerified("Saved preference readback verified disabled. Runtime recovery NOT verified.");
}

void DuskwayApp::disableFailed(const ProviderReadiness::Token& token) {
    outstandingNoticeShown_ = false;
    outcomeNote_.reset();
    readiness_.disabledPreferencesSaved(token, false);
    const auto refusal = std::exchange(writeRefusal_, std::nullopt);
    const auto abandoned =
        abandonPendingModeChange(refusal ? "authorization was refused" : "its Disable step was not verified");
    invalidateSavedEvidence();
    if (refusal) {
        show(fmt::format("Authorization refused: the saved DNS-proxy preference was not changed and stays {}. Choose "
                         "Disabled to ask again.{}",
                         refusal->stays, abandoned));
    } else {
        show(std::string(disableFailedText) + abandoned);
    }
    mainLoop_.post(weakly([token](DuskwayApp& app) {
        // While a timed-out operation is still out, it stays the barrier.
        if (app.readiness_.token() != token || app.preferenceExecutor().hasUnfinishedWork() ||
            app.preferenceManager().hasPendingOperation()) {
            return;
        }
        app.workflowActive_ = false;
        app.setBusy(false);
    }));
    if (refusal && terminationPending_) {
        offerQuitAfterRefusal(refusal->stays);
    } else {
        cancelTermination();
    }
}

void DuskwayApp::completed(const ProviderPreferenceExecutor::ConfigurationAbsent& outcome) {
    readiness_.configurationAbsent(outcome.token);
    disabledVerified("No saved proxy configuration remains. No write performed; runtime recovery NOT verified.");
}

void DuskwayApp::disabledVerified(const std::string& message) {
    outstandingNoticeShown_ = false;
    writeRefusal_.reset();
    recordSaved(preferenceManager());
    show(message);
    operationMonitor_->tick();
    const auto intent = recoveryIntent_;
    auto next = std::move(pendingModeConfiguration_);
    pendingModeConfiguration_.reset();
    workflowActive_ = false;
    show("Saved preference cleanup verified. Runtime recovery NOT verified.");
    if (auto note = std::exchange(outcomeNote_, std::nullopt)) show(*note);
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

// The busy state: the one gate every user-visible host operation enters and
// leaves. A missed deadline does not end it: the operation's I/O may still
// complete, so it stays a barrier until that completion calls setBusy(false).

#include "Duskway/DuskwayApp.h"

#include "Shared/PlatformVocabulary.h"

namespace duskway {

namespace {

constexpr auto admissionFailedText = vocabulary::join("Operation admission failed; no new operation started. Use ",
                                                      vocabulary::recoveryCommand, " for recovery.");
constexpr auto timedOutText = vocabulary::join(
    "Operation timed out; saved state is unknown. The unfinished operation remains a barrier: recovery can be "
    "queued but cannot safely overtake it. Use ",
    vocabulary::inspectionCommand, " or ", vocabulary::recoveryCommand,
    " to inspect/disable this DNS proxy if needed. No runtime recovery verified.");

}  // namespace

bool DuskwayApp::setBusy(bool value) {
    mainLoop_.preconditionMainThread("DuskwayApp::setBusy");
    if (value) {
        if (busy_) return false;
        auto admitted = operationMonitor_->begin(
            "host operation", [weak = weak_from_this()](const ProviderPreferenceOperationMonitor::Token&) {
                if (auto self = weak.lock()) self->operationTimedOut();
            });
        if (!admitted) {
            show(std::string(admissionFailedText));
            return false;
        }
        operationTimer_ = mainLoop_.addRepeatingTimer(heartbeatSeconds, heartbeatSeconds,
                                                      weakly([](DuskwayApp& app) { app.tickWorkflow(); }));
    } else {
        retiringCompletedOperation_ = true;
        if (const auto token = operationMonitor_->pendingToken()) (void)operationMonitor_->finish(*token);
        retiringCompletedOperation_ = false;
        operationTimer_.cancel();
    }
    applyBusy(value);
    return true;
}

void DuskwayApp::applyBusy(bool value) {
    busy_ = value;
    applyActionEnablement();
    refreshEvidence();
    // In the same turn that lifts the barrier, before any other action can take it.
    if (!value && queuedDisable_) {
        queuedDisable_ = false;
        beginDisableWorkflow();
    }
}

void DuskwayApp::applyActionEnablement() {
    const bool asking = isAskingQuestion();
    for (const auto& action : actions_) action->setEnabled(!busy_ && !asking);
    if (disabledItem_) disabledItem_->setEnabled(!asking);
    if (inspectItem_) inspectItem_->setEnabled(!busy_ && !asking);
    for (const auto& quit : quitItems_) quit->setEnabled(!asking);
}

// Runs inside the monitor's tick, advance or finish: it must not call the
// monitor again. An operation whose confirmation is still open has written
// nothing: the user is reading, and what the deadline means is said after the
// answer, by the operation itself. A mode workflow's write is still counted
// by its read-back, so its own text tells the wait, and the change the user
// confirmed is kept for that read-back to decide.
void DuskwayApp::operationTimedOut() {
    if (retiringCompletedOperation_ || openQuestion_ == Question::confirmation) return;
    applyActionEnablement();
    if (workflowActive_) return workflowOutstanding();
    const auto abandoned = abandonPendingModeChange("the operation it waited for passed its deadline");
    invalidateSavedEvidence();
    show(std::string(timedOutText) + abandoned);
}

}  // namespace duskway

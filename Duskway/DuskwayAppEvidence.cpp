// What the application last learned about the saved DNS-proxy preference, the
// ownership test every change of it passes first, and the details text.

#include "Duskway/DuskwayApp.h"
#include "Shared/DuskwayProxyOwnership.h"
#include "Shared/PlatformVocabulary.h"

namespace duskway {

namespace {

constexpr auto recoveryPendingText =
    vocabulary::join("Recovery is pending. Quit waits for verified persisted disable or absence; use ",
                     vocabulary::recoveryCommand, " if I/O cannot finish.");

}  // namespace

// Falls back to "unknown" rather than "absent": savedAbsent_ goes to false too, so a reset is not
// mistaken for a verified removal. removeLoaded calls this before its write, so an error there
// leaves no stale evidence behind.
void DuskwayApp::invalidateSavedEvidence() {
    savedEnabled_.reset();
    savedMode_.reset();
    savedOwned_ = false;
    savedAbsent_ = false;
    refreshEvidence();
}

// providerID stays nullopt both when there is no protocol and when the protocol names no provider;
// mayManage gets that case as it is and decides it.
bool DuskwayApp::owns(const HostPreferenceManager& manager) const {
    const auto protocol = manager.providerProtocol();
    std::optional<std::string_view> providerID;
    if (protocol && protocol->providerBundleIdentifier) providerID = *protocol->providerBundleIdentifier;
    return DuskwayProxyOwnership::mayManage(providerID, manager.isEnabled(), extensionIdentifier());
}

// The monitor is consulted only while busy_ is set. A missed deadline leaves busy_ true, so a
// timed-out operation reads as a retained barrier and not as idle.
std::string DuskwayApp::hostWorkflowSummary() const {
    const char* operation = "idle";
    if (busy_) {
        operation = operationMonitor_->status() == ProviderPreferenceOperationMonitor::Status::timedOut
                        ? "timed out; I/O barrier retained"
                        : "pending";
    }
    return std::string("Host operation: ") + operation + "; Disable queued: " + (queuedDisable_ ? "yes" : "no") +
           ". No runtime recovery verified.";
}

void DuskwayApp::refreshDetails(const ProviderPresentation& p) {
    // The last entry becomes an empty string when nothing is busy or queued, so the array keeps
    // its length and the text then ends in a newline.
    const std::string lines[] = {
        p.requestedSummary(),
        p.savedSummary(),
        p.approvalSummary(),
        p.readinessSummary(),
        p.liveSummary(),
        "Authenticated live status uses signed peer validation; unavailable reports remain Unknown.",
        "Routing / protection: unverified.",
        hostWorkflowSummary(),
        std::string(ProviderPresentation::closeExplanation),
        std::string(ProviderPresentation::quitExplanation),
        busy_ || queuedDisable_ ? std::string(recoveryPendingText) : "",
    };
    std::string text = lines[0];
    for (std::size_t i = 1; i < std::size(lines); ++i) text += "\n" + lines[i];
    evidence_->setStringValue(text);
}

}  // namespace duskway

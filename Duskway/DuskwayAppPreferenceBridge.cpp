// The application's one preference store and its preference executor: the
// write and read-back closures through which every mode change reaches the
// saved DNS-proxy preference, and the shared load step of the actions that read
// it before they act. Both closures refuse another provider's preference.

#include "Duskway/DuskwayApp.h"

#include <fmt/format.h>

#include "Duskway/ProviderSavedPreferenceEvidence.h"
#include "Platform/NetworkExtension/NEDNSProxyManager.h"
#include "Shared/DuskwayConfiguration.h"
#include "Shared/DuskwayProxyOwnership.h"
#include "Shared/PlatformVocabulary.h"

namespace duskway {

SerializedHostPreferenceManager& DuskwayApp::preferenceManager() {
    if (!preferenceManager_)
        preferenceManager_ = SerializedHostPreferenceManager::create(makePreferenceManager_(), mainLoop_);
    return *preferenceManager_;
}

namespace {

using StoreError = ProviderPreferenceExecutor::StoreError;

constexpr auto loadFailedText =
    vocabulary::join("Preference load failed. Retry Inspect or Disable; use ", vocabulary::recoveryCommand,
                     " for recovery if it persists. Saved state is unknown.");
constexpr auto lateLoadText =
    vocabulary::join("Load completed after the operation deadline; no follow-up mutation started. Retry recovery or "
                     "inspect with ",
                     vocabulary::inspectionCommand, ".");
constexpr auto deadlineExceededText =
    vocabulary::join("Operation deadline exceeded before mutation; no new preference write started. Retry recovery "
                     "or inspect with ",
                     vocabulary::inspectionCommand, ".");

// The executor only learns that a write or read-back failed; the words are for its log.
StoreError storeError(DuskwayApp::WorkflowFailure failure) {
    switch (failure) {
        case DuskwayApp::WorkflowFailure::foreign: return {"foreign"};
        case DuskwayApp::WorkflowFailure::alreadyEnabled: return {"already-enabled"};
        case DuskwayApp::WorkflowFailure::unavailable: break;
    }
    return {"unavailable"};
}

ProviderSavedPreferenceEvidence evidenceOf(const HostPreferenceManager& manager, std::string_view expected) {
    const auto protocol = manager.providerProtocol();
    return ProviderSavedPreferenceEvidence(expected, protocol ? protocol->providerBundleIdentifier : std::nullopt,
                                           manager.isEnabled(), true);
}

// The mode an owned, enabled preference runs in; none for any other, or a
// configuration that does not parse.
std::optional<ProviderPresentation::Mode> savedModeOf(const HostPreferenceManager& manager,
                                                      const ProviderSavedPreferenceEvidence& evidence) {
    const auto protocol = manager.providerProtocol();
    if (!evidence.isOwned() || !manager.isEnabled() || !protocol || !protocol->providerConfiguration ||
        !protocol->providerConfiguration->contains("routingMode")) {
        return std::nullopt;
    }
    const auto configuration = DuskwayConfiguration::make(protocol->providerConfiguration);
    if (!configuration) return std::nullopt;
    return configuration->routingMode() == DuskwayConfiguration::RoutingMode::strict
               ? ProviderPresentation::Mode::strict
               : ProviderPresentation::Mode::enabled;
}

}  // namespace

ProviderPreferenceExecutor& DuskwayApp::preferenceExecutor() {
    if (preferenceExecutor_) return *preferenceExecutor_;
    const std::weak_ptr<DuskwayApp> weak = weak_from_this();
    auto executor = ProviderPreferenceExecutor::create(
        operationTimeout, clock_,
        [weak](bool enabled, ProviderPreferenceExecutor::WriteDone done) {
            if (auto self = weak.lock()) {
                self->workflowWrite(enabled, std::move(done));
            } else {
                done(unexpected(storeError(WorkflowFailure::unavailable)));
            }
        },
        [weak](ProviderPreferenceExecutor::ObserveDone done) {
            if (auto self = weak.lock()) {
                self->workflowObserve(std::move(done));
            } else {
                done(unexpected(storeError(WorkflowFailure::unavailable)));
            }
        },
        [weak](const ProviderPreferenceExecutor::Completion& completion) {
            if (auto self = weak.lock()) self->workflowCompleted(completion);
        });
    if (!executor) fatal("the preference executor refused its timing");
    preferenceExecutor_ = std::move(executor).value();
    return *preferenceExecutor_;
}

void DuskwayApp::workflowWrite(bool enabled, ProviderPreferenceExecutor::WriteDone done) {
    invalidateSavedEvidence();
    writeRefusal_.reset();
    preferenceManager().loadFromPreferences(
        [weak = weak_from_this(), enabled, done = std::move(done)](std::optional<platform::NSError> error) {
            auto self = weak.lock();
            if (!self) return done(unexpected(storeError(WorkflowFailure::unavailable)));
            if (error) return done(unexpected(StoreError{"load-failed"}));
            self->writeLoaded(enabled, done);
        });
}

void DuskwayApp::writeLoaded(bool enabled, const ProviderPreferenceExecutor::WriteDone& done) {
    // The operation may have passed its deadline while the load was out: then nothing is written.
    execute(readiness_.tick());
    preferenceExecutor().tick();
    if (preferenceExecutor().status() == ProviderPreferenceExecutor::Status::unavailable) {
        return done(unexpected(storeError(WorkflowFailure::unavailable)));
    }
    auto& manager = preferenceManager();
    const auto evidence = evidenceOf(manager, extensionIdentifier());
    // A Disable that finds nothing to switch off writes nothing, so it needs
    // no authorization; its read-back verifies it as any other.
    if (!enabled && evidence.isAbsent()) return done({});
    if (!enabled && evidence.isOwned() && !manager.isEnabled()) {
        log_.log("Saved preference already ours and disabled; nothing written.");
        return done({});
    }
    const auto protocol = manager.providerProtocol();
    std::optional<std::string_view> providerID;
    if (protocol && protocol->providerBundleIdentifier) providerID = *protocol->providerBundleIdentifier;
    if (!DuskwayProxyOwnership::mayManage(providerID, manager.isEnabled(), extensionIdentifier())) {
        show("Refusing to modify another provider.");
        return done(unexpected(storeError(WorkflowFailure::foreign)));
    }
    const auto saved = [weak = weak_from_this(), done, enabled,
                        stays = savedStateText(manager)](std::optional<platform::NSError> error) {
        if (!error) return done({});
        if (!platform::NEDNSProxyManager::isNotAuthorized(*error)) return done(unexpected(StoreError{"save-failed"}));
        if (auto self = weak.lock()) self->noteWriteRefusal(enabled, stays, *error);
        done(unexpected(StoreError{"not-authorized", true}));
    };
    if (!enabled) {
        manager.setEnabled(false);
        return manager.saveToPreferences(saved);
    }
    if (readiness_.phase() != ProviderReadiness::Phase::savingEnabledPreferences) {
        return done(unexpected(storeError(WorkflowFailure::unavailable)));
    }
    if (manager.isEnabled() || !workflowConfiguration_) {
        return done(unexpected(storeError(WorkflowFailure::alreadyEnabled)));
    }
    const auto mode = rawValue(workflowConfiguration_->routingMode());
    manager.setProviderProtocol(platform::NEDNSProxyProviderProtocol{
        extensionIdentifier(), providerConfiguration(*workflowConfiguration_, workflowConfiguration_->routingMode())});
    manager.setLocalizedDescription("Duskway (" + std::string(mode) + " test; NOT verified protection)");
    manager.setEnabled(true);
    manager.saveToPreferences(saved);
}

void DuskwayApp::workflowObserve(ProviderPreferenceExecutor::ObserveDone done) {
    preferenceManager().loadFromPreferences(
        [weak = weak_from_this(), done = std::move(done)](std::optional<platform::NSError> error) {
            auto self = weak.lock();
            if (!self) return done(unexpected(storeError(WorkflowFailure::unavailable)));
            if (error) return done(unexpected(StoreError{"load-failed"}));
            const auto& manager = self->preferenceManager();
            const auto evidence = evidenceOf(manager, self->extensionIdentifier());
            if (evidence.isAbsent()) return done(ProviderPreferenceExecutor::Observation::absent());
            if (!evidence.isOwned()) return done(unexpected(storeError(WorkflowFailure::foreign)));
            done(ProviderPreferenceExecutor::Observation::owned(manager.isEnabled()));
        });
}

void DuskwayApp::load(std::function<void(HostPreferenceManager& manager)> then) {
    preferenceManager().loadFromPreferences(
        [weak = weak_from_this(), then = std::move(then)](std::optional<platform::NSError> error) mutable {
            auto self = weak.lock();
            if (!self) return;
            // One more turn of the loop: what follows a load never runs inside the store's delivery.
            self->mainLoop_.post([weak, then = std::move(then), error = std::move(error)] {
                auto app = weak.lock();
                if (!app) return;
                if (error) {
                    app->invalidateSavedEvidence();
                    app->show(std::string(loadFailedText));
                    app->setBusy(false);
                    return;
                }
                app->operationMonitor_->tick();
                if (app->operationMonitor_->status() == ProviderPreferenceOperationMonitor::Status::timedOut) {
                    app->invalidateSavedEvidence();
                    app->show(std::string(lateLoadText));
                    app->setBusy(false);
                    return;
                }
                app->log_.log("Preference load completed; ownership classified locally.");
                auto& manager = app->preferenceManager();
                app->recordSaved(manager);
                then(manager);
            });
        });
}

bool DuskwayApp::beginPreferenceMutation(const std::string& label) {
    if (const auto token = operationMonitor_->pendingToken(); token && operationMonitor_->advance(*token, label)) {
        return true;
    }
    invalidateSavedEvidence();
    show(std::string(deadlineExceededText));
    setBusy(false);
    return false;
}

void DuskwayApp::recordSaved(const HostPreferenceManager& manager) {
    const auto evidence = evidenceOf(manager, extensionIdentifier());
    savedEnabled_ = manager.isEnabled();
    savedMode_ = savedModeOf(manager, evidence);
    savedOwned_ = evidence.isOwned();
    savedAbsent_ = evidence.isAbsent();
    refreshEvidence();
}

std::string DuskwayApp::savedStateText(const HostPreferenceManager& manager) const {
    const auto evidence = evidenceOf(manager, extensionIdentifier());
    if (evidence.isAbsent()) return "absent (nothing saved)";
    if (!evidence.isOwned()) return "as it was";
    if (!manager.isEnabled()) return "disabled as saved";
    const auto mode = savedModeOf(manager, evidence);
    return mode ? fmt::format("enabled as saved ({})", ProviderPresentation::rawValue(*mode)) : "enabled as saved";
}

// The refusal is the user's or the policy's answer, not a fault of the store:
// it is named in the log and in the text that ends the operation.
void DuskwayApp::noteWriteRefusal(bool enabling, std::string stays, const platform::NSError& error) {
    log_.error("Preference write not authorized: {}", platform::describe(error));
    writeRefusal_ = WriteRefusal{enabling, std::move(stays)};
}

}  // namespace duskway

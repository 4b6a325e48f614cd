// The application's one preference store and the shared load step of the
// actions that read the saved DNS-proxy preference before they act.

#include "Duskway/DuskwayApp.h"
#include "Duskway/ProviderSavedPreferenceEvidence.h"
#include "Shared/DuskwayConfiguration.h"

namespace duskway {

SerializedHostPreferenceManager& DuskwayApp::preferenceManager() {
    if (!preferenceManager_) preferenceManager_ = SerializedHostPreferenceManager::create(makePreferenceManager_(), mainLoop_);
    return *preferenceManager_;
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
                    app->show("Preference load failed. Retry Inspect or Disable; use System Settings recovery if it "
                              "persists. Saved state is unknown.");
                    app->setBusy(false);
                    return;
                }
                app->operationMonitor_->tick();
                if (app->operationMonitor_->status() == ProviderPreferenceOperationMonitor::Status::timedOut) {
                    app->invalidateSavedEvidence();
                    app->show("Load completed after the operation deadline; no follow-up mutation started. Retry "
                              "recovery or inspect System Settings.");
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

void DuskwayApp::recordSaved(const HostPreferenceManager& manager) {
    const auto protocol = manager.providerProtocol();
    const auto providerID = protocol ? protocol->providerBundleIdentifier : std::nullopt;
    const ProviderSavedPreferenceEvidence evidence(extensionIdentifier(), providerID, manager.isEnabled(), true);
    savedEnabled_ = manager.isEnabled();
    savedMode_.reset();
    if (evidence.isOwned() && manager.isEnabled() && protocol && protocol->providerConfiguration &&
        protocol->providerConfiguration->contains("routingMode")) {
        if (const auto configuration = DuskwayConfiguration::make(protocol->providerConfiguration)) {
            savedMode_ = configuration->routingMode() == DuskwayConfiguration::RoutingMode::strict
                             ? ProviderPresentation::Mode::strict
                             : ProviderPresentation::Mode::enabled;
        }
    }
    savedOwned_ = evidence.isOwned();
    savedAbsent_ = evidence.isAbsent();
    refreshEvidence();
}

}  // namespace duskway

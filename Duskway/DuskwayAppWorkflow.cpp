// The workflow driver: it carries out the readiness workflow's effects through
// the preference executor, drives the clock-driven parts every second, and
// feeds the readiness the status reports of the extension run the current
// enable started.
//
// The executor may report an outcome from inside submit() or tick(), which
// re-enters execute(): the effects are iterated over a copy, and the busy state
// is read afresh for every effect.

#include "Duskway/DuskwayApp.h"

namespace duskway {

namespace {

ProviderReadiness::RuntimeHealth runtimeHealth(ProviderStatusSnapshot::Readiness readiness) {
    using R = ProviderStatusSnapshot::Readiness;
    switch (readiness) {
        case R::stopped: return ProviderReadiness::RuntimeHealth::stopped;
        case R::starting: return ProviderReadiness::RuntimeHealth::starting;
        case R::ready: return ProviderReadiness::RuntimeHealth::ready;
        case R::failed: return ProviderReadiness::RuntimeHealth::failed;
        case R::unknown: break;
    }
    return ProviderReadiness::RuntimeHealth::unknown;
}

ProviderReadiness::TorHealth torHealth(ProviderStatusSnapshot::Readiness readiness) {
    using R = ProviderStatusSnapshot::Readiness;
    switch (readiness) {
        case R::stopped: return ProviderReadiness::TorHealth::stopped;
        case R::starting: return ProviderReadiness::TorHealth::bootstrapping;
        case R::ready: return ProviderReadiness::TorHealth::ready;
        case R::failed: return ProviderReadiness::TorHealth::failed;
        case R::unknown: break;
    }
    return ProviderReadiness::TorHealth::unknown;
}

}  // namespace

void DuskwayApp::execute(const ProviderReadiness::Effects& effects) {
    const auto batch = effects;
    for (const auto& effect : batch) {
        if (std::holds_alternative<ProviderReadiness::DisablePreferences>(effect)) {
            monitoringTimer_.cancel();
            if (!busy_) {
                if (!setBusy(true)) return;
                workflowActive_ = true;
                // A refused submit leaves the readiness disabling; its startup
                // deadline or the user's next Disable issues the effect again.
                (void)preferenceExecutor().submit(effect);
            } else if (workflowActive_) {
                (void)preferenceExecutor().submit(effect);
            } else {
                queuedDisable_ = true;
            }
        } else {
            (void)preferenceExecutor().submit(effect);
        }
    }
    if (readiness_.status() == ProviderReadiness::Status::productionReadyReported && busy_ && workflowActive_ &&
        !preferenceExecutor().hasUnfinishedWork() && !preferenceManager().hasPendingOperation()) {
        startMonitoring();
        workflowActive_ = false;
        setBusy(false);
    }
    refreshEvidence();
}

void DuskwayApp::startMonitoring() {
    if (monitoringTimer_.isActive()) return;
    monitoringTimer_ = mainLoop_.addRepeatingTimer(heartbeatSeconds, heartbeatSeconds,
                                                   weakly([](DuskwayApp& app) { app.tickWorkflow(); }));
}

void DuskwayApp::tickWorkflow() {
    operationMonitor_->tick();
    if (statusOwner_) {
        livePresentation_ = statusOwner_->observation();
        if (livePresentation_.freshness() != ProviderPresentation::Freshness::fresh && boundStatusIdentity_) {
            boundStatusIdentity_.reset();
            execute(readiness_.renewObservation());
        }
    }
    execute(readiness_.tick());
    preferenceExecutor().tick();
}

void DuskwayApp::acceptWorkflowObservation(const HostStatusLifecycle::Report& snapshot,
                                           std::optional<double> receivedAt) {
    latestStatusSnapshot_ = snapshot;
    if (livePresentation_.freshness() != ProviderPresentation::Freshness::fresh) {
        if (boundStatusIdentity_) {
            boundStatusIdentity_.reset();
            execute(readiness_.renewObservation());
        }
        return;
    }
    // Only reports received after the enabled preference was verified belong to the new run.
    if (!snapshot || !receivedAt || !observationFloor_ || !(*observationFloor_ < *receivedAt)) return;
    const double age = clock_() - *receivedAt;
    if (!(age < readiness_.reportLifetime())) return;
    const auto token = readiness_.token();
    if (!token) return;
    if (!observationBaseline_) {
        observationBaseline_ = snapshot;
        return;
    }
    if (snapshot->session() == observationBaseline_->session() &&
        snapshot->generation() <= observationBaseline_->generation()) {
        return;
    }
    if (boundStatusIdentity_ && (boundStatusIdentity_->session() != snapshot->session() ||
                                 boundStatusIdentity_->generation() != snapshot->generation())) {
        execute(readiness_.renewObservation());
    }
    boundStatusIdentity_ = snapshot;
    const auto current = readiness_.token();
    if (!current || current->session != token->session) return;
    const ProviderReadiness::Report report{ProviderReadiness::Connection::connected, runtimeHealth(snapshot->runtime()),
                                           torHealth(snapshot->tor())};
    execute(readiness_.receive(report, *current, static_cast<std::uint64_t>(snapshot->sequence())));
}

}  // namespace duskway

// Status polling: the application's one status client and the keeper of report
// freshness, driven by a one-second poll on the main loop. A client that has
// closed for good, or could not be set up, is replaced by a new one no sooner
// than ten seconds later, so an application started before its extension, or
// one that outlives several restarts of it, sees live status again.

#include "Duskway/DuskwayApp.h"
#include "Shared/ProviderStatusActivation.h"

namespace duskway {

namespace {

// Shared by both ways the setup can end early: a bundle without a version, and a version the
// keeper's factory does not accept.
constexpr std::string_view buildValidationFailed =
    "Read-only status setup failed; stage=build-validation classification=invalid-build";

}  // namespace

// Both early returns leave statusOwner_ as it was and schedule no retry. The keeper has to be in
// place before startStatusClient, which dereferences it without a check.
void DuskwayApp::prepareReadOnlyStatus() {
    if (!bundle_.version) {
        log_.error(buildValidationFailed);
        return;
    }
    auto keeper = HostStatusLifecycle::create(*bundle_.version, HostStatusLifecycle::defaultLifetime, clock_);
    if (!keeper) {
        log_.error(buildValidationFailed);
        return;
    }
    statusOwner_ = std::move(keeper);
    startStatusClient();
}

// Ends in one of two ways: a running client with its poll, or, if there is a factory, a one-shot
// timer that leads back here through replaceStatusClient. The keeper is kept in both cases,
// because the replacement does nothing without one.
void DuskwayApp::startStatusClient() {
    auto client = startedStatusClient();
    if (!client) {
        log_.error("Read-only status setup failed; stage=client-setup classification={}", client.error());
        // Stopped first and read afterwards, so the presentation reflects the stopped keeper and
        // not the last report of an earlier client.
        statusOwner_->stop();
        livePresentation_ = statusOwner_->observation();
        // Without a factory no later attempt can do better.
        if (makeStatusClient_) {
            statusClientRetry_ = mainLoop_.postAfter(statusClientReplacementSeconds,
                                                     weakly([](DuskwayApp& app) { app.replaceStatusClient(); }));
        }
        return;
    }
    // Stored before the timer is made: the timer's weak pointer is taken from this member and
    // would otherwise refer to the previous client or to none.
    statusClient_ = *client;
    // The first delay is zero, so the first poll comes without waiting a full interval. The
    // callback holds only weak pointers: the application owns the timer and must not be kept alive
    // by it, and a poll whose client is gone does nothing.
    statusPoll_ = mainLoop_.addRepeatingTimer(
        0, statusPollSeconds,
        [weak = weak_from_this(), keeper = std::weak_ptr(statusOwner_), client = std::weak_ptr(statusClient_)] {
            auto app = weak.lock();
            auto owner = keeper.lock();
            auto current = client.lock();
            if (app && owner && current) app->pollStatus(owner, current);
        });
}

// Returns a client that has already started, or the classification of whichever step failed. It
// stores nothing in the application, so the quit's drain can use it to get a second client beside
// the polled one.
Expected<std::shared_ptr<HostStatusClient>, HostStatusClient::Classification> DuskwayApp::startedStatusClient() {
    if (!makeStatusClient_) return unexpected(HostStatusClient::Classification("transport-or-setup-error"));
    auto client =
        makeStatusClient_(bundle_.bundlePath, ProviderStatusActivation::provider(bundle_.bundlePath), build());
    if (!client) return client;
    if (auto started = (*client)->start(); !started) return unexpected(started.error());
    return client;
}

// The observation is read again on every poll, even when no report arrives, because freshness also
// changes with time. Only then is the client checked for closure and ticked.
void DuskwayApp::pollStatus(const std::shared_ptr<HostStatusLifecycle>& keeper,
                            const std::shared_ptr<HostStatusClient>& client) {
    livePresentation_ = keeper->observation();
    refreshEvidence();
    if (client->hasClosedForGood()) {
        const double now = clock_();
        // The first poll that sees the closure sets the deadline and later ones compare with it.
        // With a wait of ten seconds, a closure seen at 100 gives 110: a poll at 109 still ticks
        // the old client, one at 110 posts the replacement and returns.
        if (!statusClientReplaceAt_) {
            statusClientReplaceAt_ = now + statusClientReplacementSeconds;
            log_.log("Status client closed for good; a new one is set up no sooner than {:.0f} s from now.",
                     statusClientReplacementSeconds);
        } else if (now >= *statusClientReplaceAt_) {
            // Not inside this timer's own callback: the replacement cancels it.
            mainLoop_.post(weakly([](DuskwayApp& app) { app.replaceStatusClient(); }));
            return;
        }
    }
    // The callback only posts to the loop, so a report is never consumed inside tick(). It holds
    // the loop by reference, which must therefore outlive the client's callbacks.
    client->tick([&loop = mainLoop_, weak = weak_from_this(), weakKeeper = std::weak_ptr(keeper),
                  weakClient = std::weak_ptr(client)](std::optional<platform::Uuid> epoch,
                                                      HostStatusLifecycle::Report report,
                                                      std::optional<double> acceptedAt) {
        loop.post([weak, weakKeeper, weakClient, epoch, report = std::move(report), acceptedAt] {
            auto app = weak.lock();
            auto owner = weakKeeper.lock();
            // Compares identity, not just existence: once termination has cleared statusOwner_, a
            // delivery already posted is dropped here even if something still holds the old
            // keeper.
            if (!app || !owner || owner != app->statusOwner_) return;
            // A late delivery of a client that was replaced meanwhile.
            if (weakClient.lock() != app->statusClient_) return;
            app->consumeStatus(*owner, epoch, report, acceptedAt);
        });
    });
}

// The order matters. The workflow reads the freshness from livePresentation_, so that is updated
// first; the menu is refreshed last because the workflow may have changed the readiness it shows.
void DuskwayApp::consumeStatus(HostStatusLifecycle& keeper, const std::optional<platform::Uuid>& epoch,
                               const HostStatusLifecycle::Report& report, std::optional<double> acceptedAt) {
    keeper.consume(epoch, report, acceptedAt);
    livePresentation_ = keeper.observation();
    // Logged only when the observation differs from the last one logged, so a steady run of equal
    // reports gives one line.
    if (lastLoggedLivePresentation_ != livePresentation_) {
        lastLoggedLivePresentation_ = livePresentation_;
        const auto& live = livePresentation_;
        log_.log("Status host consumption: reportPresent={}, freshness={}, mode={}, proxy={}, runtime={}, tor={}",
                 report ? 1 : 0, ProviderPresentation::rawValue(live.freshness()), rawValue(live.mode()),
                 ProviderPresentation::rawValue(live.proxy()), ProviderPresentation::rawValue(live.runtime()),
                 ProviderPresentation::rawValue(live.tor()));
    }
    acceptWorkflowObservation(report, acceptedAt);
    refreshEvidence();
}

// Reached from the retry timer after a failed setup and from the poll after a closure. Both timers
// are cancelled so that only what startStatusClient sets up next remains.
void DuskwayApp::replaceStatusClient() {
    // A replacement posted before termination may run after it; with the keeper gone it must not
    // start a new client.
    if (!statusOwner_) return;
    statusPoll_.cancel();
    statusClientRetry_.cancel();
    // A deadline left standing would already have passed, and the next client to close would be
    // replaced at once instead of after the full wait.
    statusClientReplaceAt_.reset();
    if (statusClient_) {
        statusClient_->stop();
        statusClient_.reset();
    }
    log_.log("Status client replaced; the new one reviews the extension and connects again.");
    startStatusClient();
}

// The timers go first so that none fires on a half-cleared state. Each member is reset after its
// stop, so a second call finds nothing left to stop.
void DuskwayApp::applicationWillTerminate() {
    statusPoll_.cancel();
    statusClientRetry_.cancel();
    monitoringTimer_.cancel();
    if (statusOwner_) {
        statusOwner_->stop();
        statusOwner_.reset();
    }
    if (statusClient_) {
        statusClient_->stop();
        statusClient_.reset();
    }
}

}  // namespace duskway

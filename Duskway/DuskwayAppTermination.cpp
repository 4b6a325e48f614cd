// Quitting. The host never leaves the machine's DNS pointing at an extension
// nobody watches: a quit (or the termination an update needs) is answered
// later, after the Disable workflow has read the saved preference back
// disabled and, unless the extension never reported a run, a second status
// client has seen it report its proxy and runtime stopped. Whatever does not
// succeed within ten seconds of the request cancels the termination; the
// preference stays as the Disable left it.
//
// Every deferred termination is answered once, and the pending flag is cleared
// before the answer is given: the answer may end the application at once. A
// quit that ends negatively brings the Preferences window forward with why:
// the application stays, and a user with the window closed would see nothing.
//
// An extension at rest keeps reporting itself stopped, so the drain ends within
// a poll or two. Where nothing listens on the status socket the extension
// process is not running, and nothing intercepts: there is nothing to drain.

#include "Duskway/DuskwayApp.h"

#include <fmt/format.h>

namespace duskway {

namespace {

constexpr std::string_view quitMessage = "Quit and disable Duskway?";
constexpr std::string_view quitInformation =
    "DNS interception, including Strict mode, will stop. Quitting installs no update: this build only announces "
    "updates. Interception stays disabled after updating; complete extension setup and explicitly re-enable it.";
constexpr std::string_view deferredText =
    "Quit/update deferred: disabled preferences or runtime drainage could not be verified. Inspect state and retry; "
    "interception is not automatically restored.";
constexpr std::string_view refusedQuitMessage = "Authorization refused: Duskway stays enabled as saved";
constexpr std::size_t retryChoice = 0;
constexpr std::size_t quitAnywayChoice = 1;
constexpr std::size_t cancelChoice = 2;
constexpr std::string_view quitRefusedText =
    "Quit refused: another host operation is unfinished. Nothing was changed; quit again once it has finished.";

bool neverReportedARun(const HostStatusLifecycle::Report& snapshot) {
    using R = ProviderStatusSnapshot::Readiness;
    return !snapshot || (snapshot->proxy() == R::unknown && snapshot->runtime() == R::unknown);
}

}  // namespace

platform::NSApplicationTerminateReply DuskwayApp::applicationShouldTerminate() {
    using Reply = platform::NSApplicationTerminateReply;
    mainLoop_.preconditionMainThread("DuskwayApp::applicationShouldTerminate");
    if (terminationPending_) return Reply::terminateLater;
    // The user's answer to a refused authorization: the quit alert was just answered.
    const auto choice = std::exchange(quitChoice_, QuitChoice::ask);
    if (choice == QuitChoice::quitAnyway) {
        log_.log("Quit anyway after a refused authorization; the saved preference stays enabled as saved");
        return Reply::terminateNow;
    }
    const bool confirmed = choice == QuitChoice::retryDisable || quitConfirmed();
    // The alert ran the loop: a quit requested meanwhile may already be under way.
    if (terminationPending_) return Reply::terminateLater;
    if (!confirmed) return Reply::terminateCancel;
    if (quitRefused()) {
        showQuitRefused();
        return Reply::terminateCancel;
    }
    startTermination();
    if (busy_) return Reply::terminateLater;
    // The Disable could not start; the answer must come after this one.
    mainLoop_.post(weakly([](DuskwayApp& app) { app.cancelTermination(); }));
    return Reply::terminateLater;
}

// Behind an open question the quit is refused as a busy action is.
bool DuskwayApp::quitConfirmed() {
    return askQuestion(Question::quit, [this] {
        auto alert = toolkit_.makeAlert();
        alert->setMessageText(std::string(quitMessage));
        alert->setInformativeText(std::string(quitInformation));
        alert->addButton("Disable and Quit");
        alert->addButton("Cancel");
        return alert->runModal() == 0;
    });
}

// Another host operation would race the Disable; the user retries once it ended.
bool DuskwayApp::quitRefused() {
    return busy_ || extensionRequest_ || preferenceExecutor().hasUnfinishedWork() ||
           preferenceManager().hasPendingOperation();
}

void DuskwayApp::showQuitRefused() {
    bringPreferencesToFront();
    show(std::string(quitRefusedText));
}

void DuskwayApp::startTermination() {
    std::optional<platform::Uuid> session;
    std::optional<std::int64_t> generation;
    std::optional<std::int64_t> sequence;
    if (livePresentation_.freshness() == ProviderPresentation::Freshness::fresh && latestStatusSnapshot_) {
        session = latestStatusSnapshot_->session();
        generation = latestStatusSnapshot_->generation();
        sequence = latestStatusSnapshot_->sequence();
    }
    // The gate's window and the quit's deadline start at one moment.
    const double now = clock_();
    updateGate_ = DistributionUpdateGate();
    // A bad clock reading fails the gate; the quit then ends once the Disable is verified.
    (void)updateGate_.start(now, true, session, generation, sequence);
    updateTermination_ = true;
    updatePreferenceVerified_ = false;
    terminationPending_ = true;
    terminationDeadline_ = now + terminationWindow;
    terminationTimer_ = mainLoop_.addRepeatingTimer(terminationTickSeconds, terminationTickSeconds,
                                                    weakly([](DuskwayApp& app) { app.tickTermination(); }));
    // A mode change scheduled behind an earlier Disable does not start.
    recoveryIntent_ = platform::Uuid::random();
    pendingModeConfiguration_.reset();
    requestedMode_ = ProviderPresentation::Mode::disabled;
    beginDisableWorkflow();
}

// The one driver of a pending termination: the drain's poll, the gate's window
// and the deadline, whether or not any other timer still runs.
void DuskwayApp::tickTermination() {
    pollUpdateDrain();
    if (!terminationDeadline_ || *terminationDeadline_ > clock_()) return;
    // A Disable still out says so, and that the quit ended with it.
    if (busy_ && workflowActive_) return workflowOutstanding();
    cancelTermination();
}

bool DuskwayApp::drainNeeded() {
    if (savedAbsent_ && neverReportedARun(latestStatusSnapshot_)) return false;
    if (!statusServiceListening_ || statusServiceListening_()) return true;
    log_.log("Extension not running: nothing listens on its status socket, so no interception runs; the verified "
             "Disable completes the quit");
    return false;
}

// A user's Disable verified while the drain already waits changes nothing of it.
void DuskwayApp::continueTerminationAfterDisable() {
    if (!terminationPending_ || updatePreferenceVerified_) return;
    updatePreferenceVerified_ = true;
    if (!drainNeeded()) {
        // Nothing to drain; the window still ends with the quit's own deadline.
        updateGate_ = DistributionUpdateGate();
        (void)updateGate_.start(terminationDeadline_.value_or(clock_()) - terminationWindow, false, std::nullopt,
                                std::nullopt, std::nullopt);
    }
    updateGate_.preferenceVerified(clock_(), savedAbsent_);
    if (updateGate_.state() == DistributionUpdateGate::State::waiting) startDrainClient();
    completeUpdateTerminationIfReady();
}

void DuskwayApp::startDrainClient() {
    auto client = startedStatusClient();
    if (!client) {
        log_.error("Drain status setup failed; classification={}", client.error());
        updateGate_.cancel();
        return;
    }
    updateDrainClient_ = *client;
    pollUpdateDrain();
}

void DuskwayApp::pollUpdateDrain() {
    if (!updateTermination_) return;
    updateGate_.tick(clock_());
    completeUpdateTerminationIfReady();
    if (!updateTermination_ || !updatePreferenceVerified_ || !updateDrainClient_) return;
    updateDrainClient_->tick(
        [&loop = mainLoop_, weak = weak_from_this(), weakClient = std::weak_ptr(updateDrainClient_)](
            std::optional<platform::Uuid>, HostStatusLifecycle::Report report, std::optional<double> acceptedAt) {
            loop.post([weak, weakClient, report = std::move(report), acceptedAt] {
                auto app = weak.lock();
                auto client = weakClient.lock();
                // A late delivery of a drain that has ended.
                if (!app || !client || client != app->updateDrainClient_ || !report || !app->updateTermination_ ||
                    !acceptedAt) {
                    return;
                }
                app->observeDrain(*report, *acceptedAt);
            });
        });
}

// The report was accepted before this turn of the loop: the gate reads the
// main thread's clock and judges the acceptance time on its own.
void DuskwayApp::observeDrain(const ProviderStatusSnapshot& report, double acceptedAt) {
    using R = ProviderStatusSnapshot::Readiness;
    updateGate_.observe(clock_(), acceptedAt, true, report.session(), report.generation(), report.sequence(),
                        report.proxy() == R::stopped, report.runtime() == R::stopped);
    completeUpdateTerminationIfReady();
}

void DuskwayApp::completeUpdateTerminationIfReady() {
    if (!terminationPending_ || !updateTermination_ || !updatePreferenceVerified_) return;
    switch (updateGate_.state()) {
        case DistributionUpdateGate::State::failed:
            cancelTermination();
            show(std::string(deferredText));
            break;
        case DistributionUpdateGate::State::ready:
            endTermination();
            terminationReply_(true);
            break;
        case DistributionUpdateGate::State::idle:
        case DistributionUpdateGate::State::waiting: break;
    }
}

void DuskwayApp::cancelTermination() {
    if (!terminationPending_) return;
    endTermination();
    updatePreferenceVerified_ = false;
    updateGate_.cancel();
    terminationReply_(false);
    bringPreferencesToFront();
}

// The quit ends (no alert may open while one waits for its answer); the
// question after it starts the user's choice as a quit of its own.
void DuskwayApp::offerQuitAfterRefusal(std::string stays) {
    cancelTermination();
    mainLoop_.post(weakly([stays = std::move(stays)](DuskwayApp& app) { app.askAfterRefusedQuit(stays); }));
}

void DuskwayApp::askAfterRefusedQuit(const std::string& stays) {
    if (terminationPending_) return;
    std::size_t choice = cancelChoice;
    const bool asked = askQuestion(Question::quit, [&] {
        auto alert = toolkit_.makeAlert();
        alert->setMessageText(std::string(refusedQuitMessage));
        alert->setInformativeText(fmt::format(
            "Authorization was refused, so the saved DNS-proxy preference was not switched off: it stays {} and DNS "
            "keeps going to the extension. If you quit anyway, nothing in this session shows or changes that until "
            "Duskway runs again.",
            stays));
        alert->addButton("Retry Disable");
        alert->addButton("Quit Anyway");
        alert->addButton("Cancel");
        choice = alert->runModal();
        return true;
    });
    if (!asked || choice == cancelChoice || terminationPending_) return;
    quitChoice_ = choice == quitAnywayChoice ? QuitChoice::quitAnyway : QuitChoice::retryDisable;
    application_.terminate();
}

// Clears the pending termination before it is answered.
void DuskwayApp::endTermination() {
    terminationPending_ = false;
    terminationDeadline_.reset();
    updateTermination_ = false;
    terminationTimer_.cancel();
    if (updateDrainClient_) {
        updateDrainClient_->stop();
        updateDrainClient_.reset();
    }
}

}  // namespace duskway

/*
 * Runs update checks one at a time: a check goes from beginCheck on the main thread to fetchFeed
 * on the worker, and its result is posted back to finishCheck, which logs it, shows it or offers
 * the new item to the delegate. User requests enter at checkForUpdates; the repeating timer enters
 * at pollAutomaticCheck. start() must succeed first, since it validates the configuration the
 * later steps rely on. The worker gets copies and a shared cancel flag, so the controller's other
 * state stays on the main thread.
 */
#include "Platform/Updater/StandardUpdaterController.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "Platform/Foundation/PropertyValue.h"

namespace platform {
namespace {

const char* kindName(UpdateCheckKind kind) {
    return kind == UpdateCheckKind::userInitiated ? "user-initiated" : "background";
}

// Both resources, then the signature and the document; blocking.
duskway::Expected<UpdateFeed, UpdaterErrorCode> fetchFeed(const UpdaterConfiguration& configuration,
                                                          const std::string& signatureURL,
                                                          const std::atomic<bool>& cancelled) {
    // The requests go one after the other, each with the full limits, so with the default total
    // timeout of 30 seconds a check can take about a minute. If the first fails, the signature is
    // not asked for.
    auto body = downloadFeedResource(configuration.feedURL, maximumFeedSize, configuration.limits, cancelled);
    if (!body) return duskway::unexpected(body.error().code);
    auto signature = downloadFeedResource(signatureURL, maximumSignatureSize, configuration.limits, cancelled);
    // A feed whose signature is not there is a feed without a valid signature.
    if (!signature && signature.error().notFound) return duskway::unexpected(UpdaterErrorCode::badSignature);
    if (!signature) return duskway::unexpected(signature.error().code);
    // Dereferencing the key relies on start(), which refuses a configuration without one; no check
    // begins before it has succeeded.
    return openFeed(*body, *signature, *configuration.feedKey);
}

}  // namespace

StandardUpdaterController::StandardUpdaterController(bool startingUpdater, UpdaterDelegate& delegate,
                                                     Environment environment)
    : loop_(environment.loop),
      defaults_(environment.defaults),
      userDriver_(std::move(environment.userDriver)),
      configuration_(std::move(environment.configuration)),
      wallClock_(std::move(environment.wallClock)),
      delegate_(delegate),
      cancelled_(std::make_shared<std::atomic<bool>>(false)),
      self_(std::make_shared<StandardUpdaterController*>(this)),
      worker_(std::make_unique<DispatchSerialQueue>("duskway.updater")) {
    loop_.preconditionMainThread("StandardUpdaterController");
    if (startingUpdater) {
        if (auto started = start(); !started)
            log_.error("updater not started: {}", started.error().localizedDescription);
    }
}

double StandardUpdaterController::systemWallClock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The order matters. Dropping self_ first makes results already posted to the loop find an expired
// pointer. The flag must be set before the worker goes, or waiting for it could last until the
// download's own timeouts.
StandardUpdaterController::~StandardUpdaterController() {
    self_.reset();
    automaticTimer_.cancel();
    cancelled_->store(true);
    worker_.reset();
}

// The factory keeps references to the loop, toolkit and defaults, which must outlive it, but holds
// its own copy of the configuration. Each call makes a new user driver, since the controller takes
// ownership of it.
UpdaterControllerFactory StandardUpdaterController::factory(MainLoop& loop, AppKitToolkit& toolkit,
                                                            UserDefaults& defaults,
                                                            UpdaterConfiguration configuration) {
    return [&loop, &toolkit, &defaults, configuration](bool startingUpdater, UpdaterDelegate& delegate) {
        return std::unique_ptr<UpdaterController>(std::make_unique<StandardUpdaterController>(
            startingUpdater, delegate,
            Environment{loop, defaults, std::make_unique<StandardUpdateUserDriver>(toolkit), configuration}));
    };
}

duskway::Expected<void, NSError> StandardUpdaterController::start() {
    loop_.preconditionMainThread("StandardUpdaterController::start");
    // A repeated start returns before setState, which would otherwise clear checking_ during a
    // running check.
    if (started_) return {};
    // The running version is tested here because compareFeedVersions needs valid versions on both
    // sides.
    if (configuration_.feedURL.empty() || !configuration_.feedKey || !validFeedVersion(configuration_.runningVersion)) {
        return duskway::unexpected(updaterError(UpdaterErrorCode::notConfigured));
    }
    auto signature = signatureURL(configuration_.feedURL);
    if (!acceptableFeedURL(configuration_.feedURL) || !signature) {
        return duskway::unexpected(updaterError(UpdaterErrorCode::insecureFeedURL));
    }
    // Set before the state changes: an observer told that checks are possible may start one at
    // once, and beginCheck copies this URL.
    signatureURL_ = std::move(*signature);
    setState(true, false);
    armAutomaticChecks();
    return {};
}

bool StandardUpdaterController::canCheckForUpdates() const {
    loop_.preconditionMainThread("StandardUpdaterController::canCheckForUpdates");
    return started_ && !checking_;
}

UpdaterObservation StandardUpdaterController::observeCanCheckForUpdates(CanCheckObserver observer) {
    loop_.preconditionMainThread("StandardUpdaterController::observeCanCheckForUpdates");
    return observers_.add(std::move(observer), canCheckForUpdates());
}

bool StandardUpdaterController::automaticallyChecksForUpdates() const {
    loop_.preconditionMainThread("StandardUpdaterController::automaticallyChecksForUpdates");
    const auto value = defaults_.object(automaticChecksKey);
    // A missing entry, or one that is not a boolean, counts as off.
    return value && value->boolean() && *value->boolean();
}

duskway::Expected<void, NSError> StandardUpdaterController::setAutomaticallyChecksForUpdates(bool enabled) {
    loop_.preconditionMainThread("StandardUpdaterController::setAutomaticallyChecksForUpdates");
    auto stored = defaults_.set(automaticChecksKey, PropertyValue(enabled));
    // The schedule follows what is saved, whichever way the write went.
    armAutomaticChecks();
    if (!stored) {
        const auto error = settingNotSavedError(defaults_.file(), stored.error());
        log_.error("automatic-check setting not saved: {}", error.localizedDescription);
        return duskway::unexpected(error);
    }
    return {};
}

void StandardUpdaterController::checkForUpdates() {
    loop_.preconditionMainThread("StandardUpdaterController::checkForUpdates");
    beginCheck(UpdateCheckKind::userInitiated);
}

void StandardUpdaterController::beginCheck(UpdateCheckKind kind) {
    if (!started_ || checking_) {
        log_.log("{} update check not started: {}", kindName(kind),
                 updaterError(started_ ? UpdaterErrorCode::checkInProgress : UpdaterErrorCode::notStarted)
                     .localizedDescription);
        return;
    }
    if (auto refusal = delegate_.mayPerformUpdateCheck(kind)) {
        const bool background = kind == UpdateCheckKind::background;
        // A refused background check records no time, so it stays due and comes back every minute;
        // the flag limits that to one log line until a background check is let through. A refused
        // user request is logged and shown each time.
        if (!background || !automaticRefusalLogged_) {
            log_.log("{} update check refused: {} {}", kindName(kind), refusal->domain, refusal->code);
        }
        if (background) automaticRefusalLogged_ = true;
        if (!background) userDriver_->showCheckRefused(*refusal);
        return;
    }
    if (kind == UpdateCheckKind::background) automaticRefusalLogged_ = false;
    setState(true, true);
    // The task captures copies and a weak pointer, not the controller itself, which may be
    // destroyed while the download runs. Only the loop is held by reference, as it outlives the
    // controller.
    worker_->async([&loop = loop_, kind, weak = std::weak_ptr(self_), cancelled = cancelled_,
                    configuration = configuration_, signature = signatureURL_]() {
        auto result = fetchFeed(configuration, signature, *cancelled);
        if (cancelled->load()) return;
        loop.post([weak, kind, result = std::move(result)] {
            // This runs on the main thread, where the controller is also destroyed, so a
            // successful lock means it still exists.
            if (auto self = weak.lock()) (*self)->finishCheck(kind, result);
        });
    });
}

void StandardUpdaterController::finishCheck(UpdateCheckKind kind, const Result& result) {
    // Cleared before any alert opens, so observers learn at once that a new check may start.
    setState(true, false);
    // A failed check counts too: an unreachable server is asked again a day
    // later, not every minute.
    if (kind == UpdateCheckKind::background) recordAutomaticCheck();
    if (!result) {
        const auto error = updaterError(result.error());
        log_.error("{} update check failed: {}", kindName(kind), error.localizedDescription);
        if (kind == UpdateCheckKind::userInitiated) userDriver_->showCheckFailed(error);
        return;
    }
    const auto newest = newestItem(*result);
    // Equal counts as up to date: a running 1.4 and a newest 1.4.0 compare equal. An empty feed
    // ends here too.
    if (!newest || compareFeedVersions(newest->versionString, configuration_.runningVersion) <= 0) {
        log_.info("{} update check: up to date", kindName(kind));
        if (kind == UpdateCheckKind::userInitiated) userDriver_->showUpToDate(configuration_.runningVersion);
        return;
    }
    offer(kind, *newest);
}

// Both kinds of check end in an alert here, unlike failed and up-to-date outcomes, which a
// background check only logs.
void StandardUpdaterController::offer(UpdateCheckKind kind, const UpdateItem& item) {
    log_.log("{} update check: build {} available", kindName(kind), item.versionString);
    if (auto refusal = delegate_.shouldProceedWithUpdate(item, kind)) {
        userDriver_->showUpdateRefused(item, *refusal);
        return;
    }
    // There is no installation path: an update let through is abandoned.
    const auto abandoned = updaterError(UpdaterErrorCode::installationUnsupported);
    delegate_.didAbort(abandoned);
    userDriver_->showCheckFailed(abandoned);
}

// Assigns both fields before notifying, so an observer that calls canCheckForUpdates sees the new
// answer. A call that leaves the answer unchanged notifies nobody.
void StandardUpdaterController::setState(bool started, bool checking) {
    const bool before = canCheckForUpdates();
    started_ = started;
    checking_ = checking;
    const bool after = canCheckForUpdates();
    if (before != after) observers_.notify(after);
}

void StandardUpdaterController::armAutomaticChecks() {
    if (!started_ || !automaticallyChecksForUpdates()) {
        automaticTimer_.cancel();
        return;
    }
    // An active timer is left alone: replacing it would push the first check back, for instance
    // when the setting is saved as on a second time.
    if (automaticTimer_.isActive()) return;
    firstAutomaticCheckAt_ = loop_.now() + firstAutomaticCheckDelay;
    automaticTimer_ =
        loop_.addRepeatingTimer(automaticCheckPollInterval, automaticCheckPollInterval, [weak = std::weak_ptr(self_)] {
            if (auto self = weak.lock()) (*self)->pollAutomaticCheck();
        });
}

void StandardUpdaterController::pollAutomaticCheck() {
    // Testing checking_ here keeps beginCheck from logging a check that could not start at every
    // poll during a running one.
    if (checking_ || !automaticCheckDue()) return;
    beginCheck(UpdateCheckKind::background);
}

bool StandardUpdaterController::automaticCheckDue() const {
    const double now = wallClock_();
    // A last check at 1,000,000 makes the next one due at 1,086,400. Once a usable time exists,
    // the first-check delay no longer counts.
    if (const auto last = lastAutomaticCheck(now)) return now >= *last + automaticCheckInterval;
    return loop_.now() >= firstAutomaticCheckAt_;
}

std::optional<double> StandardUpdaterController::lastAutomaticCheck(double now) const {
    const auto usable = [now](const double* time) {
        // Without the upper bound, a clock that was set back would block checks until a day after
        // the old time came round again.
        return time && std::isfinite(*time) && *time >= 0.0 && *time <= now;
    };
    const auto value = defaults_.object(lastAutomaticCheckKey);
    const double* stored = value ? value->real() : nullptr;
    const double* kept = lastAutomaticCheck_ ? &*lastAutomaticCheck_ : nullptr;
    // The later one wins: after a failed write the stored time is older than the kept one, and
    // using it would make a check due too early.
    if (usable(stored) && usable(kept)) return std::max(*stored, *kept);
    if (usable(stored)) return *stored;
    if (usable(kept)) return *kept;
    return std::nullopt;
}

void StandardUpdaterController::recordAutomaticCheck() {
    const double now = wallClock_();
    if (!std::isfinite(now)) return;
    lastAutomaticCheck_ = now;
    if (auto stored = defaults_.set(lastAutomaticCheckKey, PropertyValue(now)); !stored) {
        log_.error("time of the automatic update check not saved: {}",
                   settingNotSavedError(defaults_.file(), stored.error()).localizedDescription);
    }
}

}  // namespace platform

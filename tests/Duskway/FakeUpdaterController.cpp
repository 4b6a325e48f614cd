/*
 * Plays an updater controller whose checks find only what the test sets. A check runs through one
 * path: the ability to check, then the delegate's permission, then the scripted item, and every
 * path ends in a recorded outcome. The factory hands each controller to its caller and keeps only
 * a plain pointer, so that pointer is valid only while the caller keeps the controller alive.
 */
#include "tests/Duskway/FakeUpdaterController.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace duskway::testing {

FakeUpdaterController::FakeUpdaterController(bool startingUpdater, platform::UpdaterDelegate& delegate)
    : delegate_(delegate) {
    // No start failure can be set yet at this point, so a start from here succeeds; a scripted
    // failure affects later calls only.
    if (startingUpdater) (void)start();
}

duskway::Expected<void, platform::NSError> FakeUpdaterController::start() {
    ++startCalls_;
    if (startFailure_) return duskway::unexpected(*startFailure_);
    started_ = true;
    setCanCheck(true);
    return {};
}

duskway::Expected<void, platform::NSError> FakeUpdaterController::setAutomaticallyChecksForUpdates(bool enabled) {
    if (saveFailure_) return duskway::unexpected(*saveFailure_);
    automatic_ = enabled;
    return {};
}

void FakeUpdaterController::setCanCheck(bool canCheck) {
    // Observers hear changes only, so setting the same value twice notifies once.
    if (canCheck_ == canCheck) return;
    canCheck_ = canCheck;
    observers_.notify(canCheck);
}

platform::UpdaterObservation FakeUpdaterController::observeCanCheckForUpdates(CanCheckObserver observer) {
    return observers_.add(std::move(observer), canCheck_);
}

void FakeUpdaterController::runCheck(platform::UpdateCheckKind kind) {
    Outcome outcome{kind, std::nullopt, std::nullopt, std::nullopt};
    if (!started_ || !canCheck_) {
        outcome.refusal = platform::NSError{"FakeUpdater", 1, "The updater cannot check now."};
        outcomes_.push_back(std::move(outcome));
        return;
    }
    if (auto refusal = delegate_.mayPerformUpdateCheck(kind)) {
        outcome.refusal = std::move(refusal);
        outcomes_.push_back(std::move(outcome));
        return;
    }
    // Counted only after the delegate has allowed the check, so a refused one leaves the count
    // unchanged.
    ++requests_;
    if (newerItem_) {
        outcome.offered = newerItem_;
        outcome.proceedError = delegate_.shouldProceedWithUpdate(*newerItem_, kind);
        if (!outcome.proceedError) delegate_.didAbort(platform::NSError{"FakeUpdater", 2, "Not supported."});
    }
    outcomes_.push_back(std::move(outcome));
}

platform::UpdaterControllerFactory FakeUpdaterControllers::factory() {
    // The lambda captures this object, which must outlive the factory it returns.
    return [this](bool startingUpdater, platform::UpdaterDelegate& delegate) {
        auto controller = std::make_unique<FakeUpdaterController>(startingUpdater, delegate);
        last_ = controller.get();
        ++made_;
        startingFlag_ = startingUpdater;
        return std::unique_ptr<platform::UpdaterController>(std::move(controller));
    };
}

FakeUpdaterController& FakeUpdaterControllers::last() const {
    if (!last_) {
        ADD_FAILURE() << "no updater controller was made";
        // A recorded failure does not stop the test, and there is no controller to return a
        // reference to.
        std::abort();
    }
    return *last_;
}

}  // namespace duskway::testing

#pragma once
// A double of the standard updater controller for host tests. It follows the
// real controller's rules (unable to check until started; a check asks the
// delegate first and reaches the feed only when allowed; an update the
// delegate lets proceed is aborted, never installed) but has no feed: the test
// says what a check finds and reads back what happened.
//
// Made through factory() by the object under test, which owns it; the test
// reaches it through FakeUpdaterControllers::last() while that object lives.
// Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Updater/Updater.h"

namespace duskway::testing {

class FakeUpdaterController final : public platform::UpdaterController, private platform::Updater {
public:
    // What one check came to, in order.
    struct Outcome {
        platform::UpdateCheckKind kind;
        std::optional<platform::NSError> refusal;       // the check was refused before any request
        std::optional<platform::UpdateItem> offered;    // a newer item was found
        std::optional<platform::NSError> proceedError;  // the delegate's answer to it
    };

    FakeUpdaterController(bool startingUpdater, platform::UpdaterDelegate& delegate);

    platform::Updater& updater() override { return *this; }
    // The controller's action and the updater's user-initiated check alike.
    void checkForUpdates() override { runCheck(platform::UpdateCheckKind::userInitiated); }

    // A check as the real updater runs it, of either kind.
    void runCheck(platform::UpdateCheckKind kind);
    // What the next checks find (nothing: up to date).
    void setNewerItem(std::optional<platform::UpdateItem> item) { newerItem_ = std::move(item); }
    // Moves can-check-now as a running check would.
    void setCanCheck(bool canCheck);
    void setStartResult(std::optional<platform::NSError> failure) { startFailure_ = std::move(failure); }
    // Makes the next changes of the automatic setting fail with `failure`, as
    // unwritable defaults do (nothing: they succeed again).
    void setSaveFailure(std::optional<platform::NSError> failure) { saveFailure_ = std::move(failure); }
    platform::UpdaterDelegate& delegate() { return delegate_; }

    int startCalls() const { return startCalls_; }
    bool started() const { return started_; }
    // Checks that got past the delegate: the real updater's feed requests.
    int requests() const { return requests_; }
    const std::vector<Outcome>& outcomes() const { return outcomes_; }
    std::size_t observers() const { return observers_.size(); }

private:
    duskway::Expected<void, platform::NSError> start() override;
    bool canCheckForUpdates() const override { return canCheck_; }
    platform::UpdaterObservation observeCanCheckForUpdates(CanCheckObserver observer) override;
    bool automaticallyChecksForUpdates() const override { return automatic_; }
    duskway::Expected<void, platform::NSError> setAutomaticallyChecksForUpdates(bool enabled) override;

    platform::UpdaterDelegate& delegate_;
    bool started_ = false;
    bool canCheck_ = false;
    bool automatic_ = false;
    int startCalls_ = 0;
    int requests_ = 0;
    std::optional<platform::NSError> startFailure_;
    std::optional<platform::NSError> saveFailure_;
    std::optional<platform::UpdateItem> newerItem_;
    std::vector<Outcome> outcomes_;
    platform::CanCheckObservers observers_;
};

class FakeUpdaterControllers {
public:
    platform::UpdaterControllerFactory factory();
    // The controller made last; fails the test when none was made.
    FakeUpdaterController& last() const;
    int made() const { return made_; }
    bool lastStartingFlag() const { return startingFlag_; }

private:
    FakeUpdaterController* last_ = nullptr;
    int made_ = 0;
    bool startingFlag_ = false;
};

}  // namespace duskway::testing

#pragma once
// The updater and the standard controller that owns it, as the application
// uses them: start it, ask for a check, read and set the automatic-check
// setting, and observe whether a check may start now.
//
// Main thread only. Observers are called on the main thread: once inside
// observe() with the current value, then after every change. An updater is
// unable to check until it has been started, and while a check runs.

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "Platform/Foundation/NSError.h"
#include "Platform/Updater/UpdaterDelegate.h"
#include "base/expected.h"

namespace platform {

// Keeps one observation alive; destroying or resetting it ends the observation.
class [[nodiscard]] UpdaterObservation {
public:
    UpdaterObservation() = default;
    explicit UpdaterObservation(std::function<void()> end) : end_(std::move(end)) {}
    ~UpdaterObservation() { invalidate(); }
    UpdaterObservation(UpdaterObservation&& other) noexcept : end_(std::exchange(other.end_, nullptr)) {}
    UpdaterObservation& operator=(UpdaterObservation&& other) noexcept {
        if (this != &other) {
            invalidate();
            end_ = std::exchange(other.end_, nullptr);
        }
        return *this;
    }
    UpdaterObservation(const UpdaterObservation&) = delete;
    UpdaterObservation& operator=(const UpdaterObservation&) = delete;

    void invalidate() {
        if (auto end = std::exchange(end_, nullptr)) end();
    }

private:
    std::function<void()> end_;
};

// The observers of one updater's can-check-now value, for the updater's own
// use: each is told the current value when it is added and every change after.
class CanCheckObservers {
public:
    using Observer = std::function<void(bool canCheck)>;

    UpdaterObservation add(Observer observer, bool current);
    // Calls every observer; one may end its own or another's observation meanwhile.
    void notify(bool canCheck) const;
    std::size_t size() const { return list_->size(); }

private:
    std::shared_ptr<std::vector<std::shared_ptr<Observer>>> list_ =
        std::make_shared<std::vector<std::shared_ptr<Observer>>>();
};

class Updater {
public:
    using CanCheckObserver = std::function<void(bool canCheck)>;

    virtual ~Updater() = default;
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Makes the updater able to check and arms its automatic checks. Fails,
    // leaving it unable to check, when its configuration is unusable.
    virtual duskway::Expected<void, NSError> start() = 0;
    virtual bool canCheckForUpdates() const = 0;
    virtual UpdaterObservation observeCanCheckForUpdates(CanCheckObserver observer) = 0;
    // Kept in the application's user defaults: the setting as saved there,
    // off when the defaults cannot be read.
    virtual bool automaticallyChecksForUpdates() const = 0;
    // Fails, leaving the saved setting as it was, when the defaults cannot be
    // written (settingNotSaved, its description naming the reason).
    virtual duskway::Expected<void, NSError> setAutomaticallyChecksForUpdates(bool enabled) = 0;
    // A user-initiated check; refused (and told to the user) unless the
    // updater can check now and its delegate allows it.
    virtual void checkForUpdates() = 0;

protected:
    Updater() = default;
};

class UpdaterController {
public:
    virtual ~UpdaterController() = default;
    UpdaterController(const UpdaterController&) = delete;
    UpdaterController& operator=(const UpdaterController&) = delete;

    virtual Updater& updater() = 0;
    // The action of a "check for updates" menu item.
    virtual void checkForUpdates() = 0;

protected:
    UpdaterController() = default;
};

// Makes a standard controller with its updater started or not, `delegate` as
// the updater's delegate and the standard user driver (no user-driver delegate).
using UpdaterControllerFactory =
    std::function<std::unique_ptr<UpdaterController>(bool startingUpdater, UpdaterDelegate& delegate)>;

}  // namespace platform

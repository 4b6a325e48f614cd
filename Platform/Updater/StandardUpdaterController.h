#pragma once
// The standard updater controller: an updater that checks a signed feed (see
// UpdateFeed.h) on the user's request and, when the user allows it, on its own
// schedule, and the standard user driver that shows the outcomes.
//
// The schedule: an automatic check is due a day after the last one that ran
// to its end, whose wall-clock time the user defaults keep across launches (a
// time not yet reached counts as none: the clock was set back, or the entry
// is not ours) and the controller keeps too, so defaults that cannot be written
// still leave a day between checks within one launch; without one, a minute
// after the updater starts or checks are allowed. Whether one is due is looked at every minute against the wall clock,
// which goes on while the machine sleeps, so a check due during a sleep runs
// within a minute of waking. A check the delegate refuses (the application is
// busy) leaves it due, so it is asked again a minute later. Every check asks the
// delegate first and makes no request when refused; a newer item is offered
// to the delegate, and an item the delegate lets proceed is abandoned
// (didAbort) rather than installed: this updater never downloads or runs an
// update.
//
// Owned by the application's update object, which is also its delegate and
// outlives it; the main loop and the user defaults belong to the application
// and outlive it too. Main thread only, except the downloads, which run on a
// worker queue of its own and post their result to the main loop. Destroying
// the controller cancels a running download and waits for the worker to stop;
// a result that arrives afterwards is dropped.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "Platform/AppKit/AppKitToolkit.h"
#include "Platform/Dispatch/DispatchSerialQueue.h"
#include "Platform/Dispatch/MainLoop.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Log/Log.h"
#include "Platform/Updater/UpdateFeed.h"
#include "Platform/Updater/UpdateUserDriver.h"
#include "Platform/Updater/Updater.h"
#include "Platform/Updater/UpdaterConfiguration.h"

namespace platform {

class StandardUpdaterController final : public UpdaterController, private Updater {
public:
    // The automatic-check setting in the application's user defaults.
    static constexpr std::string_view automaticChecksKey = "UpdaterAutomaticChecks";
    // Seconds since the Unix epoch at which the last automatic check ended.
    static constexpr std::string_view lastAutomaticCheckKey = "UpdaterLastAutomaticCheck";
    static constexpr double firstAutomaticCheckDelay = 60.0;
    static constexpr double automaticCheckInterval = 86400.0;
    // How often, on the loop's clock, a due automatic check is looked for.
    static constexpr double automaticCheckPollInterval = 60.0;

    // Seconds since the Unix epoch.
    using WallClock = std::function<double()>;
    static double systemWallClock();

    struct Environment {
        MainLoop& loop;
        UserDefaults& defaults;
        std::unique_ptr<UpdateUserDriver> userDriver;
        UpdaterConfiguration configuration;
        WallClock wallClock = systemWallClock;
    };

    StandardUpdaterController(bool startingUpdater, UpdaterDelegate& delegate, Environment environment);
    ~StandardUpdaterController() override;

    // Makes controllers with the standard user driver on `toolkit`.
    static UpdaterControllerFactory factory(MainLoop& loop, AppKitToolkit& toolkit, UserDefaults& defaults,
                                            UpdaterConfiguration configuration);

    Updater& updater() override { return *this; }
    // The controller's action and the updater's user-initiated check alike.
    void checkForUpdates() override;

private:
    using Result = duskway::Expected<UpdateFeed, UpdaterErrorCode>;

    duskway::Expected<void, NSError> start() override;
    bool canCheckForUpdates() const override;
    UpdaterObservation observeCanCheckForUpdates(CanCheckObserver observer) override;
    bool automaticallyChecksForUpdates() const override;
    duskway::Expected<void, NSError> setAutomaticallyChecksForUpdates(bool enabled) override;

    void beginCheck(UpdateCheckKind kind);
    void finishCheck(UpdateCheckKind kind, const Result& result);
    void offer(UpdateCheckKind kind, const UpdateItem& item);
    // Tells the observers when whether a check may start changes.
    void setState(bool started, bool checking);
    void armAutomaticChecks();
    void pollAutomaticCheck();
    bool automaticCheckDue() const;
    // The later usable time of the last automatic check: stored or kept here.
    std::optional<double> lastAutomaticCheck(double now) const;
    void recordAutomaticCheck();

    MainLoop& loop_;
    UserDefaults& defaults_;
    std::unique_ptr<UpdateUserDriver> userDriver_;
    UpdaterConfiguration configuration_;
    std::string signatureURL_;
    WallClock wallClock_;
    UpdaterDelegate& delegate_;
    bool started_ = false;
    bool checking_ = false;
    MainLoopTimer automaticTimer_;
    // Without a stored check: when the first one is due, on the loop's clock.
    double firstAutomaticCheckAt_ = 0.0;
    // When the last automatic check of this launch ended, on the wall clock,
    // whether or not the defaults took it.
    std::optional<double> lastAutomaticCheck_;
    // A refusal is logged once until a check runs again.
    bool automaticRefusalLogged_ = false;
    CanCheckObservers observers_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
    Logger log_{"io.ombrix.duskway", "Updater"};
    // Posted results and timers hold this weakly.
    std::shared_ptr<StandardUpdaterController*> self_;
    std::unique_ptr<DispatchSerialQueue> worker_;
};

}  // namespace platform

#pragma once
// The host's side of update checks: the status menu's two items "Check for
// Updates…" and "Automatically Check for Updates", the user's consent before
// automatic checks are turned on, checks only while the application says it
// has nothing in flight, and a refusal of every installation, so that updates
// are announced but never installed from within the running host. Outside the
// required location ("/opt/duskway/Duskway.app" by default, a build setting) both items
// stay disabled and the updater is never started; where the updater cannot
// start (no feed, no feed key) both stay disabled too.
//
// Owned by the application object for its whole life. It owns its updater
// controller (made disabled by the injected factory, with this object as its
// delegate) and the observation that drives the check item; it keeps the two
// items it made, which the menu holds too. The toolkit and the user defaults
// belong to the application and outlive it.
//
// Main thread only: the menu actions, the consent alert and the updater's
// hooks run there. Menu actions hold this object weakly.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "Platform/AppKit/AppKitToolkit.h"
#include "Platform/Dispatch/MainLoop.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/NSError.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Log/Log.h"
#include "Platform/Updater/Updater.h"

namespace duskway {

class HostUpdater final : private platform::UpdaterDelegate {
public:
    static constexpr std::string_view pendingBuildKey = "DuskwayPendingExtensionBuild";
    static constexpr std::string_view errorDomain = "io.ombrix.duskway.update";
    enum class ErrorCode : std::int64_t { busy = 1, installationRefused = 3 };

    static constexpr std::string_view checkTitle = "Check for Updates\u2026";
    static constexpr std::string_view automaticTitle = "Automatically Check for Updates";

    // True when an update check may run now.
    using MayCheck = std::function<bool()>;

    // Whether one of the application's questions waits for the user: then
    // neither item acts, so no alert opens over the question.
    using QuestionOpen = std::function<bool()>;

    struct Environment {
        platform::AppKitToolkit& toolkit;
        // The application's standard user defaults.
        platform::UserDefaults& defaults;
        // The running host's bundle.
        std::filesystem::path bundlePath;
        platform::UpdaterControllerFactory makeController;
    };

    // The standard updater controller on `bundle`'s feed, its alerts on `toolkit`.
    static Environment standardEnvironment(platform::MainLoop& loop, platform::AppKitToolkit& toolkit,
                                           platform::UserDefaults& defaults, const platform::Bundle& bundle);

    HostUpdater(MayCheck mayCheck, Environment environment);
    ~HostUpdater() override;
    HostUpdater(const HostUpdater&) = delete;
    HostUpdater& operator=(const HostUpdater&) = delete;

    // Appends the two items; once.
    void addItems(platform::NSMenu& menu);
    // The items' actions.
    void check();
    void toggleChecks();

    // None: no question ever holds the items back.
    void setQuestionOpen(QuestionOpen questionOpen) { questionOpen_ = std::move(questionOpen); }

    bool installing() const { return installing_; }
    void setInstalling(bool installing) { installing_ = installing; }

    static platform::NSError error(ErrorCode code);

private:
    std::optional<platform::NSError> mayPerformUpdateCheck(platform::UpdateCheckKind kind) override;
    std::optional<platform::NSError> shouldProceedWithUpdate(const platform::UpdateItem& item,
                                                             platform::UpdateCheckKind kind) override;
    void willInstallUpdate(const platform::UpdateItem& item) override;
    void didAbort(const platform::NSError& error) override;

    bool atRequiredLocation() const;
    // True (and logged) while a question of the application is open.
    bool refusedWhileAsking(std::string_view what) const;
    void showSettingNotSaved(const platform::NSError& error, bool isOn);
    // Runs `action` on this object while it still exists.
    platform::NSAction weakAction(void (HostUpdater::*action)());

    std::unique_ptr<platform::UpdaterController> controller_;
    platform::UpdaterObservation observation_;
    std::shared_ptr<platform::NSMenuItem> checkItem_;
    std::shared_ptr<platform::NSMenuItem> automaticItem_;
    bool installing_ = false;
    MayCheck mayCheck_;
    QuestionOpen questionOpen_;
    Environment environment_;
    platform::Logger log_{"io.ombrix.duskway", "HostUpdater"};
    // Menu actions hold this weakly; it goes first when the object does.
    std::shared_ptr<HostUpdater*> self_;
};

}  // namespace duskway

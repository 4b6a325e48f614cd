#pragma once
// What the menu-bar application needs of its update checker: the two menu items
// it adds to the status menu, and the user-defaults key under which an installed
// update leaves the build whose extension set-up is still to be done. The
// application makes its updater once at launch through a factory, handing it
// the predicate that says whether a check may run now.
//
// Owned by the application object. Main thread only.

#include <functional>
#include <memory>
#include <string_view>

#include "Platform/AppKit/NSMenu.h"

namespace duskway {

class ApplicationUpdater {
public:
    static constexpr std::string_view pendingBuildKey = "DuskwayPendingExtensionBuild";

    virtual ~ApplicationUpdater() = default;
    // Appends "Check for Updates…" and "Automatically Check for Updates".
    virtual void addItems(platform::NSMenu& menu) = 0;

protected:
    ApplicationUpdater() = default;
};

// `mayCheck` is asked before every check; it outlives nothing it refers to.
using ApplicationUpdaterFactory =
    std::function<std::unique_ptr<ApplicationUpdater>(std::function<bool()> mayCheck)>;

}  // namespace duskway

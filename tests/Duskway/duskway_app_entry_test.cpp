// The application started on a desktop as the entry point starts it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "Duskway/DuskwayAppLaunch.h"
#include "tests/support/HeadlessDesktop.h"
#include "tests/support/TemporaryFolder.h"

namespace duskway::testing {
namespace duskway_app_entry_test {

TEST(DuskwayAppEntry, RunsTheApplicationUntilItIsAskedToQuit) {
    const TemporaryFolder temporary("entry");
    const std::filesystem::path& folder = temporary.path();
    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    // Quitting disables the saved DNS-proxy preference: the test's own, never the machine's.
    ::setenv("DUSKWAY_SYSTEM_ROOT", (folder / "system").c_str(), 1);
    HeadlessDesktop desktop;
    // The desktop asks to quit once the application has launched.
    desktop.loop.post([&] { desktop.toolkit.requestTermination(); });
    desktop.toolkit.alerts().expect("Quit and disable Duskway?", "Disable and Quit");
    EXPECT_EQ(runDuskwayApp(desktop.loop, desktop.toolkit, {"Duskway"}), 0);
    ASSERT_EQ(desktop.toolkit.statusBar().items().size(), 1u);
    EXPECT_EQ(desktop.toolkit.activationPolicy(), platform::NSApplicationActivationPolicy::accessory);
    EXPECT_NO_THROW(desktop.toolkit.mainMenu());
    EXPECT_NO_THROW(desktop.toolkit.window("Duskway — Preferences"));
}

}  // namespace duskway_app_entry_test
}  // namespace duskway::testing

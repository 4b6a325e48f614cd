#pragma once
// A fixture for tests of the GTK backend on a real display: the GLib main loop
// and the GTK toolkit on it, registered under an id of this test process. It
// skips the test, saying why, where no display or session bus can be had
// (scripts/test runs these tests under xvfb-run and dbus-run-session).
//
// A test that needs a tray for status icons starts one on the display.
//
// Waiting is on the real loop with a deadline, never a sleep; screenshots of a
// window or of a popped-up menu go into the build folder's gui-screenshots/.
//
// Made by a test on its main thread; the views a test makes go before the
// toolkit, which goes before the loop.

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/AppKit/GLibMainLoop.h"
#include "Platform/AppKit/GtkToolkit.h"

using GtkWidget = struct _GtkWidget;

namespace duskway::testing {

// The main text of a message dialog.
std::string dialogText(GtkWidget* dialog);
// The message dialog on screen (the last opened, with this text when one is given), or null.
GtkWidget* openDialog(const std::string& text = "");

// A window of any process on the display, as the X server shows it.
struct ScreenWindow {
    unsigned long id = 0;
    std::string title;
    int x = 0;  // of its top-left corner on the screen
    int y = 0;
    int width = 0;
    int height = 0;
};
// The shown windows whose class (either part of WM_CLASS) is `windowClass`.
std::vector<ScreenWindow> shownWindowsOfClass(const std::string& windowClass);
// Clicks the first mouse button at (x, y) of the screen, as a user does: the X
// server delivers it to whatever window is there.
void clickAt(int x, int y);

class GtkTestDesktop : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the loop until `condition` holds or `seconds` have passed; its last value.
    bool runUntil(const std::function<bool()>& condition, double seconds = 5.0);
    // Runs the loop for a short while, so that GTK handles what is pending.
    void settle();

    // A PNG of the toplevel `window` (a window or a menu's popup) once it has been
    // drawn, saved as gui-screenshots/<name>.png; the file's path.
    std::filesystem::path screenshot(GtkWidget* window, const std::string& name);
    // Pops `menu` (a GtkMenu) up below the top-left corner of the toplevel
    // `anchor`, as a panel opens a status menu, and waits until it is drawn.
    void popUp(GtkWidget* menu, GtkWidget* anchor);

    // Starts a panel tray on the display, the one the demo runs (trayer), and waits
    // until it takes tray icons; it ends with the test. False, with the test
    // failed, when it could not be started.
    bool startTray(const std::string& tint = "0xffffff");
    // Ends the tray as a crashed or restarted panel ends.
    void stopTray();
    // Writes the tray's _NET_SYSTEM_TRAY_COLORS as a panel that gives its icons
    // colours does: `foreground` (0 to 65535 each) and fixed others.
    void setTrayForeground(unsigned red, unsigned green, unsigned blue);

    std::unique_ptr<platform::GLibMainLoop> loop;
    std::unique_ptr<platform::GtkToolkit> toolkit;

private:
    GPid tray_ = 0;
};

}  // namespace duskway::testing

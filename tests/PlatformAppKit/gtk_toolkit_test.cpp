// The GTK backend where no display is needed: opening without a display or a
// session bus fails cleanly, and the status icons are rendered to named files.

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/AppKit/GLibMainLoop.h"
#include "Platform/AppKit/GtkStatusIcons.h"
#include "Platform/AppKit/GtkToolkit.h"
#include "tests/PlatformAppKit/GtkTestImages.h"
#include "tests/support/TemporaryFolder.h"

namespace gtk_toolkit_test {

using platform::GtkToolkitFailure;
using platform::NSColor;
using Kind = GtkToolkitFailure::Kind;
namespace fs = std::filesystem;

// A runtime folder of the test's own, set before GLib first reads it (each test
// runs in a process of its own).
class PrivateRuntimeFolder {
public:
    PrivateRuntimeFolder() { ::setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1); }
    const fs::path& path() const { return folder_.path(); }

private:
    duskway::testing::TemporaryFolder folder_{"gtk-test"};
};

TEST(GtkToolkitOpen, FailsWithAMessageWhereNoDisplayOrSessionBusCanBeHad) {
    PrivateRuntimeFolder runtime;
    struct Case {
        const char* bus;
        const char* display;
        Kind kind;
        std::string says;
    };
    // The bus address is never dialled: the display fails first, or the bus check.
    const std::vector<Case> cases = {
        {nullptr, ":0", Kind::noSessionBus, "no D-Bus session bus"},
        {"unix:path=/nonexistent/bus", nullptr, Kind::noDisplay, "neither DISPLAY nor WAYLAND_DISPLAY is set"},
        {"unix:path=/nonexistent/bus", ":987654", Kind::noDisplay, "DISPLAY=:987654"},
    };
    ::unsetenv("WAYLAND_DISPLAY");
    for (const auto& each : cases) {
        SCOPED_TRACE(each.says);
        each.bus ? ::setenv("DBUS_SESSION_BUS_ADDRESS", each.bus, 1) : ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        each.display ? ::setenv("DISPLAY", each.display, 1) : ::unsetenv("DISPLAY");
        platform::GLibMainLoop loop;
        auto opened = platform::GtkToolkit::open(loop, "io.ombrix.duskway.Test");
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, each.kind);
        EXPECT_NE(opened.error().message.find(each.says), std::string::npos) << opened.error().message;
    }
    // Nothing of the icons was made on the way out.
    EXPECT_TRUE(fs::is_empty(runtime.path()));
}

TEST(GtkToolkitOpen, RefusesALoopOffTheDefaultContextAndAnInvalidId) {
    GMainContext* own = g_main_context_new();
    {
        platform::GLibMainLoop loop(own);
        auto opened = platform::GtkToolkit::open(loop, "io.ombrix.duskway.Test");
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, Kind::wrongContext);
    }
    g_main_context_unref(own);

    platform::GLibMainLoop loop;
    auto opened = platform::GtkToolkit::open(loop, "not an id");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, Kind::registration);
    EXPECT_NE(opened.error().message.find("\"not an id\""), std::string::npos);
}

class GtkStatusIconsTest : public ::testing::Test {
protected:
    PrivateRuntimeFolder runtime;
    std::unique_ptr<platform::GtkStatusIcons> icons = platform::GtkStatusIcons::make().value();
    const platform::GtkColorValue black{0.0, 0.0, 0.0, 1.0};

    // Icons in the folder: each a PNG and its symbolic SVG, or it fails the test.
    std::size_t files() const {
        std::size_t pngs = 0;
        std::size_t svgs = 0;
        for (const auto& entry : fs::directory_iterator(icons->folder())) {
            const auto name = entry.path().filename().string();
            if (name.ends_with("-symbolic.svg")) {
                ++svgs;
                EXPECT_TRUE(fs::exists(icons->folder() / (name.substr(0, name.size() - 13) + ".png"))) << name;
            } else if (name.ends_with(".png")) {
                ++pngs;
            } else {
                ADD_FAILURE() << "another file: " << name;
            }
        }
        EXPECT_EQ(pngs, svgs) << "every PNG has its symbolic SVG";
        return pngs;
    }
};

TEST_F(GtkStatusIconsTest, EachColourIsDrawnOnceIntoAFileOfItsOwnName) {
    const double scale = platform::GtkStatusIcons::pixelsPerPoint;
    EXPECT_EQ(fs::status(icons->folder()).permissions() & fs::perms::all, fs::perms::owner_all);
    std::vector<std::string> names;
    for (const NSColor dot : {NSColor::systemGray, NSColor::systemYellow, NSColor::systemRed, NSColor::systemGreen}) {
        const auto name = icons->iconName(duskway::testing::gateImage(dot), black);
        ASSERT_TRUE(name);
        names.push_back(*name);
        const auto file = icons->file(*name);
        // The dot's centre and the cross beam, with the origin at the bottom left.
        const auto centre = duskway::testing::pixelAt(file, 9.0, 7.5, scale);
        const auto beam = duskway::testing::pixelAt(file, 9.0, 11.5, scale);
        const auto above = duskway::testing::pixelAt(file, 9.0, 9.5 + 3.0, scale);
        ASSERT_TRUE(centre && beam && above);
        EXPECT_TRUE(duskway::testing::shows(*centre, platform::colorValue(dot, black))) << *name;
        EXPECT_TRUE(duskway::testing::shows(*beam, black)) << *name;
        EXPECT_EQ(above->alpha, 0) << "nothing is drawn between the beams";
    }
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 4U);
    EXPECT_EQ(files(), 4U);

    // The same drawing again is the same name, and no file is written.
    EXPECT_EQ(icons->iconName(duskway::testing::gateImage(NSColor::systemYellow), black), names[1]);
    EXPECT_EQ(files(), 4U);
    // Another theme colour for the outline is other pixels, so another name.
    const auto light = icons->iconName(duskway::testing::gateImage(NSColor::systemYellow), {1.0, 1.0, 1.0, 1.0});
    ASSERT_TRUE(light);
    EXPECT_EQ(std::find(names.begin(), names.end(), *light), names.end());

    const fs::path folder = icons->folder();
    icons.reset();
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(GtkStatusIconsTest, BeyondTheLimitTheLeastRecentlyUsedFileGoesAndNoNameReturns) {
    const auto image = [](std::size_t index) {
        return duskway::testing::gateImage(NSColor::systemGreen, {static_cast<double>(index) * 0.25, 1.0});
    };
    std::vector<std::string> names;
    for (std::size_t index = 0; index < platform::GtkStatusIcons::maximumIcons; ++index) {
        names.push_back(icons->iconName(image(index), black).value());
    }
    // The first is used again, so the second is the least recent.
    EXPECT_EQ(icons->iconName(image(0), black), names[0]);
    const auto added = icons->iconName(image(platform::GtkStatusIcons::maximumIcons), black).value();
    EXPECT_EQ(files(), platform::GtkStatusIcons::maximumIcons);
    EXPECT_TRUE(fs::exists(icons->file(names[0])));
    EXPECT_FALSE(fs::exists(icons->file(names[1])));
    EXPECT_EQ(std::find(names.begin(), names.end(), added), names.end());
    // Drawn again, the evicted image gets a new name: hosts cache icons by name.
    const auto again = icons->iconName(image(1), black).value();
    EXPECT_NE(again, names[1]);
    EXPECT_TRUE(fs::exists(icons->file(again)));
}

TEST_F(GtkStatusIconsTest, AnImageWithoutAreaIsRefused) {
    EXPECT_FALSE(icons->iconName(platform::NSImage(platform::NSSize{0.0, 18.0}, false), black));
    EXPECT_FALSE(icons->iconName(platform::NSImage(platform::NSSize{18.0, 1.0e9}, false), black));
    EXPECT_EQ(files(), 0U);
}

}  // namespace gtk_toolkit_test

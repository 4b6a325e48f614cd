// The GTK backend's status menu and panel indicator on a real display.

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/AppKit/GtkMenus.h"
#include "Platform/AppKit/GtkStatusBar.h"
#include "Platform/AppKit/GtkWindows.h"
#include "tests/PlatformAppKit/GtkTestDesktop.h"
#include "tests/PlatformAppKit/GtkTestImages.h"

namespace gtk_menu_gui_test {

using platform::NSColor;
using platform::NSControlStateValue;
namespace fs = std::filesystem;

std::vector<GtkWidget*> menuChildren(GtkWidget* menu) {
    std::vector<GtkWidget*> found;
    GList* list = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* each = list; each; each = each->next) found.push_back(GTK_WIDGET(each->data));
    g_list_free(list);
    return found;
}

// One line per visible item: "-" for a separator, "[x] " or "[ ] " before a
// check item's title, "(disabled)" after a greyed one.
std::vector<std::string> shown(GtkWidget* menu) {
    std::vector<std::string> lines;
    for (GtkWidget* item : menuChildren(menu)) {
        if (!gtk_widget_get_visible(item)) continue;
        if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
            lines.emplace_back("-");
            continue;
        }
        std::string line;
        if (GTK_IS_CHECK_MENU_ITEM(item)) {
            line = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) ? "[x] " : "[ ] ";
        }
        line += gtk_menu_item_get_label(GTK_MENU_ITEM(item));
        if (!gtk_widget_get_sensitive(item)) line += " (disabled)";
        lines.push_back(line);
    }
    return lines;
}

// The pixel at (x, y) points (origin bottom left) of the icon `name` as the
// default icon theme loads it for a tray, at the files' own size; nothing when
// the theme has no such icon.
std::optional<duskway::testing::Pixel> lookedUpPixel(const std::string& name, double x, double y) {
    constexpr int size = static_cast<int>(18 * platform::GtkStatusIcons::pixelsPerPoint);
    GError* error = nullptr;
    GdkPixbuf* pixbuf =
        gtk_icon_theme_load_icon(gtk_icon_theme_get_default(), name.c_str(), size, GTK_ICON_LOOKUP_FORCE_SIZE, &error);
    g_clear_error(&error);
    if (!pixbuf) return std::nullopt;
    std::optional<duskway::testing::Pixel> pixel;
    if (gdk_pixbuf_get_has_alpha(pixbuf) && gdk_pixbuf_get_n_channels(pixbuf) == 4 &&
        gdk_pixbuf_get_width(pixbuf) == size && gdk_pixbuf_get_height(pixbuf) == size) {
        const int column = static_cast<int>(x * platform::GtkStatusIcons::pixelsPerPoint);
        const int row = size - 1 - static_cast<int>(y * platform::GtkStatusIcons::pixelsPerPoint);
        const guchar* at = gdk_pixbuf_get_pixels(pixbuf) + row * gdk_pixbuf_get_rowstride(pixbuf) + column * 4;
        pixel = duskway::testing::Pixel{at[0], at[1], at[2], at[3]};
    }
    g_object_unref(pixbuf);
    return pixel;
}

// The tray icon a tray embedded for this process, or null: the tray fallback's
// window, a plug of GTK's private tray icon type.
GtkWidget* embeddedTrayIcon() {
    GList* toplevels = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* each = toplevels; each; each = each->next) {
        GtkWidget* window = GTK_WIDGET(each->data);
        if (std::string_view(G_OBJECT_TYPE_NAME(window)) != "GtkTrayIcon") continue;
        gboolean embedded = FALSE;
        g_object_get(window, "embedded", &embedded, nullptr);
        if (embedded && gtk_widget_get_mapped(window)) found = window;
    }
    g_list_free(toplevels);
    return found;
}

// The text of the tooltip on screen, empty when none is shown.
std::string shownTooltip() {
    GList* toplevels = gtk_window_list_toplevels();
    std::string text;
    for (GList* each = toplevels; each; each = each->next) {
        GtkWidget* window = GTK_WIDGET(each->data);
        if (std::string_view(G_OBJECT_TYPE_NAME(window)) != "GtkTooltipWindow" || !gtk_widget_get_mapped(window)) {
            continue;
        }
        std::vector<GtkWidget*> pending{window};
        while (!pending.empty() && text.empty()) {
            GtkWidget* widget = pending.back();
            pending.pop_back();
            if (GTK_IS_LABEL(widget) && gtk_widget_get_visible(widget)) text = gtk_label_get_text(GTK_LABEL(widget));
            if (GTK_IS_CONTAINER(widget)) {
                GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
                for (GList* child = children; child; child = child->next) pending.push_back(GTK_WIDGET(child->data));
                g_list_free(children);
            }
        }
    }
    g_list_free(toplevels);
    return text;
}

// Moves the pointer onto the middle of `widget`'s window, or to the screen's
// top-left corner when `widget` is null, as a user's mouse would.
void movePointer(GtkWidget* widget) {
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0;
    int y = 0;
    if (widget) {
        GdkWindow* window = gtk_widget_get_window(widget);
        gdk_window_get_origin(window, &x, &y);
        x += gdk_window_get_width(window) / 2;
        y += gdk_window_get_height(window) / 2;
    }
    gdk_device_warp(pointer, gdk_display_get_default_screen(display), x, y);
}

// Relative luminance of a colour, 0 (black) to 1 (white).
double luminance(const duskway::testing::Pixel& pixel) {
    return (0.2126 * pixel.red + 0.7152 * pixel.green + 0.0722 * pixel.blue) / 255.0;
}

// A status menu shaped like the application's, with the actions it chose.
class GtkStatusMenuTest : public duskway::testing::GtkTestDesktop {
protected:
    void SetUp() override {
        GtkTestDesktop::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        menu = toolkit->makeMenu("status");
        status = item("Status: Waiting for extension status", false);
        menu->addItem(status);
        menu->addItem(toolkit->makeSeparatorItem());
        menu->addItem(item("DNS queries · last 5 min", false));
        statistics = item("DNS query stats: Unavailable", false);
        menu->addItem(statistics);
        hiddenStatistics = item("Queries accepted: 0", false);
        hiddenStatistics->setHidden(true);
        menu->addItem(hiddenStatistics);
        menu->addItem(toolkit->makeSeparatorItem());
        modes = toolkit->makeMenu("Mode");
        for (const char* title : {"Enabled", "Strict", "Disabled"}) {
            modeItems[title] = item(title, true);
            modes->addItem(modeItems[title]);
        }
        auto mode = item("Mode", true);
        mode->setAction(nullptr);
        mode->setSubmenu(modes);
        menu->addItem(mode);
        menu->addItem(toolkit->makeSeparatorItem());
        auto quit = toolkit->makeMenuItem("Quit Duskway", "q");
        quit->setAction([this] { chosen.emplace_back("Quit Duskway"); });
        quit->setToolTip("Quitting disables the proxy first.");
        menu->addItem(quit);
    }

    std::shared_ptr<platform::NSMenuItem> item(const std::string& title, bool enabled) {
        auto made = toolkit->makeMenuItem(title, "");
        made->setAction([this, title] { chosen.push_back(title); });
        made->setEnabled(enabled);
        return made;
    }

    // What a refresh does every second: the check mark on the running mode.
    void refresh(const std::string& running) {
        for (const auto& [title, modeItem] : modeItems) {
            modeItem->setTitle(title);
            modeItem->setState(title == running ? NSControlStateValue::on : NSControlStateValue::off);
            modeItem->setEnabled(true);
        }
    }

    GtkWidget* widget(const std::string& title) { return platform::gtkMenuItem(*modeItems.at(title)).widget(); }

    std::shared_ptr<platform::NSMenu> menu;
    std::shared_ptr<platform::NSMenu> modes;
    std::shared_ptr<platform::NSMenuItem> status;
    std::shared_ptr<platform::NSMenuItem> statistics;
    std::shared_ptr<platform::NSMenuItem> hiddenStatistics;
    std::map<std::string, std::shared_ptr<platform::NSMenuItem>> modeItems;
    std::vector<std::string> chosen;
};

TEST_F(GtkStatusMenuTest, ACheckMarkRefreshNeverChoosesAnItemAndChoosingKeepsTheMark) {
    GtkWidget* modeMenu = platform::gtkMenu(*modes).widget();
    EXPECT_EQ(shown(modeMenu), (std::vector<std::string>{"Enabled", "Strict", "Disabled"}));
    refresh("Disabled");
    refresh("Enabled");
    refresh("Enabled");
    settle();
    EXPECT_TRUE(chosen.empty()) << "setting a check mark must not fire the item's action";
    // The items became check items in their places.
    EXPECT_EQ(shown(modeMenu), (std::vector<std::string>{"[x] Enabled", "[ ] Strict", "[ ] Disabled"}));

    // The user chooses Strict: the action runs on a turn of the loop, and the mark
    // stays on Enabled until the application moves it.
    gtk_menu_item_activate(GTK_MENU_ITEM(widget("Strict")));
    EXPECT_TRUE(chosen.empty()) << "the action must not run inside the panel's event";
    EXPECT_TRUE(runUntil([&] { return !chosen.empty(); }));
    settle();
    EXPECT_EQ(chosen, (std::vector<std::string>{"Strict"}));
    EXPECT_EQ(shown(modeMenu), (std::vector<std::string>{"[x] Enabled", "[ ] Strict", "[ ] Disabled"}));
    EXPECT_EQ(modeItems.at("Strict")->state(), NSControlStateValue::off);

    // A disabled or hidden item cannot be chosen.
    chosen.clear();
    for (const auto& blocked : {status, hiddenStatistics}) {
        gtk_menu_item_activate(GTK_MENU_ITEM(platform::gtkMenuItem(*blocked).widget()));
    }
    settle();
    EXPECT_TRUE(chosen.empty());

    GtkWidget* statusMenu = platform::gtkMenu(*menu).widget();
    EXPECT_EQ(shown(statusMenu),
              (std::vector<std::string>{"Status: Waiting for extension status (disabled)", "-",
                                        "DNS queries · last 5 min (disabled)",
                                        "DNS query stats: Unavailable (disabled)", "-", "Mode", "-", "Quit Duskway"}));

    // The menu as a user sees it, popped up from a window as a panel would.
    auto anchor = toolkit->makeWindow({320, 40}, platform::NSWindowStyleMask::titled);
    anchor->setTitle("Duskway");
    anchor->makeKeyAndOrderFront();
    GtkWidget* anchorWidget = platform::gtkWindow(*anchor).widget();
    popUp(statusMenu, anchorWidget);
    EXPECT_TRUE(fs::exists(screenshot(gtk_widget_get_toplevel(statusMenu), "status-menu")));
    gtk_menu_popdown(GTK_MENU(statusMenu));
    popUp(modeMenu, anchorWidget);
    EXPECT_TRUE(fs::exists(screenshot(gtk_widget_get_toplevel(modeMenu), "mode-menu")));
    gtk_menu_popdown(GTK_MENU(modeMenu));
}

TEST_F(GtkStatusMenuTest, TheIndicatorIconFollowsTheStateAndAnUnchangedRefreshSendsNothing) {
    auto item = toolkit->systemStatusBar().statusItem(platform::NSStatusItemLength::square);
    auto& indicatorItem = platform::gtkStatusItem(*item);
    AppIndicator* indicator = indicatorItem.indicator();
    item->button().setImagePosition(platform::NSCellImagePosition::imageOnly);
    item->setMenu(menu);
    EXPECT_EQ(app_indicator_get_status(indicator), APP_INDICATOR_STATUS_ACTIVE);
    EXPECT_EQ(app_indicator_get_menu(indicator), GTK_MENU(platform::gtkMenu(*menu).widget()));
    EXPECT_STREQ(app_indicator_get_id(indicator), toolkit->applicationId().c_str());
    const std::string folder = app_indicator_get_icon_theme_path(indicator);

    int newIcons = 0;
    static constexpr auto counted = [](AppIndicator*, gpointer count) { ++*static_cast<int*>(count); };
    g_signal_connect(indicator, "new-icon", G_CALLBACK(+counted), &newIcons);

    struct State {
        NSColor dot;
        std::string status;
    };
    const std::vector<State> states = {
        {NSColor::systemGray, "Waiting for extension status"},    {NSColor::systemYellow, "Starting / waiting for Tor"},
        {NSColor::systemGreen, "Enabled · Tor ready (reported)"}, {NSColor::systemRed, "Daemon reports failure"},
        {NSColor::systemGray, "Extension status out of date"},
    };
    std::vector<std::string> names;
    for (const auto& state : states) {
        SCOPED_TRACE(state.status);
        const std::string text = "Duskway: " + state.status + ". Daemon report only; routing / protection unverified.";
        const int before = newIcons;
        // A refresh sets everything, twice here as two polls would; the second changes nothing.
        int afterFirst = -1;
        for (int poll = 0; poll < 2; ++poll) {
            auto& button = item->button();
            button.setTitle("");
            button.setImage(duskway::testing::gateImage(state.dot));
            button.setImagePosition(platform::NSCellImagePosition::imageOnly);
            button.setToolTip(text);
            button.setAccessibilityLabel(text);
            button.setAccessibilityHelp("Open Preferences for Details / Recovery.");
            settle();
            // A new file also makes the icon theme read its folders again, which
            // the library announces a little later: wait until all is said.
            for (int quiet = 0; poll == 0 && afterFirst != newIcons && quiet < 20; ++quiet) {
                afterFirst = newIcons;
                loop->runUntil(loop->now() + 0.3);
            }
        }
        EXPECT_EQ(app_indicator_get_icon(indicator), indicatorItem.indicatorButton().iconName());
        EXPECT_EQ(indicatorItem.indicatorButton().iconName(),
                  platform::GtkStatusIcons::symbolicName(indicatorItem.indicatorButton().imageName()));
        // The PNG a tray shows.
        const std::string name = indicatorItem.indicatorButton().imageName();
        names.push_back(name);
        EXPECT_EQ(app_indicator_get_icon_desc(indicator), text);
        EXPECT_EQ(app_indicator_get_title(indicator), text);
        EXPECT_GT(afterFirst, before) << "the state's icon was sent";
        EXPECT_EQ(newIcons, afterFirst) << "an unchanged refresh sends nothing";
        // The file the panel reads shows the state's colour in the dot.
        const auto dot = duskway::testing::pixelAt(fs::path(folder) / (name + ".png"), 9.0, 7.5,
                                                   platform::GtkStatusIcons::pixelsPerPoint);
        ASSERT_TRUE(dot);
        EXPECT_TRUE(duskway::testing::shows(*dot, platform::colorValue(state.dot, {})));
        // Without an indicator host the tray looks the name up in this process's
        // icon theme, at once: it finds these pixels, not the missing-image icon.
        const auto looked = lookedUpPixel(name, 9.0, 7.5);
        ASSERT_TRUE(looked) << "the icon theme does not know " << name << " yet";
        EXPECT_TRUE(duskway::testing::shows(*looked, platform::colorValue(state.dot, {})));
    }
    EXPECT_EQ(names.front(), names.back()) << "a colour shown before keeps its name";
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 4U);

    // The menu the indicator exports, as a panel pops it up.
    auto anchor = toolkit->makeWindow({320, 40}, platform::NSWindowStyleMask::titled);
    anchor->setTitle("Duskway");
    anchor->makeKeyAndOrderFront();
    GtkWidget* statusMenu = GTK_WIDGET(app_indicator_get_menu(indicator));
    popUp(statusMenu, platform::gtkWindow(*anchor).widget());
    EXPECT_TRUE(fs::exists(screenshot(gtk_widget_get_toplevel(statusMenu), "indicator-menu")));
    gtk_menu_popdown(GTK_MENU(statusMenu));
    g_signal_handlers_disconnect_by_data(indicator, &newIcons);
}

// Without an indicator host, the tray shows the status as the icon's tooltip
// while the pointer rests on it, and the new status after a change.
TEST_F(GtkStatusMenuTest, TheTrayIconShowsTheStatusAsItsTooltipOnHover) {
    ASSERT_TRUE(startTray());
    auto item = toolkit->systemStatusBar().statusItem(platform::NSStatusItemLength::square);
    item->button().setImage(duskway::testing::gateImage(NSColor::systemGray));
    item->button().setImagePosition(platform::NSCellImagePosition::imageOnly);
    item->setMenu(menu);
    GtkWidget* tray = nullptr;
    ASSERT_TRUE(runUntil([&] { return (tray = embeddedTrayIcon()) != nullptr; }, 10.0)) << "no tray icon was embedded";
    for (const std::string state : {"Waiting for extension status", "Enabled · Tor ready (reported)"}) {
        SCOPED_TRACE(state);
        const std::string text = "Duskway: " + state + ". Daemon report only; routing / protection unverified.";
        item->button().setToolTip(text);
        settle();
        movePointer(tray);
        EXPECT_TRUE(runUntil([] { return !shownTooltip().empty(); }, 5.0)) << "no tooltip on hover";
        EXPECT_EQ(shownTooltip(), text);
        movePointer(nullptr);
        EXPECT_TRUE(runUntil([] { return shownTooltip().empty(); }, 5.0)) << "the tooltip outlived the hover";
    }
}

// On a dark panel that gives its icons a light foreground, the gate is drawn
// light although the application's theme is light (its text dark); before the
// tray gives colours, and without them, the theme's colour is the fallback.
TEST_F(GtkStatusMenuTest, TheGateTakesTheTraysForegroundOnADarkPanel) {
    g_object_set(gtk_settings_get_default(), "gtk-theme-name", "Adwaita", "gtk-application-prefer-dark-theme", FALSE,
                 nullptr);
    ASSERT_TRUE(startTray("0x202020"));
    auto item = toolkit->systemStatusBar().statusItem(platform::NSStatusItemLength::square);
    auto& indicatorItem = platform::gtkStatusItem(*item);
    const std::string folder = app_indicator_get_icon_theme_path(indicatorItem.indicator());
    item->button().setImagePosition(platform::NSCellImagePosition::imageOnly);
    item->setMenu(menu);
    ASSERT_TRUE(runUntil([&] { return embeddedTrayIcon() != nullptr; }, 10.0)) << "no tray icon was embedded";
    // A refresh draws the gate; the cross beam is clear of the dot.
    const auto beam = [&](NSColor dot) {
        item->button().setImage(duskway::testing::gateImage(dot));
        settle();
        const std::string name = indicatorItem.indicatorButton().imageName();
        return duskway::testing::pixelAt(fs::path(folder) / (name + ".png"), 9.0, 11.5,
                                         platform::GtkStatusIcons::pixelsPerPoint);
    };
    const auto themed = beam(NSColor::systemGray);
    ASSERT_TRUE(themed);
    EXPECT_LT(luminance(*themed), 0.5) << "without the tray's colours the light theme's dark text colour";

    setTrayForeground(0xeeee, 0xeeee, 0xeeee);
    settle();
    const auto panel = beam(NSColor::systemGreen);
    ASSERT_TRUE(panel);
    EXPECT_GT(panel->alpha, 200);
    EXPECT_GT(luminance(*panel), 0.8) << "luminance " << luminance(*panel);
    // What the tray shows: the icon it looks up under the indicator's name.
    const auto looked = lookedUpPixel(indicatorItem.indicatorButton().imageName(), 9.0, 11.5);
    ASSERT_TRUE(looked);
    EXPECT_GT(luminance(*looked), 0.8);
    EXPECT_TRUE(fs::exists(screenshot(embeddedTrayIcon(), "tray-icon-dark-panel")));
}

// A panel host that takes indicators gets the icon's symbolic form, which it
// recolours to its own colours as GTK's symbolic loading does: the gate in the
// host's text colour, light or dark, a green dot in the host's success colour.
TEST_F(GtkStatusMenuTest, TheSymbolicIconTakesTheHostsTextColour) {
    auto item = toolkit->systemStatusBar().statusItem(platform::NSStatusItemLength::square);
    auto& indicatorItem = platform::gtkStatusItem(*item);
    item->button().setImage(duskway::testing::gateImage(NSColor::systemGreen));
    item->button().setImagePosition(platform::NSCellImagePosition::imageOnly);
    item->setMenu(menu);
    settle();
    const std::string symbolic = platform::GtkStatusIcons::symbolicName(indicatorItem.indicatorButton().imageName());
    constexpr int size = static_cast<int>(18 * platform::GtkStatusIcons::pixelsPerPoint);
    GtkIconInfo* info =
        gtk_icon_theme_lookup_icon(gtk_icon_theme_get_default(), symbolic.c_str(), size, GTK_ICON_LOOKUP_FORCE_SIZE);
    ASSERT_NE(info, nullptr) << "the icon theme has no " << symbolic;
    const auto pixel = [size](GdkPixbuf* pixbuf, double x, double y) {
        const int column = static_cast<int>(x * platform::GtkStatusIcons::pixelsPerPoint);
        const int row = size - 1 - static_cast<int>(y * platform::GtkStatusIcons::pixelsPerPoint);
        const guchar* at = gdk_pixbuf_get_pixels(pixbuf) + row * gdk_pixbuf_get_rowstride(pixbuf) + column * 4;
        return duskway::testing::Pixel{at[0], at[1], at[2], at[3]};
    };
    for (const bool lightHost : {true, false}) {
        SCOPED_TRACE(lightHost ? "light text" : "dark text");
        GdkRGBA text{};
        gdk_rgba_parse(&text, lightHost ? "#eeeeee" : "#111111");
        GdkRGBA success{};
        gdk_rgba_parse(&success, "#00c000");
        GError* error = nullptr;
        GdkPixbuf* pixbuf = gtk_icon_info_load_symbolic(info, &text, &success, nullptr, nullptr, nullptr, &error);
        ASSERT_NE(pixbuf, nullptr) << (error ? error->message : "");
        ASSERT_EQ(gdk_pixbuf_get_n_channels(pixbuf), 4);
        ASSERT_EQ(gdk_pixbuf_get_width(pixbuf), size);
        const auto beam = pixel(pixbuf, 9.0, 11.5);
        EXPECT_GT(beam.alpha, 200);
        EXPECT_EQ(luminance(beam) > 0.5, lightHost) << "luminance " << luminance(beam);
        const auto dot = pixel(pixbuf, 9.0, 7.5);
        EXPECT_TRUE(duskway::testing::shows(dot, {0.0, 192.0 / 255.0, 0.0, 1.0}))
            << "the host's success colour: " << int(dot.red) << " " << int(dot.green) << " " << int(dot.blue) << " "
            << int(dot.alpha);
        g_object_unref(pixbuf);
    }
    g_object_unref(info);
}

// A panel that restarts embeds the icon again, in a new window that carries
// the application's class like the first.
TEST_F(GtkStatusMenuTest, ARestartedTrayShowsTheIconAgainWithItsClass) {
    ASSERT_TRUE(startTray());
    auto item = toolkit->systemStatusBar().statusItem(platform::NSStatusItemLength::square);
    item->button().setImage(duskway::testing::gateImage(NSColor::systemGray));
    item->button().setImagePosition(platform::NSCellImagePosition::imageOnly);
    item->setMenu(menu);
    const std::string& id = toolkit->applicationId();
    ASSERT_TRUE(runUntil([&] { return !duskway::testing::shownWindowsOfClass(id).empty(); }, 10.0))
        << "the first tray shows no window of class " << id;
    for (int restart = 0; restart < 2; ++restart) {
        SCOPED_TRACE(restart);
        stopTray();
        ASSERT_TRUE(runUntil([&] { return duskway::testing::shownWindowsOfClass(id).empty(); }, 10.0));
        ASSERT_TRUE(startTray());
        EXPECT_TRUE(runUntil([&] { return !duskway::testing::shownWindowsOfClass(id).empty(); }, 10.0))
            << "the restarted tray shows no window of class " << id;
    }
}

// The status line opens the menu; the tooltip, shown while the pointer rested
// on the icon, does not come back over it while it is open.
TEST_F(GtkStatusMenuTest, TheTooltipStaysAwayWhileTheMenuIsOpen) {
    ASSERT_TRUE(startTray());
    auto item = toolkit->systemStatusBar().statusItem(platform::NSStatusItemLength::square);
    item->button().setImage(duskway::testing::gateImage(NSColor::systemGray));
    item->button().setImagePosition(platform::NSCellImagePosition::imageOnly);
    const std::string text =
        "Duskway: Waiting for extension status. Daemon report only; routing / protection unverified.";
    item->button().setToolTip(text);
    item->setMenu(menu);
    GtkWidget* tray = nullptr;
    ASSERT_TRUE(runUntil([&] { return (tray = embeddedTrayIcon()) != nullptr; }, 10.0)) << "no tray icon was embedded";
    movePointer(tray);
    ASSERT_TRUE(runUntil([] { return !shownTooltip().empty(); }, 5.0)) << "no tooltip on hover";

    int x = 0;
    int y = 0;
    gdk_window_get_origin(gtk_widget_get_window(tray), &x, &y);
    duskway::testing::clickAt(x + gtk_widget_get_allocated_width(tray) / 2,
                              y + gtk_widget_get_allocated_height(tray) / 2);
    GtkWidget* statusMenu = platform::gtkMenu(*menu).widget();
    ASSERT_TRUE(runUntil([&] { return gtk_widget_get_mapped(statusMenu); }, 5.0)) << "the click opened no menu";
    // A refresh while the menu is open sets the tooltip again.
    item->button().setToolTip(text + " ");
    EXPECT_FALSE(runUntil([] { return !shownTooltip().empty(); }, 2.0)) << "a tooltip over the open menu";
    EXPECT_TRUE(fs::exists(screenshot(gtk_widget_get_toplevel(statusMenu), "tray-menu-without-tooltip")));

    gtk_menu_shell_deactivate(GTK_MENU_SHELL(statusMenu));
    ASSERT_TRUE(runUntil([&] { return !gtk_widget_get_mapped(statusMenu); }, 5.0));
    movePointer(nullptr);
    settle();
    movePointer(tray);
    EXPECT_TRUE(runUntil([] { return !shownTooltip().empty(); }, 5.0)) << "no tooltip on hover once the menu closed";
    EXPECT_EQ(shownTooltip(), text + " ");
}

// The gate is drawn in the theme's text colour: dark on a light theme, light on
// a dark one, and drawn again (under a new name) when the theme changes.
TEST_F(GtkStatusMenuTest, TheGateFollowsTheThemesTextColour) {
    auto item = toolkit->systemStatusBar().statusItem(platform::NSStatusItemLength::square);
    auto& indicatorItem = platform::gtkStatusItem(*item);
    item->setMenu(menu);
    const std::string folder = app_indicator_get_icon_theme_path(indicatorItem.indicator());
    GtkSettings* settings = gtk_settings_get_default();
    struct Case {
        const char* name;
        gboolean dark;
        bool lightStroke;
    };
    std::vector<std::string> names;
    for (const Case c :
         {Case{"light theme", FALSE, false}, Case{"dark theme", TRUE, true}, Case{"light again", FALSE, false}}) {
        SCOPED_TRACE(c.name);
        g_object_set(settings, "gtk-theme-name", "Adwaita", "gtk-application-prefer-dark-theme", c.dark, nullptr);
        settle();
        item->button().setImage(duskway::testing::gateImage(NSColor::systemGreen));
        item->button().setImagePosition(platform::NSCellImagePosition::imageOnly);
        settle();
        const std::string name = indicatorItem.indicatorButton().imageName();
        names.push_back(name);
        // The cross beam, clear of the dot.
        const auto beam = duskway::testing::pixelAt(fs::path(folder) / (name + ".png"), 9.0, 11.5,
                                                    platform::GtkStatusIcons::pixelsPerPoint);
        ASSERT_TRUE(beam);
        EXPECT_GT(beam->alpha, 200);
        EXPECT_EQ(luminance(*beam) > 0.5, c.lightStroke) << "luminance " << luminance(*beam);
    }
    EXPECT_NE(names[0], names[1]);
    EXPECT_EQ(names[0], names[2]) << "the light icon drawn before keeps its name";
    g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
}

}  // namespace gtk_menu_gui_test

// The GTK backend's status menu and panel indicator on a real display.

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <map>
#include <string>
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
        // A refresh sets everything, twice here as two polls would.
        for (int poll = 0; poll < 2; ++poll) {
            auto& button = item->button();
            button.setTitle("");
            button.setImage(duskway::testing::gateImage(state.dot));
            button.setImagePosition(platform::NSCellImagePosition::imageOnly);
            button.setToolTip(text);
            button.setAccessibilityLabel(text);
            button.setAccessibilityHelp("Open Preferences for Details / Recovery.");
        }
        settle();
        const std::string name = app_indicator_get_icon(indicator);
        names.push_back(name);
        EXPECT_EQ(name, indicatorItem.indicatorButton().iconName());
        EXPECT_EQ(app_indicator_get_icon_desc(indicator), text);
        EXPECT_EQ(app_indicator_get_title(indicator), text);
        EXPECT_EQ(newIcons, before + 1) << "one icon change per state, none for an unchanged refresh";
        // The file the panel reads shows the state's colour in the dot.
        const auto dot = duskway::testing::pixelAt(fs::path(folder) / (name + ".png"), 9.0, 7.5,
                                                   platform::GtkStatusIcons::pixelsPerPoint);
        ASSERT_TRUE(dot);
        EXPECT_TRUE(duskway::testing::shows(*dot, platform::colorValue(state.dot, {})));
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

}  // namespace gtk_menu_gui_test

#pragma once
// The GTK backend's status bar: each status item is an indicator on the panel
// (a StatusNotifierItem through Ayatana AppIndicator; without a panel host that
// takes those, a tray icon of GtkTrayFallback's). Its icon is the button's
// image rendered to a named PNG (GtkStatusIcons); its menu is the item's
// GtkMenu, exported to the panel.
//
// Every change is a D-Bus signal to the panel, and the application refreshes
// the button every second, so the setters of one turn of the main loop are
// gathered and sent once, at the end of the turn, and only what differs from
// what the panel already has. The icon's outline takes the foreground colour
// the tray gives its icons, where it gives one (looked at on every change, so
// a tray that embeds the icon or changes its colours is followed at the next
// refresh), else the application's theme's text colour; a panel host that takes
// indicators is given the icon's symbolic form, which it recolours itself. The indicator carries an icon, an optional
// text beside it, a title and the icon's accessible description: the button's tool tip becomes the title (panels show
// it on hover, the tray icon as its tooltip) and its accessibility label the description; the accessibility help has no
// place on a panel and is kept only. A new icon file is made known to this process's icon theme before the indicator is
// pointed at it.
//
// Owned by GtkToolkit, which outlives every item; the loop outlives the toolkit.
// Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AppKit/GtkImageDrawing.h"
#include "Platform/AppKit/GtkObjectRef.h"
#include "Platform/AppKit/GtkStatusIcons.h"
#include "Platform/AppKit/NSStatusBar.h"
#include "Platform/Dispatch/MainLoop.h"

using AppIndicator = struct _AppIndicator;

namespace platform {

class GtkIndicatorStatusButton final : public NSStatusBarButton {
public:
    using LabelColor = std::function<GtkColorValue()>;

    GtkIndicatorStatusButton(MainLoop& loop, AppIndicator* indicator, GtkStatusIcons& icons, LabelColor labelColor);

    void setTitle(std::string title) override;
    std::string title() const override { return title_; }
    void setImage(std::optional<NSImage> image) override;
    std::optional<NSImage> image() const override { return image_; }
    void setImagePosition(NSCellImagePosition position) override;
    NSCellImagePosition imagePosition() const override { return imagePosition_; }
    void setToolTip(std::string toolTip) override;
    std::string toolTip() const override { return toolTip_; }
    void setAccessibilityLabel(std::string label) override;
    std::string accessibilityLabel() const override { return accessibilityLabel_; }
    void setAccessibilityHelp(std::string help) override { accessibilityHelp_ = std::move(help); }
    std::string accessibilityHelp() const override { return accessibilityHelp_; }

    // The icon name the panel was last given: the symbolic one, which a tray
    // shows as the PNG's (see GtkTrayFallback.h).
    const std::string& iconName() const { return shownIcon_; }
    // The name of the PNG last drawn (GtkStatusIcons::file).
    const std::string& imageName() const { return imageName_; }
    // Sends what changed since the last time; runs on the loop after setters.
    void showChanges();

private:
    void changed();

    MainLoop& loop_;
    // Lets a posted update see that the button is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool updatePosted_ = false;
    AppIndicator* indicator_;
    GtkStatusIcons& icons_;
    LabelColor labelColor_;
    std::string title_;
    std::optional<NSImage> image_;
    NSCellImagePosition imagePosition_ = NSCellImagePosition::imageLeading;
    std::string toolTip_;
    std::string accessibilityLabel_;
    std::string accessibilityHelp_;
    std::string imageName_;
    // What the panel has.
    std::string shownIcon_;
    std::string shownDescription_;
    std::string shownLabel_;
    std::string shownTitle_;
};

class GtkIndicatorStatusItem final : public NSStatusItem {
public:
    GtkIndicatorStatusItem(MainLoop& loop, const std::string& id, NSStatusItemLength length, GtkStatusIcons& icons,
                           GtkIndicatorStatusButton::LabelColor labelColor);
    ~GtkIndicatorStatusItem() override;

    NSStatusItemLength length() const override { return length_; }
    NSStatusBarButton& button() override { return *button_; }
    void setMenu(std::shared_ptr<NSMenu> menu) override;
    std::shared_ptr<NSMenu> menu() const override { return menu_; }

    AppIndicator* indicator() const { return indicator_.get(); }
    const GtkIndicatorStatusButton& indicatorButton() const { return *button_; }

private:
    NSStatusItemLength length_;
    // Declared before the indicator, so the indicator lets go of the menu first.
    std::shared_ptr<NSMenu> menu_;
    GtkObjectRef<AppIndicator> indicator_;
    std::unique_ptr<GtkIndicatorStatusButton> button_;
};

class GtkIndicatorStatusBar final : public NSStatusBar {
public:
    // Indicators are named after `applicationId` (the first) and numbered after it.
    GtkIndicatorStatusBar(MainLoop& loop, std::string applicationId, std::unique_ptr<GtkStatusIcons> icons,
                          GtkIndicatorStatusButton::LabelColor labelColor);
    ~GtkIndicatorStatusBar() override;

    std::shared_ptr<NSStatusItem> statusItem(NSStatusItemLength length) override;

    const GtkStatusIcons& icons() const { return *icons_; }

private:
    MainLoop& loop_;
    std::string applicationId_;
    std::unique_ptr<GtkStatusIcons> icons_;
    GtkIndicatorStatusButton::LabelColor labelColor_;
    std::vector<std::shared_ptr<GtkIndicatorStatusItem>> items_;
};

// The GTK object behind a status item the GTK toolkit made; another backend's
// is a programming error that ends the process.
GtkIndicatorStatusItem& gtkStatusItem(NSStatusItem& item);

}  // namespace platform

#pragma once
// The GTK backend's menus: a menu is a GtkMenu, an item a GtkMenuItem, so the
// status menu can be exported to the panel as it is. An item whose state is ever
// set becomes a GtkCheckMenuItem (in the same place), so only the items that can
// carry a check mark show one. Setting the state never fires the item's action,
// and choosing a check item does not flip its mark: the mark stays what the
// application last set.
//
// Choosing an enabled, visible item posts its action (or sends its edit action
// to the focused view) through the main loop: the panel delivers the choice
// inside a D-Bus event, and a modal alert must never run in there.
//
// A panel menu cannot show or take key equivalents; those of the main menu work
// in the application's windows (performKeyEquivalent), with the control key. Tooltips are set on the GTK items (a menu
// popped up by GTK shows them; the panel's export drops them).
//
// Made by GtkToolkit; the loop outlives every menu and item. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AppKit/GtkObjectRef.h"
#include "Platform/AppKit/NSMenu.h"
#include "Platform/Dispatch/MainLoop.h"

using GtkWidget = struct _GtkWidget;

namespace platform {

class GtkPanelMenuItem final : public NSMenuItem {
public:
    using EditActionSink = std::function<void(NSStandardEditAction)>;

    GtkPanelMenuItem(MainLoop& loop, EditActionSink editActions, bool separator, std::string title,
                     std::string keyEquivalent);
    ~GtkPanelMenuItem() override;

    bool isSeparatorItem() const override { return separator_; }
    void setTitle(std::string title) override;
    std::string title() const override { return title_; }
    void setAction(NSAction action) override;
    void setEditAction(NSStandardEditAction action) override;
    void setKeyEquivalent(std::string key) override { keyEquivalent_ = std::move(key); }
    std::string keyEquivalent() const override { return keyEquivalent_; }
    void setEnabled(bool enabled) override;
    bool isEnabled() const override { return enabled_; }
    void setState(NSControlStateValue state) override;
    NSControlStateValue state() const override { return state_; }
    void setHidden(bool hidden) override;
    bool isHidden() const override { return hidden_; }
    void setToolTip(std::string toolTip) override;
    std::string toolTip() const override { return toolTip_; }
    void setSubmenu(std::shared_ptr<NSMenu> submenu) override;
    std::shared_ptr<NSMenu> submenu() const override { return submenu_; }

    // The item's current widget (a check item replaces the plain one).
    GtkWidget* widget() const { return widget_.get(); }
    bool isCheckItem() const { return checkItem_; }
    bool isInMenu() const { return inMenu_; }
    void markInMenu() { inMenu_ = true; }
    // The edit action chosen instead of an action of its own, if any.
    std::optional<NSStandardEditAction> editAction() const { return editAction_; }
    // The user chooses the item: false when it is a separator, hidden or disabled;
    // otherwise its action or edit action is posted to the loop.
    bool perform();

private:
    static void activated(GtkWidget* widget, void* self);
    void adoptWidget(GtkWidget* widget);
    void showCheckMark();
    void becomeCheckItem();

    MainLoop& loop_;
    EditActionSink editActions_;
    bool separator_;
    std::string title_;
    std::string keyEquivalent_;
    NSAction action_;
    std::optional<NSStandardEditAction> editAction_;
    bool enabled_ = true;
    NSControlStateValue state_ = NSControlStateValue::off;
    bool hidden_ = false;
    std::string toolTip_;
    std::shared_ptr<NSMenu> submenu_;
    bool checkItem_ = false;
    bool inMenu_ = false;
    GtkObjectRef<GtkWidget> widget_;
    unsigned long activateHandler_ = 0;
};

class GtkPanelMenu final : public NSMenu {
public:
    explicit GtkPanelMenu(std::string title);
    ~GtkPanelMenu() override;

    std::string title() const override { return title_; }
    void addItem(std::shared_ptr<NSMenuItem> item) override;
    std::vector<std::shared_ptr<NSMenuItem>> items() const override { return {items_.begin(), items_.end()}; }

    // The GtkMenu, for the panel's export or to pop it up.
    GtkWidget* widget() const { return menu_.get(); }

private:
    std::string title_;
    GtkObjectRef<GtkWidget> menu_;
    std::vector<std::shared_ptr<GtkPanelMenuItem>> items_;
};

// Chooses the item of `menu` or its submenus whose key equivalent is `key`, as
// the user's shortcut does; false when no enabled, visible item has it. Items
// with an edit action are left to the focused field, which has GTK's own
// editing shortcuts.
bool performKeyEquivalent(NSMenu& menu, const std::string& key);

// The GTK objects behind menus the GTK toolkit made; another backend's is a
// programming error that ends the process.
GtkPanelMenu& gtkMenu(NSMenu& menu);
GtkPanelMenuItem& gtkMenuItem(NSMenuItem& item);

}  // namespace platform

#pragma once
// The GTK backend's menus draw the shared models (MenuModels.h, which keep the
// state and the rules of choosing): a menu is a GtkMenu, an item a GtkMenuItem,
// so the status menu can be exported to the panel as it is. An item whose state is ever
// set becomes a GtkCheckMenuItem (in the same place), so only the items that can
// carry a check mark show one. Setting the state never fires the item's action,
// and choosing a check item does not flip its mark: the mark stays what the
// application last set.
//
// The panel delivers a choice inside a D-Bus event, where a modal alert must
// never run: the model posts the action to the loop.
//
// A panel menu cannot show or take key equivalents; those of the main menu work
// in the application's windows (performKeyEquivalent), with the control key.
// Tooltips are set on the GTK items (a menu popped up by GTK shows them; the
// panel's export drops them).
//
// Made by GtkToolkit; the loop outlives every menu and item. Main thread only.

#include <string>

#include "Platform/AppKit/GtkObjectRef.h"
#include "Platform/AppKit/MenuModels.h"

using GtkWidget = struct _GtkWidget;

namespace platform {

class GtkPanelMenuItem final : public MenuItemModel {
public:
    GtkPanelMenuItem(MainLoop& loop, EditActionSink editActions, bool separator, std::string title,
                     std::string keyEquivalent);
    ~GtkPanelMenuItem() override;

    // The item's current widget (a check item replaces the plain one).
    GtkWidget* widget() const { return widget_.get(); }
    bool isCheckItem() const { return checkItem_; }

private:
    void changed(Change change) override;
    static void activated(GtkWidget* widget, void* self);
    void adoptWidget(GtkWidget* widget);
    void showCheckMark();
    void becomeCheckItem();
    void showSubmenu();

    bool checkItem_ = false;
    GtkObjectRef<GtkWidget> widget_;
    unsigned long activateHandler_ = 0;
};

class GtkPanelMenu final : public MenuModel {
public:
    explicit GtkPanelMenu(std::string title);
    ~GtkPanelMenu() override;

    // The GtkMenu, for the panel's export or to pop it up.
    GtkWidget* widget() const { return menu_.get(); }

private:
    MenuItemModel& ownItem(NSMenuItem& item) const override;
    void appended(MenuItemModel& item) override;

    GtkObjectRef<GtkWidget> menu_;
};

// The GTK objects behind menus the GTK toolkit made; another backend's is a
// programming error that ends the process.
GtkPanelMenu& gtkMenu(NSMenu& menu);
GtkPanelMenuItem& gtkMenuItem(NSMenuItem& item);

}  // namespace platform

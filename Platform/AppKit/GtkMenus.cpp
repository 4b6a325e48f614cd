/*
 * Mirrors the menu models in GTK widgets: each model keeps the state and its widget is brought in
 * line with it. adoptWidget() applies the whole state to a new widget, and changed() then carries
 * over one property at a time. A first change of state swaps the plain widget for a check item, so
 * a widget pointer taken earlier may no longer be the item's. Choices travel the other way, from
 * GTK's "activate" signal through activated() to the model's perform().
 */
#include "Platform/AppKit/GtkMenus.h"

#include <gtk/gtk.h>

#include "Platform/AppKit/BackendObject.h"

namespace platform {

namespace {

void setTooltip(GtkWidget* widget, const std::string& toolTip) {
    gtk_widget_set_tooltip_text(widget, toolTip.empty() ? nullptr : toolTip.c_str());
}

}  // namespace

// The parameter has been moved into the model by the time the body runs, so the label is read
// through this->title().
GtkPanelMenuItem::GtkPanelMenuItem(MainLoop& loop, EditActionSink editActions, bool separator, std::string title,
                                   std::string keyEquivalent)
    : MenuItemModel(loop, std::move(editActions), separator, std::move(title), std::move(keyEquivalent)) {
    adoptWidget(separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(this->title().c_str()));
}

// A parent menu may hold the widget longer than this object lives, so the handler carrying the raw
// this pointer goes first. The submenu is detached because a GtkMenuItem destroys its submenu
// along with itself, and that menu belongs to another model.
GtkPanelMenuItem::~GtkPanelMenuItem() {
    g_signal_handler_disconnect(widget_.get(), activateHandler_);
    if (submenu()) gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget_.get()), nullptr);
    if (GtkWidget* parent = gtk_widget_get_parent(widget_.get())) {
        gtk_container_remove(GTK_CONTAINER(parent), widget_.get());
    }
}

// Serves the first widget and its replacement alike, so everything is read from the model. The
// assignment drops our reference to the previous widget, whose handler must already be
// disconnected because its id is overwritten here.
void GtkPanelMenuItem::adoptWidget(GtkWidget* widget) {
    widget_ = GtkObjectRef<GtkWidget>(widget);
    // A menu shown with gtk_widget_show_all() must not reveal a hidden item.
    gtk_widget_set_no_show_all(widget, TRUE);
    gtk_widget_set_visible(widget, isHidden() ? FALSE : TRUE);
    gtk_widget_set_sensitive(widget, isEnabled() ? TRUE : FALSE);
    setTooltip(widget, toolTip());
    activateHandler_ = g_signal_connect(widget, "activate", G_CALLBACK(activated), this);
}

void GtkPanelMenuItem::activated(GtkWidget*, void* self) {
    auto& item = *static_cast<GtkPanelMenuItem*>(self);
    // GTK flips a check item's mark when it is chosen; the mark shows what the
    // application says, so it goes back before anything else sees it.
    if (item.checkItem_) item.showCheckMark();
    item.perform();
}

void GtkPanelMenuItem::changed(Change change) {
    GtkWidget* widget = widget_.get();
    switch (change) {
        case Change::title:
            if (!isSeparatorItem()) gtk_menu_item_set_label(GTK_MENU_ITEM(widget), title().c_str());
            break;
        case Change::enabled: gtk_widget_set_sensitive(widget, isEnabled() ? TRUE : FALSE); break;
        case Change::state:
            if (isSeparatorItem()) break;
            if (!checkItem_) becomeCheckItem();
            showCheckMark();
            break;
        case Change::hidden: gtk_widget_set_visible(widget, isHidden() ? FALSE : TRUE); break;
        case Change::toolTip: setTooltip(widget, toolTip()); break;
        case Change::submenu: showSubmenu(); break;
    }
}

void GtkPanelMenuItem::showCheckMark() {
    auto* check = GTK_CHECK_MENU_ITEM(widget_.get());
    const gboolean active = state() == NSControlStateValue::on ? TRUE : FALSE;
    // Any state other than on shows no mark.
    if (gtk_check_menu_item_get_active(check) == active) return;
    // gtk_check_menu_item_set_active() emits "activate"; a refresh must not choose the item.
    g_signal_handler_block(widget_.get(), activateHandler_);
    gtk_check_menu_item_set_active(check, active);
    g_signal_handler_unblock(widget_.get(), activateHandler_);
}

// Replaces the widget in place: the second of three children has index 1, is removed, and its
// successor is inserted at 1, between the same neighbours. The index must therefore be read before
// the removal.
void GtkPanelMenuItem::becomeCheckItem() {
    GtkWidget* old = widget_.get();
    GtkWidget* parent = gtk_widget_get_parent(old);
    gint position = -1;
    if (parent) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(parent));
        position = g_list_index(children, old);
        g_list_free(children);
    }
    // The submenu must be free of the old widget before showSubmenu() attaches it to the new one.
    if (submenu()) gtk_menu_item_set_submenu(GTK_MENU_ITEM(old), nullptr);
    g_signal_handler_disconnect(old, activateHandler_);
    // The parent's reference goes here; ours keeps the old widget alive until adoptWidget()
    // replaces it.
    if (parent) gtk_container_remove(GTK_CONTAINER(parent), old);

    checkItem_ = true;
    adoptWidget(gtk_check_menu_item_new_with_label(title().c_str()));
    showSubmenu();
    if (parent) gtk_menu_shell_insert(GTK_MENU_SHELL(parent), widget_.get(), position);
}

void GtkPanelMenuItem::showSubmenu() {
    const auto shown = submenu();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget_.get()), shown ? gtkMenu(*shown).widget() : nullptr);
}

GtkPanelMenu::GtkPanelMenu(std::string title) : MenuModel(gtkBackend, std::move(title)), menu_(gtk_menu_new()) {}

// The parent check skips items whose widget sits in no menu or in another one.
GtkPanelMenu::~GtkPanelMenu() {
    // The items may outlive the menu in the application's handles; they leave it
    // whole before the menu's widget (and so everything still in it) goes.
    for (const auto& item : modelItems()) {
        GtkWidget* widget = gtkMenuItem(*item).widget();
        if (gtk_widget_get_parent(widget) == menu_.get()) gtk_container_remove(GTK_CONTAINER(menu_.get()), widget);
    }
    gtk_widget_destroy(menu_.get());
}

MenuItemModel& GtkPanelMenu::ownItem(NSMenuItem& item) const { return gtkMenuItem(item); }

void GtkPanelMenu::appended(MenuItemModel& item) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), gtkMenuItem(item).widget());
}

GtkPanelMenu& gtkMenu(NSMenu& menu) {
    return backendObject<GtkPanelMenu>(menu, gtkBackend, "a menu was not made by the GTK toolkit");
}

GtkPanelMenuItem& gtkMenuItem(NSMenuItem& item) {
    return backendObject<GtkPanelMenuItem>(item, gtkBackend, "a menu item was not made by the GTK toolkit");
}

}  // namespace platform

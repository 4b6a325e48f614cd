#include "Platform/AppKit/GtkMenus.h"

#include <gtk/gtk.h>

#include "Platform/AppKit/BackendObject.h"

namespace platform {

namespace {

void setTooltip(GtkWidget* widget, const std::string& toolTip) {
    gtk_widget_set_tooltip_text(widget, toolTip.empty() ? nullptr : toolTip.c_str());
}

}  // namespace

GtkPanelMenuItem::GtkPanelMenuItem(MainLoop& loop, EditActionSink editActions, bool separator, std::string title,
                                   std::string keyEquivalent)
    : loop_(loop),
      editActions_(std::move(editActions)),
      separator_(separator),
      title_(std::move(title)),
      keyEquivalent_(std::move(keyEquivalent)) {
    adoptWidget(separator_ ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(title_.c_str()));
}

GtkPanelMenuItem::~GtkPanelMenuItem() {
    g_signal_handler_disconnect(widget_.get(), activateHandler_);
    if (submenu_) gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget_.get()), nullptr);
    if (GtkWidget* parent = gtk_widget_get_parent(widget_.get())) {
        gtk_container_remove(GTK_CONTAINER(parent), widget_.get());
    }
}

void GtkPanelMenuItem::adoptWidget(GtkWidget* widget) {
    widget_ = GtkObjectRef<GtkWidget>(widget);
    // A menu shown with gtk_widget_show_all() must not reveal a hidden item.
    gtk_widget_set_no_show_all(widget, TRUE);
    gtk_widget_set_visible(widget, hidden_ ? FALSE : TRUE);
    gtk_widget_set_sensitive(widget, enabled_ ? TRUE : FALSE);
    setTooltip(widget, toolTip_);
    activateHandler_ = g_signal_connect(widget, "activate", G_CALLBACK(activated), this);
}

void GtkPanelMenuItem::activated(GtkWidget*, void* self) {
    auto& item = *static_cast<GtkPanelMenuItem*>(self);
    // GTK flips a check item's mark when it is chosen; the mark shows what the
    // application says, so it goes back before anything else sees it.
    if (item.checkItem_) item.showCheckMark();
    item.perform();
}

bool GtkPanelMenuItem::perform() {
    if (separator_ || hidden_ || !enabled_) return false;
    if (action_) {
        loop_.post(action_);
    } else if (editAction_ && editActions_) {
        loop_.post([sink = editActions_, action = *editAction_] { sink(action); });
    }
    return true;
}

void GtkPanelMenuItem::setTitle(std::string title) {
    title_ = std::move(title);
    if (!separator_) gtk_menu_item_set_label(GTK_MENU_ITEM(widget_.get()), title_.c_str());
}

void GtkPanelMenuItem::setAction(NSAction action) {
    action_ = std::move(action);
    editAction_.reset();
}

void GtkPanelMenuItem::setEditAction(NSStandardEditAction action) {
    action_ = nullptr;
    editAction_ = action;
}

void GtkPanelMenuItem::setEnabled(bool enabled) {
    enabled_ = enabled;
    gtk_widget_set_sensitive(widget_.get(), enabled ? TRUE : FALSE);
}

void GtkPanelMenuItem::setState(NSControlStateValue state) {
    state_ = state;
    if (separator_) return;
    if (!checkItem_) becomeCheckItem();
    showCheckMark();
}

void GtkPanelMenuItem::showCheckMark() {
    auto* check = GTK_CHECK_MENU_ITEM(widget_.get());
    const gboolean active = state_ == NSControlStateValue::on ? TRUE : FALSE;
    if (gtk_check_menu_item_get_active(check) == active) return;
    // gtk_check_menu_item_set_active() emits "activate"; a refresh must not choose the item.
    g_signal_handler_block(widget_.get(), activateHandler_);
    gtk_check_menu_item_set_active(check, active);
    g_signal_handler_unblock(widget_.get(), activateHandler_);
}

void GtkPanelMenuItem::becomeCheckItem() {
    GtkWidget* old = widget_.get();
    GtkWidget* parent = gtk_widget_get_parent(old);
    gint position = -1;
    if (parent) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(parent));
        position = g_list_index(children, old);
        g_list_free(children);
    }
    if (submenu_) gtk_menu_item_set_submenu(GTK_MENU_ITEM(old), nullptr);
    g_signal_handler_disconnect(old, activateHandler_);
    if (parent) gtk_container_remove(GTK_CONTAINER(parent), old);

    checkItem_ = true;
    adoptWidget(gtk_check_menu_item_new_with_label(title_.c_str()));
    if (submenu_) gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget_.get()), gtkMenu(*submenu_).widget());
    if (parent) gtk_menu_shell_insert(GTK_MENU_SHELL(parent), widget_.get(), position);
}

void GtkPanelMenuItem::setHidden(bool hidden) {
    hidden_ = hidden;
    gtk_widget_set_visible(widget_.get(), hidden ? FALSE : TRUE);
}

void GtkPanelMenuItem::setToolTip(std::string toolTip) {
    toolTip_ = std::move(toolTip);
    setTooltip(widget_.get(), toolTip_);
}

void GtkPanelMenuItem::setSubmenu(std::shared_ptr<NSMenu> submenu) {
    if (separator_) return;
    if (submenu_) gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget_.get()), nullptr);
    submenu_ = std::move(submenu);
    if (submenu_) gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget_.get()), gtkMenu(*submenu_).widget());
}

GtkPanelMenu::GtkPanelMenu(std::string title) : title_(std::move(title)), menu_(gtk_menu_new()) {}

GtkPanelMenu::~GtkPanelMenu() {
    // The items may outlive the menu in the application's handles; they leave it
    // whole before the menu's widget (and so everything still in it) goes.
    for (const auto& item : items_) {
        if (gtk_widget_get_parent(item->widget()) == menu_.get()) {
            gtk_container_remove(GTK_CONTAINER(menu_.get()), item->widget());
        }
    }
    items_.clear();
    gtk_widget_destroy(menu_.get());
}

void GtkPanelMenu::addItem(std::shared_ptr<NSMenuItem> item) {
    if (!item) return;
    auto& gtkItem = gtkMenuItem(*item);
    if (gtkItem.isInMenu()) duskway::preconditionFailure(gtkBackend, "a menu item was added to a second menu");
    gtkItem.markInMenu();
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), gtkItem.widget());
    items_.push_back(std::shared_ptr<GtkPanelMenuItem>(item, &gtkItem));
}

bool performKeyEquivalent(NSMenu& menu, const std::string& key) {
    if (key.empty()) return false;
    for (const auto& item : menu.items()) {
        if (item->isHidden()) continue;
        if (const auto submenu = item->submenu()) {
            if (performKeyEquivalent(*submenu, key)) return true;
            continue;
        }
        auto& gtkItem = gtkMenuItem(*item);
        if (gtkItem.editAction() || item->keyEquivalent() != key) continue;
        if (gtkItem.perform()) return true;
    }
    return false;
}

GtkPanelMenu& gtkMenu(NSMenu& menu) {
    return backendObject<GtkPanelMenu>(menu, gtkBackend, "a menu was not made by the GTK toolkit");
}

GtkPanelMenuItem& gtkMenuItem(NSMenuItem& item) {
    return backendObject<GtkPanelMenuItem>(item, gtkBackend, "a menu item was not made by the GTK toolkit");
}

}  // namespace platform

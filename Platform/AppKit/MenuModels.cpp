/*
 * Keeps the state of menus and items and decides what choosing an item does. Setters store the
 * value first and then call changed(), so a backend reads the new state. Both a direct choice and
 * performKeyEquivalent() end in perform(), which posts the action to the loop.
 */
#include "Platform/AppKit/MenuModels.h"

#include <utility>

#include "Platform/AppKit/BackendObject.h"

namespace platform {

MenuItemModel::MenuItemModel(MainLoop& loop, EditActionSink editActions, bool separator, std::string title,
                             std::string keyEquivalent)
    : loop_(loop),
      editActions_(std::move(editActions)),
      separator_(separator),
      title_(std::move(title)),
      keyEquivalent_(std::move(keyEquivalent)) {}

void MenuItemModel::changed(Change) {}

void MenuItemModel::setTitle(std::string title) {
    title_ = std::move(title);
    changed(Change::title);
}

// This and setEditAction() each clear the other's value, so an item holds at most one of the two.
void MenuItemModel::setAction(NSAction action) {
    action_ = std::move(action);
    editAction_.reset();
}

void MenuItemModel::setEditAction(NSStandardEditAction action) {
    action_ = nullptr;
    editAction_ = action;
}

void MenuItemModel::setEnabled(bool enabled) {
    enabled_ = enabled;
    changed(Change::enabled);
}

void MenuItemModel::setState(NSControlStateValue state) {
    state_ = state;
    changed(Change::state);
}

void MenuItemModel::setHidden(bool hidden) {
    hidden_ = hidden;
    changed(Change::hidden);
}

void MenuItemModel::setToolTip(std::string toolTip) {
    toolTip_ = std::move(toolTip);
    changed(Change::toolTip);
}

void MenuItemModel::setSubmenu(std::shared_ptr<NSMenu> submenu) {
    if (separator_) return;
    // Kept until the backend has let go of it.
    const auto previous = std::exchange(submenu_, std::move(submenu));
    changed(Change::submenu);
}

bool MenuItemModel::perform() {
    if (separator_ || hidden_ || !enabled_) return false;
    if (action_) {
        loop_.post(action_);
    } else if (editAction_ && editActions_) {
        // The sink and the action are copied, so the posted call does not touch the item, which
        // may be gone or changed by then.
        loop_.post([sink = editActions_, action = *editAction_] { sink(action); });
    }
    // True even when there was nothing to post, so a shortcut on such an item counts as handled.
    return true;
}

MenuModel::MenuModel(const char* backend, std::string title) : backend_(backend), title_(std::move(title)) {}

void MenuModel::appended(MenuItemModel&) {}

void MenuModel::addItem(std::shared_ptr<NSMenuItem> item) {
    if (!item) return;
    auto& model = ownItem(*item);
    // The flag does not say which menu, so adding an item twice to the same menu ends here too.
    if (model.inMenu_) duskway::preconditionFailure(backend_, "a menu item was added to a second menu");
    model.inMenu_ = true;
    // Shares ownership with `item` while pointing at the model; a separate owner would delete the
    // object twice.
    items_.push_back(std::shared_ptr<MenuItemModel>(item, &model));
    appended(model);
}

bool performKeyEquivalent(NSMenu& menu, const std::string& key) {
    // Items without a shortcut hold an empty key and would otherwise match.
    if (key.empty()) return false;
    for (const auto& item : menu.items()) {
        if (item->isHidden()) continue;
        if (const auto submenu = item->submenu()) {
            if (performKeyEquivalent(*submenu, key)) return true;
            continue;
        }
        auto& model = backendObject<MenuItemModel>(*item, "application layer", "a menu item was not made by a toolkit");
        if (model.editAction() || model.keyEquivalent() != key) continue;
        // A disabled match refuses, and the search goes on: with two items on "q", the first
        // disabled, the second is chosen.
        if (model.perform()) return true;
    }
    return false;
}

}  // namespace platform

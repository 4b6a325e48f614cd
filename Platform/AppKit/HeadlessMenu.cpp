#include "Platform/AppKit/HeadlessMenu.h"

#include <stdexcept>

#include "Platform/AppKit/BackendObject.h"

namespace platform {

HeadlessMenuItem::HeadlessMenuItem(MainLoop& loop, EditActionSink editActions, bool separator, std::string title,
                                   std::string keyEquivalent)
    : loop_(loop),
      editActions_(std::move(editActions)),
      separator_(separator),
      title_(std::move(title)),
      keyEquivalent_(std::move(keyEquivalent)) {}

void HeadlessMenuItem::setAction(NSAction action) {
    action_ = std::move(action);
    editAction_.reset();
}

void HeadlessMenuItem::setEditAction(NSStandardEditAction action) {
    action_ = nullptr;
    editAction_ = action;
}

HeadlessMenu& HeadlessMenuItem::submenuRecorder() const {
    if (!submenu_) throw std::out_of_range("menu item \"" + title_ + "\" has no submenu");
    return headless(*submenu_);
}

bool HeadlessMenuItem::perform() {
    if (separator_ || hidden_ || !enabled_) return false;
    if (action_) {
        loop_.post(action_);
    } else if (editAction_ && editActions_) {
        loop_.post([sink = editActions_, action = *editAction_] { sink(action); });
    }
    return true;
}

void HeadlessMenu::addItem(std::shared_ptr<NSMenuItem> item) {
    if (!item) return;
    auto& recorder = headless(*item);
    if (recorder.isInMenu()) duskway::preconditionFailure(headlessBackend, "a menu item was added to a second menu");
    recorder.markInMenu();
    items_.push_back(std::shared_ptr<HeadlessMenuItem>(item, &recorder));
}

std::vector<std::shared_ptr<NSMenuItem>> HeadlessMenu::items() const { return {items_.begin(), items_.end()}; }

HeadlessMenuItem* HeadlessMenu::findItem(const std::string& title) const {
    for (const auto& item : items_) {
        if (!item->isSeparatorItem() && item->title() == title) return item.get();
    }
    return nullptr;
}

HeadlessMenuItem& HeadlessMenu::item(const std::string& title) const {
    if (auto* found = findItem(title)) return *found;
    throw std::out_of_range("no item \"" + title + "\" in menu \"" + title_ + "\"");
}

std::vector<std::string> HeadlessMenu::visibleTitles() const {
    std::vector<std::string> titles;
    for (const auto& item : items_) {
        if (item->isSeparatorItem()) {
            titles.emplace_back("-");
        } else if (!item->isHidden()) {
            titles.push_back(item->title());
        }
    }
    return titles;
}

HeadlessMenu& headless(NSMenu& menu) {
    return backendObject<HeadlessMenu>(menu, headlessBackend, "a menu was not made by the headless toolkit");
}

HeadlessMenuItem& headless(NSMenuItem& item) {
    return backendObject<HeadlessMenuItem>(item, headlessBackend, "a menu item was not made by the headless toolkit");
}

}  // namespace platform

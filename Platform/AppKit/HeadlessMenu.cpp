/*
 * Finds a menu's items by title and turns interface references back into headless objects. Lookups
 * walk modelItems() in the order of adding, so the first of two equal titles wins; item() builds
 * on findItem() and turns its nullptr into an exception.
 */
#include "Platform/AppKit/HeadlessMenu.h"

#include <stdexcept>

#include "Platform/AppKit/BackendObject.h"

namespace platform {

HeadlessMenu& HeadlessMenuItem::submenuRecorder() const {
    if (!submenu()) throw std::out_of_range("menu item \"" + title() + "\" has no submenu");
    return headless(*submenu());
}

HeadlessMenu::HeadlessMenu(std::string title) : MenuModel(headlessBackend, std::move(title)) {}

// addItem() calls this before it changes anything, so an item of another backend never reaches the
// list.
MenuItemModel& HeadlessMenu::ownItem(NSMenuItem& item) const { return headless(item); }

HeadlessMenuItem* HeadlessMenu::findItem(const std::string& title) const {
    for (const auto& item : modelItems()) {
        // Separators are skipped first, so a search for an empty title cannot return one. Hidden
        // items are still found.
        if (!item->isSeparatorItem() && item->title() == title) return &headless(*item);
    }
    return nullptr;
}

HeadlessMenuItem& HeadlessMenu::item(const std::string& title) const {
    if (auto* found = findItem(title)) return *found;
    throw std::out_of_range("no item \"" + title + "\" in menu \"" + this->title() + "\"");
}

std::vector<std::string> HeadlessMenu::visibleTitles() const {
    std::vector<std::string> titles;
    for (const auto& item : modelItems()) {
        if (item->isSeparatorItem()) {
            // Open, a separator and a hidden Quit give "Open", "-".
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

#pragma once
// The headless backend's menus: the shared models with nothing drawn, which a
// test finds by title and chooses as the user would (perform(); the rules are
// MenuModels.h's). An edit action goes to the toolkit's first-responder record.
//
// Made by HeadlessToolkit; the loop and the toolkit outlive every menu and item.
// Main thread only.

#include <memory>
#include <string>
#include <vector>

#include "Platform/AppKit/MenuModels.h"

namespace platform {

class HeadlessMenu;

class HeadlessMenuItem final : public MenuItemModel {
public:
    HeadlessMenuItem(MainLoop& loop, EditActionSink editActions, bool separator, std::string title,
                     std::string keyEquivalent)
        : MenuItemModel(loop, std::move(editActions), separator, std::move(title), std::move(keyEquivalent)) {}

    // The submenu as the headless menu it is; throws std::out_of_range when the
    // item has none.
    HeadlessMenu& submenuRecorder() const;
};

class HeadlessMenu final : public MenuModel {
public:
    explicit HeadlessMenu(std::string title);

    // The first item with this title; throws std::out_of_range naming the title
    // and the menu when there is none.
    HeadlessMenuItem& item(const std::string& title) const;
    // The same, or nullptr.
    HeadlessMenuItem* findItem(const std::string& title) const;
    // The items from top as the user sees them: titles of items that are not
    // hidden, "-" for a separator.
    std::vector<std::string> visibleTitles() const;

private:
    MenuItemModel& ownItem(NSMenuItem& item) const override;
};

HeadlessMenu& headless(NSMenu& menu);
HeadlessMenuItem& headless(NSMenuItem& item);

}  // namespace platform

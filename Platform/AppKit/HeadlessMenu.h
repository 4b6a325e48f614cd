#pragma once
// The headless backend's menus: items keep what the application set, a test
// finds them by title and chooses them as the user would. Choosing is refused
// on a disabled, hidden or separator item; otherwise the item's action is
// posted to the main loop (an edit action goes to the toolkit's first-responder
// record), so it runs on the next turn of the loop, never inside the test's call.
//
// Made by HeadlessToolkit; the loop and the toolkit outlive every menu and item.
// Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AppKit/NSMenu.h"
#include "Platform/Dispatch/MainLoop.h"

namespace platform {

class HeadlessMenu;

class HeadlessMenuItem final : public NSMenuItem {
public:
    using EditActionSink = std::function<void(NSStandardEditAction)>;

    HeadlessMenuItem(MainLoop& loop, EditActionSink editActions, bool separator, std::string title,
                     std::string keyEquivalent);

    bool isSeparatorItem() const override { return separator_; }
    void setTitle(std::string title) override { title_ = std::move(title); }
    std::string title() const override { return title_; }
    void setAction(NSAction action) override;
    void setEditAction(NSStandardEditAction action) override;
    void setKeyEquivalent(std::string key) override { keyEquivalent_ = std::move(key); }
    std::string keyEquivalent() const override { return keyEquivalent_; }
    void setEnabled(bool enabled) override { enabled_ = enabled; }
    bool isEnabled() const override { return enabled_; }
    void setState(NSControlStateValue state) override { state_ = state; }
    NSControlStateValue state() const override { return state_; }
    void setHidden(bool hidden) override { hidden_ = hidden; }
    bool isHidden() const override { return hidden_; }
    void setToolTip(std::string toolTip) override { toolTip_ = std::move(toolTip); }
    std::string toolTip() const override { return toolTip_; }
    void setSubmenu(std::shared_ptr<NSMenu> submenu) override { submenu_ = std::move(submenu); }
    std::shared_ptr<NSMenu> submenu() const override { return submenu_; }

    bool hasAction() const { return static_cast<bool>(action_); }
    std::optional<NSStandardEditAction> editAction() const { return editAction_; }
    // The submenu as the headless menu it is; throws std::out_of_range when the
    // item has none.
    HeadlessMenu& submenuRecorder() const;

    // The user chooses the item: false when it is disabled, hidden or a
    // separator; otherwise its action (if any) is posted and the result is true.
    bool perform();

    // Set by the menu that takes the item.
    bool isInMenu() const { return inMenu_; }
    void markInMenu() { inMenu_ = true; }

private:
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
    bool inMenu_ = false;
};

class HeadlessMenu final : public NSMenu {
public:
    explicit HeadlessMenu(std::string title) : title_(std::move(title)) {}

    std::string title() const override { return title_; }
    void addItem(std::shared_ptr<NSMenuItem> item) override;
    std::vector<std::shared_ptr<NSMenuItem>> items() const override;

    // The first item with this title; throws std::out_of_range naming the title
    // and the menu when there is none.
    HeadlessMenuItem& item(const std::string& title) const;
    // The same, or nullptr.
    HeadlessMenuItem* findItem(const std::string& title) const;
    // The items from top as the user sees them: titles of items that are not
    // hidden, "-" for a separator.
    std::vector<std::string> visibleTitles() const;

private:
    std::string title_;
    std::vector<std::shared_ptr<HeadlessMenuItem>> items_;
};

HeadlessMenu& headless(NSMenu& menu);
HeadlessMenuItem& headless(NSMenuItem& item);

}  // namespace platform

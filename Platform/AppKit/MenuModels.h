#pragma once
// What a menu and its items are, whatever draws them: the state the application
// sets, the one menu an item may join, and what choosing an item does. Choosing
// is refused on a separator, a hidden or a disabled item; otherwise the item's
// action, or its edit action (sent to whichever view has the keyboard focus), is
// posted to the main loop, so it never runs inside the user's click, a panel's
// D-Bus event or a test's call.
//
// Each backend derives its item and menu from these and only draws: it is told
// of a change once the model holds it. Made by a toolkit; the loop outlives
// every menu and item. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AppKit/NSMenu.h"
#include "Platform/Dispatch/MainLoop.h"

namespace platform {

class MenuItemModel : public NSMenuItem {
public:
    using EditActionSink = std::function<void(NSStandardEditAction)>;

    bool isSeparatorItem() const final { return separator_; }
    void setTitle(std::string title) final;
    std::string title() const final { return title_; }
    void setAction(NSAction action) final;
    void setEditAction(NSStandardEditAction action) final;
    void setKeyEquivalent(std::string key) final { keyEquivalent_ = std::move(key); }
    std::string keyEquivalent() const final { return keyEquivalent_; }
    void setEnabled(bool enabled) final;
    bool isEnabled() const final { return enabled_; }
    void setState(NSControlStateValue state) final;
    NSControlStateValue state() const final { return state_; }
    void setHidden(bool hidden) final;
    bool isHidden() const final { return hidden_; }
    void setToolTip(std::string toolTip) final;
    std::string toolTip() const final { return toolTip_; }
    // A separator takes no submenu.
    void setSubmenu(std::shared_ptr<NSMenu> submenu) final;
    std::shared_ptr<NSMenu> submenu() const final { return submenu_; }

    bool hasAction() const { return static_cast<bool>(action_); }
    // The edit action chosen instead of an action of its own, if any.
    std::optional<NSStandardEditAction> editAction() const { return editAction_; }
    // Set once a menu took the item.
    bool isInMenu() const { return inMenu_; }

    // The user chooses the item: false when it is a separator, hidden or
    // disabled; otherwise its action or edit action (if any) is posted and the
    // result is true.
    bool perform();

protected:
    // What a backend redraws.
    enum class Change : std::uint8_t { title, enabled, state, hidden, toolTip, submenu };

    // `editActions` takes the edit actions; none drops them (a separator's).
    MenuItemModel(MainLoop& loop, EditActionSink editActions, bool separator, std::string title,
                  std::string keyEquivalent);

    // Told after the model took the change; a backend that draws overrides it.
    virtual void changed(Change change);

private:
    friend class MenuModel;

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

class MenuModel : public NSMenu {
public:
    std::string title() const final { return title_; }
    // Appends the item; an item of another backend, or one already in a menu,
    // ends the process.
    void addItem(std::shared_ptr<NSMenuItem> item) final;
    std::vector<std::shared_ptr<NSMenuItem>> items() const final { return {items_.begin(), items_.end()}; }

protected:
    // `backend` names the toolkit in the message of a programming error.
    MenuModel(const char* backend, std::string title);

    // The backend's own item behind `item`; another backend's ends the process.
    virtual MenuItemModel& ownItem(NSMenuItem& item) const = 0;
    // Told after `item` was appended; a backend that draws overrides it.
    virtual void appended(MenuItemModel& item);

    const std::vector<std::shared_ptr<MenuItemModel>>& modelItems() const { return items_; }

private:
    const char* backend_;
    std::string title_;
    std::vector<std::shared_ptr<MenuItemModel>> items_;
};

// Chooses the item of `menu` or its submenus whose key equivalent is `key`, as
// the user's shortcut does; false when no enabled, visible item has it. An item
// with a submenu only leads there, and items with an edit action are left to
// the focused view, which brings its own editing shortcuts.
bool performKeyEquivalent(NSMenu& menu, const std::string& key);

}  // namespace platform

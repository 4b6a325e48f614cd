#pragma once
// Menus and their items. An item exists on its own and may be added to at most
// one menu; the application may keep handles to items it never adds. A menu
// holds its items, and an item its submenu, strongly.
//
// Main thread only. An item's action runs on the main loop, never inline in the
// user's choice; it should hold its target weakly.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/AppKit/NSView.h"

namespace platform {

class NSMenu;

enum class NSControlStateValue : std::uint8_t { off, on };

// The editing actions a menu item may send to whichever view has the keyboard
// focus (the first responder) instead of to a target of its own.
enum class NSStandardEditAction : std::uint8_t { cut, copy, paste, selectAll };

class NSMenuItem {
public:
    virtual ~NSMenuItem() = default;
    NSMenuItem(const NSMenuItem&) = delete;
    NSMenuItem& operator=(const NSMenuItem&) = delete;

    virtual bool isSeparatorItem() const = 0;

    virtual void setTitle(std::string title) = 0;
    virtual std::string title() const = 0;
    // Replaces any earlier action or edit action; an empty action makes the item
    // do nothing when chosen.
    virtual void setAction(NSAction action) = 0;
    virtual void setEditAction(NSStandardEditAction action) = 0;
    // The key chosen with the command modifier ("q", ","); empty for none.
    virtual void setKeyEquivalent(std::string key) = 0;
    virtual std::string keyEquivalent() const = 0;
    // A disabled item is greyed and cannot be chosen. Menus never change it on
    // their own: automatic enabling is not offered.
    virtual void setEnabled(bool enabled) = 0;
    virtual bool isEnabled() const = 0;
    // A check mark in front of the title.
    virtual void setState(NSControlStateValue state) = 0;
    virtual NSControlStateValue state() const = 0;
    virtual void setHidden(bool hidden) = 0;
    virtual bool isHidden() const = 0;
    virtual void setToolTip(std::string toolTip) = 0;
    virtual std::string toolTip() const = 0;
    virtual void setSubmenu(std::shared_ptr<NSMenu> submenu) = 0;
    virtual std::shared_ptr<NSMenu> submenu() const = 0;

protected:
    NSMenuItem() = default;
};

class NSMenu {
public:
    virtual ~NSMenu() = default;
    NSMenu(const NSMenu&) = delete;
    NSMenu& operator=(const NSMenu&) = delete;

    virtual std::string title() const = 0;
    // Appends the item; an item already in a menu is a programming error.
    virtual void addItem(std::shared_ptr<NSMenuItem> item) = 0;
    virtual std::vector<std::shared_ptr<NSMenuItem>> items() const = 0;

protected:
    NSMenu() = default;
};

}  // namespace platform

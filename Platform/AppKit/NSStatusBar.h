#pragma once
// The system status bar (the menu bar's extras area, a tray on other desktops)
// and its items. An item shows a button with an image or title and opens its
// menu when clicked. The status bar holds its items; an item stays until the
// application ends.
//
// Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Platform/AppKit/NSImage.h"
#include "Platform/AppKit/NSMenu.h"

namespace platform {

// Length of a status item: as wide as the bar is tall, or as wide as its content.
enum class NSStatusItemLength : std::uint8_t { square, variable };

enum class NSCellImagePosition : std::uint8_t { noImage, imageOnly, imageLeading };

class NSStatusBarButton {
public:
    virtual ~NSStatusBarButton() = default;
    NSStatusBarButton(const NSStatusBarButton&) = delete;
    NSStatusBarButton& operator=(const NSStatusBarButton&) = delete;

    virtual void setTitle(std::string title) = 0;
    virtual std::string title() const = 0;
    virtual void setImage(std::optional<NSImage> image) = 0;
    virtual std::optional<NSImage> image() const = 0;
    virtual void setImagePosition(NSCellImagePosition position) = 0;
    virtual NSCellImagePosition imagePosition() const = 0;
    virtual void setToolTip(std::string toolTip) = 0;
    virtual std::string toolTip() const = 0;
    // What assistive technology reads for the item, and its longer hint.
    virtual void setAccessibilityLabel(std::string label) = 0;
    virtual std::string accessibilityLabel() const = 0;
    virtual void setAccessibilityHelp(std::string help) = 0;
    virtual std::string accessibilityHelp() const = 0;

protected:
    NSStatusBarButton() = default;
};

class NSStatusItem {
public:
    virtual ~NSStatusItem() = default;
    NSStatusItem(const NSStatusItem&) = delete;
    NSStatusItem& operator=(const NSStatusItem&) = delete;

    virtual NSStatusItemLength length() const = 0;
    virtual NSStatusBarButton& button() = 0;
    virtual void setMenu(std::shared_ptr<NSMenu> menu) = 0;
    virtual std::shared_ptr<NSMenu> menu() const = 0;

protected:
    NSStatusItem() = default;
};

class NSStatusBar {
public:
    virtual ~NSStatusBar() = default;
    NSStatusBar(const NSStatusBar&) = delete;
    NSStatusBar& operator=(const NSStatusBar&) = delete;

    virtual std::shared_ptr<NSStatusItem> statusItem(NSStatusItemLength length) = 0;

protected:
    NSStatusBar() = default;
};

}  // namespace platform

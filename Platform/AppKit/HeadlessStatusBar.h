/*
 * Stores what the application sets on a status item and gives the same values back.
 * HeadlessStatusBar::statusItem() makes the item and shares it with the caller; the item holds its
 * button by value and its menu by shared handle. A test goes from items() to an item, then to
 * button() or menuRecorder().
 */
#pragma once
// The headless backend's status bar: it keeps every item the application took,
// and each item's button and menu, for a test to read.
//
// Owned by HeadlessToolkit. Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AppKit/HeadlessMenu.h"
#include "Platform/AppKit/NSStatusBar.h"

namespace platform {

class HeadlessStatusBarButton final : public NSStatusBarButton {
public:
    HeadlessStatusBarButton() = default;

    void setTitle(std::string title) override { title_ = std::move(title); }
    std::string title() const override { return title_; }
    void setImage(std::optional<NSImage> image) override { image_ = std::move(image); }
    std::optional<NSImage> image() const override { return image_; }
    void setImagePosition(NSCellImagePosition position) override { imagePosition_ = position; }
    NSCellImagePosition imagePosition() const override { return imagePosition_; }
    void setToolTip(std::string toolTip) override { toolTip_ = std::move(toolTip); }
    std::string toolTip() const override { return toolTip_; }
    void setAccessibilityLabel(std::string label) override { accessibilityLabel_ = std::move(label); }
    std::string accessibilityLabel() const override { return accessibilityLabel_; }
    void setAccessibilityHelp(std::string help) override { accessibilityHelp_ = std::move(help); }
    std::string accessibilityHelp() const override { return accessibilityHelp_; }

private:
    std::string title_;
    std::optional<NSImage> image_;
    // Matches a button that has no image yet; setImage() leaves the position alone, so the two are
    // set separately.
    NSCellImagePosition imagePosition_ = NSCellImagePosition::noImage;
    std::string toolTip_;
    std::string accessibilityLabel_;
    std::string accessibilityHelp_;
};

class HeadlessStatusItem final : public NSStatusItem {
public:
    explicit HeadlessStatusItem(NSStatusItemLength length) : length_(length) {}

    NSStatusItemLength length() const override { return length_; }
    // The narrower return type lets a test that holds the headless item reach the recorder without
    // a cast. The reference is good only while the item lives.
    HeadlessStatusBarButton& button() override { return button_; }
    void setMenu(std::shared_ptr<NSMenu> menu) override { menu_ = std::move(menu); }
    std::shared_ptr<NSMenu> menu() const override { return menu_; }

    // The item's menu as the headless menu it is; throws std::out_of_range when
    // no menu is attached.
    HeadlessMenu& menuRecorder() const;

private:
    NSStatusItemLength length_;
    HeadlessStatusBarButton button_;
    // Null until setMenu(), and again after setMenu(nullptr); menuRecorder() throws in both cases.
    std::shared_ptr<NSMenu> menu_;
};

class HeadlessStatusBar final : public NSStatusBar {
public:
    HeadlessStatusBar() = default;

    std::shared_ptr<NSStatusItem> statusItem(NSStatusItemLength length) override;

    const std::vector<std::shared_ptr<HeadlessStatusItem>>& items() const { return items_; }

private:
    // In the order of the statusItem() calls. Entries are only added, so an item taken twice by
    // mistake shows up as two.
    std::vector<std::shared_ptr<HeadlessStatusItem>> items_;
};

}  // namespace platform

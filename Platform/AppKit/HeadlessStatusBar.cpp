/*
 * Hands out status items while keeping a shared handle to each, so an item stays readable after
 * the application drops its own.
 */
#include "Platform/AppKit/HeadlessStatusBar.h"

#include <stdexcept>

namespace platform {

HeadlessMenu& HeadlessStatusItem::menuRecorder() const {
    if (!menu_) throw std::out_of_range("the status item has no menu");
    return headless(*menu_);
}

std::shared_ptr<NSStatusItem> HeadlessStatusBar::statusItem(NSStatusItemLength length) {
    auto item = std::make_shared<HeadlessStatusItem>(length);
    items_.push_back(item);
    return item;
}

}  // namespace platform

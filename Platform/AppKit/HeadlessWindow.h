#pragma once
// The headless backend's windows and their stacking order. A window keeps what
// the application set; the order keeps which visible windows lie in front of
// which and which one has the keyboard focus, for a test to read. Closing the
// last visible window tells the application on the next turn of the loop, as a
// desktop does.
//
// Made and owned by HeadlessToolkit; the loop and the order outlive every
// window. Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/AppKit/HeadlessViews.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/Dispatch/MainLoop.h"

namespace platform {

class HeadlessWindow;

class HeadlessWindowOrder {
public:
    // `lastWindowClosed` runs (posted to the loop) when a close leaves no window visible.
    HeadlessWindowOrder(MainLoop& loop, std::function<void()> lastWindowClosed);

    void add(const std::shared_ptr<HeadlessWindow>& window);
    void orderFront(const HeadlessWindow& window);
    void closed(const HeadlessWindow& window);

    // Visible windows, the front one first.
    std::vector<std::shared_ptr<HeadlessWindow>> frontToBack() const;
    std::shared_ptr<HeadlessWindow> keyWindow() const;
    bool hasVisibleWindows() const;
    // Every window still kept, visible or not, in the order made.
    std::vector<std::shared_ptr<HeadlessWindow>> windows() const;

    // The handle the order keeps of a window it holds; nullptr once released.
    std::shared_ptr<HeadlessWindow> shared(const HeadlessWindow& window) const;

private:
    MainLoop& loop_;
    std::function<void()> lastWindowClosed_;
    std::vector<std::shared_ptr<HeadlessWindow>> made_;
    // Front first; only visible windows.
    std::vector<std::weak_ptr<HeadlessWindow>> stack_;
    std::weak_ptr<HeadlessWindow> key_;
};

class HeadlessWindow final : public NSWindow {
public:
    HeadlessWindow(MainLoop& loop, HeadlessWindowOrder& order, NSSize contentSize, NSWindowStyleMask style);

    NSSize contentSize() const override { return contentSize_; }
    NSWindowStyleMask styleMask() const override { return style_; }
    void setTitle(std::string title) override { title_ = std::move(title); }
    std::string title() const override { return title_; }
    void setReleasedWhenClosed(bool released) override { releasedWhenClosed_ = released; }
    bool isReleasedWhenClosed() const override { return releasedWhenClosed_; }
    void setContentView(std::shared_ptr<NSView> view) override { contentView_ = std::move(view); }
    std::shared_ptr<NSView> contentView() const override { return contentView_; }
    void center() override { centered_ = true; }
    void makeKeyAndOrderFront() override;
    void close() override;
    bool isVisible() const override { return visible_; }
    bool isKeyWindow() const override;

    bool isCentered() const { return centered_; }

    // The user's close button: false when the window has none or is not
    // visible; otherwise the close is posted to the loop.
    bool performClose();

    // Finders over the content view (see HeadlessViews.h); each throws
    // std::out_of_range naming what is missing.
    HeadlessButton& button(const std::string& title) const;
    HeadlessTextField& field(const std::string& accessibilityLabel) const;
    HeadlessTextView& textView(const std::string& accessibilityLabel) const;
    HeadlessTextField& label(const std::string& text) const;

private:
    MainLoop& loop_;
    HeadlessWindowOrder& order_;
    NSSize contentSize_;
    NSWindowStyleMask style_;
    std::string title_;
    bool releasedWhenClosed_ = true;
    std::shared_ptr<NSView> contentView_;
    bool centered_ = false;
    bool visible_ = false;
};

}  // namespace platform

#pragma once
// What a window and the application's window order are, whatever draws them.
// A window keeps what the application set; closing hides it, and a window
// released when closed is gone then: it is never shown again. The order keeps
// which visible windows lie in front of which; the front one has the keyboard
// focus. Closing the last visible window tells the application on the next
// turn of the loop, and the user's close button (refused on a window without
// one or not shown) closes it on the next turn too, as a desktop delivers it.
//
// Each backend derives its window from WindowModel and only draws: it is told
// of a change once the model holds it. Windows are made by a toolkit and held
// in shared pointers; the toolkit owns the order, and the loop and the order
// outlive every window. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/AppKit/NSWindow.h"
#include "Platform/Dispatch/MainLoop.h"

namespace platform {

class WindowModel;

class WindowOrderModel {
public:
    // `lastWindowClosed` runs (posted to the loop) when a close leaves no window visible.
    WindowOrderModel(MainLoop& loop, std::function<void()> lastWindowClosed);

    void orderFront(const std::shared_ptr<WindowModel>& window);
    void closed(const WindowModel& window);

    // Visible windows, the front one first.
    std::vector<std::shared_ptr<WindowModel>> frontToBack() const;
    std::shared_ptr<WindowModel> keyWindow() const;
    bool hasVisibleWindows() const { return !frontToBack().empty(); }

private:
    MainLoop& loop_;
    std::function<void()> lastWindowClosed_;
    // Front first.
    std::vector<std::weak_ptr<WindowModel>> stack_;
};

class WindowModel : public NSWindow, public std::enable_shared_from_this<WindowModel> {
public:
    NSSize contentSize() const final { return contentSize_; }
    NSWindowStyleMask styleMask() const final { return style_; }
    void setTitle(std::string title) final;
    std::string title() const final { return title_; }
    void setReleasedWhenClosed(bool released) final { releasedWhenClosed_ = released; }
    bool isReleasedWhenClosed() const final { return releasedWhenClosed_; }
    void setContentView(std::shared_ptr<NSView> view) final;
    std::shared_ptr<NSView> contentView() const final { return contentView_; }
    void center() final { changed(Change::centered); }
    void makeKeyAndOrderFront() final;
    void close() final;
    bool isVisible() const final { return visible_; }
    bool isKeyWindow() const final;

    // Once a window released when closed was closed.
    bool isReleased() const { return released_; }

    // The user's close button: false when the window has none or is not
    // visible; otherwise the close is posted to the loop.
    bool performClose();

protected:
    // What a backend redraws. `released` comes last in a close: the window may
    // be gone once the backend returns.
    enum class Change : std::uint8_t { title, centered, orderedFront, closed, released };

    WindowModel(MainLoop& loop, WindowOrderModel& order, NSSize contentSize, NSWindowStyleMask style);

    // Told after the model took the change; a backend that draws overrides them.
    virtual void changed(Change change);
    // `previous` (or none) lives until the call returns.
    virtual void contentViewChanged(const std::shared_ptr<NSView>& previous);
    // The desktop made the window active (the user clicked it): it comes to the front.
    void activatedByDesktop();

private:
    MainLoop& loop_;
    WindowOrderModel& order_;
    NSSize contentSize_;
    NSWindowStyleMask style_;
    std::string title_;
    bool releasedWhenClosed_ = true;
    std::shared_ptr<NSView> contentView_;
    bool visible_ = false;
    bool released_ = false;
};

}  // namespace platform

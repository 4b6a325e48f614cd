#pragma once
// The GTK backend's windows and their order. A window is a GtkWindow with one
// content view; the user's close button hides it (as close() does), and a window
// released when closed is destroyed then. The order keeps which visible windows
// lie in front and which one has the keyboard focus: the one last ordered front,
// or the one the user activated on the desktop. Closing the last visible window
// tells the application on the next turn of the loop. A key pressed with the
// control key is first offered as a key equivalent (the main menu's shortcuts).
//
// Made by GtkToolkit, which owns the order; the loop and the order outlive every
// window. Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/AppKit/GtkObjectRef.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/Dispatch/MainLoop.h"

using GtkWidget = struct _GtkWidget;

namespace platform {

class GtkDesktopWindow;

class GtkWindowOrder {
public:
    // `lastWindowClosed` runs (posted to the loop) when a close leaves no window visible.
    GtkWindowOrder(MainLoop& loop, std::function<void()> lastWindowClosed);

    void orderFront(const std::shared_ptr<GtkDesktopWindow>& window);
    void closed(const GtkDesktopWindow& window);

    // Visible windows, the front one first.
    std::vector<std::shared_ptr<GtkDesktopWindow>> frontToBack() const;
    std::shared_ptr<GtkDesktopWindow> keyWindow() const;
    bool hasVisibleWindows() const { return !frontToBack().empty(); }

private:
    MainLoop& loop_;
    std::function<void()> lastWindowClosed_;
    std::vector<std::weak_ptr<GtkDesktopWindow>> stack_;
};

class GtkDesktopWindow final : public NSWindow, public std::enable_shared_from_this<GtkDesktopWindow> {
public:
    // Takes a key equivalent ("q", ","); true when something took it.
    using KeyEquivalents = std::function<bool(const std::string& key)>;

    GtkDesktopWindow(GtkWindowOrder& order, KeyEquivalents keyEquivalents, NSSize contentSize, NSWindowStyleMask style);
    ~GtkDesktopWindow() override;

    NSSize contentSize() const override { return contentSize_; }
    NSWindowStyleMask styleMask() const override { return style_; }
    void setTitle(std::string title) override;
    std::string title() const override { return title_; }
    void setReleasedWhenClosed(bool released) override { releasedWhenClosed_ = released; }
    bool isReleasedWhenClosed() const override { return releasedWhenClosed_; }
    void setContentView(std::shared_ptr<NSView> view) override;
    std::shared_ptr<NSView> contentView() const override { return contentView_; }
    void center() override;
    void makeKeyAndOrderFront() override;
    void close() override;
    bool isVisible() const override { return visible_; }
    bool isKeyWindow() const override;

    // The GtkWindow; null once a released window was closed.
    GtkWidget* widget() const { return window_.get(); }

private:
    static int deleteRequested(GtkWidget* widget, void* event, void* self);
    static void activeChanged(GtkWidget* widget, void* property, void* self);
    static int keyPressed(GtkWidget* widget, void* event, void* self);
    void release();

    GtkWindowOrder& order_;
    KeyEquivalents keyEquivalents_;
    NSSize contentSize_;
    NSWindowStyleMask style_;
    std::string title_;
    bool releasedWhenClosed_ = true;
    std::shared_ptr<NSView> contentView_;
    bool visible_ = false;
    GtkObjectRef<GtkWidget> window_;
};

// The GTK object behind a window the GTK toolkit made; another backend's is a
// programming error that ends the process.
GtkDesktopWindow& gtkWindow(NSWindow& window);

}  // namespace platform

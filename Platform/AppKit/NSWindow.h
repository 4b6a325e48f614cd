#pragma once
// A top-level window with a title and one content view. Made by the
// AppKitToolkit, hidden until ordered front. Closing a window hides it; a window
// that is not released when closed can be ordered front again later.
//
// Main thread only.

#include <cstdint>
#include <memory>
#include <string>

#include "Platform/AppKit/Geometry.h"
#include "Platform/AppKit/NSView.h"

namespace platform {

// The window's frame controls, as bits.
enum class NSWindowStyleMask : std::uint8_t {
    borderless = 0,
    titled = 1 << 0,
    closable = 1 << 1,
    miniaturizable = 1 << 2,
    resizable = 1 << 3,
};
constexpr NSWindowStyleMask operator|(NSWindowStyleMask a, NSWindowStyleMask b) {
    return static_cast<NSWindowStyleMask>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr bool contains(NSWindowStyleMask mask, NSWindowStyleMask bit) {
    return (static_cast<std::uint8_t>(mask) & static_cast<std::uint8_t>(bit)) == static_cast<std::uint8_t>(bit);
}

class NSWindow {
public:
    virtual ~NSWindow() = default;
    NSWindow(const NSWindow&) = delete;
    NSWindow& operator=(const NSWindow&) = delete;

    virtual NSSize contentSize() const = 0;
    virtual NSWindowStyleMask styleMask() const = 0;

    virtual void setTitle(std::string title) = 0;
    virtual std::string title() const = 0;
    // A released window is gone once closed; one that is not can be shown again.
    virtual void setReleasedWhenClosed(bool released) = 0;
    virtual bool isReleasedWhenClosed() const = 0;
    virtual void setContentView(std::shared_ptr<NSView> view) = 0;
    virtual std::shared_ptr<NSView> contentView() const = 0;

    // Places the window in the middle of the screen (its work area).
    virtual void center() = 0;
    // Shows the window in front of the application's others and gives it the
    // keyboard focus. It does not activate the application.
    virtual void makeKeyAndOrderFront() = 0;
    // Hides the window, as the user's close button does.
    virtual void close() = 0;
    virtual bool isVisible() const = 0;
    virtual bool isKeyWindow() const = 0;

protected:
    NSWindow() = default;
};

}  // namespace platform

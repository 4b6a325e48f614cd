#pragma once
// The user-interface backend behind the application layer: it makes every view,
// menu, window and alert, and owns the status bar, the pasteboard and the
// application's standing on the desktop. One toolkit per process, made by the
// entry point (before the application object, which builds views in its
// constructor) and kept until the program ends. Backends: HeadlessToolkit for
// tests; a desktop toolkit for users.
//
// Main thread only.

#include <cstdint>
#include <memory>
#include <string>

#include "Platform/AppKit/NSAlert.h"
#include "Platform/AppKit/NSAlertSessions.h"
#include "Platform/AppKit/NSMenu.h"
#include "Platform/AppKit/NSPasteboard.h"
#include "Platform/AppKit/NSStatusBar.h"
#include "Platform/AppKit/NSView.h"
#include "Platform/AppKit/NSWindow.h"

namespace platform {

// Whether the application shows up in the desktop's list of running
// applications: a regular one always, an accessory one (a status-bar
// application) only while one of its windows is open.
enum class NSApplicationActivationPolicy : std::uint8_t { regular, accessory };

// What the desktop tells the application object; the toolkit calls it on the
// main loop.
class AppKitEvents {
public:
    virtual ~AppKitEvents() = default;
    // The user opened the application again while it runs.
    virtual void reopenRequested() = 0;
    // The last visible window of the application was closed.
    virtual void lastWindowClosed() = 0;
    // The desktop asks the application to quit (log-out, shut-down, a signal).
    virtual void terminationRequested() = 0;
};

class AppKitToolkit {
public:
    virtual ~AppKitToolkit() = default;
    AppKitToolkit(const AppKitToolkit&) = delete;
    AppKitToolkit& operator=(const AppKitToolkit&) = delete;

    virtual std::shared_ptr<NSMenu> makeMenu(std::string title) = 0;
    virtual std::shared_ptr<NSMenuItem> makeMenuItem(std::string title, std::string keyEquivalent) = 0;
    virtual std::shared_ptr<NSMenuItem> makeSeparatorItem() = 0;
    virtual std::shared_ptr<NSWindow> makeWindow(NSSize contentSize, NSWindowStyleMask style) = 0;
    virtual std::shared_ptr<NSScrollView> makeScrollView() = 0;
    virtual std::shared_ptr<NSStackView> makeStackView(NSUserInterfaceLayoutOrientation orientation) = 0;
    virtual std::shared_ptr<NSTextField> makeTextField(NSTextField::Kind kind, std::string value) = 0;
    virtual std::shared_ptr<NSTextView> makeTextView() = 0;
    virtual std::shared_ptr<NSButton> makeButton(std::string title, NSAction action) = 0;
    virtual std::unique_ptr<NSAlert> makeAlert() = 0;

    virtual NSStatusBar& systemStatusBar() = 0;
    virtual NSPasteboard& generalPasteboard() = 0;

    // The application's menu bar (menu-bar desktops) and keyboard shortcuts.
    virtual void setMainMenu(std::shared_ptr<NSMenu> menu) = 0;
    virtual void setActivationPolicy(NSApplicationActivationPolicy policy) = 0;
    // Brings the application to the front even when another one is active.
    virtual void activateIgnoringOtherApps() = 0;
    virtual bool hasVisibleWindows() const = 0;
    // Where desktop events go; none drops them. The object must outlive its
    // registration.
    virtual void setEvents(AppKitEvents* events) = 0;

    // The alerts open on this toolkit; the application object closes them
    // when it ends and refuses new ones while a termination waits.
    NSAlertSessions& alertSessions() { return alertSessions_; }

protected:
    AppKitToolkit() = default;

private:
    NSAlertSessions alertSessions_;
};

}  // namespace platform

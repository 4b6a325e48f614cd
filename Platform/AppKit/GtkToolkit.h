#pragma once
// The desktop backend of the application layer on GTK 3: windows and views are
// GTK widgets, the status item is a panel indicator with a rendered icon, alerts
// are message dialogs, the pasteboard is the clipboard. It runs on the GLib
// main loop of the process's default context, where GTK delivers its events.
//
// open() connects to the display and the session bus and registers the
// application there under its id. Without a display or a session bus it fails
// with a message, and the caller ends with a non-zero status; nothing is left
// running. When the application already runs, open() asks that instance to
// reopen (the desktop's reopen event) and reports alreadyRunning.
//
// The desktop's requests to quit (SIGTERM, SIGINT, SIGHUP, the session ending)
// reach the application object as termination requests on the loop; the
// application object decides, and may keep running until its deferred answer.
// The registered application is held for the toolkit's life, as a status-bar
// application runs without a window.
//
// One toolkit per process, made by the entry point on the main thread and kept
// until the program ends; the loop outlives it, and it outlives every object it
// made and the NSApplication registered with it. Main thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/AppKit/GLibMainLoop.h"
#include "Platform/AppKit/GtkObjectRef.h"
#include "Platform/AppKit/ToolkitModel.h"
#include "base/expected.h"

using GtkApplication = struct _GtkApplication;
using GtkWidget = struct _GtkWidget;

namespace platform {

class GtkClipboardPasteboard;
class GtkIndicatorStatusBar;
class WindowOrderModel;

struct GtkToolkitFailure {
    enum class Kind : std::uint8_t {
        // The loop is not on the default context, where GTK delivers events.
        wrongContext,
        noSessionBus,
        noDisplay,
        iconFolder,
        registration,
        // Another instance runs; it was asked to reopen.
        alreadyRunning,
    };
    Kind kind;
    std::string message;
};

class GtkToolkit final : public ToolkitModel {
public:
    // `applicationId` names the application on the session bus and its indicator
    // ("io.ombrix.duskway"); it must be a valid application id.
    static duskway::Expected<std::unique_ptr<GtkToolkit>, GtkToolkitFailure> open(GLibMainLoop& loop,
                                                                                  std::string applicationId);
    ~GtkToolkit() override;

    std::shared_ptr<NSMenu> makeMenu(std::string title) override;
    std::shared_ptr<NSMenuItem> makeMenuItem(std::string title, std::string keyEquivalent) override;
    std::shared_ptr<NSMenuItem> makeSeparatorItem() override;
    std::shared_ptr<NSWindow> makeWindow(NSSize contentSize, NSWindowStyleMask style) override;
    std::shared_ptr<NSScrollView> makeScrollView() override;
    std::shared_ptr<NSStackView> makeStackView(NSUserInterfaceLayoutOrientation orientation) override;
    std::shared_ptr<NSTextField> makeTextField(NSTextField::Kind kind, std::string value) override;
    std::shared_ptr<NSTextView> makeTextView() override;
    std::shared_ptr<NSButton> makeButton(std::string title, NSAction action) override;
    std::unique_ptr<NSAlert> makeAlert() override;

    NSStatusBar& systemStatusBar() override;
    NSPasteboard& generalPasteboard() override;

    void activateIgnoringOtherApps() override;
    bool hasVisibleWindows() const override;

    const std::string& applicationId() const { return applicationId_; }
    GtkApplication* application() const { return application_.get(); }
    // A panel desktop has no menu bar to show the main menu in; its key
    // equivalents work in the application's windows with the control key (its
    // edit items excepted: GTK's fields bring their own editing shortcuts). The
    // activation policy is kept only: on these desktops an application is
    // listed while it has a window open, whatever it asks.
    std::shared_ptr<NSMenu> mainMenu() const { return currentMainMenu(); }

private:
    GtkToolkit(GLibMainLoop& loop, std::string applicationId, GtkApplication* application);
    void connectDesktop(std::unique_ptr<class GtkStatusIcons> icons);
    void sendEditAction(NSStandardEditAction action) override;
    GtkWidget* keyWindowWidget() const;

    GLibMainLoop& loop_;
    std::string applicationId_;
    GtkObjectRef<GtkApplication> application_;
    std::unique_ptr<WindowOrderModel> windowOrder_;
    std::unique_ptr<GtkIndicatorStatusBar> statusBar_;
    std::unique_ptr<GtkClipboardPasteboard> pasteboard_;
    // Read for the theme's text colour, which the status icon's outline takes.
    GtkObjectRef<GtkWidget> themeProbe_;
    std::vector<unsigned> signalSources_;
};

}  // namespace platform

#pragma once
// The headless backend: every view, menu, window and alert the application
// makes is a recorder that a test reads back and drives, with no display. The
// user's actions (clicks, menu choices, closing a window, reopening or quitting
// the application) are posted to the main loop, as a desktop toolkit delivers
// them; a test runs the loop (a ManualMainLoop on virtual time) to see them
// take effect. Alerts follow the test's HeadlessAlertScript.
//
// The test owns the toolkit; the loop outlives it, and it outlives every
// object it made and the NSApplication registered with it. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/AppKit/AppKitToolkit.h"
#include "Platform/AppKit/HeadlessAlertScript.h"
#include "Platform/AppKit/HeadlessMenu.h"
#include "Platform/AppKit/HeadlessPasteboard.h"
#include "Platform/AppKit/HeadlessStatusBar.h"
#include "Platform/AppKit/HeadlessViews.h"
#include "Platform/AppKit/HeadlessWindow.h"
#include "Platform/Dispatch/MainLoop.h"

namespace platform {

class HeadlessToolkit final : public AppKitToolkit {
public:
    explicit HeadlessToolkit(MainLoop& loop);
    ~HeadlessToolkit() override;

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

    NSStatusBar& systemStatusBar() override { return statusBar_; }
    NSPasteboard& generalPasteboard() override { return pasteboard_; }

    void setMainMenu(std::shared_ptr<NSMenu> menu) override { mainMenu_ = std::move(menu); }
    void setActivationPolicy(NSApplicationActivationPolicy policy) override { activationPolicy_ = policy; }
    void activateIgnoringOtherApps() override { ++activationCount_; }
    bool hasVisibleWindows() const override { return windowOrder_.hasVisibleWindows(); }
    void setEvents(AppKitEvents* events) override { events_ = events; }

    // What a test reads.
    HeadlessAlertScript& alerts() { return alerts_; }
    HeadlessStatusBar& statusBar() { return statusBar_; }
    HeadlessPasteboard& pasteboard() { return pasteboard_; }
    const HeadlessWindowOrder& windowOrder() const { return windowOrder_; }
    // The first window kept with this title; throws std::out_of_range when none.
    HeadlessWindow& window(const std::string& title) const;
    // Throws std::out_of_range when no main menu was set.
    HeadlessMenu& mainMenu() const;
    NSApplicationActivationPolicy activationPolicy() const { return activationPolicy_; }
    int activationCount() const { return activationCount_; }
    // Edit actions the menus sent to the first responder, oldest first.
    const std::vector<NSStandardEditAction>& editActions() const { return editActions_; }

    // Where failures of the alert script go (see HeadlessAlertScript).
    void setFailureHandler(HeadlessAlertScript::FailureHandler handler) {
        alerts_.setFailureHandler(std::move(handler));
    }

    // The desktop's events, posted to the loop.
    void reopen();
    void requestTermination();

private:
    // The event, called only while the toolkit exists.
    enum class Event : std::uint8_t { reopen, lastWindowClosed, termination };
    std::function<void()> guarded(Event event);
    void deliver(Event event);

    MainLoop& loop_;
    HeadlessAlertScript alerts_;
    HeadlessStatusBar statusBar_;
    HeadlessPasteboard pasteboard_;
    // Posted events and menu items check it before touching the toolkit.
    std::shared_ptr<bool> alive_;
    HeadlessWindowOrder windowOrder_;
    std::shared_ptr<NSMenu> mainMenu_;
    NSApplicationActivationPolicy activationPolicy_ = NSApplicationActivationPolicy::regular;
    int activationCount_ = 0;
    std::vector<NSStandardEditAction> editActions_;
    AppKitEvents* events_ = nullptr;
};

}  // namespace platform

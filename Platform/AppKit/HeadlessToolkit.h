#pragma once
// The headless backend: every view, menu, window and alert the application
// makes is a recorder that a test reads back and drives, with no display; the
// rules they follow are the models' that the desktop backend draws too. The
// user's actions (clicks, menu choices, closing a window, reopening or quitting
// the application) are posted to the main loop, as a desktop toolkit delivers
// them; a test runs the loop (a ManualMainLoop on virtual time) to see them
// take effect. Alerts follow the test's HeadlessAlertScript.
//
// The test owns the toolkit; the loop outlives it, and it outlives every
// object it made and the NSApplication registered with it. Main thread only.

#include <memory>
#include <string>
#include <vector>

#include "Platform/AppKit/HeadlessAlertScript.h"
#include "Platform/AppKit/HeadlessMenu.h"
#include "Platform/AppKit/HeadlessPasteboard.h"
#include "Platform/AppKit/HeadlessStatusBar.h"
#include "Platform/AppKit/HeadlessViews.h"
#include "Platform/AppKit/HeadlessWindow.h"
#include "Platform/AppKit/ToolkitModel.h"
#include "Platform/Dispatch/MainLoop.h"

namespace platform {

class HeadlessToolkit final : public ToolkitModel {
public:
    explicit HeadlessToolkit(MainLoop& loop);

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

    void activateIgnoringOtherApps() override { ++activationCount_; }
    bool hasVisibleWindows() const override { return windowOrder_.hasVisibleWindows(); }

    // What a test reads.
    HeadlessAlertScript& alerts() { return alerts_; }
    HeadlessStatusBar& statusBar() { return statusBar_; }
    HeadlessPasteboard& pasteboard() { return pasteboard_; }
    const HeadlessWindowOrder& windowOrder() const { return windowOrder_; }
    // The first window kept with this title; throws std::out_of_range when none.
    HeadlessWindow& window(const std::string& title) const;
    // Throws std::out_of_range when no main menu was set.
    HeadlessMenu& mainMenu() const;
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
    void sendEditAction(NSStandardEditAction action) override { editActions_.push_back(action); }

    HeadlessAlertScript alerts_;
    HeadlessStatusBar statusBar_;
    HeadlessPasteboard pasteboard_;
    HeadlessWindowOrder windowOrder_;
    int activationCount_ = 0;
    std::vector<NSStandardEditAction> editActions_;
};

}  // namespace platform

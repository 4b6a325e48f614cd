/*
 * Makes the headless object for each kind of control and hands it out through its interface.
 * Items, windows and buttons get the toolkit's loop, on which their actions are later posted.
 * Windows are also entered in windowOrder_, which window() searches, while reopen() and
 * requestTermination() pass the desktop's events to deliver().
 */
#include "Platform/AppKit/HeadlessToolkit.h"

#include <stdexcept>

namespace platform {

// The base is built first, so alertSessions() and guarded() can be called on it while the members
// are being built.
HeadlessToolkit::HeadlessToolkit(MainLoop& loop)
    : ToolkitModel(loop), alerts_(loop, alertSessions()), windowOrder_(loop, guarded(Event::lastWindowClosed)) {}

std::shared_ptr<NSMenu> HeadlessToolkit::makeMenu(std::string title) {
    return std::make_shared<HeadlessMenu>(std::move(title));
}

std::shared_ptr<NSMenuItem> HeadlessToolkit::makeMenuItem(std::string title, std::string keyEquivalent) {
    return std::make_shared<HeadlessMenuItem>(loop(), editActionSink(), false, std::move(title),
                                              std::move(keyEquivalent));
}

std::shared_ptr<NSMenuItem> HeadlessToolkit::makeSeparatorItem() {
    // The empty sink is never reached, since perform() refuses a separator before it looks at any
    // action.
    return std::make_shared<HeadlessMenuItem>(loop(), nullptr, true, std::string{}, std::string{});
}

std::shared_ptr<NSWindow> HeadlessToolkit::makeWindow(NSSize contentSize, NSWindowStyleMask style) {
    auto window = std::make_shared<HeadlessWindow>(loop(), windowOrder_, contentSize, style);
    // The order keeps its own handle, so the window can be found by title even when the caller
    // drops the returned one.
    windowOrder_.add(window);
    return window;
}

std::shared_ptr<NSScrollView> HeadlessToolkit::makeScrollView() { return std::make_shared<HeadlessScrollView>(); }

std::shared_ptr<NSStackView> HeadlessToolkit::makeStackView(NSUserInterfaceLayoutOrientation orientation) {
    return std::make_shared<HeadlessStackView>(orientation);
}

std::shared_ptr<NSTextField> HeadlessToolkit::makeTextField(NSTextField::Kind kind, std::string value) {
    return std::make_shared<HeadlessTextField>(kind, std::move(value));
}

std::shared_ptr<NSTextView> HeadlessToolkit::makeTextView() { return std::make_shared<HeadlessTextView>(); }

std::shared_ptr<NSButton> HeadlessToolkit::makeButton(std::string title, NSAction action) {
    return std::make_shared<HeadlessButton>(loop(), std::move(title), std::move(action));
}

std::unique_ptr<NSAlert> HeadlessToolkit::makeAlert() { return alerts_.makeAlert(); }

HeadlessWindow& HeadlessToolkit::window(const std::string& title) const {
    // windows() returns a copy of the list, but the handles in it point to the kept windows, so
    // the returned reference outlasts the copy. It ends when the window is released and nobody
    // else holds it. Hidden windows are searched too.
    for (const auto& window : windowOrder_.windows()) {
        if (window->title() == title) return *window;
    }
    throw std::out_of_range("no window titled \"" + title + "\"");
}

HeadlessMenu& HeadlessToolkit::mainMenu() const {
    if (!currentMainMenu()) throw std::out_of_range("no main menu was set");
    return headless(*currentMainMenu());
}

void HeadlessToolkit::reopen() { deliver(Event::reopen); }

void HeadlessToolkit::requestTermination() { deliver(Event::termination); }

}  // namespace platform

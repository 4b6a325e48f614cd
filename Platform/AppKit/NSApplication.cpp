/*
 * Turns launch, quit and window events into delegate calls and carries out the answers on the
 * toolkit and the main loop. Quit requests from the desktop, the last window closing or a direct
 * call meet in terminate(), which ends at once, waits for a later reply or does nothing. Both ways
 * of ending go through end(), after which terminated_ makes further requests and replies return
 * early.
 */
#include "Platform/AppKit/NSApplication.h"

namespace platform {

NSApplication::NSApplication(MainLoop& loop, AppKitToolkit& toolkit, std::vector<std::string> arguments)
    : loop_(loop), toolkit_(toolkit), arguments_(std::move(arguments)) {
    // Paired with setEvents(nullptr) in the destructor, because the toolkit outlives this object.
    toolkit_.setEvents(this);
}

NSApplication::~NSApplication() { toolkit_.setEvents(nullptr); }

void NSApplication::setActivationPolicy(NSApplicationActivationPolicy policy) {
    loop_.preconditionMainThread("NSApplication::setActivationPolicy");
    toolkit_.setActivationPolicy(policy);
}

void NSApplication::setMainMenu(std::shared_ptr<NSMenu> menu) {
    loop_.preconditionMainThread("NSApplication::setMainMenu");
    mainMenu_ = menu;
    toolkit_.setMainMenu(std::move(menu));
}

void NSApplication::activateIgnoringOtherApps() {
    loop_.preconditionMainThread("NSApplication::activateIgnoringOtherApps");
    toolkit_.activateIgnoringOtherApps();
}

void NSApplication::finishLaunching() {
    loop_.preconditionMainThread("NSApplication::finishLaunching");
    if (launched_) return;
    // Set before the delegate runs, so a nested call cannot launch twice.
    launched_ = true;
    if (delegate_) delegate_->applicationDidFinishLaunching();
}

void NSApplication::run() {
    loop_.preconditionMainThread("NSApplication::run");
    // Posted rather than called, so a terminate() made while launching quits a loop that is
    // already running.
    loop_.post([this] { finishLaunching(); });
    loop_.run();
}

void NSApplication::terminate() {
    loop_.preconditionMainThread("NSApplication::terminate");
    if (terminated_) return;
    const auto reply = delegate_ ? delegate_->applicationShouldTerminate() : NSApplicationTerminateReply::terminateNow;
    switch (reply) {
        case NSApplicationTerminateReply::terminateNow: end(); break;
        case NSApplicationTerminateReply::terminateLater: setTerminationPending(true); break;
        case NSApplicationTerminateReply::terminateCancel: break;
    }
}

void NSApplication::replyToApplicationShouldTerminate(bool shouldTerminate) {
    loop_.preconditionMainThread("NSApplication::replyToApplicationShouldTerminate");
    if (!terminationPending_ || terminated_) return;
    setTerminationPending(false);
    if (shouldTerminate) end();
}

// An alert asked while the answer is outstanding would hold the user in a
// question the answer may make moot; it is not shown.
void NSApplication::setTerminationPending(bool pending) {
    terminationPending_ = pending;
    toolkit_.alertSessions().setTerminationPending(pending);
}

void NSApplication::end() {
    // Set first, so a terminate() called from applicationWillTerminate() returns at once instead
    // of ending twice.
    terminated_ = true;
    setTerminationPending(false);
    if (delegate_) delegate_->applicationWillTerminate();
    // An open alert runs a nested loop that the quit below would not end.
    toolkit_.alertSessions().closeAll();
    loop_.quit();
}

void NSApplication::reopenRequested() {
    const bool visible = toolkit_.hasVisibleWindows();
    if (delegate_) delegate_->applicationShouldHandleReopen(visible);
}

void NSApplication::lastWindowClosed() {
    // Goes through terminate(), so the delegate can still cancel or defer after agreeing here.
    if (delegate_ && delegate_->applicationShouldTerminateAfterLastWindowClosed()) terminate();
}

void NSApplication::terminationRequested() { terminate(); }

}  // namespace platform

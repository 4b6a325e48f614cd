#pragma once
// The application object: launch, the main menu, activation and the termination
// protocol, the same on every toolkit.
//
// Termination: terminate() (a Quit item, or the desktop's request) always asks
// the delegate. Now ends the application; cancel keeps it running; later leaves
// the request pending until replyToApplicationShouldTerminate(true or false).
// A request made while one is pending asks the delegate again, and its answer
// of later or cancel leaves the first request pending. While a request is
// pending no alert opens (one that would answers at once with the answer that
// changes least). Ending calls the delegate's applicationWillTerminate, closes
// every open alert as cancelled, which ends the nested loop each one runs, and
// quits the main loop, so run() returns to the entry point whatever was open.
//
// The entry point owns the object, the loop and the toolkit, which both outlive
// it; the delegate is not owned and must outlive its registration. Main thread
// only.

#include <memory>
#include <string>
#include <vector>

#include "Platform/AppKit/AppKitToolkit.h"
#include "Platform/AppKit/NSApplicationDelegate.h"
#include "Platform/Dispatch/MainLoop.h"

namespace platform {

class NSApplication final : private AppKitEvents {
public:
    NSApplication(MainLoop& loop, AppKitToolkit& toolkit, std::vector<std::string> arguments);
    ~NSApplication() override;
    NSApplication(const NSApplication&) = delete;
    NSApplication& operator=(const NSApplication&) = delete;

    MainLoop& mainLoop() const { return loop_; }
    AppKitToolkit& toolkit() const { return toolkit_; }
    // The process's command line, the program name first.
    const std::vector<std::string>& arguments() const { return arguments_; }

    void setDelegate(NSApplicationDelegate* delegate) { delegate_ = delegate; }
    NSApplicationDelegate* delegate() const { return delegate_; }

    void setActivationPolicy(NSApplicationActivationPolicy policy);
    void setMainMenu(std::shared_ptr<NSMenu> menu);
    std::shared_ptr<NSMenu> mainMenu() const { return mainMenu_; }
    void activateIgnoringOtherApps();

    // Tells the delegate that launching has finished; once per application.
    void finishLaunching();
    // finishLaunching() on the loop's first turn, then the loop until it quits
    // (the application ends, or the entry point quits the loop itself).
    void run();

    void terminate();
    // The delegate's late answer to a pending request; ignored when none is pending.
    void replyToApplicationShouldTerminate(bool shouldTerminate);
    bool isTerminationPending() const { return terminationPending_; }
    bool isTerminated() const { return terminated_; }

private:
    void reopenRequested() override;
    void lastWindowClosed() override;
    void terminationRequested() override;
    void setTerminationPending(bool pending);
    void end();

    MainLoop& loop_;
    AppKitToolkit& toolkit_;
    std::vector<std::string> arguments_;
    NSApplicationDelegate* delegate_ = nullptr;
    std::shared_ptr<NSMenu> mainMenu_;
    bool launched_ = false;
    bool terminationPending_ = false;
    bool terminated_ = false;
};

}  // namespace platform

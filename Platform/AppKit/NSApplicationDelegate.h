#pragma once
// The application object's delegate: launch, reopen and the termination
// decision. Called by NSApplication on the main thread.

#include <cstdint>

namespace platform {

// How the delegate answers a request to quit: quit at once, do not quit, or
// decide later through NSApplication::replyToApplicationShouldTerminate.
enum class NSApplicationTerminateReply : std::uint8_t { terminateCancel, terminateNow, terminateLater };

class NSApplicationDelegate {
public:
    virtual ~NSApplicationDelegate() = default;

    virtual void applicationDidFinishLaunching() {}
    // True when the delegate handled the reopen itself.
    virtual bool applicationShouldHandleReopen(bool /*hasVisibleWindows*/) { return true; }
    virtual NSApplicationTerminateReply applicationShouldTerminate() {
        return NSApplicationTerminateReply::terminateNow;
    }
    virtual bool applicationShouldTerminateAfterLastWindowClosed() { return false; }
    // The application is about to end; the main loop stops after this returns.
    virtual void applicationWillTerminate() {}
};

}  // namespace platform

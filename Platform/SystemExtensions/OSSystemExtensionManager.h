#pragma once
// Hands system-extension requests to the installer that does the work, and
// carries the installer's events back to each request's delegate on the
// request's loop.
//
// The manager owns nothing but its installer; each submitted request gets one
// session that the installer holds until it ends the request. The program sets
// the shared manager's installer once at start; tests make their own manager.
// submitRequest() and setInstaller() may be called from any thread.

#include <functional>
#include <memory>
#include <mutex>

#include "Platform/SystemExtensions/OSSystemExtensionRequest.h"

namespace platform {

// The installer's side of one request. Any thread may call it; every event is
// delivered to the delegate on the request's loop. The first finish() or fail()
// ends the request: later events are dropped, and a replacement question asked
// after the end is answered cancel without reaching the delegate.
class SystemExtensionInstallerSession {
public:
    virtual ~SystemExtensionInstallerSession() = default;
    virtual const OSSystemExtensionRequest& request() const = 0;
    virtual void needsUserApproval() = 0;
    // `answer` runs once, on the request's loop (cancel when the delegate is gone).
    virtual void askReplacement(OSSystemExtensionProperties existing, OSSystemExtensionProperties replacement,
                                std::function<void(OSSystemExtensionReplacementAction)> answer) = 0;
    virtual void finish(OSSystemExtensionRequestResult result) = 0;
    virtual void fail(NSError error) = 0;
};

// Does the work of requests. start() runs on the submitting thread and must not
// block for long: an installer that has slow work does it on its own thread.
class SystemExtensionInstaller {
public:
    virtual ~SystemExtensionInstaller() = default;
    virtual void start(std::shared_ptr<SystemExtensionInstallerSession> session) = 0;
};

class OSSystemExtensionManager {
public:
    explicit OSSystemExtensionManager(std::shared_ptr<SystemExtensionInstaller> installer = nullptr);

    static OSSystemExtensionManager& shared();

    void setInstaller(std::shared_ptr<SystemExtensionInstaller> installer);
    // Without an installer the request fails (unknown error).
    void submitRequest(const OSSystemExtensionRequestRef& request);

private:
    std::mutex mutex_;
    std::shared_ptr<SystemExtensionInstaller> installer_;  // guarded by mutex_
};

}  // namespace platform

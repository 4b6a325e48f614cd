/*
 * Turns an installer's events into delegate calls posted to the request's loop. submitRequest()
 * wraps the request in a new Session and hands it to the current installer, which drives it from
 * then on. An atomic flag lets one outcome through, and each posted call looks the delegate up
 * only when it runs, so a delegate that has gone by then is skipped.
 */
#include "Platform/SystemExtensions/OSSystemExtensionManager.h"

#include <atomic>

namespace platform {

namespace {

class Session final : public SystemExtensionInstallerSession, public std::enable_shared_from_this<Session> {
public:
    explicit Session(OSSystemExtensionRequestRef request) : request_(std::move(request)) {}

    const OSSystemExtensionRequest& request() const override { return *request_; }

    void needsUserApproval() override {
        // The end is tested when the event is posted, not when it runs: a notice already queued is
        // still delivered if finish() comes just after.
        if (ended_.load()) return;
        deliver([](auto& delegate, const auto& request) { delegate.requestNeedsUserApproval(request); });
    }

    void askReplacement(OSSystemExtensionProperties existing, OSSystemExtensionProperties replacement,
                        std::function<void(OSSystemExtensionReplacementAction)> answer) override {
        // The task holds the session itself, since it reads ended_ later on the loop.
        // shared_from_this() requires that a shared_ptr owns the session, as submitRequest()
        // arranges.
        request_->queue().post([self = shared_from_this(), existing = std::move(existing),
                                replacement = std::move(replacement), answer = std::move(answer)] {
            auto action = OSSystemExtensionReplacementAction::cancel;
            auto delegate = self->request_->delegate();
            // Tested on the loop, so a request that ended between the question and this moment
            // gets cancel. The local `delegate` keeps the object alive during the call.
            if (!self->ended_.load() && delegate) {
                action = delegate->actionForReplacingExtension(self->request_, existing, replacement);
            }
            answer(action);
        });
    }

    void finish(OSSystemExtensionRequestResult result) override {
        // exchange() sets the flag and returns its old value in one step, so when two threads end
        // the request together, just one sees false and delivers.
        if (ended_.exchange(true)) return;
        deliver([result](auto& delegate, const auto& request) { delegate.didFinishWithResult(request, result); });
    }

    void fail(NSError error) override {
        if (ended_.exchange(true)) return;
        deliver([error = std::move(error)](auto& delegate, const auto& request) {
            delegate.didFailWithError(request, error);
        });
    }

private:
    template <typename Call>
    void deliver(Call call) {
        // Captures the request, not the session: the installer may drop the session right after
        // finish() and the outcome still arrives.
        request_->queue().post([request = request_, call = std::move(call)] {
            if (auto delegate = request->delegate()) call(*delegate, request);
        });
    }

    OSSystemExtensionRequestRef request_;
    std::atomic<bool> ended_{false};
};

}  // namespace

OSSystemExtensionManager::OSSystemExtensionManager(std::shared_ptr<SystemExtensionInstaller> installer)
    : installer_(std::move(installer)) {}

OSSystemExtensionManager& OSSystemExtensionManager::shared() {
    static OSSystemExtensionManager manager;
    return manager;
}

void OSSystemExtensionManager::setInstaller(std::shared_ptr<SystemExtensionInstaller> installer) {
    std::lock_guard lock(mutex_);
    installer_ = std::move(installer);
}

void OSSystemExtensionManager::submitRequest(const OSSystemExtensionRequestRef& request) {
    std::shared_ptr<SystemExtensionInstaller> installer;
    {
        // The lock covers the copy alone. start() then runs unlocked, so it may call back into the
        // manager, and the copy keeps the installer alive if another replaces it meanwhile.
        std::lock_guard lock(mutex_);
        installer = installer_;
    }
    auto session = std::make_shared<Session>(request);
    if (!installer) {
        // Going through the session posts the error to the request's loop, so the delegate is not
        // called from inside submitRequest().
        session->fail(systemExtensionError(OSSystemExtensionErrorCode::unknown, "no system-extension installer"));
        return;
    }
    installer->start(std::move(session));
}

}  // namespace platform

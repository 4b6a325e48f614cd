#include "Platform/NetworkExtension/NEDNSProxyProvider.h"

namespace platform {

void NEDNSProxyProvider::cancelProxyWithError(const NSError& error) {
    std::shared_ptr<const CancelObserver> observer;
    {
        std::lock_guard lock(observerMutex_);
        observer = observer_;
    }
    // The copy keeps the observer alive even if it replaces itself while it runs.
    if (observer && *observer) (*observer)(error);
}

void NEDNSProxyProvider::setCancelObserver(CancelObserver observer) {
    auto held = observer ? std::make_shared<const CancelObserver>(std::move(observer)) : nullptr;
    std::lock_guard lock(observerMutex_);
    observer_ = std::move(held);
}

}  // namespace platform

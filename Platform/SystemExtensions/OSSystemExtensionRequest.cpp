/*
 * Builds system-extension requests and the errors they report. The factories fix a request's kind,
 * identifier and loop for its lifetime; the delegate alone can change later, so it alone is
 * guarded by the mutex.
 */
#include "Platform/SystemExtensions/OSSystemExtensionRequest.h"

namespace platform {

NSError systemExtensionError(OSSystemExtensionErrorCode code, std::string description) {
    return {std::string(OSSystemExtensionErrorDomain), static_cast<std::int64_t>(code), std::move(description)};
}

// The loop is kept by reference and must outlive the request.
OSSystemExtensionRequest::OSSystemExtensionRequest(Kind kind, std::string identifier, MainLoop& queue)
    : kind_(kind), identifier_(std::move(identifier)), queue_(queue) {}

OSSystemExtensionRequestRef OSSystemExtensionRequest::activationRequest(std::string identifier, MainLoop& queue) {
    // The constructor is private, out of reach for make_shared, hence the plain new.
    return OSSystemExtensionRequestRef(new OSSystemExtensionRequest(Kind::activation, std::move(identifier), queue));
}

OSSystemExtensionRequestRef OSSystemExtensionRequest::deactivationRequest(std::string identifier, MainLoop& queue) {
    return OSSystemExtensionRequestRef(new OSSystemExtensionRequest(Kind::deactivation, std::move(identifier), queue));
}

void OSSystemExtensionRequest::setDelegate(std::weak_ptr<OSSystemExtensionRequestDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<OSSystemExtensionRequestDelegate> OSSystemExtensionRequest::delegate() const {
    std::lock_guard lock(mutex_);
    // Gives a strong pointer, or null once the delegate is gone; the caller's copy keeps it alive
    // after the mutex is released.
    return delegate_.lock();
}

}  // namespace platform

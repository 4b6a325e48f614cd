#include "Platform/Dispatch/DispatchQueue.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/precondition.h"

namespace platform {

void DispatchQueue::preconditionOnQueue() const {
    if (!isCurrent()) dispatchFatal(label(), "must run on this queue");
}

void DispatchQueue::preconditionNotOnQueue() const {
    if (isCurrent()) dispatchFatal(label(), "must not run on this queue");
}

std::chrono::nanoseconds dispatchDelay(double seconds) {
    if (!(seconds > 0.0)) return std::chrono::nanoseconds{0};
    if (seconds > dispatchDistantDelay) seconds = dispatchDistantDelay;
    return std::chrono::nanoseconds{static_cast<std::int64_t>(std::ceil(seconds * 1.0e9))};
}

void dispatchFatal(const std::string& label, const char* what) {
    duskway::preconditionFailure(("dispatch queue \"" + label + "\"").c_str(), what);
}

namespace detail {
const void*& currentQueueKey() {
    thread_local const void* key = nullptr;
    return key;
}
}  // namespace detail

}  // namespace platform

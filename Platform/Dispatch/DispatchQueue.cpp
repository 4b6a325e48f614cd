/*
 * Shares what serial queues need whatever thread runs them: fatal on/off-queue checks, delay
 * conversion and a blocking wait. The checks ask the concrete queue's isCurrent() and end in
 * dispatchFatal. The wait needs only async(), so it must be entered off the queue's own thread.
 */
#include "Platform/Dispatch/DispatchQueue.h"

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/precondition.h"

namespace platform {

void DispatchQueue::preconditionOnQueue() const {
    if (!isCurrent()) dispatchFatal(label(), "must run on this queue");
}

void DispatchQueue::preconditionNotOnQueue() const {
    if (isCurrent()) dispatchFatal(label(), "must not run on this queue");
}

std::chrono::nanoseconds dispatchDelay(double seconds) {
    // Negated so that NaN, which fails every comparison, also gives 0.
    if (!(seconds > 0.0)) return std::chrono::nanoseconds{0};
    // Clamped before the cast: 1e9 s becomes 1e18 ns, which still fits in 64 signed bits.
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

// Copies of the closure share one Signal, so its destructor reports the end only when the last
// copy goes; `ran` then tells a finished run from a drop.
bool runAndWait(DispatchQueue& queue, DispatchWork work) {
    struct Done {
        std::mutex mutex;
        std::condition_variable signal;
        bool finished = false;
        bool ran = false;
    };
    // Signals when the closure is released: after it ran, or when it was dropped.
    struct Signal {
        std::shared_ptr<Done> done;
        explicit Signal(std::shared_ptr<Done> d) : done(std::move(d)) {}
        Signal(const Signal&) = delete;
        Signal& operator=(const Signal&) = delete;
        ~Signal() {
            std::lock_guard lock(done->mutex);
            done->finished = true;
            done->signal.notify_all();
        }
    };
    auto done = std::make_shared<Done>();
    auto signal = std::make_shared<Signal>(done);
    queue.async([work = std::move(work), signal = std::move(signal)] {
        work();
        std::lock_guard lock(signal->done->mutex);
        signal->done->ran = true;
    });
    std::unique_lock lock(done->mutex);
    done->signal.wait(lock, [&] { return done->finished; });
    return done->ran;
}
}  // namespace detail

}  // namespace platform

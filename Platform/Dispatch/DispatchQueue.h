#pragma once
// A serial queue: work runs one item at a time, in order, never inline in the
// caller of async or asyncAfter. Three implementations: DispatchSerialQueue (a
// thread of its own), TargetedDispatchQueue (the thread of another queue) and
// ManualDispatchQueue (driven by a test, virtual time).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

namespace platform {

using DispatchWork = std::function<void()>;

// Stops delayed work that has not started yet; idempotent, callable from any
// thread, harmless after the work has run or after the queue is gone.
using DispatchCancel = std::function<void()>;

class DispatchQueue {
public:
    virtual ~DispatchQueue() = default;
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    // Queues work behind everything already queued; never runs it inline.
    virtual void async(DispatchWork work) = 0;
    // Runs work once, on this queue, no earlier than `delaySeconds` from now
    // (a delay that is not positive, or NaN, means as soon as possible).
    virtual DispatchCancel asyncAfter(double delaySeconds, DispatchWork work) = 0;
    // Runs work on this queue and returns once it has run (true) or has been
    // dropped because the queue went away (false). Calling it from the queue
    // itself would deadlock, so that is a fatal precondition failure.
    virtual bool sync(DispatchWork work) = 0;
    // True while the calling thread is running this queue's work.
    virtual bool isCurrent() const = 0;
    // Seconds on the clock this queue's delays are measured against.
    virtual double now() const = 0;

    const std::string& label() const { return label_; }

    // Fatal unless the caller runs on (respectively off) this queue.
    void preconditionOnQueue() const;
    void preconditionNotOnQueue() const;

protected:
    explicit DispatchQueue(std::string label) : label_(std::move(label)) {}

private:
    std::string label_;
};

// Delay handed to a timer: rounded up to whole nanoseconds so that work never
// starts before its time; not-positive or NaN becomes 0; an absurdly long delay
// (beyond `dispatchDistantDelay`) is held at that bound, which no process outlives.
constexpr double dispatchDistantDelay = 1.0e9;
std::chrono::nanoseconds dispatchDelay(double seconds);

// Ends the process with a message naming the queue: a broken queue discipline
// is a programming fault that must not go on silently.
[[noreturn]] void dispatchFatal(const std::string& label, const char* what);

// A synchronous call into a component that `queue` owns: runs `work` at once when
// the caller is on the queue, else on the queue while the caller waits. A value the
// caller waits for must come back, so a queue that drops such work is fatal; work
// without a value that a gone queue drops is simply not done.
template <typename Work>
std::invoke_result_t<Work&> runOnQueue(DispatchQueue& queue, Work&& work) {
    using Value = std::invoke_result_t<Work&>;
    if (queue.isCurrent()) return work();
    if constexpr (std::is_void_v<Value>) {
        queue.sync([&] { work(); });
    } else {
        std::optional<Value> value;
        queue.sync([&] { value.emplace(work()); });
        if (!value) dispatchFatal(queue.label(), "dropped work whose caller waits for its value");
        return std::move(*value);
    }
}

namespace detail {
// The queue whose work the calling thread is running (nullptr outside any).
const void*& currentQueueKey();
// Queues `work` on `queue` and waits until it has run (true) or its closure was
// released unrun (false); the caller must not be the one that runs the queue.
bool runAndWait(DispatchQueue& queue, DispatchWork work);
}  // namespace detail

}  // namespace platform

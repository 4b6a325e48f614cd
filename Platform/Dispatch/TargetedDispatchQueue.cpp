#include "Platform/Dispatch/TargetedDispatchQueue.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {

namespace {

// The targeted queues whose work the calling thread runs, innermost first. The
// target's own mark stays as it was, so the target is current as well.
struct Frame {
    const void* queue;
    const Frame* outer;
};

const Frame*& innermostFrame() {
    thread_local const Frame* frame = nullptr;
    return frame;
}

class FrameScope {
public:
    explicit FrameScope(const void* queue) : frame_{queue, innermostFrame()} { innermostFrame() = &frame_; }
    ~FrameScope() { innermostFrame() = frame_.outer; }
    FrameScope(const FrameScope&) = delete;
    FrameScope& operator=(const FrameScope&) = delete;

private:
    Frame frame_;
};

bool running(const void* queue) {
    for (const Frame* frame = innermostFrame(); frame != nullptr; frame = frame->outer) {
        if (frame->queue == queue) return true;
    }
    return false;
}

}  // namespace

struct TargetedDispatchQueue::State : std::enable_shared_from_this<State> {
    std::mutex mutex;
    std::deque<DispatchWork> ready;
    // A drain is queued on the target and has not begun yet.
    bool posted = false;
    bool stopping = false;
    std::shared_ptr<DispatchQueue> target;

    explicit State(std::shared_ptr<DispatchQueue> onto) : target(std::move(onto)) {}

    void enqueue(DispatchWork work) {
        bool post = false;
        {
            std::lock_guard lock(mutex);
            if (stopping) return;  // dropped: released by the caller, outside the lock
            ready.push_back(std::move(work));
            post = !std::exchange(posted, true);
        }
        // Held weakly: a queue destroyed before its drain runs leaves nothing to do.
        if (post)
            target->async([weak = weak_from_this()] {
                if (auto state = weak.lock()) state->drain();
            });
    }

    // The oldest item, or none when nothing waits or the queue stops.
    std::optional<DispatchWork> take() {
        std::lock_guard lock(mutex);
        if (stopping || ready.empty()) return std::nullopt;
        DispatchWork work = std::move(ready.front());
        ready.pop_front();
        return work;
    }

    // Runs up to `count` items in order, each released before the next is taken.
    void runUpTo(std::size_t count) {
        for (std::size_t ran = 0; ran < count; ++ran) {
            auto work = take();
            if (!work) return;
            (*work)();
        }
    }

    // On the target: runs what was queued when the drain began. Work queued
    // meanwhile has posted a drain of its own behind the target's other work,
    // so a steady stream from other threads never starves the target.
    void drain() {
        std::size_t count = 0;
        {
            std::lock_guard lock(mutex);
            posted = false;
            count = ready.size();
        }
        FrameScope scope(this);
        runUpTo(count);
    }

    // On the target, from work of its own: what was queued first runs first.
    bool runInline(const DispatchWork& work) {
        std::size_t count = 0;
        {
            std::lock_guard lock(mutex);
            count = ready.size();
        }
        FrameScope scope(this);
        runUpTo(count);
        {
            std::lock_guard lock(mutex);
            if (stopping) return false;
        }
        work();
        return true;
    }
};

TargetedDispatchQueue::TargetedDispatchQueue(std::string label, std::shared_ptr<DispatchQueue> target)
    : DispatchQueue(label) {
    if (!target) dispatchFatal(label, "a targeted queue needs a target");
    state_ = std::make_shared<State>(std::move(target));
}

TargetedDispatchQueue::~TargetedDispatchQueue() {
    std::deque<DispatchWork> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        dropped.swap(state_->ready);
    }
    // Released outside the lock: a closure's destructor may post to this queue.
}

void TargetedDispatchQueue::async(DispatchWork work) {
    // The work may destroy this queue before the call returns: only the state is touched.
    const auto state = state_;
    state->enqueue(std::move(work));
}

DispatchCancel TargetedDispatchQueue::asyncAfter(double delaySeconds, DispatchWork work) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto due = [weak = std::weak_ptr<State>(state_), cancelled, work = std::move(work)]() mutable {
        if (cancelled->load()) return;
        auto state = weak.lock();
        if (!state) return;
        // Behind what this queue holds by then, and still dropped if cancelled before it runs.
        state->enqueue([cancelled, work = std::move(work)] {
            if (!cancelled->load()) work();
        });
    };
    auto cancelTimer = state_->target->asyncAfter(delaySeconds, std::move(due));
    return [cancelled, cancelTimer = std::move(cancelTimer)] {
        cancelled->store(true);
        if (cancelTimer) cancelTimer();
    };
}

bool TargetedDispatchQueue::sync(DispatchWork work) {
    if (isCurrent()) dispatchFatal(label(), "sync from its own queue would deadlock");
    const auto state = state_;
    if (state->target->isCurrent()) return state->runInline(work);
    return detail::runAndWait(*this, std::move(work));
}

bool TargetedDispatchQueue::isCurrent() const { return running(state_.get()); }

double TargetedDispatchQueue::now() const { return state_->target->now(); }

}  // namespace platform

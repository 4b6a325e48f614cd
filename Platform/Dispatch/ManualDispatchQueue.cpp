/*
 * Keeps ready work in a FIFO and delayed work in a list sorted by due time, both in a shared State
 * behind one mutex. Posting only stores work. Driving promotes the delayed items that have come
 * due, then pops and runs one item at a time with the mutex released, so work may post, cancel or
 * destroy the queue. The driving loops hold their own reference to State and stop once its
 * destroyed flag is set.
 */
#include "Platform/Dispatch/ManualDispatchQueue.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace platform {

namespace {

struct Delayed {
    double due;
    // Breaks ties between equal due times and identifies the item to its cancel closure.
    std::uint64_t order;
    DispatchWork work;
    bool cancelled = false;
};

// Marks the calling thread as running a queue for the scope; restores the previous mark.
class CurrentScope {
public:
    // The mark is an address: this queue uses that of its State, which isCurrent() compares
    // against. Saving the old mark lets scopes nest when work on one queue syncs onto another.
    explicit CurrentScope(const void* key) : saved_(detail::currentQueueKey()) { detail::currentQueueKey() = key; }
    ~CurrentScope() { detail::currentQueueKey() = saved_; }
    CurrentScope(const CurrentScope&) = delete;
    CurrentScope& operator=(const CurrentScope&) = delete;

private:
    const void* saved_;
};

}  // namespace

struct ManualDispatchQueue::State {
    mutable std::mutex mutex;
    double now = 0.0;
    std::deque<DispatchWork> ready;
    std::vector<Delayed> delayed;  // kept sorted by (due, order)
    std::uint64_t nextOrder = 0;
    bool destroyed = false;

    // Moves delayed items due by now into the ready queue, in due order.
    void promoteDue() {
        // The list is sorted, so everything before the first later item is due. Cancelled entries
        // stay in the list until this point and are erased here without running.
        auto firstLater = std::find_if(delayed.begin(), delayed.end(), [&](const Delayed& d) { return d.due > now; });
        for (auto it = delayed.begin(); it != firstLater; ++it) {
            if (!it->cancelled) ready.push_back(std::move(it->work));
        }
        delayed.erase(delayed.begin(), firstLater);
    }

    // Cancelled entries are skipped so that the clock never stops at a time when nothing would
    // run.
    std::optional<double> earliestLive() const {
        for (const auto& d : delayed) {
            if (!d.cancelled) return d.due;
        }
        return std::nullopt;
    }
};

ManualDispatchQueue::ManualDispatchQueue(double start, std::string label)
    : DispatchQueue(std::move(label)), state_(std::make_shared<State>()) {
    state_->now = start;
}

ManualDispatchQueue::~ManualDispatchQueue() {
    // The pending closures are moved into locals because their destructors may call back into this
    // queue, which would deadlock if the mutex were still held. An async() from such a destructor
    // finds destroyed set and is dropped.
    std::deque<DispatchWork> ready;
    std::vector<Delayed> delayed;
    {
        std::lock_guard lock(state_->mutex);
        state_->destroyed = true;
        ready.swap(state_->ready);
        delayed.swap(state_->delayed);
    }
    // Released here, outside the lock.
}

void ManualDispatchQueue::async(DispatchWork work) {
    std::lock_guard lock(state_->mutex);
    if (state_->destroyed) return;
    state_->ready.push_back(std::move(work));
}

DispatchCancel ManualDispatchQueue::asyncAfter(double delaySeconds, DispatchWork work) {
    std::uint64_t order = 0;
    {
        std::lock_guard lock(state_->mutex);
        order = state_->nextOrder++;
        // A negative, zero or NaN delay fails the comparison and becomes 0, making the item due at
        // the current time; an infinite one is capped at dispatchDistantDelay.
        const double delay = (delaySeconds > 0.0) ? std::min(delaySeconds, dispatchDistantDelay) : 0.0;
        Delayed item{state_->now + delay, order, std::move(work)};
        // Keeps the order promoteDue() relies on. At time 5, two posts with delay 2 both get due 7
        // and run in posting order, since the first has the lower order.
        auto at = std::upper_bound(
            state_->delayed.begin(), state_->delayed.end(), item,
            [](const Delayed& a, const Delayed& b) { return a.due != b.due ? a.due < b.due : a.order < b.order; });
        state_->delayed.insert(at, std::move(item));
    }
    // The cancel closure holds State weakly, so it may outlive the queue and then does nothing.
    // Calling it twice, or after the item was promoted, finds no live match and has no effect.
    std::weak_ptr<State> weak = state_;
    return [weak, order] {
        auto state = weak.lock();
        if (!state) return;
        DispatchWork released;
        std::lock_guard lock(state->mutex);
        for (auto& d : state->delayed) {
            if (d.order == order && !d.cancelled) {
                d.cancelled = true;
                released = std::move(d.work);
            }
        }
        // `released` must die outside the lock: declared before the guard, it does.
    };
}

bool ManualDispatchQueue::sync(DispatchWork work) {
    if (isCurrent()) dispatchFatal(label(), "sync from its own queue would deadlock");
    // The mutex is not held here, so the work may post to this queue.
    CurrentScope scope(state_.get());
    work();
    return true;
}

bool ManualDispatchQueue::isCurrent() const { return detail::currentQueueKey() == state_.get(); }

double ManualDispatchQueue::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

namespace {

// Works on the state alone: the queue object may be destroyed by one of its items.
std::size_t runReadyOn(const std::shared_ptr<ManualDispatchQueue::State>& state) {
    std::size_t count = 0;
    for (;;) {
        DispatchWork work;
        {
            std::lock_guard lock(state->mutex);
            // Checked before each item, because the previous one may have destroyed the queue.
            if (state->destroyed) break;
            state->promoteDue();
            if (state->ready.empty()) break;
            work = std::move(state->ready.front());
            state->ready.pop_front();
        }
        {
            CurrentScope scope(state.get());
            work();
            // Releases the closure while this queue is still marked current and before the next
            // item starts, so its captures don't outlive its turn.
            work = nullptr;
        }
        ++count;
    }
    return count;
}

}  // namespace

// The temporary shared_ptr matters: a reference to the state_ member would dangle if an item
// destroyed the queue.
std::size_t ManualDispatchQueue::runReady() { return runReadyOn(std::shared_ptr<State>(state_)); }

// Steps the clock from one due time to the next. From time 0 with items due at 1 and 3,
// advanceTo(2) runs the first with the clock at 1, then sets the clock to 2 and leaves the second
// waiting.
std::size_t ManualDispatchQueue::advanceTo(double time) {
    const auto state = state_;
    std::size_t count = runReadyOn(state);
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (state->destroyed) return count;
            auto due = state->earliestLive();
            // Written as a negated comparison so that a NaN time ends the loop as well.
            if (!due || !(*due <= time)) {
                if (time > state->now) state->now = time;
                break;
            }
            if (*due > state->now) state->now = *due;
        }
        count += runReadyOn(state);
    }
    // Picks up work posted from another thread after the last pass, and items that are due at the
    // final time.
    return count + runReadyOn(state);
}

std::size_t ManualDispatchQueue::pendingCount() const {
    std::lock_guard lock(state_->mutex);
    auto live =
        std::count_if(state_->delayed.begin(), state_->delayed.end(), [](const Delayed& d) { return !d.cancelled; });
    return state_->ready.size() + static_cast<std::size_t>(live);
}

std::optional<double> ManualDispatchQueue::nextDue() const {
    std::lock_guard lock(state_->mutex);
    return state_->earliestLive();
}

}  // namespace platform

#include "Platform/Dispatch/DispatchSerialQueue.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "base/thread_name.h"

namespace platform {

namespace {

using TimePoint = DispatchClock::TimePoint;

struct Item {
    DispatchWork work;
    std::shared_ptr<std::atomic<bool>> cancelled;  // only for delayed work
};

struct Timed {
    TimePoint due;
    std::uint64_t order;
    Item item;
};

struct LaterFirst {
    bool operator()(const Timed& a, const Timed& b) const { return a.due != b.due ? a.due > b.due : a.order > b.order; }
};

bool wasCancelled(const Item& item) { return item.cancelled && item.cancelled->load(); }

}  // namespace

struct DispatchSerialQueue::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Item> ready;
    std::priority_queue<Timed, std::vector<Timed>, LaterFirst> timers;
    std::uint64_t nextOrder = 0;
    bool stopping = false;
    std::thread thread;
    std::thread::id threadId;
    std::string label;
    std::shared_ptr<DispatchClock> clock;
    std::uint64_t clockListener = 0;

    // Moves the timers due by now behind the ready work; under the lock.
    void promoteDue() {
        const auto now = clock->now();
        while (!timers.empty() && timers.top().due <= now) {
            ready.push_back(std::move(const_cast<Timed&>(timers.top()).item));
            timers.pop();
        }
    }

    // Takes everything still queued so it can be released outside the lock:
    // releasing a closure may run destructors that post to this very queue.
    std::vector<Item> takeAll() {
        std::vector<Item> all;
        for (auto& item : ready) all.push_back(std::move(item));
        ready.clear();
        while (!timers.empty()) {
            all.push_back(std::move(const_cast<Timed&>(timers.top()).item));
            timers.pop();
        }
        return all;
    }

    void run() {
        duskway::setCurrentThreadName(label);
        detail::currentQueueKey() = this;
        std::unique_lock lock(mutex);
        while (!stopping) {
            promoteDue();
            if (!ready.empty()) {
                Item item = std::move(ready.front());
                ready.pop_front();
                lock.unlock();
                if (!wasCancelled(item)) item.work();
                item = Item{};  // released before the lock is taken again
                lock.lock();
                continue;
            }
            if (timers.empty()) {
                wake.wait(lock);
            } else {
                // A copy: another thread may push a timer and move the heap while we wait.
                const auto due = timers.top().due;
                clock->waitUntil(wake, lock, due);
            }
        }
        auto dropped = takeAll();
        lock.unlock();
        dropped.clear();
        detail::currentQueueKey() = nullptr;
    }
};

DispatchSerialQueue::DispatchSerialQueue(std::string label, std::shared_ptr<DispatchClock> clock)
    : DispatchQueue(label), state_(std::make_shared<State>()) {
    state_->label = std::move(label);
    state_->clock = clock ? std::move(clock) : steadyDispatchClock();
    // An advanced clock hands over what fell due before the advance returns, so
    // that work queued after it runs behind those timers.
    state_->clockListener = state_->clock->listen([weak = std::weak_ptr<State>(state_)] {
        const auto state = weak.lock();
        if (!state) return;
        {
            std::lock_guard lock(state->mutex);
            state->promoteDue();
        }
        state->wake.notify_all();
    });
    std::unique_lock lock(state_->mutex);
    // The thread keeps the state alive, so it can outlive a queue destroyed from its own work.
    state_->thread = std::thread([state = state_] { state->run(); });
    state_->threadId = state_->thread.get_id();
}

DispatchSerialQueue::~DispatchSerialQueue() {
    state_->clock->unlisten(state_->clockListener);
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    if (std::this_thread::get_id() == state_->threadId) {
        state_->thread.detach();
    } else {
        state_->thread.join();
    }
}

void DispatchSerialQueue::async(DispatchWork work) {
    // The work may destroy this queue before the call returns: only the state is touched.
    const auto state = state_;
    {
        std::lock_guard lock(state->mutex);
        if (!state->stopping) {
            state->ready.push_back(Item{std::move(work), nullptr});
            work = nullptr;
        }
    }
    state->wake.notify_one();
    // A queue that is stopping drops the work here, outside the lock.
}

DispatchCancel DispatchSerialQueue::asyncAfter(double delaySeconds, DispatchWork work) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    const auto due = state_->clock->now() + dispatchDelay(delaySeconds);
    const auto state = state_;
    {
        std::lock_guard lock(state->mutex);
        if (!state->stopping) {
            state->timers.push(Timed{due, state->nextOrder++, Item{std::move(work), cancelled}});
            work = nullptr;
        }
    }
    state->wake.notify_one();
    return [cancelled] { cancelled->store(true); };
}

bool DispatchSerialQueue::sync(DispatchWork work) {
    if (isCurrent()) dispatchFatal(label(), "sync from its own queue would deadlock");
    return detail::runAndWait(*this, std::move(work));
}

bool DispatchSerialQueue::isCurrent() const { return detail::currentQueueKey() == state_.get(); }

double DispatchSerialQueue::now() const {
    return std::chrono::duration<double>(state_->clock->now().time_since_epoch()).count();
}

}  // namespace platform

#pragma once
// A bounded many-producer, one-consumer queue that any thread may send into.
// Sending never waits: it fails when the queue is full or closed. Closing the
// receiving side refuses further sends but keeps queued items readable, so a
// consumer can drain what was accepted before the close.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "Platform/Runtime/Wake.h"
#include "base/expected.h"

namespace platform::rt {

enum class SendFailure { Full, Closed };

template <typename T>
class QueueSender;
template <typename T>
class QueueReceiver;

namespace detail {
// `count` mirrors `items.size()`: it changes only under the lock, but the one consumer
// may read it without the lock. Only that consumer takes items out, so a count it
// reads as zero can only be a queue that was empty at that instant (a send still in
// progress is then simply later), and a count above zero stays so until it takes an
// item itself; either way no item is read outside the lock.
template <typename T>
struct QueueState {
    std::mutex mutex;
    std::deque<T> items;
    std::atomic<std::size_t> count{0};
    std::size_t capacity = 0;
    std::size_t senders = 0;
    bool closed = false;
    WaitList waiters;
};
}  // namespace detail

template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> makeQueue(std::size_t capacity);

template <typename T>
class QueueSender {
public:
    QueueSender(const QueueSender& other) : state_(other.state_) { attach(); }
    QueueSender(QueueSender&& other) noexcept : state_(std::move(other.state_)) {}
    QueueSender& operator=(QueueSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~QueueSender() { detach(); }

    // Queues `item` without waiting. On failure the item is destroyed (outside the lock).
    duskway::Expected<void, SendFailure> trySend(T item) const {
        std::optional<T> refused;
        SendFailure failure{};
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed) {
                failure = SendFailure::Closed;
                refused.emplace(std::move(item));
            } else if (state_->items.size() >= state_->capacity) {
                failure = SendFailure::Full;
                refused.emplace(std::move(item));
            } else {
                state_->items.push_back(std::move(item));
                state_->count.store(state_->items.size(), std::memory_order_release);
                state_->waiters.wakeAll();
            }
        }
        if (refused) return duskway::unexpected(failure);
        return {};
    }

    bool isClosed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

private:
    friend std::pair<QueueSender<T>, QueueReceiver<T>> makeQueue<T>(std::size_t);
    explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) { attach(); }
    void attach() { detail::attachSender(*state_); }
    void detach() {
        if (state_) detail::detachSender(*state_);
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
class QueueReceiver {
public:
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
    QueueReceiver(const QueueReceiver&) = delete;
    QueueReceiver& operator=(const QueueReceiver&) = delete;
    ~QueueReceiver() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
            dropped.swap(state_->items);
            state_->count.store(0, std::memory_order_relaxed);
        }
    }

    // The next item; none once the queue is closed or every sender is gone, and drained,
    // or (for a task that takes cancellation as a value) when the wait is cancelled.
    asio::awaitable<std::optional<T>> receive() {
        const bool unwinds = co_await asio::this_coro::throw_if_cancelled();
        // Made only once the receive has to wait: most find an item at once.
        std::shared_ptr<detail::WaitCell> cell;
        std::shared_ptr<detail::Remote> remote;
        for (;;) {
            // A cancelled receive must not take an item it will never hand over.
            if (detail::stopHere(co_await asio::this_coro::cancellation_state, unwinds)) co_return std::nullopt;
            std::uint64_t id = 0;
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->items.empty()) co_return std::optional<T>(popFront());
                if (state_->closed || state_->senders == 0) co_return std::nullopt;
                if (cell) id = state_->waiters.add(detail::Waker{remote, cell});
            }
            if (!cell) {
                auto executor = co_await asio::this_coro::executor;
                cell = std::make_shared<detail::WaitCell>(executor);
                remote = detail::remoteFor(executor);
                continue;  // looks again, now able to register
            }
            const detail::WaitRegistration<detail::QueueState<T>> registered(state_, id);
            co_await cell->wait();
        }
    }

    // True when an item is queued or the queue has ended (receive would not wait).
    // Otherwise registers `target` to be woken (on `remote`'s thread) by the next send
    // or end, and gives the registration's identity through `registration`; the
    // registration ends with that wake-up or with `forget`.
    bool readyOrWake(const std::shared_ptr<detail::Remote>& remote, const std::shared_ptr<detail::Wakeable>& target,
                     std::uint64_t& registration) {
        std::lock_guard lock(state_->mutex);
        if (!state_->items.empty() || state_->closed || state_->senders == 0) return true;
        registration = state_->waiters.add(detail::Waker{remote, target});
        return false;
    }
    void forget(std::uint64_t registration) { detail::forgetWaiter(*state_, registration); }

    // The next item if one is queued. An empty queue is seen without the lock (see
    // QueueState::count): a consumer that polls it until it waits pays no lock for the
    // poll that finds it empty.
    std::optional<T> tryReceive() {
        if (state_->count.load(std::memory_order_acquire) == 0) return std::nullopt;
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty()) return std::nullopt;
        return popFront();
    }

    // Refuses further sends; queued items stay readable.
    void close() {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
    }

    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

private:
    friend std::pair<QueueSender<T>, QueueReceiver<T>> makeQueue<T>(std::size_t);
    // Under the lock, with an item queued.
    T popFront() {
        T item = std::move(state_->items.front());
        state_->items.pop_front();
        state_->count.store(state_->items.size(), std::memory_order_relaxed);
        return item;
    }
    explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> makeQueue(std::size_t capacity) {
    auto state = std::make_shared<detail::QueueState<T>>();
    state->capacity = capacity;
    return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace platform::rt

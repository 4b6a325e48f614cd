#pragma once
// A latest-value channel: senders replace one shared value, receivers read it and
// wait for the next change. Values are kept even while nobody listens. The channel
// is closed once its last sender is gone; receivers then see no more changes.
// Every operation is safe from any thread; a waiting receiver is woken on its own executor.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "Platform/Runtime/Wake.h"

namespace platform::rt {

template <typename T>
class WatchSender;
template <typename T>
class WatchReceiver;

namespace detail {
template <typename T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}
    mutable std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    std::size_t senders = 0;
    std::size_t receivers = 0;
    WaitList waiters;
};
}  // namespace detail

// A new channel holding `initial`, with one sender and one receiver that has seen it.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> makeWatch(T initial);

template <typename T>
class WatchSender {
public:
    explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) { attach(); }
    WatchSender(const WatchSender& other) : state_(other.state_) { attach(); }
    WatchSender(WatchSender&& other) noexcept : state_(std::move(other.state_)) {}
    WatchSender& operator=(WatchSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~WatchSender() { detach(); }

    // Replaces the value and wakes every receiver, also when there is none.
    void send(T value) {
        modify([&](T& current) {
            current = std::move(value);
            return true;
        });
    }

    // Replaces the value only when some receiver exists; true when it did.
    bool sendIfReceivers(T value) {
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0) return false;
        state_->value = std::move(value);
        ++state_->version;
        state_->waiters.wakeAll();
        return true;
    }

    // Changes the value in place under the lock; `change` returns whether it changed
    // anything, and only then do receivers see a new version. Returns that answer.
    template <typename F>
    bool modify(F&& change) {
        std::lock_guard lock(state_->mutex);
        if (!change(state_->value)) return false;
        ++state_->version;
        state_->waiters.wakeAll();
        return true;
    }

    T current() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    std::size_t receiverCount() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }
    // A receiver positioned at the current value: it reports only later changes.
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

private:
    friend std::pair<WatchSender<T>, WatchReceiver<T>> makeWatch<T>(T);
    void attach() { detail::attachSender(*state_); }
    void detach() {
        if (state_) detail::detachSender(*state_);
    }

    std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
class WatchReceiver {
public:
    WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) { attach(); }
    WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
    WatchReceiver& operator=(WatchReceiver other) noexcept {
        std::swap(state_, other.state_);
        std::swap(seen_, other.seen_);
        return *this;
    }
    ~WatchReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
    }

    // A copy of the current value; does not count it as seen.
    T current() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    // A copy of the current value, counted as seen.
    T currentAndMarkSeen() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }
    // True when a value this receiver has not seen is there.
    bool hasChanged() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }
    // True once every sender is gone.
    bool isClosed() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0;
    }

    // Completes with true at a value not yet seen (now counted as seen), or with
    // false when the channel is closed and nothing new is left, or (for a task that
    // takes cancellation as a value) when the wait is cancelled.
    asio::awaitable<bool> changed() {
        const bool unwinds = co_await asio::this_coro::throw_if_cancelled();
        std::shared_ptr<detail::WaitCell> cell;
        std::shared_ptr<detail::Remote> remote;
        for (;;) {
            if (detail::stopHere(co_await asio::this_coro::cancellation_state, unwinds)) co_return false;
            std::uint64_t id = 0;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->version != seen_) {
                    seen_ = state_->version;
                    co_return true;
                }
                if (state_->senders == 0) co_return false;
            }
            if (!cell) {
                auto executor = co_await asio::this_coro::executor;
                cell = std::make_shared<detail::WaitCell>(executor);
                remote = detail::remoteFor(executor);
            }
            {
                std::lock_guard lock(state_->mutex);
                if (state_->version != seen_ || state_->senders == 0) continue;
                id = state_->waiters.add(detail::Waker{remote, cell});
            }
            const detail::WaitRegistration<detail::WatchState<T>> registered(state_, id);
            co_await cell->wait();
        }
    }

    // Registers `target` to be woken (on `remote`'s thread) at the next change or close;
    // the registration ends with that wake-up or with `forget`. Returns its identity, or
    // none when a change is already there or the channel is closed: nothing is registered.
    std::optional<std::uint64_t> wakeOnChange(const std::shared_ptr<detail::Remote>& remote,
                                              const std::shared_ptr<detail::Wakeable>& target) {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_ || state_->senders == 0) return std::nullopt;
        return state_->waiters.add(detail::Waker{remote, target});
    }
    void forget(std::uint64_t registration) { detail::forgetWaiter(*state_, registration); }

private:
    friend class WatchSender<T>;
    friend std::pair<WatchSender<T>, WatchReceiver<T>> makeWatch<T>(T);
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        seen_ = state_->version;
    }
    void attach() {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
    }

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> makeWatch(T initial) {
    WatchSender<T> sender(std::move(initial));
    auto receiver = sender.subscribe();
    return {std::move(sender), std::move(receiver)};
}

}  // namespace platform::rt

#pragma once
// Wake-ups across threads. A waiting coroutine parks on a timer of its own
// executor; whoever makes it ready, on any thread, posts a wake-up to that
// executor. Posts stop once the executor's io_context has shut down, so a late
// sender on another thread never touches a destroyed context, and the parked
// coroutine frame is destroyed by its own context like any pending operation.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>

#include "Platform/Runtime/Timer.h"

namespace platform::rt::detail {

class Wakeable;

// Posts to one io_context for as long as it lives.
class Remote {
public:
    explicit Remote(asio::any_io_executor executor) : executor_(std::move(executor)) {}
    // False once the context has shut down; `work` is then dropped unrun.
    bool post(std::function<void()> work);
    // Posts the wake-up of `cell` (if it still exists then); false once the context has shut down.
    bool postWake(std::weak_ptr<Wakeable> cell);
    void retire() noexcept;

private:
    std::mutex mutex_;
    bool live_ = true;
    asio::any_io_executor executor_;
};

// The Remote of the io_context that `executor` belongs to.
std::shared_ptr<Remote> remoteFor(const asio::any_io_executor& executor);

// What a ready-maker wakes, on the waiter's own thread.
class Wakeable {
public:
    virtual void wake() noexcept = 0;

protected:
    ~Wakeable() = default;
};

// Where one coroutine parks. Lives in the waiter's frame (shared), used only on its thread.
class WaitCell final : public Wakeable {
public:
    explicit WaitCell(const asio::any_io_executor& executor);
    void wake() noexcept override;
    // Parks until woken; the wait follows the coroutine's cancellation. With
    // `cancellable` false the wait ignores it (the caller watches the slot itself).
    asio::awaitable<void> wait(bool cancellable = true);

private:
    Timer timer_;
    bool woken_ = false;
};

// A registered waiter, as the ready-maker sees it.
struct Waker {
    std::shared_ptr<Remote> remote;
    std::weak_ptr<Wakeable> cell;
    void wake() const;
};

// Waiters of one channel; guarded by the channel's own lock.
class WaitList {
public:
    std::uint64_t add(Waker waker);
    void remove(std::uint64_t id) noexcept;
    std::vector<Waker> takeAll();
    // Wakes every waiter and forgets them all; called under the channel's lock, which the
    // wake-ups never take (they are only posted).
    void wakeAll();
    bool empty() const noexcept { return entries_.empty(); }

private:
    std::uint64_t next_ = 1;
    std::vector<std::pair<std::uint64_t, Waker>> entries_;
};

inline void wakeAll(const std::vector<Waker>& wakers) {
    for (const auto& w : wakers) w.wake();
}

// The parts both channels (Queue, Watch) share. `State` holds a `mutex`, a
// count of `senders` and the `waiters` of its receivers.

// One more sender.
template <typename State>
void attachSender(State& state) {
    std::lock_guard lock(state.mutex);
    ++state.senders;
}

// One sender fewer; the last one gone wakes every waiter, outside the lock.
template <typename State>
void detachSender(State& state) {
    std::vector<Waker> wakers;
    {
        std::lock_guard lock(state.mutex);
        if (--state.senders == 0) wakers = state.waiters.takeAll();
    }
    wakeAll(wakers);
}

// Ends a registration in the channel's waiters.
template <typename State>
void forgetWaiter(State& state, std::uint64_t registration) {
    std::lock_guard lock(state.mutex);
    state.waiters.remove(registration);
}

// A waiting frame's registration, ended with the frame. It holds the channel
// itself: a context torn down with the frame parked may destroy the frame after
// the channel's receiver and senders are gone.
template <typename State>
struct WaitRegistration {
    std::shared_ptr<State> state;
    std::uint64_t id;
    WaitRegistration(std::shared_ptr<State> held, std::uint64_t registration)
        : state(std::move(held)), id(registration) {}
    WaitRegistration(const WaitRegistration&) = delete;
    WaitRegistration& operator=(const WaitRegistration&) = delete;
    ~WaitRegistration() { forgetWaiter(*state, id); }
};

// Whether the current coroutine has been cancelled, given its cancellation state and
// whether it unwinds on cancellation (Asio's default, see rt::cancelAsValue): true for a
// task that takes cancellation as a value; for one that unwinds, Asio's operation_aborted
// is thrown instead, the same unwinding Asio's own awaitables perform at their next co_await.
bool stopHere(const asio::cancellation_state& state, bool unwinds);

}  // namespace platform::rt::detail

namespace platform::rt {
// What a loop needs to wait for several channels with one wake-up: one WaitCell that
// each channel is asked to wake (QueueReceiver::readyOrWake, TaskSet::wakeOnFinish,
// WatchReceiver::wakeOnChange), and the Remote those wake-ups are posted through.
using detail::Remote;
using detail::remoteFor;
using detail::WaitCell;
using detail::Wakeable;
}  // namespace platform::rt

#pragma once
// Wake-ups across threads. A waiting coroutine parks its own completion handler in
// a cell; whoever makes it ready, on any thread, posts a wake-up to the waiter's
// executor, which resumes it there. Posts stop once the executor's io_context has
// shut down, so a late sender on another thread never touches a destroyed context,
// and a parked coroutine frame is destroyed by its own context like any pending
// operation.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/use_awaitable.hpp>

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

class WaitCell;
class WakeService;

// What tells a WaitCell that the handler it released has run or is gone. It travels
// with the posted handler through every move Asio makes of it, so the cell can reach it
// (and the cell's end can sever it) with no allocation of its own. Only the waiter's
// thread touches it: it is made there, and its context runs (or destroys) it there.
class ReleaseLink {
public:
    explicit ReleaseLink(WaitCell& cell) noexcept;
    ReleaseLink(ReleaseLink&& other) noexcept;
    ReleaseLink(const ReleaseLink&) = delete;
    ReleaseLink& operator=(const ReleaseLink&) = delete;
    ReleaseLink& operator=(ReleaseLink&&) = delete;
    ~ReleaseLink() { sever(); }
    // The handler runs (or goes unrun): the cell no longer waits for it.
    void sever() noexcept;

private:
    friend class WaitCell;
    WaitCell* cell_;
};

// Where one coroutine parks: the coroutine's own completion handler is kept here, and
// a wake-up hands it to the coroutine's executor. Lives in the waiter's frame (shared),
// used only on its thread, and made for an executor of the context the waiter runs on.
//
// A wake-up before the wait is kept for it (the wait then returns at once), and
// wake-ups that come while a released waiter has not yet run are one wake-up, as they
// always were. The context's WakeService owns the parked handlers while it shuts down:
// they are destroyed with it, unrun, the coroutine frames they hold with them.
class WaitCell final : public Wakeable {
public:
    explicit WaitCell(const asio::any_io_executor& executor);
    ~WaitCell();
    WaitCell(const WaitCell&) = delete;
    WaitCell& operator=(const WaitCell&) = delete;

    void wake() noexcept override;
    // Parks until woken; the wait follows the coroutine's cancellation. With
    // `cancellable` false the wait ignores it (the caller watches the slot itself).
    asio::awaitable<void> wait(bool cancellable = true) {
        if (woken_) {
            woken_ = false;
            return ready();
        }
        return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this, cancellable](auto handler) { park(std::move(handler), cancellable); }, asio::use_awaitable);
    }

private:
    friend class ReleaseLink;
    friend class WakeService;

    static asio::awaitable<void> ready();

    // A coroutine's completion handler: every wait is `use_awaitable`'s, so one type.
    using Resume = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;

    void park(Resume handler, bool cancellable) {
        if (cancellable) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([this](asio::cancellation_type type) {
                    if (type != asio::cancellation_type::none) release();
                });
                slot_ = slot;
            }
        }
        parked_.emplace(std::move(handler));
        parked();
    }
    // The handler is in `parked_`: registers it with the service (or releases it at
    // once for a wake-up that came first).
    void parked();
    // Posts the parked handler, when there is one.
    void release() noexcept;

    WakeService& service_;
    asio::any_io_executor executor_;
    std::optional<Resume> parked_;
    ReleaseLink* released_ = nullptr;  // the posted handler, until it runs or goes
    asio::cancellation_slot slot_;     // the parked (or released) wait's, while it holds our handler
    WaitCell* prev_ = nullptr;         // the service's list of parked cells
    WaitCell* next_ = nullptr;
    bool woken_ = false;
};

inline ReleaseLink::ReleaseLink(WaitCell& cell) noexcept : cell_(&cell) { cell.released_ = this; }

inline ReleaseLink::ReleaseLink(ReleaseLink&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {
    if (cell_) cell_->released_ = this;
}

inline void ReleaseLink::sever() noexcept {
    if (!cell_) return;
    // The coroutine clears its cancellation slot itself when it resumes.
    cell_->released_ = nullptr;
    cell_->slot_ = {};
    cell_ = nullptr;
}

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
    // Without the lock, for the registrant about to end its own registration: true only
    // when no registration is left, its own included. Its own add counted it before this
    // (the same thread), and only a removal of every entry brings the count back to
    // zero, so a zero read here means its registration is gone; any other count sends
    // it to the lock. Nothing the lock guards is read.
    bool noneLeft() const noexcept { return size_.load(std::memory_order_acquire) == 0; }

private:
    void counted() noexcept { size_.store(entries_.size(), std::memory_order_release); }

    std::uint64_t next_ = 1;
    std::vector<std::pair<std::uint64_t, Waker>> entries_;
    std::atomic<std::size_t> size_{0};  // entries_.size(), written under the lock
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

// Ends a registration in the channel's waiters. Most registrations have already been
// taken by the wake-up that ended the wait: then no lock is needed to know it.
template <typename State>
void forgetWaiter(State& state, std::uint64_t registration) {
    if (state.waiters.noneLeft()) return;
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

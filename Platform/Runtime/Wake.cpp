#include "Platform/Runtime/Wake.h"

#include <algorithm>

#include <asio/associated_executor.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/io_context.hpp>

namespace platform::rt::detail {

// One per execution context: hands out its Remote and retires it when the context
// shuts down (before the context's own queues are torn down), and holds the handlers
// parked in its WaitCells. A parked handler is no operation of the context's own, so
// this service stands in for it: the context's shutdown destroys it unrun, as it
// destroys a pending timer's. It need not count as the context's work, as a pending
// timer did: a coroutine's handler exists only inside a co_spawn, whose entry keeps
// the context's work counted for the coroutine's whole life.
class WakeService : public asio::execution_context::service {
public:
    using key_type = WakeService;
    static asio::execution_context::id id;

    explicit WakeService(asio::execution_context& context) : asio::execution_context::service(context) {}

    std::shared_ptr<Remote> remote(const asio::any_io_executor& executor) {
        std::lock_guard lock(mutex_);
        if (!remote_) {
            remote_ = std::make_shared<Remote>(executor);
            if (shut_) remote_->retire();
        }
        return remote_;
    }

    // The list is touched only on the thread that runs the context (a cell is used on
    // its waiter's thread) and by the shutdown, which no run overlaps: it needs no lock.
    void park(WaitCell& cell) noexcept {
        cell.prev_ = nullptr;
        cell.next_ = parked_;
        if (parked_) parked_->prev_ = &cell;
        parked_ = &cell;
    }
    void unpark(WaitCell& cell) noexcept {
        if (cell.prev_) {
            cell.prev_->next_ = cell.next_;
        } else {
            parked_ = cell.next_;
        }
        if (cell.next_) cell.next_->prev_ = cell.prev_;
        cell.prev_ = cell.next_ = nullptr;
    }

private:
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            shut_ = true;
            if (remote_) remote_->retire();
        }
        // Destroying a handler destroys coroutine frames, which may destroy other parked
        // cells (they leave the list) or wake them (their handlers are then posted, and
        // the scheduler destroys them in turn): the next one is read afresh each time.
        while (parked_) {
            WaitCell& cell = *parked_;
            unpark(cell);
            cell.slot_ = {};
            // Out of the cell before it goes: a frame it destroys may destroy the cell.
            const auto doomed = std::exchange(cell.parked_, std::nullopt);
        }
    }

    std::mutex mutex_;
    bool shut_ = false;
    std::shared_ptr<Remote> remote_;
    WaitCell* parked_ = nullptr;
};

asio::execution_context::id WakeService::id;

bool Remote::post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (!live_) return false;
    asio::post(executor_, std::move(work));
    return true;
}

bool Remote::postWake(std::weak_ptr<Wakeable> cell) {
    std::lock_guard lock(mutex_);
    if (!live_) return false;
    asio::post(executor_, [cell = std::move(cell)] {
        if (auto c = cell.lock()) c->wake();
    });
    return true;
}

void Remote::retire() noexcept {
    std::lock_guard lock(mutex_);
    live_ = false;
}

std::shared_ptr<Remote> remoteFor(const asio::any_io_executor& executor) {
    auto& context = asio::query(executor, asio::execution::context);
    return asio::use_service<WakeService>(context).remote(executor);
}

WaitCell::WaitCell(const asio::any_io_executor& executor)
    : service_(asio::use_service<WakeService>(asio::query(executor, asio::execution::context))), executor_(executor) {}

WaitCell::~WaitCell() {
    // A cell that goes with a waiter still parked lets it go on, as a destroyed timer
    // ended its wait; a released handler not yet run no longer reports back here.
    release();
    if (released_) {
        released_->cell_ = nullptr;
        if (slot_.is_connected()) slot_.clear();
    }
}

asio::awaitable<void> WaitCell::ready() { co_return; }

void WaitCell::parked() {
    service_.park(*this);
    if (woken_) {
        woken_ = false;
        release();
    }
}

namespace {
// A released handler on its way to its executor.
struct Resumption {
    ReleaseLink link;
    asio::async_result<asio::use_awaitable_t<>, void()>::handler_type handler;
    void operator()() {
        link.sever();
        std::move(handler)();
    }
};
}  // namespace

void WaitCell::release() noexcept {
    if (!parked_) return;
    // Out of the cell before it is posted, so the coroutine it resumes may park here again.
    auto handler = std::move(*parked_);
    parked_.reset();
    const auto executor = asio::get_associated_executor(handler, executor_);
    Resumption resumption{ReleaseLink(*this), std::move(handler)};
    // Posted, never run inline: the waker's own code goes on first, as it did when a
    // cancelled timer's completion was what resumed the waiter. Straight to the
    // io_context under the type-erased executor, which is where the erased one would put
    // it, without its property plumbing.
    if (const auto* io = executor.target<asio::io_context::executor_type>()) {
        asio::post(*io, std::move(resumption));
    } else {
        asio::post(executor, std::move(resumption));
    }
    service_.unpark(*this);
}

void WaitCell::wake() noexcept {
    if (parked_) {
        release();
    } else if (!released_) {
        woken_ = true;
    }
}

void Waker::wake() const {
    if (!remote) return;
    remote->postWake(cell);
}

std::uint64_t WaitList::add(Waker waker) {
    const auto id = next_++;
    entries_.emplace_back(id, std::move(waker));
    counted();
    return id;
}

void WaitList::remove(std::uint64_t id) noexcept {
    std::erase_if(entries_, [id](const auto& e) { return e.first == id; });
    counted();
}

void WaitList::wakeAll() {
    // The entries go right after: their cells are handed on, not copied.
    for (auto& e : entries_) {
        if (e.second.remote) e.second.remote->postWake(std::move(e.second.cell));
    }
    entries_.clear();
    counted();
}

std::vector<Waker> WaitList::takeAll() {
    std::vector<Waker> out;
    out.reserve(entries_.size());
    for (auto& e : entries_) out.push_back(std::move(e.second));
    entries_.clear();
    counted();
    return out;
}

bool stopHere(const asio::cancellation_state& state, bool unwinds) {
    if (state.cancelled() == asio::cancellation_type::none) return false;
    if (unwinds) throw asio::system_error(asio::error::operation_aborted);
    return true;
}

}  // namespace platform::rt::detail

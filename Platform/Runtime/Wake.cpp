#include "Platform/Runtime/Wake.h"

#include <algorithm>

#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace platform::rt::detail {
namespace {

// One per execution context: hands out its Remote and retires it when the
// context shuts down (before the context's own queues are torn down).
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

private:
    void shutdown() override {
        std::lock_guard lock(mutex_);
        shut_ = true;
        if (remote_) remote_->retire();
    }

    std::mutex mutex_;
    bool shut_ = false;
    std::shared_ptr<Remote> remote_;
};

asio::execution_context::id WakeService::id;

}  // namespace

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

WaitCell::WaitCell(const asio::any_io_executor& executor) : timer_(executor, Deadline::max()) {}

void WaitCell::wake() noexcept {
    woken_ = true;
    timer_.cancel();
}

asio::awaitable<void> WaitCell::wait(bool cancellable) {
    if (!woken_) {
        if (cancellable) {
            co_await timer_.asyncWait(asio::experimental::as_tuple(asio::use_awaitable));
        } else {
            co_await timer_.asyncWait(asio::bind_cancellation_slot(asio::cancellation_slot(),
                                                                   asio::experimental::as_tuple(asio::use_awaitable)));
        }
    }
    woken_ = false;
    timer_.expiresAt(Deadline::max());
}

void Waker::wake() const {
    if (!remote) return;
    remote->postWake(cell);
}

std::uint64_t WaitList::add(Waker waker) {
    const auto id = next_++;
    entries_.emplace_back(id, std::move(waker));
    return id;
}

void WaitList::remove(std::uint64_t id) noexcept {
    std::erase_if(entries_, [id](const auto& e) { return e.first == id; });
}

void WaitList::wakeAll() {
    for (auto& e : entries_) e.second.wake();
    entries_.clear();
}

std::vector<Waker> WaitList::takeAll() {
    std::vector<Waker> out;
    out.reserve(entries_.size());
    for (auto& e : entries_) out.push_back(std::move(e.second));
    entries_.clear();
    return out;
}

bool stopHere(const asio::cancellation_state& state, bool unwinds) {
    if (state.cancelled() == asio::cancellation_type::none) return false;
    if (unwinds) throw asio::system_error(asio::error::operation_aborted);
    return true;
}

}  // namespace platform::rt::detail

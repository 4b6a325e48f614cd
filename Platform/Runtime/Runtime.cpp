#include "Platform/Runtime/Runtime.h"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/Runtime/Timer.h"
#include "Platform/Runtime/VirtualTime.h"
#include "Platform/Runtime/Wake.h"

namespace platform::rt {

bool isAbort(const Fault& fault) noexcept {
    if (!fault) return false;
    try {
        std::rethrow_exception(fault);
    } catch (const asio::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

asio::awaitable<bool> isCancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<bool> sleepUntil(Deadline deadline) {
    const bool unwinds = co_await asio::this_coro::throw_if_cancelled();
    // A timer armed after the cancellation would not hear of it.
    if (detail::stopHere(co_await asio::this_coro::cancellation_state, unwinds)) co_return false;
    Timer timer(co_await asio::this_coro::executor, deadline);
    auto [ec] = co_await timer.asyncWait(asio::experimental::as_tuple(asio::use_awaitable));
    if (detail::stopHere(co_await asio::this_coro::cancellation_state, unwinds)) co_return false;
    co_return !ec;
}

asio::awaitable<bool> sleepFor(Clock::duration duration) {
    co_return co_await sleepUntil(now(co_await asio::this_coro::executor) + duration);
}

// Only the run time's own thread runs the loop and touches its sockets and timers (other
// threads only post to it): the scheduler keeps its lock for them, the per-socket state
// of the reactor needs none.
Runtime::Runtime(RuntimeClock clock) : context_(std::make_unique<asio::io_context>(ASIO_CONCURRENCY_HINT_UNSAFE_IO)) {
    if (clock == RuntimeClock::Virtual) virtual_ = &detail::installVirtualTime(*context_);
}

Runtime::~Runtime() { context_.reset(); }

bool Runtime::shutdown(Clock::duration limit) {
    if (!context_) return true;
    if (context_->stopped()) context_->restart();
    bool finished = false;
    if (virtual_) {
        virtual_->advance(limit);
        // The loop stops by itself once no work is left (advancing ends with a poll).
        finished = context_->stopped() && virtual_->pending() == 0;
    } else {
        context_->run_for(limit);
        finished = context_->stopped();
    }
    context_->stop();
    virtual_ = nullptr;
    context_.reset();
    return finished;
}

}  // namespace platform::rt

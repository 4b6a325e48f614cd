#pragma once
// The timer every timed wait of the kit parks on, and the clock it reads. Each io_context
// has one clock: the steady clock, unless its Runtime was made on virtual time
// (VirtualTime.h), which stands still until a test advances it. A wait completes as
// asio::steady_timer's does: with success once the clock reaches the expiry, with
// operation_aborted when it is cancelled (by `cancel`, a new expiry, the timer's
// destruction, or the cancellation slot of the waiting operation: terminal, partial
// and total alike), and never inside the call that starts it. A Timer is used on its
// executor's thread only, and must be gone before its io_context is.

#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "Platform/Runtime/Runtime.h"

namespace platform::rt {

class VirtualTime;

// What the clock of `executor`'s io_context shows.
Deadline now(const Executor& executor);

namespace detail {

class TimeSource;

// Puts `context` on virtual time; before any Timer of it exists.
VirtualTime& installVirtualTime(asio::io_context& context);

// A waiting operation's handler, kept by virtual time until the wait ends.
class WaitCompletion {
public:
    WaitCompletion() = default;
    WaitCompletion(const WaitCompletion&) = delete;
    WaitCompletion& operator=(const WaitCompletion&) = delete;
    virtual ~WaitCompletion() = default;
    // Posts the handler with `ec` to its own executor.
    virtual void complete(std::error_code ec) = 0;
};

template <typename Handler>
class HandlerCompletion final : public WaitCompletion {
public:
    HandlerCompletion(Handler handler, const Executor& timerExecutor)
        : executor_(asio::get_associated_executor(handler, timerExecutor)), handler_(std::move(handler)) {}

    void complete(std::error_code ec) override {
        asio::post(executor_, [handler = std::move(handler_), ec]() mutable { std::move(handler)(ec); });
    }

private:
    asio::associated_executor_t<Handler, Executor> executor_;
    Handler handler_;
};

}  // namespace detail

class Timer {
public:
    explicit Timer(const Executor& executor, Deadline expiry = Deadline::max());
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // What this timer's clock shows.
    Deadline now() const;
    // A new expiry; pending waits end with operation_aborted.
    void expiresAt(Deadline expiry);
    // Pending waits end with operation_aborted; the expiry stays.
    void cancel();

    // Waits for the expiry; completes with a std::error_code, as steady_timer's async_wait.
    template <typename Token>
    auto asyncWait(Token&& token) {
        return asio::async_initiate<Token, void(std::error_code)>([this](auto handler) { start(std::move(handler)); },
                                                                  token);
    }

private:
    template <typename Handler>
    void start(Handler handler) {
        if (steady_) {
            steady_->async_wait(std::move(handler));
            return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        startVirtual(std::make_unique<detail::HandlerCompletion<Handler>>(std::move(handler), executor_), slot);
    }
    void startVirtual(std::unique_ptr<detail::WaitCompletion> completion, asio::cancellation_slot slot);

    Executor executor_;
    VirtualTime* virtual_;  // null on the steady clock
    std::optional<asio::steady_timer> steady_;
    Deadline expiry_;
};

}  // namespace platform::rt

/*
 * Gives each timer the clock of its io_context, found through a service registered on that
 * context. A timer looks the service up once, at construction, then either wraps a steady_timer or
 * hands its waits to the context's virtual time. Virtual time must therefore be installed before
 * the first lookup, which otherwise registers a steady source.
 */
#include "Platform/Runtime/Timer.h"

#include <asio/execution_context.hpp>

#include "Platform/Runtime/VirtualTime.h"

namespace platform::rt {
namespace detail {

// One per execution context: which clock its waits read. A context nobody put on
// virtual time gets the steady clock the first time a Timer asks.
class TimeSource : public asio::execution_context::service {
public:
    using key_type = TimeSource;
    static asio::execution_context::id id;

    explicit TimeSource(asio::execution_context& context) : asio::execution_context::service(context) {}
    TimeSource(asio::execution_context& context, std::shared_ptr<VirtualTime> time)
        : asio::execution_context::service(context), virtual_(std::move(time)) {}

    VirtualTime* virtualTime() const noexcept { return virtual_.get(); }

private:
    // The context calls this before it destroys its services, so timers inside dropped handlers
    // still find their virtual time alive.
    void shutdown() override {
        if (virtual_) virtual_->shutdown();
    }

    const std::shared_ptr<VirtualTime> virtual_;
};

asio::execution_context::id TimeSource::id;

namespace {
TimeSource& sourceOf(const Executor& executor) {
    return asio::use_service<TimeSource>(asio::query(executor, asio::execution::context));
}
}  // namespace

VirtualTime& installVirtualTime(asio::io_context& context) {
    auto time = std::make_shared<VirtualTime>(context);
    // Throws if the context already has a source. The service shares ownership, which keeps the
    // returned reference valid after this function ends.
    asio::make_service<TimeSource>(context, time);
    return *time;
}

}  // namespace detail

Deadline now(const Executor& executor) {
    const auto* time = detail::sourceOf(executor).virtualTime();
    return time ? time->now() : Clock::now();
}

Timer::Timer(const Executor& executor, Deadline expiry)
    : executor_(executor), virtual_(detail::sourceOf(executor).virtualTime()), expiry_(expiry) {
    if (!virtual_) steady_.emplace(executor, expiry);
}

Timer::~Timer() {
    // Waits are matched by the timer's address, so none may remain once that address can be
    // reused.
    if (virtual_) virtual_->cancelTimer(this);
}

Deadline Timer::now() const { return virtual_ ? virtual_->now() : Clock::now(); }

void Timer::expiresAt(Deadline expiry) {
    expiry_ = expiry;
    if (steady_) {
        steady_->expires_at(expiry);
        return;
    }
    // Pending waits are filed under the old expiry and are ended, not moved; the next asyncWait
    // uses the new one.
    virtual_->cancelTimer(this);
}

void Timer::cancel() {
    if (steady_) {
        steady_->cancel();
        return;
    }
    virtual_->cancelTimer(this);
}

void Timer::startVirtual(std::unique_ptr<detail::WaitCompletion> completion, asio::cancellation_slot slot) {
    const auto id = virtual_->begin(this, expiry_, std::move(completion));
    // An expiry already reached has ended its wait by now; its id then matches nothing, and a
    // later cancellation does nothing.
    if (!slot.is_connected()) return;
    // The slot may outlive the context (it belongs to whoever cancels): it holds the time weakly.
    slot.assign([time = virtual_->weak_from_this(), id](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto held = time.lock()) held->cancelWait(id);
    });
}

}  // namespace platform::rt

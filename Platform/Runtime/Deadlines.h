#pragma once
// The deadlines of one task on one timer. A task that takes cancellation as a value
// (rt::cancelAsValue) bounds its steps with `bound` instead of running each step as a
// task of its own in a race with a timer: the timer waits for the earliest deadline in
// force, and when a step's deadline passes the task's pending wait is cancelled through
// the task's own cancellation, as a partial cancellation; the step ends with its
// cancelled result, `bound` gives none, and the task goes on with that cancellation
// cleared. The task's own end (its deadline, or `end`) cancels it as a terminal
// cancellation, and so does any other canceller of the task (an abort): nothing clears that.
//
// One Deadlines belongs to one task and is used from that task only (not from a task
// it spawns: their cancellation is their own). Steps nest; an outer step whose deadline
// passes cancels whatever inner step runs, and that cancellation is not cleared before
// the outer step has ended.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>

#include "Platform/Runtime/Race.h"
#include "Platform/Runtime/Runtime.h"
#include "Platform/Runtime/Timer.h"

namespace platform::rt {

class Deadlines : public std::enable_shared_from_this<Deadlines> {
public:
    enum class End { None, Expired, Stopped };

    explicit Deadlines(const Executor& executor) : timer_(executor) {}
    Deadlines(const Deadlines&) = delete;
    Deadlines& operator=(const Deadlines&) = delete;
    ~Deadlines() = default;

    // Connects the task: `interrupt` cancels its pending wait with the given type of
    // cancellation (TaskSet::interrupt, for one). Its end at `deadline` is armed from now on.
    // After `detach` the same Deadlines may serve the task's next piece of work afresh.
    void attach(std::function<void(asio::cancellation_type)> interrupt, Deadline deadline);
    // The task has finished: nothing fires any more.
    void detach();
    // Ends the task now, for good; nothing when it has ended already.
    void end() { finish(End::Stopped); }
    // How the task's own end came, if it has.
    End ended() const noexcept { return ended_; }

    // Runs `step` in the calling task until `deadline`. None when the deadline passed
    // first, or the task was cancelled meanwhile (the step was cancelled and has
    // returned); a deadline already passed, or a task already cancelled, gives none at
    // once without starting the step.
    template <typename T>
    Task<std::optional<RaceValue<T>>> bound(Task<T> step, Deadline deadline);

private:
    struct Scope {
        Deadline deadline;
        Scope* outer = nullptr;
        bool expired = false;
    };

    struct Entered {
        Entered(Deadlines& owner, Scope& entered) : deadlines(owner), scope(entered) {
            deadlines.innermost_ = &scope;
            deadlines.arm();
        }
        ~Entered() { deadlines.innermost_ = scope.outer; }
        Deadlines& deadlines;
        Scope& scope;
    };

    // The timer waits for the earliest deadline in force, or `latest` if that is earlier;
    // a later one is left to `fire`.
    void arm(Deadline latest = Deadline::max());
    void fire();
    void finish(End how);
    bool insideExpired(const Scope* scope) const noexcept;
    static bool terminal(const asio::cancellation_state& state) noexcept {
        return (state.cancelled() & asio::cancellation_type::terminal) != asio::cancellation_type::none;
    }

    static constexpr std::chrono::seconds kFirstLook{1};

    Timer timer_;
    std::function<void(asio::cancellation_type)> interrupt_;
    Deadline end_ = Deadline::max();
    Deadline armed_ = Deadline::max();  // what the pending wait is for; max when none
    Scope* innermost_ = nullptr;
    End ended_ = End::None;
};

// `step` bounded by `deadline`: through `deadlines` when the task has them, else as a
// task of its own (withDeadline).
template <typename T>
Task<std::optional<RaceValue<T>>> bound(Deadlines* deadlines, Task<T> step, Deadline deadline) {
    if (deadlines) return deadlines->bound(std::move(step), deadline);
    return withDeadline(std::move(step), deadline);
}

// ---- implementation ----

template <typename T>
Task<std::optional<RaceValue<T>>> Deadlines::bound(Task<T> step, Deadline deadline) {
    if (timer_.now() >= deadline) co_return std::nullopt;
    // A cancellation recorded before this step began would reach none of its waits.
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return std::nullopt;
    // Nothing is recorded, so nothing is lost: the task now hears partial cancellations too.
    co_await asio::this_coro::reset_cancellation_state(asio::enable_partial_cancellation());
    Scope scope{deadline, innermost_};
    std::optional<RaceValue<T>> value;
    {
        // The step may also end by a fault: the scope is left however it ends.
        const Entered entered(*this, scope);
        if constexpr (std::is_void_v<T>) {
            co_await std::move(step);
            value.emplace();
        } else {
            value.emplace(co_await std::move(step));
        }
    }
    if (!scope.expired) {
        // Cancelled otherwise meanwhile (the task's end, an outer step's deadline): none.
        if (cancelled(co_await asio::this_coro::cancellation_state)) co_return std::nullopt;
        co_return value;
    }
    // The cancellation was this step's own: the task goes on, unless a terminal one came
    // as well (its end, an abort) or an outer step's deadline has passed too.
    if (!terminal(co_await asio::this_coro::cancellation_state) && ended_ == End::None && !insideExpired(scope.outer)) {
        co_await asio::this_coro::reset_cancellation_state(asio::enable_partial_cancellation());
    }
    co_return std::nullopt;
}

}  // namespace platform::rt

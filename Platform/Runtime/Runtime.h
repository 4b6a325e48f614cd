#pragma once
// The resolver core's asynchronous run time: one single-threaded io_context per
// thread, C++20 coroutines (asio::awaitable), failures as values.
//
// Cancellation comes in two forms, chosen by each task. By default (Asio's) a
// cancelled coroutine unwinds by the operation_aborted exception at its next
// co_await; the kit's boundaries (race, TaskSet, Task, Runtime::blockOn) turn that
// into a lost branch or an Aborted outcome, never into a failure value. A task that
// calls `cancelAsValue` instead sees cancellation as values: the kit's waits return
// their "cancelled" result (a sleep false, a watch change false, a queue receive
// none, a join none or Aborted), Asio's own operations end with operation_aborted,
// and nothing is thrown; the task's loops honour those results and end by
// returning. Races and deadlines started inside such a task run their branches the
// same way. Any other exception is a fault and is captured at the boundaries.

// GCC 12 pairs Asio's coroutine frame allocation (aligned_alloc) with the frame's
// own operator delete and warns falsely once a coroutine is inlined; the pairing is
// Asio's and correct, so the warning is off for every user of the kit.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "base/expected.h"

namespace platform::rt {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
using Executor = asio::any_io_executor;
template <typename T>
using Task = asio::awaitable<T>;

// A captured exception that escaped a task: a bug, reported as Internal by the core.
using Fault = std::exception_ptr;

// True when `fault` is the operation_aborted that unwinds a cancelled coroutine.
bool isAbort(const Fault& fault) noexcept;

// `co_await cancelAsValue();` makes the calling task (the whole spawned coroutine
// chain it belongs to) take cancellation as values, as described above.
inline auto cancelAsValue() { return asio::this_coro::throw_if_cancelled(false); }

// Whether the calling task has been cancelled, for a task that takes cancellation as
// a value (one that unwinds never sees true: it is unwound instead).
asio::awaitable<bool> isCancelled();
// The same look without a coroutine of its own, for hot paths:
// `if (rt::cancelled(co_await asio::this_coro::cancellation_state)) ...`
inline bool cancelled(const asio::cancellation_state& state) noexcept {
    return state.cancelled() != asio::cancellation_type::none;
}

// Waits until the instant of the run time's clock (at once when it has passed). True
// when the instant was reached.
asio::awaitable<bool> sleepUntil(Deadline deadline);
asio::awaitable<bool> sleepFor(Clock::duration duration);

// Runs `task`; an exception other than the unwinding of a cancellation becomes a Fault value.
template <typename T>
asio::awaitable<duskway::Expected<T, Fault>> guard(asio::awaitable<T> task);

class VirtualTime;

// The clock a run time's waits read: the steady clock, or virtual time that moves only
// when a test advances it (VirtualTime.h).
enum class RuntimeClock { Steady, Virtual };

// Owns one single-threaded io_context. Not thread-safe: used on the thread that runs it,
// except `executor()` which may be handed to other threads for posting.
class Runtime {
public:
    explicit Runtime(RuntimeClock clock = RuntimeClock::Steady);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() noexcept { return *context_; }
    Executor executor() const { return context_->get_executor(); }
    // The virtual time of a run time made on it; null on the steady clock or once shut down.
    VirtualTime* virtualTime() noexcept { return virtual_; }

    // Runs the loop until `task` completes (other tasks run meanwhile) and returns its
    // result, or the fault that escaped it, or a fault when the loop stopped first. On
    // virtual time it runs only what is ready, waiting neither for the clock (which the
    // test advances) nor for other threads: a task that is not done then gives a fault.
    template <typename T>
    duskway::Expected<T, Fault> blockOn(asio::awaitable<T> task);

    // Ends the run time: runs the remaining work for at most `limit` of its clock (on
    // virtual time: advances it by `limit`, without waiting for other work), then
    // destroys the io_context and with it every coroutine frame still suspended. True
    // when all work had finished within the limit. Objects that own I/O objects of
    // this context outside coroutine frames must be gone before this is called.
    bool shutdown(Clock::duration limit);

private:
    // Marks the blocked-on task done and ends the run() that waits for it.
    void finish(bool& done) {
        done = true;
        if (task_done_ == &done) context_->stop();
    }

    std::unique_ptr<asio::io_context> context_;
    VirtualTime* virtual_ = nullptr;  // owned by the context
    bool* task_done_ = nullptr;
};

// ---- implementation ----

namespace detail {
template <typename T>
struct Slot {
    std::optional<T> value;
    void set(T v) { value.emplace(std::move(v)); }
};
template <>
struct Slot<void> {
    bool value = false;
};
}  // namespace detail

template <typename T>
asio::awaitable<duskway::Expected<T, Fault>> guard(asio::awaitable<T> task) {
    Fault fault;
    if constexpr (std::is_void_v<T>) {
        try {
            co_await std::move(task);
            co_return duskway::Expected<void, Fault>{};
        } catch (...) {
            fault = std::current_exception();
        }
    } else {
        try {
            co_return duskway::Expected<T, Fault>(co_await std::move(task));
        } catch (...) {
            fault = std::current_exception();
        }
    }
    if (isAbort(fault)) std::rethrow_exception(fault);
    co_return duskway::unexpected(fault);
}

template <typename T>
duskway::Expected<T, Fault> Runtime::blockOn(asio::awaitable<T> task) {
    bool done = false;
    Fault fault;
    detail::Slot<T> slot;
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(*context_, std::move(task), [&](Fault f) {
            fault = f;
            slot.value = true;
            finish(done);
        });
    } else {
        asio::co_spawn(*context_, std::move(task), [&](Fault f, T value) {
            fault = f;
            if (!f) slot.set(std::move(value));
            finish(done);
        });
    }
    // One run() for the whole task: the loop's per-thread recycling of handler and
    // frame memory lives only as long as the call that runs it.
    task_done_ = &done;
    if (context_->stopped()) context_->restart();
    if (!done) {
        if (virtual_) {
            context_->poll();
        } else {
            context_->run();
        }
    }
    task_done_ = nullptr;
    if (!done)
        return duskway::unexpected(
            std::make_exception_ptr(std::runtime_error("run time stopped before the task ended")));
    if (fault) return duskway::unexpected(fault);
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*slot.value);
    }
}

}  // namespace platform::rt

#pragma once
// First completion wins: `race` runs its branches together and completes with the
// result of the first branch to finish, whatever that result is (failures are
// values, so a failing branch beats a slow one). The other branches are cancelled
// and have unwound before `race` returns, so they may borrow from the caller.
// Branches start in argument order; a branch that completes while the earlier
// ones are starting wins, and branches not yet started are never run.
// A race cancelled from outside cancels every branch and, once they have ended,
// unwinds itself, unless a branch had already won: its result is then returned. In a
// task that takes cancellation as a value (rt::cancelAsValue) the branches do too,
// and a race cancelled from outside returns the result of the first branch to end;
// the caller, cancelled itself, honours its own cancellation.

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include "Platform/Runtime/Runtime.h"
#include "Platform/Runtime/Timer.h"
#include "Platform/Runtime/Wake.h"

namespace platform::rt {

template <typename T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

template <typename... Ts>
struct RaceState {
    using Result = std::variant<RaceValue<Ts>...>;
    std::array<asio::cancellation_signal, sizeof...(Ts)> signals;
    std::optional<Result> result;
    Fault fault;
    bool decided = false;
    std::size_t running = 0;
    std::shared_ptr<WaitCell> cell;

    void cancelOthers(std::size_t winner) {
        for (std::size_t i = 0; i < signals.size(); ++i) {
            if (i != winner) signals[i].emit(asio::cancellation_type::all);
        }
    }
};

template <std::size_t I, typename State, typename T>
asio::awaitable<void> raceBranch(State& state, asio::awaitable<T> task, bool unwinds) {
    if (!unwinds) co_await cancelAsValue();
    if (state.decided) co_return;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            if (state.decided) co_return;
            state.decided = true;
            state.result.emplace(std::in_place_index<I>, std::monostate{});
        } else {
            auto value = co_await std::move(task);
            if (state.decided) co_return;
            state.decided = true;
            state.result.emplace(std::in_place_index<I>, std::move(value));
        }
    } catch (...) {
        if (state.decided) co_return;
        state.decided = true;
        state.fault = std::current_exception();
    }
    state.cancelOthers(I);
}

}  // namespace detail

template <typename... Ts>
asio::awaitable<std::variant<RaceValue<Ts>...>> race(asio::awaitable<Ts>... tasks) {
    static_assert(sizeof...(Ts) >= 1);
    auto executor = co_await asio::this_coro::executor;
    const bool unwinds = co_await asio::this_coro::throw_if_cancelled();
    detail::RaceState<Ts...> state;
    state.cell = std::make_shared<detail::WaitCell>(executor);
    bool outerCancelled = false;

    // An outer cancellation reaches every branch; this frame waits for them all regardless.
    auto outer = co_await asio::this_coro::cancellation_state;
    auto slot = outer.slot();
    if (slot.is_connected()) {
        slot.assign([&state, &outerCancelled, unwinds](asio::cancellation_type) {
            if (unwinds && !state.decided) {
                // Nothing has won: no branch may win from now on, and the race unwinds.
                state.decided = true;
                outerCancelled = true;
            }
            for (auto& s : state.signals) s.emit(asio::cancellation_type::all);
        });
    }

    auto launch = [&]<std::size_t... I>(std::index_sequence<I...>, auto&&... ts) {
        (
            [&] {
                ++state.running;
                asio::co_spawn(executor, detail::raceBranch<I>(state, std::move(ts), unwinds),
                               asio::bind_cancellation_slot(state.signals[I].slot(), [&state](std::exception_ptr) {
                                   if (--state.running == 0) state.cell->wake();
                               }));
            }(),
            ...);
    };
    launch(std::index_sequence_for<Ts...>{}, std::move(tasks)...);
    // A task that takes cancellation as a value may already be cancelled when it starts
    // the race: that cancellation was recorded before the slot above existed, so the
    // branches hear of it here, once they exist.
    if (!unwinds && outer.cancelled() != asio::cancellation_type::none) {
        for (auto& s : state.signals) s.emit(asio::cancellation_type::all);
    }

    if (state.running > 0) co_await state.cell->wait(false);
    if (slot.is_connected()) slot.clear();

    if (outerCancelled) throw asio::system_error(asio::error::operation_aborted);
    if (state.fault) std::rethrow_exception(state.fault);
    co_return std::move(*state.result);
}

namespace detail {

// The state of one withDeadline, on its caller's frame: the task runs as a child of
// its own, the deadline is one timer, and the caller parks on that timer until the
// child has ended (the child's end cancels the timer).
template <typename T>
struct DeadlineState {
    DeadlineState(const Executor& executor, Deadline deadline) : timer(executor, deadline) {}
    asio::cancellation_signal signal;
    Timer timer;
    std::optional<RaceValue<T>> value;
    Fault fault;
    bool done = false;
    bool stopped = false;  // the child was cancelled: by the deadline or from outside
};

template <typename T>
asio::awaitable<void> deadlineChild(DeadlineState<T>& state, asio::awaitable<T> task, bool unwinds) {
    if (!unwinds) co_await cancelAsValue();
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        state.value.emplace();
    } else {
        state.value.emplace(co_await std::move(task));
    }
}

}  // namespace detail

// Runs `task` until the deadline. None when the deadline passed first; a deadline
// already passed gives none at once, without starting the task. The task is
// cancelled at the deadline and has ended before this returns. Cancelled from
// outside, the task is cancelled as well; once it has ended this unwinds, or, in a
// task that takes cancellation as a value, gives none (or the value, when the task
// had already finished).
template <typename T>
asio::awaitable<std::optional<RaceValue<T>>> withDeadline(asio::awaitable<T> task, Deadline deadline) {
    auto executor = co_await asio::this_coro::executor;
    if (now(executor) >= deadline) co_return std::nullopt;
    const bool unwinds = co_await asio::this_coro::throw_if_cancelled();
    auto outer = co_await asio::this_coro::cancellation_state;
    // Cancelled before it started (only a task that takes cancellation as a value gets
    // here so): nothing would pass that cancellation on, so the task is not started.
    if (!unwinds && outer.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    detail::DeadlineState<T> state(executor, deadline);
    bool outerCancelled = false;

    // Every cancellation is passed on, also after an earlier one: one that reached the
    // task between two of its waits is only recorded, and Asio's next operation does not
    // look at the record, so a later cancellation must still get through to end it.
    // Each resumption of this frame clears the slot, so the handler goes back before each wait.
    auto slot = outer.slot();
    auto listen = [&] {
        if (!slot.is_connected()) return;
        slot.assign([&state, &outerCancelled](asio::cancellation_type) {
            outerCancelled = true;
            if (state.done) return;
            state.stopped = true;
            state.signal.emit(asio::cancellation_type::all);
        });
    };
    listen();
    asio::co_spawn(executor, detail::deadlineChild(state, std::move(task), unwinds),
                   asio::bind_cancellation_slot(state.signal.slot(), [&state](Fault fault) {
                       state.fault = fault;
                       state.done = true;
                       state.timer.cancel();
                   }));
    // The waits below must not unwind before the child has ended: it borrows `state`.
    if (unwinds) co_await cancelAsValue();
    while (!state.done) {
        auto [ec] = co_await state.timer.asyncWait(
            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::experimental::as_tuple(asio::use_awaitable)));
        if (state.done) break;
        if (!ec) {
            state.stopped = true;
            state.signal.emit(asio::cancellation_type::all);
        }
        state.timer.expiresAt(Deadline::max());
        listen();
    }
    if (slot.is_connected()) slot.clear();
    if (unwinds) co_await asio::this_coro::throw_if_cancelled(true);

    if (state.fault && !(state.stopped && isAbort(state.fault))) std::rethrow_exception(state.fault);
    if (outerCancelled && unwinds && (state.stopped || !state.value))
        throw asio::system_error(asio::error::operation_aborted);
    if (state.stopped) co_return std::nullopt;
    co_return std::move(state.value);
}

}  // namespace platform::rt

#pragma once
// First completion wins: `race` runs its branches together and completes with the
// result of the first branch to finish, whatever that result is (failures are
// values, so a failing branch beats a slow one). The other branches are cancelled
// and have unwound before `race` returns, so they may borrow from the caller.
// Branches start in argument order; a branch that completes while the earlier
// ones are starting wins, and branches not yet started are never run.
// A race cancelled from outside cancels every branch and, once they have unwound,
// unwinds itself, unless a branch had already won: its result is then returned.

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
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include "Platform/Runtime/Runtime.h"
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
asio::awaitable<void> raceBranch(State& state, asio::awaitable<T> task) {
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
    detail::RaceState<Ts...> state;
    state.cell = std::make_shared<detail::WaitCell>(executor);
    bool outerCancelled = false;

    // An outer cancellation reaches every branch; this frame waits for them all regardless.
    auto outer = co_await asio::this_coro::cancellation_state;
    auto slot = outer.slot();
    if (slot.is_connected()) {
        slot.assign([&state, &outerCancelled](asio::cancellation_type) {
            if (!state.decided) {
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
                asio::co_spawn(executor, detail::raceBranch<I>(state, std::move(ts)),
                               asio::bind_cancellation_slot(state.signals[I].slot(), [&state](std::exception_ptr) {
                                   if (--state.running == 0) state.cell->wake();
                               }));
            }(),
            ...);
    };
    launch(std::index_sequence_for<Ts...>{}, std::move(tasks)...);

    if (state.running > 0) co_await state.cell->wait(false);
    if (slot.is_connected()) slot.clear();

    if (outerCancelled) throw asio::system_error(asio::error::operation_aborted);
    if (state.fault) std::rethrow_exception(state.fault);
    co_return std::move(*state.result);
}

// Runs `task` until the deadline. None when the deadline passed first; a deadline
// already passed gives none at once, without starting the task.
template <typename T>
asio::awaitable<std::optional<RaceValue<T>>> withDeadline(asio::awaitable<T> task, Deadline deadline) {
    if (Clock::now() >= deadline) co_return std::nullopt;
    auto outcome = co_await race(std::move(task), sleepUntil(deadline));
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::optional<RaceValue<T>>(std::move(std::get<0>(outcome)));
}

}  // namespace platform::rt

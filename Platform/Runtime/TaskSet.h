#pragma once
// Tasks on one single-threaded run time. A TaskSet spawns tasks under an
// identity it hands out, can abort them all, and joins them one at a time in the
// order they finished, with each task's identity and outcome: its value, the fault
// that escaped it, or Aborted (also for a task that takes cancellation as a value and
// returns once the abort reached it). A TaskSet and its handles are used on the thread
// of their executor only.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "Platform/Runtime/Race.h"
#include "Platform/Runtime/Runtime.h"
#include "Platform/Runtime/Wake.h"

namespace platform::rt {

// The task was aborted before it finished.
struct Aborted {
    bool operator==(const Aborted&) const = default;
};

template <typename T>
using Outcome = std::variant<RaceValue<T>, Fault, Aborted>;

template <typename T>
struct Joined {
    std::uint64_t id = 0;
    Outcome<T> outcome;
};

namespace detail {

struct TaskEntry {
    asio::cancellation_signal signal;
    bool abortRequested = false;
    bool returned = false;  // the task's body has ended; an abort can no longer reach it
    void abort() {
        if (abortRequested || returned) return;
        abortRequested = true;
        signal.emit(asio::cancellation_type::terminal);
    }
};

template <typename T>
asio::awaitable<std::optional<RaceValue<T>>> asOptional(asio::awaitable<T> task, TaskEntry* entry) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        entry->returned = true;
        co_return std::monostate{};
    } else {
        auto value = co_await std::move(task);
        entry->returned = true;
        co_return std::optional<RaceValue<T>>(std::move(value));
    }
}

template <typename T>
Outcome<T> outcomeOf(const TaskEntry& entry, Fault fault, std::optional<RaceValue<T>> value) {
    if (fault) {
        if (entry.abortRequested && isAbort(fault)) return Aborted{};
        return fault;
    }
    if (entry.abortRequested) return Aborted{};
    return std::move(*value);
}

// Spawns `task` under `entry`'s cancellation; `done` gets the outcome. The entry is
// released after the task's own machinery has let go of it.
template <typename T, typename Done>
void launch(const Executor& executor, std::unique_ptr<TaskEntry>& slot, asio::awaitable<T> task, Done done) {
    TaskEntry* entry = slot.get();
    asio::co_spawn(
        executor, asOptional(std::move(task), entry),
        asio::bind_cancellation_slot(entry->signal.slot(), [entry, done = std::move(done)](
                                                               Fault fault, std::optional<RaceValue<T>> value) mutable {
            done(outcomeOf<T>(*entry, fault, std::move(value)));
        }));
}

template <typename T>
struct TaskSetState {
    Executor executor;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::unique_ptr<TaskEntry>> running;
    // Entries of finished tasks, whose machinery may still hold them while their
    // completion runs; the next spawn frees them, which no completion runs inline.
    // Once the set is gone nothing spawns, and each entry is freed by a post instead.
    std::vector<std::unique_ptr<TaskEntry>> retired;
    bool open = true;
    std::deque<Joined<T>> finished;
    std::weak_ptr<Wakeable> joiner;
};

}  // namespace detail

template <typename T>
class TaskSet {
public:
    explicit TaskSet(Executor executor) : state_(std::make_shared<detail::TaskSetState<T>>()) {
        state_->executor = std::move(executor);
    }
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;
    // Aborts whatever still runs; those tasks unwind on their own afterwards.
    ~TaskSet() {
        state_->open = false;
        abortAll();
    }

    // Starts `task` and returns its identity (counted from 1, never reused).
    std::uint64_t spawn(asio::awaitable<T> task) {
        state_->retired.clear();
        const auto id = state_->nextId++;
        auto& slot = state_->running[id];
        slot = std::make_unique<detail::TaskEntry>();
        detail::launch<T>(state_->executor, slot, std::move(task), [state = state_, id](Outcome<T> outcome) {
            auto it = state->running.find(id);
            if (it != state->running.end()) {
                if (state->open) {
                    state->retired.push_back(std::move(it->second));
                } else {
                    asio::post(state->executor, [entry = std::move(it->second)] {});
                }
                state->running.erase(it);
            }
            state->finished.push_back(Joined<T>{id, std::move(outcome)});
            if (auto cell = state->joiner.lock()) cell->wake();
        });
        return id;
    }

    // The next finished task, if one has finished and not been joined.
    std::optional<Joined<T>> tryJoinNext() {
        if (state_->finished.empty()) return std::nullopt;
        auto joined = std::move(state_->finished.front());
        state_->finished.pop_front();
        return joined;
    }

    // Waits for the next task to finish; none when the set holds no task at all, or
    // (for a task that takes cancellation as a value) when the wait is cancelled.
    asio::awaitable<std::optional<Joined<T>>> joinNext() {
        const bool unwinds = co_await asio::this_coro::throw_if_cancelled();
        std::shared_ptr<detail::WaitCell> cell;
        for (;;) {
            if (detail::stopHere(co_await asio::this_coro::cancellation_state, unwinds)) co_return std::nullopt;
            if (auto joined = tryJoinNext()) co_return joined;
            if (state_->running.empty()) co_return std::nullopt;
            if (!cell) cell = std::make_shared<detail::WaitCell>(state_->executor);
            state_->joiner = cell;
            co_await cell->wait();
        }
    }

    // Wakes `target` (on this set's thread) when the next task finishes; replaces the
    // waiter `joinNext` or an earlier call set.
    void wakeOnFinish(const std::shared_ptr<detail::Wakeable>& target) { state_->joiner = target; }

    // Requests the abort of every running task. Each is then joined as Aborted,
    // unless it finished before the abort reached it.
    void abortAll() {
        for (auto& [id, entry] : state_->running) entry->abort();
    }
    // Cancels one running task without aborting it: a task that takes cancellation as
    // a value ends with a value of its own, which is then its outcome. False when the
    // task is not running or has already returned. A partial cancellation reaches only
    // a task that listens for it.
    bool interrupt(std::uint64_t id, asio::cancellation_type type = asio::cancellation_type::terminal) {
        auto it = state_->running.find(id);
        if (it == state_->running.end() || it->second->returned) return false;
        it->second->signal.emit(type);
        return true;
    }
    // Aborts one task; false when it is not running.
    bool abort(std::uint64_t id) {
        auto it = state_->running.find(id);
        if (it == state_->running.end()) return false;
        it->second->abort();
        return true;
    }

    // Tasks running or finished and not yet joined.
    std::size_t size() const { return state_->running.size() + state_->finished.size(); }
    bool empty() const { return size() == 0; }

private:
    std::shared_ptr<detail::TaskSetState<T>> state_;
};

// A single spawned task. Dropping the handle leaves the task running.
class TaskHandle {
public:
    TaskHandle() = default;
    void abort() {
        if (state_ && state_->entry) state_->entry->abort();
    }
    bool isFinished() const { return state_ && state_->outcome.has_value(); }
    // Waits for the task to end and gives its outcome; Aborted when the wait itself is
    // cancelled in a task that takes cancellation as a value.
    asio::awaitable<Outcome<void>> join();

    friend TaskHandle spawn(const Executor& executor, asio::awaitable<void> task);

private:
    struct State {
        Executor executor;
        std::unique_ptr<detail::TaskEntry> entry;
        std::optional<Outcome<void>> outcome;
        std::weak_ptr<detail::WaitCell> joiner;
    };
    std::shared_ptr<State> state_;
};

// Starts `task` on `executor`; its faults are captured, never thrown out of the loop.
TaskHandle spawn(const Executor& executor, asio::awaitable<void> task);

}  // namespace platform::rt

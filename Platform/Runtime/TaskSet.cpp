/*
 * Runs a coroutine detached from its caller and lets a holder of the handle await its outcome
 * through shared state.
 */
#include "Platform/Runtime/TaskSet.h"

namespace platform::rt {

TaskHandle spawn(const Executor& executor, asio::awaitable<void> task) {
    TaskHandle handle;
    handle.state_ = std::make_shared<TaskHandle::State>();
    handle.state_->executor = executor;
    handle.state_->entry = std::make_unique<detail::TaskEntry>();
    detail::launch<void>(executor, handle.state_->entry, std::move(task),
                         [state = handle.state_](Outcome<void> outcome) {
                             state->outcome = std::move(outcome);
                             // This runs in the completion bound to the entry's own signal, so a
                             // later loop turn frees the entry. Moving it out leaves null behind,
                             // which turns a later abort() into a no-op.
                             asio::post(state->executor, [entry = std::move(state->entry)] {});
                             if (auto cell = state->joiner.lock()) cell->wake();
                         });
    return handle;
}

asio::awaitable<Outcome<void>> TaskHandle::join() {
    const bool unwinds = co_await asio::this_coro::throw_if_cancelled();
    auto cell = std::make_shared<detail::WaitCell>(state_->executor);
    // A wake only prompts another look: the stored outcome alone ends the loop normally.
    while (!state_->outcome) {
        if (detail::stopHere(co_await asio::this_coro::cancellation_state, unwinds)) co_return Aborted{};
        state_->joiner = cell;
        co_await cell->wait();
    }
    co_return *state_->outcome;
}

}  // namespace platform::rt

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
                             asio::post(state->executor, [entry = std::move(state->entry)] {});
                             if (auto cell = state->joiner.lock()) cell->wake();
                         });
    return handle;
}

asio::awaitable<Outcome<void>> TaskHandle::join() {
    auto cell = std::make_shared<detail::WaitCell>(state_->executor);
    while (!state_->outcome) {
        state_->joiner = cell;
        co_await cell->wait();
        co_await detail::unwindIfCancelled();
    }
    co_return *state_->outcome;
}

}  // namespace platform::rt

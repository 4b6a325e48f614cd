#pragma once
// Runs one coroutine on a test's io_context until it completes or a time limit passes.
// A coroutine still pending at the limit stays in the context and may complete in a
// later run, so what it completes into lives on the heap, never in this frame.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace duskway::test {

template <typename T>
std::optional<T> runUntilDone(asio::io_context& context, asio::awaitable<T> task,
                              std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    struct Outcome {
        std::optional<T> result;
        std::exception_ptr failure;
        bool done = false;
    };
    auto outcome = std::make_shared<Outcome>();
    asio::co_spawn(context, std::move(task), [outcome](std::exception_ptr error, T value) {
        outcome->failure = error;
        if (!error) outcome->result.emplace(std::move(value));
        outcome->done = true;
    });
    auto deadline = std::chrono::steady_clock::now() + limit;
    context.restart();
    while (!outcome->done && std::chrono::steady_clock::now() < deadline) {
        context.run_one_until(deadline);
    }
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    return std::move(outcome->result);
}

}  // namespace duskway::test

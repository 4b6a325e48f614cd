#pragma once
// Runs one coroutine on a test's io_context until it completes or a time limit passes.

#include <chrono>
#include <exception>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace duskway::test {

template <typename T>
std::optional<T> runUntilDone(asio::io_context& context, asio::awaitable<T> task,
                              std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(context, std::move(task), [&](std::exception_ptr error, T value) {
        failure = error;
        if (!error) result.emplace(std::move(value));
        done = true;
    });
    auto deadline = std::chrono::steady_clock::now() + limit;
    context.restart();
    while (!done && std::chrono::steady_clock::now() < deadline) {
        context.run_one_until(deadline);
    }
    if (failure) std::rethrow_exception(failure);
    return result;
}

}  // namespace duskway::test

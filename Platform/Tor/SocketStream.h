#pragma once
// A tor::AsyncStream over an Asio stream socket (a Unix socket to the daemon's SOCKS
// port, or a TCP socket in the test fakes).

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "src/tor_streams.h"

namespace duskway::torclient {

template <typename Socket>
class SocketStream final : public tor::AsyncStream {
public:
    explicit SocketStream(Socket socket) : socket_(std::move(socket)) {}
    ~SocketStream() override { close(); }

    asio::awaitable<Expected<std::size_t, std::error_code>> readSome(std::span<std::uint8_t> buffer) override {
        if (buffer.empty()) co_return std::size_t{0};
        auto [error, count] =
            co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), asio::experimental::as_tuple(asio::use_awaitable));
        if (error == asio::error::eof) co_return std::size_t{0};
        if (error) co_return unexpected(std::error_code(error));
        co_return count;
    }

    asio::awaitable<Expected<void, std::error_code>> writeAll(std::span<const std::uint8_t> bytes) override {
        auto [error, count] =
            co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), asio::experimental::as_tuple(asio::use_awaitable));
        (void)count;
        if (error) co_return unexpected(std::error_code(error));
        co_return Expected<void, std::error_code>{};
    }

    asio::awaitable<Expected<void, std::error_code>> flush() override { co_return Expected<void, std::error_code>{}; }

    void close() noexcept override {
        std::error_code ignored;
        socket_.close(ignored);
    }

private:
    Socket socket_;
};

}  // namespace duskway::torclient

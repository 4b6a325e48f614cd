#pragma once
// A platform::rt::AsyncStream over an Asio stream socket (a Unix socket to the daemon's SOCKS
// port, or a TCP socket in the test fakes). Writes are gathered until flush() (or
// the next read, or 16 KiB): a DNS message written as length and body then leaves
// in one piece, so tor packs it into one cell instead of two, and a lone second
// cell can never wait behind the first for the peer's delayed acknowledgement.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "Platform/Runtime/AsyncStream.h"

namespace duskway::torclient {

template <typename Socket>
class SocketStream final : public platform::rt::AsyncStream {
public:
    static constexpr std::size_t kGatherLimit = 16 * 1024;
    static constexpr std::size_t kFirstGather = 512;

    explicit SocketStream(Socket socket) : socket_(std::move(socket)) {}
    ~SocketStream() override { close(); }

    asio::awaitable<Expected<std::size_t, std::error_code>> readSome(std::span<std::uint8_t> buffer) override {
        // A reader waits for an answer to what it wrote: that must be on its way first.
        if (!pending_.empty()) {
            if (auto flushed = co_await flush(); !flushed) co_return unexpected(flushed.error());
        }
        if (buffer.empty()) co_return std::size_t{0};
        auto [error, count] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                               asio::experimental::as_tuple(asio::use_awaitable));
        if (error == asio::error::eof) co_return std::size_t{0};
        if (error) co_return unexpected(std::error_code(error));
        co_return count;
    }

    asio::awaitable<Expected<void, std::error_code>> writeAll(std::span<const std::uint8_t> bytes) override {
        // A length and a message gathered in one buffer from the start, not regrown for the second.
        if (pending_.capacity() == 0) pending_.reserve(std::max(bytes.size(), kFirstGather));
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        if (pending_.size() >= kGatherLimit) co_return co_await flush();
        co_return Expected<void, std::error_code>{};
    }

    asio::awaitable<Expected<void, std::error_code>> flush() override {
        if (pending_.empty()) co_return Expected<void, std::error_code>{};
        std::vector<std::uint8_t> bytes;
        bytes.swap(pending_);
        auto [error, count] =
            co_await asio::async_write(socket_, asio::buffer(bytes), asio::experimental::as_tuple(asio::use_awaitable));
        (void)count;
        if (error) co_return unexpected(std::error_code(error));
        co_return Expected<void, std::error_code>{};
    }

    void close() noexcept override {
        std::error_code ignored;
        socket_.close(ignored);
        pending_.clear();
    }

private:
    Socket socket_;
    std::vector<std::uint8_t> pending_;
};

}  // namespace duskway::torclient

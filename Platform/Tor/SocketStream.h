#pragma once
// A platform::rt::AsyncStream over an Asio stream socket (a Unix socket to the daemon's SOCKS
// port, or a TCP socket in the test fakes). Writes are gathered until flush() (or
// the next read, or 16 KiB): a DNS message written as length and body then leaves
// in one piece, so tor packs it into one cell instead of two, and a lone second
// cell can never wait behind the first for the peer's delayed acknowledgement.
// A small read (a SOCKS reply, a message's length) takes whatever has arrived,
// up to kReadAhead bytes, and serves the reads after it from there: tor's
// replies and an answer behind its length then cost a receive where they
// arrived together, not one each.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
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
    // Reads of this size or more go straight to the caller's buffer.
    static constexpr std::size_t kReadAhead = 512;

    explicit SocketStream(Socket socket) : socket_(std::move(socket)) {}
    ~SocketStream() override { close(); }

    asio::awaitable<Expected<std::size_t, std::error_code>> readSome(std::span<std::uint8_t> buffer) override {
        // A reader waits for an answer to what it wrote: that must be on its way first.
        if (!pending_.empty()) {
            if (auto flushed = co_await flush(); !flushed) co_return unexpected(flushed.error());
        }
        if (buffer.empty()) co_return std::size_t{0};
        if (aheadBegin_ == aheadEnd_ && buffer.size() < kReadAhead) {
            auto filled = co_await receive(std::span(ahead_));
            if (!filled || *filled == 0) co_return filled;
            aheadBegin_ = 0;
            aheadEnd_ = *filled;
        }
        if (aheadBegin_ == aheadEnd_) co_return co_await receive(buffer);
        const auto count = std::min(buffer.size(), aheadEnd_ - aheadBegin_);
        std::memcpy(buffer.data(), ahead_.data() + aheadBegin_, count);
        aheadBegin_ += count;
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
        aheadBegin_ = aheadEnd_ = 0;
    }

private:
    // One receive into `into`: its count, 0 at the stream's end.
    asio::awaitable<Expected<std::size_t, std::error_code>> receive(std::span<std::uint8_t> into) {
        auto [error, count] = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()),
                                                               asio::experimental::as_tuple(asio::use_awaitable));
        if (error == asio::error::eof) co_return std::size_t{0};
        if (error) co_return unexpected(std::error_code(error));
        co_return count;
    }

    Socket socket_;
    std::vector<std::uint8_t> pending_;
    // What a small read received beyond what it asked for: [aheadBegin_, aheadEnd_).
    std::array<std::uint8_t, kReadAhead> ahead_{};
    std::size_t aheadBegin_ = 0;
    std::size_t aheadEnd_ = 0;
};

}  // namespace duskway::torclient

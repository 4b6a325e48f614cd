/*
 * Adapts an Asio TCP socket to the byte-stream interface, returning each operation's error code as
 * a value.
 */
#include "Platform/Runtime/TcpStream.h"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace platform::rt {
namespace {
constexpr auto asValues = asio::experimental::as_tuple(asio::use_awaitable);
}

asio::awaitable<duskway::Expected<std::unique_ptr<TcpStream>, std::error_code>> TcpStream::connect(
    asio::ip::tcp::endpoint endpoint) {
    // The socket starts closed; async_connect opens it for the endpoint's protocol, and an early
    // return closes it again.
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(endpoint, asValues);
    if (ec) co_return duskway::unexpected(std::error_code(ec));
    co_return std::make_unique<TcpStream>(std::move(socket));
}

asio::awaitable<duskway::Expected<std::size_t, std::error_code>> TcpStream::readSome(std::span<std::uint8_t> buffer) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), asValues);
    // End of stream is a success of zero bytes. An empty buffer also reads as zero, so callers
    // cannot tell the two apart.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return duskway::unexpected(std::error_code(ec));
    co_return n;
}

asio::awaitable<duskway::Expected<void, std::error_code>> TcpStream::writeAll(std::span<const std::uint8_t> bytes) {
    // Repeats partial writes until everything is sent or an error occurs; the caller's bytes must
    // stay alive until then.
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), asValues);
    if (ec) co_return duskway::unexpected(std::error_code(ec));
    co_return duskway::Expected<void, std::error_code>{};
}

asio::awaitable<duskway::Expected<void, std::error_code>> TcpStream::flush() {
    // This class buffers nothing, so there is nothing to push out.
    co_return duskway::Expected<void, std::error_code>{};
}

void TcpStream::close() noexcept {
    // The error_code overload does not throw, and closing twice is harmless, as the destructor
    // closes again.
    std::error_code ignored;
    socket_.close(ignored);
}

}  // namespace platform::rt

#pragma once
// A connected TCP socket as the byte stream the wire exchanges speak over, so
// that one exchange serves Tor streams and direct TCP upstreams alike.

#include <memory>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "Platform/Runtime/AsyncStream.h"
#include "base/expected.h"

namespace platform::rt {

class TcpStream final : public AsyncStream {
public:
    explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
    ~TcpStream() override { close(); }

    // Connects a fresh socket of the endpoint's family. Not bounded by itself:
    // callers race it against their deadline.
    static asio::awaitable<duskway::Expected<std::unique_ptr<TcpStream>, std::error_code>> connect(
        asio::ip::tcp::endpoint endpoint);

    asio::awaitable<duskway::Expected<std::size_t, std::error_code>> readSome(std::span<std::uint8_t> buffer) override;
    asio::awaitable<duskway::Expected<void, std::error_code>> writeAll(std::span<const std::uint8_t> bytes) override;
    asio::awaitable<duskway::Expected<void, std::error_code>> flush() override;
    void close() noexcept override;

    asio::ip::tcp::socket& socket() noexcept { return socket_; }

private:
    asio::ip::tcp::socket socket_;
};

}  // namespace platform::rt

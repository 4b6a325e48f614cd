#pragma once
// The byte stream that DNS exchanges speak over: a Tor stream, a SOCKS socket or a
// direct TCP connection. Every operation is an Asio coroutine on the caller's
// single-threaded run time; failures are values.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>

#include <asio/awaitable.hpp>

#include "base/expected.h"

namespace platform::rt {

// A bidirectional asynchronous byte stream that can be moved between tasks.
// Operations are not bounded by themselves: callers race them against their deadline
// (cancelling an operation, or closing the stream, ends it with an error).
class AsyncStream {
public:
    virtual ~AsyncStream() = default;

    // Reads at least one byte into `buffer`; 0 bytes means the peer ended the stream.
    virtual asio::awaitable<duskway::Expected<std::size_t, std::error_code>> readSome(
        std::span<std::uint8_t> buffer) = 0;
    // Writes every byte of `bytes`.
    virtual asio::awaitable<duskway::Expected<void, std::error_code>> writeAll(std::span<const std::uint8_t> bytes) = 0;
    // Pushes buffered bytes to the peer (a no-op for unbuffered sockets).
    virtual asio::awaitable<duskway::Expected<void, std::error_code>> flush() = 0;
    // Ends the stream at once; pending operations complete with an error.
    virtual void close() noexcept = 0;
};

using AsyncStreamPtr = std::unique_ptr<AsyncStream>;

}  // namespace platform::rt

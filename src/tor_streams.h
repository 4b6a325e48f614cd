#pragma once
// The stream contract between the resolver core and whatever opens Tor streams:
// the Tor client layer, or an opener a caller injects. Every operation is an
// Asio coroutine on the caller's single-threaded run time; failures are values.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>

#include "src/error.h"
#include "src/support/expected.h"

namespace duskway::tor {

using Deadline = std::chrono::steady_clock::time_point;

// A bidirectional asynchronous byte stream that can be moved between tasks.
// Operations are not bounded by themselves: callers race them against their deadline
// (cancelling an operation, or closing the stream, ends it with an error).
class AsyncStream {
public:
    virtual ~AsyncStream() = default;

    // Reads at least one byte into `buffer`; 0 bytes means the peer ended the stream.
    virtual asio::awaitable<Expected<std::size_t, std::error_code>> readSome(std::span<std::uint8_t> buffer) = 0;
    // Writes every byte of `bytes`.
    virtual asio::awaitable<Expected<void, std::error_code>> writeAll(std::span<const std::uint8_t> bytes) = 0;
    // Pushes buffered bytes to the peer (a no-op for unbuffered sockets).
    virtual asio::awaitable<Expected<void, std::error_code>> flush() = 0;
    // Ends the stream at once; pending operations complete with an error.
    virtual void close() noexcept = 0;
};

using AsyncStreamPtr = std::unique_ptr<AsyncStream>;

// Opens anonymised streams to "host:port" targets (as TorUpstream::authority forms them).
class TorStreams {
public:
    virtual ~TorStreams() = default;
    virtual asio::awaitable<error::Result<AsyncStreamPtr>> connect(std::string target, Deadline deadline) = 0;
};

}  // namespace duskway::tor

#pragma once
// The stream contract between the resolver core and whatever opens Tor streams:
// the Tor client layer, or an opener a caller injects.

#include <chrono>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "Platform/Runtime/AsyncStream.h"
#include "src/error.h"

namespace duskway::tor {

using Deadline = std::chrono::steady_clock::time_point;

// The stream type lives in the run-time layer, which the Tor client layer shares.
using platform::rt::AsyncStream;
using platform::rt::AsyncStreamPtr;

// Opens anonymised streams to "host:port" targets (as TorUpstream::authority forms them).
class TorStreams {
public:
    virtual ~TorStreams() = default;
    virtual asio::awaitable<error::Result<AsyncStreamPtr>> connect(std::string target, Deadline deadline) = 0;
};

}  // namespace duskway::tor

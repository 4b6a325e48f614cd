#pragma once
// Scripted DNS servers on loopback for tests of the wire exchanges: a TCP server
// that takes one connection and one framed query, and a UDP server that answers
// each datagram, both driven by a script coroutine. They run on the test's own
// run time; destroy them before it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "Platform/Runtime/TaskSet.h"
#include "base/net.h"

namespace duskway::testing {

using Bytes = std::vector<std::uint8_t>;

// A response to `query`: its id (or `id`), opcode, RD and questions; QR and RA set;
// one A record 127.0.0.2 per question; TC as asked.
Bytes answerTo(std::span<const std::uint8_t> query, std::optional<std::uint16_t> id = std::nullopt,
               bool truncated = false);

// The two-byte big-endian length, then the message.
Bytes framed(std::span<const std::uint8_t> message);

asio::ip::address loopbackV4();
asio::ip::address loopbackV6();

class ScriptedTcpServer {
public:
    // Runs after the query has been read; the socket stays open until the script returns.
    using Script = std::function<asio::awaitable<void>(asio::ip::tcp::socket&, Bytes query)>;

    ScriptedTcpServer(const asio::any_io_executor& executor, Script script, asio::ip::address bind = loopbackV4());
    ~ScriptedTcpServer();

    net::SocketAddress address() const;
    asio::ip::tcp::endpoint endpoint() const;
    // The framed query it read, once it has read one.
    std::optional<Bytes> query() const;

    // Answers the query.
    static Script answer();
    // Answers with another id, then with the right one on the same stream.
    static Script wrongIdThenRight();
    // Announces a frame of `length` bytes and sends nothing more.
    static Script announce(std::uint16_t length);
    // Sends these bytes as they are.
    static Script raw(Bytes bytes);
    // Never answers.
    static Script hang();
    // Closes the connection without answering.
    static Script close();

private:
    struct State;
    std::shared_ptr<State> state_;
    platform::rt::TaskHandle task_;
};

class ScriptedUdpServer {
public:
    // Runs for each datagram received, in order.
    using Script =
        std::function<asio::awaitable<void>(asio::ip::udp::socket&, asio::ip::udp::endpoint peer, Bytes query)>;

    ScriptedUdpServer(const asio::any_io_executor& executor, Script script, asio::ip::address bind = loopbackV4());
    ~ScriptedUdpServer();

    net::SocketAddress address() const;
    std::size_t received() const;

    static Script answer();
    static Script truncatedAnswer();
    // One datagram with another id, then the right answer.
    static Script wrongIdThenRight();
    // Only datagrams with other ids.
    static Script wrongIdsOnly();
    static Script silent();

private:
    struct State;
    std::shared_ptr<State> state_;
    platform::rt::TaskHandle task_;
};

// A loopback UDP port that nothing listens on (bound, then released).
net::SocketAddress unusedUdpPort(const asio::any_io_executor& executor, asio::ip::address bind = loopbackV4());

}  // namespace duskway::testing

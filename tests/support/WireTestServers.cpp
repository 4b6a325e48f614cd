/*
 * Runs small DNS servers inside a test, on the executor it hands in. Each server spawns one
 * coroutine that takes in a query, notes it in a shared state and passes it to a script, which
 * decides what goes back. The TCP server serves a single connection with a single query; the UDP
 * server loops over datagrams. The states carry no lock, so the getters belong on the thread that
 * runs the executor.
 */
#include "tests/support/WireTestServers.h"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "Platform/DNS/Message.h"
#include "Platform/Runtime/Runtime.h"

namespace duskway::testing {
namespace {

// Errors come back as the first element of a tuple instead of being thrown, so a coroutine here
// can end quietly with co_return.
constexpr auto asValues = asio::experimental::as_tuple(asio::use_awaitable);

net::SocketAddress toSocketAddress(const asio::ip::address& a, std::uint16_t port) {
    if (a.is_v4()) return {net::IpAddress::v4(a.to_v4().to_bytes()), port};
    return {net::IpAddress::v6(a.to_v6().to_bytes()), port};
}

// The result is dropped: a client that has already hung up must not end a script with an
// exception.
asio::awaitable<void> sendAll(asio::ip::tcp::socket& socket, const Bytes& bytes) {
    co_await asio::async_write(socket, asio::buffer(bytes), asValues);
}

}  // namespace

Bytes answerTo(std::span<const std::uint8_t> query, std::optional<std::uint16_t> id, bool truncated) {
    auto request = platform::dns::decode(query);
    platform::dns::Message reply;
    if (request) reply = *request;
    reply.response = true;
    reply.recursionAvailable = true;
    reply.truncated = truncated;
    if (id) reply.id = *id;
    // The reply began as a copy of the query, so records the query carried would otherwise be
    // echoed.
    reply.answers.clear();
    reply.authority.clear();
    reply.additional.clear();
    for (const auto& q : reply.questions) {
        reply.answers.push_back(platform::dns::Record{q.name, platform::dns::RecordType{1},
                                                      platform::dns::RecordClass{1}, 60, Bytes{127, 0, 0, 2}});
    }
    return *platform::dns::encode(reply);
}

Bytes framed(std::span<const std::uint8_t> message) {
    // Sized once and copied into: GCC 12 at -O2 misreads an insert behind a two-byte
    // initializer list as a copy out of bounds (GCC bug 107852).
    Bytes out(2 + message.size());
    // High byte first: a message of 300 bytes gets the prefix 0x01 0x2C. Two bytes can express
    // 65535 at most.
    out[0] = static_cast<std::uint8_t>(message.size() >> 8);
    out[1] = static_cast<std::uint8_t>(message.size());
    std::copy(message.begin(), message.end(), out.begin() + 2);
    return out;
}

asio::ip::address loopbackV4() { return asio::ip::address_v4::loopback(); }
asio::ip::address loopbackV6() { return asio::ip::address_v6::loopback(); }

// Owned by the server and its coroutine together, so the acceptor stays valid for as long as the
// coroutine's frame exists.
struct ScriptedTcpServer::State {
    // Port 0 lets the system choose a free one, which endpoint() reads back. The acceptor listens
    // from here on, so a client may connect before the coroutine has first run.
    explicit State(const asio::any_io_executor& executor, asio::ip::address bind) : acceptor(executor, {bind, 0}) {}
    asio::ip::tcp::acceptor acceptor;
    std::optional<Bytes> query;
};

ScriptedTcpServer::ScriptedTcpServer(const asio::any_io_executor& executor, Script serverScript, asio::ip::address bind)
    : state_(std::make_shared<State>(executor, bind)) {
    // State and script are passed as parameters, which the coroutine frame keeps. Captures would
    // live in the lambda object, which is gone after this statement.
    task_ = platform::rt::spawn(executor, [](std::shared_ptr<State> state, Script script) -> asio::awaitable<void> {
        auto [acceptError, socket] = co_await state->acceptor.async_accept(asValues);
        if (acceptError) co_return;
        std::uint8_t prefix[2];
        auto [e1, n1] = co_await asio::async_read(socket, asio::buffer(prefix), asValues);
        if (e1) co_return;
        Bytes query((std::size_t{prefix[0]} << 8) | prefix[1]);
        auto [e2, n2] = co_await asio::async_read(socket, asio::buffer(query), asValues);
        if (e2) co_return;
        // Stored before the script runs, so that query() can give it while the script still holds
        // the connection open.
        state->query = query;
        co_await script(socket, std::move(query));
    }(state_, std::move(serverScript)));
}

// The coroutine has its own reference to the state, so releasing state_ alone would not end it.
ScriptedTcpServer::~ScriptedTcpServer() { task_.abort(); }

asio::ip::tcp::endpoint ScriptedTcpServer::endpoint() const { return state_->acceptor.local_endpoint(); }
net::SocketAddress ScriptedTcpServer::address() const {
    auto e = endpoint();
    return toSocketAddress(e.address(), e.port());
}
std::optional<Bytes> ScriptedTcpServer::query() const { return state_->query; }

ScriptedTcpServer::Script ScriptedTcpServer::answer() {
    return [](asio::ip::tcp::socket& s, Bytes q) -> asio::awaitable<void> {
        co_await sendAll(s, framed(answerTo(q)));
        // Returning would destroy the socket and close the connection; the wait keeps it open
        // after the answer.
        co_await platform::rt::sleepFor(std::chrono::hours(1));
    };
}

ScriptedTcpServer::Script ScriptedTcpServer::wrongIdThenRight() {
    return [](asio::ip::tcp::socket& s, Bytes q) -> asio::awaitable<void> {
        const std::uint16_t id = static_cast<std::uint16_t>((q[0] << 8) | q[1]);
        // The id wraps in 16 bits, 0xFFFF becoming 0, and so still differs. Both replies go out in
        // one write, so the client may receive them together and has to split them by their
        // prefixes.
        auto both = framed(answerTo(q, static_cast<std::uint16_t>(id + 1)));
        auto right = framed(answerTo(q));
        both.insert(both.end(), right.begin(), right.end());
        co_await sendAll(s, both);
        co_await platform::rt::sleepFor(std::chrono::hours(1));
    };
}

// Sends a length and no message after it: for 300 the client gets 0x01 0x2C and then waits.
ScriptedTcpServer::Script ScriptedTcpServer::announce(std::uint16_t length) {
    return raw(Bytes{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
}

ScriptedTcpServer::Script ScriptedTcpServer::raw(Bytes bytes) {
    // `bytes` lives in the lambda, not in the coroutine frame, so the Script object must outlast
    // the call; the server's coroutine keeps it as a parameter.
    return [bytes](asio::ip::tcp::socket& s, Bytes) -> asio::awaitable<void> {
        co_await sendAll(s, bytes);
        co_await platform::rt::sleepFor(std::chrono::hours(1));
    };
}

ScriptedTcpServer::Script ScriptedTcpServer::hang() {
    return [](asio::ip::tcp::socket&, Bytes) -> asio::awaitable<void> {
        co_await platform::rt::sleepFor(std::chrono::hours(1));
    };
}

ScriptedTcpServer::Script ScriptedTcpServer::close() {
    return [](asio::ip::tcp::socket& s, Bytes) -> asio::awaitable<void> {
        std::error_code ignored;
        s.close(ignored);
        co_return;
    };
}

struct ScriptedUdpServer::State {
    explicit State(const asio::any_io_executor& executor, asio::ip::address bind) : socket(executor, {bind, 0}) {}
    asio::ip::udp::socket socket;
    std::size_t received = 0;
};

ScriptedUdpServer::ScriptedUdpServer(const asio::any_io_executor& executor, Script serverScript, asio::ip::address bind)
    : state_(std::make_shared<State>(executor, bind)) {
    task_ = platform::rt::spawn(executor, [](std::shared_ptr<State> state, Script script) -> asio::awaitable<void> {
        // No UDP payload is larger than this, so a datagram is never cut short.
        Bytes buffer(65535);
        for (;;) {
            asio::ip::udp::endpoint peer;
            auto [ec, n] = co_await state->socket.async_receive_from(asio::buffer(buffer), peer, asValues);
            if (ec) co_return;
            // Counted before the script, so queries left unanswered count as well. The next
            // datagram is read only once the script has finished.
            ++state->received;
            co_await script(state->socket, peer,
                            Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)));
        }
    }(state_, std::move(serverScript)));
}

ScriptedUdpServer::~ScriptedUdpServer() { task_.abort(); }

net::SocketAddress ScriptedUdpServer::address() const {
    auto e = state_->socket.local_endpoint();
    return toSocketAddress(e.address(), e.port());
}
std::size_t ScriptedUdpServer::received() const { return state_->received; }

namespace {
asio::awaitable<void> sendTo(asio::ip::udp::socket& s, const asio::ip::udp::endpoint& peer, const Bytes& bytes) {
    co_await s.async_send_to(asio::buffer(bytes), peer, asValues);
}
}  // namespace

ScriptedUdpServer::Script ScriptedUdpServer::answer() {
    return [](asio::ip::udp::socket& s, asio::ip::udp::endpoint peer, Bytes q) -> asio::awaitable<void> {
        co_await sendTo(s, peer, answerTo(q));
    };
}

// The answer records stay in the reply; only the truncation flag sets it apart from answer().
ScriptedUdpServer::Script ScriptedUdpServer::truncatedAnswer() {
    return [](asio::ip::udp::socket& s, asio::ip::udp::endpoint peer, Bytes q) -> asio::awaitable<void> {
        co_await sendTo(s, peer, answerTo(q, std::nullopt, true));
    };
}

ScriptedUdpServer::Script ScriptedUdpServer::wrongIdThenRight() {
    return [](asio::ip::udp::socket& s, asio::ip::udp::endpoint peer, Bytes q) -> asio::awaitable<void> {
        const std::uint16_t id = static_cast<std::uint16_t>((q[0] << 8) | q[1]);
        // XOR with a nonzero mask always changes the id: 0x1234 becomes 0x4761.
        co_await sendTo(s, peer, answerTo(q, static_cast<std::uint16_t>(id ^ 0x5555)));
        const Bytes junk(3, 0x01);  // not even a message
        co_await sendTo(s, peer, junk);
        co_await sendTo(s, peer, answerTo(q));
    };
}

ScriptedUdpServer::Script ScriptedUdpServer::wrongIdsOnly() {
    return [](asio::ip::udp::socket& s, asio::ip::udp::endpoint peer, Bytes q) -> asio::awaitable<void> {
        const std::uint16_t id = static_cast<std::uint16_t>((q[0] << 8) | q[1]);
        // Adding 1 to 3 never gives the id itself, even across the wrap: 0xFFFF leads to 0, 1 and
        // 2.
        for (std::uint16_t i = 1; i <= 3; ++i)
            co_await sendTo(s, peer, answerTo(q, static_cast<std::uint16_t>(id + i)));
    };
}

ScriptedUdpServer::Script ScriptedUdpServer::silent() {
    return [](asio::ip::udp::socket&, asio::ip::udp::endpoint, Bytes) -> asio::awaitable<void> { co_return; };
}

// Binds to port 0 to learn a free port, then closes the socket. Nothing reserves the port
// afterwards, so it should be used soon.
net::SocketAddress unusedUdpPort(const asio::any_io_executor& executor, asio::ip::address bind) {
    asio::ip::udp::socket probe(executor, {bind, 0});
    const auto port = probe.local_endpoint().port();
    probe.close();
    return toSocketAddress(bind, port);
}

}  // namespace duskway::testing

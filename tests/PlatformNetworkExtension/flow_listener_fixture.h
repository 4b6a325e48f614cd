/*
 * Lets a test play both sides of a DNS flow listener on loopback. startListener() routes offered
 * flows into a FlowInbox, whose mutex-guarded queue carries them from the thread that offers them
 * to the test. The usual path is that a Client sends, the test takes the flow with next(), opens
 * it, and then reads or writes it. Those calls return futures fulfilled by the flow's completion
 * handlers, and await() bounds each wait. The inbox must outlive the listener, which refers to it.
 */
#pragma once
// Helpers for the flow listener tests: a handler that collects offered flows,
// blocking calls over the flows' completions (each with a deadline), and plain
// loopback client sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/DNS/Message.h"
#include "Platform/NetworkExtension/DNSFlowListener.h"
#include "tests/support/ScriptedDnsServer.h"

namespace platform {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// NWEndpoint; failed comparisons then print the endpoint as text.
inline void PrintTo(const NWEndpoint& endpoint, std::ostream* out) { *out << endpoint.description(); }
}  // namespace platform

namespace flowtest {

using namespace std::chrono_literals;
using platform::NEAppProxyFlow;
using platform::NEAppProxyTCPFlow;
using platform::NEAppProxyUDPFlow;
using platform::NEFlowData;
using platform::NEFlowError;
using platform::NWEndpoint;

constexpr auto kDeadline = 5s;
// A completion that came, without an error.
inline const std::optional<NEFlowError> kSucceeded{NEFlowError{}};

// Collects every offered flow; `decide` answers the offer (all taken by default).
class FlowInbox {
public:
    // Read without the lock, so set it before flows can be offered.
    std::function<bool(const std::shared_ptr<NEAppProxyFlow>&)> decide;

    // Refused flows are queued and counted too, so a test can still inspect them.
    bool handle(std::shared_ptr<NEAppProxyFlow> flow) {
        // Runs before the lock is taken: a `decide` that calls offered() or next() would otherwise
        // deadlock on the non-recursive mutex.
        const bool taken = decide ? decide(flow) : true;
        std::lock_guard lock(mutex_);
        flows_.push_back(std::move(flow));
        ++offered_;
        // The flow is in the queue before the answer is returned, so next() may hand it out while
        // the offering thread is still inside handle().
        changed_.notify_all();
        return taken;
    }

    // Hands out flows in the order they were queued, or nullptr if none comes within `wait`.
    std::shared_ptr<NEAppProxyFlow> next(std::chrono::milliseconds wait = kDeadline) {
        std::unique_lock lock(mutex_);
        // The predicate covers a flow queued before the wait began as well as spurious wakeups.
        if (!changed_.wait_for(lock, wait, [&] { return !flows_.empty(); })) return nullptr;
        auto flow = flows_.front();
        flows_.pop_front();
        return flow;
    }

    // Counts offers since construction; next() does not lower it.
    std::size_t offered() {
        std::lock_guard lock(mutex_);
        return offered_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<NEAppProxyFlow>> flows_;
    std::size_t offered_ = 0;
};

// The arguments of one readDatagrams completion; datagram i came from sender i.
struct UDPRead {
    std::optional<std::vector<NEFlowData>> datagrams;
    std::optional<std::vector<NWEndpoint>> senders;
    NEFlowError error;
};

struct TCPRead {
    std::optional<NEFlowData> data;
    NEFlowError error;
};

// Gives nullopt on timeout, which differs from a completion that came with an error. After a
// timeout the future is still valid and can be awaited again; after a value it is spent, and must
// not be.
template <typename T>
std::optional<T> await(std::future<T>& future, std::chrono::milliseconds wait = kDeadline) {
    if (future.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return future.get();
}

// The handler shares ownership of the promise, which therefore lives until the completion runs,
// even after a test has given up waiting. A second completion of the same read would throw from
// set_value.
inline std::future<UDPRead> readUDP(NEAppProxyUDPFlow& flow) {
    auto promise = std::make_shared<std::promise<UDPRead>>();
    auto future = promise->get_future();
    flow.readDatagrams([promise](auto datagrams, auto senders, NEFlowError error) {
        promise->set_value(UDPRead{std::move(datagrams), std::move(senders), error});
    });
    return future;
}

inline std::future<TCPRead> readTCP(NEAppProxyTCPFlow& flow) {
    auto promise = std::make_shared<std::promise<TCPRead>>();
    auto future = promise->get_future();
    flow.readData([promise](auto data, NEFlowError error) { promise->set_value(TCPRead{std::move(data), error}); });
    return future;
}

// Turns a call taking an error-only handler into a future. `start` runs before this returns, so
// callers may capture their arguments by reference. The handler has to be copyable because they
// pass it on by copy, hence the shared promise.
template <typename Start>
std::future<NEFlowError> completion(Start start) {
    auto promise = std::make_shared<std::promise<NEFlowError>>();
    auto future = promise->get_future();
    start([promise](NEFlowError error) { promise->set_value(error); });
    return future;
}

inline std::future<NEFlowError> open(NEAppProxyUDPFlow& flow) {
    return completion([&](auto done) { flow.openWithLocalEndpoint(std::nullopt, done); });
}
inline std::future<NEFlowError> open(NEAppProxyTCPFlow& flow) {
    return completion([&](auto done) { flow.openWithLocalEndpoint(std::nullopt, done); });
}
// The flow takes parallel lists; this sends one payload to one destination.
inline std::future<NEFlowError> writeUDP(NEAppProxyUDPFlow& flow, NEFlowData data, NWEndpoint to) {
    return completion([&](auto done) { flow.writeDatagrams({std::move(data)}, {std::move(to)}, done); });
}
inline std::future<NEFlowError> writeTCP(NEAppProxyTCPFlow& flow, NEFlowData data) {
    return completion([&](auto done) { flow.writeData(std::move(data), done); });
}

inline NEFlowData bytes(const std::string& text) { return NEFlowData(text.begin(), text.end()); }
inline std::string text(const NEFlowData& data) { return std::string(data.begin(), data.end()); }

// A DNS query for `label`.test, as the bytes a client sends: the listener
// passes on nothing but DNS queries.
inline std::string query(const std::string& label) { return text(duskway::test::dnsQuery(label + ".test", 1, 0x4242)); }
// The label a query of query() asks for; "" for anything else.
inline std::string label(const NEFlowData& datagram) {
    const auto message = platform::dns::decode(datagram);
    // Both undecodable bytes and a message without questions give the empty label.
    if (!message || message->questions.empty()) return "";
    const auto name = message->questions.front().name.text();
    // Keeps what precedes the first dot: "a.test" gives "a". A name without a dot comes back
    // whole, since find() then yields npos.
    return name.substr(0, name.find('.'));
}

// Reads until `count` datagrams have come, checking every read's shape; the
// labels of the queries, in order.
inline std::vector<std::string> readDatagrams(NEAppProxyUDPFlow& flow, std::size_t count, NWEndpoint& sender) {
    std::vector<std::string> out;
    // A read is taken whole, so the result may exceed `count`: with 3 wanted, two reads of 2 give
    // 4 labels.
    while (out.size() < count) {
        auto future = readUDP(flow);
        auto read = await(future);
        if (!read || read->error || !read->datagrams || !read->senders) {
            // A fatal assertion cannot be used in a function that returns a value, so the failure
            // is recorded and the labels read so far are returned.
            ADD_FAILURE() << "read failed";
            break;
        }
        EXPECT_GE(read->datagrams->size(), 1u);
        EXPECT_LE(read->datagrams->size(), 4u);
        EXPECT_EQ(read->datagrams->size(), read->senders->size());
        // An empty read makes no progress and could keep the loop going for ever.
        if (read->datagrams->empty()) break;
        for (std::size_t i = 0; i < read->datagrams->size(); ++i) {
            out.push_back(label((*read->datagrams)[i]));
            // Overwritten for each datagram; the caller is left with the sender of the last one.
            sender = (*read->senders)[i];
        }
    }
    return out;
}

// A blocking client socket whose receives give up after `wait`.
class Client {
public:
    Client(int family, int type, std::chrono::milliseconds wait = kDeadline)
        : family_(family), fd_(::socket(family, type, 0)) {
        // Splits the wait into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
        // A wait of 0 would mean no timeout at all to the socket.
        timeval timeout{};
        timeout.tv_sec = static_cast<time_t>(wait.count() / 1000);
        timeout.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int fd() const { return fd_; }

    // Port 0 gives an address to bind to for which the kernel picks a free port.
    static NWEndpoint server(int family, std::uint16_t port) {
        return *NWEndpoint::numeric(family == AF_INET6 ? "::1" : "127.0.0.1", port);
    }

    // On a datagram socket this sends nothing; it only fixes the peer and the local address.
    bool connect(std::uint16_t port) {
        const auto to = server(family_, port);
        return ::connect(fd_, to.sockaddrData(), to.sockaddrLength()) == 0;
    }
    // Takes a port of its own now rather than at the first send.
    bool bindLoopback() {
        const auto any = server(family_, 0);
        return ::bind(fd_, any.sockaddrData(), any.sockaddrLength()) == 0;
    }
    // Sending from an unbound socket also binds it, so local() has a port afterwards.
    bool sendTo(const std::string& payload, std::uint16_t port) {
        const auto to = server(family_, port);
        return ::sendto(fd_, payload.data(), payload.size(), 0, to.sockaddrData(), to.sockaddrLength()) ==
               static_cast<ssize_t>(payload.size());
    }
    // One datagram and where it came from, or nothing by the deadline.
    std::optional<std::pair<std::string, NWEndpoint>> receiveFrom() {
        // Larger than any UDP payload, so a datagram is not cut short.
        std::vector<char> buffer(65536);
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const auto got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        // Only a negative result means nothing came; an empty datagram returns 0 and is reported
        // as an empty string.
        if (got < 0) return std::nullopt;
        return std::make_pair(std::string(buffer.data(), static_cast<std::size_t>(got)),
                              *NWEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&from), length));
    }
    bool sendAll(const std::string& payload) {
        std::size_t sent = 0;
        while (sent < payload.size()) {
            // MSG_NOSIGNAL makes a connection closed by the peer an ordinary failure; otherwise
            // SIGPIPE would end the test process. A partial send goes on from where it stopped.
            const auto n = ::send(fd_, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Reads until `count` bytes, end of stream or an error; `ended` tells how it stopped.
    enum class End { none, eof, reset, timeout };
    std::string receiveUpTo(std::size_t count, End& ended) {
        std::string out;
        // Stays `none` when all `count` bytes came.
        ended = End::none;
        char buffer[8192];
        while (out.size() < count) {
            // Never takes more than is still wanted, so later bytes stay in the socket for the
            // next call. For 10000 bytes the first read asks for 8192 and, if that is filled, the
            // second for 1808.
            const auto n = ::recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
            if (n == 0) {
                ended = End::eof;
                break;
            }
            if (n < 0) {
                // A receive that runs out of time fails with EAGAIN and lands in `timeout`, as
                // does every error but a reset.
                ended = (errno == ECONNRESET) ? End::reset : End::timeout;
                break;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    // The client as the listener sees it: the loopback address of its family and its port.
    NWEndpoint seenAs() const { return server(family_, local().port()); }
    // The port is 0 until the socket has been bound, connected or used to send.
    NWEndpoint local() const {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        return *NWEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&address), length);
    }

private:
    int family_;
    int fd_;
};

// Waits, polling, until `condition` holds or the deadline passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds wait = kDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // wait of 0.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The linger, write and drain times are far below kDeadline, so a test waiting that long outlasts
// them.
inline platform::DNSFlowListener::Settings testSettings() {
    platform::DNSFlowListener::Settings settings;
    settings.port = 0;
    settings.udpLinger = 200ms;
    settings.tcpWriteTimeout = 500ms;
    settings.tcpCloseDrain = 500ms;
    // Waiting flows are kept for the whole test, however slow the machine;
    // the tests of the bound set their own.
    settings.heldTime = 60s;
    settings.retryInterval = 20ms;
    return settings;
}

// On failure the test is marked failed and nullptr returned; the caller has to check before using
// the listener.
inline std::unique_ptr<platform::DNSFlowListener> startListener(
    FlowInbox& inbox, platform::DNSFlowListener::Settings settings = testSettings()) {
    auto started = platform::DNSFlowListener::start(
        std::move(settings), [&inbox](std::shared_ptr<NEAppProxyFlow> flow) { return inbox.handle(std::move(flow)); });
    if (!started) {
        ADD_FAILURE() << started.error().description();
        return nullptr;
    }
    return std::move(started).value();
}

}  // namespace flowtest

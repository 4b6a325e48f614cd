/*
 * Listens for DNS queries on loopback UDP and TCP sockets, turns each client endpoint or
 * connection into a flow and offers the flows to a handler. An I/O thread drives sockets, timers,
 * flow maps and the admission, and a second thread runs the handler, so a slow handler does not
 * hold up the sockets. A flow goes from received() or accepted() through admit() to the admission,
 * which calls offer(); the answer is posted back to offered(). Releases, idle flows, answers and a
 * retry timer all lead to service(), which makes the next offers. bind() must succeed before
 * run(), and stop() ends both threads.
 */
#include "Platform/NetworkExtension/DNSFlowListener.h"

#include <unistd.h>

#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include "Platform/DNS/Message.h"
#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/DNSFlowAdmission.h"
#include "Platform/NetworkExtension/FlowListenerContext.h"
#include "Platform/NetworkExtension/LoopbackTCPFlow.h"
#include "Platform/NetworkExtension/LoopbackUDPFlow.h"
#include "base/limits.h"
#include "base/thread_name.h"

namespace platform {

namespace {

using duskway::unexpected;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;
using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

// A socket error that is not about the socket itself (a full table of open
// files, memory) is retried after this pause instead of in a tight loop.
constexpr auto kRetryPause = std::chrono::milliseconds(50);
// Enough for two of the largest answers, so one write rarely has to wait.
constexpr int kTCPSendBuffer = 2 * static_cast<int>(duskway::limits::framedMessageBytes);
// One byte above 65535, the most a UDP length field can state, so a received datagram is not cut
// short.
constexpr std::size_t kLargestDatagram = 65536;
// Applies when the system picks the port; a configured port is tried once.
constexpr int kPortAttempts = 16;
// Drops and waits are logged at most this often, as counts.
constexpr auto kLogInterval = std::chrono::seconds(10);

using Clock = std::chrono::steady_clock;

const platform::Logger& log() {
    static const platform::Logger logger("io.ombrix.duskway", "DNSFlowListener");
    return logger;
}

// What the resolver would accept as a query: a message it can decode, not a
// response, with a question. Anything else would only cost the flow it came on.
bool isQuery(const std::uint8_t* data, std::size_t size) {
    const auto message = dns::decode(std::span<const std::uint8_t>(data, size));
    return message && !message->response && !message->questions.empty();
}

}  // namespace

// The text after the switch is reached by a kind outside the listed values.
std::string DNSFlowListener::StartError::description() const {
    switch (kind) {
        case Kind::invalidSettings: return "invalid flow listener settings";
        case Kind::invalidAddress: return fmt::format("not a specific loopback address: {}", address);
        case Kind::bindFailed: return fmt::format("cannot listen on {}: {}", address, code.message());
    }
    return "flow listener failed";
}

// Held by shared_ptr because both threads and the pending socket handlers keep it alive, while
// flow hooks and timers for service and log hold it weakly. Apart from the atomics, the
// mutex-guarded counts and what is fixed before run(), its members belong to the I/O thread.
class DNSFlowListener::State : public std::enable_shared_from_this<DNSFlowListener::State> {
public:
    // Kept behind a unique_ptr: pending handlers hold a reference to it, so its address must not
    // change when the vector grows.
    struct UDPSocket {
        explicit UDPSocket(asio::io_context& io) : socket(std::make_shared<udp::socket>(io)), retry(io) {}
        // Shared with every flow made on it, since a flow may outlive this struct's own use of the
        // socket.
        std::shared_ptr<udp::socket> socket;
        NWEndpoint local;
        udp::endpoint sender;
        // One buffer and one sender are enough because a single receive is outstanding at a time
        // and received() copies the datagram before the next one starts.
        std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kLargestDatagram);
        asio::steady_timer retry;
        // Keyed by client endpoint within this socket, so the same client talking to two listening
        // addresses has two flows.
        std::unordered_map<NWEndpoint, std::shared_ptr<LoopbackUDPFlow>> flows;
    };

    struct TCPAcceptor {
        explicit TCPAcceptor(asio::io_context& io) : acceptor(io), retry(io) {}
        tcp::acceptor acceptor;
        NWEndpoint local;
        asio::steady_timer retry;
    };

    // The callbacks may hold a plain pointer to the state because the admission is its member.
    // settings_ is declared before admission_, so heldTime is already in place when it is read
    // here.
    State(Settings settings, NewFlowHandler handler)
        : settings_(std::move(settings)),
          handler_(std::move(handler)),
          admission_(
              settings_.heldTime,
              [this](const DNSFlowAdmission::Ticket& ticket, const std::shared_ptr<NEAppProxyFlow>& flow) {
                  offer(ticket, flow);
              },
              [this](DNSFlowAdmission::Event event) { note(event); }) {}

    duskway::Expected<void, StartError> bind(const std::vector<asio::ip::address>& addresses);
    void run();
    void stop();

    std::uint16_t port() const noexcept { return port_; }
    // Two separate relaxed loads: each number is valid by itself, but together they need not
    // describe the same moment.
    FlowCounts counts() const noexcept {
        return {udpCount_.load(std::memory_order_relaxed), tcpCount_.load(std::memory_order_relaxed)};
    }
    // Copied under the lock, so the totals belong together, unlike the flow counts.
    Events events() const noexcept {
        std::lock_guard lock(eventsMutex_);
        return totals_;
    }

private:
    // The listener raises full, malformed and ownerUnknown itself; the other three are passed on
    // from the admission.
    enum class Event { waited, expired, full, idleEnded, malformed, ownerUnknown };
    struct Identity {
        std::optional<uid_t> owner;
        std::optional<std::string> identifier;
        bool lookupFailed = false;
    };

    template <typename Flow>
    void admit(const std::shared_ptr<Flow>& flow, const FlowSocketQuery& query);
    Identity lookUp(const FlowSocketQuery& query);
    void identified(const DNSFlowAdmission::Ticket& ticket, Identity identity);
    void offer(const DNSFlowAdmission::Ticket& ticket, const std::shared_ptr<NEAppProxyFlow>& flow);
    void offered(const DNSFlowAdmission::Ticket& ticket, bool taken);
    void released(ListenerFlow* handle);
    void service(bool probe = false);
    void armServiceTimer();
    void note(DNSFlowAdmission::Event event);
    void note(Event event);
    void flushLog();
    bool toIO(std::function<void()> work);

    std::error_code bindAll(const std::vector<asio::ip::address>& addresses, std::uint16_t port,
                            std::string& failedAddress);
    void receive(UDPSocket& socket);
    void received(UDPSocket& socket, std::size_t bytes);
    void accept(TCPAcceptor& acceptor);
    void accepted(TCPAcceptor& acceptor, tcp::socket socket);
    template <typename Flow>
    ListenerFlowHooks hooks(const std::shared_ptr<Flow>& flow, std::function<void()> finished);
    std::optional<std::string> identify(const FlowSocketQuery& query, std::optional<uid_t> owner) const;
    void shutdownAll();

    const Settings settings_;
    const NewFlowHandler handler_;
    // Used on the I/O thread only.
    FlowSocketOwnerLookup ownerLookup_;
    std::shared_ptr<FlowListenerContext> context_ = std::make_shared<FlowListenerContext>();
    // A context of its own, run by the offer thread, because the handler may block.
    asio::io_context offers_;
    // The guards keep both run() calls from returning while nothing is queued; stop() drops them
    // one after the other.
    std::optional<WorkGuard> ioWork_;
    std::optional<WorkGuard> offerWork_;
    std::thread ioThread_;
    std::thread offerThread_;
    std::vector<std::unique_ptr<UDPSocket>> udpSockets_;
    std::vector<std::unique_ptr<TCPAcceptor>> acceptors_;
    // Keyed by raw pointer so that a flow's finished hook can name its entry without owning the
    // flow.
    std::unordered_map<LoopbackTCPFlow*, std::shared_ptr<LoopbackTCPFlow>> tcpFlows_;
    std::atomic<std::size_t> udpCount_{0};
    std::atomic<std::size_t> tcpCount_{0};
    // Set once by stop() and never cleared; read on both threads.
    std::atomic<bool> stopping_{false};
    std::mutex stopMutex_;
    bool stopped_ = false;
    // Written by bindAll() before the threads start and constant afterwards, so port() reads it
    // without a lock.
    std::uint16_t port_ = 0;

    // On the I/O thread: which flow is offered when.
    DNSFlowAdmission admission_;
    // Created in run(), as is the log timer.
    std::optional<asio::steady_timer> serviceTimer_;
    bool serviceTimerArmed_ = false;

    std::optional<asio::steady_timer> logTimer_;
    bool logTimerArmed_ = false;
    // Starts at the clock's epoch, so the first event is normally logged without waiting for an
    // interval to pass.
    Clock::time_point lastLog_{};
    // Counts since the last log line. Like totals_, it is changed only under eventsMutex_, but
    // flushLog() empties it while totals_ keeps growing.
    Events sinceLog_;
    mutable std::mutex eventsMutex_;
    Events totals_;
};

duskway::Expected<void, DNSFlowListener::StartError> DNSFlowListener::State::bind(
    const std::vector<asio::ip::address>& addresses) {
    std::string failedAddress;
    std::error_code error;
    // With port 0 each attempt gets a newly chosen port, up to 16 times; repeating a fixed port
    // would meet the same conflict.
    const int attempts = settings_.port == 0 ? kPortAttempts : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        error = bindAll(addresses, settings_.port, failedAddress);
        // With a chosen port another socket may already hold it on a later address: try a new one.
        if (!error || error != asio::error::address_in_use) break;
    }
    // Address and code are those of the last attempt.
    if (error) return unexpected(StartError{StartError::Kind::bindFailed, failedAddress, error});
    return {};
}

std::error_code DNSFlowListener::State::bindAll(const std::vector<asio::ip::address>& addresses, std::uint16_t port,
                                                std::string& failedAddress) {
    // Closes what an earlier attempt had bound. No receive or accept is pending yet, as run()
    // starts those.
    udpSockets_.clear();
    acceptors_.clear();
    auto& io = context_->io();
    std::error_code error;
    for (const auto& address : addresses) {
        failedAddress = address.to_string();
        auto socket = std::make_unique<UDPSocket>(io);
        const udp::endpoint udpEndpoint(address, port);
        // Each step runs only while `error` is clear, so the first failure is the one returned.
        socket->socket->open(udpEndpoint.protocol(), error);
        if (!error && address.is_v6()) socket->socket->set_option(asio::ip::v6_only(true), error);
        if (!error) socket->socket->bind(udpEndpoint, error);
        // Synchronous calls on this socket then fail with would_block instead of stalling the
        // thread.
        if (!error) socket->socket->non_blocking(true, error);
        if (error) return error;
        // Taken for the first address at most, since `port` is no longer 0 after it. If the
        // endpoint cannot be read, the next line returns the error before the port is used.
        if (port == 0) port = socket->socket->local_endpoint(error).port();
        if (error) return error;
        socket->local = NWEndpoint::fromAsio(udp::endpoint(address, port));

        auto acceptor = std::make_unique<TCPAcceptor>(io);
        const tcp::endpoint tcpEndpoint(address, port);
        acceptor->acceptor.open(tcpEndpoint.protocol(), error);
        // Lets a fixed port be bound again while connections of an earlier run are still in
        // TIME_WAIT.
        if (!error) acceptor->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
        if (!error && address.is_v6()) acceptor->acceptor.set_option(asio::ip::v6_only(true), error);
        if (!error) acceptor->acceptor.bind(tcpEndpoint, error);
        if (!error) acceptor->acceptor.listen(asio::socket_base::max_listen_connections, error);
        if (error) return error;
        acceptor->local = NWEndpoint::fromAsio(tcpEndpoint);

        // Added only once both sockets of the address are bound.
        udpSockets_.push_back(std::move(socket));
        acceptors_.push_back(std::move(acceptor));
    }
    port_ = port;
    return {};
}

// Guards, timers and the first receives and accepts are set up before the threads exist, so this
// needs no locking. Each thread holds the state until its run() returns, which is why stop() has
// to end them.
void DNSFlowListener::State::run() {
    ioWork_.emplace(context_->io().get_executor());
    offerWork_.emplace(offers_.get_executor());
    serviceTimer_.emplace(context_->io());
    logTimer_.emplace(context_->io());
    for (auto& socket : udpSockets_) receive(*socket);
    for (auto& acceptor : acceptors_) accept(*acceptor);
    ioThread_ = std::thread([state = shared_from_this()] {
        duskway::setCurrentThreadName("dns-flows-io");
        state->context_->io().run();
    });
    offerThread_ = std::thread([state = shared_from_this()] {
        duskway::setCurrentThreadName("dns-flows-offer");
        state->offers_.run();
    });
}

// --- UDP ---

void DNSFlowListener::State::receive(UDPSocket& socket) {
    // The loop for one socket: each completion starts the next receive. The captured state keeps
    // `socket` valid, as udpSockets_ is not changed once run() has begun.
    socket.socket->async_receive_from(
        asio::buffer(socket.buffer), socket.sender,
        [state = shared_from_this(), &socket](const std::error_code& error, std::size_t bytes) {
            // Closing the socket aborts the pending receive, and the loop ends here. The context
            // is checked as well because stop() closes it before the sockets are shut down.
            if (state->context_->closed() || error == asio::error::operation_aborted) return;
            if (!error) {
                state->received(socket, bytes);
                return state->receive(socket);
            }
            socket.retry.expires_after(kRetryPause);
            // An error here means that shutdownAll() cancelled the pause, so no receive is started
            // again.
            socket.retry.async_wait([state, &socket](const std::error_code& waited) {
                if (!waited && !state->context_->closed()) state->receive(socket);
            });
        });
}

// Sorts a datagram: no query is dropped and counted, one from a known client joins its flow, and
// one from a new client opens a flow if the limit allows. A known client's datagrams are therefore
// still delivered when the limit is reached.
void DNSFlowListener::State::received(UDPSocket& socket, std::size_t bytes) {
    if (!isQuery(socket.buffer.data(), bytes)) return note(Event::malformed);
    const auto client = NWEndpoint::fromAsio(socket.sender);
    // A copy of the received bytes alone, because the next receive overwrites the buffer.
    NEFlowData datagram(socket.buffer.begin(), socket.buffer.begin() + static_cast<std::ptrdiff_t>(bytes));
    if (const auto found = socket.flows.find(client); found != socket.flows.end()) {
        found->second->deliver(std::move(datagram));
        return;
    }
    // A new client beyond the limit is dropped before any work is done for it.
    if (udpCount_.load(std::memory_order_relaxed) >= settings_.maximumUDPFlows) return note(Event::full);
    LoopbackUDPFlow::Limits limits;
    limits.queueDatagrams = settings_.udpQueueDatagrams;
    limits.queueBytes = settings_.udpQueueBytes;
    limits.linger = settings_.udpLinger;
    limits.failOpen = settings_.failOpen;
    std::weak_ptr<State> weak = shared_from_this();
    auto* owner = &socket;
    // Built with empty hooks first, because hooks() needs the finished flow's address.
    auto flow = std::make_shared<LoopbackUDPFlow>(context_, socket.socket, client, limits, ListenerFlowHooks{});
    // Weak, because the state owns the flow and the flow owns this hook; a shared pointer would
    // close a cycle and neither would be freed.
    flow->setHooks(hooks(flow, [weak, owner, client] {
        const auto state = weak.lock();
        if (!state) return;
        // Counts down only if the entry was still there. During shutdown the maps are emptied
        // first, so a late call finds nothing and the unsigned counter cannot wrap below zero.
        if (owner->flows.erase(client) > 0) state->udpCount_.fetch_sub(1, std::memory_order_relaxed);
    }));
    socket.flows.emplace(client, flow);
    udpCount_.fetch_add(1, std::memory_order_relaxed);
    // Delivered before the flow is admitted, so the first query is with the flow before the
    // handler can see it.
    flow->deliver(std::move(datagram));
    admit(flow, FlowSocketQuery{FlowProtocol::udp, client, socket.local});
}

// --- TCP ---

void DNSFlowListener::State::accept(TCPAcceptor& acceptor) {
    // The same loop as for UDP: one accept outstanding per acceptor, ended by closing it and
    // paused after other errors.
    acceptor.acceptor.async_accept(
        [state = shared_from_this(), &acceptor](const std::error_code& error, tcp::socket socket) {
            if (state->context_->closed() || error == asio::error::operation_aborted) return;
            if (!error) {
                state->accepted(acceptor, std::move(socket));
                return state->accept(acceptor);
            }
            acceptor.retry.expires_after(kRetryPause);
            acceptor.retry.async_wait([state, &acceptor](const std::error_code& waited) {
                if (!waited && !state->context_->closed()) state->accept(acceptor);
            });
        });
}

void DNSFlowListener::State::accepted(TCPAcceptor& acceptor, tcp::socket socket) {
    std::error_code error;
    // Fails when the peer has already gone. Returning destroys the socket, which closes the
    // connection, and nothing has been counted yet.
    const auto peer = socket.remote_endpoint(error);
    if (error) return;
    // Over the limit the connection is closed at once: the client learns now
    // instead of waiting in the backlog.
    if (tcpCount_.load(std::memory_order_relaxed) >= settings_.maximumTCPFlows) return note(Event::full);
    // A failure is ignored: the connection works with the default buffer too, and the next use of
    // `error` does not depend on it.
    socket.set_option(asio::socket_base::send_buffer_size(kTCPSendBuffer), error);
    const auto client = NWEndpoint::fromAsio(peer);
    LoopbackTCPFlow::Limits limits;
    limits.writeTimeout = settings_.tcpWriteTimeout;
    limits.closeDrain = settings_.tcpCloseDrain;
    limits.failOpen = settings_.failOpen;
    std::weak_ptr<State> weak = shared_from_this();
    // The flow reports its end once its socket is closed for good.
    auto flow = std::make_shared<LoopbackTCPFlow>(context_, std::move(socket), client, limits, ListenerFlowHooks{});
    // A raw pointer serves as the map key; capturing the shared pointer would make the flow own
    // itself through its hook.
    auto* key = flow.get();
    flow->setHooks(hooks(flow, [weak, key] {
        const auto state = weak.lock();
        if (!state) return;
        if (state->tcpFlows_.erase(key) > 0) state->tcpCount_.fetch_sub(1, std::memory_order_relaxed);
    }));
    tcpFlows_.emplace(flow.get(), flow);
    tcpCount_.fetch_add(1, std::memory_order_relaxed);
    admit(flow, FlowSocketQuery{FlowProtocol::tcp, client, acceptor.local});
}

// --- offering ---

template <typename Flow>
ListenerFlowHooks DNSFlowListener::State::hooks(const std::shared_ptr<Flow>& flow, std::function<void()> finished) {
    // All three hooks tolerate a state that has gone. `finished` differs per protocol, while
    // `released` and `idle` both end in service(), since either can let a waiting flow go ahead.
    std::weak_ptr<State> weak = shared_from_this();
    ListenerFlow* handle = flow.get();
    ListenerFlowHooks hooks;
    hooks.finished = std::move(finished);
    hooks.released = [weak, handle] {
        if (auto state = weak.lock()) state->released(handle);
    };
    // A flow that has just become idle may be the one to end if others wait for its place.
    hooks.idle = [weak] {
        if (auto state = weak.lock()) state->service();
    };
    return hooks;
}

bool DNSFlowListener::State::toIO(std::function<void()> work) { return context_->post(work); }

std::optional<std::string> DNSFlowListener::State::identify(const FlowSocketQuery& query,
                                                            std::optional<uid_t> owner) const {
    // A configured callback decides alone. Otherwise the owner's uid is compared with the
    // listener's effective one: with the listener running as 990, a flow owned by 990 gets
    // ownSigningIdentifier, and one owned by 1000 or by nobody known gets none.
    if (settings_.identify) return settings_.identify(query);
    if (!settings_.ownSigningIdentifier) return std::nullopt;
    if (owner && *owner == geteuid()) return settings_.ownSigningIdentifier;
    return std::nullopt;
}

// A new flow waits behind those already waiting. Its owner is asked of the
// kernel here, on the I/O thread, before the flow joins the admission: one
// question over a netlink socket, answered in microseconds from the kernel's
// socket hash and bounded by the lookup's reply deadline. A flood of new
// clients costs one such question each, no more than receiving them, and the
// flow limit was checked before it was asked.
template <typename Flow>
void DNSFlowListener::State::admit(const std::shared_ptr<Flow>& flow, const FlowSocketQuery& query) {
    // Joins the queue before the lookup, so its place follows arrival, but it cannot be offered
    // until identified() is called.
    const auto ticket = admission_.arrive(flow, *flow, Clock::now());
    auto identity = lookUp(query);
    // Must precede identified(): from then on the flow may be offered, and the handler on the
    // other thread should find the metadata set.
    flow->assignMetaData(NEFlowMetaData{identity.identifier});
    identified(ticket, std::move(identity));
    service();
}

// A socket that has gone leaves the flow without an owner, as its client
// has; only a kernel that cannot be asked is counted.
DNSFlowListener::State::Identity DNSFlowListener::State::lookUp(const FlowSocketQuery& query) {
    // A configured owner callback replaces the kernel lookup entirely, so lookupFailed stays false
    // with it.
    Identity identity;
    if (settings_.owner) {
        identity.owner = settings_.owner(query);
    } else if (const auto found = ownerLookup_.find(query)) {
        identity.owner = found->uid;
    } else {
        identity.lookupFailed = found.error() == FlowSocketLookupError::unavailable;
    }
    identity.identifier = identify(query, identity.owner);
    return identity;
}

void DNSFlowListener::State::identified(const DNSFlowAdmission::Ticket& ticket, Identity identity) {
    if (identity.lookupFailed) note(Event::ownerUnknown);
    // Both identifiers must be present: a flow without one is not the provider's own traffic
    // merely because none is configured either.
    const bool own = identity.identifier && settings_.ownSigningIdentifier &&
                     *identity.identifier == *settings_.ownSigningIdentifier;
    admission_.identified(ticket, identity.owner, own);
}

// The one way into the admission's scheduling. Offers made here are posted to the other thread, so
// their answers arrive in a later call and never re-enter the admission.
void DNSFlowListener::State::service(bool probe) {
    if (stopping_.load(std::memory_order_acquire)) return;
    // Set before the admission looks for idle flows: an answer that makes a
    // flow idle on another thread then either is seen here or sees the flag.
    context_->setFlowsWaiting(admission_.waiting());
    admission_.service(Clock::now(), probe);
    // Set again because the call above may have offered or refused the last waiting flow.
    context_->setFlowsWaiting(admission_.waiting());
    if (admission_.waiting()) armServiceTimer();
}

void DNSFlowListener::State::offer(const DNSFlowAdmission::Ticket& ticket,
                                   const std::shared_ptr<NEAppProxyFlow>& flow) {
    // Ticket and flow travel with the job, which keeps both alive until the answer is back. Once
    // stopping, the handler is skipped and the answer is a refusal that offered() ignores.
    asio::post(offers_, [state = shared_from_this(), ticket, flow] {
        bool taken = false;
        if (!state->stopping_.load(std::memory_order_acquire)) {
            // A throwing handler counts as a refusal; let through, the exception would leave
            // offers_.run() and end the process.
            try {
                taken = state->handler_(flow);
            } catch (...) {
                taken = false;
            }
        }
        (void)state->toIO([state, ticket, taken] { state->offered(ticket, taken); });
    });
}

void DNSFlowListener::State::offered(const DNSFlowAdmission::Ticket& ticket, bool taken) {
    // Stopping: every flow is about to be shut down, and no offer is made again.
    if (stopping_.load(std::memory_order_acquire)) return;
    admission_.offered(ticket, taken);
    service();
}

// A place is free: the next waiting flow is offered at once.
void DNSFlowListener::State::released(ListenerFlow* handle) {
    admission_.released(*handle);
    service();
}

void DNSFlowListener::State::armServiceTimer() {
    // One wait at a time. Frequent service() calls would otherwise keep moving the expiry, and the
    // retry might not come while traffic is busy.
    if (serviceTimerArmed_) return;
    serviceTimerArmed_ = true;
    serviceTimer_->expires_after(settings_.retryInterval);
    serviceTimer_->async_wait([weak = std::weak_ptr<State>(shared_from_this())](const std::error_code& error) {
        const auto state = weak.lock();
        if (!state) return;
        // Cleared before service() runs, so that call can arm the next wait if flows still wait.
        state->serviceTimerArmed_ = false;
        if (error || state->context_->closed()) return;
        // One offer may try beyond the known places, unless one is on its way already.
        state->service(state->admission_.offersInFlight() == 0);
    });
}

// --- counts and their log ---

void DNSFlowListener::State::note(DNSFlowAdmission::Event event) {
    switch (event) {
        case DNSFlowAdmission::Event::waited: return note(Event::waited);
        case DNSFlowAdmission::Event::expired: return note(Event::expired);
        case DNSFlowAdmission::Event::idleEnded: return note(Event::idleEnded);
    }
}

// Adds the event to both sets of counts, then logs at once or leaves it to a timer. Runs on the
// I/O thread, because the timer and its flag have no lock.
void DNSFlowListener::State::note(Event event) {
    {
        std::lock_guard lock(eventsMutex_);
        for (auto* events : {&totals_, &sinceLog_}) {
            switch (event) {
                case Event::waited: ++events->waited; break;
                case Event::expired: ++events->expired; break;
                case Event::full: ++events->full; break;
                case Event::idleEnded: ++events->idleEnded; break;
                case Event::malformed: ++events->malformed; break;
                case Event::ownerUnknown: ++events->ownerUnknown; break;
            }
        }
    }
    if (logTimerArmed_ || !logTimer_) return;
    const auto now = Clock::now();
    // With the last line at 100 s, an event at 104 s arms the timer for 110 s, and those in
    // between are only counted. An event at 115 s with no timer armed is logged at once.
    if (now - lastLog_ >= kLogInterval) return flushLog();
    logTimerArmed_ = true;
    logTimer_->expires_at(lastLog_ + kLogInterval);
    logTimer_->async_wait([weak = std::weak_ptr<State>(shared_from_this())](const std::error_code& error) {
        const auto state = weak.lock();
        if (!state) return;
        state->logTimerArmed_ = false;
        // A cancelled wait logs nothing, as shutdownAll() writes the last counts itself.
        if (!error) state->flushLog();
    });
}

void DNSFlowListener::State::flushLog() {
    Events events;
    {
        std::lock_guard lock(eventsMutex_);
        // Takes the counts and resets them in one step; formatting and logging happen after the
        // lock is released, so events() does not wait for them.
        events = std::exchange(sinceLog_, Events{});
    }
    lastLog_ = Clock::now();
    // Keeps the closing flush at shutdown from writing a line of zeros.
    if (events.waited + events.expired + events.full + events.idleEnded + events.malformed + events.ownerUnknown == 0) {
        return;
    }
    log().log("DNS flows: {} waited for the provider, {} dropped after waiting {} ms, {} dropped with every place "
              "taken, {} idle flows ended for waiting ones, {} datagrams dropped as not DNS queries, {} owners the "
              "kernel could not be asked for",
              events.waited, events.expired,
              std::chrono::duration_cast<std::chrono::milliseconds>(settings_.heldTime).count(), events.full,
              events.idleEnded, events.malformed, events.ownerUnknown);
}

// --- stop ---

void DNSFlowListener::State::shutdownAll() {
    // Runs on the I/O thread, posted by stop(). Closing the sockets and cancelling the timers
    // completes their pending handlers, which lets the context run out of work.
    for (auto& socket : udpSockets_) {
        std::error_code ignored;
        socket->retry.cancel();
        socket->socket->close(ignored);
        // Moved out first because shutdown() may call the finished hook, which erases from
        // socket->flows; doing so during the loop would invalidate the iteration.
        auto flows = std::move(socket->flows);
        socket->flows.clear();
        for (auto& entry : flows) entry.second->shutdown();
    }
    for (auto& acceptor : acceptors_) {
        std::error_code ignored;
        acceptor->retry.cancel();
        acceptor->acceptor.close(ignored);
    }
    auto flows = std::move(tcpFlows_);
    tcpFlows_.clear();
    for (auto& entry : flows) entry.second->shutdown();
    // The hooks found empty maps and left the counters alone, so they are set to zero here.
    udpCount_.store(0, std::memory_order_relaxed);
    tcpCount_.store(0, std::memory_order_relaxed);
    admission_.clear();
    if (serviceTimer_) serviceTimer_->cancel();
    if (logTimer_) logTimer_->cancel();
    flushLog();
}

// A second caller waits on the mutex until the first has joined both threads, then returns. It
// must not be called from the handler or on the I/O thread, since a thread cannot join itself.
void DNSFlowListener::State::stop() {
    std::lock_guard lock(stopMutex_);
    if (stopped_) return;
    stopped_ = true;
    // Set before anything is closed, so offers still queued skip the handler. A handler call
    // already running is waited for by the join below.
    stopping_.store(true, std::memory_order_release);
    context_->close();
    // Posted rather than called, because the flows, timers and admission belong to the I/O thread.
    // It is queued before ioWork_ is released, so run() cannot return without it.
    asio::post(context_->io(), [state = shared_from_this()] { state->shutdownAll(); });
    // The I/O thread ends first: it is the one that posts offers and lookups, and one
    // posted after the offer thread had run out of work would stay queued in `offers_`,
    // holding the state that owns `offers_`, which then is never freed.
    ioWork_.reset();
    if (ioThread_.joinable()) ioThread_.join();
    offerWork_.reset();
    if (offerThread_.joinable()) offerThread_.join();
}

// --- the listener ---

duskway::Expected<std::unique_ptr<DNSFlowListener>, DNSFlowListener::StartError> DNSFlowListener::start(
    Settings settings, NewFlowHandler handleNewFlow) {
    // Zero durations are refused for a reason: a heldTime of zero would leave a flow no time to
    // wait, and a retryInterval of zero would make the service timer fire without pause.
    if (!handleNewFlow || settings.addresses.empty() || settings.maximumUDPFlows == 0 ||
        settings.maximumTCPFlows == 0 || settings.udpQueueDatagrams == 0 ||
        settings.heldTime <= Clock::duration::zero() || settings.retryInterval <= Clock::duration::zero()) {
        return unexpected(StartError{StartError::Kind::invalidSettings, {}, {}});
    }
    std::vector<asio::ip::address> addresses;
    for (const auto& text : settings.addresses) {
        std::error_code error;
        // Parses numeric addresses and resolves no names, so "localhost" is rejected.
        const auto address = asio::ip::make_address(text, error);
        if (error || !address.is_loopback() || address.is_unspecified()) {
            // The code is empty when the text is a valid address but not a loopback one;
            // description() uses just the address for this kind.
            return unexpected(StartError{StartError::Kind::invalidAddress, text, error});
        }
        addresses.push_back(address);
    }
    // The settings are moved only now, after the loop has finished reading their addresses.
    auto state = std::make_shared<State>(std::move(settings), std::move(handleNewFlow));
    // No thread runs yet, so on failure dropping the state is enough to close whatever was bound.
    if (auto bound = state->bind(addresses); !bound) return unexpected(std::move(bound).error());
    state->run();
    return std::unique_ptr<DNSFlowListener>(new DNSFlowListener(std::move(state)));
}

DNSFlowListener::DNSFlowListener(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Needed even if nobody called stop(): the threads hold the state themselves and would keep
// running after the listener is gone.
DNSFlowListener::~DNSFlowListener() { stop(); }

// Still answers after stop(), as do the counts, because state_ lives as long as the listener.
std::uint16_t DNSFlowListener::port() const noexcept { return state_->port(); }

DNSFlowListener::FlowCounts DNSFlowListener::flowCounts() const noexcept { return state_->counts(); }

DNSFlowListener::Events DNSFlowListener::events() const noexcept { return state_->events(); }

void DNSFlowListener::stop() { state_->stop(); }

}  // namespace platform

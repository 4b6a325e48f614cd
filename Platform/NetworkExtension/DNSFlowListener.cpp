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

#include "Platform/NetworkExtension/FlowListenerContext.h"
#include "Platform/NetworkExtension/LoopbackTCPFlow.h"
#include "Platform/NetworkExtension/LoopbackUDPFlow.h"
#include "src/support/thread_name.h"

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
constexpr int kTCPSendBuffer = 2 * 65537;
constexpr std::size_t kLargestDatagram = 65536;
constexpr int kPortAttempts = 16;

}  // namespace

std::string DNSFlowListener::StartError::description() const {
    switch (kind) {
        case Kind::invalidSettings: return "invalid flow listener settings";
        case Kind::invalidAddress: return fmt::format("not a specific loopback address: {}", address);
        case Kind::bindFailed: return fmt::format("cannot listen on {}: {}", address, code.message());
    }
    return "flow listener failed";
}

class DNSFlowListener::State : public std::enable_shared_from_this<DNSFlowListener::State> {
public:
    struct UDPSocket {
        explicit UDPSocket(asio::io_context& io) : socket(std::make_shared<udp::socket>(io)), retry(io) {}
        std::shared_ptr<udp::socket> socket;
        NWEndpoint local;
        udp::endpoint sender;
        std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kLargestDatagram);
        asio::steady_timer retry;
        std::unordered_map<NWEndpoint, std::shared_ptr<LoopbackUDPFlow>> flows;
    };

    struct TCPAcceptor {
        explicit TCPAcceptor(asio::io_context& io) : acceptor(io), retry(io) {}
        tcp::acceptor acceptor;
        NWEndpoint local;
        asio::steady_timer retry;
    };

    State(Settings settings, NewFlowHandler handler)
        : settings_(std::move(settings)), handler_(std::move(handler)) {}

    duskway::Expected<void, StartError> bind(const std::vector<asio::ip::address>& addresses);
    void run();
    void stop();

    std::uint16_t port() const noexcept { return port_; }
    FlowCounts counts() const noexcept {
        return {udpCount_.load(std::memory_order_relaxed), tcpCount_.load(std::memory_order_relaxed)};
    }

private:
    std::error_code bindAll(const std::vector<asio::ip::address>& addresses, std::uint16_t port,
                            std::string& failedAddress);
    void receive(UDPSocket& socket);
    void received(UDPSocket& socket, std::size_t bytes);
    void accept(TCPAcceptor& acceptor);
    void accepted(TCPAcceptor& acceptor, tcp::socket socket);
    template <typename Flow>
    void offer(std::shared_ptr<Flow> flow, FlowSocketQuery query);
    std::optional<std::string> identify(const FlowSocketQuery& query) const;
    void shutdownAll();

    const Settings settings_;
    const NewFlowHandler handler_;
    std::shared_ptr<FlowListenerContext> context_ = std::make_shared<FlowListenerContext>();
    asio::io_context offers_;
    std::optional<WorkGuard> ioWork_;
    std::optional<WorkGuard> offerWork_;
    std::thread ioThread_;
    std::thread offerThread_;
    std::vector<std::unique_ptr<UDPSocket>> udpSockets_;
    std::vector<std::unique_ptr<TCPAcceptor>> acceptors_;
    std::unordered_map<LoopbackTCPFlow*, std::shared_ptr<LoopbackTCPFlow>> tcpFlows_;
    std::atomic<std::size_t> udpCount_{0};
    std::atomic<std::size_t> tcpCount_{0};
    std::atomic<bool> stopping_{false};
    std::mutex stopMutex_;
    bool stopped_ = false;
    std::uint16_t port_ = 0;
};

duskway::Expected<void, DNSFlowListener::StartError> DNSFlowListener::State::bind(
    const std::vector<asio::ip::address>& addresses) {
    std::string failedAddress;
    std::error_code error;
    const int attempts = settings_.port == 0 ? kPortAttempts : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        error = bindAll(addresses, settings_.port, failedAddress);
        // With a chosen port another socket may already hold it on a later address: try a new one.
        if (!error || error != asio::error::address_in_use) break;
    }
    if (error) return unexpected(StartError{StartError::Kind::bindFailed, failedAddress, error});
    return {};
}

std::error_code DNSFlowListener::State::bindAll(const std::vector<asio::ip::address>& addresses,
                                                std::uint16_t port, std::string& failedAddress) {
    udpSockets_.clear();
    acceptors_.clear();
    auto& io = context_->io();
    std::error_code error;
    for (const auto& address : addresses) {
        failedAddress = address.to_string();
        auto socket = std::make_unique<UDPSocket>(io);
        const udp::endpoint udpEndpoint(address, port);
        socket->socket->open(udpEndpoint.protocol(), error);
        if (!error && address.is_v6()) socket->socket->set_option(asio::ip::v6_only(true), error);
        if (!error) socket->socket->bind(udpEndpoint, error);
        if (!error) socket->socket->non_blocking(true, error);
        if (error) return error;
        if (port == 0) port = socket->socket->local_endpoint(error).port();
        if (error) return error;
        socket->local = NWEndpoint::fromAsio(udp::endpoint(address, port));

        auto acceptor = std::make_unique<TCPAcceptor>(io);
        const tcp::endpoint tcpEndpoint(address, port);
        acceptor->acceptor.open(tcpEndpoint.protocol(), error);
        if (!error) acceptor->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
        if (!error && address.is_v6()) acceptor->acceptor.set_option(asio::ip::v6_only(true), error);
        if (!error) acceptor->acceptor.bind(tcpEndpoint, error);
        if (!error) acceptor->acceptor.listen(asio::socket_base::max_listen_connections, error);
        if (error) return error;
        acceptor->local = NWEndpoint::fromAsio(tcpEndpoint);

        udpSockets_.push_back(std::move(socket));
        acceptors_.push_back(std::move(acceptor));
    }
    port_ = port;
    return {};
}

void DNSFlowListener::State::run() {
    ioWork_.emplace(context_->io().get_executor());
    offerWork_.emplace(offers_.get_executor());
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
    socket.socket->async_receive_from(
        asio::buffer(socket.buffer), socket.sender,
        [state = shared_from_this(), &socket](const std::error_code& error, std::size_t bytes) {
            if (state->context_->closed() || error == asio::error::operation_aborted) return;
            if (!error) {
                state->received(socket, bytes);
                return state->receive(socket);
            }
            socket.retry.expires_after(kRetryPause);
            socket.retry.async_wait([state, &socket](const std::error_code& waited) {
                if (!waited && !state->context_->closed()) state->receive(socket);
            });
        });
}

void DNSFlowListener::State::received(UDPSocket& socket, std::size_t bytes) {
    const auto client = NWEndpoint::fromAsio(socket.sender);
    NEFlowData datagram(socket.buffer.begin(), socket.buffer.begin() + static_cast<std::ptrdiff_t>(bytes));
    if (const auto found = socket.flows.find(client); found != socket.flows.end()) {
        found->second->deliver(std::move(datagram));
        return;
    }
    // A new client beyond the limit is dropped before any work is done for it.
    if (udpCount_.load(std::memory_order_relaxed) >= settings_.maximumUDPFlows) return;
    LoopbackUDPFlow::Limits limits;
    limits.queueDatagrams = settings_.udpQueueDatagrams;
    limits.queueBytes = settings_.udpQueueBytes;
    limits.linger = settings_.udpLinger;
    limits.failOpen = settings_.failOpen;
    std::weak_ptr<State> weak = shared_from_this();
    auto* owner = &socket;
    auto flow = std::make_shared<LoopbackUDPFlow>(context_, socket.socket, client, limits, [weak, owner, client] {
        const auto state = weak.lock();
        if (!state) return;
        if (owner->flows.erase(client) > 0) state->udpCount_.fetch_sub(1, std::memory_order_relaxed);
    });
    socket.flows.emplace(client, flow);
    udpCount_.fetch_add(1, std::memory_order_relaxed);
    flow->deliver(std::move(datagram));
    offer(flow, FlowSocketQuery{FlowProtocol::udp, client, socket.local});
}

// --- TCP ---

void DNSFlowListener::State::accept(TCPAcceptor& acceptor) {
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
    const auto peer = socket.remote_endpoint(error);
    // Over the limit the connection is closed at once: the client learns now
    // instead of waiting in the backlog.
    if (error || tcpCount_.load(std::memory_order_relaxed) >= settings_.maximumTCPFlows) return;
    socket.set_option(asio::socket_base::send_buffer_size(kTCPSendBuffer), error);
    const auto client = NWEndpoint::fromAsio(peer);
    LoopbackTCPFlow::Limits limits;
    limits.writeTimeout = settings_.tcpWriteTimeout;
    limits.closeDrain = settings_.tcpCloseDrain;
    limits.failOpen = settings_.failOpen;
    std::weak_ptr<State> weak = shared_from_this();
    // The flow reports its end once its socket is closed for good.
    auto key = std::make_shared<LoopbackTCPFlow*>(nullptr);
    auto flow = std::make_shared<LoopbackTCPFlow>(context_, std::move(socket), client, limits, [weak, key] {
        const auto state = weak.lock();
        if (!state) return;
        if (state->tcpFlows_.erase(*key) > 0) state->tcpCount_.fetch_sub(1, std::memory_order_relaxed);
    });
    *key = flow.get();
    tcpFlows_.emplace(flow.get(), flow);
    tcpCount_.fetch_add(1, std::memory_order_relaxed);
    offer(flow, FlowSocketQuery{FlowProtocol::tcp, client, acceptor.local});
}

// --- offering ---

std::optional<std::string> DNSFlowListener::State::identify(const FlowSocketQuery& query) const {
    if (settings_.identify) return settings_.identify(query);
    if (!settings_.ownSigningIdentifier) return std::nullopt;
    const auto owner = flowSocketOwner(query);
    if (owner && *owner == geteuid()) return settings_.ownSigningIdentifier;
    return std::nullopt;
}

template <typename Flow>
void DNSFlowListener::State::offer(std::shared_ptr<Flow> flow, FlowSocketQuery query) {
    asio::post(offers_, [state = shared_from_this(), flow, query = std::move(query)] {
        bool taken = false;
        if (!state->stopping_.load(std::memory_order_acquire)) {
            try {
                flow->assignMetaData(NEFlowMetaData{state->identify(query)});
                taken = state->handler_(flow);
            } catch (...) {
                taken = false;
            }
        }
        if (taken) return;
        std::function<void()> refuse = [flow] { flow->refuse(); };
        (void)state->context_->post(refuse);
    });
}

// --- stop ---

void DNSFlowListener::State::shutdownAll() {
    for (auto& socket : udpSockets_) {
        std::error_code ignored;
        socket->retry.cancel();
        socket->socket->close(ignored);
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
    udpCount_.store(0, std::memory_order_relaxed);
    tcpCount_.store(0, std::memory_order_relaxed);
}

void DNSFlowListener::State::stop() {
    std::lock_guard lock(stopMutex_);
    if (stopped_) return;
    stopped_ = true;
    stopping_.store(true, std::memory_order_release);
    context_->close();
    asio::post(context_->io(), [state = shared_from_this()] { state->shutdownAll(); });
    ioWork_.reset();
    offerWork_.reset();
    if (ioThread_.joinable()) ioThread_.join();
    if (offerThread_.joinable()) offerThread_.join();
}

// --- the listener ---

duskway::Expected<std::unique_ptr<DNSFlowListener>, DNSFlowListener::StartError> DNSFlowListener::start(
    Settings settings, NewFlowHandler handleNewFlow) {
    if (!handleNewFlow || settings.addresses.empty() || settings.maximumUDPFlows == 0 ||
        settings.maximumTCPFlows == 0 || settings.udpQueueDatagrams == 0) {
        return unexpected(StartError{StartError::Kind::invalidSettings, {}, {}});
    }
    std::vector<asio::ip::address> addresses;
    for (const auto& text : settings.addresses) {
        std::error_code error;
        const auto address = asio::ip::make_address(text, error);
        if (error || !address.is_loopback() || address.is_unspecified()) {
            return unexpected(StartError{StartError::Kind::invalidAddress, text, error});
        }
        addresses.push_back(address);
    }
    auto state = std::make_shared<State>(std::move(settings), std::move(handleNewFlow));
    if (auto bound = state->bind(addresses); !bound) return unexpected(std::move(bound).error());
    state->run();
    return std::unique_ptr<DNSFlowListener>(new DNSFlowListener(std::move(state)));
}

DNSFlowListener::DNSFlowListener(std::shared_ptr<State> state) : state_(std::move(state)) {}

DNSFlowListener::~DNSFlowListener() { stop(); }

std::uint16_t DNSFlowListener::port() const noexcept { return state_->port(); }

DNSFlowListener::FlowCounts DNSFlowListener::flowCounts() const noexcept { return state_->counts(); }

void DNSFlowListener::stop() { state_->stop(); }

}  // namespace platform

#pragma once
// One accepted TCP connection of a loopback DNS socket, as a flow. Bytes are
// read only when the provider asks, so the kernel's window slows a client the
// provider cannot keep up with. A write that the client does not take within
// the write timeout fails, so a client that never reads loses only its own
// flow. Closing is orderly: end of stream to the client after the data it
// already has, then unread input is drained for a moment, so that the close
// does not turn into a reset that could destroy the last answer.
//
// The flow follows the DNS length prefixes of what the provider has read, so
// that it knows when no query is in progress; the listener may then end it
// (endIdle), which the provider's read sees as the end of the stream.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <asio/cancellation_signal.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "Platform/NetworkExtension/FlowListenerContext.h"
#include "Platform/NetworkExtension/NEAppProxyFlow.h"

namespace platform {

class LoopbackTCPFlow final : public NEAppProxyTCPFlow, public ListenerFlow {
public:
    // A read hands out at most this many bytes.
    static constexpr std::size_t kMaximumReadBytes = 16384;

    struct Limits {
        std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(3);
        std::chrono::steady_clock::duration closeDrain = std::chrono::seconds(2);
        bool failOpen = false;
    };

    LoopbackTCPFlow(std::shared_ptr<FlowListenerContext> context, asio::ip::tcp::socket socket, NWEndpoint client,
                    Limits limits, ListenerFlowHooks hooks);

    // Listener side, on the I/O thread.
    void refuse() override;
    void shutdown() override;
    bool idle() const override;
    std::chrono::steady_clock::time_point idleSince() const override { return lastActivity_; }
    void endIdle() override;
    void assignMetaData(NEFlowMetaData metaData) { setMetaData(std::move(metaData)); }
    // Set once, before the flow is offered.
    void setHooks(ListenerFlowHooks hooks) { hooks_ = std::move(hooks); }
    const NWEndpoint& client() const noexcept { return client_; }

    void openWithLocalEndpoint(std::optional<NWEndpoint> localEndpoint, NEFlowCompletion completion) override;
    void readData(ReadCompletion completion) override;
    void writeData(NEFlowData data, NEFlowCompletion completion) override;
    void closeReadWithError(NEFlowError error) override;
    void closeWriteWithError(NEFlowError error) override;

private:
    std::shared_ptr<LoopbackTCPFlow> self();
    void read(ReadCompletion completion);
    void write(std::shared_ptr<NEFlowData> data, NEFlowCompletion completion);
    void closeRead();
    void closeWrite();
    void advanceClose();
    void drain();
    void finish();
    void release();
    void countMessages(const NEFlowData& data, std::size_t bytes);
    void reportIdle();

    std::shared_ptr<FlowListenerContext> context_;
    asio::ip::tcp::socket socket_;
    const NWEndpoint client_;
    const Limits limits_;
    ListenerFlowHooks hooks_;

    asio::cancellation_signal readCancel_;
    asio::cancellation_signal writeCancel_;
    asio::steady_timer writeTimer_;
    asio::steady_timer drainTimer_;
    std::array<std::uint8_t, 4096> discard_{};
    std::uint64_t writeNumber_ = 0;
    bool reading_ = false;
    bool writing_ = false;
    bool writeTimedOut_ = false;
    bool broken_ = false;
    bool readClosed_ = false;
    bool writeClosed_ = false;
    bool shutDownSending_ = false;
    bool draining_ = false;
    bool done_ = false;
    // The listener ended the idle flow: reads report the end of the stream.
    bool idleEnded_ = false;

    // The DNS messages in what the provider has read, and the answers written.
    std::uint64_t messagesRead_ = 0;
    std::uint64_t answersWritten_ = 0;
    std::size_t messageBytesLeft_ = 0;
    std::size_t prefixBytesSeen_ = 0;
    std::uint8_t prefixHigh_ = 0;
    std::chrono::steady_clock::time_point lastActivity_ = std::chrono::steady_clock::now();
};

}  // namespace platform

#pragma once
// One accepted TCP connection of a loopback DNS socket, as a flow. Bytes are
// read only when the provider asks, so the kernel's window slows a client the
// provider cannot keep up with. A write that the client does not take within
// the write timeout fails, so a client that never reads loses only its own
// flow. Closing is orderly: end of stream to the client after the data it
// already has, then unread input is drained for a moment, so that the close
// does not turn into a reset that could destroy the last answer.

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

class LoopbackTCPFlow final : public NEAppProxyTCPFlow {
public:
    // A read hands out at most this many bytes.
    static constexpr std::size_t kMaximumReadBytes = 16384;

    struct Limits {
        std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(3);
        std::chrono::steady_clock::duration closeDrain = std::chrono::seconds(2);
        bool failOpen = false;
    };

    LoopbackTCPFlow(std::shared_ptr<FlowListenerContext> context, asio::ip::tcp::socket socket, NWEndpoint client,
                    Limits limits, std::function<void()> finished);

    // Listener side, on the I/O thread.
    void refuse();
    void shutdown();
    void assignMetaData(NEFlowMetaData metaData) { setMetaData(std::move(metaData)); }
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

    std::shared_ptr<FlowListenerContext> context_;
    asio::ip::tcp::socket socket_;
    const NWEndpoint client_;
    const Limits limits_;
    std::function<void()> finished_;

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
};

}  // namespace platform

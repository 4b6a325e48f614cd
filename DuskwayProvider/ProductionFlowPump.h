#pragma once
// Drives one DNS flow the system has handed to the extension: opens it, reads
// it with back-pressure, holds what it read until the receiver accepts it, and
// writes answers back one at a time. For a UDP flow it remembers each
// datagram's sender, under a fresh UUID, until the answer to it has begun.
// It checks sizes and counts but never parses DNS, and never logs. At the end
// of a TCP stream it stops reading and, when the receiver takes the end, stays
// open for the answers still owed; the receiver closes it after them.
//
// Confined to one serial queue (the provider's): every entry point must run
// there. Flow I/O completions pass a one-shot guard, then hop to the queue
// holding the pump weakly, so the pump must be owned by a shared_ptr. A pump
// released meanwhile drops its open and read results; a write's completion
// still reaches its caller.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "DuskwayProvider/ProductionFlowIO.h"
#include "DuskwayProvider/ProviderFlowTransport.h"
#include "Platform/DNS/Message.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Foundation/Uuid.h"
#include "base/limits.h"

namespace duskway {

namespace flow_pump {

inline constexpr int defaultEndpointCapacity = 8;
inline constexpr int minimumEndpointCapacity = 4;
inline constexpr int maximumEndpointCapacity = 1024;
inline constexpr int defaultMaximumTCPReadBytes = static_cast<int>(limits::framedMessageBytes);
inline constexpr int minimumTCPReadBytes = 16384;
inline constexpr std::size_t tcpSliceBytes = 16384;
inline constexpr std::size_t datagramsPerRead = static_cast<std::size_t>(limits::udpBatchDatagrams);
inline constexpr std::size_t minimumDatagramBytes = platform::dns::kHeaderLength;
inline constexpr std::size_t maximumDatagramBytes = platform::dns::kMaxMessageLength;
inline constexpr std::size_t maximumWriteBytes = limits::framedMessageBytes;

}  // namespace flow_pump

class ProductionFlowPump final : public ProviderFlowTransport, public std::enable_shared_from_this<ProductionFlowPump> {
public:
    using RemoteEndpoint = ProductionFlowIO::RemoteEndpoint;

    // Same cases, same order as the coordinator's answers.
    enum class Admission { accepted, busy, invalid, closed };

    struct Datagram {
        FlowBytes wire;           // one DNS message
        platform::Uuid endpoint;  // the key of its sender
    };

    using ReceiveUDP = std::function<Admission(std::vector<Datagram>)>;
    using ReceiveTCP = std::function<Admission(FlowBytes)>;
    // The TCP stream has ended; `accepted` keeps the pump open for the answers.
    using EndTCP = std::function<Admission()>;
    using Ended = std::function<void()>;

    // Stops the process unless `io` is set, 4 <= endpointCapacity <= 1,024 and
    // 16,384 <= maximumTCPReadBytes <= 65,537.
    ProductionFlowPump(std::unique_ptr<ProductionFlowIO> io, std::shared_ptr<platform::DispatchQueue> queue,
                       int endpointCapacity = flow_pump::defaultEndpointCapacity,
                       int maximumTCPReadBytes = flow_pump::defaultMaximumTCPReadBytes);

    // Stores the receivers and opens the flow; once only, and never after a stop.
    // Without `endTCP`, the end of a TCP stream fails the pump.
    void start(ReceiveUDP receiveUDP, ReceiveTCP receiveTCP, Ended ended, EndTCP endTCP = nullptr);
    // Offers buffered input again and reads more when that is allowed.
    void resume() override;
    // One answer: `endpoint` is the datagram's key for UDP and nothing for TCP.
    // The completion runs exactly once, on the queue, even if the pump is gone.
    void write(FlowBytes bytes, std::optional<Endpoint> endpoint, std::function<void(bool)> completion) override;
    // Stops the pump without telling `ended`.
    void close() override;

    std::size_t retainedEndpointCount() const;
    std::size_t retainedReadBytes() const;

private:
    void opened(bool success);
    void fail();
    bool offerUDP();
    bool offerTCP();
    void read();
    void udpReadCompleted(bool acceptable, std::vector<FlowBytes> datagrams, std::vector<RemoteEndpoint> senders);
    void tcpReadCompleted(bool acceptable, bool endOfStream, FlowBytes bytes);
    platform::Uuid freshKey() const;

    const std::unique_ptr<ProductionFlowIO> io_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
    const std::size_t endpointCapacity_;
    const std::size_t maximumTCPReadBytes_;
    std::unordered_map<platform::Uuid, RemoteEndpoint> endpoints_;
    std::vector<Datagram> udp_;
    std::optional<FlowBytes> tcp_;
    std::size_t tcpOffset_ = 0;
    bool reading_ = false;
    bool started_ = false;
    bool opened_ = false;
    bool stopped_ = false;
    bool writing_ = false;
    bool inputEnded_ = false;
    ReceiveUDP receiveUDP_;
    ReceiveTCP receiveTCP_;
    Ended ended_;
    EndTCP endTCP_;
};

}  // namespace duskway

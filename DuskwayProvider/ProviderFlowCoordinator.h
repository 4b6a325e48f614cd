#pragma once
// The bookkeeping heart of the flow side. It stands between the DNS flows the
// system hands the extension (each behind a transport) and the runtime owner
// that carries queries to the resolver core: it registers flows, admits their
// queries under fixed budgets, submits them, writes the answers back in order
// per flow under write tickets of the response gate, enforces the query,
// write, idle and lifetime deadlines, shuts down, and counts what became of
// every query it admitted.
//
// Input that does not fit the shared budgets waits its turn: flows of both
// kinds queue in the order they began to wait, and each freed place goes to
// the next of them, one TCP message or one UDP batch a turn, so that no flow
// and no kind of flow starves the others. A UDP flow's batch stays with its
// transport, which is asked to offer it again when its turn comes. A TCP flow
// whose input has ended gets the answers to the messages it sent, then closes.
//
// All state belongs to one serial queue. A public operation called on that
// queue runs at once; called elsewhere it waits for the queue. The runtime's
// and the transport's completions always hop to the queue asynchronously and
// hold the coordinator weakly, so the coordinator lives in a shared_ptr (make()
// gives one). Never call a public operation synchronously from the runtime
// owner's queue: the provider queue waits on the owner's queue.
//
// make() gives the production coordinator; the session's tests bring their own
// implementation of this interface.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "DuskwayProvider/ProviderFlowTransport.h"
#include "DuskwayProvider/ProviderQueryStatistics.h"
#include "DuskwayProvider/ProviderResponseGate.h"
#include "Platform/DNS/Message.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Foundation/Uuid.h"
#include "base/limits.h"

namespace duskway {

class ProviderRuntimeOwner;

class ProviderFlowCoordinator {
public:
    // Every held job reserves room for the largest answer plus its two-byte prefix.
    static constexpr int reservedBytesPerRequest = static_cast<int>(limits::framedMessageBytes);
    static constexpr std::size_t minimumQueryBytes = platform::dns::kHeaderLength;
    static constexpr std::size_t maximumQueryBytes = platform::dns::kMaxMessageLength;
    static constexpr double longestTimeout = 86'400;
    static constexpr double runtimeShutdownTimeout = 5;

    struct Limits {
        int flows = limits::flowsHeld;                        // at least 1
        int perFlowRequests = limits::flowRequests;           // at least 1
        int requests = limits::runtimeRequests;               // at least 1; also the gate's maximumAdmittedWrites
        int pendingBytes = limits::runtimeBytes;              // at least 12
        int responseAndWriteBytes = limits::heldAnswerBytes;  // at least 65,537
        int tcpBufferedBytes = reservedBytesPerRequest;       // at least 14
        int readChunkBytes = 16'384;                          // at least 1
        int udpBatchCount = limits::udpBatchDatagrams;        // at least 1
        double queryTimeout = 30;                             // seconds; finite, above 0, at most 86,400
        double writeTimeout = 5;
        double idleTimeout = 60;
        double lifetime = 600;

        // Every field within its range.
        bool isValid() const noexcept;
    };

    // Kept in this order; the flow pump's answers follow it.
    enum class Admission { accepted, busy, invalid, closed };
    enum class Kind { udp, tcp };

    struct FlowID {
        platform::Uuid value = platform::Uuid::random();
        bool operator==(const FlowID&) const = default;
    };

    struct FlowIDHash {
        std::size_t operator()(const FlowID& id) const noexcept { return std::hash<platform::Uuid>{}(id.value); }
    };

    using Endpoint = ProviderFlowTransport::Endpoint;
    using Bytes = std::vector<std::uint8_t>;

    struct Datagram {
        Bytes wire;                        // one DNS message
        std::optional<Endpoint> endpoint;  // where its answer must go
    };

    struct Snapshot {
        int flows = 0;
        int requests = 0;
        int pendingBytes = 0;
        std::int64_t reservedResponseAndWriteBytes = 0;
        int bufferedTCPBytes = 0;
        int admittedWrites = 0;
        bool stopped = false;
        bool operator==(const Snapshot&) const = default;
    };

    // Stops the process unless a runtime is given, every limit is within its
    // range and the first clock reading is finite and not negative. Without a
    // queue the coordinator makes its own ("duskway.flow-coordinator"); without
    // a clock it reads uptime.
    static std::shared_ptr<ProviderFlowCoordinator> make(std::shared_ptr<ProviderRuntimeOwner> runtime, Limits limits,
                                                         std::shared_ptr<platform::DispatchQueue> queue = nullptr,
                                                         std::function<double()> clock = nullptr);

    virtual ~ProviderFlowCoordinator() = default;

    // Registers a flow; nothing when stopped, while the gate gives no token, or
    // when `flows` flows are registered already.
    virtual std::optional<FlowID> open(std::shared_ptr<ProviderFlowTransport> transport, Kind kind) = 0;
    virtual Admission receiveUDP(const FlowID& flow, std::vector<Datagram> datagrams) = 0;
    virtual Admission receiveTCP(const FlowID& flow, std::span<const std::uint8_t> bytes) = 0;
    // The TCP flow's input has ended: its complete messages are still
    // answered, then the flow closes. `closed` for an unknown or UDP flow.
    virtual Admission endTCPInput(const FlowID& flow) = 0;
    virtual void close(const FlowID& flow) = 0;
    virtual bool contains(const FlowID& flow) = 0;

    virtual void tick() = 0;
    // 3 (Closed) when a shutdown was accepted or is under way, otherwise the
    // runtime owner's status (0 accepted). `completion` runs on the queue once
    // the runtime has stopped and the jobs without a write are cleared.
    virtual std::int32_t shutdown(std::function<void()> completion) = 0;
    virtual Snapshot snapshot() = 0;
    // Stopped without an accepted shutdown.
    virtual bool hasFailed() = 0;
    virtual std::optional<ProviderQueryStatistics> queryStatistics() = 0;
    virtual std::optional<ProviderResponseGate::TransitionToken> requestTransition() = 0;
    virtual std::optional<ProviderResponseGate::TransitionToken> takeAcknowledgement() = 0;
};

// Whatever the coordinator admits, the runtime below it must take: a query the
// runtime refused as busy would close its flow instead of waiting its turn.
static_assert(ProviderFlowCoordinator::Limits{}.requests <= limits::runtimeRequests);
static_assert(ProviderFlowCoordinator::Limits{}.pendingBytes <= limits::runtimeBytes);
static_assert(ProviderFlowCoordinator::Limits{}.responseAndWriteBytes /
                  ProviderFlowCoordinator::reservedBytesPerRequest <=
              limits::runtimeRequests);

}  // namespace duskway

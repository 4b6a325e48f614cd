#pragma once
// The flows the DNS-proxy provider is handed: a UDP flow (one client's
// datagrams) or a TCP flow (one connection's byte stream), with the calls the
// extension makes on them. Completions may run on any thread of the layer
// that made the flow; none of them may block.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/NetworkExtension/NWEndpoint.h"

namespace platform {

// Why a flow operation failed; the values follow the platform's error codes.
enum class NEAppProxyFlowError {
    notConnected = 1,
    peerReset = 2,
    hostUnreachable = 3,
    invalidArgument = 4,
    aborted = 5,
    refused = 6,
    timedOut = 7,
    internal = 8,
    datagramTooLarge = 9,
    readAlreadyPending = 10,
};

std::string_view description(NEAppProxyFlowError error) noexcept;

// No value means success.
using NEFlowError = std::optional<NEAppProxyFlowError>;
using NEFlowData = std::vector<std::uint8_t>;
using NEFlowCompletion = std::function<void(NEFlowError)>;

struct NEFlowMetaData {
    // The signing identifier of the program that owns the flow's client socket,
    // when the layer can establish it; absent otherwise.
    std::optional<std::string> sourceAppSigningIdentifier;
};

class NEAppProxyFlow : public std::enable_shared_from_this<NEAppProxyFlow> {
public:
    virtual ~NEAppProxyFlow() = default;
    NEAppProxyFlow(const NEAppProxyFlow&) = delete;
    NEAppProxyFlow& operator=(const NEAppProxyFlow&) = delete;

    // Fixed before the flow is offered to the provider.
    const NEFlowMetaData& metaData() const noexcept { return metaData_; }

    // Ends the flow's input: a pending read completes with a failure, later reads fail.
    virtual void closeReadWithError(NEFlowError error) = 0;
    // Ends the flow's output: a pending write completes with a failure, later writes
    // fail, and the client is told of the end in the flow's own way.
    virtual void closeWriteWithError(NEFlowError error) = 0;

protected:
    NEAppProxyFlow() = default;
    void setMetaData(NEFlowMetaData metaData) { metaData_ = std::move(metaData); }

private:
    NEFlowMetaData metaData_;
};

class NEAppProxyUDPFlow : public NEAppProxyFlow {
public:
    using ReadCompletion = std::function<void(std::optional<std::vector<NEFlowData>> datagrams,
                                              std::optional<std::vector<NWEndpoint>> senders, NEFlowError error)>;

    virtual void openWithLocalEndpoint(std::optional<NWEndpoint> localEndpoint, NEFlowCompletion completion) = 0;
    // Completes with the next datagrams and their senders, index for index; two
    // empty arrays without an error mean the flow has ended.
    virtual void readDatagrams(ReadCompletion completion) = 0;
    virtual void writeDatagrams(std::vector<NEFlowData> datagrams, std::vector<NWEndpoint> endpoints,
                                NEFlowCompletion completion) = 0;
};

class NEAppProxyTCPFlow : public NEAppProxyFlow {
public:
    using ReadCompletion = std::function<void(std::optional<NEFlowData> data, NEFlowError error)>;

    virtual void openWithLocalEndpoint(std::optional<NWEndpoint> localEndpoint, NEFlowCompletion completion) = 0;
    // Completes with the next bytes; empty bytes without an error mean end of stream.
    virtual void readData(ReadCompletion completion) = 0;
    // Completes once every byte has been handed to the system.
    virtual void writeData(NEFlowData data, NEFlowCompletion completion) = 0;
};

}  // namespace platform

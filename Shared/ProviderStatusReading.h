#pragma once
// The one method of the status channel: a fresh challenge in, one snapshot out.
// The extension's status source implements it; the XPC layer calls it from its own
// threads and sends what the reply receives. A host calls it through the remote
// reader over an XPC proxy.

#include <functional>
#include <memory>
#include <string_view>

#include "Platform/Foundation/NSXPCInterface.h"
#include "Platform/Foundation/Uuid.h"
#include "Shared/ProviderStatusSnapshot.h"

namespace platform {
class XPCRemoteObjectProxy;
}

namespace duskway {

class ProviderStatusReading {
public:
    static constexpr std::string_view protocolName = "DWProviderStatusReading";
    static constexpr std::string_view readStatusSelector = "readStatus:reply:";

    using Reply = std::function<void(ProviderStatusSnapshotPtr)>;

    virtual ~ProviderStatusReading() = default;

    // Calls `reply` at most once, on the calling thread, with a snapshot whose challenge
    // is `challenge`. A reply that is never called is released without being called.
    virtual void readStatus(const platform::Uuid& challenge, Reply reply) = 0;
};

// The protocol's interface: the call's argument may be only a UUID; the reply may hold
// only a snapshot with its texts and UUIDs.
platform::NSXPCInterface providerStatusInterface();

// The service's reader behind an XPC proxy: each call is sent with its challenge, and
// its reply runs on a layer thread with the decoded snapshot, never with none. A
// reply that does not decode as a snapshot under providerStatusInterface() goes to
// the proxy's error handler instead. Nothing for a null proxy.
std::shared_ptr<ProviderStatusReading> remoteProviderStatusReader(
    std::shared_ptr<platform::XPCRemoteObjectProxy> proxy);

}  // namespace duskway

#pragma once
// The extension's end of the status channel: listens on the channel's service,
// admits at most eight verified host connections at a time and exports the status
// source on each. The platform listener lets only peers whose running code passes
// the host requirement reach the delegate; the requirement is set again on every
// admitted connection.
//
// Threads: the layer's threads run the delegate and the connections' handlers and
// only reserve under the admission lock or post to `queue`; `queue` owns started,
// stopped, the first-admission flag and the connections. The listener is owned by
// shared_ptr: retire handlers hold it weakly, so the last reference may drop on a
// layer thread or on `queue` itself, and teardown then runs directly on `queue` or
// synchronously through it. Calls into the source are not serialised: several
// connections may call it at once.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Security/CodeSigningApi.h"
#include "Platform/XPC/NSXPCListener.h"
#include "Platform/XPC/XPCSocketListener.h"
#include "Shared/ProviderStatusAdmission.h"
#include "Shared/ProviderStatusReading.h"
#include "Shared/ProviderStatusTransport.h"
#include "base/expected.h"

namespace duskway {

class ProviderStatusTransport::Listener final : public platform::NSXPCListenerDelegate,
                                                public std::enable_shared_from_this<Listener> {
public:
    static constexpr std::string_view queueLabel = "io.ombrix.duskway.status.listener";

    using PlatformListenerFactory = std::function<Expected<std::shared_ptr<platform::NSXPCListener>, Error>(
        const std::string& service, platform::PeerRequirement requirement)>;

    // What the listener is built on; the defaults are the process's own.
    struct Environment {
        const platform::CodeSigningApi* api = &platform::SecurityFramework::shared();
        // Null: a serial queue of its own, labelled queueLabel.
        std::shared_ptr<platform::DispatchQueue> queue;
        // Null: a socket listener in socketDirectory.
        PlatformListenerFactory makeListener;
        std::filesystem::path socketDirectory = platform::XPCSocketListener::defaultDirectory();
        std::function<double()> uptime = platform::uptimeSeconds;
        // Null: peers' running code is read in this process (peers of its own user only,
        // unless it is privileged).
        std::shared_ptr<const platform::PeerCodeCheck> peerCheck;
    };

    // Reviews both bundles in the extension's role first and gives back the review's
    // failure unchanged; then creates the platform listener, not yet resumed.
    static Expected<std::shared_ptr<Listener>, Error> make(const std::filesystem::path& host,
                                                           const std::filesystem::path& provider,
                                                           std::shared_ptr<ProviderStatusReading> source,
                                                           Environment environment);
    static Expected<std::shared_ptr<Listener>, Error> make(const std::filesystem::path& host,
                                                           const std::filesystem::path& provider,
                                                           std::shared_ptr<ProviderStatusReading> source) {
        return make(host, provider, std::move(source), Environment());
    }
    ~Listener() override;

    // Schedules the one start on `queue` and returns at once; never fails.
    Expected<void, Error> start();
    // Closes the book at once, then invalidates everything on `queue`.
    void stop();

    bool shouldAcceptNewConnection(platform::NSXPCListener& listener,
                                   const std::shared_ptr<platform::NSXPCConnection>& connection) override;

    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

private:
    Listener(std::shared_ptr<platform::DispatchQueue> queue, std::shared_ptr<ProviderStatusReading> source,
             platform::PeerRequirement requirement, std::function<double()> uptime);

    void admit(const platform::Uuid& token, const std::shared_ptr<platform::NSXPCConnection>& connection);
    static void retire(const std::shared_ptr<Admission>& admission, const platform::Uuid& token,
                       const std::weak_ptr<Listener>& weakListener, std::string_view reason);
    void invalidateAll();

    const std::shared_ptr<platform::DispatchQueue> queue_;
    std::shared_ptr<platform::NSXPCListener> listener_;
    const std::shared_ptr<ProviderStatusReading> source_;
    const std::shared_ptr<platform::XPCExportedObject> exported_;
    const platform::PeerRequirement requirement_;
    const std::shared_ptr<Admission> admission_ = std::make_shared<Admission>();
    PeerDiagnostics peerDiagnostics_;
    // On `queue` only.
    bool loggedAdmission_ = false;
    std::unordered_map<platform::Uuid, std::shared_ptr<platform::NSXPCConnection>> connections_;
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace duskway

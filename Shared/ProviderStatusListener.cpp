/*
 * Runs the extension's status endpoint and carries each host connection from arrival to removal.
 * Building it reviews the bundles, creates the platform listener and attaches the delegate; the
 * later start resumes it through the queue. An arriving connection reserves a token on the layer's
 * thread, is configured and resumed on the queue, and is later retired there, which gives the
 * token back. The admission book is shared with the connection handlers and is closed directly on
 * stop or teardown, while the connection table and the started and stopped flags are touched only
 * on the queue.
 */
#include "Shared/ProviderStatusListener.h"

#include <optional>
#include <vector>

#include "Platform/Dispatch/DispatchSerialQueue.h"

namespace duskway {
namespace {

using platform::PeerRequirement;

// The source under the channel's one method: a call's UUID in, the snapshot's archive out.
class StatusExport final : public platform::XPCExportedObject {
public:
    explicit StatusExport(std::shared_ptr<ProviderStatusReading> source) : source_(std::move(source)) {}

    void invoke(std::string_view selector, const platform::Uuid& argument, platform::XPCReply reply) override {
        // Another selector returns without calling the reply, which is then released unused.
        if (selector != ProviderStatusReading::readStatusSelector) return;
        source_->readStatus(argument, [reply = std::move(reply)](ProviderStatusSnapshotPtr snapshot) {
            // A null snapshot is still answered, with no archive, so the call does not stay open.
            if (!snapshot) return reply(std::nullopt);
            reply(snapshot->archivedData());
        });
    }

private:
    const std::shared_ptr<ProviderStatusReading> source_;
};

// The returned factory owns its directory and clock, so it does not depend on the environment it
// was built from. A failure keeps only the description, wrapped as the transport's own error type.
ProviderStatusTransport::Listener::PlatformListenerFactory socketListeners(std::filesystem::path directory,
                                                                           std::function<double()> uptime) {
    return [directory = std::move(directory), uptime = std::move(uptime)](const std::string& service,
                                                                          PeerRequirement requirement)
               -> Expected<std::shared_ptr<platform::NSXPCListener>, ProviderStatusTransport::Error> {
        platform::XPCListenerOptions options;
        options.uptime = uptime;
        auto made = platform::XPCSocketListener::make(service, std::move(requirement), directory, std::move(options));
        if (!made) {
            return unexpected(
                ProviderStatusTransport::Error(ProviderStatusTransport::OtherError{made.error().description}));
        }
        return std::shared_ptr<platform::NSXPCListener>(std::move(*made));
    };
}

}  // namespace

// The source is copied into its own member first and moved into the export object second. Members
// initialise in declaration order, so source_ must stay declared before exported_, or it would
// copy an already emptied pointer.
ProviderStatusTransport::Listener::Listener(std::shared_ptr<platform::DispatchQueue> queue,
                                            std::shared_ptr<ProviderStatusReading> source, PeerRequirement requirement,
                                            std::function<double()> uptime)
    : queue_(std::move(queue)),
      source_(source),
      exported_(std::make_shared<StatusExport>(std::move(source))),
      requirement_(std::move(requirement)),
      peerDiagnostics_(std::move(uptime)) {}

Expected<std::shared_ptr<ProviderStatusTransport::Listener>, ProviderStatusTransport::Error>
ProviderStatusTransport::Listener::make(const std::filesystem::path& host, const std::filesystem::path& provider,
                                        std::shared_ptr<ProviderStatusReading> source, Environment environment) {
    if (auto reviewed = review(host, provider, true, *environment.api); !reviewed) {
        return unexpected(reviewed.error());
    }
    auto queue = environment.queue ? std::move(environment.queue)
                                   : std::make_shared<platform::DispatchSerialQueue>(std::string(queueLabel));
    // The clock is copied here, not moved, because the listener's diagnostics take the original
    // further down.
    auto factory = environment.makeListener ? std::move(environment.makeListener)
                                            : socketListeners(environment.socketDirectory, environment.uptime);
    PeerRequirement requirement(ProviderStatusChannel::hostRequirement(), *environment.api,
                                std::move(environment.peerCheck));
    // The factory gets a copy of the requirement; the original goes to the listener, so admit()
    // sets the same one on each connection.
    auto platformListener = factory(ProviderStatusChannel::machService(), requirement);
    if (!platformListener) return unexpected(platformListener.error());

    std::shared_ptr<Listener> listener(
        new Listener(std::move(queue), std::move(source), std::move(requirement), std::move(environment.uptime)));
    listener->listener_ = std::move(*platformListener);
    // The delegate is set only now because it needs a shared_ptr to the finished object, which a
    // constructor cannot supply.
    listener->listener_->setDelegate(listener);
    return listener;
}

ProviderStatusTransport::Listener::~Listener() {
    admission_->close();
    // Weak references to this object have already expired here, so the block uses the plain
    // pointer. That holds only because the block finishes before the destructor returns.
    platform::runOnQueue(*queue_, [this] { invalidateAll(); });
}

Expected<void, ProviderStatusTransport::Error> ProviderStatusTransport::Listener::start() {
    return scheduleStart([this](std::function<void()> operation) { queue_->async(std::move(operation)); },
                         [weak = weak_from_this()] {
                             auto self = weak.lock();
                             // A repeated start, or one that reaches the queue after a stop, does
                             // nothing, so the platform listener is resumed at most once.
                             if (!self || self->started_ || self->stopped_) return;
                             self->started_ = true;
                             self->listener_->resume();
                             ProviderStatusTransport::log().log("Status listener started; host peer pin enforced");
                         });
}

void ProviderStatusTransport::Listener::stop() {
    admission_->close();
    queue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        // Set before the teardown so that an admit() still waiting in the queue refuses its
        // connection.
        self->stopped_ = true;
        self->invalidateAll();
    });
}

void ProviderStatusTransport::Listener::invalidateAll() {
    listener_->invalidate();
    // Handlers fired by these calls reach retire(), which only posts to the queue, so the table
    // does not change during the loop. Their later blocks find no entry and just release the
    // token.
    for (auto& [token, connection] : connections_) connection->invalidate();
    connections_.clear();
}

bool ProviderStatusTransport::Listener::shouldAcceptNewConnection(
    platform::NSXPCListener&, const std::shared_ptr<platform::NSXPCConnection>& connection) {
    auto token = admission_->reserve();
    if (!token) {
        peerDiagnostics_.record("rejected-capacity-or-closed");
        connection->invalidate();
        return false;
    }
    // The block keeps the connection alive but not the listener, so waiting work cannot delay the
    // listener's destruction.
    queue_->async([weak = weak_from_this(), token = *token, connection] {
        if (auto self = weak.lock()) {
            self->admit(token, connection);
        } else {
            connection->invalidate();
        }
    });
    // True means only that a place was reserved; admit() can still turn the connection away.
    return true;
}

void ProviderStatusTransport::Listener::admit(const platform::Uuid& token,
                                              const std::shared_ptr<platform::NSXPCConnection>& connection) {
    // A stop may have come between the reservation and this turn on the queue, so the state is
    // checked again before anything is exported.
    if (!started_ || stopped_ || !admission_->contains(token)) {
        peerDiagnostics_.record("rejected-not-running");
        admission_->release(token);
        connection->invalidate();
        return;
    }
    connection->setCodeSigningRequirement(requirement_);
    connection->setExportedInterface(providerStatusInterface());
    connection->setExportedObject(exported_);
    connections_[token] = connection;
    // The handlers hold the listener weakly because it owns the connection through the table; a
    // strong reference would form a cycle. The admission book is held strongly so a token can be
    // released after the listener has gone.
    connection->setInterruptionHandler(
        [admission = admission_, token, weak = weak_from_this()] { retire(admission, token, weak, "interrupted"); });
    connection->setInvalidationHandler(
        [admission = admission_, token, weak = weak_from_this()] { retire(admission, token, weak, "invalidated"); });
    // Resumed last, once the requirement, interface, object and handlers are all in place.
    connection->resume();
    if (!loggedAdmission_) {
        loggedAdmission_ = true;
        peerDiagnostics_.record("first-admitted-and-resumed");
    }
}

// The reason is carried to the queue as a view, so callers must pass text that outlives the call,
// such as the literals in admit().
void ProviderStatusTransport::Listener::retire(const std::shared_ptr<Admission>& admission, const platform::Uuid& token,
                                               const std::weak_ptr<Listener>& weakListener, std::string_view reason) {
    if (!admission->beginRetirement(token)) return;
    std::shared_ptr<platform::DispatchQueue> queue;
    if (auto listener = weakListener.lock()) queue = listener->queue_;
    if (!queue) return;
    queue->async([admission, token, weakListener, reason] {
        if (auto listener = weakListener.lock()) {
            listener->peerDiagnostics_.record(reason);
            if (auto found = listener->connections_.find(token); found != listener->connections_.end()) {
                // Taken out of the table before it is invalidated, so the entry is gone by the
                // time its handler can fire again.
                auto connection = std::move(found->second);
                listener->connections_.erase(found);
                connection->invalidate();
            }
        }
        // Released last, so the place is not offered again while the old connection is still being
        // torn down.
        admission->release(token);
    });
}

}  // namespace duskway

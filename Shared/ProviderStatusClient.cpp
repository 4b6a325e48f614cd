/*
 * Runs the host's side of the status exchange as steps on one serial queue. A poll calls drive(),
 * which asks the model for a connection, resumes one if needed and sends a challenge; the reply
 * returns through post() to receive(), and a later poll hands the accepted report to the owner.
 * The model decides when to connect, ask and expire, and connection_ and the two timers follow it.
 * Failures of a running exchange meet in disconnect(), which brings all of these back to idle
 * together.
 */
#include "Shared/ProviderStatusClient.h"

#include <fmt/format.h>

#include "Platform/Dispatch/DispatchSerialQueue.h"
#include "Platform/Foundation/NSError.h"
#include "Platform/XPC/XPCSocketClientConnection.h"
#include "Shared/ProviderStatusReading.h"

namespace duskway {
namespace {

using Client = ProviderStatusTransport::Client;

Client::ConnectionFactory socketConnections() {
    return [](const std::string& service) -> std::shared_ptr<platform::NSXPCConnection> {
        return platform::XPCSocketClientConnection::make(service, platform::XPCSocketClientConnection::defaultTrust());
    };
}

// Covers just these four states, so receive() logs again when one of them changes and stays quiet
// when only other parts of a report differ.
std::string healthText(const ProviderStatusSnapshot& report) {
    return fmt::format("mode={} proxy={} runtime={} tor={}", rawValue(report.mode()), rawValue(report.proxy()),
                       rawValue(report.runtime()), rawValue(report.tor()));
}

}  // namespace

// The api is kept as a reference, so the pointer must not be null and its object must outlive the
// client.
Client::Client(std::shared_ptr<platform::DispatchQueue> queue, std::filesystem::path host,
               std::filesystem::path provider, ProviderStatusModel model, Environment environment)
    : queue_(std::move(queue)),
      host_(std::move(host)),
      provider_(std::move(provider)),
      api_(*environment.api),
      uptime_(std::move(environment.uptime)),
      makeScheduler_(environment.makeScheduler ? std::move(environment.makeScheduler)
                                               : SchedulerFactory(ProviderStatusDeadline::dispatchScheduler)),
      makeConnection_(environment.makeConnection ? std::move(environment.makeConnection) : socketConnections()),
      review_(std::move(environment.review)),
      model_(std::move(model)) {}

// The review runs on the caller's thread and blocks it. Writing connection_ off the queue does not
// race, because nothing has been posted and no handler is installed yet. A client whose review
// fails is destroyed on return through the normal teardown.
Expected<std::shared_ptr<Client>, ProviderStatusTransport::Error> Client::make(const std::filesystem::path& host,
                                                                               const std::filesystem::path& provider,
                                                                               const std::string& expectedBuild,
                                                                               Environment environment) {
    auto model = ProviderStatusModel::create(expectedBuild);
    if (!model) {
        log().error("Client construction failed; classification=invalid-build");
        return unexpected(Error(Failure::invalidBuild));
    }
    if (!environment.review) {
        // Copies the api pointer instead of capturing environment, which is moved from below while
        // this closure lives on in review_.
        environment.review = [api = environment.api](const std::filesystem::path& h, const std::filesystem::path& p) {
            return ProviderStatusTransport::review(h, p, false, *api);
        };
    }
    auto queue = environment.queue ? std::move(environment.queue)
                                   : std::make_shared<platform::DispatchSerialQueue>(std::string(queueLabel));
    std::shared_ptr<Client> client(
        new Client(std::move(queue), host, provider, std::move(*model), std::move(environment)));
    if (auto reviewed = client->review_(host, provider); !reviewed) return unexpected(reviewed.error());
    client->connection_ = client->makePinnedConnection();
    if (!client->connection_) return unexpected(Error(OtherError{"no connection to the status service"}));
    log().info("Client constructed; inactive and peer-pinned");
    return client;
}

// By now weak references no longer lock, so work still queued by post() does nothing. Capturing
// this is possible because the teardown has finished when runOnQueue returns.
Client::~Client() {
    auto teardown = [this] {
        pendingTimer_.reset();
        expiryTimer_.reset();
        if (connection_) std::exchange(connection_, nullptr)->invalidate();
    };
    platform::runOnQueue(*queue_, teardown);
}

// Returns the connection still inactive. The requirement has to be set before connect() resumes
// it, or messages could pass before the peer's code is checked.
std::shared_ptr<platform::NSXPCConnection> Client::makePinnedConnection() const {
    auto connection = makeConnection_(ProviderStatusChannel::machService());
    if (!connection) return nullptr;
    connection->setCodeSigningRequirement(
        platform::PeerRequirement(ProviderStatusChannel::providerRequirement(), api_));
    connection->setRemoteObjectInterface(providerStatusInterface());
    return connection;
}

// The first lock only reaches the queue; the closure carries the weak reference, so waiting work
// does not prolong the client's life. The second lock keeps the client alive while work runs.
void Client::post(const std::weak_ptr<Client>& weak, std::function<void(Client&)> work) {
    auto self = weak.lock();
    if (!self) return;
    self->queue_->async([weak, work = std::move(work)] {
        if (auto client = weak.lock()) work(*client);
    });
}

Expected<void, ProviderStatusTransport::Error> Client::start() {
    return scheduleStart([this](std::function<void()> operation) { queue_->async(std::move(operation)); },
                         [weak = weak_from_this()] {
                             auto self = weak.lock();
                             if (!self || self->started_ || self->stopped_) return;
                             self->started_ = true;
                             self->drive();
                         });
}

void Client::tick(Delivery status) {
    // Strong: the poll runs even when the owner lets go of the client meanwhile.
    queue_->async([self = shared_from_this(), status = std::move(status)] { self->poll(status); });
}

void Client::stop() {
    queue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        // Keeps later polls from calling drive(). The atomic flag is stored last, so whoever reads
        // it as true knows that the disconnect has already run.
        self->stopped_ = true;
        self->disconnect("stopped");
        self->closedForGood_.store(true, std::memory_order_release);
    });
}

void Client::poll(const Delivery& status) {
    if (started_ && !stopped_) drive();
    // Read again after drive(), where a review may have blocked for a while. The model is ticked
    // here too because drive() is skipped before start() and after stop().
    const double now = uptime_();
    if (model_.tick(now) == ProviderStatusModel::Effect::invalidate) disconnect("model-deadline");
    auto report = model_.status(now);
    // The very object, not an equal one: the same report is delivered once.
    if (report && report == lastDeliveredReport_) return;
    // An absent report gets past the check above, so the owner is told of the absence on every
    // poll.
    lastDeliveredReport_ = report;
    if (status) status(model_.transport(), report, report ? acceptedAt_ : std::nullopt);
}

// Called at start and by polls while the client runs, so a refused connection needs no timer of
// its own: a later poll asks the model again.
void Client::drive() {
    const double now = uptime_();
    if (model_.tick(now) == ProviderStatusModel::Effect::invalidate) disconnect("model-deadline");
    if (!model_.transport()) {
        const auto transport = model_.connect(now);
        if (!transport) {
            // A refusal below the limit only means waiting, and the flag stays false. At the limit
            // no further connection will be granted, so the owner may give up.
            if (model_.attempts() >= ProviderStatusModel::maxConnections) {
                closedForGood_.store(true, std::memory_order_release);
            }
            return;
        }
        ++connectionAttempts_;
        log().info("Client connect attempt={}; reconnect={}", connectionAttempts_, connectionAttempts_ > 1);
        // The connection made with the client serves the first attempt; every later
        // one follows a fresh review.
        if (!connection_) {
            auto reviewed = review_(host_, provider_);
            std::shared_ptr<platform::NSXPCConnection> fresh;
            if (reviewed) fresh = makePinnedConnection();
            if (!reviewed || !fresh) {
                const Error error =
                    reviewed ? Error(OtherError{"no connection to the status service"}) : reviewed.error();
                log().error("Client reconnect failed; stage=review-and-construct classification={}",
                            diagnosticClassification(error));
                // The model already holds a transport for this attempt, so it has to be told that
                // the attempt has ended before another can be asked for.
                disconnect("reconnect-failed");
                return;
            }
            connection_ = std::move(fresh);
        }
        connect(*transport);
    }
    if (connection_) sendRequest(now);
}

// Handlers are set before resume() so that no event goes unobserved. Each captures its own
// transport: when connection A is dropped and B takes its place, A's late invalidation finds B's
// transport in the model and is ignored.
void Client::connect(const platform::Uuid& transport) {
    auto weak = weak_from_this();
    connection_->setInterruptionHandler([weak, transport] {
        post(weak, [transport](Client& self) {
            if (self.model_.transport() == transport) self.disconnect("interrupted");
        });
    });
    connection_->setInvalidationHandler([weak, transport] {
        post(weak, [transport](Client& self) {
            if (self.model_.transport() == transport) self.disconnect("invalidated");
        });
    });
    connection_->resume();
    log().info("Client connection resumed; awaiting validated status");
}

void Client::sendRequest(double now) {
    const auto request = model_.request(now);
    if (!request) return;
    schedulePendingTimeout(*request);
    auto weak = weak_from_this();
    auto proxy =
        connection_->remoteObjectProxyWithErrorHandler([weak, request = *request](const platform::NSError& error) {
            post(weak, [request, error](Client& self) {
                // Only the transport is compared, so an error for an older request still ends the
                // connection if that connection is the current one.
                if (self.model_.transport() != request.transport) return;
                // Only the classification word is logged, so the description stays unformatted.
                log().error("Client request failed; stage=remote-proxy classification={}",
                            diagnosticClassification(Error(OtherError{error.localizedDescription})));
                self.disconnect("proxy-error");
            });
        });
    auto reader = remoteProviderStatusReader(std::move(proxy));
    if (!reader) {
        disconnect("proxy-interface-mismatch");
        return;
    }
    if (!loggedRequest_) {
        loggedRequest_ = true;
        log().log("Client first status request sent");
    }
    reader->readStatus(request->challenge, [weak, request = *request](ProviderStatusSnapshotPtr report) {
        post(weak, [request, report = std::move(report)](Client& self) { self.receive(report, request); });
    });
}

void Client::receive(const ProviderStatusModel::Report& report, const ProviderStatusModel::Request& request) {
    if (!loggedReply_) {
        loggedReply_ = true;
        log().log("Client first status reply received");
    }
    // The model answers `none` for an ignored reply as for an accepted one, so a
    // reply to anything but the pending request is told apart here.
    if (model_.pending() != request) {
        if (!loggedStaleReply_) {
            loggedStaleReply_ = true;
            log().log("Client status reply ignored; stale pending request (first occurrence)");
        }
        return;
    }
    const double now = uptime_();
    if (model_.receive(report, request, now) == ProviderStatusModel::Effect::invalidate) {
        disconnect("report-rejected");
        return;
    }
    // The dereference counts on the model having answered invalidate to a null report. The
    // remembered text survives a disconnect, so a reconnect that finds the same health adds no
    // line.
    const std::string health = healthText(*report);
    if (lastHealthDiagnostic_ != health) {
        lastHealthDiagnostic_ = health;
        log().log("Client status reply accepted (first or health changed): {}", health);
    }
    // The same reading the model judged, so the time given to the owner matches the model's.
    acceptedAt_ = now;
    if (pendingTimer_) pendingTimer_->cancel();
    scheduleReportExpiry();
}

std::unique_ptr<ProviderStatusDeadline> Client::makeDeadline() {
    return std::make_unique<ProviderStatusDeadline>(uptime_, makeScheduler_(*queue_));
}

// Arming replaces the previous request's deadline. The client owns the timer that stores this
// closure, so a strong reference would keep the client alive until it fired or was cancelled.
void Client::schedulePendingTimeout(const ProviderStatusModel::Request& request) {
    if (!pendingTimer_) pendingTimer_ = makeDeadline();
    pendingTimer_->arm(ProviderStatusModel::timeout, [weak = weak_from_this(), request] {
        auto self = weak.lock();
        if (self && self->model_.pending() == request) self->disconnect("request-timeout");
    });
}

// No report is compared: a new acceptance re-arms the timer and disconnect() cancels it, so a
// firing belongs to the latest accepted report. It ends the connection even if the owner has
// stopped polling.
void Client::scheduleReportExpiry() {
    if (!expiryTimer_) expiryTimer_ = makeDeadline();
    expiryTimer_->arm(ProviderStatusModel::lifetime, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->disconnect("report-expired");
    });
}

void Client::disconnect(std::string_view reason) {
    if (connection_ || model_.transport()) log().log("Client disconnected; reason={}", reason);
    if (pendingTimer_) pendingTimer_->cancel();
    if (expiryTimer_) expiryTimer_->cancel();
    model_.disconnected(uptime_());
    // The connection is emptied from the field before invalidate() is called, so code entered from
    // there finds nothing to invalidate a second time.
    acceptedAt_.reset();
    // Its invalidation handler then finds no matching transport.
    if (connection_) std::exchange(connection_, nullptr)->invalidate();
}

}  // namespace duskway

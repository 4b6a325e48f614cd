/*
 * Asks the extension for its status once and turns whatever comes of it into a single Result.
 * Operation queues the making of a Driver on its serial queue; the Driver checks the expected
 * build, arms the deadline, has the factory make an endpoint and starts it with a random
 * challenge. Reply, failure, expiry and cancellation then meet in Driver::finish(), where the
 * first to arrive takes completion_ and the later ones find it empty. That member is thus the
 * state of the query, and it needs no lock because the decisions are taken on one queue.
 */
#include "Duskway/ProviderStatusOnce.h"

#include <cmath>
#include <span>

#include "Platform/Foundation/Uptime.h"
#include "Platform/Security/CodeSigningApi.h"
#include "Platform/XPC/XPCSocketClientConnection.h"
#include "Shared/ProviderStatusChannel.h"
#include "Shared/ProviderStatusReading.h"

namespace duskway {

namespace {

// The classes a status reply may hold.
const std::vector<std::string>& replyClasses() {
    // Static so that the interface outlives the call, as the returned reference may point into it.
    // The language runs the initialiser once even when two threads arrive together.
    static const auto interface = providerStatusInterface();
    return interface.classes(ProviderStatusReading::readStatusSelector, 0, true);
}

// The status channel's client connection as an endpoint. It is made inactive, so
// nothing is contacted before start(); its handlers are dropped before it is
// invalidated, so that its end never reports a failure to a query already over.
class XPCEndpoint final : public ProviderStatusOnce::Endpoint {
public:
    explicit XPCEndpoint(std::shared_ptr<platform::NSXPCConnection> connection) : connection_(std::move(connection)) {}

    void start(const platform::Uuid& challenge, Reply reply, Failure failure) override {
        // The handlers go in before resume(), so that a connection that breaks at once is still
        // noticed. One break may call `failure` several times, here and through the proxy's error
        // handler; the Driver acts on the first only.
        connection_->setInterruptionHandler(failure);
        connection_->setInvalidationHandler(failure);
        connection_->resume();
        const auto proxy =
            connection_->remoteObjectProxyWithErrorHandler([failure](const platform::NSError&) { failure(); });
        if (!proxy) return failure();
        proxy->invoke(ProviderStatusReading::readStatusSelector, challenge,
                      [reply = std::move(reply)](std::span<const std::uint8_t> archive) {
                          // Decoding happens on the connection's thread, before the hop to the
                          // queue. An archive that cannot be decoded therefore ends the query as a
                          // failed connection; invalidReply is kept for a snapshot that decodes
                          // but holds the wrong values.
                          auto snapshot = ProviderStatusSnapshot::unarchive(archive, replyClasses());
                          if (!snapshot) return false;  // the layer ends the connection: a failure
                          reply(std::move(snapshot));
                          return true;
                      });
    }

    void invalidate() override {
        connection_->setInterruptionHandler(nullptr);
        connection_->setInvalidationHandler(nullptr);
        connection_->invalidate();
    }

private:
    const std::shared_ptr<platform::NSXPCConnection> connection_;
};

// Reviews both bundles in the host role, then makes the connection, pinned to the
// extension's requirement and not yet resumed.
Expected<std::shared_ptr<ProviderStatusOnce::Endpoint>, ProviderStatusTransport::Error> statusChannelEndpoint(
    const std::filesystem::path& host, const std::filesystem::path& provider) {
    // The review comes first, so that a refused bundle leaves no connection behind.
    // Driver::start() reports its error as unavailable and drops the detail.
    if (auto reviewed = ProviderStatusTransport::review(host, provider, false); !reviewed) {
        return unexpected(reviewed.error());
    }
    auto connection = platform::XPCSocketClientConnection::make(ProviderStatusChannel::machService(),
                                                                platform::XPCSocketClientConnection::defaultTrust());
    // Set while the connection is not yet resumed, so that the requirement is in place before the
    // challenge is sent.
    connection->setCodeSigningRequirement(
        platform::PeerRequirement(ProviderStatusChannel::providerRequirement(), platform::SecurityFramework::shared()));
    connection->setRemoteObjectInterface(providerStatusInterface());
    return ProviderStatusOnce::connectionEndpoint(std::move(connection));
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a Kind is added.
std::string_view ProviderStatusOnce::Result::message() const noexcept {
    switch (kind) {
        case Kind::snapshot: return "Provider status received.";
        case Kind::unavailable: return "Provider status is unavailable.";
        case Kind::invalidBuild: return "Invalid expected provider build.";
        case Kind::invalidReply: return "Invalid provider status reply.";
        case Kind::transportFailure: return "Provider status connection failed.";
        case Kind::timedOut: return "Provider status request timed out.";
        case Kind::cancelled: return "Provider status request cancelled.";
    }
    return "Provider status is unavailable.";
}

// deadline_ is built from the member clock_, which must stay declared before it; the parameter has
// been moved from by then.
ProviderStatusOnce::Driver::Driver(std::string expectedBuild, Clock clock, ProviderStatusDeadline::Scheduler schedule,
                                   Enqueue enqueue, EndpointFactory makeEndpoint, Completion completion)
    : expectedBuild_(std::move(expectedBuild)),
      challenge_(platform::Uuid::random()),
      clock_(std::move(clock)),
      enqueue_(std::move(enqueue)),
      makeEndpoint_(std::move(makeEndpoint)),
      deadline_(clock_, std::move(schedule)),
      completion_(std::move(completion)) {}

void ProviderStatusOnce::Driver::start() {
    // A second start() does nothing, nor does one that follows a cancel(), which has already taken
    // the completion.
    if (started_ || !completion_) return;
    started_ = true;
    // A completion may release the operation that holds this driver.
    const auto self = shared_from_this();
    if (!ProviderStatusSnapshot::validBuild(expectedBuild_)) return finish(Result::of(Result::Kind::invalidBuild));

    const double now = clock_();
    const double expires = now + replyWindowSeconds;
    // A start at 100.0 expires at 103.0. The last test catches a clock so large that adding the
    // window changes nothing: near 1e17 neighbouring doubles are 16 apart, so the sum equals
    // `now`.
    if (!std::isfinite(now) || !std::isfinite(expires) || !(expires > now)) {
        return finish(Result::of(Result::Kind::timedOut));
    }
    expires_ = expires;
    // Held weakly because the driver owns deadline_: a strong reference in its callback would form
    // a cycle.
    deadline_.arm(replyWindowSeconds, [weak = weak_from_this()] {
        if (const auto driver = weak.lock()) driver->expire();
    });
    if (!completion_) return;  // the deadline could not be armed and has fired

    auto endpoint = makeEndpoint_();
    if (!endpoint) return finish(Result::of(Result::Kind::unavailable));
    endpoint_ = std::move(*endpoint);

    // The factory runs on the queue and holds up the expiry meanwhile, so the time is checked
    // again. With a start at 100.0, a factory that returns at 103.2 ends as timedOut, and since
    // endpoint_ is already set, finish() invalidates the unstarted endpoint.
    if (!insideWindow(clock_())) return finish(Result::of(Result::Kind::timedOut));

    // The callbacks come on the endpoint's threads: they keep nothing alive and
    // only hand the decision to the queue.
    const std::weak_ptr<Driver> weak = weak_from_this();
    // `enqueue` is copied into the callback so that a foreign thread never reads the driver's
    // members. The expired() test only spares a useless hop; the lock() on the queue is what
    // decides.
    auto reply = [weak, enqueue = enqueue_](ProviderStatusSnapshotPtr snapshot) {
        if (weak.expired()) return;
        enqueue([weak, snapshot = std::move(snapshot)] {
            if (const auto driver = weak.lock()) driver->receive(snapshot);
        });
    };
    auto failure = [weak, enqueue = enqueue_] {
        if (weak.expired()) return;
        enqueue([weak] {
            if (const auto driver = weak.lock()) driver->fail();
        });
    };
    // Hold the endpoint locally: a callback it makes inline must not find it gone.
    const auto started = endpoint_;
    started->start(challenge_, std::move(reply), std::move(failure));
}

void ProviderStatusOnce::Driver::cancel() {
    const auto self = shared_from_this();
    finish(Result::of(Result::Kind::cancelled));
}

// The window includes its start and excludes its end: for 100.0 to 103.0, the times 100.0 and
// 102.9 are inside, 99.9 and 103.0 outside. Before start() has set expires_ no time is inside.
bool ProviderStatusOnce::Driver::insideWindow(double now) const noexcept {
    // A clock that went backwards past the start counts as outside.
    return expires_ && std::isfinite(now) && now < *expires_ && now >= *expires_ - replyWindowSeconds;
}

// The null test must stay first, as the other tests read through the pointer. A mismatch is final:
// it ends the query instead of waiting out the window for a better reply.
ProviderStatusOnce::Result ProviderStatusOnce::Driver::judge(const ProviderStatusSnapshotPtr& snapshot) const {
    // The session is not compared: a one-shot query has no earlier session to hold to.
    const bool valid = snapshot && snapshot->version() == ProviderStatusSnapshot::protocolVersion &&
                       snapshot->build() == expectedBuild_ && snapshot->challenge() == challenge_ &&
                       snapshot->generation() >= 1 && snapshot->sequence() >= 1;
    return valid ? Result::accepted(snapshot) : Result::of(Result::Kind::invalidReply);
}

void ProviderStatusOnce::Driver::receive(const ProviderStatusSnapshotPtr& snapshot) {
    if (!completion_) return;
    const auto self = shared_from_this();
    // The time counts when the queue reaches this work, not when the reply came in, so a valid
    // reply that waited past the end is still timedOut.
    if (!insideWindow(clock_())) return finish(Result::of(Result::Kind::timedOut));
    finish(judge(snapshot));
}

void ProviderStatusOnce::Driver::fail() {
    if (!completion_) return;
    const auto self = shared_from_this();
    // A failure handled after the window reports timedOut, so the result does not depend on
    // whether it or the expiry was queued first.
    finish(Result::of(insideWindow(clock_()) ? Result::Kind::transportFailure : Result::Kind::timedOut));
}

// The clock is not asked here: the deadline also fires when it could not be armed, perhaps well
// before expires_, and that must end the query too.
void ProviderStatusOnce::Driver::expire() {
    if (!completion_) return;
    const auto self = shared_from_this();
    finish(Result::of(Result::Kind::timedOut));
}

// The completion is taken out first, so that a nested call returns at once, and run last, when the
// deadline and endpoint are already shut down. No member may be touched after it, since it may
// release the operation.
void ProviderStatusOnce::Driver::finish(Result result) {
    if (!completion_) return;
    const auto completion = std::move(completion_);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly; the other
    // methods and isFinished() rely on that.
    completion_ = nullptr;
    deadline_.cancel();
    if (const auto endpoint = std::move(endpoint_)) {
        endpoint_ = nullptr;
        endpoint->invalidate();
    }
    completion(result);
}

ProviderStatusOnce::Operation::Operation()
    : queue_(std::make_shared<platform::DispatchSerialQueue>(std::string(queueLabel))) {}

std::shared_ptr<ProviderStatusOnce::Operation> ProviderStatusOnce::Operation::make(std::string expectedBuild,
                                                                                   EndpointFactory makeEndpoint,
                                                                                   Completion completion) {
    const std::shared_ptr<Operation> operation(new Operation());
    // The operation now owns itself, and only the wrapped completion below undoes that. A path
    // through the Driver that never reached finish() would leak the operation and its queue.
    operation->lifetime_ = operation;
    // The driver is made by the first work item, so a cancel() queued after it
    // always finds it.
    operation->queue_->async([weak = operation->weak_from_this(), build = std::move(expectedBuild),
                              makeEndpoint = std::move(makeEndpoint), completion = std::move(completion)]() mutable {
        const auto self = weak.lock();
        if (!self) return;
        // This runs inside Driver::finish(), so clearing driver_ would destroy the driver during
        // its own call, were it not for the `self` that each caller of finish() holds.
        auto finished = [weak, completion = std::move(completion)](const Result& result) {
            completion(result);
            if (const auto finishing = weak.lock()) {
                finishing->driver_ = nullptr;
                // Released when this scope ends, on the queue's own thread, which the queue allows.
                const auto keep = std::move(finishing->lifetime_);
                finishing->lifetime_ = nullptr;
            }
        };
        // Weak, so that an endpoint callback that outlives the operation does not hold the queue;
        // work that comes after the queue is gone is dropped.
        const std::weak_ptr<platform::DispatchSerialQueue> queue = self->queue_;
        self->driver_ = std::make_shared<Driver>(
            std::move(build), [] { return platform::uptimeSeconds(); },
            ProviderStatusDeadline::dispatchScheduler(*self->queue_),
            [queue](std::function<void()> work) {
                if (const auto target = queue.lock()) target->async(std::move(work));
            },
            std::move(makeEndpoint), std::move(finished));
        // start() may finish the query before it returns, and the completion then clears driver_;
        // the copy keeps the object alive for the call.
        const auto driver = self->driver_;
        driver->start();
    });
    return operation;
}

void ProviderStatusOnce::Operation::cancel() {
    queue_->async([weak = weak_from_this()] {
        const auto self = weak.lock();
        // The item that makes the driver ran earlier on this serial queue, so an empty driver_
        // means that the query is over.
        if (!self || !self->driver_) return;
        const auto driver = self->driver_;
        driver->cancel();
    });
}

std::shared_ptr<ProviderStatusOnce::Endpoint> ProviderStatusOnce::connectionEndpoint(
    std::shared_ptr<platform::NSXPCConnection> connection) {
    return std::make_shared<XPCEndpoint>(std::move(connection));
}

std::shared_ptr<ProviderStatusOnce::Operation> ProviderStatusOnce::run(const std::filesystem::path& host,
                                                                       const std::filesystem::path& provider,
                                                                       std::string expectedBuild,
                                                                       Completion completion) {
    // The paths are captured by value because the factory runs later on the queue, when the
    // caller's references may be gone.
    auto makeEndpoint = [host, provider] { return statusChannelEndpoint(host, provider); };
    return Operation::make(std::move(expectedBuild), std::move(makeEndpoint), std::move(completion));
}

std::shared_ptr<ProviderStatusOnce::Operation> ProviderStatusOnce::run(std::string expectedBuild,
                                                                       EndpointFactory makeEndpoint,
                                                                       Completion completion) {
    return Operation::make(std::move(expectedBuild), std::move(makeEndpoint), std::move(completion));
}

}  // namespace duskway

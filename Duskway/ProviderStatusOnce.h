#pragma once
// One question to the running extension: "what is your status?", asked once over
// the status channel, answered by exactly one Result at the latest about
// replyWindowSeconds after the query starts. The command line's --status-once
// prints that result; the menu-bar application keeps its own long-lived client.
//
// Before anything is contacted the host and extension bundles on disk are
// reviewed in the host role. The reply counts only when it carries the current
// protocol version, the host's own build, the challenge just sent (a fresh random
// UUID, the defence against a replayed answer), and generation and sequence of
// at least 1.
//
// Ownership and threads: an Operation owns its serial queue and one Driver, and
// keeps itself alive (`lifetime_`) until its completion has run, so a caller may
// drop it at once. Every decision of the Driver is taken on that queue; the
// endpoint's reply and failure callbacks and the deadline hold the Driver weakly
// and only hop onto the queue. The completion runs once, on the queue.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Dispatch/DispatchSerialQueue.h"
#include "Platform/Foundation/Uuid.h"
#include "Shared/ProviderStatusDeadline.h"
#include "Shared/ProviderStatusSnapshot.h"
#include "Shared/ProviderStatusTransport.h"
#include "base/expected.h"

namespace platform {
class NSXPCConnection;
}

namespace duskway {

class ProviderStatusOnce {
public:
    ProviderStatusOnce() = delete;

    static constexpr double replyWindowSeconds = 3.0;
    static constexpr std::string_view queueLabel = "io.ombrix.duskway.status.once";

    struct Result {
        enum class Kind { snapshot, unavailable, invalidBuild, invalidReply, transportFailure, timedOut, cancelled };
        Kind kind = Kind::unavailable;
        ProviderStatusSnapshotPtr snapshot;  // the accepted reply, for `snapshot` only

        static Result accepted(ProviderStatusSnapshotPtr snapshot) { return {Kind::snapshot, std::move(snapshot)}; }
        static Result of(Kind kind) { return {kind, nullptr}; }
        std::string_view message() const noexcept;
    };

    // One exchange with the extension. Both callbacks may come on any thread and
    // more than once; after invalidate() has returned neither is called again.
    // invalidate() is safe on an endpoint that was never started.
    class Endpoint {
    public:
        using Reply = std::function<void(ProviderStatusSnapshotPtr)>;
        using Failure = std::function<void()>;
        virtual ~Endpoint() = default;
        virtual void start(const platform::Uuid& challenge, Reply reply, Failure failure) = 0;
        virtual void invalidate() = 0;
    };

    // Reviews and creates an unstarted endpoint; an error ends the query as unavailable.
    using EndpointFactory = std::function<Expected<std::shared_ptr<Endpoint>, ProviderStatusTransport::Error>()>;
    using Completion = std::function<void(const Result&)>;
    using Clock = std::function<double()>;
    using Enqueue = std::function<void(std::function<void()>)>;

    // The state of one query. Made through std::make_shared (its callbacks hold
    // it weakly); start(), cancel() and everything they lead to run on the
    // query's queue, which `enqueue` reaches.
    class Driver : public std::enable_shared_from_this<Driver> {
    public:
        Driver(std::string expectedBuild, Clock clock, ProviderStatusDeadline::Scheduler schedule, Enqueue enqueue,
               EndpointFactory makeEndpoint, Completion completion);
        Driver(const Driver&) = delete;
        Driver& operator=(const Driver&) = delete;

        void start();
        void cancel();

        const platform::Uuid& challenge() const noexcept { return challenge_; }
        bool isFinished() const noexcept { return !completion_; }

    private:
        void receive(const ProviderStatusSnapshotPtr& snapshot);
        void fail();
        void expire();
        bool insideWindow(double now) const noexcept;
        Result judge(const ProviderStatusSnapshotPtr& snapshot) const;
        void finish(Result result);

        const std::string expectedBuild_;
        const platform::Uuid challenge_;
        const Clock clock_;
        const Enqueue enqueue_;
        const EndpointFactory makeEndpoint_;
        ProviderStatusDeadline deadline_;
        Completion completion_;
        std::shared_ptr<Endpoint> endpoint_;
        std::optional<double> expires_;
        bool started_ = false;
    };

    class Operation : public std::enable_shared_from_this<Operation> {
    public:
        // Ends the query with `cancelled` unless it has ended; any thread, asynchronous.
        void cancel();

    private:
        friend class ProviderStatusOnce;
        Operation();
        static std::shared_ptr<Operation> make(std::string expectedBuild, EndpointFactory makeEndpoint,
                                               Completion completion);

        std::shared_ptr<platform::DispatchSerialQueue> queue_;
        std::shared_ptr<Driver> driver_;       // on the queue only
        std::shared_ptr<Operation> lifetime_;  // set at creation, cleared on the queue after the completion
    };

    // The query against the extension inside the host bundle at `host`
    // (`provider`), over the status channel.
    static std::shared_ptr<Operation> run(const std::filesystem::path& host, const std::filesystem::path& provider,
                                          std::string expectedBuild, Completion completion);
    // The endpoint over one status-channel connection, made but not resumed:
    // start() resumes it and asks once; invalidate() drops its handlers first.
    static std::shared_ptr<Endpoint> connectionEndpoint(std::shared_ptr<platform::NSXPCConnection> connection);
    // A query that reaches the extension through `makeEndpoint`.
    static std::shared_ptr<Operation> run(std::string expectedBuild, EndpointFactory makeEndpoint,
                                          Completion completion);
};

}  // namespace duskway

#pragma once
// The host's end of the status channel: at most one connection at a time to the
// extension's status service, pinned to the extension's requirement; one request
// at a time with a fresh challenge; every reply through a ProviderStatusModel; and
// the current validated report handed to the owner when the owner polls. Before
// every connection after the first the identity review runs again; any failure,
// timeout or protocol violation ends the connection, and the model's back-off and
// its four connections decide whether another follows.
//
// Threads: every field and the model live on `queue`. start(), tick() and stop()
// only post to it and may be called from any thread; the delivery closure given to
// tick() runs on `queue`, so an owner with state elsewhere must hop. The platform's
// handlers and the deadlines' fire closures hold the client weakly and only post;
// a poll holds it strongly until it has run. The client is owned by shared_ptr; its
// teardown runs directly on `queue` when the last reference drops there, otherwise
// synchronously through it, and writes no log line.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Foundation/Uptime.h"
#include "Platform/Foundation/Uuid.h"
#include "Platform/Security/CodeSigningApi.h"
#include "Platform/XPC/NSXPCConnection.h"
#include "Shared/ProviderStatusDeadline.h"
#include "Shared/ProviderStatusModel.h"
#include "Shared/ProviderStatusTransport.h"
#include "base/expected.h"

namespace duskway {

class ProviderStatusTransport::Client final : public std::enable_shared_from_this<Client> {
public:
    static constexpr std::string_view queueLabel = "io.ombrix.duskway.status.client";

    // (connection identity, current report, its acceptance time); each absent when none.
    using Delivery = std::function<void(std::optional<platform::Uuid> transport, ProviderStatusModel::Report report,
                                        std::optional<double> acceptedAt)>;
    // A new, inactive connection to the named service; the client pins it itself.
    using ConnectionFactory = std::function<std::shared_ptr<platform::NSXPCConnection>(const std::string& service)>;
    // The identity review in the host's role.
    using Reviewer =
        std::function<Expected<void, Error>(const std::filesystem::path& host, const std::filesystem::path& provider)>;
    // The deadlines' scheduler over the client's queue.
    using SchedulerFactory = std::function<ProviderStatusDeadline::Scheduler(platform::DispatchQueue& queue)>;

    // What the client is built on; the defaults are the process's own.
    struct Environment {
        // Checks the service's running code, and runs the default review.
        const platform::CodeSigningApi* api = &platform::SecurityFramework::shared();
        // Null: a serial queue of its own, labelled queueLabel.
        std::shared_ptr<platform::DispatchQueue> queue;
        std::function<double()> uptime = platform::uptimeSeconds;
        // Null: ProviderStatusDeadline::dispatchScheduler.
        SchedulerFactory makeScheduler;
        // Null: a socket connection to the service's folder, trusting its user.
        ConnectionFactory makeConnection;
        // Null: ProviderStatusTransport::review with isProvider false.
        Reviewer review;
    };

    // Refuses an expected build the model refuses (invalidBuild) before anything
    // else, then gives back the review's failure unchanged; then makes the first
    // connection, inactive.
    static Expected<std::shared_ptr<Client>, Error> make(const std::filesystem::path& host,
                                                         const std::filesystem::path& provider,
                                                         const std::string& expectedBuild, Environment environment);
    static Expected<std::shared_ptr<Client>, Error> make(const std::filesystem::path& host,
                                                         const std::filesystem::path& provider,
                                                         const std::string& expectedBuild) {
        return make(host, provider, expectedBuild, Environment());
    }
    ~Client();

    // Schedules the first drive, once; never fails.
    Expected<void, Error> start();
    // Schedules one poll, which may call `status` once, on the queue.
    void tick(Delivery status);
    // Schedules the final disconnect; no connection follows.
    void stop();
    // True once the model has refused a connection because its connections are
    // used up, or once stop() has run; from then on polls deliver only absence.
    // Any thread.
    bool hasClosedForGood() const { return closedForGood_.load(std::memory_order_acquire); }

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

private:
    Client(std::shared_ptr<platform::DispatchQueue> queue, std::filesystem::path host, std::filesystem::path provider,
           ProviderStatusModel model, Environment environment);

    std::shared_ptr<platform::NSXPCConnection> makePinnedConnection() const;
    void drive();
    void connect(const platform::Uuid& transport);
    void sendRequest(double now);
    void receive(const ProviderStatusModel::Report& report, const ProviderStatusModel::Request& request);
    void disconnect(std::string_view reason);
    void schedulePendingTimeout(const ProviderStatusModel::Request& request);
    void scheduleReportExpiry();
    void poll(const Delivery& status);
    std::unique_ptr<ProviderStatusDeadline> makeDeadline();
    // Runs `work` on the queue while the client still exists.
    static void post(const std::weak_ptr<Client>& weak, std::function<void(Client&)> work);

    // Declared first, so that it outlives every deadline scheduled on it.
    const std::shared_ptr<platform::DispatchQueue> queue_;
    const std::filesystem::path host_;
    const std::filesystem::path provider_;
    const platform::CodeSigningApi& api_;
    const std::function<double()> uptime_;
    const SchedulerFactory makeScheduler_;
    const ConnectionFactory makeConnection_;
    const Reviewer review_;

    // On `queue` only.
    ProviderStatusModel model_;
    std::shared_ptr<platform::NSXPCConnection> connection_;
    std::unique_ptr<ProviderStatusDeadline> pendingTimer_;
    std::unique_ptr<ProviderStatusDeadline> expiryTimer_;
    bool started_ = false;
    bool stopped_ = false;
    ProviderStatusModel::Report lastDeliveredReport_;
    std::optional<double> acceptedAt_;
    std::int64_t connectionAttempts_ = 0;
    bool loggedRequest_ = false;
    bool loggedReply_ = false;
    bool loggedStaleReply_ = false;
    std::optional<std::string> lastHealthDiagnostic_;
    // Written on `queue`, read from any thread.
    std::atomic<bool> closedForGood_{false};
};

}  // namespace duskway

#pragma once
// One running provider: a thread "duskway-provider" with its own single-threaded
// run time, on which the resolution engine (the resolver) and the request actor
// run. Callers on any thread admit queries under a request limit and a byte
// budget, cancel them, read the Tor readiness and shut the provider down. Every
// admitted query is completed exactly once, on the provider thread, and the
// stopped notification of an accepted shutdown comes after every completion.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "Platform/Runtime/Deadlines.h"
#include "Platform/DNS/Message.h"
#include "Platform/Runtime/Queue.h"
#include "Platform/Runtime/Runtime.h"
#include "Platform/Runtime/TaskSet.h"
#include "Platform/Runtime/Watch.h"
#include "base/expected.h"
#include "src/config.h"
#include "src/duskway.h"
#include "src/error.h"
#include "src/resolver.h"
#include "src/tor.h"

namespace duskway::provider {

// The status of every entry point and of every request; the values cross the C interface.
enum class Code : std::int32_t {
    Ok = DUSKWAY_CODE_OK,
    InvalidArgument = DUSKWAY_CODE_INVALID_ARGUMENT,
    NotFound = DUSKWAY_CODE_NOT_FOUND,
    Closed = DUSKWAY_CODE_CLOSED,
    Busy = DUSKWAY_CODE_BUSY,
    Cancelled = DUSKWAY_CODE_CANCELLED,
    Failed = DUSKWAY_CODE_FAILED,
    Internal = DUSKWAY_CODE_INTERNAL,
    RuntimeFailure = DUSKWAY_CODE_RUNTIME_FAILURE,
};

inline constexpr std::size_t kMinQuery = platform::dns::kHeaderLength;
inline constexpr std::size_t kMaxAnswer = platform::dns::kMaxMessageLength;
inline constexpr std::uint64_t kMaxRequests = DUSKWAY_MAX_REQUESTS;
inline constexpr std::uint64_t kMinBytes = DUSKWAY_MIN_BYTES;
inline constexpr std::uint64_t kMaxBytes = DUSKWAY_MAX_BYTES;
inline constexpr std::size_t kMaxTorUpstreams = DUSKWAY_MAX_UPSTREAMS;
inline constexpr std::size_t kMaxDirectUpstreams = DUSKWAY_MAX_UPSTREAMS;
inline constexpr auto kShutdownLimit = std::chrono::milliseconds(250);
// How long the end of a provider waits for its tor daemon to be reaped; the reaper
// kills it after two seconds.
inline constexpr auto kDaemonExitLimit = std::chrono::seconds(5);

struct Options {
    std::vector<config::TorUpstream> tor_upstreams;
    std::vector<config::Upstream> direct_upstreams;
    std::string state_dir;
    std::string cache_dir;
    std::uint64_t generation = 0;
    std::uint64_t max_requests = 0;
    std::uint64_t max_bytes = 0;
    bool allow_direct = false;

    // The record checks a start makes before anything runs; each failure is InvalidArgument.
    Expected<void, Code> check() const;
    // The resolver configuration: Tor first (then direct when allowed), no answer
    // caching, the Tor client with the two folders. InvalidArgument when it does not validate.
    Expected<config::Config, Code> config() const;
};

// True when the two absolute paths name the same folder once repeated and trailing
// "/" and "." components are set aside; ".." and letter case count.
bool same_path(std::string_view a, std::string_view b);

struct Answer {
    std::vector<std::uint8_t> bytes;
    resolver::Route route = resolver::Route::Tor;
};

struct Completion {
    std::vector<std::uint8_t> response;  // empty when there is no answer
    std::uint64_t request = 0;
    std::uint64_t generation = 0;
    Code code = Code::Internal;
    std::optional<resolver::Route> route;
};

// Called once, on the provider thread; must return promptly and never block.
using CompletionFn = std::function<void(Completion)>;
// The provider's last callback.
using StoppedFn = std::function<void()>;

// What the actor needs of the resolution engine of its thread: the resolver in
// production, a scripted one in tests. Built and used on the provider thread only.
class Engine {
public:
    virtual ~Engine() = default;
    virtual asio::awaitable<error::Result<Answer>> exchange_wire(std::vector<std::uint8_t> query) = 0;
    // The same exchange run directly in the request's task, its steps bounded through
    // the request's own deadlines; an engine that does not need them runs exchange_wire.
    virtual asio::awaitable<error::Result<Answer>> exchange_bounded(std::vector<std::uint8_t> query,
                                                                    platform::rt::Deadlines&) {
        return exchange_wire(std::move(query));
    }
    // A receiver of the Tor state channel, positioned at the current value.
    virtual platform::rt::WatchReceiver<tor::TorState> subscribe_tor() = 0;
    virtual void shutdown() = 0;
};

// Builds the engine on the provider thread, with that thread's run time.
using EngineFactory =
    std::function<error::Result<std::shared_ptr<Engine>>(const asio::any_io_executor&, const config::Config&)>;

// The resolver over the Tor client of `environment` (the tor daemon by default).
EngineFactory resolver_engine(tor::TorEnvironment environment = {});

struct RequestAdmission {
    std::uint64_t len = 0;
    bool cancel_sent = false;  // a request's cancel is queued once at most
};

// What callers send the actor. The queue is ordered: a request's Cancel comes after its Submit.
struct Command {
    struct Submit {
        std::vector<std::uint8_t> query;
        platform::rt::Deadline deadline;
        CompletionFn completion;
        std::uint64_t request = 0;
        bool cancelled = false;  // cancelled before it started
    };
    struct Cancel {
        std::uint64_t request = 0;
    };
    struct Shutdown {
        StoppedFn notification;  // may be empty
    };
    std::variant<Submit, Cancel, Shutdown> value;
};

struct Shared {
    Shared(std::uint64_t request_limit, std::uint64_t byte_limit, std::uint64_t start_generation,
           platform::rt::QueueSender<Command> sender, config::Duration timeout)
        : max_requests(request_limit),
          max_bytes(byte_limit),
          generation(start_generation),
          commands(std::move(sender)),
          request_timeout(timeout) {}

    struct TorSlot {
        std::mutex mutex;
        std::optional<platform::rt::WatchReceiver<tor::TorState>> receiver;
    };
    struct Admission {
        std::mutex mutex;
        std::unordered_map<std::uint64_t, RequestAdmission> requests;
        std::uint64_t next_request = 1;
        std::uint64_t reserved = 0;
        bool closed = false;
    };

    TorSlot tor;
    Admission admission;
    const std::uint64_t max_requests;
    const std::uint64_t max_bytes;
    const std::uint64_t generation;
    const platform::rt::QueueSender<Command> commands;
    const config::Duration request_timeout;
};

// Removes the request from the admission book, then calls its completion outside any lock.
void complete(Shared& shared, std::uint64_t request, CompletionFn& completion, Code code, std::optional<Answer> answer);

class RequestStop;

// What one request ends with.
struct Outcome {
    Code code = Code::Internal;
    std::optional<Answer> answer;
};

// Owned by the provider thread: reads commands and hands each admitted request to a
// request runner, a task of its own that runs the exchange and completes the request.
// Runners are spawned only while every one is busy, never more than the request limit,
// and each one serves request after request.
class Actor {
public:
    Actor(std::shared_ptr<Shared> shared, platform::rt::QueueReceiver<Command> commands, std::shared_ptr<Engine> engine,
          const asio::any_io_executor& executor);
    Actor(const Actor&) = delete;
    Actor& operator=(const Actor&) = delete;
    ~Actor();

    // The loop until a Shutdown or the end of the command stream.
    asio::awaitable<void> run();
    // Ends every request with `code` and shuts the engine down.
    asio::awaitable<void> cleanup(Code code);
    // run, then cleanup with Cancelled, or with Internal when the loop faulted.
    asio::awaitable<void> lifecycle();

    std::optional<StoppedFn> take_stopped() { return std::exchange(stopped_, std::nullopt); }

private:
    struct Runner;
    class Wake;

    asio::awaitable<std::optional<Command>> next_command();
    void admit(Command::Submit submit);
    // Cancels the request wherever it is: running, handed over, waiting; nothing once it has ended.
    void cancel(std::uint64_t request);
    // One runner's loop: the request it was handed, then the waiting ones, then parked until the next.
    asio::awaitable<void> serve(Runner& runner);
    // How the runner's request ends before its exchange, if it does; otherwise its stop
    // is armed. A request is the first of cancel, deadline and exchange, checked in that
    // order; a cancel and the deadline reach the running exchange as a cancellation of
    // the runner (taken as a value), recorded in the request's stop.
    std::optional<Outcome> begin(Runner& runner);
    // The exchange has ended with `outcome`: the stop's end, if any, decides instead.
    Outcome settle(Runner& runner, Outcome outcome);
    // Parks the runner until the actor resumes it; an idle one is handed the next request.
    asio::awaitable<void> park(Runner& runner, bool idle);
    void resume(Runner& runner);
    // Resumes a runner just handed its request; a request it ends before the runner
    // parks again is left for the actor to complete after the commands queued meanwhile.
    void hand_over(Runner& runner);
    // Completes the requests of `finished_`; their runners become idle.
    void complete_finished();
    // A runner's task ended (a fault, or the cleanup): its request, if any, is completed.
    void reap(platform::rt::Joined<void> joined);

    std::shared_ptr<Shared> shared_;
    platform::rt::QueueReceiver<Command> commands_;
    std::shared_ptr<Engine> engine_;
    asio::any_io_executor executor_;
    // The loop's one wake-up: a new command, a runner's end.
    std::shared_ptr<Wake> wake_;
    std::shared_ptr<platform::rt::Remote> remote_;
    platform::rt::TaskSet<void> tasks_;
    std::vector<std::unique_ptr<Runner>> runners_;
    std::vector<Runner*> idle_;
    // Runners whose request ended while the actor handed it over, inline: the actor
    // completes those after the commands queued meanwhile.
    std::vector<Runner*> finished_;
    bool admitting_ = false;
    // Admitted requests that found every runner busy, at the limit of runners.
    std::deque<Command::Submit> waiting_;
    // Set by the cleanup: every request still to end ends with this code.
    std::optional<Code> closing_;
    std::optional<StoppedFn> stopped_;
};

struct Limits {
    std::uint64_t generation = 0;
    std::uint64_t max_requests = 0;
    std::uint64_t max_bytes = 0;
};

class Provider {
public:
    // Checks the options, builds the configuration and starts the thread with the resolver.
    static Expected<Provider, Code> start(const Options& options);
    static Expected<Provider, Code> start(const Options& options, EngineFactory engine);
    // Starts the thread for a configuration that has passed the checks; waits for its report.
    static Expected<Provider, Code> start_config(config::Config config, Limits limits, EngineFactory engine);

    Provider(Provider&&) noexcept = default;
    Provider& operator=(Provider&& other) noexcept;
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;
    // The last handle shuts the provider down without a stopped notification.
    ~Provider();

    // The request id; the completion then comes exactly once. On failure it is discarded uncalled.
    Expected<std::uint64_t, Code> submit(std::span<const std::uint8_t> query, CompletionFn completion) const;
    Code cancel(std::uint64_t request) const;
    // Ok: `notification` (if any) comes once, after every completion. Otherwise it is discarded uncalled.
    Code shutdown(StoppedFn notification) const;
    duskway_provider_health health_snapshot() const;

private:
    explicit Provider(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

}  // namespace duskway::provider

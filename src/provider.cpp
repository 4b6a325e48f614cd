// g++ 12 reports the optional result inside Asio's co_spawn entry point as maybe
// uninitialised for any non-trivial task value; the frame always sets it first.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "src/provider.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <future>
#include <limits>
#include <system_error>
#include <thread>

#include <asio/async_result.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/Process/ChildProcess.h"
#include "base/text.h"
#include "base/thread_name.h"

namespace duskway::provider {

namespace rt = platform::rt;

namespace {

// The components of an absolute path that name a folder: empty and "." ones do not count.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t begin = 0;
    while (begin <= path.size()) {
        auto end = path.find('/', begin);
        if (end == std::string_view::npos) end = path.size();
        auto part = path.substr(begin, end - begin);
        if (!part.empty() && part != ".") parts.push_back(part);
        begin = end + 1;
    }
    return parts;
}

bool is_control(char32_t code) { return code <= 0x1F || (code >= 0x7F && code <= 0x9F); }

// Empty, longer than 253 bytes, or holding white space, a control character or malformed UTF-8.
bool bad_tor_host(std::string_view host) {
    if (host.empty() || host.size() > 253) return true;
    for (std::size_t offset = 0; offset < host.size();) {
        char32_t code = 0;
        const auto length = text::decodeUtf8(host, offset, code);
        if (length == 0 || is_control(code) || text::isUnicodeWhiteSpace(code)) return true;
        offset += length;
    }
    return false;
}

std::uint32_t health_state(const tor::TorState& state) {
    if (state.is<tor::TorState::Ready>()) return DUSKWAY_HEALTH_TOR_READY;
    if (state.is<tor::TorState::Connecting>() || state.is<tor::TorState::Failed>()) return DUSKWAY_HEALTH_STARTING;
    if (state.is<tor::TorState::Stopped>()) return DUSKWAY_HEALTH_STOPPED;
    return DUSKWAY_HEALTH_UNAVAILABLE;  // Disabled
}

// What one exchange of the engine gives the request.
Outcome outcome_of(error::Result<Answer> result) {
    // Nothing shorter than a DNS header is an answer the caller could use.
    if (!result || result->bytes.size() < kMinQuery || result->bytes.size() > kMaxAnswer) {
        return Outcome{Code::Failed, std::nullopt};
    }
    return Outcome{Code::Ok, std::move(*result)};
}

// A tor daemon that is still exiting holds the lock of its state folder; wait (bounded)
// until the process reaper has it gone.
void wait_for_tor_daemon(const config::Config& config) noexcept {
    const auto* torcore = config.tor_settings.mode.torcore_settings();
    if (!torcore || !torcore->state_dir) return;
    try {
        (void)platform::ProcessReaper::shared().waitUntilFolderFree(
            *torcore->state_dir, std::chrono::steady_clock::now() + kDaemonExitLimit);
    } catch (...) {
    }
}

void run_provider_thread(config::Config config, std::shared_ptr<Shared> shared, rt::QueueReceiver<Command> commands,
                         EngineFactory factory, std::promise<Code> report) noexcept {
    setCurrentThreadName("duskway-provider");
    std::optional<rt::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (...) {
        report.set_value(Code::RuntimeFailure);
        return;
    }
    std::shared_ptr<Engine> engine;
    try {
        auto made = factory(runtime->executor(), config);
        if (!made) {
            report.set_value(Code::InvalidArgument);
            runtime->shutdown(kShutdownLimit);
            return;
        }
        engine = std::move(*made);
        auto receiver = engine->subscribe_tor();
        std::lock_guard lock(shared->tor.mutex);
        shared->tor.receiver.emplace(std::move(receiver));
    } catch (...) {
        report.set_value(Code::Internal);
        engine.reset();
        runtime->shutdown(kShutdownLimit);
        return;
    }
    report.set_value(Code::Ok);

    std::optional<StoppedFn> stopped;
    try {
        auto actor = std::make_unique<Actor>(shared, std::move(commands), std::move(engine), runtime->executor());
        (void)runtime->blockOn(actor->lifecycle());
        stopped = actor->take_stopped();
        // Sockets, timers and the Tor client belong to this run time: they go before it does.
        actor.reset();
    } catch (...) {
    }
    runtime->shutdown(kShutdownLimit);
    runtime.reset();
    // The next provider may take the same folders as soon as it is told we stopped.
    wait_for_tor_daemon(config);
    if (stopped && *stopped) {
        try {
            (*stopped)();
        } catch (...) {
        }
    }
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

Expected<void, Code> Options::check() const {
    const auto invalid = unexpected(Code::InvalidArgument);
    if (generation == 0) return invalid;
    if (!state_dir.starts_with('/') || !cache_dir.starts_with('/')) return invalid;
    if (same_path(state_dir, cache_dir)) return invalid;
    if (max_requests < 1 || max_requests > kMaxRequests) return invalid;
    if (max_bytes < kMinBytes || max_bytes > kMaxBytes) return invalid;
    if (tor_upstreams.empty() || tor_upstreams.size() > kMaxTorUpstreams) return invalid;
    if (direct_upstreams.size() > kMaxDirectUpstreams) return invalid;
    if (allow_direct == direct_upstreams.empty()) return invalid;
    for (const auto& upstream : tor_upstreams) {
        if (bad_tor_host(upstream.host) || upstream.port == 0) return invalid;
    }
    for (const auto& upstream : direct_upstreams) {
        if (upstream.address.port == 0) return invalid;
    }
    return {};
}

Expected<config::Config, Code> Options::config() const {
    auto built = config::Config::new_();
    built.upstreams = direct_upstreams;
    built.tor_upstreams = tor_upstreams;
    built.route_order = allow_direct ? config::RouteOrder::TorThenDirect : config::RouteOrder::TorOnly;
    built.cache_capacity = 0;
    built.cache_max_ttl = 0;
    built.tor_settings.mode = tor::TorMode::torcore(tor::TorcoreSettings{
        std::filesystem::path(state_dir), std::filesystem::path(cache_dir), std::chrono::seconds(120)});
    if (!built.validate()) return unexpected(Code::InvalidArgument);
    return built;
}

// ---- completion ----

void complete(Shared& shared, std::uint64_t request, CompletionFn& completion, Code code,
              std::optional<Answer> answer) {
    std::optional<RequestAdmission> removed;
    {
        std::lock_guard lock(shared.admission.mutex);
        auto found = shared.admission.requests.find(request);
        if (found != shared.admission.requests.end()) {
            shared.admission.reserved -= found->second.len;
            removed.emplace(std::move(found->second));
            shared.admission.requests.erase(found);
        }
    }
    removed.reset();
    Completion done;
    done.request = request;
    done.generation = shared.generation;
    done.code = code;
    if (answer) {
        done.response = std::move(answer->bytes);
        done.route = answer->route;
    }
    auto call = std::exchange(completion, nullptr);
    if (!call) return;
    try {
        call(std::move(done));
    } catch (...) {
        // A completion that throws must not take the provider down with it.
    }
}

// ---- request stop ----

// The deadline of one running request, and the deadlines of the exchange's steps, on
// one timer. Its end (a cancel, through `end`, or the deadline) is recorded and
// cancels the request's runner, which takes the cancellation as a value and ends the
// request with the matching outcome. One per runner, armed for each of its requests.
class RequestStop final : public rt::Deadlines {
public:
    enum class Reason { None, Cancel, Deadline };

    explicit RequestStop(const asio::any_io_executor& executor) : rt::Deadlines(executor) {}

    Reason reason() const noexcept {
        switch (ended()) {
            case End::Stopped: return Reason::Cancel;
            case End::Expired: return Reason::Deadline;
            case End::None: break;
        }
        return Reason::None;
    }

    // Starts the deadline for the runner task `task` of `tasks`.
    void arm(rt::TaskSet<void>& tasks, std::uint64_t task, rt::Deadline deadline) {
        attach([&tasks, task](asio::cancellation_type type) { tasks.interrupt(task, type); }, deadline);
    }
    // The request's exchange has ended: nothing reaches its runner any more.
    void disarm() { detach(); }
};

// ---- actor ----

namespace {
using Resume = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;

// Suspends the calling task; `resume` goes on with it, inline, up to its next wait.
auto park_in(std::optional<Resume>& resume) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&resume](Resume handler) { resume.emplace(std::move(handler)); }, asio::use_awaitable);
}

void resume_from(std::optional<Resume>& resume) {
    auto handler = std::move(*resume);
    resume.reset();
    std::move(handler)();
}
}  // namespace

// Where the loop parks. Its wake-ups come on the provider thread (a posted one from
// the queue, a runner's end) and resume the loop at once, with no timer in between.
class Actor::Wake final : public rt::Wakeable {
public:
    // False when a wake-up came while the loop was not parked: it goes on at once.
    bool must_park() { return !std::exchange(woken_, false); }
    auto park() { return park_in(parked_); }
    void wake() noexcept override {
        if (!parked_) {
            woken_ = true;
            return;
        }
        resume_from(parked_);
    }

private:
    std::optional<Resume> parked_;
    bool woken_ = false;
};

// One request runner: a task that lives from its spawn to the cleanup. `parked` holds
// the way back into it while it waits for a request.
struct Actor::Runner {
    std::uint64_t task = 0;
    // The request it runs, or has been handed; it stays here until the completion, so
    // that a runner whose task ends otherwise still has its request completed.
    std::optional<Command::Submit> job;
    // The stop of its requests, one for all of them, since making a timer asks the
    // context's service registry under its lock each time.
    std::shared_ptr<RequestStop> stopper;
    // `stopper` while it is armed for the request, else none.
    RequestStop* stop = nullptr;
    // How its request ended, while the actor is still to complete it.
    Outcome outcome;
    std::optional<Resume> parked;
};

Actor::Actor(std::shared_ptr<Shared> shared, rt::QueueReceiver<Command> commands, std::shared_ptr<Engine> engine,
             const asio::any_io_executor& executor)
    : shared_(std::move(shared)),
      commands_(std::move(commands)),
      engine_(std::move(engine)),
      executor_(executor),
      wake_(std::make_shared<Wake>()),
      remote_(rt::remoteFor(executor)),
      tasks_(executor) {}

Actor::~Actor() = default;

void Actor::admit(Command::Submit submit) {
    if (!idle_.empty()) {
        Runner* runner = idle_.back();
        idle_.pop_back();
        runner->job.emplace(std::move(submit));
        hand_over(*runner);
        return;
    }
    if (runners_.size() >= shared_->max_requests) {
        // A runner that has just completed its request and not yet parked takes it next.
        waiting_.push_back(std::move(submit));
        return;
    }
    auto& runner = runners_.emplace_back(std::make_unique<Runner>());
    Runner& spawned = *runner;
    // Its identity is known before it runs a request: the request's stop needs it.
    spawned.task = tasks_.spawn(serve(spawned));
    spawned.job.emplace(std::move(submit));
    // A runner that started inline has parked already, as an idle one.
    if (spawned.parked) {
        std::erase(idle_, &spawned);
        hand_over(spawned);
    }
}

void Actor::cancel(std::uint64_t request) {
    for (auto& runner : runners_) {
        if (!runner->job || runner->job->request != request) continue;
        if (runner->stop) {
            runner->stop->end();
        } else {
            runner->job->cancelled = true;  // not started yet, or ended and not yet completed
        }
        return;
    }
    for (auto& submit : waiting_) {
        if (submit.request == request) submit.cancelled = true;
    }
}

void Actor::resume(Runner& runner) { resume_from(runner.parked); }

void Actor::hand_over(Runner& runner) {
    admitting_ = true;
    resume(runner);
    admitting_ = false;
}

// Not a coroutine of its own: the runner is listed as idle when it is about to park.
asio::awaitable<void> Actor::park(Runner& runner, bool idle) {
    if (idle) idle_.push_back(&runner);
    return park_in(runner.parked);
}

asio::awaitable<void> Actor::serve(Runner& runner) {
    co_await rt::cancelAsValue();
    for (;;) {
        if (!runner.job) {
            if (!waiting_.empty()) {
                runner.job.emplace(std::move(waiting_.front()));
                waiting_.pop_front();
            } else if (closing_) {
                co_return;
            } else {
                co_await park(runner, true);
                continue;
            }
        }
        // Whatever cancelled the runner's last request must not reach this one.
        co_await asio::this_coro::reset_cancellation_state();
        auto ended = begin(runner);
        Outcome outcome;
        if (ended) {
            outcome = std::move(*ended);
        } else {
            try {
                outcome = outcome_of(co_await engine_->exchange_bounded(std::move(runner.job->query), *runner.stop));
            } catch (...) {
                // A fault inside the exchange ends this request only.
                outcome = Outcome{Code::Internal, std::nullopt};
            }
            outcome = settle(runner, std::move(outcome));
        }
        if (admitting_ && !closing_) {
            // The request ended before the actor went back to its commands: the actor
            // completes it once the commands queued meanwhile are served, as before any
            // other end; a Shutdown among them ends it with the cleanup's code instead.
            runner.outcome = std::move(outcome);
            finished_.push_back(&runner);
            co_await park(runner, false);
            continue;
        }
        if (closing_) outcome = Outcome{*closing_, std::nullopt};
        auto job = std::move(*runner.job);
        runner.job.reset();
        complete(*shared_, job.request, job.completion, outcome.code, std::move(outcome.answer));
    }
}

std::optional<Outcome> Actor::begin(Runner& runner) {
    auto& job = *runner.job;
    if (closing_) return Outcome{*closing_, std::nullopt};
    if (job.cancelled) return Outcome{Code::Cancelled, std::nullopt};
    // A request that waited in the queue past its deadline is not started at all; it
    // fails like one whose deadline passed while it ran.
    if (rt::Clock::now() >= job.deadline) return Outcome{Code::Failed, std::nullopt};
    if (!runner.stopper) runner.stopper = std::make_shared<RequestStop>(executor_);
    runner.stop = runner.stopper.get();
    runner.stop->arm(tasks_, runner.task, job.deadline);
    return std::nullopt;
}

Outcome Actor::settle(Runner& runner, Outcome outcome) {
    auto* stop = std::exchange(runner.stop, nullptr);
    stop->disarm();
    switch (stop->reason()) {
        case RequestStop::Reason::Cancel: return Outcome{Code::Cancelled, std::nullopt};
        case RequestStop::Reason::Deadline: return Outcome{Code::Failed, std::nullopt};
        case RequestStop::Reason::None: break;
    }
    return outcome;
}

void Actor::complete_finished() {
    for (auto finished = std::exchange(finished_, {}); auto* runner : finished) {
        auto job = std::move(*runner->job);
        runner->job.reset();
        auto outcome = std::exchange(runner->outcome, Outcome{});
        if (closing_) outcome = Outcome{*closing_, std::nullopt};
        idle_.push_back(runner);
        complete(*shared_, job.request, job.completion, outcome.code, std::move(outcome.answer));
    }
    while (!waiting_.empty() && !idle_.empty()) {
        auto submit = std::move(waiting_.front());
        waiting_.pop_front();
        admit(std::move(submit));
    }
}

void Actor::reap(rt::Joined<void> joined) {
    auto found =
        std::find_if(runners_.begin(), runners_.end(), [&](const auto& runner) { return runner->task == joined.id; });
    if (found == runners_.end()) return;
    auto runner = std::move(*found);
    runners_.erase(found);
    std::erase(idle_, runner.get());
    std::erase(finished_, runner.get());
    if (runner->stop) runner->stop->disarm();
    if (runner->job) {
        complete(*shared_, runner->job->request, runner->job->completion, closing_.value_or(Code::Internal),
                 std::nullopt);
    }
}

// Commands are served before requests the actor is to complete; a runner's end (only a
// fault ends one before the cleanup) is reaped before the next command. The queue and
// the runners wake the loop through one cell.
asio::awaitable<std::optional<Command>> Actor::next_command() {
    for (;;) {
        if (auto finished = tasks_.tryJoinNext()) {
            reap(std::move(*finished));
            continue;
        }
        if (!finished_.empty()) {
            if (auto command = commands_.tryReceive()) co_return command;
            complete_finished();
            continue;
        }
        std::uint64_t registration = 0;
        // An item, or the end of the queue once it is drained (none).
        if (commands_.readyOrWake(remote_, wake_, registration)) co_return commands_.tryReceive();
        if (!tasks_.empty()) tasks_.wakeOnFinish(wake_);
        if (wake_->must_park()) co_await wake_->park();
        // One consumer: an item queued since the registration was sent after it, and
        // that send ended the registration.
        if (auto command = commands_.tryReceive()) co_return command;
        commands_.forget(registration);
    }
}

asio::awaitable<void> Actor::run() {
    for (;;) {
        auto command = co_await next_command();
        if (!command) break;  // every sender is gone
        if (auto* submit = std::get_if<Command::Submit>(&command->value)) {
            admit(std::move(*submit));
        } else if (auto* cancelled = std::get_if<Command::Cancel>(&command->value)) {
            cancel(cancelled->request);
        } else {
            stopped_ = std::move(std::get<Command::Shutdown>(command->value).notification);
            break;
        }
    }
}

asio::awaitable<void> Actor::cleanup(Code code) {
    {
        std::lock_guard lock(shared_->admission.mutex);
        shared_->admission.closed = true;
    }
    commands_.close();
    closing_ = code;
    // Busy runners see their exchange cancelled and end their request with the code;
    // idle ones leave at once.
    tasks_.abortAll();
    complete_finished();
    for (auto idle = std::exchange(idle_, {}); auto* runner : idle) {
        if (runner->parked) resume(*runner);
    }
    while (auto joined = co_await tasks_.joinNext()) reap(std::move(*joined));
    runners_.clear();
    for (auto& submit : waiting_) complete(*shared_, submit.request, submit.completion, code, std::nullopt);
    waiting_.clear();
    while (auto command = commands_.tryReceive()) {
        if (auto* submit = std::get_if<Command::Submit>(&command->value)) {
            complete(*shared_, submit->request, submit->completion, code, std::nullopt);
        } else if (std::holds_alternative<Command::Shutdown>(command->value)) {
            auto& notification = std::get<Command::Shutdown>(command->value).notification;
            if (!stopped_ || !*stopped_) stopped_ = std::move(notification);
        }
    }
    engine_->shutdown();
}

asio::awaitable<void> Actor::lifecycle() {
    Code code = Code::Cancelled;
    try {
        co_await run();
    } catch (...) {
        code = Code::Internal;
    }
    co_await cleanup(code);
}

// ---- provider ----

Expected<Provider, Code> Provider::start(const Options& options) { return start(options, resolver_engine()); }

Expected<Provider, Code> Provider::start(const Options& options, EngineFactory engine) {
    if (auto checked = options.check(); !checked) return unexpected(checked.error());
    auto config = options.config();
    if (!config) return unexpected(config.error());
    return start_config(std::move(*config), Limits{options.generation, options.max_requests, options.max_bytes},
                        std::move(engine));
}

Expected<Provider, Code> Provider::start_config(config::Config config, Limits limits, EngineFactory engine) {
    try {
        // Room for every command that can be queued at once: a Submit per request in the
        // book, a Cancel per request in the book when the oldest queued command was sent
        // and per request in it now (one that left since had its Submit read before that
        // command), and the one Shutdown.
        const auto requests = static_cast<std::size_t>(limits.max_requests);
        auto [sender, receiver] = rt::makeQueue<Command>(3 * requests + 1);
        auto shared = std::make_shared<Shared>(limits.max_requests, limits.max_bytes, limits.generation,
                                               std::move(sender), config.request_timeout);
        std::promise<Code> report;
        auto reported = report.get_future();
        try {
            std::thread(run_provider_thread, std::move(config), shared, std::move(receiver), std::move(engine),
                        std::move(report))
                .detach();
        } catch (const std::system_error&) {
            return unexpected(Code::RuntimeFailure);
        }
        Code code = Code::RuntimeFailure;
        try {
            code = reported.get();
        } catch (const std::future_error&) {
            return unexpected(Code::RuntimeFailure);  // the thread ended without a report
        }
        if (code != Code::Ok) return unexpected(code);
        return Provider(std::move(shared));
    } catch (...) {
        return unexpected(Code::Internal);
    }
}

Provider& Provider::operator=(Provider&& other) noexcept {
    if (this != &other) {
        if (shared_) (void)shutdown(nullptr);
        shared_ = std::move(other.shared_);
    }
    return *this;
}

Provider::~Provider() {
    if (!shared_) return;
    try {
        (void)shutdown(nullptr);
    } catch (...) {
    }
}

Expected<std::uint64_t, Code> Provider::submit(std::span<const std::uint8_t> query, CompletionFn completion) const {
    const std::uint64_t n = query.size();
    if (n < kMinQuery || n > kMaxAnswer) return unexpected(Code::InvalidArgument);
    // What does not need the book is made before its lock is taken; a refusal drops it.
    const auto deadline = rt::Clock::now() + std::chrono::duration_cast<rt::Clock::duration>(shared_->request_timeout);
    Command command{
        Command::Submit{std::vector<std::uint8_t>(query.begin(), query.end()), deadline, std::move(completion), 0}};
    auto& book = shared_->admission;
    std::lock_guard lock(book.mutex);
    if (book.closed) return unexpected(Code::Closed);
    const std::uint64_t free = shared_->max_bytes > book.reserved ? shared_->max_bytes - book.reserved : 0;
    if (book.requests.size() >= shared_->max_requests || free < n) return unexpected(Code::Busy);
    if (book.next_request == std::numeric_limits<std::uint64_t>::max()) return unexpected(Code::Busy);
    const std::uint64_t id = book.next_request++;
    book.requests.emplace(id, RequestAdmission{n});
    book.reserved += n;
    std::get<Command::Submit>(command.value).request = id;
    if (shared_->commands.trySend(std::move(command))) return id;
    // The actor no longer reads commands.
    book.requests.erase(id);
    book.reserved -= n;
    book.closed = true;
    return unexpected(Code::Closed);
}

Code Provider::cancel(std::uint64_t request) const {
    auto& book = shared_->admission;
    std::lock_guard lock(book.mutex);
    if (book.closed) return Code::Closed;
    auto found = book.requests.find(request);
    if (found == book.requests.end()) return Code::NotFound;
    // A refused send means the actor has stopped reading: its cleanup ends the request.
    if (!std::exchange(found->second.cancel_sent, true))
        (void)shared_->commands.trySend(Command{Command::Cancel{request}});
    return Code::Ok;
}

Code Provider::shutdown(StoppedFn notification) const {
    auto& book = shared_->admission;
    std::lock_guard lock(book.mutex);
    if (book.closed) return Code::Closed;
    book.closed = true;
    if (!shared_->commands.trySend(Command{Command::Shutdown{std::move(notification)}})) return Code::RuntimeFailure;
    return Code::Ok;
}

duskway_provider_health Provider::health_snapshot() const {
    duskway_provider_health record;
    std::memset(&record, 0, sizeof record);
    record.version = DUSKWAY_PROVIDER_HEALTH_VERSION;
    record.size = sizeof record;
    record.generation = shared_->generation;
    std::lock_guard admission(shared_->admission.mutex);
    if (shared_->admission.closed) {
        record.state = DUSKWAY_HEALTH_STOPPED;
        return record;
    }
    std::lock_guard tor(shared_->tor.mutex);
    const auto& receiver = shared_->tor.receiver;
    if (!receiver) {
        record.state = DUSKWAY_HEALTH_UNAVAILABLE;
    } else if (receiver->isClosed()) {
        record.state = DUSKWAY_HEALTH_STOPPED;
    } else {
        record.state = health_state(receiver->current());
    }
    return record;
}

// ---- the resolver as the engine ----

namespace {

error::Result<Answer> answer_of(error::Result<resolver::Answer> result) {
    if (!result) return unexpected(std::move(result).error());
    return Answer{std::move(result->first), result->second};
}

class ResolverEngine final : public Engine {
public:
    explicit ResolverEngine(resolver::Resolver resolver) : resolver_(std::move(resolver)) {}

    asio::awaitable<error::Result<Answer>> exchange_wire(std::vector<std::uint8_t> query) override {
        co_return answer_of(co_await resolver_.exchange_wire(std::move(query)));
    }
    asio::awaitable<error::Result<Answer>> exchange_bounded(std::vector<std::uint8_t> query,
                                                            rt::Deadlines& deadlines) override {
        co_return answer_of(co_await resolver_.exchange_wire(std::move(query), deadlines));
    }
    rt::WatchReceiver<tor::TorState> subscribe_tor() override { return resolver_.tor_manager().subscribe(); }
    void shutdown() override { resolver_.shutdown(); }

private:
    resolver::Resolver resolver_;
};

}  // namespace

EngineFactory resolver_engine(tor::TorEnvironment environment) {
    return
        [environment = std::move(environment)](const asio::any_io_executor& executor,
                                               const config::Config& config) -> error::Result<std::shared_ptr<Engine>> {
            auto made = resolver::Resolver::new_(executor, config, environment);
            if (!made) return unexpected(std::move(made).error());
            return std::shared_ptr<Engine>(std::make_shared<ResolverEngine>(std::move(*made)));
        };
}

}  // namespace duskway::provider

/*
 * Runs a Tor client in one spawned task and reports how it fares. The task repeats bounded
 * bootstrap attempts until one succeeds, then loops over DNS health checks until shutdown; with
 * injected streams it just waits for shutdown, and with Tor disabled it ends at once. Manager and
 * task share a state channel the task publishes to, a shutdown channel the manager sends on, and a
 * mutex-guarded slot with the current opener. The slot is changed before the matching state is
 * published, so a reader woken by a state finds the two in step.
 */
#include "src/tor.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "Platform/Runtime/Race.h"
#include "Platform/Runtime/Runtime.h"
#include "Platform/Tor/DaemonClient.h"
#include "src/diagnostics.h"
#include "src/dns.h"
#include "src/tor_diagnostics.h"
#include "src/transport.h"

namespace duskway::tor {

namespace {

using platform::rt::WatchReceiver;
using platform::rt::WatchSender;
using tor_diagnostics::Event;
using Kind = tor_diagnostics::Kind;
using SteadyClock = std::chrono::steady_clock;

// Stops at 4294967295 instead of wrapping to 0, which would make a long run of failures look like
// none and drop it below the renewal threshold.
std::uint32_t saturating_increment(std::uint32_t value) {
    return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

// ---- publication ----

std::uint8_t readiness_of(const TorState& state) {
    // These codes are set here by hand and differ from the variant's own indexes: Stopped is
    // alternative 1 of Value but code 4. A new state without an overload here does not compile.
    struct {
        std::uint8_t operator()(const TorState::Disabled&) const { return 0; }
        std::uint8_t operator()(const TorState::Connecting&) const { return 1; }
        std::uint8_t operator()(const TorState::Ready&) const { return 2; }
        std::uint8_t operator()(const TorState::Failed&) const { return 3; }
        std::uint8_t operator()(const TorState::Stopped&) const { return 4; }
    } visitor;
    return std::visit(visitor, state.value);
}

void record_readiness(const TorState& state) {
    tor_diagnostics::record(Event::of(Kind::Readiness, readiness_of(state)));
}

// Everything the manager's task owns. The task keeps it alive on its own: dropping
// the manager aborts the task, and whatever the task held goes with its frame.
struct TaskContext {
    TorSettings settings;
    // Once the task runs, only the presence of this value matters: it selects run_injected. The
    // opener itself was already put in the slot by start_with.
    std::optional<std::shared_ptr<TorStreams>> injected;
    // A copy of the manager's sender; the manager reads the same channel through its own in
    // state() and subscribe().
    WatchSender<TorState> state;
    std::shared_ptr<ConnectionSlot> slot;
    // Shared with the wait branches that watch it, so that whichever of their frames a
    // run time destroys last still finds the channel alive.
    std::shared_ptr<WatchReceiver<bool>> shutdown;
    TorEnvironment environment;

    // The clock must not be empty here; start_with fills in the system clock before it builds the
    // context.
    WallTime wall_now() const { return environment.wall_clock(); }
};

// The single way the task announces a state: diagnostics first, then the on_state sink, then the
// channel. A Connecting state that is still starting has no percent and so records no progress
// event.
void publish(TaskContext& task, TorState state) {
    record_readiness(state);
    if (const auto* connecting = state.get_if<TorState::Connecting>()) {
        if (auto percent = connecting->phase.percent()) tor_diagnostics::record(Event::of(Kind::Progress, *percent));
    } else if (const auto* failed = state.get_if<TorState::Failed>()) {
        tor_diagnostics::record(Event::of(Kind::Backoff, 0, failed->retry_in));
    }
    if (task.environment.on_state) task.environment.on_state(state);
    // Sent last because the state is moved away here, and the steps above still read it.
    task.state.send(std::move(state));
}

// Takes the lock that TorManager::connection() takes. Emptying the slot stops new copies from
// being handed out, while copies already taken keep their opener alive.
void set_connection(ConnectionSlot& slot, std::optional<TorConnection> value) {
    std::lock_guard lock(slot.mutex);
    slot.connection = std::move(value);
}

// Clears the slot and publishes the final state.
void stop_task(TaskContext& task) {
    set_connection(*task.slot, std::nullopt);
    publish(task, TorState::stopped());
}

using ShutdownReceiver = std::shared_ptr<WatchReceiver<bool>>;

// The branches of a race run as tasks of their own; each keeps what it waits on alive.
asio::awaitable<bool> shutdown_changed(ShutdownReceiver shutdown) { co_return co_await shutdown->changed(); }

// A closed channel counts as a request too, so the loops also end when the manager's sender has
// gone without sending true.
bool shutdown_requested(const ShutdownReceiver& shutdown) { return shutdown->current() || shutdown->isClosed(); }

// Completes once shutdown is requested or its sender is gone.
asio::awaitable<void> until_shutdown(ShutdownReceiver shutdown) {
    // The current value is looked at before waiting, so a request made before this call is not
    // missed.
    while (!shutdown->current()) {
        const bool changed = co_await shutdown->changed();
        if (!changed) co_return;
    }
}

// True after the whole sleep; false at once when shutdown is already requested, or
// when it is requested (or its sender goes) during the sleep.
asio::awaitable<bool> sleep_or_shutdown(Duration duration, ShutdownReceiver shutdown) {
    if (shutdown->current()) co_return false;
    // Fixed once, outside the loop: a wake-up that leaves the shutdown value false goes back to
    // waiting for the same moment and does not lengthen the sleep.
    const auto deadline = SteadyClock::now() + duration;
    for (;;) {
        auto first = co_await platform::rt::race(platform::rt::sleepUntil(deadline), shutdown_changed(shutdown));
        if (first.index() == 0) co_return true;
        // Index 1 means the shutdown channel woke us. A false from changed() stands for a lost
        // sender; a change that still reads false just loops.
        if (!std::get<1>(first) || shutdown->current()) co_return false;
    }
}

// ---- bootstrap ----

struct ShutdownRequested {};
using AttemptResult = std::variant<Establish, ShutdownRequested, error::Error>;

// The outcome is a view, so it has to point at text that outlives the coroutine frames; the words
// used here are string literals.
struct Established {
    error::Result<Establish> result;
    std::string_view outcome;  // the span's outcome word
};

// Caps the client's figure to keep ConnectPhase within 0..100: a reported 120 becomes 100.
std::uint8_t percent_of(const torclient::BootstrapStatus& status) {
    return std::min<std::uint8_t>(status.percent, 100);
}

// Reads the bootstrap status every poll period; ends only at a blockage.
asio::awaitable<error::Error> watch_progress(TaskContext& task, torclient::ClientPtr client, std::uint32_t attempt) {
    for (;;) {
        // Sleeping comes first because establish_torcore has just published 0 percent; the first
        // real reading follows one poll period later, 250 ms by default.
        co_await platform::rt::sleepFor(task.environment.status_poll);
        auto status = client->bootstrapStatus();
        publish(task, TorState::connecting(attempt, ConnectPhase::bootstrapping(percent_of(status))));
        // Returning ends the race in establish_torcore, so a blockage fails the attempt without
        // waiting for the deadline. The percent was published just before, so readers still see
        // how far it got.
        if (status.blockage) co_return error::Error::torcore(*status.blockage);
    }
}

asio::awaitable<Expected<void, std::string>> bootstrap_client(torclient::ClientPtr client) {
    co_return co_await client->bootstrap();
}

asio::awaitable<Established> establish_torcore(TaskContext& task, torclient::ClientConfig config,
                                               std::uint32_t attempt) {
    // Creating the client also counts against the attempt's deadline, since bounded_bootstrap
    // races this whole coroutine.
    auto created = co_await task.environment.factory->create(std::move(config));
    if (!created) co_return Established{unexpected(error::Error::torcore(created.error())), "client_creation_error"};
    torclient::ClientPtr client = std::move(*created);
    publish(task, TorState::connecting(attempt, ConnectPhase::bootstrapping(0)));

    auto first = co_await platform::rt::race(bootstrap_client(client), watch_progress(task, client, attempt));
    // Index 1 is the watcher, which finishes only with an error. Index 0 is the bootstrap's own
    // result, which may still be a failure and is checked next.
    if (first.index() == 1) co_return Established{unexpected(std::move(std::get<1>(first))), "bootstrap_blocked"};
    auto& bootstrapped = std::get<0>(first);
    if (!bootstrapped)
        co_return Established{unexpected(error::Error::torcore(bootstrapped.error())), "bootstrap_error"};
    // Built from a copy of the pointer before the next line moves the client away. Both are kept:
    // the opener serves connections, and the client is the source of later isolated ones.
    auto streams = std::make_shared<TorcoreStreams>(client);
    // Success here does not publish Ready; that waits for the first good health check in
    // health_phase.
    co_return Established{Establish{std::move(client), std::move(streams)}, "directory_ready_not_dns_health"};
}

struct Bounded {
    AttemptResult result;
    std::string_view outcome;
};

// The establishment bounded by the attempt's deadline and by shutdown. When several
// are ready at once, shutdown wins over the deadline, and the deadline over the result.
asio::awaitable<Bounded> bounded_bootstrap(TaskContext& task, torclient::ClientConfig config, std::uint32_t attempt,
                                           SteadyClock::time_point deadline, Duration timeout) {
    // Checked before the race so that no client creation starts after a shutdown request.
    if (shutdown_requested(task.shutdown)) co_return Bounded{ShutdownRequested{}, "shutdown"};
    auto first = co_await platform::rt::race(until_shutdown(task.shutdown), platform::rt::sleepUntil(deadline),
                                             establish_torcore(task, std::move(config), attempt));
    // The conditions are read again instead of trusting the index of the winning branch, which
    // gives the fixed priority. With a 60 s timeout, a bootstrap that is seen finishing at 60 s or
    // later is reported as a timeout and its client is dropped.
    if (shutdown_requested(task.shutdown)) co_return Bounded{ShutdownRequested{}, "shutdown"};
    if (SteadyClock::now() >= deadline) co_return Bounded{error::Error::timeout("tor-bootstrap", timeout), "timeout"};
    // Index 2 is certain here: the first branch finishes only on shutdown and the second only at
    // the deadline, and both cases have returned above.
    auto& established = std::get<2>(first);
    if (!established.result) co_return Bounded{std::move(established.result).error(), established.outcome};
    co_return Bounded{std::move(*established.result), established.outcome};
}

// Gives 0 for success, 1 for an error, 2 for a timeout and 3 for shutdown. A timeout is held as an
// error like the others, so only the outcome word tells them apart; changing that word in
// bounded_bootstrap means changing it here.
std::uint8_t bootstrap_event_value(const AttemptResult& result, std::string_view outcome) {
    if (std::holds_alternative<Establish>(result)) return 0;
    if (std::holds_alternative<ShutdownRequested>(result)) return 3;
    return outcome == "timeout" ? 2 : 1;
}

// One bootstrap attempt of the Tor client.
asio::awaitable<AttemptResult> establish_attempt(TaskContext& task, const TorcoreSettings& torcore,
                                                 std::uint32_t attempt) {
    if (shutdown_requested(task.shutdown)) co_return ShutdownRequested{};
    // Taken before the configuration is built, so that work uses up part of the same timeout and
    // shows in the recorded duration.
    const auto start = SteadyClock::now();
    const auto deadline = start + torcore.bootstrap_timeout;
    publish(task, TorState::connecting(attempt, ConnectPhase::starting()));
    auto span = diagnostics::Attempt::begin("torcore_bootstrap_api", 0, std::nullopt);

    auto config = torcore_config(*task.environment.factory, torcore);
    // A bad configuration returns before bounded_bootstrap, so this path has to close the span and
    // record the event itself, with the same value 1 that other errors get.
    if (!config) {
        span.finish("configuration_error");
        tor_diagnostics::record(Event::of(Kind::Bootstrap, 1, SteadyClock::now() - start));
        co_return std::move(config).error();
    }
    auto bounded = co_await bounded_bootstrap(task, std::move(*config), attempt, deadline, torcore.bootstrap_timeout);
    span.finish(bounded.outcome);
    // The event value is worked out from the result before the return below moves it out.
    tor_diagnostics::record(
        Event::of(Kind::Bootstrap, bootstrap_event_value(bounded.result, bounded.outcome), SteadyClock::now() - start));
    co_return std::move(bounded.result);
}

// One bootstrap attempt for the mode.
asio::awaitable<AttemptResult> establish(TaskContext& task, std::uint32_t attempt) {
    const auto* torcore = task.settings.mode.torcore_settings();
    // This error is treated like a failed attempt: run_torcore publishes it as Failed and tries
    // again after the back-off.
    if (!torcore) co_return error::Error::torNotConnected();
    co_return co_await establish_attempt(task, *torcore, attempt);
}

// ---- health ----

// Whether the answer proves the path: a NOERROR response to our very question, whole, with an A record.
bool acceptable(const dns::Message& query, const dns::Message& answer) {
    if (!answer.response || answer.opcode != query.opcode || answer.truncated) return false;
    if (answer.questions != query.questions) return false;
    // The response code is split between header and EDNS: code 16 has 0 in the header and 1 in the
    // extended part, so the header alone would pass it as success.
    const bool no_error = answer.rcode == 0 && (!answer.edns || answer.edns->extendedRcode == 0);
    if (!no_error) return false;
    // The A record may stand anywhere among the answers, so one that begins with a CNAME still
    // counts.
    return std::any_of(answer.answers.begin(), answer.answers.end(),
                       [](const auto& record) { return record.type.value == dns::RecordType::A; });
}

// The message is kept beside its encoded bytes because the answer is compared with its questions
// and opcode and matched by its id.
struct HealthQuery {
    dns::Message message;
    std::vector<std::uint8_t> bytes;
};

error::Result<std::shared_ptr<const HealthQuery>> health_query() {
    auto message = dns::query(dns::fresh_id(), kProbeName, dns::RecordType{dns::RecordType::A},
                              dns::RecordClass{dns::RecordClass::IN});
    if (!message) return unexpected(std::move(message).error());
    auto bytes = dns::encode(*message);
    if (!bytes) return unexpected(std::move(bytes).error());
    return std::make_shared<const HealthQuery>(HealthQuery{std::move(*message), std::move(*bytes)});
}

// The health query to one target over a fresh stream.
asio::awaitable<error::Result<void>> probe(std::shared_ptr<TorStreams> streams, config::TorUpstream target,
                                           std::shared_ptr<const HealthQuery> query, Deadline deadline) {
    // Connecting and the exchange share one deadline, so a slow connect leaves less time for the
    // answer.
    auto stream = co_await streams->connect(target.authority(), deadline);
    if (!stream) co_return unexpected(std::move(stream).error());
    auto answer = co_await transport::tcp_exchange(std::move(*stream), query->bytes, query->message.id, deadline);
    if (!answer) co_return unexpected(std::move(answer).error());
    if (!acceptable(query->message, *answer)) {
        co_return unexpected(
            error::Error::invalidMessage("health query did not receive a matching successful A answer"));
    }
    co_return error::Result<void>{};
}

// One health check: the targets in order, each within probe_timeout; the first good answer wins.
asio::awaitable<error::Result<void>> health_check(TorSettings settings, std::shared_ptr<TorStreams> streams) {
    // Built once per check and shared by its targets, so they all see the same id; the next check
    // draws a new one. Failing to build it fails the check before any target is tried.
    auto query = health_query();
    if (!query) co_return unexpected(std::move(query).error());
    std::vector<std::string> notes;
    for (const auto& target : settings.probe_targets) {
        // The time starts anew for each target: three silent targets with a 10 s probe timeout can
        // hold the check for about 30 s.
        const auto deadline = SteadyClock::now() + settings.probe_timeout;
        auto answered = co_await platform::rt::withDeadline(probe(streams, target, *query, deadline), deadline);
        // The result has two layers: an empty outer one means the deadline passed, and an inner
        // error is the probe's own. Either is noted and the next target is tried.
        if (!answered) {
            notes.push_back(fmt::format("{}: health query timed out", target.display()));
        } else if (!*answered) {
            notes.push_back(fmt::format("{}: {}", target.display(), answered->error().display()));
        } else {
            co_return error::Result<void>{};
        }
    }
    // Reached when no target gave a good answer, which includes an empty target list: the check
    // then fails with no notes.
    co_return unexpected(error::Error::torcore(fmt::format("Tor DNS health check failed: {}", fmt::join(notes, "; "))));
}

// One health check, or none when shutdown came first.
asio::awaitable<std::optional<error::Result<void>>> monitor(TaskContext& task, std::shared_ptr<TorStreams> streams) {
    auto first =
        co_await platform::rt::race(until_shutdown(task.shutdown), health_check(task.settings, std::move(streams)));
    // Shutdown is looked at even when the check finished first, so a late good result cannot
    // publish Ready after a stop request.
    if (first.index() == 0 || shutdown_requested(task.shutdown)) co_return std::nullopt;
    co_return std::move(std::get<1>(first));
}

// Takes over after a successful bootstrap and runs until shutdown, without going back to
// bootstrapping. A failed check replaces at most the opener; the bootstrapped client stays the
// same throughout.
asio::awaitable<void> health_phase(TaskContext& task, Establish established) {
    torclient::ClientPtr client = std::move(established.client);
    std::shared_ptr<TorcoreStreams> streams = std::move(established.streams);
    std::uint32_t failures = 0;
    bool previous_failed = false;
    Duration delay = task.settings.initial_backoff;
    WallTime since = task.wall_now();
    // A setting of 0 acts as 1, which means renewal at the first failure.
    const auto renew_after = std::max<std::uint32_t>(task.settings.failures_before_renewal, 1);

    for (;;) {
        if (shutdown_requested(task.shutdown)) break;
        const auto start = SteadyClock::now();
        auto checked = co_await monitor(task, streams);
        if (!checked) break;
        // Records 1 for a good check and 0 for a failed one. A check cut short by shutdown has
        // left the loop and records nothing.
        tor_diagnostics::record(Event::of(Kind::Health, *checked ? 1 : 0, SteadyClock::now() - start));

        Duration wait{0};
        if (*checked) {
            set_connection(*task.slot, TorConnection(streams));
            publish(task, TorState::ready(since));
            failures = 0;
            previous_failed = false;
            delay = task.settings.initial_backoff;
            wait = task.settings.probe_interval;
        } else {
            set_connection(*task.slot, std::nullopt);
            failures = saturating_increment(failures);
            // The first failure after a success, or after bootstrap, is retried at once; the
            // back-off starts with the second. With an initial back-off of 1 s and a large enough
            // maximum, the waits are 0, 1, 2 and 4 s.
            const Duration retry_in = previous_failed ? delay : Duration{0};
            publish(task, TorState::failed(checked->error().display(), retry_in, failures));
            // Renewal does not reset the count, so with a threshold of 2 the failures 2, 3, 4 and
            // so on each ask for another isolated client until a check succeeds.
            if (failures >= renew_after) {
                // Always from the bootstrapped client; a refused derivation keeps the opener in use.
                if (auto isolated = client->isolatedClient()) {
                    streams = std::make_shared<TorcoreStreams>(std::move(*isolated));
                    // Moves with the opener, so the next Ready tells when this client was put in
                    // place, not when the checks recovered.
                    since = task.wall_now();
                }
            }
            wait = retry_in;
            // Grows only from the second failure in a row, because the first did not use the
            // delay.
            if (previous_failed) delay = next_backoff(delay, task.settings.max_backoff);
            previous_failed = true;
        }
        const bool slept = co_await sleep_or_shutdown(wait, task.shutdown);
        if (!slept) break;
    }
    // The task's opener and the slot's copy are let go before the bootstrapped client, which is
    // released last, after Stopped is published.
    streams.reset();
    stop_task(task);
    client.reset();
}

// ---- the task ----

asio::awaitable<void> run_injected(TaskContext& task) {
    // No health checks run for injected streams, and the slot stays filled until shutdown. The
    // probe interval is just how long one wait lasts; a stop request ends it early.
    for (;;) {
        // (A co_await in a loop condition miscompiles with GCC 12.)
        const bool slept = co_await sleep_or_shutdown(task.settings.probe_interval, task.shutdown);
        if (!slept || task.shutdown->current()) break;
    }
    stop_task(task);
}

asio::awaitable<void> run_torcore(TaskContext& task) {
    std::uint32_t attempt = 0;
    Duration delay = task.settings.initial_backoff;
    for (;;) {
        if (shutdown_requested(task.shutdown)) break;
        // Raised before use, so the first real attempt is number 1; 0 appears only in the initial
        // state.
        attempt = saturating_increment(attempt);
        auto result = co_await establish(task, attempt);
        if (auto* established = std::get_if<Establish>(&result)) {
            co_await health_phase(task, std::move(*established));
            // Returns instead of breaking out, because health_phase has already cleared the slot
            // and published Stopped.
            co_return;
        }
        if (std::holds_alternative<ShutdownRequested>(result)) break;
        set_connection(*task.slot, std::nullopt);
        publish(task, TorState::failed(std::get<error::Error>(result).display(), delay, attempt));
        const Duration wait = delay;
        // Doubled after the current wait is saved, so the published retry time is the one slept.
        // Starting at 1 s with a maximum of 60 s, the waits are 1, 2, 4, 8, 16, 32 and then 60 s.
        // Unlike in health_phase, the first failure waits too.
        delay = next_backoff(delay, task.settings.max_backoff);
        const bool slept = co_await sleep_or_shutdown(wait, task.shutdown);
        if (!slept) break;
    }
    stop_task(task);
}

// Takes the context by value so that this frame owns it for the whole run. When the task ends, its
// shutdown receiver goes with it, which is how stop() knows there is nobody to tell.
asio::awaitable<void> run(TaskContext task) {
    if (task.injected) {
        co_await run_injected(task);
    } else if (task.settings.mode.is_disabled()) {
        publish(task, TorState::disabled());
    } else {
        co_await run_torcore(task);
    }
}

// Injected streams win over a disabled mode, in the same order as run() tests them; the two must
// agree, or the first state would not fit what the task does.
TorState initial_state(const TorSettings& settings, bool injected, const TorEnvironment& environment) {
    if (injected) return TorState::ready(environment.wall_clock());
    if (settings.mode.is_disabled()) return TorState::disabled();
    return TorState::connecting(0, ConnectPhase::starting());
}

// A race branch that keeps its client alive.
asio::awaitable<Expected<AsyncStreamPtr, std::string>> connect_through(torclient::ClientPtr client,
                                                                       std::string target) {
    co_return co_await client->connect(std::move(target));
}

}  // namespace

// ---- texts ----

std::string ConnectPhase::display() const {
    if (!percent_) return "starting tor";
    return fmt::format("bootstrapping tor ({}%)", *percent_);
}

std::string TorState::display() const {
    struct {
        std::string operator()(const Disabled&) const { return "tor disabled"; }
        std::string operator()(const Stopped&) const { return "tor stopped"; }
        std::string operator()(const Connecting& c) const {
            return fmt::format("tor: {} (attempt {})", c.phase.display(), c.attempt);
        }
        std::string operator()(const Ready&) const { return "tor ready"; }
        std::string operator()(const Failed& f) const {
            // The cast drops fractions and the floor is 1: an immediate retry and one in 900 ms
            // both read 1s, and 2.9 s reads 2s.
            const auto seconds =
                std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(f.retry_in).count(), 1);
            return fmt::format("tor: attempt {} failed: {}; retrying in {}s", f.attempt, f.error, seconds);
        }
    } visitor;
    return std::visit(visitor, value);
}

// ---- streams ----

asio::awaitable<error::Result<AsyncStreamPtr>> TorcoreStreams::connect(std::string target, Deadline deadline) {
    return connect(std::move(target), deadline, nullptr);
}

asio::awaitable<error::Result<AsyncStreamPtr>> TorcoreStreams::connect(std::string target, Deadline deadline,
                                                                       platform::rt::Deadlines* deadlines) {
    // Measured before connecting, since it is the time reported in a timeout error; a deadline
    // already past gives zero, not a negative time.
    const auto budget = std::max(Deadline::duration::zero(), deadline - SteadyClock::now());
    auto opened = co_await platform::rt::bound(deadlines, connect_through(client_, std::move(target)), deadline);
    // An empty outer result means the deadline passed; an inner error carries the client's own
    // text.
    if (!opened) co_return unexpected(error::Error::timeout("tor-connect", budget));
    if (!*opened) co_return unexpected(error::Error::torcore(std::move(*opened).error()));
    co_return std::move(**opened);
}

asio::awaitable<error::Result<AsyncStreamPtr>> TorConnection::connect(std::string target, Deadline deadline,
                                                                      platform::rt::Deadlines* deadlines) const {
    // The opener stays alive for this call even if the manager lets go of it meanwhile.
    auto streams = streams_;
    // The raw pointer refers to the object that streams owns, so the local copy above protects
    // this branch as well. Injected openers take no deadlines argument and get just the deadline.
    if (torcore_) co_return co_await torcore_->connect(std::move(target), deadline, deadlines);
    co_return co_await streams->connect(std::move(target), deadline);
}

// ---- operations ----

Duration next_backoff(Duration current, Duration max) {
    // Comparing with half the maximum first keeps the doubling from overflowing. With a maximum of
    // 60 s, 4 s gives 8 s and 40 s gives 60 s; a current value of 0 stays 0 for a maximum of 0 or
    // more.
    if (current > max / 2) return max;
    return std::min(current * 2, max);
}

error::Result<torclient::ClientConfig> torcore_config(torclient::ClientFactory& factory,
                                                      const TorcoreSettings& settings) {
    // Past this check, a present state directory guarantees a present cache directory, which the
    // dereference of both below relies on.
    if (settings.state_dir.has_value() != settings.cache_dir.has_value()) {
        return unexpected(
            error::Error::torcore("torcore needs both a state directory and a cache directory, or neither"));
    }
    auto config = settings.state_dir
                      ? factory.configWithFolders(settings.state_dir->string(), settings.cache_dir->string())
                      : factory.defaultConfig();
    if (!config) {
        if (settings.state_dir) {
            return unexpected(
                error::Error::torcore(fmt::format("torcore configuration is invalid: {}", config.error())));
        }
        return unexpected(error::Error::torcore(config.error()));
    }
    return std::move(*config);
}

// ---- the manager ----

TorManager TorManager::start_with(const asio::any_io_executor& executor, TorSettings settings,
                                  std::optional<std::shared_ptr<TorStreams>> streams, TorEnvironment environment) {
    // A null opener counts as none given, so the manager then follows the configured mode.
    if (streams && !*streams) streams.reset();
    if (!environment.factory) environment.factory = std::make_shared<torclient::DaemonClientFactory>();
    if (!environment.wall_clock) environment.wall_clock = [] { return std::chrono::system_clock::now(); };

    // Needs the clock filled in above, since injected streams start as Ready with the current
    // time. This state is announced by hand because the channel is created already holding it and
    // nothing is sent.
    TorState initial = initial_state(settings, streams.has_value(), environment);
    record_readiness(initial);
    if (environment.on_state) environment.on_state(initial);

    auto [shutdown_sender, shutdown_receiver] = platform::rt::makeWatch(false);
    auto slot = std::make_shared<ConnectionSlot>();
    // Filled before the task is spawned, so connection() has the injected opener as soon as this
    // function returns.
    if (streams) slot->connection.emplace(*streams);
    auto parts =
        std::make_unique<Parts>(Parts{WatchSender<TorState>(std::move(initial)), slot, std::move(shutdown_sender), {}});
    // The values follow the member order of TaskContext. The manager keeps the shutdown sender,
    // the task gets the receiver, and both hold the slot.
    TaskContext task{std::move(settings),
                     std::move(streams),
                     parts->state,
                     std::move(slot),
                     std::make_shared<WatchReceiver<bool>>(std::move(shutdown_receiver)),
                     std::move(environment)};
    parts->task = platform::rt::spawn(executor, run(std::move(task)));
    return TorManager(std::move(parts));
}

TorManager TorManager::start(const asio::any_io_executor& executor, TorSettings settings, TorEnvironment environment) {
    return start_with(executor, std::move(settings), std::nullopt, std::move(environment));
}

TorManager& TorManager::operator=(TorManager&& other) noexcept {
    if (this != &other) {
        // The old task is stopped and aborted before its parts are replaced. The other manager is
        // left without parts, which release() and stop() accept.
        release();
        parts_ = std::move(other.parts_);
    }
    return *this;
}

TorManager::~TorManager() { release(); }

void TorManager::release() noexcept {
    if (!parts_) return;
    stop();
    parts_->task.abort();
    parts_.reset();
}

void TorManager::stop() {
    if (!parts_) return;
    // The task holds the only receiver; once it has ended there is nobody to tell.
    if (parts_->shutdown.receiverCount() > 0) parts_->shutdown.send(true);
}

// Like subscribe() and connection(), this needs a manager that has not been moved from, as the
// parts are used without a check.
TorState TorManager::state() const { return parts_->state.current(); }

platform::rt::WatchReceiver<TorState> TorManager::subscribe() const { return parts_->state.subscribe(); }

std::optional<TorConnection> TorManager::connection() const {
    // The copy is made under the lock and shares the opener, so the caller can go on using it
    // after the task empties the slot.
    std::lock_guard lock(parts_->slot->mutex);
    return parts_->slot->connection;
}

}  // namespace duskway::tor

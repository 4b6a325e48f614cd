/*
 * Runs one Tor session at a time on a thread of its own and sends DNS queries through it.
 * start_checked() examines the two folders, fills the registry slot and detaches the thread, whose
 * worker() loop drives the Tor manager. submit() finds the session by id and queues a Request, for
 * which the worker spawns a queryTask() that opens a stream and reports through the query
 * callback. A mutex in the session guards closing and the pending count, and the registry has its
 * own for the slot. When the session ends, unfinished requests are released with its close reason
 * before the ended event goes out.
 */
#include "src/torcore_probe.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <map>
#include <string_view>
#include <thread>

#include "Platform/DNS/Message.h"
#include "Platform/Runtime/Race.h"
#include "Platform/Runtime/TaskSet.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "src/transport.h"
#include "src/wire.h"

namespace duskway::torcore_probe {
namespace rt = platform::rt;

// Holds the single session slot and the next id. The session thread empties the slot at its end,
// so a new start is refused for a while after stop().
Registry REGISTRY;

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMinQuery = platform::dns::kHeaderLength;
constexpr std::size_t kMaxQuery = platform::dns::kMaxMessageLength;
constexpr auto kShutdownLimit = std::chrono::milliseconds(100);

// The path's components, with repeated separators and "." dropped.
std::vector<std::string_view> components(std::string_view path) {
    // "/a//./b/" gives "a" and "b". The views point into the caller's string, which has to outlive
    // them and stay unchanged.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        auto part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = slash + 1;
    }
    return parts;
}

// Examines one prefix without following links: nothing when it is a directory.
std::optional<PathCode> examine(const std::string& prefix, struct stat& info) {
    // lstat also fills info for the caller: after the last prefix, path_input() reads the folder's
    // owner and mode from it.
    if (::lstat(prefix.c_str(), &info) != 0) return PathCode::Unreadable;
    if (S_ISLNK(info.st_mode)) return PathCode::Symlink;
    if (!S_ISDIR(info.st_mode)) return PathCode::NotDirectory;
    return std::nullopt;
}

std::optional<std::string> canonical(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
    return std::string(resolved);
}

// ---- the session thread ----

// Requests started as query tasks, so the session thread can release those a
// task abort or a fault left unfinished.
using InFlight = std::map<std::uint64_t, RequestPtr>;

// The receiving ends, held by the session thread. The Session keeps the sending ends, through
// which close() and submit() reach the worker.
struct Channels {
    rt::QueueReceiver<RequestPtr> requests;
    rt::WatchReceiver<bool> shutdown;
};

std::uint32_t failureStatus(const error::Error& error) {
    switch (error.kind()) {
        case error::Error::Kind::Io: return kIoFailure;
        case error::Error::Kind::Timeout: return kTimedOut;
        default: return kOtherFailure;
    }
}

// The reference parameters point into queryTask()'s frame, so that frame must outlive this
// coroutine.
asio::awaitable<std::pair<std::uint32_t, Bytes>> exchange(const tor::TorConnection& connection, std::string target,
                                                          const Request& request, const wire::Query& query) {
    auto stream = co_await connection.connect(std::move(target), request.deadline());
    if (!stream) {
        // Before a stream is open a failure is either a time-out or an I/O failure; kOtherFailure
        // can come only from the exchange that follows.
        co_return std::pair{stream.error().kind() == error::Error::Kind::Timeout ? kTimedOut : kIoFailure, Bytes{}};
    }
    auto answer = co_await wire::tcp(std::move(*stream), request.bytes(), query, request.deadline());
    if (!answer) co_return std::pair{failureStatus(answer.error()), Bytes{}};
    co_return std::pair{kAnswered, std::move(answer).value()};
}

// The parameters are taken by value because the spawned task runs on after startQuery has
// returned, when references to its locals would dangle.
asio::awaitable<void> queryTask(RequestPtr request, std::optional<tor::TorConnection> connection, std::string target) {
    // A query that arrives before the manager has a connection is answered at once, not held until
    // there is one.
    if (!connection) {
        request->finish(kNoConnection);
        co_return;
    }
    // submit() has already validated these bytes; this pass is repeated to get the parsed query
    // that the exchange needs.
    auto query = wire::validate_query(request->bytes());
    if (!query) {
        request->finish(kInvalidQuery);
        co_return;
    }
    // One deadline goes to the connect, to the TCP exchange and around both, so the steps share a
    // single budget instead of getting one each.
    auto outcome =
        co_await rt::withDeadline(exchange(*connection, std::move(target), *request, *query), request->deadline());
    if (!outcome) {
        request->finish(kTimedOut);
        co_return;
    }
    request->finish(outcome->first, outcome->second);
}

void report(Session& session, const tor::TorState& state) {
    if (auto event = state_event(state)) session.event(event->first, event->second);
}

// Never completes by itself: the branch of a source that has nothing more to give.
asio::awaitable<void> idle() {
    for (;;) co_await rt::sleepFor(std::chrono::hours(24));
}

asio::awaitable<std::optional<RequestPtr>> nextRequest(rt::QueueReceiver<RequestPtr>& requests, bool open) {
    // Once the queue has ended, this branch has to stay pending. If it kept coming back empty, the
    // worker's race would finish at once every round and the loop would spin.
    if (!open) co_await idle();
    co_return co_await requests.receive();
}

asio::awaitable<std::optional<std::uint64_t>> nextEnded(rt::TaskSet<void>& tasks) {
    // With no tasks there is no end to wait for. The worker builds its race anew each round, so a
    // task spawned in one round is watched from the next.
    if (tasks.empty()) co_await idle();
    auto done = co_await tasks.joinNext();
    co_return done ? std::optional(done->id) : std::nullopt;
}

// The session's main loop. channels and inFlight belong to contained(), so requests that are still
// open when this coroutine fails can be answered there.
asio::awaitable<void> worker(std::shared_ptr<Session> session, Channels& channels, InFlight& inFlight,
                             tor::TorSettings settings, const Launch& launch) {
    session->event(kEventStarted, 0);
    auto executor = co_await asio::this_coro::executor;
    auto manager = tor::TorManager::start(executor, std::move(settings), launch.environment);
    auto states = manager.subscribe();
    report(*session, states.current());
    const auto target = launch.resolver.authority();
    rt::TaskSet<void> tasks(executor);
    bool queueOpen = true;

    auto startQuery = [&](RequestPtr request) {
        session->event(kEventQueryStarted, 0);
        // The task gets a copy of the pointer and the map takes the original, because the id
        // exists only after the spawn. The map's share keeps the request alive when its task is
        // aborted.
        const auto id = tasks.spawn(queryTask(request, manager.connection(), target));
        inFlight.emplace(id, std::move(request));
    };
    // A task that ended without finishing its request (aborted, or faulted) releases it here.
    auto joined = [&](std::uint64_t id) {
        auto it = inFlight.find(id);
        if (it == inFlight.end()) return;
        auto request = std::move(it->second);
        inFlight.erase(it);
        // Tasks that ended normally come through here too; for them finish() has already run and
        // this second call does nothing.
        request->release();
    };

    for (;;) {
        // The checks run in order of urgency: shutdown, deadline, state, requests, ended tasks.
        // Each one that finds work restarts the loop, so a long queue cannot hold back a stop or
        // the deadline.
        if (channels.shutdown.hasChanged() || channels.shutdown.current() || channels.shutdown.isClosed()) break;
        if (rt::Clock::now() >= session->deadline()) {
            // close() keeps the first reason it is given, so the kClosedStopped after the loop
            // does not replace this one.
            session->close(kClosedDeadline);
            break;
        }
        if (states.hasChanged()) {
            report(*session, states.currentAndMarkSeen());
            continue;
        }
        if (queueOpen) {
            if (auto request = channels.requests.tryReceive()) {
                startQuery(std::move(*request));
                continue;
            }
        }
        if (auto done = tasks.tryJoinNext()) {
            joined(done->id);
            continue;
        }
        // Reached only when nothing was ready. The result's index follows the argument order: 0
        // shutdown, 1 deadline, 2 state, 3 request, 4 ended task. Reordering the arguments means
        // renumbering the branches below.
        auto woken = co_await rt::race(channels.shutdown.changed(), rt::sleepUntil(session->deadline()),
                                       states.changed(), nextRequest(channels.requests, queueOpen), nextEnded(tasks));
        if (woken.index() == 3) {
            auto& request = std::get<3>(woken);
            if (request) {
                startQuery(std::move(*request));
            } else {
                queueOpen = false;
            }
        } else if (woken.index() == 4) {
            if (auto id = std::get<4>(woken)) joined(*id);
        } else if (woken.index() == 2) {
            if (std::get<2>(woken)) report(*session, states.currentAndMarkSeen());
        }
        // Shutdown and deadline are seen at the top of the loop.
    }

    // Admission closes first, then the queue, so nothing new arrives behind the clean-up. Running
    // tasks are then aborted and joined, and requests that never got a task are released last.
    session->close(kClosedStopped);
    channels.requests.close();
    tasks.abortAll();
    while (auto done = co_await tasks.joinNext()) joined(done->id);
    while (auto request = channels.requests.tryReceive()) (*request)->release();
}

tor::TorSettings sessionSettings(const Launch& launch, const std::string& state, const std::string& cache,
                                 rt::Deadline deadline) {
    auto settings = tor::TorSettings::default_();
    settings.probe_targets = {launch.resolver};
    tor::TorcoreSettings torcore;
    torcore.state_dir = std::filesystem::path(state);
    torcore.cache_dir = std::filesystem::path(cache);
    // Bootstrap may use all the time the session has left, measured now because checking the
    // folders and starting the thread have already used some.
    torcore.bootstrap_timeout = std::chrono::duration_cast<config::Duration>(transport::remaining(deadline));
    settings.mode = tor::TorMode::torcore(std::move(torcore));
    return settings;
}

// The body of the detached thread. It owns its arguments because launchSession() returns while it
// runs, and it catches faults itself because an exception leaving a thread ends the process.
void contained(std::shared_ptr<Session> session, std::uint64_t id, Channels channels, Launch launch, std::string state,
               std::string cache) noexcept {
    setCurrentThreadName("duskway-torcore-probe");
    bool failed = false;
    // Declared before the runtime, so it is destroyed after it and outlasts the worker that refers
    // to it.
    InFlight inFlight;
    std::unique_ptr<rt::Runtime> runtime;
    try {
        runtime = std::make_unique<rt::Runtime>();
    } catch (...) {
        failed = true;
    }
    if (runtime) {
        try {
            auto settings = sessionSettings(launch, state, cache, session->deadline());
            auto ran = runtime->blockOn(worker(session, channels, inFlight, std::move(settings), launch));
            if (!ran) failed = true;
        } catch (...) {
            failed = true;
        }
        // Changes nothing after a normal end, when worker() has already closed the session. After
        // a fault it sets the reason with which the leftover requests are answered, so it must
        // come before their release.
        session->close(kClosedOther);
        runtime->shutdown(kShutdownLimit);
    }
    // Covers the case where no runtime could be made and the block above was skipped.
    session->close(kClosedOther);
    if (failed) session->event(kEventFailed, kFailedThread);
    // Whatever a fault or a missing run time left behind still gets its answer before the end.
    channels.requests.close();
    for (auto& [taskId, request] : inFlight) request->release();
    inFlight.clear();
    while (auto request = channels.requests.tryReceive()) (*request)->release();
    {
        // The slot is freed before the ended event goes out, so a caller that starts the next
        // session from that callback does not find the old one in its place.
        std::lock_guard lock(REGISTRY.mutex);
        if (REGISTRY.slot && REGISTRY.slot->first == id) REGISTRY.slot.reset();
    }
    session->event(kEventEnded, session->close_reason());
}

std::uint64_t launchSession(const Launch& launch, std::string state, std::string cache, rt::Deadline deadline,
                            duskway_torcore_probe_event_callback callback, std::uintptr_t context) {
    // The queue has no practical bound of its own; the limit is kMaxPending, which
    // Session::submit() checks before it sends.
    auto [requestSender, requestReceiver] = rt::makeQueue<RequestPtr>(std::numeric_limits<std::size_t>::max());
    auto [shutdownSender, shutdownReceiver] = rt::makeWatch<bool>(false);
    auto session =
        std::make_shared<Session>(callback, context, deadline, std::move(shutdownSender), std::move(requestSender));
    // The thread starts under the registry lock, so no submit can find a session
    // whose thread then fails to start; the new thread takes the lock only at its end.
    std::lock_guard lock(REGISTRY.mutex);
    // 0 stands for failure. Refusing at the largest id keeps the counter from wrapping round and
    // handing out an id twice.
    if (REGISTRY.slot || REGISTRY.next_id == std::numeric_limits<std::uint64_t>::max()) return 0;
    const auto id = REGISTRY.next_id++;
    REGISTRY.slot.emplace(id, session);
    try {
        // The thread may send its first events before the caller has received the id.
        std::thread(contained, session, id, Channels{std::move(requestReceiver), std::move(shutdownReceiver)}, launch,
                    std::move(state), std::move(cache))
            .detach();
    } catch (...) {
        // Without this reset, a thread that failed to start would leave the slot taken and block
        // every later start.
        REGISTRY.slot.reset();
        return 0;
    }
    return id;
}

std::shared_ptr<Session> registered(std::uint64_t id) {
    // The returned pointer shares ownership, so the session stays alive for the caller even if its
    // thread ends right after the lock is dropped.
    std::lock_guard lock(REGISTRY.mutex);
    if (REGISTRY.slot && REGISTRY.slot->first == id) return REGISTRY.slot->second;
    return nullptr;
}

std::int32_t startStatus(const Launch& launch, const std::uint8_t* state_dir, std::size_t state_dir_len,
                         const std::uint8_t* cache_dir, std::size_t cache_dir_len, std::uint64_t timeout_ms,
                         duskway_torcore_probe_event_callback callback, std::uintptr_t context, std::uint64_t& id) {
    // Read before the folder checks, so they count against the timeout: with 5000 ms asked for and
    // 40 ms spent on checks, the session has 4960 ms left.
    const auto now = rt::Clock::now();
    if (timeout_ms < 1 || timeout_ms > kMaxTimeoutMs) return kBadTimeout;
    const auto deadline = now + std::chrono::milliseconds(timeout_ms);
    if (callback == nullptr) return kNoCallback;
    auto state = path_input(state_dir, state_dir_len);
    // The base value tells which folder failed and the added path code tells which test, so the
    // two ranges must not overlap.
    if (!state) return kStateFolder + static_cast<std::int32_t>(state.error());
    auto cache = path_input(cache_dir, cache_dir_len);
    if (!cache) return kCacheFolder + static_cast<std::int32_t>(cache.error());
    // "/a/b" and "/a//b/" are already equal here. The canonical comparison below is for spellings
    // that differ as text but resolve to one folder.
    if (components(*state) == components(*cache)) return kSameFolder;
    auto stateCanonical = canonical(*state);
    auto cacheCanonical = canonical(*cache);
    if (!stateCanonical || !cacheCanonical) return kNotCanonical;
    if (*stateCanonical == *cacheCanonical) return kSameFolder;
    id = launchSession(launch, std::move(*state), std::move(*cache), deadline, callback, context);
    return id == 0 ? kLaunchFailed : kStarted;
}

}  // namespace

Launch Launch::production() {
    // A public resolver's numeric address, so no name lookup precedes the first stream.
    return Launch{config::TorUpstream{"9.9.9.9", 53}, {}};
}

// Tests length, encoding and form before touching the file system, then examines each prefix from
// the root down: "/", "/a" and "/a/b" for "/a/b". The path is returned as it was given, not
// normalised.
Expected<std::string, PathCode> path_input(const std::uint8_t* pointer, std::size_t length) {
    if (pointer == nullptr || length == 0 || length > kMaxPathBytes) return unexpected(PathCode::Length);
    std::string path(reinterpret_cast<const char*>(pointer), length);
    if (!text::isValidUtf8(path)) return unexpected(PathCode::NotUtf8);
    if (path.front() != '/' || path.find('\0') != std::string::npos) return unexpected(PathCode::NotUsable);
    const auto parts = components(path);
    for (auto part : parts) {
        if (part == "..") return unexpected(PathCode::NotUsable);
    }
    struct stat info {};
    std::string prefix = "/";
    if (auto code = examine(prefix, info)) return unexpected(*code);
    for (auto part : parts) {
        // The root already ends in a separator, so the first component is added without another:
        // "/a", not "//a".
        if (prefix.size() > 1) prefix += '/';
        prefix += part;
        if (auto code = examine(prefix, info)) return unexpected(*code);
    }
    // info now describes the last prefix, so the owner and mode tests apply to the folder itself
    // and not to its parents.
    if (info.st_uid != ::geteuid()) return unexpected(PathCode::NotOwned);
    // The mask covers the group and other bits: mode 0700 passes, while 0750 leaves 050 and is
    // refused.
    if ((info.st_mode & 077) != 0) return unexpected(PathCode::Open);
    return path;
}

// A connecting phase without a percentage, or a state not named here, gives no event, and report()
// then stays silent.
std::optional<std::pair<std::uint32_t, std::uint32_t>> state_event(const tor::TorState& state) {
    if (const auto* connecting = state.get_if<tor::TorState::Connecting>()) {
        if (auto percent = connecting->phase.percent()) return std::pair{kEventBootstrapping, std::uint32_t{*percent}};
        return std::nullopt;
    }
    if (state.is<tor::TorState::Ready>()) return std::pair{kEventReady, 0u};
    if (state.is<tor::TorState::Failed>()) return std::pair{kEventFailed, kFailedManager};
    return std::nullopt;
}

// ---- Session and Request ----

Session::Session(duskway_torcore_probe_event_callback callback, std::uintptr_t context, rt::Deadline deadline,
                 rt::WatchSender<bool> shutdown, rt::QueueSender<RequestPtr> requests)
    : callback_(callback),
      context_(context),
      deadline_(deadline),
      shutdown_(std::move(shutdown)),
      requests_(std::move(requests)) {}

// The first caller wins and later reasons are ignored, so stop(), the worker and the clean-up can
// all call it. The reason is stored before the signal is sent, so a worker woken by it finds the
// reason set.
void Session::close(std::uint32_t reason) {
    std::lock_guard lock(admission_mutex_);
    if (admission_.closed) return;
    admission_.closed = true;
    close_reason_.store(reason, std::memory_order_release);
    shutdown_.send(true);
}

// Runs on the calling thread. The callers hold neither the session's nor the registry's lock,
// which has to stay so: a callback may call submit() or stop(), and those take them.
void Session::event(std::uint32_t event, std::uint32_t value) const { callback_(context_, event, value); }

SubmitStatus Session::submit(Bytes bytes, std::uintptr_t context, duskway_probe_query_callback callback,
                             const std::shared_ptr<Session>& self) {
    const auto now = rt::Clock::now();
    {
        // The test and the count happen under one lock, so two threads cannot both take the last
        // free place.
        std::lock_guard lock(admission_mutex_);
        if (admission_.closed || now >= deadline_) return SubmitStatus::NoSession;
        if (admission_.pending >= kMaxPending) return SubmitStatus::TooManyPending;
        ++admission_.pending;
    }
    // From here the request owns one pending count; a refused send drops it and with it the count.
    auto request =
        std::make_shared<Request>(std::move(bytes), std::min(now + kQueryBudget, deadline_), self, context, callback);
    if (!requests_.trySend(std::move(request))) return SubmitStatus::QueueClosed;
    return SubmitStatus::Queued;
}

void Session::forget_pending() {
    // ~Request() comes here, so dropping the last owner of a request while holding this mutex
    // would deadlock.
    std::lock_guard lock(admission_mutex_);
    if (admission_.pending > 0) --admission_.pending;
}

Request::Request(Bytes bytes, rt::Deadline deadline, std::shared_ptr<Session> session, std::uintptr_t context,
                 duskway_probe_query_callback callback)
    : bytes_(std::move(bytes)),
      deadline_(deadline),
      session_(std::move(session)),
      context_(context),
      callback_(callback) {}

// The place is given back when the last owner lets go, not when the answer is sent. An answered
// request that is still in the in-flight map counts against kMaxPending.
Request::~Request() { session_->forget_pending(); }

// Only the first call reaches the callback. The answer bytes belong to the caller of finish(), so
// the callback has to copy whatever it wants to keep.
void Request::finish(std::uint32_t status, const Bytes& answer) {
    if (finished_) return;
    finished_ = true;
    if (status == kAnswered) {
        callback_(context_, status, answer.data(), answer.size());
    } else {
        callback_(context_, status, nullptr, 0);
    }
    session_->event(kEventQueryAnswered, status);
}

void Request::release() { finish(session_->close_reason()); }

// ---- entry points ----

std::uint64_t start_checked(const Launch& launch, const std::uint8_t* state_dir, std::size_t state_dir_len,
                            const std::uint8_t* cache_dir, std::size_t cache_dir_len, std::uint64_t timeout_ms,
                            duskway_torcore_probe_event_callback callback, std::uintptr_t context,
                            std::int32_t* out_status) noexcept {
    std::uint64_t id = 0;
    // Stands as the result when startStatus() throws, for example when memory runs out.
    std::int32_t status = kLaunchFailed;
    try {
        status =
            startStatus(launch, state_dir, state_dir_len, cache_dir, cache_dir_len, timeout_ms, callback, context, id);
    } catch (...) {
        id = 0;
    }
    if (out_status != nullptr) *out_status = status;
    // A non-zero id goes out only together with kStarted.
    return status == kStarted ? id : 0;
}

SubmitStatus submit(std::uint64_t session, const std::uint8_t* wire, std::size_t wire_len, std::uintptr_t context,
                    duskway_probe_query_callback callback) noexcept {
    // The length is bounded before the bytes are copied. A refused query is reported by the return
    // value alone; the callback runs only for a request that was queued.
    if (callback == nullptr || wire == nullptr || wire_len < kMinQuery || wire_len > kMaxQuery)
        return SubmitStatus::InvalidQuery;
    try {
        Bytes bytes(wire, wire + wire_len);
        if (!wire::validate_query(bytes)) return SubmitStatus::InvalidQuery;
        auto found = registered(session);
        if (!found) return SubmitStatus::NoSession;
        // The session is passed its own shared pointer so that the Request can co-own it; the
        // request's destructor still needs the session to give back its place.
        return found->submit(std::move(bytes), context, callback, found);
    } catch (...) {
        return SubmitStatus::QueueClosed;
    }
}

void stop(std::uint64_t session) noexcept {
    try {
        // This only signals and returns while the session may still be closing down; kEventEnded
        // marks the real end. An id that is not registered is ignored.
        if (auto found = registered(session)) found->close(kClosedStopped);
    } catch (...) {
        // Nothing crosses the C interface; a session that could not be told ends at its deadline.
    }
}

}  // namespace duskway::torcore_probe

extern "C" {

uint64_t duskway_torcore_probe_start_checked(const uint8_t* state_dir, size_t state_dir_len, const uint8_t* cache_dir,
                                             size_t cache_dir_len, uint64_t timeout_ms,
                                             duskway_torcore_probe_event_callback callback, uintptr_t context,
                                             int32_t* out_status) {
    using namespace duskway::torcore_probe;
    return start_checked(Launch::production(), state_dir, state_dir_len, cache_dir, cache_dir_len, timeout_ms, callback,
                         context, out_status);
}

uint64_t duskway_torcore_probe_start(const uint8_t* state_dir, size_t state_dir_len, const uint8_t* cache_dir,
                                     size_t cache_dir_len, uint64_t timeout_ms,
                                     duskway_torcore_probe_event_callback callback, uintptr_t context) {
    return duskway_torcore_probe_start_checked(state_dir, state_dir_len, cache_dir, cache_dir_len, timeout_ms, callback,
                                               context, nullptr);
}

int32_t duskway_torcore_probe_submit(uint64_t session, const uint8_t* wire, size_t wire_len, uintptr_t context,
                                     duskway_probe_query_callback callback) {
    // The enum's numbers are what C callers receive, so renumbering SubmitStatus changes the
    // interface.
    return static_cast<int32_t>(duskway::torcore_probe::submit(session, wire, wire_len, context, callback));
}

void duskway_torcore_probe_stop(uint64_t session) { duskway::torcore_probe::stop(session); }

}  // extern "C"

/*
 * Plays the resolver core behind static entry points, which find the one live fake through
 * active() and run the matching method on it. Each created provider has its own thread and
 * first-in, first-out queue; answers, cancellations and stopped callbacks are posted there, so
 * callbacks run on that thread in posting order. mutex_ guards the registry, the scripts, the
 * counters and what each provider has admitted, and is released before a callback runs. registry_
 * decides which handles the entry points can reach, while all_ keeps each provider until
 * destruction, so a test can still inspect or drain one that was shut down.
 */
#include "tests/support/FakeResolverCore.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "base/thread_name.h"

namespace duskway::test {
namespace {

// Counted in bytes: a text of 8192 is accepted, one of 8193 refused.
constexpr std::size_t kMaxText = 8192;
constexpr std::size_t kMaxProviders = 16;
constexpr std::size_t kMaxEntries = 32;
// Bounds the wait in drain(), so a stuck callback gives false instead of hanging the test.
constexpr auto kDrainDeadline = std::chrono::seconds(10);

// The entry points take no argument that names the fake, so they find it here.
FakeResolverCore* activeCore = nullptr;
std::mutex activeMutex;

// The core's text rule: bounded, non-null when not empty, UTF-8, no NUL.
std::optional<std::string> readText(const std::uint8_t* pointer, std::uint64_t length) {
    // Checked before anything is read, so an oversized length never touches the pointer. A zero
    // length gives an empty text whatever the pointer is.
    if (length > kMaxText) return std::nullopt;
    if (length == 0) return std::string();
    if (pointer == nullptr) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(pointer), static_cast<std::size_t>(length));
    if (!text::isValidUtf8(text) || text.find('\0') != std::string::npos) return std::nullopt;
    return text;
}

// The core's list rule: lines at "\n" (a "\r" before it belongs to the break,
// a final break starts no line), each non-blank once trimmed. The entries
// themselves are not parsed as upstreams here.
std::optional<std::size_t> countEntries(std::string_view list) {
    // "a\r\nb\n" counts 2, as the final break leaves nothing to read; "a\n\nb" is refused for its
    // blank line; an empty list counts 0, and the caller decides whether that is allowed.
    std::size_t count = 0;
    while (!list.empty()) {
        auto end = list.find('\n');
        std::string_view line = list.substr(0, end);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (text::trimUnicodeWhiteSpace(line).empty()) return std::nullopt;
        ++count;
        if (end == std::string_view::npos) break;
        list.remove_prefix(end + 1);
    }
    return count;
}

}  // namespace

struct FakeResolverCore::Provider {
    std::uint64_t handle = 0;
    std::uint64_t generation = 0;
    std::uint32_t maxRequests = 0;
    std::uint32_t maxBytes = 0;

    // Guarded by the core's mutex.
    bool closed = false;
    // `closed` refuses new work from the start of shutdown; `stopped` follows only once the
    // stopped callback has returned.
    bool stopped = false;
    // Ordered by request id, which only grows, so shutdown answers the waiting requests in the
    // order they were admitted.
    std::map<std::uint64_t, Admitted> admitted;
    // The sum of the waiting queries' sizes, never above maxBytes; the room check in doSubmit
    // relies on that.
    std::size_t admittedBytes = 0;
    std::uint64_t nextRequest = 1;
    // Null until the first admitted submit, then replaced by each later one, so older waiting
    // requests are answered through the newest callback.
    duskway_response_callback callback = nullptr;
    std::optional<duskway_provider_health> health;
    // The stopped callback parked by a held shutdown until releaseStopped() takes it.
    std::optional<Task> heldStopped;
    std::size_t responseCallbacks = 0;

    // The provider thread and its work.
    std::mutex queueMutex;
    std::condition_variable queueChanged;
    std::deque<Task> tasks;
    bool quit = false;
    std::thread thread;

    void run() {
        setCurrentThreadName("duskway-provider");
        for (;;) {
            Task task;
            {
                std::unique_lock lock(queueMutex);
                queueChanged.wait(lock, [&] { return quit || !tasks.empty(); });
                // Reached with an empty queue only when quit is set, so tasks posted before the
                // fake is destroyed still run.
                if (tasks.empty()) return;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            // Run without queueMutex, so a task can post further work to its own provider.
            task();
        }
    }
};

FakeResolverCore::FakeResolverCore() {
    std::lock_guard lock(activeMutex);
    if (activeCore != nullptr) std::abort();  // one fake core at a time
    activeCore = this;
}

FakeResolverCore::~FakeResolverCore() {
    std::vector<std::shared_ptr<Provider>> providers;
    {
        std::lock_guard lock(mutex_);
        // Copied so that mutex_ is free during the joins: the remaining tasks take it, and holding
        // it here would deadlock.
        providers = all_;
    }
    for (auto& provider : providers) {
        {
            std::lock_guard lock(provider->queueMutex);
            provider->quit = true;
        }
        provider->queueChanged.notify_all();
        if (provider->thread.joinable()) provider->thread.join();
    }
    // Cleared last, after the threads have ended, so a callback in a remaining task can still find
    // the fake.
    std::lock_guard lock(activeMutex);
    activeCore = nullptr;
}

// The lock covers only the lookup, so the fake must outlive the entry point that runs on it.
FakeResolverCore& FakeResolverCore::active() {
    std::lock_guard lock(activeMutex);
    if (activeCore == nullptr) std::abort();  // an entry point called with no fake alive
    return *activeCore;
}

std::int32_t FakeResolverCore::create(const duskway_provider_config* config, std::uint64_t* outHandle) {
    return active().doCreate(config, outHandle);
}
std::int32_t FakeResolverCore::submit(std::uint64_t handle, const std::uint8_t* wire, std::size_t wireLength,
                                      std::uintptr_t context, duskway_response_callback callback,
                                      std::uint64_t* outRequest) {
    return active().doSubmit(handle, wire, wireLength, context, callback, outRequest);
}
std::int32_t FakeResolverCore::cancel(std::uint64_t handle, std::uint64_t request) {
    return active().doCancel(handle, request);
}
std::int32_t FakeResolverCore::healthSnapshot(std::uint64_t handle, std::uint32_t version, duskway_provider_health* out,
                                              std::size_t outLength) {
    return active().doHealthSnapshot(handle, version, out, outLength);
}
std::int32_t FakeResolverCore::shutdown(std::uint64_t handle, std::uintptr_t context,
                                        duskway_stopped_callback callback) {
    return active().doShutdown(handle, context, callback);
}

std::int32_t FakeResolverCore::doCreate(const duskway_provider_config* config, std::uint64_t* outHandle) {
    {
        std::lock_guard lock(mutex_);
        ++createCalls_;
    }
    if (config == nullptr || outHandle == nullptr) return DUSKWAY_CODE_INVALID_ARGUMENT;
    *outHandle = 0;
    // The handle is already zeroed here, so each refusal from now on leaves the caller with 0.
    if (config->version != 1 || config->policy > 1) return DUSKWAY_CODE_INVALID_ARGUMENT;
    auto tor = readText(config->tor_upstreams, config->tor_upstreams_len);
    auto direct = readText(config->direct_upstreams, config->direct_upstreams_len);
    auto state = readText(config->state_directory, config->state_directory_len);
    auto cache = readText(config->cache_directory, config->cache_directory_len);
    if (!tor || !direct || !state || !cache) return DUSKWAY_CODE_INVALID_ARGUMENT;

    RecordedConfig recorded{config->version, config->policy,       config->generation, *state, *cache, *tor,
                            *direct,         config->max_requests, config->max_bytes};
    {
        std::lock_guard lock(mutex_);
        // Recorded before the lists and limits are checked, so lastConfig() also shows a
        // configuration that is refused further down.
        lastConfig_ = recorded;
    }
    auto torCount = countEntries(*tor);
    auto directCount = countEntries(*direct);
    if (!torCount || !directCount) return DUSKWAY_CODE_INVALID_ARGUMENT;

    std::lock_guard lock(mutex_);  // held for the whole creation, as the core does
    // Tested before the limits, so with 16 live providers even a configuration with bad limits
    // gets BUSY. A provider that is shutting down keeps its place until its stopped callback has
    // returned.
    if (live_ >= kMaxProviders) return DUSKWAY_CODE_BUSY;
    // Taken before the remaining checks, so a refusal leaves a gap: if 3 is next and generation 0
    // is refused, the next provider gets 4.
    std::uint64_t handle = nextHandle_++;
    // Compared as paths without touching the disk: "/a//b" equals "/a/b", but "/a/" and "/a" count
    // as different.
    const bool folders = state->starts_with('/') && cache->starts_with('/') &&
                         std::filesystem::path(*state) != std::filesystem::path(*cache);
    // Both policies need 1 to 32 Tor entries. Policy 1 also needs 1 to 32 direct entries, and
    // policy 0 allows none.
    const bool counts = *torCount >= 1 && *torCount <= kMaxEntries && *directCount <= kMaxEntries &&
                        (config->policy == 1 ? *directCount >= 1 : *directCount == 0);
    // 12 bytes is the shortest query doSubmit admits, so a smaller byte limit could never admit
    // one.
    const bool limits = config->max_requests >= 1 && config->max_requests <= 4096 && config->max_bytes >= 12 &&
                        config->max_bytes <= 16777216;
    if (config->generation == 0 || !folders || !counts || !limits) return DUSKWAY_CODE_INVALID_ARGUMENT;

    // Used up only by a configuration that passed every check, and then back to a normal start.
    const auto outcome = std::exchange(nextCreate_, CreateOutcome::start);
    if (outcome == CreateOutcome::refuse) return nextCreateCode_;

    auto provider = std::make_shared<Provider>();
    provider->handle = handle;
    provider->generation = config->generation;
    provider->maxRequests = config->max_requests;
    provider->maxBytes = config->max_bytes;
    // Shared with the thread, so the promise outlives this call even if set_value is still
    // finishing when the wait below ends.
    auto started = std::make_shared<std::promise<void>>();
    auto startedFuture = started->get_future();
    provider->thread = std::thread([raw = provider.get(), started] {
        started->set_value();
        raw->run();
    });
    // Creation returns only once the provider thread is running. That thread holds a raw pointer,
    // which all_ keeps good until the destructor has joined it.
    startedFuture.wait();
    // Added before the outcome is looked at, so a provider without a usable handle is still joined
    // at destruction.
    all_.push_back(provider);
    if (outcome == CreateOutcome::okWithoutHandle) {
        // A core that breaks its word: Ok without a handle. The provider
        // thread exists but nobody can reach it.
        return DUSKWAY_CODE_OK;
    }
    registry_[handle] = provider;
    ++live_;
    lastHandle_ = handle;
    *outHandle = handle;
    return DUSKWAY_CODE_OK;
}

std::int32_t FakeResolverCore::doSubmit(std::uint64_t handle, const std::uint8_t* wire, std::size_t wireLength,
                                        std::uintptr_t context, duskway_response_callback callback,
                                        std::uint64_t* outRequest) {
    std::shared_ptr<Provider> provider;
    std::uint64_t request = 0;
    std::function<Answer(const Admitted&)> answerFor;
    Admitted admitted;
    {
        std::lock_guard lock(mutex_);
        ++submitCalls_;
        // Recorded before any check, so a refused submit's context can be read back as well.
        lastSubmitContext_ = context;
        if (outRequest == nullptr) return DUSKWAY_CODE_INVALID_ARGUMENT;
        *outRequest = 0;
        if (callback == nullptr) return DUSKWAY_CODE_INVALID_ARGUMENT;
        // After an accepted shutdown the handle is gone and gives NOT_FOUND. CLOSED below is for a
        // provider that was closed but is still registered.
        provider = registered(handle);
        if (!provider) return DUSKWAY_CODE_NOT_FOUND;
        if (wireLength >= 65536 || (wire == nullptr && wireLength > 0)) return DUSKWAY_CODE_INVALID_ARGUMENT;
        if (wireLength < 12) return DUSKWAY_CODE_INVALID_ARGUMENT;
        if (provider->closed) return DUSKWAY_CODE_CLOSED;
        if (provider->admitted.size() >= provider->maxRequests) return DUSKWAY_CODE_BUSY;
        // Subtracting cannot wrap, since admittedBytes stays within maxBytes. With a limit of 100
        // and 60 waiting, a query of 40 is admitted and one of 41 gets BUSY.
        if (provider->maxBytes - provider->admittedBytes < wireLength) return DUSKWAY_CODE_BUSY;
        // Applies only to a submit that would otherwise be admitted, and spends no request id.
        if (nextSubmitRefusal_) return *std::exchange(nextSubmitRefusal_, std::nullopt);
        // Ids start at 1 for each provider, so a request is identified only together with its
        // handle.
        request = provider->nextRequest++;
        provider->admitted[request] = Admitted{request, context, std::vector<std::uint8_t>(wire, wire + wireLength)};
        provider->admittedBytes += wireLength;
        provider->callback = callback;
        // Copied out so that the test's function runs on the submitting thread without mutex_, and
        // may use the fake's own accessors.
        answerFor = answerBeforeReturn_;
        if (answerFor) admitted = provider->admitted[request];
    }
    if (answerFor) {
        auto answered = std::make_shared<std::promise<void>>();
        auto future = answered->get_future();
        post(provider, [this, provider, request, reply = answerFor(admitted), answered] {
            respond(provider, request, reply);
            answered->set_value();
        });
        // Holds the submit back until the callback has returned, so the caller meets an answer
        // while *outRequest is still 0. In this mode a submit from the provider's own thread would
        // wait on itself forever.
        future.wait();
    }
    *outRequest = request;
    return DUSKWAY_CODE_OK;
}

std::int32_t FakeResolverCore::doCancel(std::uint64_t handle, std::uint64_t request) {
    std::shared_ptr<Provider> provider;
    {
        std::lock_guard lock(mutex_);
        ++cancelCalls_;
        provider = registered(handle);
        if (!provider) return DUSKWAY_CODE_NOT_FOUND;
        if (provider->closed) return DUSKWAY_CODE_CLOSED;
        if (provider->admitted.count(request) == 0) return DUSKWAY_CODE_NOT_FOUND;
    }
    // OK means only that the cancel was queued. If an answer was queued ahead of it, that answer
    // is delivered and the cancel finds nothing left to do.
    post(provider, [this, provider, request] {
        respond(provider, request, Answer{DUSKWAY_CODE_CANCELLED, DUSKWAY_ROUTE_NONE, {}});
    });
    return DUSKWAY_CODE_OK;
}

std::int32_t FakeResolverCore::doHealthSnapshot(std::uint64_t handle, std::uint32_t version,
                                                duskway_provider_health* out, std::size_t outLength) {
    if (version != 1 || outLength < sizeof(duskway_provider_health) || out == nullptr) {
        return DUSKWAY_CODE_INVALID_ARGUMENT;
    }
    std::lock_guard lock(mutex_);
    auto provider = registered(handle);
    if (!provider) return DUSKWAY_CODE_NOT_FOUND;
    duskway_provider_health record{};
    record.version = 1;
    record.size = sizeof record;
    record.generation = provider->generation;
    record.state = provider->closed ? DUSKWAY_HEALTH_STOPPED : DUSKWAY_HEALTH_UNAVAILABLE;
    // Replaces the whole default record, including its version, size and generation, so a test can
    // hand out inconsistent ones.
    if (provider->health) record = *provider->health;
    // Writes just one record: a larger buffer keeps its remaining bytes, and a refused call writes
    // nothing.
    std::memcpy(out, &record, sizeof record);
    return DUSKWAY_CODE_OK;
}

std::int32_t FakeResolverCore::doShutdown(std::uint64_t handle, std::uintptr_t context,
                                          duskway_stopped_callback callback) {
    std::shared_ptr<Provider> provider;
    bool hold = false;
    bool lose = false;
    {
        std::lock_guard lock(mutex_);
        ++shutdownCalls_;
        lastShutdownContext_ = context;
        if (callback == nullptr) return DUSKWAY_CODE_INVALID_ARGUMENT;
        provider = registered(handle);
        if (!provider) return DUSKWAY_CODE_NOT_FOUND;
        if (provider->closed) return DUSKWAY_CODE_CLOSED;
        // A refused shutdown leaves the provider registered. After RUNTIME_FAILURE another attempt
        // gets CLOSED; after a different code it can still succeed.
        if (nextShutdownRefusal_) {
            const std::int32_t code = *std::exchange(nextShutdownRefusal_, std::nullopt);
            if (code == DUSKWAY_CODE_RUNTIME_FAILURE) provider->closed = true;  // the core stays closed too
            return code;
        }
        provider->closed = true;
        registry_.erase(handle);
        // Both switches are used up here, by an accepted shutdown only; a refused one leaves them
        // for the next.
        hold = std::exchange(holdStopped_, false);
        lose = std::exchange(loseAnswers_, false);
    }
    // Queued behind earlier tasks, so answers already posted go out with their own codes before
    // the rest are cancelled.
    post(provider, [this, provider, context, callback, hold, lose] {
        // Every admitted request is answered first, then the stopped callback.
        std::vector<std::uint64_t> cut;
        {
            std::lock_guard lock(mutex_);
            // Ids are copied because respond() takes mutex_ itself and erases from the map being
            // walked.
            for (auto& [request, admitted] : provider->admitted) cut.push_back(request);
            // With the map emptied, each respond() below finds nothing and stays silent, so the
            // stopped callback comes without those answers.
            if (lose) {
                provider->admitted.clear();
                provider->admittedBytes = 0;
            }
        }
        for (auto request : cut) respond(provider, request, Answer{DUSKWAY_CODE_CANCELLED, DUSKWAY_ROUTE_NONE, {}});
        // The provider counts as stopped only after the callback returns, so a create made inside
        // the callback still finds this place taken.
        Task stop = [this, provider, context, callback] {
            callback(context);
            stopProvider(provider);
        };
        if (hold) {
            std::lock_guard lock(mutex_);
            provider->heldStopped = std::move(stop);
        } else {
            stop();
        }
    });
    return DUSKWAY_CODE_OK;
}

// Must run once for each provider, since it lowers live_. One accepted shutdown, and a held task
// that can be taken only once, ensure that.
void FakeResolverCore::stopProvider(const std::shared_ptr<Provider>& provider) {
    std::lock_guard lock(mutex_);
    provider->stopped = true;
    --live_;
}

// Callers hold mutex_; it is not taken here.
std::shared_ptr<FakeResolverCore::Provider> FakeResolverCore::registered(std::uint64_t handle) const {
    auto found = registry_.find(handle);
    return found == registry_.end() ? nullptr : found->second;
}

// Takes mutex_ itself, unlike registered(), and also finds providers that have been shut down.
std::shared_ptr<FakeResolverCore::Provider> FakeResolverCore::anyProvider(std::uint64_t handle) const {
    std::lock_guard lock(mutex_);
    for (const auto& provider : all_) {
        if (provider->handle == handle) return provider;
    }
    return nullptr;
}

void FakeResolverCore::post(const std::shared_ptr<Provider>& provider, Task task) {
    {
        std::lock_guard lock(provider->queueMutex);
        provider->tasks.push_back(std::move(task));
    }
    provider->queueChanged.notify_all();
}

void FakeResolverCore::respond(const std::shared_ptr<Provider>& provider, std::uint64_t request, const Answer& answer) {
    Admitted admitted;
    duskway_response_callback callback = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto found = provider->admitted.find(request);
        if (found == provider->admitted.end()) return;  // answered already: exactly once
        admitted = std::move(found->second);
        // The place and its bytes are freed before the callback runs, so a submit made in response
        // to the answer finds the room.
        provider->admitted.erase(found);
        provider->admittedBytes -= admitted.query.size();
        callback = provider->callback;
        ++provider->responseCallbacks;
    }
    // An OK answer goes out exactly as the test wrote it, unchecked. Any other code drops the
    // route and bytes the test may have set.
    if (answer.code == DUSKWAY_CODE_OK) {
        callback(admitted.context, request, provider->generation, answer.code, answer.route, answer.wire.data(),
                 answer.wire.size());
    } else {
        callback(admitted.context, request, provider->generation, answer.code, DUSKWAY_ROUTE_NONE, nullptr, 0);
    }
}

// Goes through doCreate, so it adds to createCalls(), uses up a scripted outcome, and returns 0
// when refused or when no handle was given.
std::uint64_t FakeResolverCore::startProvider(std::uint64_t generation, std::uint32_t maxRequests,
                                              std::uint32_t maxBytes) {
    static const std::string state = "/state", cache = "/cache", tor = "dns.example:53";
    duskway_provider_config record{};
    record.version = DUSKWAY_PROVIDER_CONFIG_VERSION;
    record.policy = DUSKWAY_POLICY_STRICT;
    record.generation = generation;
    record.state_directory = reinterpret_cast<const std::uint8_t*>(state.data());
    record.state_directory_len = state.size();
    record.cache_directory = reinterpret_cast<const std::uint8_t*>(cache.data());
    record.cache_directory_len = cache.size();
    record.tor_upstreams = reinterpret_cast<const std::uint8_t*>(tor.data());
    record.tor_upstreams_len = tor.size();
    record.max_requests = maxRequests;
    record.max_bytes = maxBytes;
    std::uint64_t handle = 0;
    return doCreate(&record, &handle) == DUSKWAY_CODE_OK ? handle : 0;
}

// The code matters only with CreateOutcome::refuse. Scripting again before a create replaces the
// earlier script.
void FakeResolverCore::scriptNextCreate(CreateOutcome outcome, std::int32_t code) {
    std::lock_guard lock(mutex_);
    nextCreate_ = outcome;
    nextCreateCode_ = code;
}

void FakeResolverCore::refuseNextShutdown(std::int32_t code) {
    std::lock_guard lock(mutex_);
    nextShutdownRefusal_ = code;
}

void FakeResolverCore::refuseNextSubmit(std::int32_t code) {
    std::lock_guard lock(mutex_);
    nextSubmitRefusal_ = code;
}

// Closes without answering the waiting requests or sending a stopped callback; answer() can still
// complete those requests.
void FakeResolverCore::closeProvider(std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    if (auto provider = registered(handle)) provider->closed = true;
}

// Stays in force for every later submit; an empty function turns it off.
void FakeResolverCore::answerBeforeSubmitReturns(std::function<Answer(const Admitted&)> answerFor) {
    std::lock_guard lock(mutex_);
    answerBeforeReturn_ = std::move(answerFor);
}

void FakeResolverCore::holdStoppedCallback() {
    std::lock_guard lock(mutex_);
    holdStopped_ = true;
}

void FakeResolverCore::loseAnswersOnNextShutdown() {
    std::lock_guard lock(mutex_);
    loseAnswers_ = true;
}

// Call it after the shutdown has returned: a release queued ahead of the shutdown's task finds
// nothing parked and is spent.
void FakeResolverCore::releaseStopped(std::uint64_t handle) {
    auto provider = anyProvider(handle);
    if (!provider) return;
    // The held callback is taken on the provider thread: it may not be parked yet.
    post(provider, [this, provider] {
        std::optional<Task> stop;
        {
            std::lock_guard lock(mutex_);
            stop = std::exchange(provider->heldStopped, std::nullopt);
        }
        if (stop) (*stop)();
    });
}

// Stays until set again; after an accepted shutdown the handle is no longer registered and this
// does nothing.
void FakeResolverCore::setHealth(std::uint64_t handle, const duskway_provider_health& record) {
    std::lock_guard lock(mutex_);
    if (auto provider = registered(handle)) provider->health = record;
}

// True means the request was waiting when asked, not that this reply is the one delivered: a
// cancel or answer queued earlier takes the request first.
bool FakeResolverCore::answer(std::uint64_t handle, std::uint64_t request, const Answer& reply) {
    auto provider = anyProvider(handle);
    if (!provider) return false;
    {
        std::lock_guard lock(mutex_);
        if (provider->admitted.count(request) == 0) return false;
    }
    post(provider, [this, provider, request, reply] { respond(provider, request, reply); });
    return true;
}

// Skips the admitted requests altogether, so it can repeat an answer, name an unknown request, or
// call back after the provider has stopped.
void FakeResolverCore::fireRaw(std::uint64_t handle, const RawResponse& response) {
    auto provider = anyProvider(handle);
    if (!provider) return;
    post(provider, [this, provider, response] {
        duskway_response_callback callback = nullptr;
        {
            std::lock_guard lock(mutex_);
            callback = provider->callback;
            ++provider->responseCallbacks;
        }
        if (callback == nullptr) return;
        const std::uint8_t* wire = response.wire ? response.wire->data() : nullptr;
        // A set length wins over the real size: no wire with length 5 passes a null pointer and 5.
        const std::size_t length = response.wireLength.value_or(response.wire ? response.wire->size() : 0);
        callback(response.context, response.request, response.generation, response.code, response.route, wire, length);
    });
}

bool FakeResolverCore::drain(std::uint64_t handle) {
    auto provider = anyProvider(handle);
    if (!provider) return false;
    // Shared with the task, which may run after this call has given up waiting. True means that
    // everything posted earlier has finished, callbacks included; called on the provider's own
    // thread it can only time out.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    post(provider, [done] { done->set_value(); });
    return future.wait_for(kDrainDeadline) == std::future_status::ready;
}

// The call counters rise on entry, so refused calls are included.
std::size_t FakeResolverCore::createCalls() const {
    std::lock_guard lock(mutex_);
    return createCalls_;
}
std::size_t FakeResolverCore::submitCalls() const {
    std::lock_guard lock(mutex_);
    return submitCalls_;
}
std::size_t FakeResolverCore::cancelCalls() const {
    std::lock_guard lock(mutex_);
    return cancelCalls_;
}
std::size_t FakeResolverCore::shutdownCalls() const {
    std::lock_guard lock(mutex_);
    return shutdownCalls_;
}
std::optional<FakeResolverCore::RecordedConfig> FakeResolverCore::lastConfig() const {
    std::lock_guard lock(mutex_);
    return lastConfig_;
}
// Unchanged by a refused create or one that reported OK without a handle.
std::uint64_t FakeResolverCore::lastHandle() const {
    std::lock_guard lock(mutex_);
    return lastHandle_;
}
std::uintptr_t FakeResolverCore::lastSubmitContext() const {
    std::lock_guard lock(mutex_);
    return lastSubmitContext_;
}
std::uintptr_t FakeResolverCore::lastShutdownContext() const {
    std::lock_guard lock(mutex_);
    return lastShutdownContext_;
}
// A copy in request order, empty for an unknown handle; a request leaves it just before its
// callback runs.
std::vector<FakeResolverCore::Admitted> FakeResolverCore::admitted(std::uint64_t handle) const {
    std::vector<Admitted> result;
    std::lock_guard lock(mutex_);
    for (const auto& provider : all_) {
        if (provider->handle != handle) continue;
        for (const auto& [request, entry] : provider->admitted) result.push_back(entry);
    }
    return result;
}
bool FakeResolverCore::stopped(std::uint64_t handle) const {
    std::lock_guard lock(mutex_);
    for (const auto& provider : all_) {
        if (provider->handle == handle) return provider->stopped;
    }
    return false;
}
// Raised just before a callback runs, so it may already count one still in progress; responses
// sent through fireRaw() are included.
std::size_t FakeResolverCore::responseCallbacks(std::uint64_t handle) const {
    std::lock_guard lock(mutex_);
    for (const auto& provider : all_) {
        if (provider->handle == handle) return provider->responseCallbacks;
    }
    return 0;
}

}  // namespace duskway::test

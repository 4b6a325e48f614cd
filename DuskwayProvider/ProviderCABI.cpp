/*
 * Carries calls from the runtime owner into the C core and brings the core's callbacks back to C++
 * closures. Submit and shutdown store their closure in a process-wide registry and give the core
 * only an integer key. The core returns that key to one of two C functions, which take the entry
 * out before calling it, so an entry is called at most once. Creation runs apart from this on a
 * serial queue: it checks the configuration, lays it out as a C record and wraps the core's handle
 * in a ProviderRuntimeOwner.
 */
#include "DuskwayProvider/ProviderCABI.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "Platform/Dispatch/DispatchSerialQueue.h"
#include "base/precondition.h"
#include "base/text.h"

namespace duskway {
namespace {

// ---- Callback registry -------------------------------------------------

struct ResponseEntry {
    // Lets the barrier find the entries of one handle, since handles of several owners can share
    // the registry.
    std::uint64_t handle;
    // The caller's own value, given back to the closure; the core sees the registry key in its
    // place.
    std::uintptr_t context;
    ProviderRuntimeABI::ResponseCallback closure;
};

struct StoppedEntry {
    std::uint64_t handle;
    std::uintptr_t context;
    ProviderRuntimeABI::StoppedCallback closure;
};

using Entry = std::variant<ResponseEntry, StoppedEntry>;

// The lock guards both the map and the counter. Closures are called without it, so a closure may
// itself submit or shut down without deadlocking.
struct Registry {
    std::mutex lock;
    std::unordered_map<std::uintptr_t, Entry> entries;
    std::uintptr_t next = 1;  // only grows; its largest value is never handed out
};

// Never destroyed: the core's threads may still call back while the process
// runs its static destructors.
Registry& registry() {
    static auto* instance = new Registry;
    return *instance;
}

// Gives nothing once the counter has reached its largest value. Refusing instead of wrapping keeps
// a late callback from hitting a newer entry under a reused key. With the counter one below the
// largest value, one more insert succeeds and the next is refused.
std::optional<std::uintptr_t> insert(Entry entry) {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    if (r.next == std::numeric_limits<std::uintptr_t>::max()) return std::nullopt;
    const std::uintptr_t key = r.next++;
    r.entries.emplace(key, std::move(entry));
    return key;
}

// The removed entry is handed to the caller, so that its closure is released
// after the lock.
std::optional<Entry> take(std::uintptr_t key) {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    // Lookup and removal happen under one lock, so of two callbacks with the same key only the
    // first gets the entry.
    auto found = r.entries.find(key);
    if (found == r.entries.end()) return std::nullopt;
    Entry entry = std::move(found->second);
    r.entries.erase(found);
    return entry;
}

// Drops every response entry of the handle uncalled; its closures are
// released after the lock.
void barrier(std::uint64_t handle) {
    // Declared ahead of the guard on purpose: locals are destroyed in reverse order, so the mutex
    // is unlocked before these closures are. A closure's destructor may then reach the registry
    // again.
    std::vector<Entry> dropped;
    auto& r = registry();
    std::lock_guard guard(r.lock);
    for (auto it = r.entries.begin(); it != r.entries.end();) {
        const auto* response = std::get_if<ResponseEntry>(&it->second);
        // Stopped entries stay even when their handle matches; a shutdown still waiting for its
        // callback must keep its entry.
        if (response != nullptr && response->handle == handle) {
            dropped.push_back(std::move(it->second));
            it = r.entries.erase(it);
        } else {
            ++it;
        }
    }
}

// Clamps instead of casting blindly: a 64-bit length of 2^64 - 1 would turn into -1, but comes out
// as 2^63 - 1.
std::int64_t answerLength(std::size_t length) noexcept {
    constexpr auto largest = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(length > largest ? largest : length);
}

extern "C" {

static void providerCABIResponse(std::uintptr_t key, std::uint64_t request, std::uint64_t generation, std::int32_t code,
                                 std::uint32_t route, const std::uint8_t* wire, std::size_t wireLength) noexcept {
    try {
        auto entry = take(key);
        if (!entry) return;  // dropped by the barrier, refused, or never ours
        if (auto* response = std::get_if<ResponseEntry>(&*entry)) {
            // The wire pointer is passed on as the core gave it, without a copy made here. The
            // entry, and with it the closure, lives until this call is over.
            response->closure(response->context, request, generation, code, route, wire, answerLength(wireLength));
        }
    } catch (...) {
        // Nothing may unwind into the core.
    }
}

static void providerCABIStopped(std::uintptr_t key) noexcept {
    try {
        auto entry = take(key);
        if (!entry) return;
        if (auto* stopped = std::get_if<StoppedEntry>(&*entry)) {
            // Must come before the stopped closure: once the owner hears of the stop, no response
            // entry of this handle is left, and a later response key finds nothing.
            barrier(stopped->handle);
            stopped->closure(stopped->context);
        }
    } catch (...) {
    }
}

}  // extern "C"

// ---- Configuration check -----------------------------------------------

// The path with "." and ".." resolved and without trailing separators, so
// that /a/b, /a/./b and /a/b/ name the same folder. Links are not followed.
std::string standardized(const std::string& path) {
    // Normalizing can leave a trailing separator: "/a/b/.." becomes "/a/", which the loop cuts to
    // "/a". The size check keeps "/" itself from becoming empty.
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

// No line break follows the last entry: "a" and "b" give the three bytes "a\nb", and an empty list
// gives empty text.
std::string joined(const std::vector<std::string>& entries) {
    std::string text;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) text += '\n';
        text += entries[i];
    }
    return text;
}

bool acceptableText(std::string_view text) {
    return text.size() <= DUSKWAY_MAX_TEXT_BYTES && text.find('\0') == std::string_view::npos &&
           text::isValidUtf8(text);
}

// One entry per line: a line break inside an entry would smuggle in another.
bool acceptableEntry(std::string_view entry) {
    return !text::trimUnicodeWhiteSpace(entry).empty() && entry.find_first_of("\n\r") == std::string_view::npos;
}

bool valid(const ProviderCABI::Configuration& c) {
    using Policy = ProviderCABI::Configuration::Policy;
    if (c.generation == 0) return false;
    if (!c.stateDirectory.starts_with('/') || !c.cacheDirectory.starts_with('/')) return false;
    // The normalized forms serve only this comparison; the core receives both paths as they were
    // written.
    if (standardized(c.stateDirectory) == standardized(c.cacheDirectory)) return false;
    // The lists are measured in joined form, the form the core gets, so the byte limit covers the
    // separators as well.
    for (const auto& text : {c.stateDirectory, c.cacheDirectory, joined(c.torUpstreams), joined(c.directUpstreams)}) {
        if (!acceptableText(text)) return false;
    }
    if (c.torUpstreams.empty() || c.torUpstreams.size() > DUSKWAY_MAX_UPSTREAMS) return false;
    if (c.directUpstreams.size() > DUSKWAY_MAX_UPSTREAMS) return false;
    // Direct upstreams and policy must agree both ways: strict allows none, enabled needs at least
    // one.
    if (c.policy == Policy::strict && !c.directUpstreams.empty()) return false;
    if (c.policy == Policy::enabled && c.directUpstreams.empty()) return false;
    for (const auto* list : {&c.torUpstreams, &c.directUpstreams}) {
        for (const auto& entry : *list) {
            if (!acceptableEntry(entry)) return false;
        }
    }
    return c.maxRequests >= 1 && c.maxRequests <= DUSKWAY_MAX_REQUESTS && c.maxBytes >= DUSKWAY_MIN_BYTES &&
           c.maxBytes <= DUSKWAY_MAX_BYTES;
}

// Points into the string itself, so the string must stay alive and unchanged while the pointer is
// in use.
const std::uint8_t* bytes(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

[[noreturn]] void preconditionFailure(const char* what) { duskway::preconditionFailure("ProviderCABI", what); }

ProviderCABI::CreationResult runCreation(const ProviderCABI::CoreFunctions& core, const ProviderCABI::Configuration& c,
                                         ProviderRuntimeOwner::Queues queues) {
    if (!valid(c)) return unexpected(ProviderCABI::CreationFailure::invalidConfiguration());
    // Private copies that outlive the call: the core reads them during create.
    const std::string state = c.stateDirectory;
    const std::string cache = c.cacheDirectory;
    const std::string tor = joined(c.torUpstreams);
    const std::string direct = joined(c.directUpstreams);
    if (c.maxRequests < 0 || c.maxBytes < 0) preconditionFailure("limits out of range after the check");

    // Starts zeroed, so a field not set below reaches the core as zero rather than as stack
    // leftovers.
    duskway_provider_config record{};
    record.version = DUSKWAY_PROVIDER_CONFIG_VERSION;
    record.policy = static_cast<std::uint32_t>(c.policy);
    record.generation = c.generation;
    record.state_directory = bytes(state);
    record.state_directory_len = state.size();
    record.cache_directory = bytes(cache);
    record.cache_directory_len = cache.size();
    record.tor_upstreams = bytes(tor);
    record.tor_upstreams_len = tor.size();
    record.direct_upstreams = bytes(direct);
    record.direct_upstreams_len = direct.size();
    record.max_requests = static_cast<std::uint32_t>(c.maxRequests);
    record.max_bytes = static_cast<std::uint32_t>(c.maxBytes);

    std::uint64_t handle = 0;
    const std::int32_t status = core.create(&record, &handle);
    if (status != DUSKWAY_CODE_OK) return unexpected(ProviderCABI::CreationFailure::status(status));
    // Ok without a handle is the core breaking its word; refuse it as a fault
    // of the core instead of stopping the extension on it.
    if (handle == 0) return unexpected(ProviderCABI::CreationFailure::status(DUSKWAY_CODE_INTERNAL));
    // Each owner gets its own ProviderCABI, yet all of them share the one registry.
    return ProviderRuntimeOwner::make(std::make_shared<ProviderCABI>(core), handle, c.generation, c.maxRequests,
                                      c.maxBytes, ProviderRuntimeOwner::defaultMaxResponseBytes, std::move(queues));
}

// Never destroyed, like the registry.
platform::DispatchQueue& creationQueue() {
    static auto* queue = new platform::DispatchSerialQueue("duskway.provider-cabi.create");
    return *queue;
}

}  // namespace

std::optional<ProviderCABI::Configuration::Policy> ProviderCABI::Configuration::policyFromRaw(
    std::uint32_t raw) noexcept {
    switch (raw) {
        case 0: return Policy::strict;
        case 1: return Policy::enabled;
        default: return std::nullopt;
    }
}

const duskway_response_callback ProviderCABI::response = &providerCABIResponse;
const duskway_stopped_callback ProviderCABI::stopped = &providerCABIStopped;

ProviderCABI::CoreFunctions ProviderCABI::linkedCore() {
    return CoreFunctions{&duskway_provider_create, &duskway_provider_submit, &duskway_provider_cancel,
                         &duskway_provider_health_snapshot, &duskway_provider_shutdown};
}

void ProviderCABI::create(Configuration configuration, CreationCompletion completion) {
    create(linkedCore(), std::move(configuration), {}, std::move(completion));
}

void ProviderCABI::create(Configuration configuration, ProviderRuntimeOwner::Queues queues,
                          CreationCompletion completion) {
    create(linkedCore(), std::move(configuration), std::move(queues), std::move(completion));
}

void ProviderCABI::create(const CoreFunctions& core, Configuration configuration, CreationCompletion completion) {
    create(core, std::move(configuration), {}, std::move(completion));
}

void ProviderCABI::create(const CoreFunctions& core, Configuration configuration, ProviderRuntimeOwner::Queues queues,
                          CreationCompletion completion) {
    // The core table is captured by value because the caller's reference may be gone when the
    // block runs. The completion runs on the creation queue, also for an invalid configuration, so
    // a slow one delays the next creation.
    creationQueue().async([core, configuration = std::move(configuration), queues = std::move(queues),
                           completion = std::move(completion)]() mutable {
        completion(runCreation(core, configuration, std::move(queues)));
    });
}

std::int32_t ProviderCABI::submit(std::uint64_t handle, std::span<const std::uint8_t> wire, std::uintptr_t context,
                                  ResponseCallback callback, std::uint64_t& request) {
    request = 0;
    // Registered before the call: the answer may come before submit returns.
    auto key = insert(ResponseEntry{handle, context, std::move(callback)});
    if (!key) return DUSKWAY_CODE_BUSY;
    const std::int32_t status = core_.submit(handle, wire.data(), wire.size(), *key, response, &request);
    // The returned entry is discarded, which destroys the closure uncalled: the caller learns of a
    // refusal from the status alone.
    if (status != DUSKWAY_CODE_OK) take(*key);  // the core never calls back for a refused submit
    return status;
}

// Leaves the registry alone: the entry stays until the core answers or the handle's barrier drops
// it.
std::int32_t ProviderCABI::cancel(std::uint64_t handle, std::uint64_t request) { return core_.cancel(handle, request); }

ProviderRuntimeOwner::Health ProviderCABI::health(std::uint64_t handle, std::uint64_t generation) {
    using Health = ProviderRuntimeOwner::Health;
    duskway_provider_health record;
    std::memset(&record, 0, sizeof record);
    const std::int32_t status = core_.healthSnapshot(handle, DUSKWAY_PROVIDER_HEALTH_VERSION, &record, sizeof record);
    // Each field must match before the state is believed. A record of generation 6 read for
    // generation 7, for example, counts as unavailable.
    if (status != 0 || record.version != DUSKWAY_PROVIDER_HEALTH_VERSION || record.size != sizeof record ||
        record.generation != generation) {
        return Health::unavailable;
    }
    for (auto byte : record.reserved) {
        if (byte != 0) return Health::unavailable;
    }
    switch (record.state) {
        case DUSKWAY_HEALTH_STARTING: return Health::starting;
        case DUSKWAY_HEALTH_TOR_READY: return Health::torReady;
        case DUSKWAY_HEALTH_STOPPED: return Health::stopped;
        default: return Health::unavailable;
    }
}

std::int32_t ProviderCABI::shutdown(std::uint64_t handle, std::uintptr_t context, StoppedCallback callback) {
    // Registered first, as in submit, because the stop may be reported before the core's shutdown
    // call returns.
    auto key = insert(StoppedEntry{handle, context, std::move(callback)});
    if (!key) return DUSKWAY_CODE_BUSY;
    const std::int32_t status = core_.shutdown(handle, *key, stopped);
    // Only the stopped entry is withdrawn. Response entries remain, so after a refused shutdown
    // pending requests can still be answered.
    if (status != DUSKWAY_CODE_OK) take(*key);
    return status;
}

void ProviderCABI::setNextKeyForTesting(std::uintptr_t key) {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    // Setting the largest value makes the next insert fail, so submit and shutdown return busy
    // without reaching the core.
    r.next = key;
}

}  // namespace duskway

/*
 * Carries the provider calls of the C interface over to provider::Provider. Each extern "C"
 * function forwards to an inner function and turns anything thrown into DUSKWAY_CODE_INTERNAL.
 * Handles live in one registry for the whole process: create and shutdown hold its mutex while
 * they work, whereas submit, cancel and the health snapshot hold it only to fetch the provider.
 * Creation also takes a worker permit, which shutdown hands on to the stopped callback, so a
 * stopping provider still counts against the limit. The texts of a configuration record are
 * checked and parsed before a provider is started.
 */
#include "src/ffi.h"

#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include "Platform/Tor/DaemonClient.h"
#include "base/text.h"

namespace duskway::ffi {

using provider::Code;

namespace {

std::int32_t raw(Code code) noexcept { return static_cast<std::int32_t>(code); }

// The provider of a handle, held by the caller for the rest of its call.
std::shared_ptr<provider::Provider> lookup(std::uint64_t handle) {
    auto& registry = Registry::instance();
    std::lock_guard lock(registry.mutex);
    auto found = registry.entries.find(handle);
    if (found == registry.entries.end()) return nullptr;
    // Copying the shared pointer under the lock keeps the provider alive for the caller even if a
    // shutdown erases the entry a moment later.
    return found->second.provider;
}

// Turns the caller's record into owned options; every failure gives the same InvalidArgument. The
// lists are parsed from the local text copies, which live until the return. The generation and
// both limits are passed on as given, without a range check here.
Expected<provider::Options, Code> options_from(const duskway_provider_config& record) {
    const auto invalid = unexpected(Code::InvalidArgument);
    if (record.version != DUSKWAY_PROVIDER_CONFIG_VERSION || record.policy > DUSKWAY_POLICY_ENABLED) return invalid;
    auto tor_text = text(record.tor_upstreams, record.tor_upstreams_len);
    if (!tor_text) return invalid;
    auto direct_text = text(record.direct_upstreams, record.direct_upstreams_len);
    if (!direct_text) return invalid;
    auto state = text(record.state_directory, record.state_directory_len);
    if (!state) return invalid;
    auto cache = text(record.cache_directory, record.cache_directory_len);
    if (!cache) return invalid;
    auto tor = tor_list(*tor_text);
    if (!tor) return invalid;
    auto direct = direct_list(*direct_text);
    if (!direct) return invalid;

    provider::Options options;
    options.tor_upstreams = std::move(*tor);
    options.direct_upstreams = std::move(*direct);
    options.state_dir = std::move(*state);
    options.cache_dir = std::move(*cache);
    options.generation = record.generation;
    options.max_requests = record.max_requests;
    options.max_bytes = record.max_bytes;
    options.allow_direct = record.policy == DUSKWAY_POLICY_ENABLED;
    return options;
}

std::int32_t create(const duskway_provider_config* config, std::uint64_t* out_handle) {
    if (config == nullptr || out_handle == nullptr) return raw(Code::InvalidArgument);
    *out_handle = 0;
    auto options = options_from(*config);
    if (!options) return raw(options.error());

    auto& registry = Registry::instance();
    // Held until the return, across the start of the provider. Creations therefore run one at a
    // time, and calls that look up a handle wait meanwhile.
    std::lock_guard lock(registry.mutex);
    auto permit = WorkerPermit::acquire();
    if (!permit) return raw(permit.error());
    // At the maximum the increment below would wrap to 0 and handles would begin to repeat, so
    // creation is refused instead.
    if (registry.next_handle == std::numeric_limits<std::uint64_t>::max()) return raw(Code::Busy);
    // Taken before the start, so a failed start leaves a gap.
    const std::uint64_t handle = registry.next_handle++;
    auto started = provider::Provider::start(*options, registry.engine);
    if (!started) return raw(started.error());
    // The entry is added only after a successful start and still under the lock, so no other call
    // can find a provider that is not running yet. On the earlier returns the local permit is
    // simply dropped.
    registry.entries.emplace(handle,
                             Entry{std::make_shared<provider::Provider>(std::move(*started)), std::move(*permit)});
    *out_handle = handle;
    return raw(Code::Ok);
}

std::int32_t submit(std::uint64_t handle, const std::uint8_t* wire, std::size_t wire_len, std::uintptr_t context,
                    duskway_response_callback callback, std::uint64_t* out_request) {
    if (out_request == nullptr) return raw(Code::InvalidArgument);
    *out_request = 0;
    if (callback == nullptr) return raw(Code::InvalidArgument);
    auto found = lookup(handle);
    if (!found) return raw(Code::NotFound);
    // Only the upper bound and the pointer are checked here. A length of 0 passes even with a null
    // pointer and reaches the provider as an empty span.
    if (wire_len > provider::kMaxAnswer) return raw(Code::InvalidArgument);
    if (wire_len > 0 && wire == nullptr) return raw(Code::InvalidArgument);
    std::span<const std::uint8_t> query;
    if (wire_len > 0) query = std::span<const std::uint8_t>(wire, wire_len);

    auto completion = [callback, context](provider::Completion done) {
        // Route, pointer and length depend on this one flag, so the callback sees either a full
        // answer or none of the three.
        const bool answered = done.code == Code::Ok && !done.response.empty();
        // The answer is freed when this returns, right after the callback.
        callback(context, done.request, done.generation, static_cast<std::int32_t>(done.code),
                 answered ? route_code(done.route) : 0, answered ? done.response.data() : nullptr,
                 answered ? done.response.size() : 0);
    };
    auto admitted = found->submit(query, std::move(completion));
    if (!admitted) return raw(admitted.error());
    *out_request = *admitted;
    return raw(Code::Ok);
}

std::int32_t cancel(std::uint64_t handle, std::uint64_t request) {
    auto found = lookup(handle);
    if (!found) return raw(Code::NotFound);
    return raw(found->cancel(request));
}

std::int32_t health_snapshot(std::uint64_t handle, std::uint32_t version, duskway_provider_health* out,
                             std::size_t out_len) {
    // Arguments are checked before the handle, so a bad version with an unknown handle reports
    // InvalidArgument, not NotFound.
    if (version != DUSKWAY_PROVIDER_HEALTH_VERSION || out_len < sizeof(duskway_provider_health) || out == nullptr) {
        return raw(Code::InvalidArgument);
    }
    auto found = lookup(handle);
    if (!found) return raw(Code::NotFound);
    const auto record = found->health_snapshot();
    std::memcpy(out, &record, sizeof record);
    return raw(Code::Ok);
}

std::int32_t shutdown(std::uint64_t handle, std::uintptr_t context, duskway_stopped_callback callback) {
    if (callback == nullptr) return raw(Code::InvalidArgument);
    auto& registry = Registry::instance();
    std::lock_guard lock(registry.mutex);
    auto found = registry.entries.find(handle);
    if (found == registry.entries.end()) return raw(Code::NotFound);
    // The permit stays counted until the stopped callback has returned.
    auto wrapper = [callback, context, permit = found->second.permit]() mutable {
        // The callback runs before the permit is let go, so its slot cannot be given to a new
        // provider while the callback is still running.
        callback(context);
        permit.reset();
    };
    // The wrapper holds a copy of the permit, so a refused shutdown leaves the entry complete and
    // the handle usable. With the mutex held from the lookup to the erase, two shutdowns of one
    // handle cannot both succeed: the second finds no entry and returns NotFound.
    const Code code = found->second.provider->shutdown(std::move(wrapper));
    if (code != Code::Ok) return raw(code);
    registry.entries.erase(found);
    return raw(Code::Ok);
}

}  // namespace

// Claims a slot by compare-and-exchange. A failed exchange reloads live, so the limit is tested
// again before each new try. With one slot left, two threads may both pass the test, but only one
// exchange succeeds; a separate test and increment would admit both.
Expected<std::shared_ptr<WorkerPermit>, Code> WorkerPermit::acquire() {
    auto live = LIVE_WORKERS.load();
    while (live < kMaxWorkers) {
        if (LIVE_WORKERS.compare_exchange_weak(live, live + 1)) return std::shared_ptr<WorkerPermit>(new WorkerPermit);
    }
    return unexpected(Code::Busy);
}

Registry::Registry() : engine(provider::resolver_engine()) {}

Registry& Registry::instance() {
    // Never deleted, so the registry stays valid for provider threads and calls that are still
    // running while the process exits.
    static auto* registry = new Registry;
    return *registry;
}

namespace {

// Affects providers created afterwards. The lock keeps the engine from changing while create is
// handing it to a provider.
void use_engine(provider::EngineFactory engine) {
    auto& registry = Registry::instance();
    std::lock_guard lock(registry.mutex);
    registry.engine = std::move(engine);
}

}  // namespace

void set_engine_for_testing(provider::EngineFactory engine) { use_engine(std::move(engine)); }

void set_tor_client_options(torclient::TorOptions options) {
    tor::TorEnvironment environment;
    environment.factory = std::make_shared<torclient::DaemonClientFactory>(std::move(options));
    use_engine(provider::resolver_engine(std::move(environment)));
}

// The length is tested before the pointer: a null pointer is accepted with length 0, and nothing
// over the limit is copied. An embedded NUL is refused because it would cut the text short
// wherever it is read as a C string.
Expected<std::string, Code> text(const std::uint8_t* bytes, std::uint64_t length) {
    if (length > kMaxText) return unexpected(Code::InvalidArgument);
    if (length == 0) return std::string();
    if (bytes == nullptr) return unexpected(Code::InvalidArgument);
    std::string owned(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    if (!text::isValidUtf8(owned) || owned.find('\0') != std::string::npos) return unexpected(Code::InvalidArgument);
    return owned;
}

// The views point into list, which must outlive them. One final newline is allowed: for "a\nb\n"
// begin goes 0, 2, 4 and the loop ends with two lines. A blank line elsewhere, as in "a\n\nb",
// refuses the whole list, and an empty list gives no lines.
Expected<std::vector<std::string_view>, Code> lines(std::string_view list) {
    std::vector<std::string_view> found;
    std::size_t begin = 0;
    while (begin < list.size()) {
        auto end = list.find('\n', begin);
        auto line = list.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        line = text::trimUnicodeWhiteSpace(line);
        if (line.empty()) return unexpected(Code::InvalidArgument);
        found.push_back(line);
        // Needed for a last line without a newline: npos + 1 wraps to 0, and the loop would start
        // over from the beginning.
        if (end == std::string_view::npos) break;
        begin = end + 1;
    }
    return found;
}

// One entry that does not parse refuses the whole list, so a provider never starts with part of
// its upstreams.
Expected<std::vector<config::TorUpstream>, Code> tor_list(std::string_view list) {
    auto split = lines(list);
    if (!split) return unexpected(split.error());
    std::vector<config::TorUpstream> upstreams;
    for (auto line : *split) {
        auto parsed = config::TorUpstream::parse(line, 53);
        if (!parsed) return unexpected(Code::InvalidArgument);
        upstreams.push_back(std::move(*parsed));
    }
    return upstreams;
}

Expected<std::vector<config::Upstream>, Code> direct_list(std::string_view list) {
    auto split = lines(list);
    if (!split) return unexpected(split.error());
    std::vector<config::Upstream> upstreams;
    for (auto line : *split) {
        auto parsed = config::Upstream::parse(line);
        if (!parsed) return unexpected(Code::InvalidArgument);
        upstreams.push_back(*parsed);
    }
    return upstreams;
}

// Every route other than Tor is reported as direct, so a new route needs its own case here.
std::uint32_t route_code(const std::optional<resolver::Route>& route) noexcept {
    if (!route) return DUSKWAY_ROUTE_NONE;
    return *route == resolver::Route::Tor ? DUSKWAY_ROUTE_TOR : DUSKWAY_ROUTE_DIRECT;
}

}  // namespace duskway::ffi

// ---- entry points: nothing thrown ever crosses them ----

extern "C" {

// An exception must not unwind into a C caller, so even a failed allocation has to end here as a
// code.
int32_t duskway_provider_create(const duskway_provider_config* config, uint64_t* out_handle) {
    try {
        return duskway::ffi::create(config, out_handle);
    } catch (...) {
        return DUSKWAY_CODE_INTERNAL;
    }
}

int32_t duskway_provider_submit(uint64_t handle, const uint8_t* wire, size_t wire_len, uintptr_t context,
                                duskway_response_callback callback, uint64_t* out_request) {
    try {
        return duskway::ffi::submit(handle, wire, wire_len, context, callback, out_request);
    } catch (...) {
        return DUSKWAY_CODE_INTERNAL;
    }
}

int32_t duskway_provider_cancel(uint64_t handle, uint64_t request) {
    try {
        return duskway::ffi::cancel(handle, request);
    } catch (...) {
        return DUSKWAY_CODE_INTERNAL;
    }
}

int32_t duskway_provider_health_snapshot(uint64_t handle, uint32_t version, duskway_provider_health* out,
                                         size_t out_len) {
    try {
        return duskway::ffi::health_snapshot(handle, version, out, out_len);
    } catch (...) {
        return DUSKWAY_CODE_INTERNAL;
    }
}

// If the inner call throws, the handle stays registered, because erasing the entry is its last
// step.
int32_t duskway_provider_shutdown(uint64_t handle, uintptr_t context, duskway_stopped_callback callback) {
    try {
        return duskway::ffi::shutdown(handle, context, callback);
    } catch (...) {
        return DUSKWAY_CODE_INTERNAL;
    }
}

}  // extern "C"

/*
 * Records what a provider's C callbacks report and gathers broken rules as fault texts instead of
 * failing on the spot. submit and shutdown register a context number before the C call; the
 * callbacks look it up, use it up, store the outcome under the mutex and wake the waiting test. A
 * context works once, so a repeated callback shows up as a fault. The callbacks find the object
 * through one global pointer, so only one instance may be live at a time.
 */
#include "tests/support/CoreCallbacks.h"

#include <pthread.h>

#include <atomic>
#include <cstring>

#include <fmt/format.h>

namespace duskway::test {

namespace {

// Null while no object is live; a callback that arrives then returns without recording anything.
std::atomic<CoreCallbacks*> current{nullptr};

// Linux keeps the first 15 bytes of "duskway-provider".
constexpr const char* kProviderThread = "duskway-provide";

// Looks at the calling thread, so it has to be called from inside the callback. A name that cannot
// be read counts as a foreign thread.
bool onProviderThread() {
    char name[16] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return false;
    return std::strcmp(name, kProviderThread) == 0;
}

}  // namespace

CoreCallbacks::CoreCallbacks() { current.store(this); }

CoreCallbacks::~CoreCallbacks() { current.store(nullptr); }

// Locks mutex_ itself, so submit and shutdown call it before taking the lock. Numbers are not
// reused, which keeps a used context from passing for a later one.
std::uintptr_t CoreCallbacks::registerContext(Kind kind, std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    const auto context = next_++;
    registered_.emplace(context, Registered{kind, handle});
    return context;
}

// Does not lock: callers already hold mutex_.
void CoreCallbacks::fault(std::string text) { faults_.push_back(std::move(text)); }

std::int32_t CoreCallbacks::submit(std::uint64_t handle, const std::vector<std::uint8_t>& wire,
                                   std::uint64_t* request) {
    // Registered first: the answer may come before the call returns.
    const auto context = registerContext(Kind::response, handle);
    std::uint64_t id = 0;
    // Runs without the mutex, because onResponse may need it before this call returns.
    const auto code = duskway_provider_submit(handle, wire.data(), wire.size(), context, &onResponse, &id);
    std::lock_guard lock(mutex_);
    // onStopped puts a context here when it was still waiting for its response. That is a fault
    // only if the submit was accepted, so the code is looked at first.
    const bool dropped = dropped_.erase(context) > 0;
    if (code != DUSKWAY_CODE_OK) {
        // With the context gone, a response to a refused submit is reported as unknown.
        registered_.erase(context);
        if (id != 0) fault(fmt::format("refused submit {} wrote request id {}", code, id));
        return code;
    }
    if (dropped) fault(fmt::format("request {} of {} had no response before stopped", id, handle));
    admitted_.emplace_back(handle, id);
    if (request) *request = id;
    return code;
}

std::int32_t CoreCallbacks::shutdown(std::uint64_t handle) {
    const auto context = registerContext(Kind::stopped, handle);
    const auto code = duskway_provider_shutdown(handle, context, &onStopped);
    if (code != DUSKWAY_CODE_OK) {
        std::lock_guard lock(mutex_);
        registered_.erase(context);
    }
    return code;
}

void CoreCallbacks::onResponse(std::uintptr_t context, std::uint64_t request, std::uint64_t generation,
                               std::int32_t code, std::uint32_t route, const std::uint8_t* wire, std::size_t wireLen) {
    auto* self = current.load();
    if (!self) return;
    const bool providerThread = onProviderThread();
    std::lock_guard lock(self->mutex_);
    auto found = self->registered_.find(context);
    if (found == self->registered_.end()) {
        self->fault(fmt::format("response for unknown or used context {} (request {})", context, request));
        return;
    }
    if (found->second.kind != Kind::response) {
        self->fault(fmt::format("response on the stopped context {}", context));
        return;
    }
    Response response{context, found->second.handle, request, generation, code, route, {}};
    // The handle was copied into response above, since erasing invalidates found.
    self->registered_.erase(found);
    if (!providerThread) self->fault(fmt::format("response {} not on a provider thread", request));
    if (self->stopped_.count(response.handle)) {
        self->fault(fmt::format("response {} after the stopped callback of {}", request, response.handle));
    }
    // A success needs one of the two routes and 12 to 65,535 bytes, a DNS header at the least; a
    // failure must have neither route nor bytes. A breach is noted, but the response is still
    // stored, so that waiters counting responses are not held up.
    if (code == DUSKWAY_CODE_OK) {
        if ((route != DUSKWAY_ROUTE_TOR && route != DUSKWAY_ROUTE_DIRECT) || wire == nullptr || wireLen < 12 ||
            wireLen > 65'535) {
            self->fault(fmt::format("answer {} with route {} and {} bytes", request, route, wireLen));
        }
    } else if (route != DUSKWAY_ROUTE_NONE || wire != nullptr || wireLen != 0) {
        self->fault(fmt::format("code {} for {} with route {} and {} bytes", code, request, route, wireLen));
    }
    // The bytes are the core's only while this call runs.
    if (wire != nullptr) response.wire.assign(wire, wire + wireLen);
    self->responses_.push_back(std::move(response));
    self->changed_.notify_all();
}

void CoreCallbacks::onStopped(std::uintptr_t context) {
    auto* self = current.load();
    if (!self) return;
    const bool providerThread = onProviderThread();
    std::lock_guard lock(self->mutex_);
    auto found = self->registered_.find(context);
    if (found == self->registered_.end() || found->second.kind != Kind::stopped) {
        self->fault(fmt::format("stopped callback for unknown or used context {}", context));
        return;
    }
    const auto handle = found->second.handle;
    self->registered_.erase(found);
    if (!providerThread) self->fault(fmt::format("stopped callback of {} not on a provider thread", handle));
    // The count starts at 0, so a first stop gives 1. A repeat on the same context has already
    // returned above; this catches one from a second shutdown.
    if (++self->stopped_[handle] > 1) self->fault(fmt::format("second stopped callback of {}", handle));
    // A real caller drops what is still registered for this provider. Such a context
    // is a fault only if its submit turns out to have been admitted.
    for (auto it = self->registered_.begin(); it != self->registered_.end();) {
        if (it->second.kind == Kind::response && it->second.handle == handle) {
            self->dropped_.insert(it->first);
            // erase returns the next iterator; the erased one must not be advanced.
            it = self->registered_.erase(it);
        } else {
            ++it;
        }
    }
    self->changed_.notify_all();
}

// Counts all responses since construction, not new ones. The condition is tested before sleeping,
// so earlier responses count, and false means the limit ran out.
bool CoreCallbacks::waitResponses(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return responses_.size() >= count; });
}

bool CoreCallbacks::waitStopped(std::uint64_t handle, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return stopped_.count(handle) > 0; });
}

std::vector<CoreCallbacks::Response> CoreCallbacks::responses() const {
    std::lock_guard lock(mutex_);
    return responses_;
}

// Returns the first match; repeated responses show only in countsPerRequest.
std::optional<CoreCallbacks::Response> CoreCallbacks::responseFor(std::uint64_t handle, std::uint64_t request) const {
    std::lock_guard lock(mutex_);
    for (const auto& response : responses_) {
        if (response.handle == handle && response.request == request) return response;
    }
    return std::nullopt;
}

// A request without a response is absent from the map, not present with 0.
std::map<std::pair<std::uint64_t, std::uint64_t>, int> CoreCallbacks::countsPerRequest() const {
    std::lock_guard lock(mutex_);
    std::map<std::pair<std::uint64_t, std::uint64_t>, int> counts;
    for (const auto& response : responses_) ++counts[{response.handle, response.request}];
    return counts;
}

// Lists accepted submits whether answered or not, so comparing it with countsPerRequest reveals
// missing responses.
std::vector<std::pair<std::uint64_t, std::uint64_t>> CoreCallbacks::admitted() const {
    std::lock_guard lock(mutex_);
    return admitted_;
}

int CoreCallbacks::stoppedCount(std::uint64_t handle) const {
    std::lock_guard lock(mutex_);
    auto found = stopped_.find(handle);
    return found == stopped_.end() ? 0 : found->second;
}

std::vector<std::string> CoreCallbacks::faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

}  // namespace duskway::test

#pragma once
// A C-side caller of the resolver core's provider entry points that keeps the
// promises the core relies on of its callbacks: each context is registered
// before the call and let through once, the answer bytes are copied before the
// callback returns, the callbacks return at once and never call the core. It
// also checks what the core promises: every callback on a provider thread (never
// the submitter's), code 0 with route 1 or 2 and 12 to 65,535 bytes and any other
// code with route 0 and no bytes, and nothing after a provider's stopped callback.
//
// The callbacks are plain C functions acting on the one CoreCallbacks alive.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/duskway.h"

namespace duskway::test {

class CoreCallbacks {
public:
    struct Response {
        std::uintptr_t context = 0;
        std::uint64_t handle = 0;
        std::uint64_t request = 0;
        std::uint64_t generation = 0;
        std::int32_t code = -1;
        std::uint32_t route = 0;
        std::vector<std::uint8_t> wire;
    };

    CoreCallbacks();
    ~CoreCallbacks();
    CoreCallbacks(const CoreCallbacks&) = delete;
    CoreCallbacks& operator=(const CoreCallbacks&) = delete;

    // duskway_provider_submit with a fresh context. On Ok the request id is stored.
    std::int32_t submit(std::uint64_t handle, const std::vector<std::uint8_t>& wire, std::uint64_t* request = nullptr);
    // duskway_provider_shutdown with a fresh context.
    std::int32_t shutdown(std::uint64_t handle);

    // Waits (at most `limit`) until `count` responses have come, or the handle's stopped callback.
    bool waitResponses(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool waitStopped(std::uint64_t handle, std::chrono::milliseconds limit = std::chrono::seconds(20));

    std::vector<Response> responses() const;
    std::optional<Response> responseFor(std::uint64_t handle, std::uint64_t request) const;
    // Responses per (handle, request) of every admitted request; refused submits are absent.
    std::map<std::pair<std::uint64_t, std::uint64_t>, int> countsPerRequest() const;
    // Admitted (handle, request) pairs.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> admitted() const;
    int stoppedCount(std::uint64_t handle) const;

    // Every broken promise seen so far, as readable lines; empty when all was kept.
    std::vector<std::string> faults() const;

    static void onResponse(std::uintptr_t context, std::uint64_t request, std::uint64_t generation, std::int32_t code,
                           std::uint32_t route, const std::uint8_t* wire, std::size_t wireLen);
    static void onStopped(std::uintptr_t context);

private:
    enum class Kind { response, stopped };
    struct Registered {
        Kind kind;
        std::uint64_t handle;
    };
    std::uintptr_t registerContext(Kind kind, std::uint64_t handle);
    void fault(std::string text);  // with mutex_ held

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uintptr_t next_ = 1;
    std::map<std::uintptr_t, Registered> registered_;
    std::vector<Response> responses_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> admitted_;
    std::map<std::uint64_t, int> stopped_;
    std::set<std::uintptr_t> dropped_;
    std::vector<std::string> faults_;
};

}  // namespace duskway::test

#pragma once
// The owner of one resolver core runtime (a provider handle and its
// generation): it admits queries under its own limits, checks every answer on
// the core's thread, bounds the answer bytes in transit, hands each outcome
// over on its own serial queue and drives the runtime's shutdown under a
// watchdog. It reaches the core only through a ProviderRuntimeABI.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"
#include "base/expected.h"
#include "base/limits.h"
#include "base/once.h"

namespace duskway {

class ProviderRuntimeABI;

class ProviderRuntimeOwner : public std::enable_shared_from_this<ProviderRuntimeOwner> {
public:
    // Numbered as the state of the core's health record.
    enum class Health : std::uint8_t { unavailable = 0, starting = 1, torReady = 2, stopped = 3 };

    class Failure {
    public:
        enum class Kind : std::uint8_t { status, invalidResponse, responseBudgetExceeded };

        static Failure status(std::int32_t code) noexcept { return Failure(Kind::status, code); }
        static Failure invalidResponse() noexcept { return Failure(Kind::invalidResponse, 0); }
        static Failure responseBudgetExceeded() noexcept { return Failure(Kind::responseBudgetExceeded, 0); }

        Kind kind() const noexcept { return kind_; }
        // The core's code for Kind::status, 0 otherwise.
        std::int32_t code() const noexcept { return code_; }
        bool operator==(const Failure&) const = default;

    private:
        Failure(Kind kind, std::int32_t code) noexcept : kind_(kind), code_(code) {}
        Kind kind_;
        std::int32_t code_;
    };

    struct Response {
        std::uint64_t request = 0;
        std::uint64_t generation = 0;
        std::uint32_t route = 0;  // 1 over Tor, 2 direct
        std::vector<std::uint8_t> wire;
        bool operator==(const Response&) const = default;
    };

    using Result = Expected<Response, Failure>;
    using Completion = std::function<void(Result)>;

    static constexpr int defaultMaxRequests = 64;
    static constexpr int defaultMaxBytes = 1'048'576;
    static constexpr int defaultMaxResponseBytes = limits::runtimeResponseBytes;
    static constexpr double defaultShutdownTimeout = 5.0;

    // Where the owner runs. Left empty, the owner makes its own serial queues
    // for its work and for its shutdown watchdog; tests hand in manual queues.
    struct Queues {
        std::shared_ptr<platform::DispatchQueue> owner;
        std::shared_ptr<platform::DispatchQueue> watchdog;
    };
    // The owner's queue, "duskway.offline-runtime-owner", on the thread of
    // `target` instead of one of its own. On the provider queue's thread, the
    // provider's calls run without a wait and each outcome comes from the
    // core's thread with one wake.
    static std::shared_ptr<platform::DispatchQueue> queueOn(std::shared_ptr<platform::DispatchQueue> target);

    // Stops the process unless handle and generation are not 0, maxRequests is
    // 1 to 4,096 and maxBytes and maxResponseBytes are 12 to 16,777,216.
    static std::shared_ptr<ProviderRuntimeOwner> make(std::shared_ptr<ProviderRuntimeABI> abi, std::uint64_t handle,
                                                      std::uint64_t generation, int maxRequests = defaultMaxRequests,
                                                      int maxBytes = defaultMaxBytes,
                                                      int maxResponseBytes = defaultMaxResponseBytes,
                                                      Queues queues = {});
    ~ProviderRuntimeOwner();
    ProviderRuntimeOwner(const ProviderRuntimeOwner&) = delete;
    ProviderRuntimeOwner& operator=(const ProviderRuntimeOwner&) = delete;

    std::uint64_t handle() const noexcept { return handle_; }
    std::uint64_t generation() const noexcept { return generation_; }

    // Every operation may be called from any thread; it runs on the owner's
    // queue (inline when already there).

    // Admits one query and returns its context value. The completion is called
    // at most once, on the owner's queue, and only when the submit succeeded.
    Expected<std::uintptr_t, Failure> submit(std::span<const std::uint8_t> query, Completion completion);
    std::int32_t cancel(std::uintptr_t context);
    Health health();
    // The timeout must be finite, above 0 and at most 300 seconds (otherwise
    // the process stops). onTimeout runs once on the watchdog queue when the
    // stopped callback has not come by then; the completion runs on the owner's
    // queue once the runtime has stopped.
    std::int32_t shutdown(double timeoutSeconds = defaultShutdownTimeout, std::function<void()> onTimeout = {},
                          std::function<void()> completion = {});

private:
    enum class State : std::uint8_t { running, stopping, stopped };
    // Whoever first claims a query's (or the stop's) gate owns its outcome.
    using Gate = Once;
    struct Watchdog;
    struct ResponseBudget;
    struct Pending;
    struct Token {};

public:
    ProviderRuntimeOwner(Token, std::shared_ptr<ProviderRuntimeABI> abi, std::uint64_t handle, std::uint64_t generation,
                         int maxRequests, int maxBytes, int maxResponseBytes, Queues queues);

private:
    template <typename Work>
    auto onQueue(Work work);
    Expected<std::uintptr_t, Failure> submitOnQueue(std::span<const std::uint8_t> query, Completion completion);
    std::int32_t shutdownOnQueue(double timeoutSeconds, std::function<void()> onTimeout,
                                 std::function<void()> completion);
    void respond(const std::shared_ptr<Gate>& gate, std::uintptr_t expectedContext, std::uintptr_t context,
                 std::uint64_t request, std::uint64_t generation, std::int32_t code, std::uint32_t route,
                 const std::uint8_t* wire, std::int64_t length);
    Result checkedAnswer(bool ours, std::uint64_t request, std::uint64_t generation, std::int32_t code,
                         std::uint32_t route, const std::uint8_t* wire, std::int64_t length);
    void deliver(std::uintptr_t context, std::uint64_t request, Result result);
    void stoppedPath();

    const std::shared_ptr<ProviderRuntimeABI> abi_;
    const std::uint64_t handle_;
    const std::uint64_t generation_;
    const int maxRequests_;
    const int maxBytes_;
    const std::shared_ptr<ResponseBudget> responseBudget_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
    const std::shared_ptr<platform::DispatchQueue> watchdogQueue_;

    // Only on queue_.
    State state_ = State::running;
    std::uintptr_t nextContext_ = 1;
    std::map<std::uintptr_t, std::shared_ptr<Pending>> pending_;
    std::int64_t retainedBytes_ = 0;
    std::function<void()> shutdownCompletion_;
    std::shared_ptr<ProviderRuntimeOwner> shutdownHold_;
};

// The narrow interface through which a runtime owner reaches the core; the
// owner never sees a C type. Every call may come from any thread.
class ProviderRuntimeABI {
public:
    // (context, request, generation, code, route, answer bytes or null, answer length)
    using ResponseCallback = std::function<void(std::uintptr_t, std::uint64_t, std::uint64_t, std::int32_t,
                                                std::uint32_t, const std::uint8_t*, std::int64_t)>;
    using StoppedCallback = std::function<void(std::uintptr_t)>;

    virtual ~ProviderRuntimeABI() = default;

    // Sets `request` to 0, then to the core's request id on success. The
    // callback comes exactly once after a 0 result, possibly before the call
    // returns, and never after any other result.
    virtual std::int32_t submit(std::uint64_t handle, std::span<const std::uint8_t> wire, std::uintptr_t context,
                                ResponseCallback callback, std::uint64_t& request) = 0;
    virtual std::int32_t cancel(std::uint64_t handle, std::uint64_t request) = 0;
    virtual ProviderRuntimeOwner::Health health(std::uint64_t handle, std::uint64_t generation);
    // The callback comes once after a 0 result, after every response of the runtime.
    virtual std::int32_t shutdown(std::uint64_t handle, std::uintptr_t context, StoppedCallback callback) = 0;
};

}  // namespace duskway

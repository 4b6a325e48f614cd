#pragma once
// An in-process resolver core for extension tests: the five provider entry
// points with the core's contract (each provider answers on a thread of its
// own named "duskway-provider", one response callback per admitted request,
// none for a refused one, the stopped callback last, the generation echoed,
// the core's codes), plus scripting for what a test needs to provoke:
// answers on demand or before submit returns, scripted health records,
// refused creates and shutdowns, a held-back stopped callback, and raw
// callbacks that break the contract on purpose (late, duplicate, wrong
// generation, malformed).
//
// The entry points are static so that they fit the C function pointer types;
// they act on the one FakeResolverCore alive in the process.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/duskway.h"

namespace duskway::test {

class FakeResolverCore {
public:
    // The texts of a create's configuration record as the fake read them.
    struct RecordedConfig {
        std::uint32_t version = 0;
        std::uint32_t policy = 0;
        std::uint64_t generation = 0;
        std::string stateDirectory;
        std::string cacheDirectory;
        std::string torUpstreams;
        std::string directUpstreams;
        std::uint32_t maxRequests = 0;
        std::uint32_t maxBytes = 0;
    };

    // One admitted request as the caller handed it over.
    struct Admitted {
        std::uint64_t request = 0;
        std::uintptr_t context = 0;
        std::vector<std::uint8_t> query;
    };

    // An answer the fake gives to an admitted request.
    struct Answer {
        std::int32_t code = DUSKWAY_CODE_OK;
        std::uint32_t route = DUSKWAY_ROUTE_TOR;
        std::vector<std::uint8_t> wire;
    };

    // A callback made exactly as written, whatever the contract says.
    struct RawResponse {
        std::uintptr_t context = 0;
        std::uint64_t request = 0;
        std::uint64_t generation = 0;
        std::int32_t code = DUSKWAY_CODE_OK;
        std::uint32_t route = DUSKWAY_ROUTE_NONE;
        std::optional<std::vector<std::uint8_t>> wire;  // nullopt passes a null pointer
        std::optional<std::size_t> wireLength;          // overrides the length passed
    };

    // How the next create ends once the record has passed the checks.
    enum class CreateOutcome { start, refuse, okWithoutHandle };

    FakeResolverCore();
    ~FakeResolverCore();
    FakeResolverCore(const FakeResolverCore&) = delete;
    FakeResolverCore& operator=(const FakeResolverCore&) = delete;

    // ---- The entry points, shaped like the core's. ----
    static std::int32_t create(const duskway_provider_config* config, std::uint64_t* outHandle);
    static std::int32_t submit(std::uint64_t handle, const std::uint8_t* wire, std::size_t wireLength,
                               std::uintptr_t context, duskway_response_callback callback, std::uint64_t* outRequest);
    static std::int32_t cancel(std::uint64_t handle, std::uint64_t request);
    static std::int32_t healthSnapshot(std::uint64_t handle, std::uint32_t version, duskway_provider_health* out,
                                       std::size_t outLength);
    static std::int32_t shutdown(std::uint64_t handle, std::uintptr_t context, duskway_stopped_callback callback);

    // ---- Scripting. Every call may come from any thread. ----
    // Creates a provider through create with a plain strict record; 0 when refused.
    std::uint64_t startProvider(std::uint64_t generation, std::uint32_t maxRequests = 4096,
                                std::uint32_t maxBytes = 16'777'216);
    // The next create that passes its checks ends this way (refuse: with `code`).
    void scriptNextCreate(CreateOutcome outcome, std::int32_t code = DUSKWAY_CODE_RUNTIME_FAILURE);
    // The next shutdown of a known handle returns `code` (Closed or RuntimeFailure)
    // without stopping anything.
    void refuseNextShutdown(std::int32_t code);
    // The next submit that passes the checks is refused with `code`.
    void refuseNextSubmit(std::int32_t code);
    // Marks a provider closed, as when its loop has ended on its own.
    void closeProvider(std::uint64_t handle);
    // From now on each admitted request is answered on the provider thread
    // before submit returns, with the answer `answerFor` gives for its query.
    void answerBeforeSubmitReturns(std::function<Answer(const Admitted&)> answerFor);
    // The stopped callback of the next accepted shutdown waits for releaseStopped.
    void holdStoppedCallback();
    // The next accepted shutdown drops the admitted requests without their
    // callbacks, as a core that loses answers would.
    void loseAnswersOnNextShutdown();
    void releaseStopped(std::uint64_t handle);
    // The record health_snapshot writes for this provider (its own generation by default).
    void setHealth(std::uint64_t handle, const duskway_provider_health& record);

    // Answers an admitted request on its provider thread, as the core would.
    // False when the request is not admitted.
    bool answer(std::uint64_t handle, std::uint64_t request, const Answer& answer);
    // Makes one response callback on the provider thread exactly as given,
    // through the callback of the provider's latest submit, even after its
    // stopped callback.
    void fireRaw(std::uint64_t handle, const RawResponse& response);
    // Waits until the provider thread has run everything queued to it so far.
    bool drain(std::uint64_t handle);

    // ---- Observations. ----
    std::size_t createCalls() const;
    std::size_t submitCalls() const;
    std::size_t cancelCalls() const;
    std::size_t shutdownCalls() const;
    std::optional<RecordedConfig> lastConfig() const;
    std::uint64_t lastHandle() const;
    // The context the latest submit call passed, admitted or not.
    std::uintptr_t lastSubmitContext() const;
    // The context the latest shutdown call passed, accepted or not.
    std::uintptr_t lastShutdownContext() const;
    std::vector<Admitted> admitted(std::uint64_t handle) const;
    // True once the provider's stopped callback has returned.
    bool stopped(std::uint64_t handle) const;
    // Response callbacks made for this provider, contract or raw.
    std::size_t responseCallbacks(std::uint64_t handle) const;

private:
    struct Provider;
    using Task = std::function<void()>;

    static FakeResolverCore& active();
    std::int32_t doCreate(const duskway_provider_config* config, std::uint64_t* outHandle);
    std::int32_t doSubmit(std::uint64_t handle, const std::uint8_t* wire, std::size_t wireLength,
                          std::uintptr_t context, duskway_response_callback callback, std::uint64_t* outRequest);
    std::int32_t doCancel(std::uint64_t handle, std::uint64_t request);
    std::int32_t doHealthSnapshot(std::uint64_t handle, std::uint32_t version, duskway_provider_health* out,
                                  std::size_t outLength);
    std::int32_t doShutdown(std::uint64_t handle, std::uintptr_t context, duskway_stopped_callback callback);

    std::shared_ptr<Provider> registered(std::uint64_t handle) const;  // lock held
    std::shared_ptr<Provider> anyProvider(std::uint64_t handle) const;
    void post(const std::shared_ptr<Provider>& provider, Task task);
    void respond(const std::shared_ptr<Provider>& provider, std::uint64_t request, const Answer& answer);
    void stopProvider(const std::shared_ptr<Provider>& provider);

    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<Provider>> registry_;
    std::vector<std::shared_ptr<Provider>> all_;
    std::uint64_t nextHandle_ = 1;
    std::size_t live_ = 0;
    CreateOutcome nextCreate_ = CreateOutcome::start;
    std::int32_t nextCreateCode_ = DUSKWAY_CODE_OK;
    std::optional<std::int32_t> nextShutdownRefusal_;
    std::optional<std::int32_t> nextSubmitRefusal_;
    std::function<Answer(const Admitted&)> answerBeforeReturn_;
    bool holdStopped_ = false;
    bool loseAnswers_ = false;
    std::size_t createCalls_ = 0;
    std::size_t submitCalls_ = 0;
    std::size_t cancelCalls_ = 0;
    std::size_t shutdownCalls_ = 0;
    std::optional<RecordedConfig> lastConfig_;
    std::uint64_t lastHandle_ = 0;
    std::uintptr_t lastSubmitContext_ = 0;
    std::uintptr_t lastShutdownContext_ = 0;
};

}  // namespace duskway::test

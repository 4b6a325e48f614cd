/*
 * Carries DNS queries to a resolver core and brings their outcomes back to one serial queue, where
 * the pending map, the counters and the state live without a lock. submit() registers a query and
 * calls the core; the core's callback lands in respond(), which checks and copies the answer on
 * the calling thread and queues deliver() to settle the query. A gate per query lets just one of
 * answer, refusal and stop decide the outcome. shutdown() moves the state from running to
 * stopping, and stoppedPath() later cancels what is still pending.
 */
#include "DuskwayProvider/ProviderRuntimeOwner.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "Platform/DNS/Message.h"
#include "Platform/Dispatch/DispatchSerialQueue.h"
#include "Platform/Dispatch/TargetedDispatchQueue.h"
#include "base/precondition.h"
#include "src/duskway.h"

namespace duskway {
namespace {

// Signed, so that a negative length reported by the core fails the minimum check instead of
// turning into a huge unsigned value.
constexpr auto kMinQuery = static_cast<std::int64_t>(platform::dns::kHeaderLength);
constexpr auto kMaxQuery = static_cast<std::int64_t>(platform::dns::kMaxMessageLength);
constexpr double kMaxShutdownTimeout = 300.0;

[[noreturn]] void preconditionFailure(const char* what) { duskway::preconditionFailure("ProviderRuntimeOwner", what); }

constexpr const char* kOwnerLabel = "duskway.offline-runtime-owner";

}  // namespace

// Holds onTimeout until it fires or is retired, whichever comes first.
struct ProviderRuntimeOwner::Watchdog {
    std::mutex lock;
    std::function<void()> callback;

    explicit Watchdog(std::function<void()> onTimeout) : callback(std::move(onTimeout)) {}

    // The callback moves into a local declared before the guard, so it is destroyed after the lock
    // is released and its captures cannot run destructors under the lock. A later fire() finds
    // nothing to call.
    void retire() {
        std::function<void()> dropped;
        std::lock_guard guard(lock);
        dropped = std::move(callback);
        callback = nullptr;
    }

    // Takes the callback under the lock but calls it outside, so a slow callback does not block
    // retire(). Once it is taken, retire() can no longer stop it.
    void fire() {
        std::function<void()> taken;
        {
            std::lock_guard guard(lock);
            taken = std::move(callback);
            callback = nullptr;
        }
        if (taken) taken();
    }
};

// Answer bytes copied on the core's thread and not yet handed over.
struct ProviderRuntimeOwner::ResponseBudget {
    // Needed because take() runs on the core's thread while giveBack() normally runs on the
    // owner's queue.
    std::mutex lock;
    std::int64_t used = 0;
    const std::int64_t limit;

    explicit ResponseBudget(std::int64_t budget) : limit(budget) {}

    bool take(std::int64_t bytes) {
        std::lock_guard guard(lock);
        // Subtracting keeps the test free of overflow. With limit 1000 and used 900, a request for
        // 100 passes and fills the budget, while 101 is refused and leaves used as it was.
        if (limit - used < bytes) return false;
        used += bytes;
        return true;
    }

    void giveBack(std::int64_t bytes) {
        std::lock_guard guard(lock);
        used -= bytes;
    }
};

// One admitted query, from submitOnQueue() until deliver() or stoppedPath() settles it. The core's
// callback shares only the gate; the other fields are touched on the owner's queue alone.
struct ProviderRuntimeOwner::Pending {
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::int64_t bytes = 0;
    Completion completion;
    std::uint64_t request = 0;  // the core's id once the submit has succeeded
};

// Default for an ABI that does not override it: both arguments are ignored.
ProviderRuntimeOwner::Health ProviderRuntimeABI::health(std::uint64_t, std::uint64_t) {
    return ProviderRuntimeOwner::Health::unavailable;
}

std::shared_ptr<ProviderRuntimeOwner> ProviderRuntimeOwner::make(std::shared_ptr<ProviderRuntimeABI> abi,
                                                                 std::uint64_t handle, std::uint64_t generation,
                                                                 int maxRequests, int maxBytes, int maxResponseBytes,
                                                                 Queues queues) {
    // Bad arguments stop the process here, so later code relies on a non-null ABI, a generation
    // other than 0 and positive limits without testing them again.
    if (!abi) preconditionFailure("no ABI");
    if (handle == 0) preconditionFailure("handle 0");
    if (generation == 0) preconditionFailure("generation 0");
    if (maxRequests < 1 || maxRequests > DUSKWAY_MAX_REQUESTS) preconditionFailure("maxRequests out of range");
    if (maxBytes < DUSKWAY_MIN_BYTES || maxBytes > DUSKWAY_MAX_BYTES) preconditionFailure("maxBytes out of range");
    if (maxResponseBytes < DUSKWAY_MIN_BYTES || maxResponseBytes > DUSKWAY_MAX_BYTES) {
        preconditionFailure("maxResponseBytes out of range");
    }
    if (!queues.owner) queues.owner = std::make_shared<platform::DispatchSerialQueue>(kOwnerLabel);
    // A queue of the owner's own for its watchdog: one accepted shutdown per
    // owner means at most one timer ever waits there.
    if (!queues.watchdog) queues.watchdog = std::make_shared<platform::DispatchSerialQueue>("duskway.runtime-watchdog");
    return std::make_shared<ProviderRuntimeOwner>(Token{}, std::move(abi), handle, generation, maxRequests, maxBytes,
                                                  maxResponseBytes, std::move(queues));
}

std::shared_ptr<platform::DispatchQueue> ProviderRuntimeOwner::queueOn(
    std::shared_ptr<platform::DispatchQueue> target) {
    return std::make_shared<platform::TargetedDispatchQueue>(kOwnerLabel, std::move(target));
}

// Public because std::make_shared has to call it; the private Token type marks make(), which does
// the checking, as the way in.
ProviderRuntimeOwner::ProviderRuntimeOwner(Token, std::shared_ptr<ProviderRuntimeABI> abi, std::uint64_t handle,
                                           std::uint64_t generation, int maxRequests, int maxBytes,
                                           int maxResponseBytes, Queues queues)
    : abi_(std::move(abi)),
      handle_(handle),
      generation_(generation),
      maxRequests_(maxRequests),
      maxBytes_(maxBytes),
      responseBudget_(std::make_shared<ResponseBudget>(maxResponseBytes)),
      queue_(std::move(queues.owner)),
      watchdogQueue_(std::move(queues.watchdog)) {}

ProviderRuntimeOwner::~ProviderRuntimeOwner() = default;

// The work's value comes back before onQueue() returns, which is why the lambdas passed in may
// capture arguments by reference.
template <typename Work>
auto ProviderRuntimeOwner::onQueue(Work work) {
    // The owner holds its queue, so the queue outlives this call.
    return platform::runOnQueue(*queue_, work);
}

Expected<std::uintptr_t, ProviderRuntimeOwner::Failure> ProviderRuntimeOwner::submit(
    std::span<const std::uint8_t> query, Completion completion) {
    // Keeps the owner alive until the work is done, even if other references go away meanwhile.
    // The owner must therefore be held by a shared_ptr.
    auto self = shared_from_this();
    return onQueue([&] { return submitOnQueue(query, std::move(completion)); });
}

Expected<std::uintptr_t, ProviderRuntimeOwner::Failure> ProviderRuntimeOwner::submitOnQueue(
    std::span<const std::uint8_t> query, Completion completion) {
    const auto length = static_cast<std::int64_t>(query.size());
    if (state_ != State::running) return unexpected(Failure::status(DUSKWAY_CODE_CLOSED));
    if (length < kMinQuery || length > kMaxQuery) return unexpected(Failure::status(DUSKWAY_CODE_INVALID_ARGUMENT));
    if (pending_.size() >= static_cast<std::size_t>(maxRequests_))
        return unexpected(Failure::status(DUSKWAY_CODE_BUSY));
    // With maxBytes_ 1000 and 900 bytes retained, a query of 100 bytes is admitted and one of 101
    // is answered with BUSY.
    if (maxBytes_ - retainedBytes_ < length) return unexpected(Failure::status(DUSKWAY_CODE_BUSY));
    // Context values are not reused, so a late answer cannot match a newer query. The counter
    // stops at its maximum rather than wrapping to 0.
    if (nextContext_ == std::numeric_limits<std::uintptr_t>::max())
        return unexpected(Failure::status(DUSKWAY_CODE_BUSY));

    const std::uintptr_t context = nextContext_++;
    auto pending = std::make_shared<Pending>();
    pending->bytes = length;
    pending->completion = std::move(completion);
    // The entry and its bytes are counted before the core is called, so a refusal below has to
    // undo both.
    pending_[context] = pending;
    retainedBytes_ += length;

    // The core may keep the callback for long; a weak reference keeps it from prolonging the
    // owner's life, and an answer that finds no owner is dropped.
    std::weak_ptr<ProviderRuntimeOwner> weak = weak_from_this();
    auto callback = [weak, gate = pending->gate, context](
                        std::uintptr_t answeredContext, std::uint64_t request, std::uint64_t generation,
                        std::int32_t code, std::uint32_t route, const std::uint8_t* wire, std::int64_t wireLength) {
        if (auto owner = weak.lock()) {
            owner->respond(gate, context, answeredContext, request, generation, code, route, wire, wireLength);
        }
    };
    std::uint64_t request = 0;
    const std::int32_t status = abi_->submit(handle_, query, context, std::move(callback), request);
    if (status != DUSKWAY_CODE_OK) {
        pending->gate->claim();
        pending_.erase(context);
        retainedBytes_ -= length;
        return unexpected(Failure::status(status));
    }
    // An answer may already have come during the call, but its deliver() waits on the serial queue
    // until this work ends, so it compares against the id stored here.
    pending->request = request;
    return context;
}

// On the core's thread: claims the query's gate, checks the answer, copies it
// within the response budget, and hands the outcome to the owner's queue.
void ProviderRuntimeOwner::respond(const std::shared_ptr<Gate>& gate, std::uintptr_t expectedContext,
                                   std::uintptr_t context, std::uint64_t request, std::uint64_t generation,
                                   std::int32_t code, std::uint32_t route, const std::uint8_t* wire,
                                   std::int64_t length) {
    // First of the answer, a refused submit and the stopped path wins;
    // once claimed, nobody else touches this query's answer.
    if (!gate->claim()) return;
    // A request id of 0 or another generation makes the answer foreign even when the context
    // matches.
    const bool ours = context == expectedContext && request != 0 && generation == generation_;
    Result result = checkedAnswer(ours, request, generation, code, route, wire, length);
    std::weak_ptr<ProviderRuntimeOwner> weak = weak_from_this();
    // The task carries the context the query was registered under, not the one the core reported,
    // so a mismatched answer still settles its query, with invalidResponse.
    queue_->async([weak, context = expectedContext, request, result = std::move(result)]() mutable {
        if (auto owner = weak.lock()) owner->deliver(context, request, std::move(result));
    });
}

ProviderRuntimeOwner::Result ProviderRuntimeOwner::checkedAnswer(bool ours, std::uint64_t request,
                                                                 std::uint64_t generation, std::int32_t code,
                                                                 std::uint32_t route, const std::uint8_t* wire,
                                                                 std::int64_t length) {
    if (!ours) return unexpected(Failure::invalidResponse());
    // A failure must come without an answer: a BUSY code with null wire, route 0 and length 0
    // passes on as a status, while the same code with length 12 is an invalid response.
    if (code != DUSKWAY_CODE_OK) {
        if (wire == nullptr && route == 0 && length == 0) return unexpected(Failure::status(code));
        return unexpected(Failure::invalidResponse());
    }
    if (length < kMinQuery || length > kMaxQuery || wire == nullptr ||
        (route != DUSKWAY_ROUTE_TOR && route != DUSKWAY_ROUTE_DIRECT)) {
        return unexpected(Failure::invalidResponse());
    }
    // Taken after the other checks, so a rejected answer uses no budget. From here on the bytes
    // must be given back exactly once, below on a failed copy or in deliver().
    if (!responseBudget_->take(length)) return unexpected(Failure::responseBudgetExceeded());
    try {
        return Response{request, generation, route, std::vector<std::uint8_t>(wire, wire + length)};
    } catch (const std::bad_alloc&) {
        responseBudget_->giveBack(length);
        return unexpected(Failure::invalidResponse());
    }
}

void ProviderRuntimeOwner::deliver(std::uintptr_t context, std::uint64_t request, Result result) {
    // Read before the result is moved into the completion, since its size is needed again at the
    // end.
    const std::int64_t answerBytes = result ? static_cast<std::int64_t>(result->wire.size()) : 0;
    auto found = pending_.find(context);
    if (found != pending_.end()) {
        auto pending = std::move(found->second);
        // The slot and its bytes are freed before the completion runs, so a completion that calls
        // submit() again can use them.
        pending_.erase(found);
        retainedBytes_ -= pending->bytes;
        auto completion = std::exchange(pending->completion, nullptr);
        if (completion) {
            // The id in the answer must equal the one submit received; otherwise the query ends
            // with invalidResponse, even if the answer itself passed its checks.
            if (request != 0 && request == pending->request) {
                completion(std::move(result));
            } else {
                completion(unexpected(Failure::invalidResponse()));
            }
        }
    }
    // Runs even when stoppedPath() has already removed the entry; otherwise an answer queued
    // before the stop would keep its share of the budget.
    if (answerBytes > 0) responseBudget_->giveBack(answerBytes);
}

std::int32_t ProviderRuntimeOwner::cancel(std::uintptr_t context) {
    auto self = shared_from_this();
    return onQueue([&]() -> std::int32_t {
        if (state_ != State::running) return DUSKWAY_CODE_CLOSED;
        auto found = pending_.find(context);
        if (found == pending_.end()) return DUSKWAY_CODE_NOT_FOUND;
        // The entry stays in place, so the query keeps its slot and bytes until the core answers
        // or the runtime stops. The core is addressed by its own request id, not by the context.
        return abi_->cancel(handle_, found->second->request);
    });
}

ProviderRuntimeOwner::Health ProviderRuntimeOwner::health() {
    auto self = shared_from_this();
    // Reports stopped from the moment a shutdown begins, without asking the core, and not only
    // after stoppedPath() has run.
    return onQueue([&] { return state_ == State::running ? abi_->health(handle_, generation_) : Health::stopped; });
}

std::int32_t ProviderRuntimeOwner::shutdown(double timeoutSeconds, std::function<void()> onTimeout,
                                            std::function<void()> completion) {
    if (!std::isfinite(timeoutSeconds) || timeoutSeconds <= 0 || timeoutSeconds > kMaxShutdownTimeout) {
        preconditionFailure("shutdown timeout must be finite, above 0 and at most 300 s");
    }
    auto self = shared_from_this();
    return onQueue([&] { return shutdownOnQueue(timeoutSeconds, std::move(onTimeout), std::move(completion)); });
}

std::int32_t ProviderRuntimeOwner::shutdownOnQueue(double timeoutSeconds, std::function<void()> onTimeout,
                                                   std::function<void()> completion) {
    if (state_ != State::running) return DUSKWAY_CODE_CLOSED;
    if (nextContext_ == std::numeric_limits<std::uintptr_t>::max()) return DUSKWAY_CODE_BUSY;
    // Drawn from the same counter as the queries, so the stop cannot share a context with one of
    // them.
    const std::uintptr_t context = nextContext_++;
    // Set before the core is called, so that no query is admitted once the stop is under way.
    state_ = State::stopping;
    auto gate = std::make_shared<Gate>();
    auto watchdog = std::make_shared<Watchdog>(std::move(onTimeout));
    shutdownCompletion_ = std::move(completion);
    // A deliberate reference to itself: the stopped callback holds the owner only weakly, so
    // without this an owner released by its users would vanish before its completion ran.
    // stoppedPath() breaks the cycle.
    shutdownHold_ = shared_from_this();

    std::weak_ptr<ProviderRuntimeOwner> weak = weak_from_this();
    auto callback = [context, gate, weak, watchdog](std::uintptr_t stoppedContext) {
        if (stoppedContext != context) return;
        // Claiming comes first, so a repeated stopped callback cannot queue stoppedPath() twice.
        if (!gate->claim()) return;
        auto owner = weak.lock();
        if (!owner) return;
        watchdog->retire();
        owner->queue_->async([weak] {
            if (auto alive = weak.lock()) alive->stoppedPath();
        });
    };
    const std::int32_t status = abi_->shutdown(handle_, context, std::move(callback));
    // A refusal puts the owner back to running and drops both callbacks uncalled, so queries are
    // admitted again and shutdown() can be retried with a new context.
    if (status != DUSKWAY_CODE_OK) {
        watchdog->retire();
        gate->claim();
        shutdownCompletion_ = nullptr;
        auto hold = std::move(shutdownHold_);  // the caller holds the owner too
        state_ = State::running;
        return status;
    }
    // The stopped callback may already have come and retired the watchdog;
    // its firing then does nothing.
    watchdogQueue_->asyncAfter(timeoutSeconds, [watchdog] { watchdog->fire(); });
    return 0;
}

void ProviderRuntimeOwner::stoppedPath() {
    state_ = State::stopped;
    // The map is emptied before any completion runs, so one that calls back into the owner sees a
    // stopped owner with nothing pending and cannot disturb the loop.
    auto cut = std::exchange(pending_, {});
    retainedBytes_ = 0;
    for (auto& [context, pending] : cut) {
        // A claimed gate makes respond() ignore an answer that arrives later. If an answer claimed
        // it first, its queued deliver() finds no entry, and the query is still cancelled here.
        pending->gate->claim();
        if (auto completion = std::exchange(pending->completion, nullptr)) {
            completion(unexpected(Failure::status(DUSKWAY_CODE_CANCELLED)));
        }
    }
    auto completion = std::exchange(shutdownCompletion_, nullptr);
    // The hold goes last: it may be the final reference to this owner.
    auto hold = std::exchange(shutdownHold_, nullptr);
    if (completion) completion();
}

}  // namespace duskway

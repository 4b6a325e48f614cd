#include "DuskwayProvider/ProductionProviderSession.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "Platform/Dispatch/DispatchSerialQueue.h"
#include "Platform/Dispatch/DispatchSourceTimer.h"
#include "Platform/Foundation/Uptime.h"
#include "base/precondition.h"

namespace duskway {

namespace {

bool validSeconds(double value) { return std::isfinite(value) && value > 0 && value <= 300; }

// The watchdog's own queue and timer. The timer goes first when this is destroyed, so
// the queue outlives every schedule of it.
struct Watchdog {
    explicit Watchdog(std::function<void()> action)
        : handler(std::make_shared<Handler>(std::move(action))),
          queue("duskway.production-provider-watchdog"),
          timer(queue, [handler = handler] { handler->run(); }) {}

    struct Handler {
        explicit Handler(std::function<void()> a) : action(std::move(a)) {}
        void run() {
            std::function<void()> current;
            {
                std::lock_guard lock(mutex);
                current = action;
            }
            if (current) current();
        }
        void clear() {
            std::lock_guard lock(mutex);
            action = nullptr;
        }
        std::mutex mutex;
        std::function<void()> action;
    };

    std::shared_ptr<Handler> handler;
    platform::DispatchSerialQueue queue;
    platform::DispatchSourceTimer timer;
};

}  // namespace

bool ProductionProviderSessionBase::Timing::isValid() const noexcept {
    return validSeconds(start) && validSeconds(stop) && validSeconds(tick);
}

std::function<void()> ProductionProviderSessionBase::dispatchScheduler(double interval, std::function<void()> action) {
    auto watchdog = std::make_shared<Watchdog>(std::move(action));
    watchdog->timer.scheduleRepeating(interval, interval);
    return [watchdog] {
        watchdog->handler->clear();
        watchdog->timer.cancel();
    };
}

std::shared_ptr<platform::DispatchQueue> ProductionProviderSessionBase::defaultQueue() {
    return std::make_shared<platform::DispatchSerialQueue>("duskway.production-provider-session");
}

double ProductionProviderSessionBase::defaultClock() { return platform::uptimeSeconds(); }

std::string ProductionProviderSessionBase::name(Failure failure) {
    switch (failure) {
        case Failure::busy: return "busy";
        case Failure::creation: return "creation";
        case Failure::startTimeout: return "startTimeout";
        case Failure::cancelled: return "cancelled";
        case Failure::health: return "health";
        case Failure::generationMismatch: return "generationMismatch";
        case Failure::watchdog: return "watchdog";
        case Failure::invalidClock: return "invalidClock";
        case Failure::shutdownTimeout: return "shutdownTimeout";
    }
    return "unknown";
}

std::string ProductionProviderSessionBase::name(const State& state) {
    switch (state.kind()) {
        case State::Kind::failed: return "failed(" + name(state.failure()) + ")";
        case State::Kind::idle: return "idle";
        case State::Kind::starting: return "starting";
        case State::Kind::ready: return "ready";
        case State::Kind::stopping: return "stopping";
        case State::Kind::stopped: return "stopped";
    }
    return "unknown";
}

void ProductionProviderSessionBase::preconditionFailed(const char* what) {
    preconditionFailure("ProductionProviderSession", what);
}

}  // namespace duskway

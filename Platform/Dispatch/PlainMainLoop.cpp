/*
 * Each pass of runLoop() checks for quit, then the deadline, then runs at most one task or timer,
 * and sleeps only when neither ran. Posting and quitting wake it through a shared Wake, whose
 * flags are guarded by its mutex.
 */
#include "Platform/Dispatch/PlainMainLoop.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "Platform/Foundation/Uptime.h"

namespace platform {

// Shared with the schedule's wake callback, which may run on any thread.
struct PlainMainLoop::Wake {
    std::mutex mutex;
    std::condition_variable condition;
    bool signalled = false;
    bool quitRequested = false;

    void signal(bool quit) {
        {
            std::lock_guard lock(mutex);
            signalled = true;
            // An ordinary wake leaves an earlier quit request in place.
            if (quit) quitRequested = true;
        }
        condition.notify_all();
    }
};

namespace {
// The longest single sleep, so that a wait on a condition variable (measured on
// the steady clock) and the uptime clock never drift far apart.
constexpr std::chrono::milliseconds longestSleep{250};
}  // namespace

// The callback captures the shared Wake and not the loop, so a late call touches no destroyed
// loop. wake_ must stay declared before schedule_, whose initializer copies it.
PlainMainLoop::PlainMainLoop()
    : wake_(std::make_shared<Wake>()),
      schedule_([wake = wake_] { wake->signal(false); }),
      mainThread_(std::this_thread::get_id()) {}

PlainMainLoop::~PlainMainLoop() = default;

bool PlainMainLoop::isMainThread() const { return std::this_thread::get_id() == mainThread_; }

void PlainMainLoop::post(MainLoopTask task) { schedule_.post(std::move(task)); }

MainLoopTimer PlainMainLoop::addTimer(double afterSeconds, std::optional<double> intervalSeconds,
                                      MainLoopTask callback) {
    preconditionMainThread("adding a timer");
    const double delay = afterSeconds > 0.0 ? afterSeconds : 0.0;
    return schedule_.addTimer(now() + delay, intervalSeconds, std::move(callback));
}

void PlainMainLoop::run() { runLoop(std::nullopt); }

void PlainMainLoop::runUntil(double deadline) { runLoop(deadline); }

void PlainMainLoop::quit() { wake_->signal(true); }

double PlainMainLoop::now() const { return uptimeSeconds(); }

void PlainMainLoop::runLoop(std::optional<double> deadline) {
    preconditionMainThread("running the main loop");
    const auto wake = wake_;
    for (;;) {
        {
            std::lock_guard lock(wake->mutex);
            if (wake->quitRequested) {
                wake->quitRequested = false;
                return;
            }
            // Must be cleared before the schedule is examined. A task posted after this point sets
            // it again and the wait below returns at once; clearing it later could lose that wake
            // and delay the task by a full sleep.
            wake->signalled = false;
        }
        const double current = now();
        if (deadline && !(current < *deadline)) return;
        if (schedule_.runTask() || schedule_.runDueTimer(current)) continue;

        double until = deadline.value_or(INFINITY);
        if (auto next = schedule_.nextDeadline(); next && *next < until) until = *next;
        auto sleep = std::chrono::duration_cast<std::chrono::nanoseconds>(longestSleep);
        // With neither deadline nor timer, until is infinite and can't be converted to a duration,
        // so the longest sleep stands. A timer 0.1 s away gives 100 ms; one 2 s away gives 250 ms
        // and another pass.
        if (std::isfinite(until)) {
            const auto left = std::chrono::duration<double>(until - current);
            // Rounds up, since a sleep cut short would wake just before the due time and spin.
            if (left < sleep) sleep = std::chrono::ceil<std::chrono::nanoseconds>(left);
        }
        std::unique_lock lock(wake->mutex);
        wake->condition.wait_for(lock, sleep, [&] { return wake->signalled || wake->quitRequested; });
    }
}

}  // namespace platform

/*
 * Every way of running this loop goes through drive(), which alternates between posted tasks and
 * timers and moves a virtual clock to each deadline it reaches. The clock is a plain field used on
 * the main thread, while the quit flag has its own mutex so that quit() can come from another
 * thread.
 */
#include "Platform/Dispatch/ManualMainLoop.h"

#include <thread>

namespace platform {

ManualMainLoop::ManualMainLoop(double start) : now_(start), mainThread_(std::this_thread::get_id()) {}

ManualMainLoop::~ManualMainLoop() = default;

bool ManualMainLoop::isMainThread() const { return std::this_thread::get_id() == mainThread_; }

void ManualMainLoop::post(MainLoopTask task) { schedule_.post(std::move(task)); }

MainLoopTimer ManualMainLoop::addTimer(double afterSeconds, std::optional<double> intervalSeconds,
                                       MainLoopTask callback) {
    preconditionMainThread("adding a timer");
    const double delay = afterSeconds > 0.0 ? afterSeconds : 0.0;
    return schedule_.addTimer(now_ + delay, intervalSeconds, std::move(callback));
}

// Reading the flag also clears it, so one quit() ends one run. A request made before run() starts
// ends that run before any work.
bool ManualMainLoop::takeQuit() {
    std::lock_guard lock(quitMutex_);
    const bool requested = quitRequested_;
    quitRequested_ = false;
    return requested;
}

bool ManualMainLoop::drive(double limit, bool stopOnQuit, std::size_t& count) {
    preconditionMainThread("driving the main loop");
    for (;;) {
        // Checked between single steps, so the work that calls quit() finishes and nothing after
        // it runs. advanceTo() passes false and leaves the request pending for a later run.
        if (stopOnQuit && takeQuit()) return true;
        if (schedule_.runTask()) {
            ++count;
            continue;
        }
        auto next = schedule_.nextDeadline();
        if (!next || !(*next <= limit)) break;
        // An overdue timer fires at the current time; the clock never moves back to its deadline.
        if (*next > now_) now_ = *next;
        if (schedule_.runDueTimer(now_)) ++count;
    }
    if (limit > now_) now_ = limit;
    return false;
}

std::size_t ManualMainLoop::advanceTo(double time) {
    std::size_t count = 0;
    drive(time, false, count);
    return count;
}

std::size_t ManualMainLoop::runUntilIdle() { return advanceTo(now_); }

void ManualMainLoop::runUntil(double deadline) {
    std::size_t count = 0;
    drive(deadline, true, count);
}

void ManualMainLoop::run() {
    std::size_t count = 0;
    for (;;) {
        // Drains what can run at the current time first, since those tasks may add the timer that
        // the next step looks for.
        if (drive(now_, true, count)) return;
        auto next = schedule_.nextDeadline();
        if (!next) return;
        // Only a timer can still quit the loop: step to the next one and look again.
        if (drive(*next, true, count)) return;
    }
}

void ManualMainLoop::quit() {
    std::lock_guard lock(quitMutex_);
    quitRequested_ = true;
}

double ManualMainLoop::now() const { return now_; }

}  // namespace platform

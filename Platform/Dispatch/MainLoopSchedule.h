#pragma once
// The book of posted tasks and timers behind an in-process main loop: a FIFO of
// tasks and timers ordered by deadline (ties in the order they were armed).
// It runs nothing and keeps no clock: the loop that owns it asks for the next
// piece of work at a time of its choosing and runs it, outside any lock.
//
// Threads: every member is safe from any thread (one mutex). Closures are
// released outside the lock, so a closure's destructor may post or cancel.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "Platform/Dispatch/MainLoop.h"

namespace platform {

class MainLoopSchedule {
public:
    // Called (outside the lock) after a post or a new timer, so that a loop
    // sleeping on its own condition can wake up and look again.
    explicit MainLoopSchedule(std::function<void()> wake = {});
    ~MainLoopSchedule();
    MainLoopSchedule(const MainLoopSchedule&) = delete;
    MainLoopSchedule& operator=(const MainLoopSchedule&) = delete;

    void post(MainLoopTask task);
    // A timer first due at `deadline`; `interval` as in MainLoop::addTimer.
    MainLoopTimer addTimer(double deadline, std::optional<double> interval, MainLoopTask callback);

    // The oldest posted task, taken off the queue.
    std::optional<MainLoopTask> takeTask();
    // Runs the oldest posted task; false when there was none.
    bool runTask();
    // Runs the earliest timer due at `now` (deadline <= now), then re-arms it
    // when it repeats and was not cancelled meanwhile; false when none was due.
    bool runDueTimer(double now);
    // Deadline of the earliest live timer.
    std::optional<double> nextDeadline() const;
    bool hasTasks() const;

    struct Book;

private:
    std::shared_ptr<Book> book_;
    std::function<void()> wake_;
};

}  // namespace platform

#pragma once
// A main loop for deterministic tests: nothing runs until the test drives it,
// and timers are measured against virtual time that only the test (or a
// runUntil() in the code under test) moves.
//
// The thread that constructs it is the main thread and the one that drives it;
// any thread may post to it. While a timer's callback runs, the clock shows that
// timer's deadline.

#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>

#include "Platform/Dispatch/MainLoop.h"
#include "Platform/Dispatch/MainLoopSchedule.h"

namespace platform {

class ManualMainLoop final : public MainLoop {
public:
    explicit ManualMainLoop(double start = 0.0);
    ~ManualMainLoop() override;

    bool isMainThread() const override;
    void post(MainLoopTask task) override;
    MainLoopTimer addTimer(double afterSeconds, std::optional<double> intervalSeconds, MainLoopTask callback) override;
    // Moves virtual time from timer to timer until quit() is called; returns
    // when nothing is left that could ever run (a test must not hang).
    void run() override;
    // advanceTo(deadline), stopping early on quit().
    void runUntil(double deadline) override;
    void quit() override;
    // Main thread only.
    double now() const override;

    // Moves time forward to `time` (never back), firing due timers in deadline
    // order and draining posted tasks before and between them; returns how many
    // tasks and timer callbacks ran.
    std::size_t advanceTo(double time);
    std::size_t advance(double seconds) { return advanceTo(now() + seconds); }
    // Runs posted tasks and timers due now, including ones they add, until none is left.
    std::size_t runUntilIdle();
    // Deadline of the earliest live timer.
    std::optional<double> nextDeadline() const { return schedule_.nextDeadline(); }
    bool hasPostedTasks() const { return schedule_.hasTasks(); }

private:
    // Runs work due up to `limit`, counting it; true when it stopped on quit
    // (the clock then stays where that happened).
    bool drive(double limit, bool stopOnQuit, std::size_t& count);
    bool takeQuit();

    double now_;
    bool quitRequested_ = false;
    std::mutex quitMutex_;
    MainLoopSchedule schedule_;
    std::thread::id mainThread_;
};

}  // namespace platform

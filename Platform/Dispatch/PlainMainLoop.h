#pragma once
// The main loop of the command-line modes: no display, no toolkit, just the
// calling thread sleeping on a condition until a task is posted, a timer is due,
// the deadline of runUntil() comes or quit() is called.
//
// The thread that constructs it is the main thread; its clock is system uptime.

#include <condition_variable>
#include <mutex>
#include <thread>

#include "Platform/Dispatch/MainLoop.h"
#include "Platform/Dispatch/MainLoopSchedule.h"

namespace platform {

class PlainMainLoop final : public MainLoop {
public:
    PlainMainLoop();
    ~PlainMainLoop() override;

    bool isMainThread() const override;
    void post(MainLoopTask task) override;
    MainLoopTimer addTimer(double afterSeconds, std::optional<double> intervalSeconds, MainLoopTask callback) override;
    void run() override;
    void runUntil(double deadline) override;
    void quit() override;
    double now() const override;

    struct Wake;

private:
    // Runs until quit or, when `deadline` is given, until the clock reaches it.
    void runLoop(std::optional<double> deadline);

    std::shared_ptr<Wake> wake_;
    MainLoopSchedule schedule_;
    std::thread::id mainThread_;
};

}  // namespace platform

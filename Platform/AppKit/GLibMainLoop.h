#pragma once
// The main loop on a GLib main context, for the desktop toolkit (which runs its
// events on the same context) and for anything else that needs a GLib loop; it
// needs no display. Posted tasks and timers live in a MainLoopSchedule that one
// GLib source drives, so their order and timing rules are those of every other
// backend: one piece of work per turn, tasks in FIFO order across threads,
// timers in deadline order on system uptime.
//
// Runs nest: a task may call run() or runUntil() again (a modal dialog does), and
// tasks and timers keep running inside. quit() ends the innermost run, or the
// next one when none runs.
//
// The thread that constructs it is the main thread; it takes ownership of the
// context for its lifetime. Threads as in MainLoop.h.
//
// Timers and deadlines read system uptime, or the clock a test hands in: on a
// clock that only the test moves, a timer is due exactly when the test has
// moved it there, and the loop wakes for it at the next turn.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "Platform/Dispatch/MainLoop.h"
#include "Platform/Dispatch/MainLoopSchedule.h"

using GMainContext = struct _GMainContext;
using GSource = struct _GSource;

namespace platform {

class GLibMainLoop final : public MainLoop {
public:
    // Seconds, never going back.
    using Clock = std::function<double()>;

    // On `context`, or on the process's default context (the toolkit's) when
    // none; timed by `clock`, or system uptime when none.
    explicit GLibMainLoop(GMainContext* context = nullptr, Clock clock = nullptr);
    ~GLibMainLoop() override;

    bool isMainThread() const override;
    void post(MainLoopTask task) override;
    MainLoopTimer addTimer(double afterSeconds, std::optional<double> intervalSeconds, MainLoopTask callback) override;
    void run() override;
    void runUntil(double deadline) override;
    void quit() override;
    double now() const override;

    GMainContext* context() const { return context_.get(); }

    // The GLib source that runs the schedule's work on the context.
    struct ScheduleSource;

private:
    bool hasDueWork() const;
    void runOnePiece();
    void runLoop(std::optional<double> deadline);

    // Gives up ownership and the reference; runs after the schedule is gone, whose
    // closures may still post (and so wake the context) while they are released.
    struct ContextRelease {
        void operator()(GMainContext* context) const;
    };
    std::unique_ptr<GMainContext, ContextRelease> context_;
    const Clock clock_;
    MainLoopSchedule schedule_;
    GSource* source_ = nullptr;
    std::atomic<bool> quitRequested_{false};
    std::thread::id mainThread_;
};

}  // namespace platform

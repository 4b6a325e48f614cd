#pragma once
// The process's main loop: the main thread's queue of posted tasks and timers,
// which a program runs until it quits or, in small steps, until a deadline.
//
// One loop per program, made on the thread it treats as main and owned by the
// program's entry point; every component that needs "the main queue" is handed
// a reference. Three backends implement it: PlainMainLoop (command-line modes,
// no display), ManualMainLoop (tests, virtual time) and the GUI toolkit's loop.
//
// Threads: post() and cancelling a timer are safe from any thread. Everything
// else (running, adding timers) belongs to the main thread. Tasks and timer
// callbacks always run on the main thread, from inside run() or runUntil(),
// never inline in the call that queued them.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace platform {

using MainLoopTask = std::function<void()>;

// The cancel state one timer shares between its handle and the backend that
// fires it. A backend checks isCancelled() before each firing (and before
// re-arming a repeating timer) and may override onCancel() to release its own
// source early; onCancel() runs once, on the thread that cancelled.
class MainLoopTimerToken {
public:
    virtual ~MainLoopTimerToken() = default;
    MainLoopTimerToken() = default;
    MainLoopTimerToken(const MainLoopTimerToken&) = delete;
    MainLoopTimerToken& operator=(const MainLoopTimerToken&) = delete;

    void cancel() {
        if (!cancelled_.exchange(true)) onCancel();
    }
    bool isCancelled() const { return cancelled_.load(); }

protected:
    virtual void onCancel() {}

private:
    std::atomic<bool> cancelled_{false};
};

// Owns one timer: destroying or resetting the handle cancels the timer, so a
// timer never outlives the object that holds its handle. cancel() is idempotent,
// safe from any thread and from inside the timer's own callback.
class [[nodiscard]] MainLoopTimer {
public:
    MainLoopTimer() = default;
    explicit MainLoopTimer(std::shared_ptr<MainLoopTimerToken> token) : token_(std::move(token)) {}
    ~MainLoopTimer() { cancel(); }
    MainLoopTimer(MainLoopTimer&& other) noexcept = default;
    MainLoopTimer& operator=(MainLoopTimer&& other) noexcept {
        if (this != &other) {
            cancel();
            token_ = std::move(other.token_);
        }
        return *this;
    }
    MainLoopTimer(const MainLoopTimer&) = delete;
    MainLoopTimer& operator=(const MainLoopTimer&) = delete;

    void cancel() {
        if (auto token = std::move(token_)) token->cancel();
    }
    // True while the handle holds a timer it has not cancelled (a one-shot
    // timer that has fired still counts: the handle cannot know).
    bool isActive() const { return token_ && !token_->isCancelled(); }

private:
    std::shared_ptr<MainLoopTimerToken> token_;
};

class MainLoop {
public:
    virtual ~MainLoop() = default;
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // True on the thread this loop treats as the main thread.
    virtual bool isMainThread() const = 0;
    // Queues a task behind every task already posted (FIFO across threads).
    virtual void post(MainLoopTask task) = 0;
    // A timer that first fires `afterSeconds` from now (not positive or NaN:
    // as soon as possible) and then, when `intervalSeconds` is given and
    // positive, every interval after that; ticks missed while the loop was busy
    // are not made up. Main thread only.
    virtual MainLoopTimer addTimer(double afterSeconds, std::optional<double> intervalSeconds,
                                   MainLoopTask callback) = 0;
    // Runs tasks and timers until quit() is called.
    virtual void run() = 0;
    // Runs tasks and timers until the loop's clock reaches `deadline` or quit()
    // is called, whichever comes first; returns at once when the deadline has
    // passed. Callers wait in small steps by calling it with near deadlines.
    virtual void runUntil(double deadline) = 0;
    // Makes the running run() or runUntil() return (or the next one, when none
    // runs). Any thread.
    virtual void quit() = 0;
    // The loop's clock in seconds: system uptime, or a test's virtual time.
    virtual double now() const = 0;

    MainLoopTimer postAfter(double afterSeconds, MainLoopTask callback) {
        return addTimer(afterSeconds, std::nullopt, std::move(callback));
    }
    MainLoopTimer addRepeatingTimer(double afterSeconds, double intervalSeconds, MainLoopTask callback) {
        return addTimer(afterSeconds, intervalSeconds, std::move(callback));
    }

    // Fatal unless the caller runs on the main thread; `what` names the caller.
    void preconditionMainThread(const char* what) const;

protected:
    MainLoop() = default;
};

// Ends the process with a message: a main-thread rule broken is a programming fault.
[[noreturn]] void mainLoopFatal(const char* what);

}  // namespace platform

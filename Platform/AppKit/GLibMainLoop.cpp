/*
 * Drives a MainLoopSchedule from a custom GLib source, so its tasks and timers share a context
 * with other GLib sources. Posting from any thread reaches the schedule, whose wake-up closure
 * interrupts a blocking poll; GLib then asks the source through prepare and check whether work is
 * due, and dispatch runs one piece. runLoop iterates the context, looking at the quit flag and the
 * deadline before each turn. The context is acquired first and released last, around the life of
 * the schedule and source.
 */
#include "Platform/AppKit/GLibMainLoop.h"

#include <glib.h>

#include <cmath>
#include <limits>
#include <utility>

#include "Platform/Foundation/Uptime.h"

namespace platform {

struct GLibMainLoop::ScheduleSource {
    // Must stay the first member: GLib allocates the whole struct and hands back a GSource
    // pointer, which of() casts back to ScheduleSource.
    GSource source;
    GLibMainLoop* loop;

    static GLibMainLoop& of(GSource* source) { return *reinterpret_cast<ScheduleSource*>(source)->loop; }
    static gboolean prepare(GSource* source, gint* timeout);
    // Asks again after the poll, since a task may have arrived or a timer come due while it slept.
    static gboolean check(GSource* source) { return of(source).hasDueWork(); }
    static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
        of(source).runOnePiece();
        return G_SOURCE_CONTINUE;
    }
};

namespace {

// Milliseconds until `deadline` for a GLib poll, rounded up so that the loop
// never wakes before a timer is due; -1 for no deadline.
gint pollTimeout(std::optional<double> deadline, double now) {
    if (!deadline) return -1;
    const double left = std::ceil((*deadline - now) * 1000.0);
    // The negated test also sends NaN to 0. With 1.5 ms left, the ceiling gives 2; an overdue
    // deadline gives 0, never the -1 that would block forever.
    if (!(left > 0.0)) return 0;
    if (left >= static_cast<double>(std::numeric_limits<gint>::max())) return std::numeric_limits<gint>::max();
    return static_cast<gint>(left);
}

GSourceFuncs scheduleSourceFuncs = {GLibMainLoop::ScheduleSource::prepare,
                                    GLibMainLoop::ScheduleSource::check,
                                    GLibMainLoop::ScheduleSource::dispatch,
                                    nullptr,
                                    nullptr,
                                    nullptr};

gboolean wakeOnly(gpointer) { return G_SOURCE_REMOVE; }

GMainContext* ownedContext(GMainContext* context) {
    GMainContext* owned = g_main_context_ref(context ? context : g_main_context_default());
    if (!g_main_context_acquire(owned)) mainLoopFatal("taking a GLib context another thread owns");
    return owned;
}

}  // namespace

gboolean GLibMainLoop::ScheduleSource::prepare(GSource* source, gint* timeout) {
    auto& loop = of(source);
    if (loop.hasDueWork()) {
        *timeout = 0;
        return TRUE;
    }
    *timeout = pollTimeout(loop.schedule_.nextDeadline(), loop.now());
    return FALSE;
}

// Members initialize in declaration order, so context_ is held before the schedule's closure
// captures its raw pointer.
GLibMainLoop::GLibMainLoop(GMainContext* context, Clock clock)
    : context_(ownedContext(context)),
      clock_(clock ? std::move(clock) : Clock([] { return uptimeSeconds(); })),
      schedule_([context = context_.get()] { g_main_context_wakeup(context); }),
      mainThread_(std::this_thread::get_id()) {
    source_ = g_source_new(&scheduleSourceFuncs, sizeof(ScheduleSource));
    reinterpret_cast<ScheduleSource*>(source_)->loop = this;
    // A task that runs a nested loop (a modal dialog) must let the others run.
    g_source_set_can_recurse(source_, TRUE);
    g_source_attach(source_, context_.get());
}

GLibMainLoop::~GLibMainLoop() {
    // Detaches the source while schedule_ still exists, so no later iteration can dispatch into a
    // dead loop; the unref drops the creation reference.
    g_source_destroy(source_);
    g_source_unref(source_);
}

void GLibMainLoop::ContextRelease::operator()(GMainContext* context) const {
    g_main_context_release(context);
    g_main_context_unref(context);
}

bool GLibMainLoop::isMainThread() const { return std::this_thread::get_id() == mainThread_; }

void GLibMainLoop::post(MainLoopTask task) { schedule_.post(std::move(task)); }

MainLoopTimer GLibMainLoop::addTimer(double afterSeconds, std::optional<double> intervalSeconds,
                                     MainLoopTask callback) {
    preconditionMainThread("adding a timer");
    // A negative or NaN delay becomes 0, making the timer due at once.
    const double delay = afterSeconds > 0.0 ? afterSeconds : 0.0;
    return schedule_.addTimer(now() + delay, intervalSeconds, std::move(callback));
}

void GLibMainLoop::run() { runLoop(std::nullopt); }

void GLibMainLoop::runUntil(double deadline) { runLoop(deadline); }

void GLibMainLoop::quit() {
    quitRequested_.store(true);
    g_main_context_wakeup(context_.get());
}

double GLibMainLoop::now() const { return clock_(); }

bool GLibMainLoop::hasDueWork() const {
    if (schedule_.hasTasks()) return true;
    const auto next = schedule_.nextDeadline();
    return next && *next <= now();
}

void GLibMainLoop::runOnePiece() {
    // A due timer runs only when runTask reports false, so waiting tasks go first.
    if (!schedule_.runTask()) schedule_.runDueTimer(now());
}

void GLibMainLoop::runLoop(std::optional<double> deadline) {
    preconditionMainThread("running the main loop");
    for (;;) {
        // The exchange consumes the request, so an enclosing run continues; two quits before this
        // check count as one.
        if (quitRequested_.exchange(false)) return;
        const double current = now();
        if (deadline && !(current < *deadline)) return;
        GSource* wake = nullptr;
        if (deadline) {
            // Wakes the blocking iteration at the deadline when nothing else does.
            wake = g_timeout_source_new(static_cast<guint>(pollTimeout(deadline, current)));
            g_source_set_callback(wake, wakeOnly, nullptr, nullptr);
            g_source_attach(wake, context_.get());
        }
        g_main_context_iteration(context_.get(), TRUE);
        if (wake) {
            g_source_destroy(wake);
            g_source_unref(wake);
        }
    }
}

}  // namespace platform

/*
 * Takes one preference command at a time through a write and a read-back, then reports the outcome
 * to the completion handler. submit records the wanted command and marks it pending. pump turns
 * pending work into an operation, start hands that to the store's closures, and receive judges the
 * answer and leaves the next step for pump. The wanted command, the running operation and the
 * pending flag are separate, so a newer command can wait while an older operation still runs. No
 * timer runs here: an overrun is noticed when the owner calls tick or when a result arrives.
 */
#include "Shared/ProviderPreferenceExecutor.h"

#include <cmath>

#include "Platform/Foundation/Uptime.h"

namespace duskway {

using Executor = ProviderPreferenceExecutor;

namespace {

// Success is ruled out first, because error() may be read only when there is no value.
bool refused(const Expected<Executor::Observation, Executor::StoreError>& result) {
    return !result && result.error().refused;
}

}  // namespace

Expected<std::shared_ptr<Executor>, Executor::Failure> Executor::create(double operationTimeout, Clock clock,
                                                                        Write write, Observe observe,
                                                                        CompletionHandler completion) {
    if (!clock) clock = [] { return platform::uptimeSeconds(); };
    const double now = clock();
    const bool timeoutOk = std::isfinite(operationTimeout) && operationTimeout > 0.0;
    const double end = now + operationTimeout;
    // The sum is checked as well as its parts: at a clock value of 1e18 a timeout of 10 is lost to
    // rounding, so end equals now and no deadline could ever lie ahead.
    if (!std::isfinite(now) || !timeoutOk || !std::isfinite(end) || !(end > now)) {
        return unexpected(Failure::invalidTiming);
    }
    // shared_from_this and weak_from_this, used by the other methods, work only on an object that
    // a shared_ptr already owns.
    return std::make_shared<Executor>(Key{}, operationTimeout, now, std::move(clock), std::move(write),
                                      std::move(observe), std::move(completion));
}

Expected<std::shared_ptr<Executor>, Executor::Failure> Executor::createWithReadback(double operationTimeout,
                                                                                    Clock clock, Write write,
                                                                                    Readback readback,
                                                                                    CompletionHandler completion) {
    // Turns a plain flag into an observation: false becomes owned(false). With this read-back a
    // disable therefore ends as Disabled and never as ConfigurationAbsent.
    Observe observe = [readback = std::move(readback)](ObserveDone done) {
        readback([done = std::move(done)](Expected<bool, StoreError> result) {
            if (result) {
                done(Observation::owned(*result));
            } else {
                done(unexpected(std::move(result).error()));
            }
        });
    };
    return create(operationTimeout, std::move(clock), std::move(write), std::move(observe), std::move(completion));
}

Executor::ProviderPreferenceExecutor(Key, double timeout, double now, Clock clock, Write write, Observe observe,
                                     CompletionHandler completion)
    : write_(std::move(write)),
      observe_(std::move(observe)),
      completion_(std::move(completion)),
      clock_(std::move(clock)),
      timeout_(timeout),
      lastTime_(now) {}

Executor::Completion Executor::failedOutcome(const Command& command) {
    if (command.enabled) return Enabled{command.token, false};
    return Disabled{command.token, false};
}

// The state is set before the handler runs, since the handler may submit a new command and so
// change the state again.
void Executor::fail(const Command& command) {
    state_ = Status::unavailable;
    completion_(failedOutcome(command));
}

// Gives each write and each read-back a full timeout of its own. With lastTime_ 100 and a timeout
// of 10, a clock at 103 gives the deadline 113, while a clock at 99 has run backwards and gives no
// operation. A rejected reading leaves lastTime_ as it was.
std::optional<Executor::Operation> Executor::makeOperation(const Command& command, bool reading) {
    const double now = clock_();
    const double deadline = now + timeout_;
    if (!std::isfinite(now) || now < lastTime_ || !std::isfinite(deadline) || !(deadline > now)) return std::nullopt;
    lastTime_ = now;
    return Operation{platform::Uuid::random(), command, reading, deadline};
}

bool Executor::submit(const ProviderReadiness::Effect& effect) {
    const auto self = shared_from_this();  // the owner may drop us from inside a completion
    std::lock_guard guard(lock_);
    const Command command = std::visit(
        [](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            // Only SaveEnabledPreferences enables; any other effect becomes a disabling command.
            return Command{e.token, std::is_same_v<E, ProviderReadiness::SaveEnabledPreferences>};
        },
        effect);
    // An enabling command may follow a different one only when that was a disable that has
    // settled. After a disable that is still saving or has failed, or after an enable with another
    // token, it is turned away with nothing changed. A disabling command is not held back here.
    if (command.enabled && desired_ && *desired_ != command) {
        const bool disableSettled =
            !desired_->enabled && (state_ == Status::disabled || state_ == Status::configurationAbsent);
        if (!disableSettled) return false;
    }
    if (desired_ && *desired_ == command) {
        // Repeating a command that has already settled succeeds without a new write or a second
        // report.
        if (state_ == Status::enabled || state_ == Status::disabled || state_ == Status::configurationAbsent) {
            return true;
        }
        // An operation still within its deadline will answer for the repeat too, so another write
        // is queued only when nothing runs or the running one is overdue.
        if (!active_ || active_->timedOut) pending_ = true;
        pump();
        return true;
    }
    desired_ = command;
    retried_ = false;
    pending_ = true;
    // An overdue operation still holds the single slot, so the new command cannot be saving yet.
    state_ = (active_ && active_->timedOut) ? Status::unavailable : Status::saving;
    pump();
    return true;
}

// A loop, never recursion: a nested call (from a completion or a result that
// arrives before its closure returns) returns at once and this loop takes up its work.
void Executor::pump() {
    if (driving_) return;
    driving_ = true;
    for (;;) {
        if (!active_ && pending_) {
            if (!desired_) break;
            // Cleared before the handler can run, so a true value after fail means that the
            // handler queued new work.
            pending_ = false;
            if (auto operation = makeOperation(*desired_, false)) {
                active_ = std::move(operation);
                start();
                // The store may have answered inside start, so active_ may by now be empty or hold
                // a read-back that has not started.
                continue;
            }
            fail(*desired_);
            if (pending_) continue;
            break;
        }
        if (!active_ || active_->started) break;
        start();
    }
    driving_ = false;
}

void Executor::start() {
    // Marked, and its id copied, before the closure is called, because an immediate answer can
    // reset or replace active_ during that call.
    active_->started = true;
    state_ = active_->reading ? Status::verifying : Status::saving;
    const platform::Uuid id = active_->id;
    const bool enabled = active_->command.enabled;
    std::weak_ptr<Executor> weak = weak_from_this();
    if (active_->reading) {
        observe_([weak, id](Expected<Observation, StoreError> result) {
            const auto self = weak.lock();
            if (!self) return;
            std::lock_guard guard(self->lock_);
            self->receive(id, result);
        });
    } else {
        write_(enabled, [weak, id, enabled](Expected<void, StoreError> result) {
            const auto self = weak.lock();
            if (!self) return;
            std::lock_guard guard(self->lock_);
            if (result) {
                // A successful write carries no value, so it is given the form of an observation
                // and receive can check it like a read-back.
                self->receive(id, Observation::owned(enabled));
            } else {
                self->receive(id, unexpected(std::move(result).error()));
            }
        });
    }
}

void Executor::receive(const platform::Uuid& id, const Expected<Observation, StoreError>& result) {
    // A repeated answer, or one for an operation that is no longer active, is dropped by its id.
    if (!active_ || active_->id != id) return;
    // The deadline is checked before the answer is judged, so an answer at 113 for the deadline
    // 113 counts as late even if tick was not called. The failure report this makes may replace
    // desired_, which is therefore compared only afterwards.
    tickBody();
    const Operation operation = *active_;
    active_.reset();
    const Command& command = operation.command;
    if (!desired_ || command != *desired_) {
        // Replaced while it ran: the newer command's write follows.
    } else if (operation.timedOut && !reached(operation, result) && !refused(result)) {
        // Only a late answer that neither shows the wanted state nor is a refusal comes here; a
        // late refusal goes on to the checks below and ends in fail.
        retryOnce(command);
    } else if (operation.reading && !command.enabled) {
        if (!result || *result == Observation::owned(true)) {
            fail(command);
        } else if (*result == Observation::absent()) {
            state_ = Status::configurationAbsent;
            // The same command may have been submitted again while this operation was overdue; its
            // goal is met, so that write is dropped. This comes before the report so that work
            // queued by the handler is kept.
            pending_ = false;
            completion_(ConfigurationAbsent{command.token});
        } else {
            state_ = Status::disabled;
            pending_ = false;
            completion_(Disabled{command.token, true});
        }
    } else if (!result || *result != Observation::owned(command.enabled)) {
        fail(command);
    } else if (operation.reading) {
        state_ = Status::enabled;
        pending_ = false;
        completion_(Enabled{command.token, true});
    } else if (auto readback = makeOperation(command, true)) {
        // A write alone proves nothing: success waits for the read-back.
        active_ = std::move(readback);
    } else {
        // The write succeeded, but without a usable clock its read-back has no deadline, so the
        // command is reported as failed.
        fail(command);
    }
    pump();
}

// An operation past its deadline was reported failed then; what it did is
// learnt when it ends. A late write that took effect goes on to its read-back,
// and the read-back decides, so a state already saved is not written again.
bool Executor::reached(const Operation& operation, const Expected<Observation, StoreError>& result) {
    if (!result) return false;
    // For a disable, absent is as good as owned(false): either way no owned preference is switched
    // on.
    if (operation.reading && !operation.command.enabled) return *result != Observation::owned(true);
    return *result == Observation::owned(operation.command.enabled);
}

// A write whose outcome stayed unknown is tried once more, never in a loop:
// each try may cost the user a password prompt. Giving up is reported again,
// so the owner can end what waited for this last word.
void Executor::retryOnce(const Command& command) {
    state_ = Status::unavailable;
    // The first failure was already reported when the deadline passed, so the retry is queued
    // silently and the pump call at the end of receive starts it.
    if (!retried_) {
        retried_ = true;
        pending_ = true;
        return;
    }
    pending_ = false;
    completion_(failedOutcome(command));
}

void Executor::tickBody() {
    const double now = clock_();
    const bool usable = std::isfinite(now) && now >= lastTime_;
    if (usable) lastTime_ = now;
    if (!active_ || active_->timedOut) return;
    // An unusable clock reading does not stop here: it expires the operation, since its deadline
    // can no longer be measured.
    if (usable && active_->deadline > now) return;
    // The flag makes the report happen once for each operation, while active_ stays set so that no
    // second write overlaps this one.
    active_->timedOut = true;
    state_ = Status::unavailable;
    // The report carries the wanted command, which may be a newer one than the command that
    // overran.
    if (desired_) completion_(failedOutcome(*desired_));
}

void Executor::tick() {
    const auto self = shared_from_this();
    std::lock_guard guard(lock_);
    tickBody();
}

Executor::Status Executor::status() const {
    std::lock_guard guard(lock_);
    return state_;
}

// An overdue operation still counts until its answer arrives, even though its failure has been
// reported.
bool Executor::hasUnfinishedWork() const {
    std::lock_guard guard(lock_);
    return active_.has_value() || pending_;
}

}  // namespace duskway

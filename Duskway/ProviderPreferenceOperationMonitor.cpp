/*
 * Keeps at most one operation in an optional and measures it against an injected clock. begin()
 * and advance() set a deadline from a fresh reading; tick(), which advance() and finish() also run
 * first, compares the next reading with it. Missed deadlines and unusable readings both end in
 * reportTimeout(), which marks the operation but leaves it in place. Since its callback may call
 * back into the monitor, advance() and finish() check the token again after the tick.
 */
#include "Duskway/ProviderPreferenceOperationMonitor.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace duskway {

namespace {

bool usableDeadline(double reading, double timeout, double* deadline) {
    const double sum = reading + timeout;
    // Besides overflow to infinity, this rejects a timeout lost in rounding: at a reading of 1e18,
    // adding 10.0 gives 1e18 again, and such a deadline would have passed at once.
    if (!std::isfinite(sum) || !(sum > reading)) return false;
    *deadline = sum;
    return true;
}

}  // namespace

Expected<std::unique_ptr<ProviderPreferenceOperationMonitor>, ProviderPreferenceOperationMonitor::Failure>
ProviderPreferenceOperationMonitor::make(const platform::MainLoop& mainLoop, Clock clock, double operationTimeout) {
    mainLoop.preconditionMainThread("ProviderPreferenceOperationMonitor");
    // Calling an empty std::function throws, so this test must come before the first reading.
    if (!clock) return unexpected(Failure::invalidTiming);
    const double reading = clock();
    double deadline = 0.0;
    // The deadline is computed here only to prove that the timeout is usable at this reading;
    // begin() computes its own. The reading itself becomes the first lastTime_.
    if (!std::isfinite(reading) || !std::isfinite(operationTimeout) || !(operationTimeout > 0.0) ||
        !usableDeadline(reading, operationTimeout, &deadline)) {
        return unexpected(Failure::invalidTiming);
    }
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<ProviderPreferenceOperationMonitor>(
        new ProviderPreferenceOperationMonitor(mainLoop, std::move(clock), operationTimeout, reading));
}

ProviderPreferenceOperationMonitor::ProviderPreferenceOperationMonitor(const platform::MainLoop& mainLoop, Clock clock,
                                                                       double timeout, double reading)
    : mainLoop_(mainLoop), clock_(std::move(clock)), timeout_(timeout), lastTime_(reading) {}

void ProviderPreferenceOperationMonitor::preconditionMainThread(const char* what) const {
    mainLoop_.preconditionMainThread(what);
}

ProviderPreferenceOperationMonitor::Status ProviderPreferenceOperationMonitor::status() const {
    preconditionMainThread("ProviderPreferenceOperationMonitor::status");
    if (!operation_) return Status::idle;
    return operation_->timedOut ? Status::timedOut : Status::pending;
}

std::optional<ProviderPreferenceOperationMonitor::Token> ProviderPreferenceOperationMonitor::pendingToken() const {
    preconditionMainThread("ProviderPreferenceOperationMonitor::pendingToken");
    if (!operation_) return std::nullopt;
    return operation_->token;
}

std::optional<std::string> ProviderPreferenceOperationMonitor::label() const {
    preconditionMainThread("ProviderPreferenceOperationMonitor::label");
    if (!operation_) return std::nullopt;
    return operation_->label;
}

double ProviderPreferenceOperationMonitor::lastTime() const {
    preconditionMainThread("ProviderPreferenceOperationMonitor::lastTime");
    return lastTime_;
}

std::optional<double> ProviderPreferenceOperationMonitor::read() {
    const double reading = clock_();
    // An equal reading passes, as a coarse clock may repeat itself. A rejected one leaves
    // lastTime_ alone: after 50, a reading of 40 fails and so does a following 45, while 50 is
    // accepted again.
    if (!std::isfinite(reading) || reading < lastTime_) return std::nullopt;
    lastTime_ = reading;
    return reading;
}

std::optional<double> ProviderPreferenceOperationMonitor::nextDeadline() {
    const auto reading = read();
    double deadline = 0.0;
    if (!reading || !usableDeadline(*reading, timeout_, &deadline)) return std::nullopt;
    return deadline;
}

Expected<ProviderPreferenceOperationMonitor::Token, ProviderPreferenceOperationMonitor::Failure>
ProviderPreferenceOperationMonitor::begin(std::string label, TimeoutCallback onTimeout) {
    preconditionMainThread("ProviderPreferenceOperationMonitor::begin");
    if (operation_) return unexpected(Failure::busy);
    // The deadline is settled before anything is stored, so a failed begin() leaves no operation
    // behind, though a finite reading may still have moved lastTime_.
    const auto deadline = nextDeadline();
    if (!deadline) return unexpected(Failure::invalidTiming);
    Token token{platform::Uuid::random()};
    operation_ = Operation{token, std::move(label), *deadline, false, std::move(onTimeout)};
    return token;
}

void ProviderPreferenceOperationMonitor::tick() {
    preconditionMainThread("ProviderPreferenceOperationMonitor::tick");
    // The clock is read even when idle or timed out, so lastTime_ keeps rising and later readings
    // are held to it.
    const auto reading = read();
    if (!operation_ || operation_->timedOut) return;
    // The deadline itself counts as missed: begun at 100 with a timeout of 10, an operation is
    // pending at 109.9 and timed out at 110.
    if (!reading || operation_->deadline <= *reading) reportTimeout(operation_->token);
}

bool ProviderPreferenceOperationMonitor::advance(const Token& token, std::string label) {
    preconditionMainThread("ProviderPreferenceOperationMonitor::advance");
    if (!holds(token)) return false;  // another token: no tick either
    // The old stage is judged first; otherwise a late call would replace a missed deadline with a
    // fresh one and the timeout would go unreported.
    tick();
    // The callback may have finished the operation, or begun another.
    if (!holds(token) || operation_->timedOut) return false;
    // This is a second reading, so it can be unusable even though the tick's was good. The token
    // and callback carry over to the new stage.
    const auto deadline = nextDeadline();
    if (!deadline) {
        reportTimeout(token);
        return false;
    }
    operation_->label = std::move(label);
    operation_->deadline = *deadline;
    return true;
}

bool ProviderPreferenceOperationMonitor::finish(const Token& token) {
    preconditionMainThread("ProviderPreferenceOperationMonitor::finish");
    if (!holds(token)) return false;
    tick();
    // A callback that finished the operation itself has ended it already.
    if (!holds(token)) return true;
    operation_.reset();
    return true;
}

void ProviderPreferenceOperationMonitor::reportTimeout(const Token& token) {
    if (!holds(token) || operation_->timedOut) return;
    // The callback is moved out before it runs because it may call finish(), which destroys the
    // operation and would destroy the function with it. timedOut is set first, so a tick made from
    // inside the callback returns early and nothing is reported twice.
    TimeoutCallback callback = std::move(operation_->onTimeout);
    operation_->onTimeout = nullptr;
    operation_->timedOut = true;
    if (callback) callback(token);
}

}  // namespace duskway

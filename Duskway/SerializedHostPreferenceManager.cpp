/*
 * Forwards preference calls to a wrapped manager, checking the thread first and using one slot,
 * pending_, to decide whether an operation may start. Load, save and removal meet in perform(),
 * which puts a random id into the slot and hands base_ a completion of its own in place of the
 * caller's. That replacement posts to the main loop, where deliver() compares the id, empties the
 * slot and runs the caller's completion. Property reads need the right thread alone, while writes
 * also need the slot to be empty.
 */
#include "Duskway/SerializedHostPreferenceManager.h"

#include <cstdio>
#include <cstdlib>

#include "base/precondition.h"

namespace duskway {

namespace {

[[noreturn]] void fatal(const char* what) { preconditionFailure("SerializedHostPreferenceManager", what); }

}  // namespace

platform::NSError SerializedHostPreferenceManager::error(Failure failure) {
    switch (failure) {
        case Failure::operationPending:
            return {std::string(failureDomain), 1, "Another preference operation is in flight."};
    }
    // Only a value outside the enumeration gets here; fatal() is [[noreturn]], so no return
    // statement has to follow.
    fatal("unknown failure");
}

// An empty optional gives false without a comparison. Otherwise the refusal is built afresh by
// error() and compared through NSError's own equality, so both functions must keep using the same
// domain and code.
bool SerializedHostPreferenceManager::isFailure(const std::optional<platform::NSError>& error, Failure failure) {
    return error && *error == SerializedHostPreferenceManager::error(failure);
}

std::shared_ptr<SerializedHostPreferenceManager> SerializedHostPreferenceManager::create(
    std::shared_ptr<HostPreferenceManager> base, platform::MainLoop& mainLoop) {
    if (!base) fatal("no manager to wrap");
    // std::make_shared could not reach the private constructor. Shared ownership from the start is
    // what allows perform() to call shared_from_this().
    return std::shared_ptr<SerializedHostPreferenceManager>(
        new SerializedHostPreferenceManager(std::move(base), mainLoop));
}

SerializedHostPreferenceManager::SerializedHostPreferenceManager(std::shared_ptr<HostPreferenceManager> base,
                                                                 platform::MainLoop& mainLoop)
    : base_(std::move(base)), mainLoop_(mainLoop) {}

void SerializedHostPreferenceManager::preconditionMainThread(const char* what) const {
    if (!mainLoop_.isMainThread()) {
        // fatal() gets the same text for every caller, so this line is what tells which call it
        // was.
        std::fprintf(stderr, "SerializedHostPreferenceManager: %s off the main thread\n", what);
        fatal("called off the main thread");
    }
}

// The thread check has to come first: pending_ is read without a lock and belongs to the main
// thread.
void SerializedHostPreferenceManager::preconditionWritable(const char* what) const {
    preconditionMainThread(what);
    if (pending_) {
        std::fprintf(stderr, "SerializedHostPreferenceManager: %s while an operation is pending\n", what);
        fatal("property written while an operation is pending");
    }
}

bool SerializedHostPreferenceManager::hasPendingOperation() const {
    preconditionMainThread("hasPendingOperation");
    return pending_.has_value();
}

bool SerializedHostPreferenceManager::isEnabled() const {
    preconditionMainThread("isEnabled");
    return base_->isEnabled();
}

void SerializedHostPreferenceManager::setEnabled(bool enabled) {
    preconditionWritable("setEnabled");
    base_->setEnabled(enabled);
}

std::optional<platform::NEDNSProxyProviderProtocol> SerializedHostPreferenceManager::providerProtocol() const {
    preconditionMainThread("providerProtocol");
    return base_->providerProtocol();
}

void SerializedHostPreferenceManager::setProviderProtocol(
    std::optional<platform::NEDNSProxyProviderProtocol> providerProtocol) {
    preconditionWritable("setProviderProtocol");
    base_->setProviderProtocol(std::move(providerProtocol));
}

std::optional<std::string> SerializedHostPreferenceManager::localizedDescription() const {
    preconditionMainThread("localizedDescription");
    return base_->localizedDescription();
}

void SerializedHostPreferenceManager::setLocalizedDescription(std::optional<std::string> description) {
    preconditionWritable("setLocalizedDescription");
    base_->setLocalizedDescription(std::move(description));
}

void SerializedHostPreferenceManager::loadFromPreferences(Completion completion) {
    perform(Operation::load, std::move(completion));
}

void SerializedHostPreferenceManager::saveToPreferences(Completion completion) {
    perform(Operation::save, std::move(completion));
}

void SerializedHostPreferenceManager::removeFromPreferences(Completion completion) {
    perform(Operation::remove, std::move(completion));
}

void SerializedHostPreferenceManager::perform(Operation operation, Completion completion) {
    preconditionMainThread("a preference operation");
    // A refusal leaves pending_ untouched. If a save arrives during a load, the save's completion
    // gets operationPending and the load's answer is still accepted when it comes.
    if (pending_) {
        mainLoop_.post([completion = std::move(completion)] {
            if (completion) completion(error(Failure::operationPending));
        });
        return;
    }
    const auto id = platform::Uuid::random();
    // Marked before base_ is called, so a call that base_ makes back into this manager already
    // finds it busy.
    pending_ = id;
    auto self = shared_from_this();
    // Shared by every answer of base: a base that answers twice must not find
    // the caller's completion moved away.
    auto caller = std::make_shared<const Completion>(std::move(completion));
    Completion answer = [self, id, caller](std::optional<platform::NSError> error) {
        // Any thread: only the hop to the main loop happens here.
        self->mainLoop_.post(
            [self, id, caller, error = std::move(error)]() mutable { self->deliver(id, *caller, std::move(error)); });
    };
    switch (operation) {
        case Operation::load: base_->loadFromPreferences(std::move(answer)); break;
        case Operation::save: base_->saveToPreferences(std::move(answer)); break;
        case Operation::remove: base_->removeFromPreferences(std::move(answer)); break;
    }
}

void SerializedHostPreferenceManager::deliver(platform::Uuid id, const Completion& completion,
                                              std::optional<platform::NSError> error) {
    // An empty optional is unequal to every id, so one test covers both cases. Say a load with id
    // A was answered and a save with id B is now pending: a second answer carrying A differs from
    // B and is dropped, and the save stays pending.
    if (pending_ != id) return;  // a second answer, or one for an operation long gone
    pending_.reset();
    if (completion) completion(std::move(error));
}

}  // namespace duskway

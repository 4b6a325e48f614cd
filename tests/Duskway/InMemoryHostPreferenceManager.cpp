/*
 * Keeps two copies of the preference: the saved one and the working one that the getters and
 * setters touch. Load, save and remove share one path that counts the call, looks up its script
 * and answers now, twice, later or never. State moves between the copies only when a successful
 * answer is given, not when the call is made. The mutex guards all state but is released before a
 * completion runs, so a completion may call back into this object.
 */
#include "tests/Duskway/InMemoryHostPreferenceManager.h"

namespace duskway::testing {

void InMemoryHostPreferenceManager::script(Operation operation, Script script) {
    std::lock_guard lock(mutex_);
    scripts_[operation] = std::move(script);
}

void InMemoryHostPreferenceManager::setSaved(std::optional<platform::DNSProxyPreference> saved) {
    std::lock_guard lock(mutex_);
    // The working copy stays as it was; the getters show this value only after a successful load.
    saved_ = std::move(saved);
}

std::optional<platform::DNSProxyPreference> InMemoryHostPreferenceManager::saved() const {
    std::lock_guard lock(mutex_);
    return saved_;
}

std::size_t InMemoryHostPreferenceManager::calls(Operation operation) const {
    std::lock_guard lock(mutex_);
    auto found = calls_.find(operation);
    return found == calls_.end() ? 0 : found->second;
}

std::size_t InMemoryHostPreferenceManager::heldCount() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

bool InMemoryHostPreferenceManager::releaseNext() {
    std::optional<Held> next;
    {
        std::lock_guard lock(mutex_);
        if (held_.empty()) return false;
        // Taken out under the lock but answered after it is released, because answer() locks the
        // mutex itself. Held calls are answered in the order they were made.
        next = std::move(held_.front());
        held_.pop_front();
    }
    answer(next->operation, next->error, next->completion);
    return true;
}

bool InMemoryHostPreferenceManager::isEnabled() const {
    std::lock_guard lock(mutex_);
    return current_.isEnabled;
}

void InMemoryHostPreferenceManager::setEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    current_.isEnabled = enabled;
}

std::optional<platform::NEDNSProxyProviderProtocol> InMemoryHostPreferenceManager::providerProtocol() const {
    std::lock_guard lock(mutex_);
    return current_.providerProtocol;
}

void InMemoryHostPreferenceManager::setProviderProtocol(
    std::optional<platform::NEDNSProxyProviderProtocol> providerProtocol) {
    std::lock_guard lock(mutex_);
    current_.providerProtocol = std::move(providerProtocol);
}

std::optional<std::string> InMemoryHostPreferenceManager::localizedDescription() const {
    std::lock_guard lock(mutex_);
    return current_.localizedDescription;
}

void InMemoryHostPreferenceManager::setLocalizedDescription(std::optional<std::string> description) {
    std::lock_guard lock(mutex_);
    current_.localizedDescription = std::move(description);
}

void InMemoryHostPreferenceManager::loadFromPreferences(Completion completion) {
    call(Operation::load, std::move(completion));
}

void InMemoryHostPreferenceManager::saveToPreferences(Completion completion) {
    call(Operation::save, std::move(completion));
}

void InMemoryHostPreferenceManager::removeFromPreferences(Completion completion) {
    call(Operation::remove, std::move(completion));
}

void InMemoryHostPreferenceManager::call(Operation operation, Completion completion) {
    Script script;
    {
        std::lock_guard lock(mutex_);
        ++calls_[operation];
        script = scripts_[operation];
        if (script.answer == Answer::later) {
            // The error is fixed when the call is made, but the state is read at release: a held
            // save stores the working copy as it is then, including changes made in between.
            held_.push_back(Held{operation, script.error, std::move(completion)});
            return;
        }
    }
    switch (script.answer) {
        case Answer::now: answer(operation, script.error, completion); break;
        case Answer::twice:
            // Both answers apply the operation in full, so a second load overwrites whatever the
            // first completion changed in the working copy.
            answer(operation, script.error, completion);
            answer(operation, script.error, completion);
            break;
        case Answer::later:
        // Never drops the completion, though the call has been counted; later has already returned
        // above.
        case Answer::never: break;
    }
}

void InMemoryHostPreferenceManager::answer(Operation operation, const std::optional<platform::NSError>& error,
                                           const Completion& completion) {
    // An error leaves both copies untouched and only reaches the completion.
    if (!error) {
        std::lock_guard lock(mutex_);
        switch (operation) {
            // With nothing saved, a load succeeds and resets the working copy to a default
            // preference.
            case Operation::load: current_ = saved_.value_or(platform::DNSProxyPreference{}); break;
            case Operation::save: saved_ = current_; break;
            case Operation::remove:
                saved_.reset();
                current_ = platform::DNSProxyPreference{};
                break;
        }
    }
    if (completion) completion(error);
}

}  // namespace duskway::testing

/*
 * Moves the DNS-proxy preference between memory and its store. Getters and setters touch only the
 * copy under mutex_; load, save and removal each queue a lambda that does the store's work without
 * the mutex and takes it briefly to read or replace the copy, so slow storage does not hold up a
 * getter. A property set in memory reaches the store only through a later save, and a load that
 * succeeds before then overwrites it.
 */
#include "Platform/NetworkExtension/NEDNSProxyManager.h"

#include <cerrno>

namespace platform {

NEDNSProxyManager& NEDNSProxyManager::shared() {
    // Never destroyed: a completion may still be queued when the process ends.
    static auto* manager = new NEDNSProxyManager(DNSProxyPreferenceStore(DNSProxyPreferenceStore::systemRoot()));
    return *manager;
}

// queue_ is the last member declared and so the first destroyed, while the store, mutex and
// preference its work reaches through this still exist.
NEDNSProxyManager::NEDNSProxyManager(DNSProxyPreferenceStore store)
    : store_(std::move(store)), queue_("io.ombrix.duskway.preferences") {}

// Work not yet started is dropped with the queue, its completion never called.
NEDNSProxyManager::~NEDNSProxyManager() = default;

bool NEDNSProxyManager::isEnabled() const {
    std::lock_guard lock(mutex_);
    return preference_.isEnabled;
}

void NEDNSProxyManager::setEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    preference_.isEnabled = enabled;
}

std::optional<NEDNSProxyProviderProtocol> NEDNSProxyManager::providerProtocol() const {
    std::lock_guard lock(mutex_);
    return preference_.providerProtocol;
}

void NEDNSProxyManager::setProviderProtocol(std::optional<NEDNSProxyProviderProtocol> providerProtocol) {
    std::lock_guard lock(mutex_);
    preference_.providerProtocol = std::move(providerProtocol);
}

std::optional<std::string> NEDNSProxyManager::localizedDescription() const {
    std::lock_guard lock(mutex_);
    return preference_.localizedDescription;
}

void NEDNSProxyManager::setLocalizedDescription(std::optional<std::string> description) {
    std::lock_guard lock(mutex_);
    preference_.localizedDescription = std::move(description);
}

DNSProxyPreference NEDNSProxyManager::snapshot() const {
    std::lock_guard lock(mutex_);
    return preference_;
}

void NEDNSProxyManager::loadFromPreferences(Completion completion) {
    queue_.async([this, completion = std::move(completion)] {
        auto loaded = store_.load();
        if (!loaded) {
            completion(makeNSError(loaded.error()));
            return;
        }
        {
            std::lock_guard lock(mutex_);
            preference_ = loaded->value_or(DNSProxyPreference{});
        }
        // Called after the lock's scope has ended: the mutex is not recursive, so a completion
        // reading a property under it would deadlock.
        completion(std::nullopt);
    });
}

void NEDNSProxyManager::setPrivilegedWriter(std::shared_ptr<const PrivilegedWriter> writer) {
    std::lock_guard lock(mutex_);
    privilegedWriter_ = std::move(writer);
}

std::shared_ptr<const NEDNSProxyManager::PrivilegedWriter> NEDNSProxyManager::privilegedWriter() const {
    std::lock_guard lock(mutex_);
    return privilegedWriter_;
}

// Any other failure, such as a full disk (ENOSPC), gives false and is reported without trying the
// privileged writer.
bool NEDNSProxyManager::lacksRights(const DNSProxyPreferenceError& error) noexcept {
    return error.kind == DNSProxyPreferenceError::Kind::fileAccess &&
           (error.systemError == EACCES || error.systemError == EPERM);
}

void NEDNSProxyManager::saveToPreferences(Completion completion) {
    queue_.async([this, completion = std::move(completion)] {
        // One copy serves both attempts, so a setter running between them cannot make the writer
        // save different values.
        const auto preference = snapshot();
        auto saved = store_.save(preference);
        if (!saved && lacksRights(saved.error())) {
            // The local shared_ptr keeps the writer alive during its call even if
            // setPrivilegedWriter replaces it meanwhile.
            if (auto writer = privilegedWriter()) saved = writer->save(preference);
        }
        completion(saved ? std::nullopt : std::optional<NSError>(makeNSError(saved.error())));
    });
}

void NEDNSProxyManager::removeFromPreferences(Completion completion) {
    queue_.async([this, completion = std::move(completion)] {
        auto removed = store_.remove();
        if (!removed && lacksRights(removed.error())) {
            if (auto writer = privilegedWriter()) removed = writer->remove();
        }
        if (!removed) {
            completion(makeNSError(removed.error()));
            return;
        }
        {
            // Reset only after the removal succeeded; a failed one leaves the properties
            // untouched.
            std::lock_guard lock(mutex_);
            preference_ = DNSProxyPreference{};
        }
        completion(std::nullopt);
    });
}

// Goes by the typed failure that makeNSError attaches, not by the numeric code.
bool NEDNSProxyManager::isNotAuthorized(const NSError& error) noexcept {
    const auto* failure = error.underlyingAs<DNSProxyPreferenceError>();
    return error.domain == errorDomain && failure != nullptr &&
           failure->kind == DNSProxyPreferenceError::Kind::notAuthorized;
}

NSError makeNSError(const DNSProxyPreferenceError& error) {
    // A kind of value 0 becomes code 1.
    return NSError{std::string(NEDNSProxyManager::errorDomain), static_cast<std::int64_t>(error.kind) + 1,
                   describe(error), error};
}

}  // namespace platform

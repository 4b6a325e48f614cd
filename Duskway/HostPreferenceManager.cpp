/*
 * Passes each call on to the one manager the process shares and keeps no preference state here,
 * only a reference. Callbacks and optional values are moved through, not inspected.
 */
#include "Duskway/HostPreferenceManager.h"

#include <memory>
#include <mutex>

#include "Duskway/PrivilegedPreferenceWriter.h"
#include "Platform/NetworkExtension/NEDNSProxyManager.h"

namespace duskway {

SystemHostPreferenceManager::SystemHostPreferenceManager() : manager_(platform::NEDNSProxyManager::shared()) {
    // The store's folder is root's: an unprivileged host writes through the helper.
    static std::once_flag installed;
    // Later instances, even ones built on other threads, must not replace a writer that an
    // operation may be using. Capturing this is sound because the lambda runs inside the
    // constructor, after manager_ is bound. Should making the writer throw, the flag stays unset
    // and the next constructor tries again.
    std::call_once(installed, [this] { manager_.setPrivilegedWriter(std::make_shared<PrivilegedPreferenceWriter>()); });
}

bool SystemHostPreferenceManager::isEnabled() const { return manager_.isEnabled(); }

void SystemHostPreferenceManager::setEnabled(bool enabled) { manager_.setEnabled(enabled); }

std::optional<platform::NEDNSProxyProviderProtocol> SystemHostPreferenceManager::providerProtocol() const {
    return manager_.providerProtocol();
}

void SystemHostPreferenceManager::setProviderProtocol(
    std::optional<platform::NEDNSProxyProviderProtocol> providerProtocol) {
    manager_.setProviderProtocol(std::move(providerProtocol));
}

std::optional<std::string> SystemHostPreferenceManager::localizedDescription() const {
    return manager_.localizedDescription();
}

void SystemHostPreferenceManager::setLocalizedDescription(std::optional<std::string> description) {
    manager_.setLocalizedDescription(std::move(description));
}

void SystemHostPreferenceManager::loadFromPreferences(Completion completion) {
    manager_.loadFromPreferences(std::move(completion));
}

void SystemHostPreferenceManager::saveToPreferences(Completion completion) {
    manager_.saveToPreferences(std::move(completion));
}

void SystemHostPreferenceManager::removeFromPreferences(Completion completion) {
    manager_.removeFromPreferences(std::move(completion));
}

}  // namespace duskway

#pragma once
// How the host reaches the machine's DNS-proxy preference: HostPreferenceManager
// is the interface, SystemHostPreferenceManager the production one, a thin
// forwarding layer over the process's shared NEDNSProxyManager.
//
// Every SystemHostPreferenceManager works on that one shared manager, so a load
// through one refreshes what all of them read. The first one made gives that
// manager the privileged preference writer, through which a host without
// root's rights saves and removes the record. It checks no thread and holds no
// lock of its own; its completions run on the shared manager's queue, once per
// operation, with the store's error unchanged. The host never calls it directly
// but through SerializedHostPreferenceManager, which confines calls to the main
// thread and brings completions back to the main loop.

#include <functional>
#include <optional>
#include <string>

#include "Platform/Foundation/NSError.h"
#include "Platform/NetworkExtension/DNSProxyPreference.h"

namespace platform {
class NEDNSProxyManager;
}

namespace duskway {

class HostPreferenceManager {
public:
    // Nothing on success, else the error as the manager below reported it.
    using Completion = std::function<void(std::optional<platform::NSError> error)>;

    virtual ~HostPreferenceManager() = default;

    virtual bool isEnabled() const = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual std::optional<platform::NEDNSProxyProviderProtocol> providerProtocol() const = 0;
    virtual void setProviderProtocol(std::optional<platform::NEDNSProxyProviderProtocol> providerProtocol) = 0;
    virtual std::optional<std::string> localizedDescription() const = 0;
    virtual void setLocalizedDescription(std::optional<std::string> description) = 0;

    // Nothing is loaded or saved on its own: callers load before reading the
    // properties, and set them and save to hand them to the system.
    virtual void loadFromPreferences(Completion completion) = 0;
    virtual void saveToPreferences(Completion completion) = 0;
    virtual void removeFromPreferences(Completion completion) = 0;

protected:
    HostPreferenceManager() = default;
};

class SystemHostPreferenceManager final : public HostPreferenceManager {
public:
    SystemHostPreferenceManager();

    bool isEnabled() const override;
    void setEnabled(bool enabled) override;
    std::optional<platform::NEDNSProxyProviderProtocol> providerProtocol() const override;
    void setProviderProtocol(std::optional<platform::NEDNSProxyProviderProtocol> providerProtocol) override;
    std::optional<std::string> localizedDescription() const override;
    void setLocalizedDescription(std::optional<std::string> description) override;
    void loadFromPreferences(Completion completion) override;
    void saveToPreferences(Completion completion) override;
    void removeFromPreferences(Completion completion) override;

private:
    platform::NEDNSProxyManager& manager_;
};

}  // namespace duskway

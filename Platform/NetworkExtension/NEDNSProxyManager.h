#pragma once
// The process's one DNS-proxy manager: the in-memory copy of the machine's
// DNS-proxy preference (enabled flag, provider protocol, description) that a
// program loads from, and saves or removes through, DNSProxyPreferenceStore,
// the same file and code the extension's side reads.
//
// Threads: the properties may be read and set from any thread (one mutex).
// Loads, saves and removals run one after another on the manager's own serial
// queue, and their completions run there too, never inline in the caller. Each
// completion is called exactly once, with nothing on success or the store's
// failure as an NSError in `errorDomain`. A failed load leaves the properties
// as they were; a store that has no preference loads as disabled, with neither
// provider nor description. A save or removal the store refuses (for instance
// a folder the caller may not write) fails: it is never reported as done.
//
// The store's folder is writable by root only. When a save or removal is
// refused for want of that right, and a privileged writer has been installed,
// the manager asks it to write the record instead and reports its answer.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Dispatch/DispatchSerialQueue.h"
#include "Platform/Foundation/NSError.h"
#include "Platform/NetworkExtension/DNSProxyPreference.h"
#include "Platform/NetworkExtension/DNSProxyPreferenceStore.h"

namespace platform {

class NEDNSProxyManager {
public:
    static constexpr std::string_view errorDomain = "DNSProxyPreferenceErrorDomain";
    using Completion = std::function<void(std::optional<NSError> error)>;

    // Writes the record with the rights the caller lacks; called on the
    // manager's queue, it may block until its deadline.
    class PrivilegedWriter {
    public:
        virtual ~PrivilegedWriter() = default;
        virtual duskway::Expected<void, DNSProxyPreferenceError> save(const DNSProxyPreference& preference) const = 0;
        virtual duskway::Expected<void, DNSProxyPreferenceError> remove() const = 0;
    };

    // The process-wide manager on the system's store (DNSProxyPreferenceStore::systemRoot()
    // when first used); it lives until the process ends.
    static NEDNSProxyManager& shared();

    explicit NEDNSProxyManager(DNSProxyPreferenceStore store);
    ~NEDNSProxyManager();
    NEDNSProxyManager(const NEDNSProxyManager&) = delete;
    NEDNSProxyManager& operator=(const NEDNSProxyManager&) = delete;

    bool isEnabled() const;
    void setEnabled(bool enabled);
    // A copy: changing it changes nothing until it is set again.
    std::optional<NEDNSProxyProviderProtocol> providerProtocol() const;
    void setProviderProtocol(std::optional<NEDNSProxyProviderProtocol> providerProtocol);
    std::optional<std::string> localizedDescription() const;
    void setLocalizedDescription(std::optional<std::string> description);

    void loadFromPreferences(Completion completion);
    // Saves the properties as they are when the save runs on the manager's queue.
    void saveToPreferences(Completion completion);
    // Removes the saved preference; the properties become those of no preference.
    void removeFromPreferences(Completion completion);

    const DNSProxyPreferenceStore& store() const noexcept { return store_; }

    // Used from the next save or removal on; any thread.
    void setPrivilegedWriter(std::shared_ptr<const PrivilegedWriter> writer);

    // A refusal that a writer with more rights could overcome.
    static bool lacksRights(const DNSProxyPreferenceError& error) noexcept;
    // Whether a completion's error is the privileged writer's refusal to act
    // without authorization: nothing was written, and asking again asks again.
    static bool isNotAuthorized(const NSError& error) noexcept;

private:
    DNSProxyPreference snapshot() const;
    std::shared_ptr<const PrivilegedWriter> privilegedWriter() const;

    DNSProxyPreferenceStore store_;
    mutable std::mutex mutex_;
    DNSProxyPreference preference_;                             // guarded by mutex_
    std::shared_ptr<const PrivilegedWriter> privilegedWriter_;  // guarded by mutex_
    DispatchSerialQueue queue_;
};

// The store's failure as the manager reports it: `errorDomain`, a code per kind
// (the kind's position plus one), the store's own description and the typed
// failure as the underlying error.
NSError makeNSError(const DNSProxyPreferenceError& error);

}  // namespace platform

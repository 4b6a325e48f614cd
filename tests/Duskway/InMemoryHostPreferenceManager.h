#pragma once
// A HostPreferenceManager for host tests: the saved preference lives in memory,
// and the test decides, per operation, how each answer comes: now (inside the
// call), later (held until the test releases it, from any thread it likes),
// never, twice, or with an error. A successful load copies the saved record into
// the properties, a save copies the properties into it, a removal clears both;
// an error changes nothing. The effect happens when the answer is given.
//
// Threads: everything is guarded by one mutex, which is never held while a
// completion runs.

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "Duskway/HostPreferenceManager.h"

namespace duskway::testing {

class InMemoryHostPreferenceManager final : public HostPreferenceManager {
public:
    enum class Operation { load, save, remove };
    enum class Answer { now, later, never, twice };
    struct Script {
        Answer answer = Answer::now;
        std::optional<platform::NSError> error;
    };

    // How the next calls of `operation` are answered (until scripted again).
    void script(Operation operation, Script script);
    // The saved record, as a later load would see it; nothing when none is saved.
    void setSaved(std::optional<platform::DNSProxyPreference> saved);
    std::optional<platform::DNSProxyPreference> saved() const;

    std::size_t calls(Operation operation) const;
    std::size_t heldCount() const;
    // Gives the oldest held answer; false when none is held.
    bool releaseNext();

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
    struct Held {
        Operation operation;
        std::optional<platform::NSError> error;
        Completion completion;
    };

    void call(Operation operation, Completion completion);
    // Applies the operation's effect (unless it failed) and calls the completion.
    void answer(Operation operation, const std::optional<platform::NSError>& error, const Completion& completion);

    mutable std::mutex mutex_;
    platform::DNSProxyPreference current_;
    std::optional<platform::DNSProxyPreference> saved_;
    std::map<Operation, Script> scripts_;
    std::map<Operation, std::size_t> calls_;
    std::deque<Held> held_;
};

}  // namespace duskway::testing

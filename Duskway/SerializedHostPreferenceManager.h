#pragma once
// The only way the host touches the DNS-proxy preference: a HostPreferenceManager
// around another one that keeps three rules.
//
// - Every call is made on the main thread; any other thread stops the process.
// - At most one load, save or removal is in flight. Another one is refused with
//   operationPending, delivered later on the main loop; `base` is not called.
// - Each answer of `base` (on whatever thread) is brought to the main loop and
//   delivered once, only while its operation is still the pending one; the
//   pending mark is cleared first, so the caller may start its next operation
//   from inside the completion. A second answer is dropped. The caller's
//   completion never runs inside the call that started the operation.
//
// Properties may be read at any time; writing one while an operation is pending
// is a programming fault that stops the process. There is no timeout: a base
// that never answers keeps the manager busy, and callers bound their own waits.
//
// Made through create() only: each operation keeps the manager alive until its
// answer has been delivered.

#include <memory>
#include <optional>

#include "Duskway/HostPreferenceManager.h"
#include "Platform/Dispatch/MainLoop.h"
#include "Platform/Foundation/Uuid.h"

namespace duskway {

class SerializedHostPreferenceManager final : public HostPreferenceManager,
                                              public std::enable_shared_from_this<SerializedHostPreferenceManager> {
public:
    enum class Failure { operationPending };
    static constexpr std::string_view failureDomain = "SerializedHostPreferenceManager.Failure";
    // The error of a refused operation, and whether an error is that refusal.
    static platform::NSError error(Failure failure);
    static bool isFailure(const std::optional<platform::NSError>& error, Failure failure);

    // The loop is the main thread's: it must outlive every operation's delivery.
    static std::shared_ptr<SerializedHostPreferenceManager> create(std::shared_ptr<HostPreferenceManager> base,
                                                                   platform::MainLoop& mainLoop);

    bool hasPendingOperation() const;

    bool isEnabled() const override;
    void setEnabled(bool enabled) override;
    std::optional<platform::NEDNSProxyProviderProtocol> providerProtocol() const override;
    void setProviderProtocol(std::optional<platform::NEDNSProxyProviderProtocol> providerProtocol) override;
    std::optional<std::string> localizedDescription() const override;
    void setLocalizedDescription(std::optional<std::string> description) override;
    void loadFromPreferences(Completion completion) override;
    void saveToPreferences(Completion completion) override;
    void removeFromPreferences(Completion completion) override;

    const std::shared_ptr<HostPreferenceManager>& base() const noexcept { return base_; }

private:
    enum class Operation { load, save, remove };

    SerializedHostPreferenceManager(std::shared_ptr<HostPreferenceManager> base, platform::MainLoop& mainLoop);

    void perform(Operation operation, Completion completion);
    void deliver(platform::Uuid id, const Completion& completion, std::optional<platform::NSError> error);
    void preconditionMainThread(const char* what) const;
    void preconditionWritable(const char* what) const;

    std::shared_ptr<HostPreferenceManager> base_;
    platform::MainLoop& mainLoop_;
    std::optional<platform::Uuid> pending_;  // main thread only
};

}  // namespace duskway

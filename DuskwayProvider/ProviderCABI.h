#pragma once
// The only code of the extension that calls the resolver core's C entry
// points. It checks a configuration and builds the core's configuration
// record, creates runtimes on a creation queue of its own, implements
// ProviderRuntimeABI for the runtime owners, and parks every closure that the
// core is to call back in a process-wide registry under a fresh key, which is
// the context the core sees.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "DuskwayProvider/ProviderRuntimeOwner.h"
#include "base/expected.h"
#include "base/limits.h"
#include "src/duskway.h"

namespace duskway {

class ProviderCABI final : public ProviderRuntimeABI {
public:
    // The five entry points the bridge calls: those of the core linked into
    // the program, or a stand-in with the same contract.
    struct CoreFunctions {
        decltype(&duskway_provider_create) create = nullptr;
        decltype(&duskway_provider_submit) submit = nullptr;
        decltype(&duskway_provider_cancel) cancel = nullptr;
        decltype(&duskway_provider_health_snapshot) healthSnapshot = nullptr;
        decltype(&duskway_provider_shutdown) shutdown = nullptr;
    };

    struct Configuration {
        enum class Policy : std::uint32_t { strict = 0, enabled = 1 };
        // The policy for a record's raw value; nullopt for any other value.
        static std::optional<Policy> policyFromRaw(std::uint32_t raw) noexcept;

        Policy policy = Policy::strict;
        std::uint64_t generation = 0;
        std::string stateDirectory;
        std::string cacheDirectory;
        std::vector<std::string> torUpstreams;
        std::vector<std::string> directUpstreams;  // "udp://" or "tcp://" may lead an entry
        int maxRequests = ProviderRuntimeOwner::defaultMaxRequests;
        int maxBytes = ProviderRuntimeOwner::defaultMaxBytes;
    };

    class CreationFailure {
    public:
        enum class Kind : std::uint8_t { status, invalidConfiguration };
        // The core's non-zero code from create.
        static CreationFailure status(std::int32_t code) noexcept { return CreationFailure(Kind::status, code); }
        // The configuration failed the bridge's checks; the core was not called.
        static CreationFailure invalidConfiguration() noexcept {
            return CreationFailure(Kind::invalidConfiguration, 0);
        }
        Kind kind() const noexcept { return kind_; }
        std::int32_t code() const noexcept { return code_; }
        bool operator==(const CreationFailure&) const = default;

    private:
        CreationFailure(Kind kind, std::int32_t code) noexcept : kind_(kind), code_(code) {}
        Kind kind_;
        std::int32_t code_;
    };

    using CreationResult = Expected<std::shared_ptr<ProviderRuntimeOwner>, CreationFailure>;
    using CreationCompletion = std::function<void(CreationResult)>;

    // The entry points of the resolver core linked into this program.
    static CoreFunctions linkedCore();

    // Returns at once; the work and the completion (exactly once) run on the
    // creation queue "duskway.provider-cabi.create". The forms without a core
    // use the linked core; `queues` are where the runtime's owner runs.
    static void create(Configuration configuration, CreationCompletion completion);
    static void create(Configuration configuration, ProviderRuntimeOwner::Queues queues, CreationCompletion completion);
    static void create(const CoreFunctions& core, Configuration configuration, CreationCompletion completion);
    static void create(const CoreFunctions& core, Configuration configuration, ProviderRuntimeOwner::Queues queues,
                       CreationCompletion completion);

    explicit ProviderCABI(const CoreFunctions& core) : core_(core) {}

    std::int32_t submit(std::uint64_t handle, std::span<const std::uint8_t> wire, std::uintptr_t context,
                        ResponseCallback callback, std::uint64_t& request) override;
    std::int32_t cancel(std::uint64_t handle, std::uint64_t request) override;
    ProviderRuntimeOwner::Health health(std::uint64_t handle, std::uint64_t generation) override;
    std::int32_t shutdown(std::uint64_t handle, std::uintptr_t context, StoppedCallback callback) override;

    // The two callbacks the core is handed; only the core calls them.
    static const duskway_response_callback response;
    static const duskway_stopped_callback stopped;

    // Moves the registry's key counter, so that tests reach its end.
    static void setNextKeyForTesting(std::uintptr_t key);

private:
    const CoreFunctions core_;
};

// The extension's runtime budgets are ones the core's record accepts.
static_assert(limits::runtimeRequests >= 1 && limits::runtimeRequests <= DUSKWAY_MAX_REQUESTS);
static_assert(limits::runtimeBytes >= DUSKWAY_MIN_BYTES && limits::runtimeBytes <= DUSKWAY_MAX_BYTES);
static_assert(limits::runtimeResponseBytes >= DUSKWAY_MIN_BYTES && limits::runtimeResponseBytes <= DUSKWAY_MAX_BYTES);

}  // namespace duskway

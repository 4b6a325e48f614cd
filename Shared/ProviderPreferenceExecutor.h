#pragma once
// Carries the readiness workflow's preference operations out one at a time:
// write the enabled flag, read the preference back, and only then report
// whether the saved state is the one asked for. Each operation has a deadline
// on the injected clock; a newer accepted command replaces one that has not
// finished, and the replaced one is never reported. One write or read-back
// runs at a time: an operation past its deadline is reported failed at once
// but stays the one running, and when it ends late the read-back decides
// (a late success is a success); a command is written again at most once,
// and never after a refusal.
//
// Thread-safe: one recursive lock guards everything, and the owner's closures
// are called with it held (they may call back into the executor). Always held
// through a shared_ptr; results refer to it weakly.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "Platform/Foundation/Uuid.h"
#include "Shared/ProviderReadiness.h"
#include "base/expected.h"

namespace duskway {

class ProviderPreferenceExecutor : public std::enable_shared_from_this<ProviderPreferenceExecutor> {
public:
    using Token = ProviderReadiness::Token;

    struct Observation {
        enum class Kind { owned, absent };
        Kind kind = Kind::absent;
        bool enabled = false;  // only for `owned`

        static Observation owned(bool enabled) { return {Kind::owned, enabled}; }
        static Observation absent() { return {Kind::absent, false}; }
        bool operator==(const Observation& other) const {
            return kind == other.kind && (kind == Kind::absent || enabled == other.enabled);
        }
    };

    struct Enabled {
        Token token;
        bool succeeded;
        bool operator==(const Enabled&) const = default;
    };
    struct Disabled {
        Token token;
        bool succeeded;
        bool operator==(const Disabled&) const = default;
    };
    struct ConfigurationAbsent {
        Token token;
        bool operator==(const ConfigurationAbsent&) const = default;
    };
    using Completion = std::variant<Enabled, Disabled, ConfigurationAbsent>;

    enum class Status { idle, saving, verifying, enabled, disabled, configurationAbsent, unavailable };
    enum class Failure { invalidTiming };

    // The store's failure; the executor only needs to know that there was one.
    // `what` is a fixed classification text (a string literal), never data.
    struct StoreError {
        const char* what = "store-error";
        // The store said for certain that nothing was written because the
        // user or the policy refused: a late answer of that kind is final, as
        // writing again would only ask the user again.
        bool refused = false;
    };

    using Clock = std::function<double()>;
    using WriteDone = std::function<void(Expected<void, StoreError>)>;
    using Write = std::function<void(bool enabled, WriteDone done)>;
    using ObserveDone = std::function<void(Expected<Observation, StoreError>)>;
    using Observe = std::function<void(ObserveDone done)>;
    using ReadbackDone = std::function<void(Expected<bool, StoreError>)>;
    using Readback = std::function<void(ReadbackDone done)>;
    using CompletionHandler = std::function<void(const Completion&)>;

    static constexpr double defaultOperationTimeout = 10.0;

    // An empty clock means the process's system uptime. `write` and `observe`
    // must call their `done` once, on any thread, before or after returning.
    static Expected<std::shared_ptr<ProviderPreferenceExecutor>, Failure> create(double operationTimeout, Clock clock,
                                                                                 Write write, Observe observe,
                                                                                 CompletionHandler completion);
    // The same with a read-back that gives the enabled flag alone (never `absent`).
    static Expected<std::shared_ptr<ProviderPreferenceExecutor>, Failure> createWithReadback(
        double operationTimeout, Clock clock, Write write, Readback readback, CompletionHandler completion);

    // False when an enabling command is refused; true when accepted.
    bool submit(const ProviderReadiness::Effect& effect);
    void tick();
    Status status() const;
    bool hasUnfinishedWork() const;

private:
    struct Key {};

public:
    ProviderPreferenceExecutor(Key, double timeout, double now, Clock clock, Write write, Observe observe,
                               CompletionHandler completion);

private:
    struct Command {
        Token token;
        bool enabled;
        bool operator==(const Command&) const = default;
    };
    struct Operation {
        platform::Uuid id;
        Command command;
        bool reading;  // false: the write; true: the read-back
        double deadline;
        bool started = false;
        bool timedOut = false;
    };

    std::optional<Operation> makeOperation(const Command& command, bool reading);
    void pump();
    void start();
    void receive(const platform::Uuid& id, const Expected<Observation, StoreError>& result);
    void tickBody();
    static bool reached(const Operation& operation, const Expected<Observation, StoreError>& result);
    void retryOnce(const Command& command);
    void fail(const Command& command);
    static Completion failedOutcome(const Command& command);

    mutable std::recursive_mutex lock_;
    Write write_;
    Observe observe_;
    CompletionHandler completion_;
    Clock clock_;
    double timeout_;
    double lastTime_;
    std::optional<Command> desired_;
    std::optional<Operation> active_;
    bool pending_ = false;
    // The desired command was written once more after a try of unknown outcome.
    bool retried_ = false;
    bool driving_ = false;
    Status state_ = Status::idle;
};

}  // namespace duskway

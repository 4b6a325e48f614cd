#pragma once
// Bounds the host's user-visible preference and extension operations in time.
// One operation at a time; each stage gets `timeout` seconds from its start; a
// missed deadline is reported once, through the operation's callback, and the
// operation then stays as a barrier (status timedOut) until its owner finishes
// it. A clock reading that is not finite or goes back is never stored, and it
// times out a pending operation.
//
// Owned by the application object. Main thread only: every member stops the
// process when called from another thread. The callback runs synchronously
// inside the tick(), advance() or finish() that noticed the missed deadline,
// after the monitor's own state has changed; it may read the monitor.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Dispatch/MainLoop.h"
#include "Platform/Foundation/Uuid.h"
#include "base/expected.h"

namespace duskway {

class ProviderPreferenceOperationMonitor {
public:
    static constexpr double defaultTimeout = 10.0;

    struct Token {
        platform::Uuid id;
        friend bool operator==(const Token&, const Token&) = default;
    };
    enum class Status { idle, pending, timedOut };
    enum class Failure { busy, invalidTiming };
    using Clock = std::function<double()>;
    using TimeoutCallback = std::function<void(const Token& token)>;

    // invalidTiming unless the first reading is finite, the timeout finite and
    // positive, and reading + timeout finite and above the reading.
    static Expected<std::unique_ptr<ProviderPreferenceOperationMonitor>, Failure> make(
        const platform::MainLoop& mainLoop, Clock clock, double operationTimeout = defaultTimeout);

    Status status() const;
    std::optional<Token> pendingToken() const;
    std::optional<std::string> label() const;
    double timeout() const { return timeout_; }
    double lastTime() const;

    // A new operation with deadline reading + timeout: busy while any operation
    // exists (the clock is then not read), invalidTiming for an unusable reading.
    Expected<Token, Failure> begin(std::string label, TimeoutCallback onTimeout);
    // A new stage with a fresh deadline; false for another token, or when the
    // operation has (or now is found to have) timed out.
    bool advance(const Token& token, std::string label);
    // Notices a missed deadline or an unusable reading.
    void tick();
    // Ends the operation after a last tick, which may still report its timeout;
    // false for another token.
    bool finish(const Token& token);

private:
    struct Operation {
        Token token;
        std::string label;
        double deadline;
        bool timedOut = false;
        TimeoutCallback onTimeout;
    };

    ProviderPreferenceOperationMonitor(const platform::MainLoop& mainLoop, Clock clock, double timeout, double reading);

    void preconditionMainThread(const char* what) const;
    // A usable reading (finite, not below lastTime), stored; nothing otherwise.
    std::optional<double> read();
    std::optional<double> nextDeadline();
    void reportTimeout(const Token& token);
    bool holds(const Token& token) const { return operation_ && operation_->token == token; }

    const platform::MainLoop& mainLoop_;
    Clock clock_;
    double timeout_;
    double lastTime_;
    std::optional<Operation> operation_;
};

}  // namespace duskway

#pragma once
// Waiting in a command-line mode: the main loop runs in steps of at most
// longestStepSeconds until a condition holds or a timeout passes, so that the
// main queue's completions and timers keep being served while the command waits.
//
// A namespace without instances. Main thread only: any other caller stops the
// process. The clock is the loop's own (system uptime in the program).

#include <functional>

#include "Platform/Dispatch/MainLoop.h"

namespace duskway {

class HostCommandRunLoop {
public:
    HostCommandRunLoop() = delete;

    static constexpr double longestStepSeconds = 0.01;

    // True once `until` holds (checked before the loop first runs), false when
    // `timeoutSeconds` has passed; a timeout that is not positive, or NaN, runs
    // nothing and gives false unless the condition already holds.
    static bool run(platform::MainLoop& mainLoop, const std::function<bool()>& until, double timeoutSeconds);
};

}  // namespace duskway

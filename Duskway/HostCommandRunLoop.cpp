/*
 * Polls a condition between short runs of the main loop, timed from a single start so that slow
 * steps do not add up to a longer wait.
 */
#include "Duskway/HostCommandRunLoop.h"

#include <algorithm>

namespace duskway {

bool HostCommandRunLoop::run(platform::MainLoop& mainLoop, const std::function<bool()>& until, double timeoutSeconds) {
    mainLoop.preconditionMainThread("HostCommandRunLoop::run");
    const double start = mainLoop.now();
    if (until()) return true;
    for (;;) {
        const double now = mainLoop.now();
        const double remaining = start + timeoutSeconds - now;
        // Written so that NaN, too, ends the wait.
        if (!(remaining > 0)) return false;
        // With 0.004 s remaining the step is 0.004 s, not 0.01.
        mainLoop.runUntil(now + std::min(remaining, longestStepSeconds));
        if (until()) return true;
    }
}

}  // namespace duskway

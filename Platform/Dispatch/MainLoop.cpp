/*
 * Ends the process, through the shared precondition failure, when a caller that must be on the
 * main thread is not.
 */
#include "Platform/Dispatch/MainLoop.h"

#include <cstdio>
#include <cstdlib>

#include "base/precondition.h"

namespace platform {

void MainLoop::preconditionMainThread(const char* what) const {
    if (!isMainThread()) mainLoopFatal(what);
}

void mainLoopFatal(const char* what) {
    duskway::preconditionFailure("main loop", (std::string(what) + " must happen on the main thread").c_str());
}

}  // namespace platform

#include "Platform/Dispatch/MainLoop.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

void MainLoop::preconditionMainThread(const char* what) const {
    if (!isMainThread()) mainLoopFatal(what);
}

void mainLoopFatal(const char* what) {
    std::fprintf(stderr, "main loop: %s must happen on the main thread\n", what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace platform

/*
 * Aborts after flushing its message, so neither destructors nor atexit handlers run.
 */
#include "base/precondition.h"

#include <cstdio>
#include <cstdlib>

namespace duskway {

void preconditionFailure(const char* who, const char* what) noexcept {
    std::fprintf(stderr, "%s: %s\n", who, what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace duskway

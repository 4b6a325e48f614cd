#pragma once
// The file-change times the code-signing layer compares: a file whose status
// change is not earlier than the clock's reading when it was hashed may have
// changed within that tick, so its digest is not reused. Internal to this library.

#include <time.h>

namespace platform {

// The real-time clock at the granularity the kernel stamps file changes with.
inline timespec coarseRealTime() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

inline bool earlier(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace platform

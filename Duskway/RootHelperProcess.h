#pragma once
// What every root helper's main does around its run. pkexec hands on the
// caller's umask and resource limits, so the process is set up not to depend
// on them; and whatever escapes the run (a std::filesystem error, an
// allocation that failed) ends it with the helper's failure status and one
// line saying why, instead of an abort that leaves a core and half-done work
// to the next run.
//
// No state; the helper's one thread.

#include <functional>
#include <string>

namespace duskway {

// Every mode is set explicitly anyway; and under a file-size limit a write
// fails with EFBIG, so the run cleans up as after any other failure instead of
// being killed by SIGXFSZ.
void prepareRootHelperProcess() noexcept;

// Runs `body`, which returns the exit status and, on a failure, sets the line
// to print. Anything it throws becomes `failedStatus` and a line naming it.
int runRootHelper(int failedStatus, const std::function<int(std::string& message)>& body,
                  std::string& message) noexcept;

}  // namespace duskway

/*
 * Prepares a root helper's process and runs its body behind a catch-all, so that an exit status
 * comes back even when the body throws.
 */
#include "Duskway/RootHelperProcess.h"

#include <signal.h>
#include <sys/stat.h>

#include <exception>

namespace duskway {

void prepareRootHelperProcess() noexcept {
    ::umask(022);
    ::signal(SIGXFSZ, SIG_IGN);
}

int runRootHelper(int failedStatus, const std::function<int(std::string& message)>& body,
                  std::string& message) noexcept {
    try {
        // Building the message can itself throw; the outer handler catches that, since an
        // exception leaving a noexcept function would terminate the process.
        try {
            return body(message);
        } catch (const std::exception& error) {
            message = std::string("stopped by an unexpected error: ") + error.what();
        } catch (...) {
            message = "stopped by an unexpected error";
        }
    } catch (...) {
        message.clear();  // no memory even for the line: the status still says it
    }
    return failedStatus;
}

}  // namespace duskway

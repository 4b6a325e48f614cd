#include "DuskwayProvider/ServiceReadiness.h"

#include <systemd/sd-daemon.h>

#include <cstring>
#include <utility>

namespace duskway {

int ServiceReadiness::notifySystemd(const std::string& message) {
    // $NOTIFY_SOCKET stays: other threads run by now, and unsetting a variable
    // under them is a race; what the extension starts gets an environment of
    // its own making, without it.
    return ::sd_notify(0, message.c_str());
}

ServiceReadiness::ServiceReadiness(Notify notify) : notify_(std::move(notify)) {}

void ServiceReadiness::reportState(const std::string& state) {
    std::lock_guard guard(lock_);
    state_ = state;
    sendLocked("STATUS=" + statusLocked(), "the status");
}

void ServiceReadiness::startupFinished(std::optional<std::string> statusChannelProblem) {
    std::lock_guard guard(lock_);
    if (ready_) return;
    ready_ = true;
    statusChannelProblem_ = std::move(statusChannelProblem);
    sendLocked("READY=1\nSTATUS=" + statusLocked(), "that start-up has finished");
}

std::string ServiceReadiness::status() const {
    std::lock_guard guard(lock_);
    return statusLocked();
}

std::string ServiceReadiness::statusLocked() const {
    if (!statusChannelProblem_) return state_;
    return state_ + "; no host can read the status: " + *statusChannelProblem_;
}

// Under lock_, so that two notices never overtake each other on the way out.
void ServiceReadiness::sendLocked(const std::string& message, const char* what) {
    const int sent = notify_(message);
    if (sent < 0) log_.error("The service manager could not be told {}: {}", what, std::strerror(-sent));
}

}  // namespace duskway

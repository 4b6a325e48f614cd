#pragma once
// Tells the service manager how the extension stands, through systemd's notify
// protocol ($NOTIFY_SOCKET, through libsystemd): READY=1 once start-up has
// finished, whatever the build (the status listener is open, or it failed and is
// never retried), so that a start succeeds once a copy really came up; and
// STATUS=, the one line `systemctl status` shows: what the DNS side is doing and,
// while no host can read the status, why not. The unit is Type=notify with
// NotifyAccess=main: the notices come from the main process, the extension
// proper, which its privileged monitor is forked off. Started without a service
// manager the notices are nothing; one the manager cannot be sent is logged.
//
// Thread-safe: the DNS side reports from its control thread, start-up from the
// main thread; notices leave in the order of the calls.

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Log/Log.h"

namespace duskway {

class ServiceReadiness {
public:
    // Sends one notice; its result as sd_notify's: above 0 sent, 0 no service
    // manager to tell, below 0 the negated errno.
    using Notify = std::function<int(const std::string& message)>;

    // sd_notify; $NOTIFY_SOCKET stays set (see the definition).
    static int notifySystemd(const std::string& message);

    explicit ServiceReadiness(Notify notify = notifySystemd);

    // What the DNS side is doing now, in words ("serving DNS on 127.0.0.1 and ::1
    // port 53"); sent at once as the status line.
    void reportState(const std::string& state);

    // Start-up has finished: `statusChannelProblem` says why no host can read the
    // status, nothing when the status listener is open. The first call sends
    // READY=1 with the status line; later ones change nothing.
    void startupFinished(std::optional<std::string> statusChannelProblem);

    // The status line as it stands.
    std::string status() const;

private:
    std::string statusLocked() const;
    void sendLocked(const std::string& message, const char* what);

    const Notify notify_;
    mutable std::mutex lock_;
    std::string state_ = "starting";
    std::optional<std::string> statusChannelProblem_;
    bool ready_ = false;
    const platform::Logger log_{"io.ombrix.duskway", "ServiceReadiness"};
};

}  // namespace duskway

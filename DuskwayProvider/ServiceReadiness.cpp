#include "DuskwayProvider/ServiceReadiness.h"

#include <systemd/sd-daemon.h>

#include <mutex>

namespace duskway {

void ServiceReadiness::notifyServing() {
    static std::once_flag sent;
    // $NOTIFY_SOCKET stays: other threads run by now, and unsetting a variable
    // under them is a race; what the extension starts gets an environment of
    // its own making, without it.
    std::call_once(sent, [] { (void)::sd_notify(0, "READY=1\nSTATUS=Status listener open"); });
}

}  // namespace duskway

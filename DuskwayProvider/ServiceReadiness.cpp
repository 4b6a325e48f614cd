#include "DuskwayProvider/ServiceReadiness.h"

#include <systemd/sd-daemon.h>

#include <mutex>

namespace duskway {

void ServiceReadiness::notifyServing() {
    static std::once_flag sent;
    // The variable goes with the notice: nothing the extension starts later
    // may speak for it to the service manager.
    std::call_once(sent, [] { (void)::sd_notify(1, "READY=1\nSTATUS=Status listener open"); });
}

}  // namespace duskway

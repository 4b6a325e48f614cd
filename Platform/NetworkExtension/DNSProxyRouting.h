#pragma once
// What sends the machine's DNS to the DNS listeners while a provider runs, as
// the operating system does for a DNS proxy: routeOn() once the listeners are
// open after a successful start, routeOff() when the provider stops. The
// extension's privileged monitor does the work; a process without one has no
// routing, and only clients that ask the listeners themselves are served.
//
// Called on the system driver's queue; each call blocks for a bounded time.

#include <string>

#include "base/expected.h"

namespace platform {

class DNSProxyRouting {
public:
    virtual ~DNSProxyRouting() = default;
    virtual duskway::Expected<void, std::string> routeOn() = 0;
    virtual duskway::Expected<void, std::string> routeOff() = 0;
};

}  // namespace platform

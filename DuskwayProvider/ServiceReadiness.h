#pragma once
// Tells the service manager that the extension serves: systemd's readiness
// notice (READY=1 on $NOTIFY_SOCKET, through libsystemd) once the status
// listener is open, so that a start, and the installer's activation behind it,
// succeeds only when a new copy really came up. The unit is Type=notify with
// NotifyAccess=main: the notice comes from the main process, the extension
// proper, which its privileged monitor is forked off. Started without a
// service manager the notice is nothing.
//
// Any thread; the first call sends, later ones do nothing.

namespace duskway {

class ServiceReadiness {
public:
    ServiceReadiness() = delete;

    static void notifyServing();
};

}  // namespace duskway

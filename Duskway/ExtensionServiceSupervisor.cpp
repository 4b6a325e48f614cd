#include "Duskway/ExtensionServiceSupervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Duskway/RootOwnedFolder.h"
#include "Platform/Process/ChildProcess.h"
#include "base/file_text.h"

namespace duskway {

namespace fs = std::filesystem;

SystemdExtensionSupervisor::SystemdExtensionSupervisor(fs::path root, fs::path systemctl)
    : root_(std::move(root)), systemctl_(std::move(systemctl)) {}

fs::path SystemdExtensionSupervisor::unitPath() const { return root_ / unitFolder / std::string(unitName); }

std::string SystemdExtensionSupervisor::unitText(const fs::path& executable) {
    // The same service the package installs, run from the installed copy.
    return "# Written by the Duskway extension installer; replaced at every activation.\n"
           "[Unit]\n"
           "Description=Duskway DNS proxy extension\n"
           "After=network.target\n"
           "\n"
           "[Service]\n"
           "Type=notify\n"
           "NotifyAccess=main\n"
           "TimeoutStartSec=" +
           std::to_string(startTimeout.count()) +
           "\n"
           "ExecStart=" +
           executable.string() +
           "\n"
           "Environment=DUSKWAY_SERVICE_USER=_duskway\n"
           "Environment=STATE_DIRECTORY=/var/lib/duskway-provider\n"
           "ReadWritePaths=/var/lib/duskway-provider /run/duskway\n"
           "Environment=DUSKWAY_SYSTEM_ROOT=/var/lib/duskway\n"
           "Environment=DUSKWAY_DNS_PORT=53\n"
           "CapabilityBoundingSet=CAP_NET_BIND_SERVICE CAP_SETUID CAP_SETGID CAP_SETPCAP CAP_SYS_PTRACE "
           "CAP_DAC_READ_SEARCH CAP_NET_ADMIN\n"
           "NoNewPrivileges=yes\n"
           "ProtectSystem=strict\n"
           "ProtectHome=yes\n"
           "PrivateTmp=yes\n"
           "PrivateDevices=yes\n"
           "ProtectKernelTunables=yes\n"
           "ProtectKernelModules=yes\n"
           "ProtectControlGroups=yes\n"
           "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n"
           "RestrictNamespaces=yes\n"
           "LockPersonality=yes\n"
           "MemoryDenyWriteExecute=yes\n"
           "UMask=0077\n"
           "KillSignal=SIGTERM\n"
           "TimeoutStopSec=30\n"
           "ExecStopPost=-/usr/sbin/nft delete table inet duskway\n"
           "Restart=on-failure\n"
           "RestartSec=2\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

Expected<int, std::string> SystemdExtensionSupervisor::run(const std::vector<std::string>& arguments,
                                                           Deadline deadline) const {
    const auto until = std::min(deadline, std::chrono::steady_clock::now() + commandTimeout);
    auto ran = platform::runToEnd(systemctl_, arguments, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, until);
    const std::string shown = "systemctl " + arguments.front();
    if (!ran) return unexpected(shown + ": " + ran.error());
    const auto status = platform::exitedStatus(ran->ended);
    if (!status) return unexpected(shown + " " + ran->ended);
    return *status;
}

Expected<void, std::string> SystemdExtensionSupervisor::systemctl(const std::vector<std::string>& arguments,
                                                                  Deadline deadline) const {
    auto status = run(arguments, deadline);
    if (!status) return unexpected(status.error());
    if (*status != 0)
        return unexpected("systemctl " + arguments.front() + " exited with status " + std::to_string(*status));
    return {};
}

Expected<void, std::string> SystemdExtensionSupervisor::writeUnit(const std::string& text) const {
    auto folder = openRootFolderPath(root_, fs::path(unitFolder));
    if (!folder) return unexpected(folder.error());
    if (auto written = replaceFileAtomically(folder->get(), unitName, text, 0644); !written) {
        return unexpected("cannot write " + unitPath().string() + ": " + std::strerror(written.error().error));
    }
    return {};
}

Expected<void, std::string> SystemdExtensionSupervisor::removeUnit() const {
    auto folder = openRootFolderPath(root_, fs::path(unitFolder));
    if (!folder) return unexpected(folder.error());
    if (::unlinkat(folder->get(), std::string(unitName).c_str(), 0) != 0 && errno != ENOENT) {
        return unexpected("cannot remove " + unitPath().string() + ": " + std::strerror(errno));
    }
    return {};
}

Expected<ExtensionServiceSupervisor::Previous, std::string> SystemdExtensionSupervisor::snapshot(Deadline deadline) {
    Previous previous;
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(unitPath(), error))) return previous;
    previous.unitText = readFileText(unitPath());
    const std::string unit(unitName);
    auto enabled = run({"is-enabled", "--quiet", unit}, deadline);
    if (!enabled) return unexpected(enabled.error());
    auto active = run({"is-active", "--quiet", unit}, deadline);
    if (!active) return unexpected(active.error());
    previous.enabled = *enabled == 0;
    previous.active = *active == 0;
    return previous;
}

Expected<void, std::string> SystemdExtensionSupervisor::start(const fs::path& executable, Deadline deadline) {
    if (auto written = writeUnit(unitText(executable)); !written) return written;
    const std::string unit(unitName);
    if (auto done = systemctl({"daemon-reload"}, deadline); !done) return done;
    if (auto done = systemctl({"enable", unit}, deadline); !done) return done;
    // A notify unit's restart ends once the new process has said it serves.
    return systemctl({"restart", unit}, deadline);
}

Expected<void, std::string> SystemdExtensionSupervisor::restore(const Previous& previous, Deadline deadline) {
    const std::string unit(unitName);
    if (!previous.unitText) return remove(deadline);
    if (auto written = writeUnit(*previous.unitText); !written) return written;
    if (auto done = systemctl({"daemon-reload"}, deadline); !done) return done;
    if (auto done = systemctl({previous.enabled ? "enable" : "disable", unit}, deadline); !done) return done;
    return systemctl({previous.active ? "restart" : "stop", unit}, deadline);
}

Expected<void, std::string> SystemdExtensionSupervisor::remove(Deadline deadline) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(unitPath(), error))) return {};
    if (auto done = systemctl({"disable", "--now", std::string(unitName)}, deadline); !done) return done;
    if (auto removed = removeUnit(); !removed) return removed;
    return systemctl({"daemon-reload"}, deadline);
}

}  // namespace duskway

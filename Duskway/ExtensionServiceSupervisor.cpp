#include "Duskway/ExtensionServiceSupervisor.h"

#include <signal.h>

#include <chrono>
#include <cstring>
#include <system_error>

#include "Platform/Tor/ChildProcess.h"
#include "base/file_text.h"

namespace duskway {

namespace fs = std::filesystem;

SystemdExtensionSupervisor::SystemdExtensionSupervisor(fs::path root, fs::path systemctl)
    : root_(std::move(root)), systemctl_(std::move(systemctl)) {}

fs::path SystemdExtensionSupervisor::unitPath() const { return root_ / "etc/systemd/system" / std::string(unitName); }

std::string SystemdExtensionSupervisor::unitText(const fs::path& executable) {
    // The same service the package installs, run from the installed copy.
    return "# Written by the Duskway extension installer; replaced at every activation.\n"
           "[Unit]\n"
           "Description=Duskway DNS proxy extension\n"
           "After=network.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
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

Expected<void, std::string> SystemdExtensionSupervisor::systemctl(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), systemctl_.string());
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(commandTimeoutSeconds));
    auto run = torclient::runToEnd(systemctl_, arguments, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, deadline);
    if (!run) return unexpected(run.error());
    if (run->ended != torclient::exitText(CLD_EXITED, 0)) {
        return unexpected("systemctl " + arguments[1] + " " + run->ended);
    }
    return {};
}

Expected<void, std::string> SystemdExtensionSupervisor::restart(const fs::path& executable) {
    const fs::path unit = unitPath();
    std::error_code error;
    fs::create_directories(unit.parent_path(), error);
    if (auto written = replaceFileAtomically(unit, unitText(executable), 0644); !written) {
        return unexpected("cannot install " + unit.string() + ": " + std::strerror(written.error().error));
    }
    if (auto done = systemctl({"daemon-reload"}); !done) return done;
    if (auto done = systemctl({"enable", std::string(unitName)}); !done) return done;
    return systemctl({"restart", std::string(unitName)});
}

Expected<void, std::string> SystemdExtensionSupervisor::remove() {
    const fs::path unit = unitPath();
    std::error_code error;
    if (!fs::exists(unit, error)) return {};
    if (auto done = systemctl({"disable", "--now", std::string(unitName)}); !done) return done;
    fs::remove(unit, error);
    if (error) return unexpected("cannot remove " + unit.string() + ": " + error.message());
    return systemctl({"daemon-reload"});
}

}  // namespace duskway

#include "DuskwayProvider/PrivilegeSplit.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "DuskwayProvider/SystemCallFilter.h"

namespace duskway {
namespace {

std::string failed(std::string_view step) { return fmt::format("{}: {}", step, std::strerror(errno)); }

// Reading other users' /proc/<pid>/exe, environ and maps; opening the files they
// have mapped (/proc/<pid>/map_files, which the kernel opens only for
// CAP_CHECKPOINT_RESTORE or CAP_SYS_ADMIN), so that a mapping is judged by its own
// file and not by a path; reading their bundles' signatures below folders only
// they may search; changing the nftables table.
constexpr cap_value_t monitorKeeps[] = {CAP_SYS_PTRACE, CAP_DAC_READ_SEARCH, CAP_CHECKPOINT_RESTORE, CAP_NET_ADMIN};

// Closes every descriptor but standard input, output and error and `keep`.
void closeAllBut(std::vector<int> keep) {
    std::sort(keep.begin(), keep.end());
    unsigned first = 3;
    for (int fd : keep) {
        const auto kept = static_cast<unsigned>(fd);
        if (kept > first) ::close_range(first, kept - 1, 0);
        first = std::max(first, kept + 1);
    }
    ::close_range(first, ~0U, 0);
}

// Runs the monitor in the forked child and ends it; nothing of the extension's
// main (its destructors included) runs here.
// `extension` is the extension's /proc/<pid> folder, opened before the fork: it
// names the extension even when that has ended before the monitor runs.
[[noreturn]] void runMonitor(MonitorChannels channels, platform::UniqueFd extension,
                             const PrivilegeSplit::OperationsFactory& makeOperations) {
    // Its life is the extension's: termination signals go to the extension, whose
    // end of the channels closing ends the monitor after it has cleaned up.
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) std::signal(signal, SIG_IGN);
    ::prctl(PR_SET_NAME, "duskway-monitor");
    // What the extension opened (the status socket among them) is not the monitor's.
    closeAllBut({channels.checks.get(), channels.routes.get(), extension.get()});
    auto operations = makeOperations();
    if (!operations) {
        std::fflush(nullptr);
        ::_exit(EXIT_FAILURE);
    }
    // A redirection left by a run that crashed would send the machine's DNS to
    // listeners that are not there; it goes before anything else, and after the last.
    operations->routeOff();
    if (auto confined = PrivilegeSplit::confineMonitor(); !confined) {
        platform::Logger("io.ombrix.duskway", "PrivilegeMonitor")
            .error("The monitor cannot be confined: {}", confined.error());
        std::fflush(nullptr);
        ::_exit(EXIT_FAILURE);
    }
    SystemCallFilter::attemptForbiddenCallIfAsked(SystemCallFilter::Process::monitor);
    PrivilegeMonitor::serve(channels, *operations);
    // Read first: the extension's exit code is gone once its parent has reaped it.
    const bool extensionKilled = extension && SystemCallFilter::killedProcess(extension.get());
    operations->routeOff();
    if (extensionKilled) {
        platform::Logger("io.ombrix.duskway", "PrivilegeMonitor")
            .error("The extension was killed by its system-call filter");
    }
    std::fflush(nullptr);
    ::_exit(EXIT_SUCCESS);
}

}  // namespace

Expected<ServiceAccount, std::string> PrivilegeSplit::serviceAccount() {
    const char* configured = std::getenv(std::string(serviceUserVariable).c_str());
    const std::string name = configured != nullptr ? configured : std::string(defaultServiceUser);
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    const int error = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (error != 0 || found == nullptr) {
        return unexpected(
            fmt::format("the service user {} does not exist (create it, e.g. with systemd-sysusers)", name));
    }
    if (found->pw_uid == 0 || found->pw_gid == 0) {
        return unexpected(fmt::format("the service user {} must not be root or in root's group", name));
    }
    return ServiceAccount{name, found->pw_uid, found->pw_gid};
}

Expected<void, std::string> PrivilegeSplit::dropTo(const ServiceAccount& account) {
    if (::setgroups(1, &account.gid) != 0) return unexpected(failed("setgroups"));
    // The bounding set loses everything but the port right while CAP_SETPCAP is still held.
    for (int capability = 0; ::prctl(PR_CAPBSET_READ, capability) >= 0; ++capability) {
        if (capability != CAP_NET_BIND_SERVICE && ::prctl(PR_CAPBSET_DROP, capability) != 0) {
            return unexpected(failed("dropping the capability bounding set"));
        }
    }
    if (::prctl(PR_SET_KEEPCAPS, 1) != 0) return unexpected(failed("PR_SET_KEEPCAPS"));
    if (::setresgid(account.gid, account.gid, account.gid) != 0) return unexpected(failed("setresgid"));
    if (::setresuid(account.uid, account.uid, account.uid) != 0) return unexpected(failed("setresuid"));
    if (::prctl(PR_SET_KEEPCAPS, 0) != 0) return unexpected(failed("PR_SET_KEEPCAPS"));

    cap_t capabilities = ::cap_init();
    if (capabilities == nullptr) return unexpected(failed("cap_init"));
    const cap_value_t kept[] = {CAP_NET_BIND_SERVICE};
    const bool set = ::cap_set_flag(capabilities, CAP_PERMITTED, 1, kept, CAP_SET) == 0 &&
                     ::cap_set_flag(capabilities, CAP_EFFECTIVE, 1, kept, CAP_SET) == 0 &&
                     ::cap_set_proc(capabilities) == 0;
    ::cap_free(capabilities);
    if (!set) return unexpected(failed("setting the capabilities"));
    if (::cap_reset_ambient() != 0) return unexpected(failed("clearing the ambient capabilities"));
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return unexpected(failed("PR_SET_NO_NEW_PRIVS"));
    // Set after the last change of credentials, which would reset it: the tor daemons
    // this process starts run as the same user and must not trace it.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return unexpected(failed("PR_SET_DUMPABLE"));

    // Root must be out of reach for good.
    uid_t real = 0, effective = 0, saved = 0;
    if (::getresuid(&real, &effective, &saved) != 0 || real != account.uid || effective != account.uid ||
        saved != account.uid || ::setuid(0) == 0) {
        return unexpected(std::string("the process could still regain root"));
    }
    return {};
}

Expected<void, std::string> PrivilegeSplit::confineMonitor() {
    // The bounding set loses everything else while CAP_SETPCAP is still held.
    for (int capability = 0; ::prctl(PR_CAPBSET_READ, capability) >= 0; ++capability) {
        if (std::find(std::begin(monitorKeeps), std::end(monitorKeeps), capability) == std::end(monitorKeeps) &&
            ::prctl(PR_CAPBSET_DROP, capability) != 0) {
            return unexpected(failed("dropping the capability bounding set"));
        }
    }
    const std::unique_ptr<std::remove_pointer_t<cap_t>, decltype(&cap_free)> current(::cap_get_proc(), cap_free);
    const std::unique_ptr<std::remove_pointer_t<cap_t>, decltype(&cap_free)> kept(::cap_init(), cap_free);
    if (!current || !kept) return unexpected(failed("reading the capabilities"));
    for (cap_value_t capability : monitorKeeps) {
        cap_flag_value_t held = CAP_CLEAR;
        // A capability the service was started without stays without.
        if (::cap_get_flag(current.get(), capability, CAP_PERMITTED, &held) != 0 || held != CAP_SET) continue;
        if (::cap_set_flag(kept.get(), CAP_PERMITTED, 1, &capability, CAP_SET) != 0 ||
            ::cap_set_flag(kept.get(), CAP_EFFECTIVE, 1, &capability, CAP_SET) != 0) {
            return unexpected(failed("choosing the capabilities"));
        }
    }
    if (::cap_reset_ambient() != 0) return unexpected(failed("clearing the ambient capabilities"));
    if (::cap_set_proc(kept.get()) != 0) return unexpected(failed("setting the capabilities"));
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return unexpected(failed("PR_SET_NO_NEW_PRIVS"));

    return SystemCallFilter::confine(SystemCallFilter::Process::monitor);
}

void PrivilegeSplit::closeMonitor(PrivilegeMonitorClient& monitor) {
    if (SystemCallFilter::killedChild(monitor.monitorDescriptor())) {
        platform::Logger("io.ombrix.duskway", "PrivilegeMonitor")
            .error("The privileged monitor was killed by its system-call filter");
    }
    monitor.close();
}

Expected<std::shared_ptr<PrivilegeMonitorClient>, std::string> PrivilegeSplit::split(
    const ServiceAccount& account, std::string hostRequirement, const OperationsFactory& makeOperations) {
    MonitorChannels extensionEnds;
    MonitorChannels monitorEnds;
    for (auto [extensionEnd, monitorEnd] : {std::pair{&extensionEnds.checks, &monitorEnds.checks},
                                            std::pair{&extensionEnds.routes, &monitorEnds.routes}}) {
        int ends[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
            return unexpected(failed("socketpair"));
        }
        *extensionEnd = platform::UniqueFd(ends[0]);
        *monitorEnd = platform::UniqueFd(ends[1]);
    }
    // The monitor tells from it how the extension ended (a reused pid never matches it).
    platform::UniqueFd extensionFolder(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!extensionFolder) return unexpected(failed("opening /proc/self"));
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return unexpected(failed("fork"));
    if (child == 0) {
        extensionEnds = MonitorChannels();
        runMonitor(std::move(monitorEnds), std::move(extensionFolder), makeOperations);
    }
    monitorEnds = MonitorChannels();
    extensionFolder = platform::UniqueFd();
    platform::UniqueFd monitor(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    if (!monitor) return unexpected(failed("pidfd_open of the monitor"));
    if (auto dropped = dropTo(account); !dropped) return unexpected(dropped.error());
    return std::make_shared<PrivilegeMonitorClient>(std::move(extensionEnds), std::move(monitor),
                                                    std::move(hostRequirement));
}

}  // namespace duskway

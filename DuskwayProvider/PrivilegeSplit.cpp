#include "DuskwayProvider/PrivilegeSplit.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace duskway {
namespace {

std::string failed(std::string_view step) { return fmt::format("{}: {}", step, std::strerror(errno)); }

// Runs the monitor in the forked child and ends it; nothing of the extension's
// main (its destructors included) runs here.
[[noreturn]] void runMonitor(platform::UniqueFd channel, const PrivilegeSplit::OperationsFactory& makeOperations) {
    // Its life is the extension's: termination signals go to the extension, whose
    // end of the channel closing ends the monitor after it has cleaned up.
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) std::signal(signal, SIG_IGN);
    ::prctl(PR_SET_NAME, "duskway-monitor");
    auto operations = makeOperations();
    // A redirection left by a run that crashed would send the machine's DNS to
    // listeners that are not there; it goes before anything else, and after the last.
    operations->routeOff();
    PrivilegeMonitor::serve(channel, *operations);
    operations->routeOff();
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

    // Root must be out of reach for good.
    uid_t real = 0, effective = 0, saved = 0;
    if (::getresuid(&real, &effective, &saved) != 0 || real != account.uid || effective != account.uid ||
        saved != account.uid || ::setuid(0) == 0) {
        return unexpected(std::string("the process could still regain root"));
    }
    return {};
}

Expected<std::shared_ptr<PrivilegeMonitorClient>, std::string> PrivilegeSplit::split(
    const ServiceAccount& account, std::string hostRequirement, const OperationsFactory& makeOperations) {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return unexpected(failed("socketpair"));
    platform::UniqueFd extensionEnd(ends[0]);
    platform::UniqueFd monitorEnd(ends[1]);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return unexpected(failed("fork"));
    if (child == 0) {
        extensionEnd = platform::UniqueFd();
        runMonitor(std::move(monitorEnd), makeOperations);
    }
    monitorEnd = platform::UniqueFd();
    platform::UniqueFd monitor(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    if (!monitor) return unexpected(failed("pidfd_open of the monitor"));
    if (auto dropped = dropTo(account); !dropped) return unexpected(dropped.error());
    return std::make_shared<PrivilegeMonitorClient>(std::move(extensionEnd), std::move(monitor),
                                                    std::move(hostRequirement));
}

}  // namespace duskway

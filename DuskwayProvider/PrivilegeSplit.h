#pragma once
// The extension's start as root: the process splits in two before any thread
// exists. The forked child becomes the privileged monitor (PrivilegeMonitor): it
// keeps root's uid but only the capabilities it uses (reading other users'
// processes and their bundles, CAP_SYS_PTRACE and CAP_DAC_READ_SEARCH, the files
// they have mapped, CAP_CHECKPOINT_RESTORE, and its nftables table, CAP_NET_ADMIN),
// can gain no other (no_new_privs, a bounding set of those four) and runs under a system-call allow-list (seccomp; any
// other call ends it). It answers only its fixed request set and ends when the extension's end of either channel
// closes, including when the extension is killed. The machine's DNS redirection is removed when the monitor starts and
// when it ends, and the kernel removes it with the monitor's socket if the monitor is killed. The caller, the extension
// proper, drops to the service account with only the right to bind port 53 (CAP_NET_BIND_SERVICE), none that a program
// it starts could inherit, and is not dumpable, so its own tor daemons cannot trace it. Started without root there is
// no split: the process keeps its user, and only peers of that user can be verified.
//
// Called once, from main, on the main thread, while the process has no other thread.

#include <functional>
#include <memory>
#include <string>

#include <sys/types.h>

#include "DuskwayProvider/PrivilegeMonitor.h"
#include "base/expected.h"

namespace duskway {

// The account the extension runs as without root.
struct ServiceAccount {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

class PrivilegeSplit {
public:
    static constexpr std::string_view defaultServiceUser = "_duskway";
    static constexpr std::string_view serviceUserVariable = "DUSKWAY_SERVICE_USER";

    // $DUSKWAY_SERVICE_USER, else _duskway, from the user database. Root is refused:
    // it would keep every right the split takes away.
    static Expected<ServiceAccount, std::string> serviceAccount();

    // Makes the calling process the account, with CAP_NET_BIND_SERVICE only; every
    // other capability leaves its bounding set, no later exec gains any, and the
    // process is not dumpable.
    static Expected<void, std::string> dropTo(const ServiceAccount& account);

    // Confines the calling process, a monitor with root's uid, to the monitor's
    // capabilities, no_new_privs and its system-call allow-list. Every thread the
    // process starts afterwards inherits all three.
    static Expected<void, std::string> confineMonitor();

    // Closes the extension's channels to the monitor, which then ends; a monitor that
    // has ended already, killed by its system-call filter, is said so in the log first.
    static void closeMonitor(PrivilegeMonitorClient& monitor);

    using OperationsFactory = std::function<std::unique_ptr<PrivilegedOperations>()>;

    // Forks the monitor, which runs `makeOperations()` as root and never returns
    // here, then drops the caller to `account`. The client talks to the monitor.
    static Expected<std::shared_ptr<PrivilegeMonitorClient>, std::string> split(
        const ServiceAccount& account, std::string hostRequirement, const OperationsFactory& makeOperations);
};

}  // namespace duskway

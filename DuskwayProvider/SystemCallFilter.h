#pragma once
// The system-call allow-lists of the extension's two processes and their loader.
// The extension proper, which parses every DNS query of the machine, the SOCKS and
// control replies of its tor daemons and the preference file, runs under one list;
// the privileged monitor, which parses only its fixed requests, under a shorter one.
// A call outside a process's list ends that process at once (SIGSYS, no handler
// runs); the kernel's audit log records the call, and the other process of the split
// says in our own log that its peer was killed by its system-call filter.
//
// $DUSKWAY_SYSTEM_CALL_FILTER=log, read when a list is loaded, lets every call through
// and has the kernel log each call outside the list instead: a debug setting for
// finding what a list lacks, never for a service in use.
//
// A filter holds for every thread of the process (it is loaded on all of them at
// once) and is inherited by every process it starts, across execve: the extension's
// tor daemons run under the extension's list, which therefore holds what tor uses.

#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/expected.h"

namespace duskway {

class SystemCallFilter {
public:
    static constexpr std::string_view modeVariable = "DUSKWAY_SYSTEM_CALL_FILTER";

    enum class Process { extension, monitor };

    // Loads `process`'s list on every thread of the calling process, with
    // no_new_privs. Fails when the mode setting is neither unset nor "log".
    static Expected<void, std::string> confine(Process process);

    // Whether the child behind `pidfd` has ended, killed by its filter; it stays
    // unreaped, for whoever reaps it.
    static bool killedChild(int pidfd);

    // Whether the process whose /proc/<pid> folder `procFolder` is has ended, or is
    // ending, killed by its filter. Needs the right to read its exit code
    // (CAP_SYS_PTRACE for a process that is not dumpable); false without it.
    static bool killedProcess(int procFolder);

    // The test hook, in builds other than Release: with $DUSKWAY_TEST_FORBIDDEN_CALL
    // naming `process` ("extension" or "monitor"), makes a call outside its list.
    static void attemptForbiddenCallIfAsked(Process process);
    static bool hasTestHook() noexcept;
};

}  // namespace duskway

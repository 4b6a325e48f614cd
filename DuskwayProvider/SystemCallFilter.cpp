#include "DuskwayProvider/SystemCallFilter.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <seccomp.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/Log/Log.h"
#include "base/unique_fd.h"

namespace duskway {
namespace {

const platform::Logger& log() {
    static const platform::Logger logger("io.ombrix.duskway", "SystemCallFilter");
    return logger;
}

// Every entry is a call some path of the process makes; a name the architecture
// does not have is skipped when the list is loaded.

// The extension proper and the tor daemons it starts (strace -f of the service's
// tests saw each of them but ftruncate, kept for tor's cache files; the file and
// pidfd calls of the flows' owner checks are kept with them).
constexpr std::string_view extensionSystemCalls[] = {
    // memory: the allocator (mremap: realloc of large blocks), thread stacks, tor's
    // mapped descriptor caches
    "brk", "mmap", "munmap", "mprotect", "mremap", "madvise",
    // threads: the dispatch queues, the core's thread, the flow pumps, their locks
    // (clone as well: under systemd's RestrictNamespaces= clone3 answers ENOSYS, since
    // its flags cannot be filtered, and the C library then starts threads and
    // posix_spawn's children with clone)
    "clone3", "clone", "futex", "set_robust_list", "rseq", "set_tid_address", "exit", "exit_group",
    // signals: the termination signals arrive on a signalfd; posix_spawn resets the
    // child's signal handling; abort() on a broken invariant signals the thread
    "rt_sigprocmask", "rt_sigaction", "rt_sigreturn", "restart_syscall", "signalfd4", "tgkill",
    // time and waiting: timers, deadlines, the event loops of the flows and of tor
    // (clock_gettime where the vDSO cannot answer)
    "clock_gettime", "clock_nanosleep", "poll", "epoll_create1", "epoll_ctl", "epoll_wait", "eventfd2",
    "timerfd_create", "timerfd_settime",
    // files: the preference file, the Application Support folder and its records,
    // tor's run folder, options, state and caches, the log's time zone, /proc
    "openat", "close", "read", "pread64", "write", "lseek", "fstat", "newfstatat", "statx", "readlink", "readlinkat",
    "getdents64", "fcntl", "flock", "ioctl", "fsync", "ftruncate", "mkdir", "mkdirat", "rename", "unlink", "unlinkat",
    "rmdir", "fchmod", "chmod", "access", "uname",
    // the preference watcher
    "inotify_init1", "inotify_add_watch",
    // sockets: the listeners on port 53, the flows (and their half-closes), SOCKS
    // and control connections to tor, the status socket and its peers, the service
    // manager's notices, tor's relays
    "socket", "bind", "listen", "accept", "accept4", "connect", "shutdown", "getsockname", "getpeername", "getsockopt",
    "setsockopt", "sendto", "recvfrom", "sendmsg", "recvmsg",
    // the tor daemons: started with posix_spawn, reaped and signalled through pidfds
    // (a copy of which the event loop watches), their output read from a pipe
    "execve", "pipe2", "dup", "dup2", "waitid", "pidfd_open", "pidfd_send_signal", "close_range",
    // identities and the rest of tor's start: its limits, memory size and
    // platform, no core dumps
    "getpid", "getuid", "geteuid", "getgid", "getegid", "getrandom", "prlimit64", "prctl", "arch_prctl", "sysinfo"};

// The privileged monitor once confined: its two serving threads, the code-signing
// and /proc reads of a peer check, the nftables socket, the log and its end.
constexpr std::string_view monitorSystemCalls[] = {
    // memory and threads
    "brk", "mmap", "munmap", "mprotect", "madvise", "futex", "clone", "clone3", "set_robust_list", "rseq", "gettid",
    "exit", "exit_group", "rt_sigprocmask", "rt_sigreturn", "getrandom",
    // the C library's handler for changes of credentials, set as the first thread starts
    "rt_sigaction",
    // time and waiting: the channels' polls with their deadlines, the wake of their end
    "clock_gettime", "clock_nanosleep", "poll", "ppoll", "eventfd2",
    // files: the peer's /proc entries (through its pidfd), its bundle and the code
    // it maps, the log
    "openat", "close", "read", "pread64", "write", "writev", "lseek", "fstat", "newfstatat", "statx", "readlink",
    "readlinkat", "getdents64", "fcntl",
    // the channels, and the netlink socket that owns the table (nftables sizes its
    // buffers and waits for the kernel's replies with select)
    "recvmsg", "sendmsg", "recvfrom", "sendto", "getsockname", "getsockopt", "setsockopt", "pselect6",
    // the log's lines carry the process's pid
    "getpid"};

// What the sanitizers' runtime needs in the builds that carry it.
#ifdef DUSKWAY_SANITIZER_RUNTIME
constexpr std::string_view sanitizerSystemCalls[] = {
    // to start threads: it reads their stacks' bounds and CPUs
    "sched_getaffinity", "sigaltstack", "prlimit64",
    // to print a report and end the process: it probes memory through a pipe, opens
    // the process's own maps with open(2), asks whether standard error is a terminal,
    // and aborts
    "open", "pipe2", "ioctl", "readlink", "sched_yield", "getpid", "getppid", "gettid", "tgkill", "kill",
    "rt_sigaction", "prctl", "uname", "getuid", "geteuid",
    // ThreadSanitizer's background thread, running in every process and a forked
    // child before the filter is loaded: it sleeps between its rounds and reads the
    // time with raw calls that pass the vDSO by
    "nanosleep", "gettimeofday"};
#else
constexpr std::span<const std::string_view> sanitizerSystemCalls{};
#endif

Expected<uint32_t, std::string> defaultAction() {
    const char* mode = std::getenv(std::string(SystemCallFilter::modeVariable).c_str());
    if (mode == nullptr || *mode == '\0') return SCMP_ACT_KILL_PROCESS;
    if (std::string_view(mode) == "log") {
        log().error("{}=log: calls outside the system-call filter are logged by the kernel, not refused",
                    SystemCallFilter::modeVariable);
        return SCMP_ACT_LOG;
    }
    return unexpected(fmt::format("{} must be unset or \"log\", not \"{}\"", SystemCallFilter::modeVariable, mode));
}

Expected<void, std::string> allow(scmp_filter_ctx filter, std::span<const std::string_view> calls) {
    for (std::string_view name : calls) {
        const int call = ::seccomp_syscall_resolve_name(std::string(name).c_str());
        if (call == __NR_SCMP_ERROR) continue;  // not a call of this architecture
        if (const int error = ::seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0); error != 0) {
            return unexpected(fmt::format("seccomp rule for {}: {}", name, std::strerror(-error)));
        }
    }
    return {};
}

}  // namespace

Expected<void, std::string> SystemCallFilter::confine(Process process) {
    auto action = defaultAction();
    if (!action) return unexpected(action.error());
    const std::unique_ptr<void, decltype(&seccomp_release)> filter(::seccomp_init(*action), seccomp_release);
    if (!filter) return unexpected(std::string("seccomp_init failed"));
    // Every thread at once, a call of another architecture ends the process too, and
    // the kernel logs every call it refuses.
    if (::seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_TSYNC, 1) != 0 ||
        ::seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) != 0 ||
        ::seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_LOG, 1) != 0) {
        return unexpected(std::string("seccomp attributes refused"));
    }
    const auto own = process == Process::extension ? std::span<const std::string_view>(extensionSystemCalls)
                                                   : std::span<const std::string_view>(monitorSystemCalls);
    if (auto allowed = allow(filter.get(), own); !allowed) return allowed;
    if (auto allowed = allow(filter.get(), sanitizerSystemCalls); !allowed) return allowed;
    if (const int error = ::seccomp_load(filter.get()); error != 0) {
        return unexpected(fmt::format("seccomp_load: {}", std::strerror(-error)));
    }
    return {};
}

bool SystemCallFilter::killedChild(int pidfd) {
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return false;
    }
    return (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) && info.si_status == SIGSYS;
}

bool SystemCallFilter::killedProcess(int procFolder) {
    const UniqueFd stat(::openat(procFolder, "stat", O_RDONLY | O_CLOEXEC));
    if (!stat) return false;
    char text[1024];
    const ssize_t length = ::read(stat.get(), text, sizeof text - 1);
    if (length <= 0) return false;
    // The fields after the command's name, which may hold spaces and parentheses;
    // the exit code, a wait status, is the 52nd field of the line.
    const std::string_view line(text, static_cast<size_t>(length));
    const size_t nameEnd = line.rfind(')');
    if (nameEnd == std::string_view::npos) return false;
    std::istringstream fields{std::string(line.substr(nameEnd + 1))};
    std::string field;
    for (int number = 3; number <= 52 && (fields >> field); ++number) {
        if (number < 52) continue;
        const int status = std::atoi(field.c_str());
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS;
    }
    return false;
}

void SystemCallFilter::attemptForbiddenCallIfAsked([[maybe_unused]] Process process) {
#ifdef DUSKWAY_SYSTEM_CALL_FILTER_TEST_HOOK
    const char* asked = std::getenv("DUSKWAY_TEST_FORBIDDEN_CALL");
    if (asked == nullptr || std::string_view(asked) != (process == Process::extension ? "extension" : "monitor")) {
        return;
    }
    log().error("Test hook: the {} makes a call outside its system-call filter", asked);
    // Process accounting: on no list, and refused without CAP_SYS_PACCT even if it ran.
    ::syscall(SYS_acct, nullptr);
#endif
}

bool SystemCallFilter::hasTestHook() noexcept {
#ifdef DUSKWAY_SYSTEM_CALL_FILTER_TEST_HOOK
    return true;
#else
    return false;
#endif
}

}  // namespace duskway

/*
 * Drives one systemd unit by writing files below a root folder and running systemctl as a child
 * process. A start writes the unit, reloads systemd, enables and restarts the service, then
 * connects to its status socket to see that the new process really serves. A snapshot has to be
 * taken before that start, since the start overwrites the unit file the snapshot reads; restore
 * later works from that record alone. Hold belongs before these steps and release after them, so
 * that systemd does not restart the service meanwhile. The systemctl calls share the caller's
 * deadline, and errors come back as text for the caller to act on; nothing is rolled back here.
 */
#include "Duskway/ExtensionServiceSupervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "Duskway/RootOwnedFolder.h"
#include "Platform/Process/ChildProcess.h"
#include "Platform/XPC/XPCSocketListener.h"
#include "Shared/ProviderStatusChannel.h"
#include "base/file_text.h"
#include "base/unique_fd.h"

namespace duskway {

namespace fs = std::filesystem;

SystemdExtensionSupervisor::SystemdExtensionSupervisor(fs::path root, fs::path systemctl,
                                                       std::chrono::milliseconds statusAnswer)
    : root_(std::move(root)), systemctl_(std::move(systemctl)), statusAnswer_(statusAnswer) {}

fs::path SystemdExtensionSupervisor::unitPath() const { return root_ / unitFolder / std::string(unitName); }

fs::path SystemdExtensionSupervisor::statusSocketPath() const {
    // The directory is made relative first because joining an absolute path with / would discard
    // root_ and point at the real system.
    return root_ / platform::XPCSocketListener::defaultDirectory().relative_path() /
           (ProviderStatusChannel::machService() + ".sock");
}

namespace {

// The lines of a text, each with its line break when it has one.
std::vector<std::string_view> linesOf(std::string_view text) {
    // The pieces are views into the caller's text, which must outlive them. Breaks are kept so
    // that joining the pieces gives the text back exactly: "a\nb" becomes "a\n" and "b".
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end == std::string_view::npos ? text.size() : end + 1));
        text.remove_prefix(lines.back().size());
    }
    return lines;
}

std::string_view withoutBreak(std::string_view line) {
    return line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
}

}  // namespace

std::string SystemdExtensionSupervisor::unitText(const fs::path& executable) {
    // The packaged service line for line; only the program it runs is the installed copy.
    std::string text;
    for (const auto line : linesOf(packagedUnitText())) {
        // The "=" in the prefix keeps lines such as ExecStartPre= out. The whole line is replaced,
        // so prefixes and arguments of the packaged line are not carried over.
        if (line.starts_with("ExecStart=")) {
            text += "ExecStart=" + executable.string() + "\n";
        } else {
            text += line;
        }
    }
    return text;
}

// Gives the bare program path of a unit text: "ExecStart=-/usr/bin/x --y" yields "/usr/bin/x". The
// last ExecStart line wins, and without one the path is empty.
fs::path SystemdExtensionSupervisor::executableOf(std::string_view unitText) {
    fs::path executable;
    for (auto line : linesOf(unitText)) {
        line = withoutBreak(line);
        if (!line.starts_with("ExecStart=")) continue;
        line.remove_prefix(std::string_view("ExecStart=").size());
        // systemd's prefixes: ignore failure, argv[0], full privileges, no setuid, ambient.
        while (!line.empty() && std::string_view("-@:+!").find(line.front()) != std::string_view::npos) {
            line.remove_prefix(1);
        }
        executable = std::string(line.substr(0, line.find_first_of(" \t")));
    }
    return executable;
}

Expected<SystemdExtensionSupervisor::Ran, std::string> SystemdExtensionSupervisor::run(
    const std::vector<std::string>& arguments, Deadline deadline) const {
    // A single command gets at most commandTimeout, and less when the run's own deadline comes
    // first, so one hanging call cannot use up more than its share.
    const auto until = std::min(deadline, std::chrono::steady_clock::now() + commandTimeout);
    auto ran = platform::runToEnd(systemctl_, arguments, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, until);
    const std::string shown = "systemctl " + arguments.front();
    if (!ran) return unexpected(shown + ": " + ran.error());
    // Only a command that could not be run or ended without an exit status is an error here. A
    // non-zero status is handed back as a result, because is-enabled and is-active answer through
    // it.
    const auto status = platform::exitedStatus(ran->ended);
    if (!status) return unexpected(shown + " " + ran->ended);
    return Ran{*status, std::move(ran->output)};
}

// The strict form of run, for commands where any status but 0 means the step failed.
Expected<void, std::string> SystemdExtensionSupervisor::systemctl(const std::vector<std::string>& arguments,
                                                                  Deadline deadline) const {
    auto ran = run(arguments, deadline);
    if (!ran) return unexpected(ran.error());
    if (ran->status != 0)
        return unexpected("systemctl " + arguments.front() + " exited with status " + std::to_string(ran->status));
    return {};
}

namespace {

// The value of `key` in systemctl show's "Key=value" lines; empty when it is missing.
std::string property(std::string_view shown, std::string_view key) {
    for (auto line : linesOf(shown)) {
        line = withoutBreak(line);
        // The size test comes first so that the index stays inside the line, and the "=" test
        // stops a key from matching a longer one that begins with it. "ExecMainStatus=1" gives
        // "1".
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
            return std::string(line.substr(key.size() + 1));
        }
    }
    return {};
}

// What systemd saw of a start that failed, in its own words ("exit-code", "timeout"...).
std::string failedStartText(std::string_view shown) {
    const std::string result = property(shown, "Result");
    const std::string status = property(shown, "ExecMainStatus");
    if (result == "exit-code") return "it exited with status " + status + " before it reported ready";
    // For these results systemd puts the signal number, not an exit status, in ExecMainStatus.
    if (result == "signal" || result == "core-dump") {
        return "it was killed by signal " + status + " before it reported ready";
    }
    if (result == "timeout") {
        return "it never reported ready within " + property(shown, "TimeoutStartUSec");
    }
    // Neither value explains a failure, so the empty text tells startUnit to report the plain
    // systemctl status instead.
    if (result.empty() || result == "success") return {};
    return "systemd gave the result " + result;
}

}  // namespace

// On failure a second query asks systemd for the reason, giving for example "it exited with status
// 1 before it reported ready (systemctl restart exited with status 1)". If that query fails too,
// its own error is dropped and the first failure is still reported.
Expected<void, std::string> SystemdExtensionSupervisor::startUnit(const std::string& verb, Deadline deadline) const {
    const std::string unit(unitName);
    auto ran = run({verb, unit}, deadline);
    if (!ran) return unexpected(ran.error());
    if (ran->status == 0) return {};
    const std::string failed = "systemctl " + verb + " exited with status " + std::to_string(ran->status);
    auto shown = run({"show", "--property=Result,ExecMainCode,ExecMainStatus,TimeoutStartUSec", unit}, deadline);
    const std::string seen = shown && shown->status == 0 ? failedStartText(shown->output) : std::string();
    return unexpected(seen.empty() ? failed : seen + " (" + failed + ")");
}

// Changes only the file. systemd keeps using the definition it has loaded until a daemon-reload,
// which callers must run next.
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
    // A unit file that is already gone counts as removed, so a repeated removal succeeds.
    if (::unlinkat(folder->get(), std::string(unitName).c_str(), 0) != 0 && errno != ENOENT) {
        return unexpected("cannot remove " + unitPath().string() + ": " + std::strerror(errno));
    }
    return {};
}

Expected<ExtensionServiceSupervisor::Previous, std::string> SystemdExtensionSupervisor::snapshot(Deadline deadline) {
    Previous previous;
    std::error_code error;
    // With no regular file at the path the record keeps no unit text, which restore later reads as
    // "there was no service" and answers by removing the unit.
    if (!fs::is_regular_file(fs::symlink_status(unitPath(), error))) return previous;
    previous.unitText = readFileText(unitPath());
    const std::string unit(unitName);
    auto enabled = run({"is-enabled", "--quiet", unit}, deadline);
    if (!enabled) return unexpected(enabled.error());
    auto active = run({"is-active", "--quiet", unit}, deadline);
    if (!active) return unexpected(active.error());
    // Any non-zero status is taken as "no"; only a command that did not run to its end fails the
    // snapshot.
    previous.enabled = enabled->status == 0;
    previous.active = active->status == 0;
    return previous;
}

Expected<void, std::string> SystemdExtensionSupervisor::statusSocketAnswers(Deadline deadline) const {
    auto shown = run({"show", "--property=MainPID", "--value", std::string(unitName)}, deadline);
    if (!shown) return unexpected(shown.error());
    // strtol stops at the line break, so "812\n" gives 812, and empty output gives 0. systemd also
    // reports 0 when the unit has no main process, so one test covers both.
    const pid_t main = static_cast<pid_t>(std::strtol(shown->output.c_str(), nullptr, 10));
    if (shown->status != 0 || main <= 0) return unexpected(std::string("it reported ready but no main process runs"));
    const fs::path path = statusSocketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the zeroed address supplies because
    // memcpy copies only the path's own bytes.
    if (path.native().size() >= sizeof address.sun_path) return unexpected(path.string() + " is too long a path");
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    // Non-blocking, so a listener with a full queue makes connect fail at once instead of waiting
    // past the deadline.
    const UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return unexpected(std::string("cannot make a socket: ") + std::strerror(errno));
    int connected = -1;
    do {
        connected = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0) {
        return unexpected("it reported ready but its status socket " + path.string() + " takes no connection (" +
                          std::strerror(errno) + ")");
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    // For a Unix socket the peer is the process that called listen. If the main process is 812 but
    // the socket belongs to 640, an older process still holds it and the start does not count.
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid != main) {
        return unexpected("its status socket " + path.string() + " belongs to process " + std::to_string(peer.pid) +
                          ", not to the new process " + std::to_string(main));
    }
    // The kernel completes a connection before the listener accepts it, so connecting proves
    // little. Only an event on the socket within this time shows that the process is handling its
    // clients.
    const auto until = std::min(deadline, std::chrono::steady_clock::now() + statusAnswer_);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd entry{socket.get(), POLLIN, 0};
        // Waits in slices of at most a second and recomputes the rest each time: 2500 ms left
        // means about 1000, 1000 and 500. An interrupted poll simply goes round again.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready > 0) return {};  // closed, or spoken to: a listener serves it
        if (ready < 0 && errno != EINTR) return unexpected(std::string("cannot wait: ") + std::strerror(errno));
    }
    const auto waited = std::chrono::duration_cast<std::chrono::duration<double>>(statusAnswer_).count();
    return unexpected(fmt::format("it reported ready but its status socket stayed silent for {:g} s", waited));
}

Expected<void, std::string> SystemdExtensionSupervisor::hold(Deadline deadline) {
    // A runtime drop-in: the unit's Restart=on-failure would start a failed copy
    // again behind the installer, and keep the start waiting through its retries.
    auto folder = openRootFolderPath(root_, fs::path(holdFolder));
    if (!folder) return unexpected(folder.error());
    const std::string text =
        "# Written by the Duskway extension installer while it replaces the service, removed when it is done:\n"
        "# meanwhile the installer alone starts, checks and puts back the service.\n"
        "[Service]\n"
        "Restart=no\n";
    // systemd applies drop-ins on top of the unit file, so this setting holds for both the new
    // unit text and a restored one.
    if (auto written = replaceFileAtomically(folder->get(), holdName, text, 0644); !written) {
        return unexpected("cannot write " + (root_ / holdFolder / std::string(holdName)).string() + ": " +
                          std::strerror(written.error().error));
    }
    return systemctl({"daemon-reload"}, deadline);
}

Expected<void, std::string> SystemdExtensionSupervisor::release(Deadline deadline) {
    const fs::path folder = root_ / holdFolder;
    std::error_code error;
    // Without the drop-in there is nothing to undo, so release can be called again, or without a
    // hold, and does not reload systemd.
    if (!fs::exists(fs::symlink_status(folder / std::string(holdName), error))) return {};
    if (!fs::remove(folder / std::string(holdName), error) && error) {
        return unexpected("cannot remove " + (folder / std::string(holdName)).string() + ": " + error.message());
    }
    fs::remove(folder, error);  // only when empty: another drop-in there is the administrator's
    return systemctl({"daemon-reload"}, deadline);
}

Expected<void, std::string> SystemdExtensionSupervisor::start(const fs::path& executable, Deadline deadline) {
    if (auto written = writeUnit(unitText(executable)); !written) return written;
    const std::string unit(unitName);
    // The reload must come between writing the unit and restarting it, or systemd would start the
    // program named by the old definition.
    if (auto done = systemctl({"daemon-reload"}, deadline); !done) return done;
    if (auto done = systemctl({"enable", unit}, deadline); !done) return done;
    // A notify unit's restart ends once the new process has said it is up.
    if (auto started = startUnit("restart", deadline); !started) return started;
    return statusSocketAnswers(deadline);
}

Expected<void, std::string> SystemdExtensionSupervisor::restore(const Previous& previous, Deadline deadline) {
    const std::string unit(unitName);
    // No recorded text means no unit existed before, so putting things back is removing the new
    // one.
    if (!previous.unitText) return remove(deadline);
    if (auto written = writeUnit(*previous.unitText); !written) return written;
    if (auto done = systemctl({"daemon-reload"}, deadline); !done) return done;
    if (auto done = systemctl({previous.enabled ? "enable" : "disable", unit}, deadline); !done) return done;
    // A restart rather than a start, because the replaced service may still be running and a start
    // would leave that process in place. Success here rests on systemd's word; the status socket
    // is not asked.
    if (previous.active) return startUnit("restart", deadline);
    return systemctl({"stop", unit}, deadline);
}

Expected<void, std::string> SystemdExtensionSupervisor::remove(Deadline deadline) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(unitPath(), error))) return {};
    // Disabling comes before the file is deleted, because systemctl reads the unit's install
    // section to find the links to drop; --now also stops the process. If this fails, the unit
    // file stays, so the removal can be tried again.
    if (auto done = systemctl({"disable", "--now", std::string(unitName)}, deadline); !done) return done;
    if (auto removed = removeUnit(); !removed) return removed;
    return systemctl({"daemon-reload"}, deadline);
}

}  // namespace duskway

#pragma once
// Runs the installed DNS-proxy extension as a supervised service: the
// privileged extension installer starts it on the installed copy's executable,
// puts the service back as it was when the new copy does not come up, and
// stops it when the extension is removed. The unit it writes is the packaged
// one, with only its ExecStart= changed. systemd in production; tests give a
// supervisor of their own.
//
// Called from the installer's one thread; each call blocks until the service
// manager has answered, at most until the deadline it is given.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace duskway {

class ExtensionServiceSupervisor {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // The service as it was before an activation touched it.
    struct Previous {
        std::optional<std::string> unitText;  // none: there was no service
        bool enabled = false;
        bool active = false;
    };

    virtual ~ExtensionServiceSupervisor() = default;
    virtual Expected<Previous, std::string> snapshot(Deadline deadline) = 0;
    // From hold() to release() the service manager restarts nothing by itself:
    // the caller swaps, starts, checks and puts back the service alone, and a
    // start that fails reports that copy's own first failure.
    virtual Expected<void, std::string> hold(Deadline deadline) = 0;
    virtual Expected<void, std::string> release(Deadline deadline) = 0;
    // Makes the service run `executable` and (re)starts it; succeeds only once
    // the new process reports that it serves and its status socket answers.
    virtual Expected<void, std::string> start(const std::filesystem::path& executable, Deadline deadline) = 0;
    // Puts back the service of `previous`, running again when it ran.
    virtual Expected<void, std::string> restore(const Previous& previous, Deadline deadline) = 0;
    // Stops the service and removes it; done when there is none.
    virtual Expected<void, std::string> remove(Deadline deadline) = 0;
};

// The extension as a systemd unit below `root` (the system's / in production),
// managed through systemctl.
class SystemdExtensionSupervisor final : public ExtensionServiceSupervisor {
public:
    static constexpr std::string_view unitName = "duskway-provider.service";
    static constexpr std::string_view unitFolder = "etc/systemd/system";
    static constexpr std::string_view defaultSystemctl = "/usr/bin/systemctl";
    // The runtime drop-in that holds the service: gone at the next boot at the latest.
    static constexpr std::string_view holdFolder = "run/systemd/system/duskway-provider.service.d";
    static constexpr std::string_view holdName = "50-duskway-installer.conf";
    // The longest any one systemctl call may take (a restart stops, then starts).
    static constexpr std::chrono::seconds commandTimeout{75};
    // How long a started copy's status listener may take to act on a
    // connection: it closes one it does not serve at once, and a silent host's
    // after 10 s.
    static constexpr std::chrono::seconds statusAnswerTimeout{15};

    explicit SystemdExtensionSupervisor(std::filesystem::path root,
                                        std::filesystem::path systemctl = std::filesystem::path(defaultSystemctl),
                                        std::chrono::milliseconds statusAnswer = statusAnswerTimeout);

    Expected<Previous, std::string> snapshot(Deadline deadline) override;
    Expected<void, std::string> hold(Deadline deadline) override;
    Expected<void, std::string> release(Deadline deadline) override;
    Expected<void, std::string> start(const std::filesystem::path& executable, Deadline deadline) override;
    Expected<void, std::string> restore(const Previous& previous, Deadline deadline) override;
    Expected<void, std::string> remove(Deadline deadline) override;

    // The unit the package installs (packaging/duskway-provider.service, compiled in).
    static std::string_view packagedUnitText();
    // The packaged unit, running the extension executable at `executable`.
    static std::string unitText(const std::filesystem::path& executable);
    // The program a unit's (last) ExecStart= runs; empty when it has none.
    static std::filesystem::path executableOf(std::string_view unitText);
    std::filesystem::path unitPath() const;
    // The extension's status channel socket below the root.
    std::filesystem::path statusSocketPath() const;

private:
    struct Ran {
        int status;
        std::string output;
    };
    // Runs systemctl with `arguments` (the verb first); its exit status and
    // output, or why it did not end.
    Expected<Ran, std::string> run(const std::vector<std::string>& arguments, Deadline deadline) const;
    // The same, where only status 0 is success.
    Expected<void, std::string> systemctl(const std::vector<std::string>& arguments, Deadline deadline) const;
    // (Re)starts the unit; a failure names what systemd saw of the process.
    Expected<void, std::string> startUnit(const std::string& verb, Deadline deadline) const;
    // Started means serving: the unit's main process listens on the status
    // socket and its listener acts on a connection (closing this one, which it
    // does not serve). A process whose listener never opened leaves the socket
    // it bound silent.
    Expected<void, std::string> statusSocketAnswers(Deadline deadline) const;
    Expected<void, std::string> writeUnit(const std::string& text) const;
    Expected<void, std::string> removeUnit() const;

    std::filesystem::path root_;
    std::filesystem::path systemctl_;
    std::chrono::milliseconds statusAnswer_;
};

}  // namespace duskway

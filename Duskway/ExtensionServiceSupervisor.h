#pragma once
// Runs the installed DNS-proxy extension as a supervised service: the
// privileged extension installer starts it on the installed copy's executable
// and stops it when the extension is removed. systemd in production; tests and
// containers without systemd give a supervisor of their own.
//
// Called from the installer's one thread; each call blocks until the service
// manager has answered, bounded by a deadline.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace duskway {

class ExtensionServiceSupervisor {
public:
    virtual ~ExtensionServiceSupervisor() = default;
    // Writes the service for `executable` and starts it, or restarts it when it runs.
    virtual Expected<void, std::string> restart(const std::filesystem::path& executable) = 0;
    // Stops the service and removes it; done when there is none.
    virtual Expected<void, std::string> remove() = 0;
};

// The extension as a systemd unit below `root` (the system's / in production),
// managed through systemctl.
class SystemdExtensionSupervisor final : public ExtensionServiceSupervisor {
public:
    static constexpr std::string_view unitName = "duskway-provider.service";
    static constexpr std::string_view defaultSystemctl = "/usr/bin/systemctl";
    static constexpr double commandTimeoutSeconds = 60.0;

    explicit SystemdExtensionSupervisor(std::filesystem::path root,
                                        std::filesystem::path systemctl = std::filesystem::path(defaultSystemctl));

    Expected<void, std::string> restart(const std::filesystem::path& executable) override;
    Expected<void, std::string> remove() override;

    // The unit's text for an extension executable at `executable`.
    static std::string unitText(const std::filesystem::path& executable);
    std::filesystem::path unitPath() const;

private:
    Expected<void, std::string> systemctl(std::vector<std::string> arguments) const;

    std::filesystem::path root_;
    std::filesystem::path systemctl_;
};

}  // namespace duskway

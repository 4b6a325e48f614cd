#pragma once
// The host's system-extension installer: it answers activation and
// deactivation requests by running the privileged extension installer through
// pkexec, whose polkit action needs an administrator (the user's approval).
//
// Before an activation it compares the installed copy with the host bundle's
// extension and, when they differ, asks the request's delegate whether to
// replace it; the privileged side then checks the staged copy's signature
// itself. Each request runs on a thread of its own, which the installer owns;
// the session carries every event to the request's loop. Every wait has a
// deadline.
//
// The installer goes at the program's exit, and its going never waits for a
// request still waiting in pkexec (for the administrator, or for the root
// helper's run) or for the answer to a replacement question: such a request is
// abandoned, which the log says, and its thread touches nothing of the
// installer's again. The helper run by pkexec finishes on its own, or puts the
// previous installation back. A request's thread that is working otherwise is
// joined; it then starts no wait and sends no event.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Duskway/ExtensionInstallerHelper.h"
#include "Platform/Log/Log.h"
#include "Platform/Security/CodeSigningApi.h"
#include "Platform/SystemExtensions/OSSystemExtensionManager.h"

namespace duskway {

class PrivilegedExtensionInstaller final : public platform::SystemExtensionInstaller {
public:
    static constexpr std::string_view defaultLauncher = "/usr/bin/pkexec";
    // Room for an authentication dialog and the service's restart.
    static constexpr double helperTimeoutSeconds = 180.0;
    // How long a replacement question may stay open.
    static constexpr double replacementAnswerTimeoutSeconds = 600.0;
    // pkexec's own statuses: the dialog dismissed; no authorisation (refused, no
    // agent, or a program it cannot run, which runHelper rules out first).
    static constexpr int statusDialogDismissed = 126;
    static constexpr int statusNotAuthorized = 127;

    static std::filesystem::path installedHelper();
    // The host bundle whose extension the installer installs (a build setting).
    static std::filesystem::path installedHostBundle();
    // Makes the shared system-extension manager use this installer for the
    // running host bundle, on the program's code-signing layer. Idempotent.
    static void installForRunningHost();

    PrivilegedExtensionInstaller(ExtensionInstallerHelper::Layout layout, const platform::CodeSigningApi& api,
                                 std::filesystem::path launcher = std::filesystem::path(defaultLauncher),
                                 std::filesystem::path helper = installedHelper());
    ~PrivilegedExtensionInstaller() override;

    void start(std::shared_ptr<platform::SystemExtensionInstallerSession> session) override;

    // The request's failure for a helper that ended with `status` and said `line`.
    static platform::NSError failureForStatus(int status, const std::string& line);

private:
    class Request;
    struct Worker {
        std::shared_ptr<Request> request;
        std::thread thread;
    };

    static const platform::Logger& log();
    void runRequest(Request& request) const;
    std::optional<std::string> chooseActivation(Request& request) const;
    bool helperIsInstalled() const;
    void runHelper(Request& request, const std::string& command) const;

    ExtensionInstallerHelper::Layout layout_;
    const platform::CodeSigningApi& api_;
    std::filesystem::path launcher_;
    std::filesystem::path helper_;
    std::mutex mutex_;
    std::vector<Worker> workers_;  // guarded by mutex_
};

}  // namespace duskway

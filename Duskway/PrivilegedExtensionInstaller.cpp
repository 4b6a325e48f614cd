#include "Duskway/PrivilegedExtensionInstaller.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

#include "Duskway/ExtensionInstallCommand.h"
#include "Platform/Process/ChildProcess.h"

#ifndef DUSKWAY_EXTENSION_INSTALLER
#define DUSKWAY_EXTENSION_INSTALLER "/usr/local/libexec/duskway/duskway-extension-installer"
#endif
#ifndef DUSKWAY_INSTALLED_HOST_BUNDLE
#define DUSKWAY_INSTALLED_HOST_BUNDLE "/usr/local/Duskway.app"
#endif

namespace duskway {

namespace {

using platform::OSSystemExtensionErrorCode;
using platform::OSSystemExtensionReplacementAction;
using platform::systemExtensionError;

std::chrono::steady_clock::time_point after(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

std::filesystem::path PrivilegedExtensionInstaller::installedHelper() { return DUSKWAY_EXTENSION_INSTALLER; }

std::filesystem::path PrivilegedExtensionInstaller::installedHostBundle() { return DUSKWAY_INSTALLED_HOST_BUNDLE; }

void PrivilegedExtensionInstaller::installForRunningHost() {
    // The installer copies the extension of the installed host bundle, whichever
    // host asks: the replacement is decided on that copy, not on the running one.
    static const auto installer = std::make_shared<PrivilegedExtensionInstaller>(
        ExtensionInstallerHelper::Layout{installedHostBundle(), "/"}, platform::SecurityFramework::shared());
    platform::OSSystemExtensionManager::shared().setInstaller(installer);
}

PrivilegedExtensionInstaller::PrivilegedExtensionInstaller(ExtensionInstallerHelper::Layout layout,
                                                           const platform::CodeSigningApi& api,
                                                           std::filesystem::path launcher, std::filesystem::path helper)
    : layout_(std::move(layout)), api_(api), launcher_(std::move(launcher)), helper_(std::move(helper)) {}

PrivilegedExtensionInstaller::~PrivilegedExtensionInstaller() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
}

void PrivilegedExtensionInstaller::start(std::shared_ptr<platform::SystemExtensionInstallerSession> session) {
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, session = std::move(session)] { runRequest(*session); });
}

void PrivilegedExtensionInstaller::runRequest(platform::SystemExtensionInstallerSession& session) const {
    if (session.request().identifier() != ExtensionInstallCommand::extensionIdentifier) {
        session.fail(systemExtensionError(OSSystemExtensionErrorCode::extensionNotFound,
                                          "this application has no extension " + session.request().identifier()));
        return;
    }
    if (session.request().kind() == platform::OSSystemExtensionRequest::Kind::deactivation) {
        runHelper(session, "deactivate");
        return;
    }
    if (const auto command = chooseActivation(session)) runHelper(session, *command);
}

std::optional<std::string> PrivilegedExtensionInstaller::chooseActivation(
    platform::SystemExtensionInstallerSession& session) const {
    const auto offered = ExtensionInstallerHelper::properties(layout_.source(), api_);
    if (!offered) {
        session.fail(
            systemExtensionError(OSSystemExtensionErrorCode::extensionNotFound, "the application holds no extension"));
        return std::nullopt;
    }
    const auto installed = ExtensionInstallerHelper::properties(layout_.installedCopy(), api_);
    if (!installed || ExtensionInstallerHelper::sameCode(installed->bundleURL, offered->bundleURL, api_)) {
        return "activate";
    }
    auto answer = std::make_shared<std::promise<OSSystemExtensionReplacementAction>>();
    auto future = answer->get_future();
    session.askReplacement(*installed, *offered,
                           [answer](OSSystemExtensionReplacementAction action) { answer->set_value(action); });
    if (future.wait_until(after(replacementAnswerTimeoutSeconds)) != std::future_status::ready ||
        future.get() != OSSystemExtensionReplacementAction::replace) {
        session.fail(systemExtensionError(OSSystemExtensionErrorCode::requestCanceled,
                                          "the replacement of the installed extension was cancelled"));
        return std::nullopt;
    }
    return "replace";
}

bool PrivilegedExtensionInstaller::helperIsInstalled() const {
    struct stat status {};
    return ::stat(helper_.c_str(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & S_IXUSR) != 0;
}

void PrivilegedExtensionInstaller::runHelper(platform::SystemExtensionInstallerSession& session,
                                             const std::string& command) const {
    // pkexec ends with 127 for a refused authorisation as for a program it cannot
    // run, so a missing installer is told apart before it is asked.
    if (!helperIsInstalled()) {
        session.fail(systemExtensionError(OSSystemExtensionErrorCode::unknown,
                                          "the extension installer is not installed at " + helper_.string()));
        return;
    }
    session.needsUserApproval();
    const std::vector<std::string> arguments{helper_.string(), command};
    // pkexec passes on no environment of ours; the helper needs none.
    auto run =
        platform::runToEnd(launcher_, arguments, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, after(helperTimeoutSeconds));
    if (!run) {
        session.fail(systemExtensionError(OSSystemExtensionErrorCode::unknown, "extension installer: " + run.error()));
        return;
    }
    const auto status = platform::exitedStatus(run->ended);
    if (status == ExtensionInstallerHelper::statusDone) {
        session.finish({platform::OSSystemExtensionRequestResult::completed});
        return;
    }
    if (!status) {
        session.fail(systemExtensionError(OSSystemExtensionErrorCode::unknown, "extension installer " + run->ended));
        return;
    }
    session.fail(failureForStatus(*status, platform::lastOutputLine(run->output)));
}

platform::NSError PrivilegedExtensionInstaller::failureForStatus(int status, const std::string& line) {
    using Helper = ExtensionInstallerHelper;
    switch (status) {
        case Helper::statusSignatureRefused:
            return systemExtensionError(OSSystemExtensionErrorCode::codeSignatureInvalid, line);
        case Helper::statusNotFound:
        case Helper::statusSourceMissing:
            return systemExtensionError(OSSystemExtensionErrorCode::extensionNotFound, line);
        case Helper::statusReplacementNeeded:
            return systemExtensionError(OSSystemExtensionErrorCode::requestSuperseded, line);
        case statusDialogDismissed:
            return systemExtensionError(OSSystemExtensionErrorCode::authorizationRequired,
                                        "the administrator's authentication was dismissed");
        case statusNotAuthorized:
            return systemExtensionError(OSSystemExtensionErrorCode::authorizationRequired,
                                        "not authorized to install or remove the extension: polkit refused, or no "
                                        "authentication agent runs");
        default:
            return systemExtensionError(OSSystemExtensionErrorCode::unknown, "extension installer failed: " + line);
    }
}

}  // namespace duskway

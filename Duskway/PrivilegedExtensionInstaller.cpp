/*
 * Carries out system-extension requests by running a separate installer program through pkexec,
 * each request on a thread of its own. A request is first matched to a helper command, which for
 * an activation may mean asking about a replacement; the helper's exit status is then turned into
 * the session's result. The threads and the installer's destructor meet in Request, whose lock
 * decides whether an event may still be sent and whether a thread is joined or abandoned. Code
 * that runs during or after an abandoned wait must not touch the installer, which may be gone by
 * then.
 */
#include "Duskway/PrivilegedExtensionInstaller.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include "Duskway/ExtensionInstallCommand.h"
#include "Platform/Log/Log.h"
#include "Platform/Process/ChildProcess.h"

#ifndef DUSKWAY_EXTENSION_INSTALLER
// A default only: a build that defines the macro itself keeps its own path. The same holds for the
// host bundle below.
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

// Turns a length in seconds, fractions included, into a deadline on the steady clock, which
// changes to the wall clock do not move.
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
    // The static pointer means that repeated calls register the same installer, so its list of
    // running requests is never split between two.
    platform::OSSystemExtensionManager::shared().setInstaller(installer);
}

PrivilegedExtensionInstaller::PrivilegedExtensionInstaller(ExtensionInstallerHelper::Layout layout,
                                                           const platform::CodeSigningApi& api,
                                                           std::filesystem::path launcher, std::filesystem::path helper)
    : layout_(std::move(layout)), api_(api), launcher_(std::move(launcher)), helper_(std::move(helper)) {}

// One request's thread and the installer's going, under one lock: the thread
// sends events and starts waits only while the installer stays; the installer
// abandons a thread that waits and joins one that works.
class PrivilegedExtensionInstaller::Request {
public:
    explicit Request(std::shared_ptr<platform::SystemExtensionInstallerSession> session)
        : session_(std::move(session)) {}

    const platform::OSSystemExtensionRequest& request() const { return session_->request(); }

    // Hands `event` the session, unless the installer is going.
    template <typename Event>
    void send(Event&& event) {
        // The lock is held while the event runs, so close() cannot return in the middle of one.
        // For the same reason an event must not call back into this object: the mutex is not
        // recursive.
        std::lock_guard lock(mutex_);
        if (!closing_) event(*session_);
    }

    // Runs `wait`, which may touch only what its caller owns; false when the
    // installer went before or during it (the caller then returns at once).
    template <typename Wait>
    bool await(Wait&& wait) {
        {
            std::lock_guard lock(mutex_);
            if (closing_) return false;
            // Set under the same lock that tested closing_, so close() sees either a thread that
            // has not begun to wait and never will, or one that is marked as waiting.
            waiting_ = true;
        }
        // Runs without the lock; otherwise close() would block for as long as the user or the
        // helper takes.
        wait();
        std::lock_guard lock(mutex_);
        waiting_ = false;
        return !closing_;
    }

    // Called as the thread's last step, so that start() can join it without waiting for a request
    // still in progress.
    void end() {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    bool ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }

    // The installer is going: true when the thread waits, and so is abandoned.
    bool close() {
        std::lock_guard lock(mutex_);
        closing_ = true;
        // The answer commits the caller: after true the thread may be detached, because await()
        // will return false and nothing more is sent.
        return waiting_;
    }

private:
    const std::shared_ptr<platform::SystemExtensionInstallerSession> session_;
    std::mutex mutex_;
    bool closing_ = false;  // guarded by mutex_
    bool waiting_ = false;  // guarded by mutex_
    bool ended_ = false;    // guarded by mutex_
};

// Takes the threads out of the list under the lock and then closes each request. A thread that is
// not waiting is joined, and the join is short: once closed, its remaining events are dropped and
// its next wait returns false at once. A waiting one is detached, since it could be held up until
// the user answers or a timeout passes.
PrivilegedExtensionInstaller::~PrivilegedExtensionInstaller() {
    std::vector<Worker> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers) {
        if (!worker.request->close()) {
            worker.thread.join();
            continue;
        }
        log().error("The application does not wait for its extension request, which still waits in pkexec or for "
                    "an answer: the request is abandoned. The extension installer, once started, finishes on its "
                    "own or puts the previous installation back.");
        // The thread shares ownership of its Request, so that and the session stay alive after the
        // list here is gone. A std::thread destroyed while neither joined nor detached would end
        // the process.
        worker.thread.detach();
    }
}

const platform::Logger& PrivilegedExtensionInstaller::log() {
    static const platform::Logger logger("io.ombrix.duskway", "ExtensionHost");
    return logger;
}

// Returns as soon as the thread is running; the outcome reaches the caller only through the
// session. Finished threads are cleared out here, so the list does not grow with every request
// made.
void PrivilegedExtensionInstaller::start(std::shared_ptr<platform::SystemExtensionInstallerSession> session) {
    std::lock_guard lock(mutex_);
    // Threads of requests that ended are done with: joined at once.
    std::erase_if(workers_, [](Worker& worker) {
        if (!worker.request->ended()) return false;
        worker.thread.join();
        return true;
    });
    auto request = std::make_shared<Request>(std::move(session));
    // Captures the installer as a plain pointer, which holds because the destructor joins a
    // working thread, while the Request is shared and may outlive the installer.
    std::thread thread([this, request] {
        runRequest(*request);
        request->end();  // nothing of the installer's is touched after this, nor after an abandoned wait
    });
    workers_.push_back({std::move(request), std::move(thread)});
}

void PrivilegedExtensionInstaller::runRequest(Request& request) const {
    // Tested before anything else, so a request for a foreign identifier never leads to an
    // authentication prompt.
    if (request.request().identifier() != ExtensionInstallCommand::extensionIdentifier) {
        request.send([&](auto& session) {
            session.fail(systemExtensionError(OSSystemExtensionErrorCode::extensionNotFound,
                                              "this application has no extension " + request.request().identifier()));
        });
        return;
    }
    if (request.request().kind() == platform::OSSystemExtensionRequest::Kind::deactivation) {
        runHelper(request, "deactivate");
        return;
    }
    // No command means that the request was already answered or the installer is going, so there
    // is nothing left to run.
    if (const auto command = chooseActivation(request)) runHelper(request, *command);
}

// Compares the extension in the host bundle with the installed copy and returns the helper's
// command. With nothing installed, or the same code installed, that is "activate" and no question
// is asked; different code gives "replace", but only after the user agrees. Each empty result has
// either failed the session or found the installer going.
std::optional<std::string> PrivilegedExtensionInstaller::chooseActivation(Request& request) const {
    const auto offered = ExtensionInstallerHelper::properties(layout_.source(), api_);
    if (!offered) {
        request.send([](auto& session) {
            session.fail(systemExtensionError(OSSystemExtensionErrorCode::extensionNotFound,
                                              "the application holds no extension"));
        });
        return std::nullopt;
    }
    const auto installed = ExtensionInstallerHelper::properties(layout_.installedCopy(), api_);
    if (!installed || ExtensionInstallerHelper::sameCode(installed->bundleURL, offered->bundleURL, api_)) {
        return "activate";
    }
    // Shared with the callback because the answer may come after the timeout, or after this
    // function has returned; the promise then still exists to receive it.
    auto answer = std::make_shared<std::promise<OSSystemExtensionReplacementAction>>();
    auto future = answer->get_future();
    request.send([&](auto& session) {
        session.askReplacement(*installed, *offered,
                               [answer](OSSystemExtensionReplacementAction action) { answer->set_value(action); });
    });
    bool replace = false;
    const bool stayed = request.await([&] {
        // get() is reached only when the future is ready, since it would otherwise block past the
        // deadline. No answer in time counts as a refusal and leads to the same cancellation.
        replace = future.wait_until(after(replacementAnswerTimeoutSeconds)) == std::future_status::ready &&
                  future.get() == OSSystemExtensionReplacementAction::replace;
    });
    // Comes before the test of the answer: an abandoned wait is not a refusal and must not be
    // reported as one.
    if (!stayed) return std::nullopt;
    if (!replace) {
        request.send([](auto& session) {
            session.fail(systemExtensionError(OSSystemExtensionErrorCode::requestCanceled,
                                              "the replacement of the installed extension was cancelled"));
        });
        return std::nullopt;
    }
    return "replace";
}

bool PrivilegedExtensionInstaller::helperIsInstalled() const {
    struct stat status {};
    // A directory usually has execute bits too, so the file type is tested as well. stat follows
    // symbolic links, so a link to the installer counts.
    return ::stat(helper_.c_str(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & S_IXUSR) != 0;
}

void PrivilegedExtensionInstaller::runHelper(Request& request, const std::string& command) const {
    // pkexec ends with 127 for a refused authorisation as for a program it cannot
    // run, so a missing installer is told apart before it is asked.
    if (!helperIsInstalled()) {
        request.send([&](auto& session) {
            session.fail(systemExtensionError(OSSystemExtensionErrorCode::unknown,
                                              "the extension installer is not installed at " + helper_.string()));
        });
        return;
    }
    // Sent before the launch, because the wait below returns only once the helper has ended and
    // the approval is over.
    request.send([](auto& session) { session.needsUserApproval(); });
    // The wait uses copies of its own: an abandoned one outlives the installer.
    const std::filesystem::path launcher = launcher_;
    // The launcher's own arguments: the program it is to start, then the single command for that
    // program.
    const std::vector<std::string> arguments{helper_.string(), command};
    std::optional<Expected<platform::ProgramRun, std::string>> ran;
    // pkexec passes on no environment of ours; the helper needs none.
    const bool stayed = request.await([&] {
        // The environment is just this fixed search path. The deadline is taken at the launch, so
        // time spent earlier on the replacement question does not count against it.
        ran = platform::runToEnd(launcher, arguments, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                                 after(helperTimeoutSeconds));
    });
    if (!stayed) return;
    // The optional is filled by the wait and so may be read only after the check that the
    // installer stayed. The inner value tells a run that took place from one that failed with an
    // error text.
    const auto& run = *ran;
    if (!run) {
        request.send([&](auto& session) {
            session.fail(
                systemExtensionError(OSSystemExtensionErrorCode::unknown, "extension installer: " + run.error()));
        });
        return;
    }
    // Empty when the run did not end with an exit status; the failure then quotes the description
    // of how it ended instead of a number.
    const auto status = platform::exitedStatus(run->ended);
    request.send([&](auto& session) {
        if (status == ExtensionInstallerHelper::statusDone) {
            session.finish({platform::OSSystemExtensionRequestResult::completed});
        } else if (!status) {
            session.fail(
                systemExtensionError(OSSystemExtensionErrorCode::unknown, "extension installer " + run->ended));
        } else {
            session.fail(failureForStatus(*status, platform::lastOutputLine(run->output)));
        }
    });
}

// Maps the exit status to an error code of the extension API. The helper's own failures keep its
// last output line as their text, while the two statuses for authorization get fixed wording.
// Statuses not listed become "unknown", so a new helper status needs a case here to be told apart.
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
        // Can be read as a refused authorisation because runHelper() has already ruled out a
        // missing installer, which pkexec would report with the same number.
        case statusNotAuthorized:
            return systemExtensionError(OSSystemExtensionErrorCode::authorizationRequired,
                                        "not authorized to install or remove the extension: polkit refused, or no "
                                        "authentication agent runs");
        default:
            return systemExtensionError(OSSystemExtensionErrorCode::unknown, "extension installer failed: " + line);
    }
}

}  // namespace duskway

#pragma once
// The privileged side of system-extension requests: run as root (through
// pkexec under its own polkit action, which needs an administrator), it
// installs, replaces or removes the DNS-proxy extension and its service.
//
// An activation copies the extension out of the installed host bundle into a
// staging folder of its own, checks the staged copy's signature (the build's
// team under the pinned anchor, the extension's pin, every file sealed), and
// only then moves it into place, in one atomic step, and (re)starts the
// service, which counts as started once the new process reports that it
// serves. The host's own signature check is advisory: this one is made at
// every activation, on exactly the files that are installed. A failure at any
// step leaves the previous installation and its service as they were; while
// it swaps, starts and puts back, the service manager restarts nothing behind
// it. Every command can be run again with the same effect.
//
// A deactivation puts back what the set-up found: the service it replaced (the
// packaged one, which the set-up recorded), enabled and running as it was when
// its program is still there; only a set-up that found no service leaves none.
//
// Root runs what lies in these folders, so nothing here depends on the
// caller's umask or follows a link: the source is read and the copy made by
// descriptor, relative to the folders opened, every folder and file gets its
// mode by descriptor, and a folder others may write is refused. Runs hold the
// extensions folder's lock, and each one removes the staging folders that
// earlier runs left when they were killed.
//
// While the saved DNS-proxy preference is Duskway's and enabled, nothing that
// changes the running extension is done, as the application refuses it too;
// and from that reading to its end a run holds the preference writers' lock.
//
// Command line: "activate" (refused when a different copy is installed),
// "replace" or "deactivate". The exit status says what happened; on a failure
// one line goes to standard error. One thread; blocks for its file work.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Duskway/ExtensionServiceSupervisor.h"
#include "Platform/Security/CodeSigningApi.h"
#include "Platform/SystemExtensions/OSSystemExtensionRequest.h"

namespace duskway {

struct ExtensionInstallerHelper {
    static constexpr std::string_view bundleName = "io.ombrix.duskway.dnsproxy.systemextension";

    static constexpr int statusDone = 0;
    static constexpr int statusUsage = 64;
    static constexpr int statusSignatureRefused = 65;     // the staged copy is not the team's sealed extension
    static constexpr int statusInterceptionEnabled = 65;  // refused too: the saved preference enables Duskway
    static constexpr int statusNotFound = 66;             // deactivation: nothing installed
    static constexpr int statusReplacementNeeded = 67;    // activation: another copy is installed
    static constexpr int statusSourceMissing = 68;        // the host bundle holds no extension
    static constexpr int statusFailed = 70;               // a file or service step failed

    // The whole run's limit: inside the 120 s an extension request waits.
    static constexpr std::chrono::seconds runTimeout{100};
    // Of it, what is kept back for putting the previous service back.
    static constexpr std::chrono::seconds restoreReserve{30};
    static constexpr std::chrono::seconds lockTimeout{10};

    struct Layout {
        std::filesystem::path hostBundle;   // the installed host application
        std::filesystem::path installRoot;  // "/" in production
        std::string serviceUser = "_duskway";

        std::filesystem::path source() const;
        std::filesystem::path extensionsFolder() const;
        std::filesystem::path installedCopy() const;
        std::filesystem::path installedExecutable() const;
        std::filesystem::path stateFolder() const;
        std::filesystem::path systemRoot() const;
    };

    // What the host asks about before it runs the helper: the copy at `bundle`,
    // or nothing when there is none.
    static std::optional<platform::OSSystemExtensionProperties> properties(const std::filesystem::path& bundle,
                                                                           const platform::CodeSigningApi& api);
    // Whether two copies are the same sealed code.
    static bool sameCode(const std::filesystem::path& a, const std::filesystem::path& b,
                         const platform::CodeSigningApi& api);

    // $DUSKWAY_INSTALL_ROOT is honoured only when not started through pkexec
    // (run directly by root, as tests do); otherwise "/".
    static std::filesystem::path installRoot(const char* pkexecUid, const char* environmentRoot);

    // `deadline` bounds the whole run, the service's start and its rollback included.
    static int run(const std::vector<std::string>& arguments, const Layout& layout, const platform::CodeSigningApi& api,
                   ExtensionServiceSupervisor& supervisor, ExtensionServiceSupervisor::Deadline deadline,
                   std::string& message);
};

}  // namespace duskway

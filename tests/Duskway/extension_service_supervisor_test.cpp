// The systemd supervisor and the installer against scripts/lib/systemctl-standin,
// which reads its arguments as systemctl does (the verb first) and starts a
// Type=notify unit as systemd does: started once the main process sends READY=1,
// failed when it ends first, and, as the unit's Restart=on-failure makes systemd
// do, started again and again while the start waits, until five starts failed.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <string>
#include <vector>

#include "Duskway/ExtensionInstallerHelper.h"
#include "Duskway/ExtensionServiceSupervisor.h"
#include "Platform/Process/ChildProcess.h"
#include "Shared/ProviderStatusActivation.h"
#include "Shared/ProviderStatusChannel.h"
#include "base/file_text.h"
#include "tests/support/IdentityReviewFixtures.h"
#include "tests/support/SignedBundles.h"
#include "tests/support/TemporaryFolder.h"

#ifndef DUSKWAY_SYSTEMCTL_STANDIN
#error "DUSKWAY_SYSTEMCTL_STANDIN names scripts/lib/systemctl-standin"
#endif
#ifndef DUSKWAY_PACKAGED_UNIT
#error "DUSKWAY_PACKAGED_UNIT names packaging/duskway-provider.service"
#endif

namespace extension_service_supervisor_test {

namespace fs = std::filesystem;
using duskway::ExtensionInstallerHelper;
using duskway::SystemdExtensionSupervisor;
using Helper = ExtensionInstallerHelper;

const std::string unit(SystemdExtensionSupervisor::unitName);

// What an extension's executable does once started: serve (its status
// listener closes every connection, as the real one closes a peer it refuses),
// fail its start, or report ready with a status socket nobody serves.
enum class Behaviour { serves, exitsAtOnce, silent };

std::vector<std::string> linesOf(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

TEST(UnitText, IsThePackagedFileWithOnlyItsExecStartChanged) {
    const std::string packaged = duskway::readFileText(DUSKWAY_PACKAGED_UNIT);
    ASSERT_FALSE(packaged.empty());
    EXPECT_EQ(SystemdExtensionSupervisor::packagedUnitText(), packaged) << "the build embeds an older file";
    const fs::path executable = "/var/lib/duskway/SystemExtensions/x/Contents/MacOS/DuskwayProvider";
    const auto written = linesOf(SystemdExtensionSupervisor::unitText(executable));
    const auto original = linesOf(packaged);
    ASSERT_EQ(written.size(), original.size());
    int execStarts = 0;
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (original[i].starts_with("ExecStart=")) {
            ++execStarts;
            EXPECT_EQ(written[i], "ExecStart=" + executable.string());
        } else {
            EXPECT_EQ(written[i], original[i]) << "line " << i + 1;
        }
    }
    EXPECT_EQ(execStarts, 1);
    EXPECT_EQ(SystemdExtensionSupervisor::executableOf(SystemdExtensionSupervisor::unitText(executable)), executable);
    EXPECT_EQ(SystemdExtensionSupervisor::executableOf("[Service]\nExecStart=-/usr/bin/x --flag\n"), "/usr/bin/x");
    EXPECT_EQ(SystemdExtensionSupervisor::executableOf("[Service]\n"), fs::path());
}

class StandIn : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the supervisor runs as root";
        root_ = scratch_.path() / "root";
        fs::create_directories(root_ / "etc/systemd/system");
        systemctl_ = scratch_.path() / "systemctl";
        std::ofstream(systemctl_) << "#!/bin/sh\nexport SYSTEMCTL_STANDIN_ROOT=" << root_.string()
                                  << " SYSTEMCTL_STANDIN_STATE=" << (scratch_.path() / "state").string()
                                  << "\nexec /usr/bin/python3 " << DUSKWAY_SYSTEMCTL_STANDIN << " \"$@\"\n";
        fs::permissions(systemctl_, fs::perms::owner_all);
    }
    void TearDown() override {
        if (!IsSkipped()) (void)systemctl({"stop", unit});
    }

    // The file where the program called `name` notes each of its starts.
    fs::path runsOf(const std::string& name) const { return scratch_.path() / (name + ".runs"); }

    // Writes the program `name` at `path`; copies of it note their starts in the same file.
    void writeExtension(const fs::path& path, Behaviour behaviour, const std::string& name) const {
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::trunc);
        out << "#!/usr/bin/python3\nimport os, signal, socket, sys, time\n"
            << "open(" << std::quoted(runsOf(name).string()) << ", 'a').write('started\\n')\n";
        if (behaviour == Behaviour::exitsAtOnce) {
            out << "sys.exit(1)\n";
        } else {
            out << "path = " << std::quoted(supervisor_.statusSocketPath().string()) << "\n"
                << "os.makedirs(os.path.dirname(path), exist_ok=True)\n"
                << "if os.path.exists(path): os.unlink(path)\n"
                << "listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
                << "listener.bind(path)\nlistener.listen(8)\n"
                << "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                << "s.connect(os.environ['NOTIFY_SOCKET'])\ns.send(b'READY=1')\n"
                << "signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))\n";
            if (behaviour == Behaviour::serves) {
                out << "while True: listener.accept()[0].close()\n";
            } else {
                out << "time.sleep(120)\n";
            }
        }
        out.close();
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    int runs(const std::string& name) const {
        const std::string text = duskway::readFileText(runsOf(name));
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }

    // The stand-in's exit status and what it wrote.
    std::pair<int, std::string> systemctl(const std::vector<std::string>& arguments) const {
        auto ran = platform::runToEnd(systemctl_, arguments, {"PATH=/usr/bin:/bin"},
                                      std::chrono::steady_clock::now() + std::chrono::seconds(60));
        if (!ran) return {-1, ran.error()};
        return {platform::exitedStatus(ran->ended).value_or(-1), ran->output};
    }

    // A packaged service, as the README installs it: enabled and started.
    void installPackaged(const fs::path& executable) {
        writeExtension(executable, Behaviour::serves, "packaged");
        ASSERT_TRUE(duskway::replaceFileAtomically(supervisor_.unitPath(),
                                                   SystemdExtensionSupervisor::unitText(executable), 0644));
        for (const std::vector<std::string>& step :
             {std::vector<std::string>{"daemon-reload"}, {"enable", "--now", unit}}) {
            ASSERT_EQ(systemctl(step).first, 0) << step.front();
        }
    }

    static duskway::ExtensionServiceSupervisor::Deadline deadline() {
        return std::chrono::steady_clock::now() + Helper::runTimeout;
    }

    fs::path holdFile() const {
        return root_ / SystemdExtensionSupervisor::holdFolder / std::string(SystemdExtensionSupervisor::holdName);
    }
    // The unit's Restart= as the stand-in loaded it.
    std::string restart() const { return systemctl({"show", "--value", "-p", "Restart", unit}).second; }

    duskway::testing::TemporaryFolder scratch_{"service-supervisor"};
    fs::path root_;
    fs::path systemctl_;
    SystemdExtensionSupervisor supervisor_{scratch_.path() / "root", scratch_.path() / "systemctl",
                                           std::chrono::seconds(2)};
};

TEST_F(StandIn, ReadsItsVerbFirstAsSystemctlDoes) {
    EXPECT_EQ(systemctl({"/usr/bin/systemctl", "daemon-reload"}),
              std::make_pair(1, std::string("Unknown command verb /usr/bin/systemctl.\n")));
    EXPECT_EQ(systemctl({"daemon-reload"}).first, 0);
    EXPECT_EQ(systemctl({"is-active", "--quiet", unit}).first, 3);
}

TEST_F(StandIn, TheServiceCountsAsStartedOnceItServesAndIsRemovedWhole) {
    const fs::path executable = scratch_.path() / "installed/DuskwayProvider";
    writeExtension(executable, Behaviour::serves, "installed");
    ASSERT_TRUE(supervisor_.start(executable, deadline()));
    EXPECT_EQ(runs("installed"), 1);
    EXPECT_EQ(systemctl({"is-active", unit}), std::make_pair(0, std::string("active\n")));
    EXPECT_EQ(systemctl({"is-enabled", unit}), std::make_pair(0, std::string("enabled\n")));
    EXPECT_EQ(fs::status(supervisor_.unitPath()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    ASSERT_TRUE(supervisor_.remove(deadline()));
    EXPECT_FALSE(fs::exists(supervisor_.unitPath()));
    EXPECT_EQ(systemctl({"is-active", "--quiet", unit}).first, 3);
    EXPECT_TRUE(supervisor_.remove(deadline()));  // nothing left to remove
}

// Left to the unit's Restart=on-failure, the start waits while systemd tries
// the copy again, and its failure says only that the starts came too often.
TEST_F(StandIn, UnheldTheServiceManagerRestartsAFailingCopyBehindItsStart) {
    const fs::path executable = scratch_.path() / "installed/DuskwayProvider";
    writeExtension(executable, Behaviour::exitsAtOnce, "installed");
    const auto started = supervisor_.start(executable, deadline());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "systemd gave the result start-limit-hit (systemctl restart exited with status 1)");
    EXPECT_EQ(runs("installed"), 5);
}

TEST_F(StandIn, HeldACopyThatEndsBeforeItServesFailsOnceAndSaysHow) {
    const fs::path executable = scratch_.path() / "installed/DuskwayProvider";
    writeExtension(executable, Behaviour::exitsAtOnce, "installed");
    ASSERT_TRUE(supervisor_.hold(deadline()));
    const auto started = supervisor_.start(executable, deadline());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(),
              "it exited with status 1 before it reported ready (systemctl restart exited with status 1)");
    EXPECT_EQ(runs("installed"), 1);
    EXPECT_EQ(restart(), "no\n");

    ASSERT_TRUE(supervisor_.release(deadline()));
    EXPECT_FALSE(fs::exists(holdFile().parent_path()));
    EXPECT_EQ(restart(), "on-failure\n");
    EXPECT_TRUE(supervisor_.release(deadline()));  // nothing held
}

// Ready is not enough: a copy whose status listener never opened leaves the
// socket it bound silent, and has not come up.
TEST_F(StandIn, ACopyWhoseStatusSocketStaysSilentHasNotStarted) {
    const fs::path executable = scratch_.path() / "installed/DuskwayProvider";
    writeExtension(executable, Behaviour::silent, "installed");
    ASSERT_TRUE(supervisor_.hold(deadline()));
    const auto started = supervisor_.start(executable, deadline());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "it reported ready but its status socket stayed silent for 2 s");
    ASSERT_TRUE(supervisor_.release(deadline()));
}

TEST_F(StandIn, RestorePutsThePreviousServiceBackAsItWas) {
    const fs::path packaged = scratch_.path() / "packaged/DuskwayProvider";
    installPackaged(packaged);
    const auto previous = supervisor_.snapshot(deadline());
    ASSERT_TRUE(previous) << previous.error();
    EXPECT_EQ(previous->unitText, SystemdExtensionSupervisor::unitText(packaged));
    EXPECT_TRUE(previous->enabled);
    EXPECT_TRUE(previous->active);

    const fs::path broken = scratch_.path() / "installed/DuskwayProvider";
    writeExtension(broken, Behaviour::exitsAtOnce, "broken");
    ASSERT_TRUE(supervisor_.hold(deadline()));
    ASSERT_FALSE(supervisor_.start(broken, deadline()));
    ASSERT_TRUE(supervisor_.restore(*previous, deadline()));
    ASSERT_TRUE(supervisor_.release(deadline()));
    EXPECT_EQ(runs("broken"), 1);
    EXPECT_EQ(duskway::readFileText(supervisor_.unitPath()), SystemdExtensionSupervisor::unitText(packaged));
    EXPECT_EQ(systemctl({"is-enabled", "--quiet", unit}).first, 0);
    EXPECT_EQ(systemctl({"is-active", "--quiet", unit}).first, 0);
    EXPECT_EQ(runs("packaged"), 2);

    // Without a previous service, a restore leaves none.
    ASSERT_TRUE(supervisor_.restore({}, deadline()));
    EXPECT_FALSE(fs::exists(supervisor_.unitPath()));
    EXPECT_EQ(systemctl({"is-active", "--quiet", unit}).first, 3);
}

// The whole installer on the stand-in, with signed extensions whose programs
// serve or end at once.
class InstallerOnStandIn : public StandIn {
protected:
    void SetUp() override {
        StandIn::SetUp();
        if (IsSkipped()) return;
        layout_ = {scratch_.path() / "Duskway.app", root_, "nobody"};
    }

    // Puts a signed extension into the host bundle; its program notes its starts under `name`.
    void offer(Behaviour behaviour, std::string name = {}) {
        if (name.empty()) name = behaviour == Behaviour::serves ? "serves" : "ends";
        const duskway::testing::TestBundle spec{
            std::string(duskway::ProviderStatusChannel::providerBundleIdentifier),
            "DuskwayProvider",
            {},
            duskway::testing::roleEntitlements(true, duskway::ProviderStatusChannel::teamIdentifier())};
        std::error_code ignored;
        fs::remove_all(layout_.source(), ignored);
        duskway::testing::writeTestBundle(layout_.source(), spec);
        writeExtension(layout_.source() / "Contents/MacOS/DuskwayProvider", behaviour, name);
        duskway::testing::signTestBundle(layout_.source(), spec, authority_.identity);
    }

    int run(const std::string& command) {
        message_.clear();
        return Helper::run({command}, layout_, real_, supervisor_, deadline(), message_);
    }
    fs::path installedExecutable() const { return layout_.installedCopy() / "Contents/MacOS/DuskwayProvider"; }

    platform::TestCertificateAuthority authority_ =
        platform::makeTestCertificateAuthority(duskway::ProviderStatusChannel::teamIdentifier());
    platform::SecurityFramework real_{platform::TrustStore({authority_.anchor})};
    Helper::Layout layout_;
    std::string message_;
};

// The unit's Restart=on-failure does not start the failed copy again behind
// the installer while it puts the packaged service back.
TEST_F(InstallerOnStandIn, AFailedFirstActivationLeavesThePackagedServiceEnabledAndRunning) {
    const fs::path packaged = scratch_.path() / "packaged/DuskwayProvider";
    installPackaged(packaged);
    offer(Behaviour::exitsAtOnce);
    EXPECT_EQ(run("activate"), Helper::statusFailed);
    EXPECT_EQ(message_,
              "the extension did not come up: it exited with status 1 before it reported ready (systemctl restart "
              "exited with status 1); the previous installation was put back as it was");
    EXPECT_FALSE(fs::exists(holdFile()));
    EXPECT_EQ(restart(), "on-failure\n");
    EXPECT_FALSE(fs::exists(layout_.installedCopy()));
    EXPECT_EQ(duskway::readFileText(supervisor_.unitPath()), SystemdExtensionSupervisor::unitText(packaged));
    EXPECT_EQ(systemctl({"is-enabled", "--quiet", unit}).first, 0);
    EXPECT_EQ(systemctl({"is-active", "--quiet", unit}).first, 0);
    EXPECT_EQ(runs("packaged"), 2);
    EXPECT_EQ(runs("ends"), 1);
}

TEST_F(InstallerOnStandIn, ACopyThatEndsAtOnceGivesWayToTheWorkingOne) {
    offer(Behaviour::serves);
    ASSERT_EQ(run("activate"), Helper::statusDone) << message_;
    EXPECT_EQ(duskway::readFileText(supervisor_.unitPath()),
              SystemdExtensionSupervisor::unitText(installedExecutable()));
    const std::string working = duskway::readFileText(installedExecutable());

    offer(Behaviour::exitsAtOnce);
    EXPECT_EQ(run("replace"), Helper::statusFailed);
    EXPECT_NE(message_.find("did not come up"), std::string::npos) << message_;
    EXPECT_EQ(duskway::readFileText(installedExecutable()), working);
    EXPECT_EQ(systemctl({"is-active", "--quiet", unit}).first, 0);
    EXPECT_EQ(runs("ends"), 1);
    EXPECT_EQ(runs("serves"), 2);  // started, then started again after the rollback

    EXPECT_FALSE(fs::exists(holdFile()));

    // The set-up made the service, so its deactivation removes it.
    EXPECT_EQ(run("deactivate"), Helper::statusDone) << message_;
    EXPECT_FALSE(fs::exists(supervisor_.unitPath()));
    EXPECT_FALSE(fs::exists(layout_.installedCopy()));
    EXPECT_EQ(systemctl({"is-active", "--quiet", unit}).first, 3);
}

// A set-up over the packaged service, and a replacement after it; the
// deactivation puts the packaged service back, enabled and running.
TEST_F(InstallerOnStandIn, DeactivationPutsBackThePackagedServiceTheSetUpReplaced) {
    const fs::path packaged = scratch_.path() / "packaged/DuskwayProvider";
    installPackaged(packaged);
    offer(Behaviour::serves);
    ASSERT_EQ(run("activate"), Helper::statusDone) << message_;
    offer(Behaviour::serves, "second");
    ASSERT_EQ(run("replace"), Helper::statusDone) << message_;
    EXPECT_EQ(runs("second"), 1);
    EXPECT_EQ(runs("packaged"), 1);

    ASSERT_EQ(run("deactivate"), Helper::statusDone) << message_;
    EXPECT_FALSE(fs::exists(layout_.installedCopy()));
    EXPECT_EQ(duskway::readFileText(supervisor_.unitPath()), SystemdExtensionSupervisor::unitText(packaged));
    EXPECT_EQ(systemctl({"is-enabled", "--quiet", unit}).first, 0);
    EXPECT_EQ(systemctl({"is-active", "--quiet", unit}).first, 0);
    EXPECT_EQ(runs("packaged"), 2);
    EXPECT_EQ(run("deactivate"), Helper::statusNotFound);
    EXPECT_EQ(systemctl({"is-active", "--quiet", unit}).first, 0);  // nothing of the installer's is left to remove

    // Once its program is gone, the packaged unit comes back enabled but not started.
    ASSERT_EQ(run("activate"), Helper::statusDone) << message_;
    fs::remove(packaged);
    ASSERT_EQ(run("deactivate"), Helper::statusDone) << message_;
    EXPECT_EQ(duskway::readFileText(supervisor_.unitPath()), SystemdExtensionSupervisor::unitText(packaged));
    EXPECT_EQ(systemctl({"is-enabled", "--quiet", unit}).first, 0);
    EXPECT_EQ(systemctl({"is-active", "--quiet", unit}).first, 3);
}

}  // namespace extension_service_supervisor_test

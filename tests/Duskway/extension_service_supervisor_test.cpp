// The systemd supervisor and the installer against scripts/lib/systemctl-standin,
// which reads its arguments as systemctl does (the verb first) and starts a
// Type=notify unit as systemd does: started once the main process sends READY=1,
// failed when it ends first.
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

namespace extension_service_supervisor_test {

namespace fs = std::filesystem;
using duskway::ExtensionInstallerHelper;
using duskway::SystemdExtensionSupervisor;
using Helper = ExtensionInstallerHelper;

const std::string unit(SystemdExtensionSupervisor::unitName);

// What an extension's executable does once started.
enum class Behaviour { serves, exitsAtOnce };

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
        if (behaviour == Behaviour::serves) {
            out << "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                << "s.connect(os.environ['NOTIFY_SOCKET'])\ns.send(b'READY=1')\n"
                << "signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))\ntime.sleep(120)\n";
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

    duskway::testing::TemporaryFolder scratch_{"service-supervisor"};
    fs::path root_;
    fs::path systemctl_;
    SystemdExtensionSupervisor supervisor_{scratch_.path() / "root", scratch_.path() / "systemctl"};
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

TEST_F(StandIn, ACopyThatEndsBeforeItServesHasNotStarted) {
    const fs::path executable = scratch_.path() / "installed/DuskwayProvider";
    writeExtension(executable, Behaviour::exitsAtOnce, "installed");
    const auto started = supervisor_.start(executable, deadline());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "systemctl restart exited with status 1");
    EXPECT_EQ(runs("installed"), 1);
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
    ASSERT_FALSE(supervisor_.start(broken, deadline()));
    ASSERT_TRUE(supervisor_.restore(*previous, deadline()));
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

    void offer(Behaviour behaviour) {
        const duskway::testing::TestBundle spec{
            std::string(duskway::ProviderStatusChannel::providerBundleIdentifier),
            "DuskwayProvider",
            {},
            duskway::testing::roleEntitlements(true, duskway::ProviderStatusChannel::teamIdentifier())};
        std::error_code ignored;
        fs::remove_all(layout_.source(), ignored);
        duskway::testing::writeTestBundle(layout_.source(), spec);
        writeExtension(layout_.source() / "Contents/MacOS/DuskwayProvider", behaviour,
                       behaviour == Behaviour::serves ? "serves" : "ends");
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

TEST_F(InstallerOnStandIn, AFailedFirstActivationLeavesThePackagedServiceEnabledAndRunning) {
    const fs::path packaged = scratch_.path() / "packaged/DuskwayProvider";
    installPackaged(packaged);
    offer(Behaviour::exitsAtOnce);
    EXPECT_EQ(run("activate"), Helper::statusFailed);
    EXPECT_EQ(message_,
              "the extension did not come up: systemctl restart exited with status 1; the previous installation was "
              "put back as it was");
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

    EXPECT_EQ(run("deactivate"), Helper::statusDone) << message_;
    EXPECT_FALSE(fs::exists(supervisor_.unitPath()));
    EXPECT_FALSE(fs::exists(layout_.installedCopy()));
    EXPECT_EQ(systemctl({"is-active", "--quiet", unit}).first, 3);
}

}  // namespace extension_service_supervisor_test

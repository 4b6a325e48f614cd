// The confined monitor's check of a genuine host, and of the same host once it has
// loaded a library of another user, with the host running from a file system of its
// own mount namespace: tmpfs, ext4, xfs, a btrfs subvolume and an overlayfs, mounted
// (from loop images where a device is needed) by a shell that then execs the host.
// The paths the kernel shows for the host exist only in the host's root, and on
// btrfs a mapping's device is not the one stat() gives. Needs root and the file
// systems' tools (scripts/setup installs them).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DuskwayProvider/PrivilegeMonitor.h"
#include "DuskwayProvider/PrivilegeSplit.h"
#include "Platform/Security/CodeSigningApi.h"
#include "tests/support/RunningFixture.h"
#include "tests/support/SignedBundles.h"
#include "tests/support/TemporaryFolder.h"

namespace monitor_file_systems_test {

namespace fs = std::filesystem;
using duskway::PeerVerdict;

constexpr const char* team = "AB12CD34EF";
const std::string requirement =
    "identifier \"io.example.fixture\" and anchor apple generic and certificate leaf[subject.OU] = \"AB12CD34EF\"";
const fs::path systemLibrary = "/lib/x86_64-linux-gnu/libdl.so.2";
constexpr uid_t otherUid = 65534;
constexpr int unconfined = 100;

// RootOperations::checkPeer's verdict on `pid`, made by a forked monitor confined as
// the service's is (its capabilities and its system-call allow-list).
std::optional<PeerVerdict> confinedVerdict(const platform::CodeSigningApi& api, pid_t pid, std::string& failure) {
    auto table = duskway::DNSRedirectTable::open(5353, 4242);
    if (!table) {
        failure = table.error();
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        duskway::RootOperations operations(requirement, api, std::move(*table));
        const duskway::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (!pidfd || !duskway::PrivilegeSplit::confineMonitor()) ::_exit(unconfined);
        // No exit handlers: the sanitizers' would need calls the allow-list lacks.
        ::_exit(static_cast<int>(operations.checkPeer(pidfd.get(), pid)));
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return std::nullopt;
    if (WIFSIGNALED(status)) failure = "the confined monitor was killed by signal " + std::to_string(WTERMSIG(status));
    if (!WIFEXITED(status) || WEXITSTATUS(status) == unconfined) {
        if (failure.empty()) failure = "the monitor could not be confined";
        return std::nullopt;
    }
    return static_cast<PeerVerdict>(WEXITSTATUS(status));
}

struct FileSystem {
    const char* name;
    const char* tool;  // the program that makes it, or nothing
    // Shell commands that mount it on $M (with $S for scratch files) and copy the
    // folder $C onto it; the host then runs from `hostRoot`, where $M is the mount.
    const char* mount;
    const char* hostRoot;
};

const FileSystem fileSystems[] = {
    {"tmpfs", nullptr, "mount -t tmpfs -o mode=0755 tmpfs \"$M\" && cp -a \"$C\"/. \"$M\"/", "$M"},
    {"ext4", "/usr/sbin/mkfs.ext4",
     "truncate -s 64M \"$S/image\" && mkfs.ext4 -q \"$S/image\" && mount -o loop \"$S/image\" \"$M\" && "
     "cp -a \"$C\"/. \"$M\"/",
     "$M"},
    {"xfs", "/usr/sbin/mkfs.xfs",
     "truncate -s 320M \"$S/image\" && mkfs.xfs -q \"$S/image\" && mount -o loop \"$S/image\" \"$M\" && "
     "cp -a \"$C\"/. \"$M\"/",
     "$M"},
    {"a btrfs subvolume", "/usr/sbin/mkfs.btrfs",
     "truncate -s 128M \"$S/image\" && mkfs.btrfs -q \"$S/image\" >/dev/null 2>&1 && "
     "mount -o loop \"$S/image\" \"$M\" && btrfs -q subvolume create \"$M/volume\" && "
     "cp -a \"$C\"/. \"$M/volume\"/",
     "$M/volume"},
    {"overlayfs", nullptr,
     "mkdir \"$S/lower\" \"$S/upper\" \"$S/work\" && cp -a \"$C\"/. \"$S/lower\"/ && "
     "mount -t overlay overlay -o \"lowerdir=$S/lower,upperdir=$S/upper,workdir=$S/work\" \"$M\"",
     "$M"},
};

TEST(MonitorFileSystems, AGenuineHostIsAdmittedFromEachAndALibraryOfAnotherUserRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounting file systems, and the monitor's rights";
    if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is missing (Debian package util-linux)";
    for (const auto& system : fileSystems) {
        if (system.tool && ::access(system.tool, X_OK) != 0) {
            GTEST_SKIP() << "cannot make " << system.name << ": " << system.tool
                         << " is missing (scripts/setup installs it)";
        }
    }
    duskway::testing::TemporaryFolder scratch("monitor-fs");
    const fs::path contents = scratch.path() / "contents";
    const duskway::testing::TestBundle spec{"io.example.fixture", "Fixture", DUSKWAY_RUNNING_FIXTURE, {}};
    const auto authority = platform::makeTestCertificateAuthority(team);
    duskway::testing::writeTestBundle(contents / "Fixture.app", spec);
    duskway::testing::signTestBundle(contents / "Fixture.app", spec, authority.identity);
    fs::create_directories(contents / "lib");
    fs::copy_file(systemLibrary, contents / "lib/libroot.so");
    fs::copy_file(systemLibrary, contents / "lib/libother.so");
    ASSERT_EQ(::chown((contents / "lib/libother.so").c_str(), otherUid, otherUid), 0);

    int index = 0;
    for (const auto& system : fileSystems) {
        SCOPED_TRACE(system.name);
        const fs::path folder = scratch.path() / std::to_string(index++);
        fs::create_directories(folder / "mount");
        const std::string mountPoint = (folder / "mount").string();
        const std::string script = "set -e; M=" + mountPoint + " S=" + folder.string() + " C=" + contents.string() +
                                   "; " + system.mount + "; exec \"$@\"";
        const std::string root = std::string(system.hostRoot).replace(0, 2, mountPoint);
        duskway::testing::RunningFixture host(
            root + "/Fixture.app/Contents/MacOS/Fixture", {platform::toHex(authority.anchor), requirement}, {},
            {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh"});
        ASSERT_GT(host.pid(), 0);
        ASSERT_EQ(host.check(), platform::errSecSuccess) << "the host's own check, in its own mount namespace";
        const platform::SecurityFramework api{platform::TrustStore({authority.anchor})};
        std::string failure;
        EXPECT_EQ(confinedVerdict(api, host.pid(), failure), PeerVerdict::satisfied) << failure;
        // A library of root's from the same file system, found in the host's root.
        ASSERT_EQ(host.load(root + "/lib/libroot.so"), true);
        EXPECT_EQ(confinedVerdict(api, host.pid(), failure), PeerVerdict::satisfied) << failure;
        ASSERT_EQ(host.load(root + "/lib/libother.so"), true);
        EXPECT_EQ(confinedVerdict(api, host.pid(), failure), PeerVerdict::loading) << failure;
    }
}

}  // namespace monitor_file_systems_test

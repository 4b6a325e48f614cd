// What a peer runs besides its executable, read from the kernel's view of real
// processes: a loader override in its environment, or code mapped from a file that
// someone other than root could have written, refuses it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "Platform/XPC/XPCPeerCheck.h"
#include "tests/support/ExecutedProcess.h"
#include "tests/support/TemporaryFolder.h"

namespace xpc_peer_loading_test {

namespace fs = std::filesystem;
using platform::PeerCheckFailure;

// A small library of the system's, whose copies the tests load.
const fs::path systemLibrary = "/lib/x86_64-linux-gnu/libdl.so.2";
// Used only as the owner of a copied file, to stand for someone other than root.
constexpr uid_t otherUid = 65534;

// A child that runs until the test ends it.
class Child {
public:
    // A fork of this test that has loaded `library` and then waits.
    static Child loading(const fs::path& library, const std::function<void()>& afterLoad = {}) {
        // The child reports through this pipe once the library is loaded, so the parent never
        // examines it too early.
        int ready[2];
        if (::pipe(ready) != 0) return {};
        Child child;
        child.pid_ = ::fork();
        if (child.pid_ == 0) {
            ::close(ready[0]);
            // The library is not closed again, so its code stays mapped while the parent looks.
            const bool loaded = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr;
            // Runs before the report is sent, so that a file to be removed is already gone when
            // loading returns.
            if (loaded && afterLoad) afterLoad();
            [[maybe_unused]] const auto written = ::write(ready[1], loaded ? "y" : "n", 1);
            // The child must not return from here, or it would go on running the tests as a second
            // copy of the parent.
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char answer = 0;
        // The parent has closed its own writing end, so a child that dies early gives end of file,
        // not an endless wait. After any failure the child is ended and pid() is -1, which the
        // callers' ASSERT_GT catches.
        if (child.pid_ < 0 || ::read(ready[0], &answer, 1) != 1 || answer != 'y') child.end();
        ::close(ready[0]);
        return child;
    }

    Child() = default;
    // The source is left with -1, so its destructor does not kill the process that now belongs to
    // the new object. Declaring a move also rules out copies, so a process has one owner.
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    ~Child() { end(); }

    pid_t pid() const { return pid_; }

    void end() {
        // Needed for more than tidiness: kill with -1 would signal every process this user may
        // signal, and with 0 the test's own process group.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // Once reaped, the number may be given to another process, so a second call must not use
        // it.
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// No value means that the peer passed, which lets the tables state the expected outcome in a
// single field.
std::optional<PeerCheckFailure> refusal(pid_t pid) {
    auto checked = platform::checkPeerLoading(pid);
    if (checked) return std::nullopt;
    return checked.error();
}

TEST(PeerLoading, ALoaderOverrideInThePeersEnvironmentRefusesIt) {
    // A variable's whole name counts: LD_PRELOADED is another variable, and X merely has
    // LD_PRELOAD in its value. For LD_AUDIT being present is enough, even with an empty value.
    const struct {
        const char* name;
        std::vector<std::string> environment;
        std::optional<PeerCheckFailure> expected;
    } cases[] = {
        {"a plain environment", {"PATH=/usr/bin", "LD_PRELOADED=1", "X=LD_PRELOAD=1"}, std::nullopt},
        // A settings back end is picked among the system's modules by name: no file of the user's.
        {"a settings back end", {"GSETTINGS_BACKEND=memory", "NO_AT_BRIDGE=1"}, std::nullopt},
        {"GTK modules", {"GTK_MODULES=/home/user/evil.so"}, PeerCheckFailure::environment},
        {"GIO modules", {"GIO_EXTRA_MODULES=/home/user/gio"}, PeerCheckFailure::environment},
        {"character-set converters", {"GCONV_PATH=/home/user/gconv"}, PeerCheckFailure::environment},
        // A library root installed: only the variable refuses it.
        {"LD_PRELOAD", {"PATH=/usr/bin", "LD_PRELOAD=" + systemLibrary.string()}, PeerCheckFailure::environment},
        {"an empty LD_AUDIT", {"LD_AUDIT="}, PeerCheckFailure::environment},
        {"LD_LIBRARY_PATH", {"LD_LIBRARY_PATH=/nonexistent"}, PeerCheckFailure::environment},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A program is executed for each case because the kernel shows the environment a process
        // was started with; setenv in a fork of this test need not appear there.
        auto child = duskway::testing::ExecutedProcess::start("/bin/sleep", {"60"}, c.environment);
        ASSERT_GT(child.pid(), 0);
        EXPECT_EQ(refusal(child.pid()), c.expected);
    }
}

TEST(PeerLoading, CodeMappedFromAFileOthersCouldWriteRefusesThePeer) {
    duskway::testing::TemporaryFolder scratch("loading");
    // Only root can make files that belong to root or give them to another user. Without root just
    // the row with the 0777 folder runs, and the others are reported as skipped.
    const bool root = ::geteuid() == 0;
    const struct {
        const char* name;
        bool needsRoot;
        mode_t folderMode;
        std::function<void(const fs::path&)> arrange;
        std::function<void(const fs::path&)> afterLoad;
        std::optional<PeerCheckFailure> expected;
    } cases[] = {
        {"a root-owned copy in root's folder", true, 0755, [](const fs::path&) {}, {}, std::nullopt},
        {"a copy in a folder everyone may write",
         false,
         0777,
         [](const fs::path&) {},
         {},
         PeerCheckFailure::loadedCode},
        {"a copy of another user",
         true,
         0755,
         [](const fs::path& file) { ASSERT_EQ(::chown(file.c_str(), otherUid, otherUid), 0); },
         {},
         PeerCheckFailure::loadedCode},
        {"a copy removed after it was loaded", true, 0755, [](const fs::path&) {},
         [](const fs::path& file) { ::unlink(file.c_str()); }, PeerCheckFailure::loadedCode},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) {
            std::printf("skipped \"%s\": needs root\n", c.name);
            continue;
        }
        // Each case that runs gets a folder of its own, so one row's mode or owner cannot affect
        // the next.
        const fs::path folder = scratch.path() / std::to_string(index++);
        fs::create_directory(folder);
        // Set explicitly because the umask would take bits away from the mode of a newly created
        // folder.
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        const fs::path copy = folder / "libcopy.so";
        fs::copy_file(systemLibrary, copy);
        // Comes before the load, so the file already has its final owner when it is mapped.
        c.arrange(copy);
        // The wrapper is built only for a row that has a step after loading. A lambda around an
        // empty function would count as set, and calling it in the child would throw.
        auto child = Child::loading(copy, c.afterLoad ? [&] { c.afterLoad(copy); } : std::function<void()>());
        ASSERT_GT(child.pid(), 0);
        EXPECT_EQ(refusal(child.pid()), c.expected);
    }
}

TEST(PeerLoading, AProcessThatIsGoneIsRefused) {
    auto child = duskway::testing::ExecutedProcess::start("/bin/sleep", {"60"}, {});
    const pid_t pid = child.pid();
    child.end();
    // A process whose environment cannot be read must not pass as one without overrides. That the
    // error is environment and not loadedCode also pins which check reports it.
    EXPECT_EQ(refusal(pid), PeerCheckFailure::environment);
}

}  // namespace xpc_peer_loading_test

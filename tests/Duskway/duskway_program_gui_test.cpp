// The whole menu-bar program as a user runs it on a desktop with a panel tray:
// its icon appears in the tray, a second launch ends at once and brings the
// running instance's Preferences window forward, and a quit confirmed in the
// alert a signal raises ends it with status 0. Neither launch may have GTK, GDK
// or GLib warn or complain on standard error. No extension runs: the program
// has an empty /run of its own, so nothing listens on the status socket, and no
// preference is saved.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Duskway/DuskwayApp.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/PropertyValue.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Tor/TorClient.h"
#include "tests/Duskway/HostProgramRun.h"
#include "tests/PlatformAppKit/GtkTestDesktop.h"

namespace duskway::testing {
namespace duskway_program_gui_test {

namespace fs = std::filesystem;

fs::path program() { return fs::path(DUSKWAY_HOST_APP) / "Contents/MacOS/Duskway"; }
// The status icon's window is of the application's id; the others of the program's class.
constexpr const char* trayIconClass = "io.ombrix.duskway";
constexpr const char* windowClass = "Duskway";
constexpr const char* preferencesTitle = "Duskway — Preferences";

// The lines in which GTK, GDK or GLib (GIO among it) warns or complains.
std::vector<std::string> toolkitComplaints(const std::string& text) {
    static const std::regex complaint(R"((Gtk|Gdk|GLib)(-[A-Za-z]+)*-(WARNING|CRITICAL) \*\*)");
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, complaint)) found.push_back(line);
    }
    return found;
}

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The program started in the background in a mount namespace whose /run is
// empty (as HostProgramRun's emptyRun), its output going to files. The loop
// notices its end; one still running when the test ends is killed.
class BackgroundProgram {
public:
    BackgroundProgram(const fs::path& folder, std::vector<std::string> environment)
        : out_(folder / "first.stdout"), err_(folder / "first.stderr") {
        auto argv = emptyRunCommand();
        argv.push_back(program().string());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        auto args = pointers(argv);
        auto env = pointers(environment);
        const int spawned = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            pid_ = -1;
            return;
        }
        static constexpr auto ended = [](GPid, gint status, gpointer self) {
            auto& running = *static_cast<BackgroundProgram*>(self);
            running.exited_ = true;
            running.status_ = status;
            running.watch_ = 0;
        };
        watch_ = g_child_watch_add(pid_, ended, this);
    }
    ~BackgroundProgram() {
        if (watch_ != 0) g_source_remove(watch_);
        if (pid_ > 0 && !exited_) {
            // A killed process ends without waiting for anything, so it is reaped at once.
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    pid_t pid() const { return pid_; }
    bool exited() const { return exited_; }
    // The wait status, once exited.
    int status() const { return status_; }
    std::string standardError() const { return readAll(err_); }

private:
    static std::vector<char*> pointers(std::vector<std::string>& texts) {
        std::vector<char*> result;
        for (auto& text : texts) result.push_back(text.data());
        result.push_back(nullptr);
        return result;
    }

    fs::path out_;
    fs::path err_;
    pid_t pid_ = -1;
    guint watch_ = 0;
    bool exited_ = false;
    int status_ = -1;
};

class DuskwayProgramGuiTest : public GtkTestDesktop {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the preference store trusts only root-owned files";
        GtkTestDesktop::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        folder_ = *torclient::TemporaryFolder::create("duskway-program-gui");
        const fs::path home = folder_->path() / "home";
        const fs::path runtime = folder_->path() / "runtime";
        const fs::path system = folder_->path() / "system";
        fs::create_directories(home / ".config");
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        fs::create_directory(system);
        fs::permissions(system, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
        // The extension of this build counts as set up, as after the user approved it.
        const auto build = platform::Bundle::forExecutable(program()).version();
        ASSERT_TRUE(build) << "no CFBundleVersion in " << DUSKWAY_HOST_APP;
        platform::UserDefaults defaults(home / ".config" / "io.ombrix.duskway.json");
        ASSERT_TRUE(defaults.set(DuskwayApp::approvedBuildKey, platform::PropertyValue(*build)));
        environment_ = {"HOME=" + home.string(),
                        "XDG_CONFIG_HOME=" + (home / ".config").string(),
                        "XDG_RUNTIME_DIR=" + runtime.string(),
                        "DUSKWAY_SYSTEM_ROOT=" + system.string(),
                        "PATH=/usr/bin:/bin",
                        "LANG=C.UTF-8",
                        "NO_AT_BRIDGE=1",
                        "GSETTINGS_BACKEND=memory"};
        // The display, the session bus and the sanitizers' settings are the test's own.
        for (const char* name :
             {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) environment_.push_back(std::string(name) + "=" + value);
        }
        // Fontconfig's cache lives as long as the process, in the program as in
        // this test (GtkTestDesktop): the leak checker is told so.
        const fs::path suppressions = folder_->path() / "leaks.supp";
        std::ofstream(suppressions) << "leak:libfontconfig.so\n";
        environment_.push_back("LSAN_OPTIONS=suppressions=" + suppressions.string());
    }

    // The first shown window of the class with this title, if any.
    static std::optional<ScreenWindow> shownWindow(const char* ofClass, const std::string& title) {
        for (const auto& window : shownWindowsOfClass(ofClass)) {
            if (window.title == title) return window;
        }
        return std::nullopt;
    }

    std::shared_ptr<torclient::TemporaryFolder> folder_;
    std::vector<std::string> environment_;
};

TEST_F(DuskwayProgramGuiTest, StartsInTheTrayReopensOnASecondLaunchAndQuitsQuietly) {
    ASSERT_TRUE(startTray());
    BackgroundProgram first(folder_->path(), environment_);
    ASSERT_GT(first.pid(), 0) << "cannot start " << program();
    ASSERT_TRUE(runUntil([&] { return first.exited() || !shownWindowsOfClass(trayIconClass).empty(); }, 30.0))
        << "no icon in the tray; standard error:\n"
        << first.standardError();
    ASSERT_FALSE(first.exited()) << "the program ended; standard error:\n" << first.standardError();

    // A second launch asks the running instance over the bus and ends at once.
    HostProgramOptions options;
    options.environment = environment_;
    options.emptyRun = true;
    const auto second = runHostProgram(program(), {}, options);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->exitStatus, 0) << second->standardError;
    EXPECT_EQ(toolkitComplaints(second->standardError), std::vector<std::string>{}) << second->standardError;
    EXPECT_TRUE(runUntil([&] { return shownWindow(windowClass, preferencesTitle).has_value(); }, 10.0))
        << "the running instance did not bring its Preferences window forward";

    // Asked to quit, it asks first: the alert (a window without a title) is
    // answered with its first button, "Disable and Quit", on the left of its
    // bottom row. With no preference saved and no extension, the quit completes.
    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    std::optional<ScreenWindow> alert;
    ASSERT_TRUE(runUntil([&] { return (alert = shownWindow(windowClass, "")).has_value(); }, 10.0))
        << "no quit alert; standard error:\n"
        << first.standardError();
    settle();
    clickAt(alert->x + alert->width / 4, alert->y + alert->height - 18);
    EXPECT_TRUE(runUntil([&] { return first.exited(); }, 30.0)) << "the program did not quit";
    EXPECT_TRUE(first.exited() && WIFEXITED(first.status()) && WEXITSTATUS(first.status()) == 0)
        << "wait status " << first.status() << "; standard error:\n"
        << first.standardError();
    EXPECT_EQ(toolkitComplaints(first.standardError()), std::vector<std::string>{}) << first.standardError();
}

}  // namespace duskway_program_gui_test
}  // namespace duskway::testing

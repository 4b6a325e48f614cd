// The host's updater on a double of the updater controller, in a headless
// desktop: its two menu items, the consent alert, checks only while the host
// allows them, and every installation refused.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Duskway/HostUpdater.h"
#include "Platform/Log/Log.h"
#include "Platform/Tor/TorClient.h"
#include "Platform/Updater/StandardUpdaterController.h"
#include "Shared/ProviderStatusActivation.h"
#include "tests/Duskway/FakeUpdaterController.h"
#include "tests/support/HeadlessDesktop.h"
#include "tests/support/TestPolling.h"

namespace duskway {
namespace host_updater_test {

namespace fs = std::filesystem;
using platform::NSControlStateValue;
using platform::UpdateCheckKind;

// Both titles come from HostUpdater, so rewording an item leaves these tests passing. The consent
// title below is spelled out, so rewording the alert makes them fail.
const std::string check{HostUpdater::checkTitle};
const std::string automatic{HostUpdater::automaticTitle};
const std::string consent = "Allow automatic update checks?";

// A loopback port nothing listens on.
std::uint16_t closedPort() {
    // The kernel picks the port: the address starts zeroed, so sin_port is 0 and bind assigns a
    // free one, which getsockname reads back. The socket never listens and is closed before the
    // number is returned.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);
    // The socket API keeps the port in network byte order, while the caller writes it into a URL
    // as a decimal number.
    return ntohs(address.sin_port);
}

// Each test gets a fresh desktop, defaults file and menu, but no updater until it launches one.
// The updater takes its environment from the other fields, so they have to exist before it does
// and outlive it.
class HostUpdaterTest : public ::testing::Test {
protected:
    // The updater of a host running from `bundle`, its items in `menu`.
    void launch(const fs::path& bundle) {
        // The lambda reads the fixture's field each time it is asked, so a test can change
        // mayCheck after the launch and the running updater sees the new answer.
        updater = std::make_unique<HostUpdater>(
            [this] { return mayCheck; },
            HostUpdater::Environment{desktop.toolkit, defaults, bundle, controllers.factory()});
        updater->addItems(*menu);
    }
    void launchInstalled() { launch(ProviderStatusActivation::installedHostLocation()); }

    // Refers to the double the factory made last, so a launch has to come first.
    testing::FakeUpdaterController& controller() { return controllers.last(); }
    platform::HeadlessMenuItem& item(const std::string& title) { return platform::headless(*menu).item(title); }
    // The user chooses the item, and the loop runs its action.
    bool choose(const std::string& title) {
        // Performing an item only posts its action; without the loop run below, nothing would have
        // happened yet when the test looks. The result tells whether the item could be chosen, not
        // whether the action succeeded: a disabled item gives false, a refused check still gives
        // true.
        const bool performed = item(title).perform();
        desktop.loop.runUntilIdle();
        return performed;
    }

    duskway::testing::HeadlessDesktop desktop;
    // Declared before the defaults, whose path lies inside this folder. A new folder for each test
    // keeps a saved setting from reaching the next one.
    std::shared_ptr<torclient::TemporaryFolder> temporary = *torclient::TemporaryFolder::create("duskway-updater");
    platform::UserDefaults defaults{temporary->path() / "defaults.json"};
    testing::FakeUpdaterControllers controllers;
    std::shared_ptr<platform::NSMenu> menu = desktop.toolkit.makeMenu("Duskway");
    bool mayCheck = true;
    // Declared last and so destroyed first, while the menu, controllers, defaults and desktop it
    // was built on are still there.
    std::unique_ptr<HostUpdater> updater;
};

TEST_F(HostUpdaterTest, InstalledHostStartsTheUpdaterAndTheCheckItemFollowsIt) {
    launchInstalled();
    EXPECT_EQ(controllers.made(), 1);
    // The controller is made unstarted and then started by one explicit call. That gap is what
    // lets a host in another place hold a controller it never starts.
    EXPECT_FALSE(controllers.lastStartingFlag());
    EXPECT_EQ(platform::headless(*menu).visibleTitles(), (std::vector<std::string>{check, automatic}));
    EXPECT_EQ(controller().startCalls(), 1);
    EXPECT_TRUE(item(check).isEnabled());
    EXPECT_TRUE(item(automatic).isEnabled());
    EXPECT_EQ(item(automatic).state(), NSControlStateValue::off);

    // The item has to follow the controller at once: the loop is not run between the change and
    // the expectation.
    controller().setCanCheck(false);  // a check runs
    EXPECT_FALSE(item(check).isEnabled());
    controller().setCanCheck(true);
    EXPECT_TRUE(item(check).isEnabled());

    EXPECT_TRUE(choose(check));
    EXPECT_EQ(controller().requests(), 1);
}

// No feed or no key: no check could ever run, so neither item offers one.
TEST_F(HostUpdaterTest, AFailedStartLeavesBothItemsDisabled) {
    // Built by hand instead of through launch(), because the start result must be planted after
    // the controller is made and before the updater starts it. Once launch() returns, the start
    // has already happened.
    updater = std::make_unique<HostUpdater>(
        [] { return true; },
        HostUpdater::Environment{desktop.toolkit, defaults, ProviderStatusActivation::installedHostLocation(),
                                 [this](bool starting, platform::UpdaterDelegate& delegate) {
                                     auto made = controllers.factory()(starting, delegate);
                                     // The new double is the last one made, so this reaches the
                                     // controller about to be returned.
                                     controllers.last().setStartResult(platform::NSError{"Feed", 9, "no feed"});
                                     return made;
                                 }});
    updater->addItems(*menu);
    // One start was tried and failed; it is not repeated when the items are added.
    EXPECT_EQ(controller().startCalls(), 1);
    EXPECT_FALSE(item(check).isEnabled());
    EXPECT_FALSE(item(automatic).isEnabled());
}

// One place a host may run from that is not the installed location. The name becomes the test's
// suffix, so it may hold only characters GoogleTest allows there.
struct Location {
    const char* name;
    const char* path;
};
// GoogleTest finds this by argument-dependent lookup and prints the path for a failing case
// instead of the struct's raw bytes.
void PrintTo(const Location& location, std::ostream* os) { *os << location.path; }

class HostUpdaterElsewhere : public HostUpdaterTest, public ::testing::WithParamInterface<Location> {};

// Disabled items alone would not prove much, so the check is also tried from the menu, by a direct
// call and as a background check from the controller. None of the three may count as a request.
TEST_P(HostUpdaterElsewhere, NeverStartsAndNeverChecks) {
    launch(GetParam().path);
    EXPECT_EQ(controller().startCalls(), 0);
    EXPECT_FALSE(item(check).isEnabled());
    EXPECT_FALSE(item(automatic).isEnabled());
    EXPECT_FALSE(choose(check));
    // Reached some other way, the action still reaches no feed.
    updater->check();
    controller().runCheck(UpdateCheckKind::background);
    EXPECT_EQ(controller().requests(), 0);
    EXPECT_FALSE(item(check).isEnabled());
}

// Near misses as well as plain other folders: a path that goes on below the bundle, one without
// the extension, one with another application's name, and an empty path. Each has to count as
// elsewhere.
INSTANTIATE_TEST_SUITE_P(HostUpdater, HostUpdaterElsewhere,
                         ::testing::Values(Location{"Desktop", "/home/user/Desktop/Duskway.app"},
                                           Location{"DiskImage", "/media/Duskway/Duskway.app"},
                                           Location{"InsideTheBundle", "/opt/duskway/Duskway.app/Contents"},
                                           Location{"WithoutExtension", "/opt/duskway/Duskway"},
                                           Location{"AnotherApplication", "/opt/duskway/Other.app"},
                                           Location{"Unknown", ""}),
                         [](const auto& test) { return std::string(test.param.name); });

// For an installed path X the bundle given here is X/Contents/.., a different string for the same
// folder. A plain string comparison would take this host for one running elsewhere.
TEST_F(HostUpdaterTest, TheRequiredLocationIsComparedStandardized) {
    launch(ProviderStatusActivation::installedHostLocation() / "Contents" / "..");
    EXPECT_EQ(controller().startCalls(), 1);
}

TEST_F(HostUpdaterTest, TurningAutomaticChecksOnAsksFirst) {
    launchInstalled();
    // The answer is planted before the choice, because the alert comes up and is answered while
    // choose() runs the loop.
    desktop.toolkit.alerts().expect(consent, "Cancel");
    // True even though the user cancels: the item was enabled and its action ran. That the setting
    // stayed off shows only in the two expectations below.
    EXPECT_TRUE(choose(automatic));
    EXPECT_FALSE(controller().updater().automaticallyChecksForUpdates());
    EXPECT_EQ(item(automatic).state(), NSControlStateValue::off);

    desktop.toolkit.alerts().expect(consent, "Allow Checks");
    EXPECT_TRUE(choose(automatic));
    EXPECT_TRUE(controller().updater().automaticallyChecksForUpdates());
    EXPECT_EQ(item(automatic).state(), NSControlStateValue::on);

    // Turning them off asks nothing: an unexpected alert would fail the test.
    EXPECT_TRUE(choose(automatic));
    EXPECT_FALSE(controller().updater().automaticallyChecksForUpdates());
    EXPECT_EQ(item(automatic).state(), NSControlStateValue::off);

    const auto& shown = desktop.toolkit.alerts().shownAlerts();
    // Three choices, two alerts: cancelled, allowed, and the silent switch back off.
    ASSERT_EQ(shown.size(), 2u);
    // The whole text is pinned, since it is what the user consents to: direct requests outside
    // Tor, and an announcement without an installation. A change in wording has to be made here
    // too.
    EXPECT_EQ(shown[0].informativeText,
              "Duskway will contact its update server directly, over https (or http to this computer's loopback "
              "address). These requests are not routed through Tor. A check only announces an update: this build "
              "downloads and installs nothing, and DNS interception is left as it is. To update, disable Duskway and "
              "reinstall it from the signed release archive.");
    EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Allow Checks", "Cancel"}));
}

// A setting the defaults do not take: the item keeps showing what is saved,
// and an alert says that nothing changed and why.
TEST_F(HostUpdaterTest, ASettingThatIsNotSavedLeavesTheItemAsItWasAndSaysSo) {
    launchInstalled();
    // The failure stays in place until it is cleared with nullopt, so it applies to each attempt
    // to save in between.
    controller().setSaveFailure(platform::NSError{"UpdaterErrorDomain", 10, "The setting could not be saved: why."});
    desktop.toolkit.alerts().expect(consent, "Allow Checks");
    // Two alerts from one choice, in this order: the user first allows the checks, then learns
    // that the setting was not saved.
    desktop.toolkit.alerts().expect("Automatic update checks not changed", "OK");
    EXPECT_TRUE(choose(automatic));
    EXPECT_FALSE(controller().updater().automaticallyChecksForUpdates());
    EXPECT_EQ(item(automatic).state(), NSControlStateValue::off);
    const auto& shown = desktop.toolkit.alerts().shownAlerts();
    ASSERT_EQ(shown.size(), 2u);
    // The text joins the error's own description to a sentence about the state that remains, here
    // off.
    EXPECT_EQ(shown[1].informativeText, "The setting could not be saved: why. Automatic update checks stay off.");

    // Now the other direction. The setting is first saved as on, then switching it off fails,
    // which asks for no consent and shows just the one alert.
    controller().setSaveFailure(std::nullopt);
    desktop.toolkit.alerts().expect(consent, "Allow Checks");
    EXPECT_TRUE(choose(automatic));
    EXPECT_EQ(item(automatic).state(), NSControlStateValue::on);
    controller().setSaveFailure(platform::NSError{"UpdaterErrorDomain", 10, "The setting could not be saved: why."});
    desktop.toolkit.alerts().expect("Automatic update checks not changed", "OK");
    EXPECT_TRUE(choose(automatic));
    EXPECT_EQ(item(automatic).state(), NSControlStateValue::on);
    // The list keeps growing over the test, so the newest alert is read from its end; by now it is
    // the fourth.
    EXPECT_EQ(desktop.toolkit.alerts().shownAlerts().back().informativeText,
              "The setting could not be saved: why. Automatic update checks stay on.");
}

TEST_F(HostUpdaterTest, TheAutomaticItemShowsTheSettingAtLaunch) {
    auto factory = controllers.factory();
    updater = std::make_unique<HostUpdater>(
        [] { return true; },
        HostUpdater::Environment{desktop.toolkit, defaults, ProviderStatusActivation::installedHostLocation(),
                                 [&](bool starting, platform::UpdaterDelegate& delegate) {
                                     // The setting is switched on before the updater receives the
                                     // controller, as if saved in an earlier run. The item must
                                     // then show it without any choice or alert.
                                     auto made = factory(starting, delegate);
                                     EXPECT_TRUE(made->updater().setAutomaticallyChecksForUpdates(true));
                                     return made;
                                 }});
    updater->addItems(*menu);
    EXPECT_EQ(item(automatic).state(), NSControlStateValue::on);
}

TEST_F(HostUpdaterTest, ABusyHostRefusesEveryCheckBeforeAnyRequest) {
    launchInstalled();
    mayCheck = false;
    // A busy host does not disable the item, so choosing it succeeds. The refusal comes later,
    // when the controller asks whether it may check.
    EXPECT_TRUE(choose(check));
    controller().runCheck(UpdateCheckKind::background);
    EXPECT_EQ(controller().requests(), 0);
    // One outcome for the user's check and one for the background check; both must carry the same
    // refusal.
    ASSERT_EQ(controller().outcomes().size(), 2u);
    for (const auto& outcome : controller().outcomes()) {
        ASSERT_TRUE(outcome.refusal);
        // Comparing with the error HostUpdater builds would not notice a change to that error
        // itself, so domain, code and text are spelled out as well.
        EXPECT_EQ(*outcome.refusal, HostUpdater::error(HostUpdater::ErrorCode::busy));
        EXPECT_EQ(outcome.refusal->domain, "io.ombrix.duskway.update");
        EXPECT_EQ(outcome.refusal->code, 1);
        EXPECT_EQ(outcome.refusal->localizedDescription,
                  "Finish the current DNS or extension operation before checking for updates.");
    }
    // The same updater goes on working: the earlier refusals leave nothing behind that blocks the
    // next check.
    mayCheck = true;
    EXPECT_TRUE(choose(check));
    EXPECT_EQ(controller().requests(), 1);
}

TEST_F(HostUpdaterTest, ANewerItemIsRefusedAndNothingIsInstalled) {
    launchInstalled();
    // With a newer item planted, the checks are allowed and find something, so the refusal under
    // test comes at the later step of going ahead with it.
    controller().setNewerItem(platform::UpdateItem{"2.0.0", "2.0", "notes"});
    EXPECT_TRUE(choose(check));
    controller().runCheck(UpdateCheckKind::background);
    ASSERT_EQ(controller().outcomes().size(), 2u);
    for (const auto& outcome : controller().outcomes()) {
        // Both must hold: the item was announced, and going ahead with it failed.
        ASSERT_TRUE(outcome.offered);
        ASSERT_TRUE(outcome.proceedError);
        EXPECT_EQ(outcome.proceedError->domain, "io.ombrix.duskway.update");
        EXPECT_EQ(outcome.proceedError->code, 3);
        EXPECT_NE(outcome.proceedError->localizedDescription.find("signed release archive"), std::string::npos);
    }
    // The refusal comes before any installation is announced to the delegate, so neither the flag
    // nor the saved build may change.
    EXPECT_FALSE(updater->installing());
    EXPECT_FALSE(defaults.string(HostUpdater::pendingBuildKey));
}

// A version as the controller might report it, and whether it may be written to the defaults as
// the pending build.
struct PendingCase {
    const char* name;
    std::string version;
    bool stored;
};

void PrintTo(const PendingCase& c, std::ostream* os) { *os << c.name; }

class HostUpdaterPending : public HostUpdaterTest, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(HostUpdaterPending, WillInstallRecordsOnlyAWellFormedBuild) {
    launchInstalled();
    auto& delegate = controller().delegate();
    // The delegate is called directly, because a check never gets this far: going ahead with an
    // item is refused first.
    delegate.willInstallUpdate(platform::UpdateItem{GetParam().version, "shown", ""});
    // True for a malformed version as well. Only saving the build depends on its form.
    EXPECT_TRUE(updater->installing());
    const auto pending = defaults.string(HostUpdater::pendingBuildKey);
    if (GetParam().stored) {
        EXPECT_EQ(pending, GetParam().version);
    } else {
        EXPECT_FALSE(pending);
    }
    // An abort must clear the flag, or the host would go on reporting an installation that has
    // ended.
    delegate.didAbort(platform::NSError{"FakeUpdater", 2, "aborted"});
    EXPECT_FALSE(updater->installing());
}

// One accepted form beside an empty text, path separators, a space, and a text of 65 characters,
// which is already too long.
INSTANTIATE_TEST_SUITE_P(HostUpdater, HostUpdaterPending,
                         ::testing::Values(PendingCase{"Build", "1.4.2", true}, PendingCase{"Empty", "", false},
                                           PendingCase{"Separator", "1.4/../../x", false},
                                           PendingCase{"Space", "1.4 beta", false},
                                           PendingCase{"TooLong", std::string(65, '1'), false}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(HostUpdaterTest, AMenuChoiceAfterTheUpdaterIsGoneDoesNothing) {
    launchInstalled();
    ASSERT_TRUE(item(check).perform());  // posted, not yet run
    auto keep = platform::headless(*menu).items();
    // The action is still queued when its updater is destroyed. Running it must not touch the
    // freed object; there is nothing to compare, so the test passes by getting to its end.
    updater.reset();
    desktop.loop.runUntilIdle();
}

// With the real controller: automatic checks allowed, a day passes. Only the
// installed host checks; the feed's address is a closed loopback port, so a
// check shows up as a failed one in the log.
class HostUpdaterStandard : public HostUpdaterTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HostUpdaterStandard, OnlyTheInstalledHostChecksAutomatically) {
    const bool installed = GetParam();
    platform::UpdaterConfiguration configuration;
    configuration.feedURL = "http://127.0.0.1:" + std::to_string(closedPort()) + "/feed.json";
    // The configuration needs a key, but any fresh one will do: no feed is ever served, so nothing
    // gets verified with it.
    configuration.feedKey = platform::generateKeyPair().publicKey;
    configuration.runningVersion = "1.0.0";
    // Created before the updater, so messages from its start are captured too.
    platform::LogCapture log;
    updater = std::make_unique<HostUpdater>(
        [] { return true; },
        HostUpdater::Environment{
            desktop.toolkit, defaults,
            installed ? ProviderStatusActivation::installedHostLocation() : fs::path("/home/user/Duskway.app"),
            platform::StandardUpdaterController::factory(desktop.loop, desktop.toolkit, defaults, configuration)});
    updater->addItems(*menu);
    EXPECT_EQ(item(check).isEnabled(), installed);
    desktop.toolkit.alerts().expect(consent, "Allow Checks");
    // Called directly, since elsewhere the menu item is disabled and could not be chosen.
    updater->toggleChecks();
    // Moves the loop's clock instead of waiting, which makes the first automatic check due.
    desktop.loop.advance(platform::StandardUpdaterController::firstAutomaticCheckDelay);
    auto failedChecks = [&] {
        std::size_t count = 0;
        // The comparison adds 1 for each matching message and 0 for the rest.
        for (const auto& message : log.messages("Updater")) count += message.find("check failed") != std::string::npos;
        return count;
    };
    if (installed) {
        // The connection attempt may need real time to fail, so the loop is run again on each
        // poll, for up to 20 seconds. Exactly one failure is expected; a second would mean an
        // extra check.
        EXPECT_TRUE(duskway::test::eventually(
            [&] {
                desktop.loop.runUntilIdle();
                return failedChecks() == 1;
            },
            std::chrono::seconds(20)));
    } else {
        // A full interval more, so that a check that was merely late would show up as well. The
        // log must then be empty, which is stricter than holding no failed check.
        desktop.loop.advance(platform::StandardUpdaterController::automaticCheckInterval);
        EXPECT_EQ(failedChecks(), 0u);
        EXPECT_TRUE(log.messages("Updater").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(HostUpdater, HostUpdaterStandard, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "Installed" : "Elsewhere"; });

}  // namespace host_updater_test
}  // namespace duskway

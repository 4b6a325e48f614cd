// The standard updater controller against a loopback HTTP server: what a
// check finds, that a refused or impossible check makes no request, that a
// found update never goes further than the feed, and the automatic schedule.
// The main loop is manual; downloads run for real on the worker.

#include <fcntl.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/PropertyValue.h"
#include "Platform/Tor/TorClient.h"
#include "Platform/Updater/StandardUpdaterController.h"
#include "tests/PlatformUpdater/LoopbackFeedServer.h"
#include "tests/support/HeadlessDesktop.h"
#include "tests/support/TestPolling.h"

namespace platform {
namespace standard_updater_controller_test {

using duskway::testing::LoopbackFeedServer;
using std::chrono::seconds;

// The configuration names just this address. The tests still expect a second request for the same
// path with ".sig" added, so the two constants must keep that relation.
const std::string feedPath = "/duskway/feed.json";
const std::string signaturePath = "/duskway/feed.json.sig";
// The running version is 1.4.2, so the second item is newer only when versions compare number by
// number: 10 is above 4, while a text comparison would put "1.10.0" before "1.4.2". The differing
// version and shortVersion show which of them reaches the alert.
const std::string newerFeed = R"({"items": [{"version": "1.4.2", "shortVersion": "1.4.2"},)"
                              R"( {"version": "1.10.0", "shortVersion": "1.10", "notes": "Fixes."}]})";
// The one item equals the running version, which must count as nothing new.
const std::string currentFeed = R"({"items": [{"version": "1.4.2", "shortVersion": "1.4.2"}]})";

// Stands in for the host program. Each question is recorded first and then answered with whatever
// the test preset, so a refused check still leaves its kind in checkKinds, and tests can count how
// often the updater asked.
class RecordingDelegate final : public UpdaterDelegate {
public:
    std::optional<NSError> mayPerformUpdateCheck(UpdateCheckKind kind) override {
        checkKinds.push_back(kind);
        return refuseCheck;
    }
    std::optional<NSError> shouldProceedWithUpdate(const UpdateItem& item, UpdateCheckKind) override {
        offered.push_back(item);
        return refuseUpdate;
    }
    void willInstallUpdate(const UpdateItem& item) override { installing.push_back(item); }
    void didAbort(const NSError& error) override { aborted.push_back(error); }

    // Empty means checks are allowed. A test sets it to refuse and resets it to let later checks
    // through.
    std::optional<NSError> refuseCheck;
    // Refusing is the default, so a test that finds an update ends at the offer. A test that wants
    // the update let through must reset this before checking.
    std::optional<NSError> refuseUpdate = NSError{"Host", 3, "Installation is refused here."};
    std::vector<UpdateCheckKind> checkKinds;
    std::vector<UpdateItem> offered;
    std::vector<UpdateItem> installing;
    std::vector<NSError> aborted;
};

// Holds one simulated machine: the loop and its clock, the saved defaults, the feed server and the
// signing key. The controller is declared after the objects it is built on, so it is destroyed
// before them. Tests may also reset it and call makeStarted again to play a relaunch, since the
// defaults, delegate records and clock stay.
class StandardUpdaterControllerTest : public ::testing::Test {
protected:
    // A valid setup that tests alter one field at a time. Plain http is accepted here because the
    // address is on loopback. The short limits let a download from a silent server fail well
    // within the 20 seconds finishCheck waits.
    UpdaterConfiguration configuration() {
        UpdaterConfiguration c;
        c.feedURL = server.url(feedPath);
        c.feedKey = key.publicKey;
        c.runningVersion = "1.4.2";
        c.limits = FeedDownloadLimits{std::chrono::milliseconds(2000), std::chrono::milliseconds(3000)};
        return c;
    }
    // Builds the controller without starting its updater. The observer is told the current state
    // on registering, so canCheck gains a false before start is called. Calling this again
    // replaces both controller and observation but keeps appending to the same canCheck.
    void make(UpdaterConfiguration c) {
        controller = std::make_unique<StandardUpdaterController>(
            false, delegate,
            StandardUpdaterController::Environment{desktop.loop, defaults,
                                                   std::make_unique<StandardUpdateUserDriver>(desktop.toolkit),
                                                   std::move(c), [this] { return wallClock(); }});
        observation = controller->updater().observeCanCheckForUpdates([this](bool can) { canCheck.push_back(can); });
    }
    // The assertion is fatal only for this helper: if starting fails, the calling test goes on
    // after the call.
    void makeStarted() {
        make(configuration());
        ASSERT_TRUE(controller->updater().start());
    }
    // Signs exactly the bytes served as the body and publishes the signature as hex with a line
    // break after it, which the updater has to tolerate. Publishing again replaces the answers for
    // both paths, so one test can move from an old feed to a newer one.
    void publish(const std::string& body, const KeyPair& signer) {
        server.serve(feedPath, {200, body, std::nullopt, false});
        server.serve(signaturePath, {200, toHex(signMessage(signer.secretKey, body)) + "\n", std::nullopt, false});
    }
    // Runs the loop until the check that began since the last call has ended (the
    // updater can check again). Its download runs on the worker, so a loop advanced
    // past its start may have seen it end already.
    void finishCheck() {
        // The search starts where the previous call stopped, so a false left by a check already
        // waited for is not taken for the new one.
        const auto began =
            std::find(canCheck.begin() + static_cast<std::ptrdiff_t>(checksFinished), canCheck.end(), false);
        ASSERT_NE(began, canCheck.end()) << "no check ran";
        // The condition runs the loop on each try because the worker's result takes effect only
        // when the loop runs. Waiting without it would last the full 20 seconds and fail.
        EXPECT_TRUE(duskway::test::eventually(
            [&] {
                desktop.loop.runUntilIdle();
                return controller->updater().canCheckForUpdates();
            },
            seconds(20)));
        // Moves the mark past the entries of this check, so the next call considers only what is
        // recorded from here on.
        checksFinished = canCheck.size();
    }
    // Keeps the order of arrival, so comparing with {feedPath, signaturePath} also proves the feed
    // is asked for before its signature and that nothing else was fetched.
    std::vector<std::string> requestedPaths() const {
        std::vector<std::string> paths;
        for (const auto& request : server.requests()) paths.push_back(request.path);
        return paths;
    }
    // The result refers into the toolkit's list, so read it before another alert can be shown.
    // With no alert it records a failure and returns an empty static one, since a reference has to
    // name something and a fatal assertion cannot be used in a function that returns a value.
    const HeadlessAlertScript::ShownAlert& lastAlert() {
        const auto& shown = desktop.toolkit.alerts().shownAlerts();
        if (shown.empty()) {
            ADD_FAILURE() << "no alert shown";
            static const HeadlessAlertScript::ShownAlert none;
            return none;
        }
        return shown.back();
    }

    // Wall-clock time: the loop's, plus what the machine spent asleep, which
    // the loop's clock (uptime) does not count.
    double wallClock() const { return 1.7e9 + desktop.loop.now() + slept; }
    // A missing entry and one that is not a real number both give no value, so a test cannot
    // mistake a wrongly typed entry for a stored time.
    std::optional<double> lastAutomaticCheck() const {
        const auto value = defaults.object(StandardUpdaterController::lastAutomaticCheckKey);
        if (!value || !value->real()) return std::nullopt;
        return *value->real();
    }
    // Background checks the delegate was asked about.
    std::size_t backgroundChecks() const {
        return static_cast<std::size_t>(
            std::count(delegate.checkKinds.begin(), delegate.checkKinds.end(), UpdateCheckKind::background));
    }

    duskway::testing::HeadlessDesktop desktop{1000.0};
    // Adding to this moves the wall clock alone; the loop's timers do not come any closer.
    double slept = 0.0;
    // Must come before the defaults, whose file lies inside this folder, so that the folder exists
    // first and is removed last.
    std::shared_ptr<duskway::torclient::TemporaryFolder> temporary =
        *duskway::torclient::TemporaryFolder::create("duskway-updater");
    // Outlives each controller a test creates, which is how a setting or check time from one
    // launch reaches the next.
    UserDefaults defaults{temporary->path() / "defaults.json"};
    LoopbackFeedServer server;
    // A fresh pair for each test: the public half goes into the configuration and the secret half
    // signs in publish.
    KeyPair key = generateKeyPair();
    RecordingDelegate delegate;
    std::unique_ptr<StandardUpdaterController> controller;
    UpdaterObservation observation;
    std::vector<bool> canCheck;
    // How much of canCheck finishCheck has already waited through.
    std::size_t checksFinished = 0;
};

// Follows one manual check from start to finish: permission from the delegate, two downloads, the
// offer, the delegate's refusal, and an alert that carries both the refusal and the notes.
TEST_F(StandardUpdaterControllerTest, ANewerSignedItemIsOfferedAndNothingElseIsFetched) {
    makeStarted();
    publish(newerFeed, key);
    // Names the title and the button to answer with. It has to be set before the check, because
    // the alert comes up while finishCheck is running the loop.
    desktop.toolkit.alerts().expect("Update 1.10 available", "OK");
    controller->checkForUpdates();
    finishCheck();

    ASSERT_EQ(delegate.offered.size(), 1u);
    EXPECT_EQ(delegate.offered[0].versionString, "1.10.0");
    EXPECT_EQ(delegate.offered[0].displayVersionString, "1.10");
    EXPECT_EQ(delegate.checkKinds, std::vector<UpdateCheckKind>{UpdateCheckKind::userInitiated});
    // The refusal came from the delegate itself, so it is neither told of an installation nor of
    // an abort.
    EXPECT_TRUE(delegate.installing.empty());
    EXPECT_TRUE(delegate.aborted.empty());
    // The delegate's own error text is shown to the user after "Installation refused:", followed
    // by the notes of the newer item.
    EXPECT_EQ(lastAlert().informativeText,
              "Installation refused: Installation is refused here.\n\nRelease notes:\nFixes.");
    // Besides the feed and its signature nothing is requested, so an offer does not trigger a
    // download of the update itself.
    EXPECT_EQ(requestedPaths(), (std::vector<std::string>{feedPath, signaturePath}));
    // Unable until started, then unable while the check ran.
    EXPECT_EQ(canCheck, (std::vector<bool>{false, true, false, true}));
    // The request says nothing about the machine or the program.
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.head.find("User-Agent"), std::string::npos) << request.head;
    }
}

// An equal version is no offer, and a check the user asked for still answers with an alert.
// Compare the background checks below, which stay silent in the same situation.
TEST_F(StandardUpdaterControllerTest, NothingNewerIsUpToDate) {
    makeStarted();
    publish(currentFeed, key);
    desktop.toolkit.alerts().expect("No update available", "OK");
    controller->checkForUpdates();
    finishCheck();
    EXPECT_TRUE(delegate.offered.empty());
    EXPECT_EQ(lastAlert().informativeText, "Version 1.4.2 is the newest version available.");
}

TEST_F(StandardUpdaterControllerTest, AnUpdateLetThroughIsAbandonedNotInstalled) {
    // The delegate now agrees to the update. The controller still has to stop, report
    // installationUnsupported through didAbort and show the failure, without calling
    // willInstallUpdate.
    delegate.refuseUpdate.reset();
    makeStarted();
    publish(newerFeed, key);
    desktop.toolkit.alerts().expect("Update check failed", "OK");
    controller->checkForUpdates();
    finishCheck();
    ASSERT_EQ(delegate.aborted.size(), 1u);
    EXPECT_EQ(delegate.aborted[0], updaterError(UpdaterErrorCode::installationUnsupported));
    EXPECT_TRUE(delegate.installing.empty());
    EXPECT_EQ(requestedPaths(), (std::vector<std::string>{feedPath, signaturePath}));
}

struct BadFeedCase {
    // Serves as the test's name suffix, so it may hold only letters, digits and underscores and
    // must differ between cases.
    const char* name;
    // Sets up the server for a feed the test's key should have signed.
    std::function<void(LoopbackFeedServer&, const KeyPair& key)> serve;
    UpdaterErrorCode expected;
};
// Found by the test framework through the argument's namespace. Without it a failing case would be
// printed as raw bytes.
void PrintTo(const BadFeedCase& c, std::ostream* os) { *os << c.name; }

// Gives the same text publish serves, for cases that need the body and the signature to disagree
// or be served separately.
std::string signatureText(const std::string& body, const KeyPair& signer) {
    return toHex(signMessage(signer.secretKey, body)) + "\n";
}

class BadFeed : public StandardUpdaterControllerTest, public ::testing::WithParamInterface<BadFeedCase> {};

// Each case breaks one thing and expects the error that names it. A feed that fails is not
// reported through didAbort, which the tests see used only for an update already found.
TEST_P(BadFeed, IsAFailedCheckNeverAnOffer) {
    makeStarted();
    GetParam().serve(server, key);
    desktop.toolkit.alerts().expect("Update check failed", "OK");
    controller->checkForUpdates();
    finishCheck();
    EXPECT_TRUE(delegate.offered.empty());
    EXPECT_TRUE(delegate.aborted.empty());
    EXPECT_EQ(lastAlert().informativeText, updaterError(GetParam().expected).localizedDescription);
}

INSTANTIATE_TEST_SUITE_P(
    StandardUpdaterController, BadFeed,
    ::testing::Values(
        BadFeedCase{"SignedByAnotherKey",
                    [](LoopbackFeedServer& s, const KeyPair&) {
                        // The signature is correct for this body but made with a different key, so
                        // checking it against anything but the configured key would wrongly accept
                        // it.
                        s.serve(feedPath, {200, newerFeed, std::nullopt, false});
                        s.serve(signaturePath, {200, signatureText(newerFeed, generateKeyPair()), std::nullopt, false});
                    },
                    UpdaterErrorCode::badSignature},
        BadFeedCase{"TamperedBody",
                    [](LoopbackFeedServer& s, const KeyPair& key) {
                        std::string tampered = newerFeed;
                        // Overwrites the first character of the newer item's version, turning
                        // 1.10.0 into 7.10.0. The feed stays well formed and even newer, so only
                        // the signature check can turn it down.
                        tampered[tampered.find("1.10.0")] = '7';
                        s.serve(feedPath, {200, tampered, std::nullopt, false});
                        s.serve(signaturePath, {200, signatureText(newerFeed, key), std::nullopt, false});
                    },
                    UpdaterErrorCode::badSignature},
        BadFeedCase{"TruncatedBody",
                    [](LoopbackFeedServer& s, const KeyPair& key) {
                        // Sends 40 bytes while announcing the full length. The shortfall must be
                        // reported as a failed transfer, before the signature has a chance to be
                        // blamed.
                        s.serve(feedPath, {200, newerFeed.substr(0, 40), newerFeed.size(), false});
                        s.serve(signaturePath, {200, signatureText(newerFeed, key), std::nullopt, false});
                    },
                    UpdaterErrorCode::transferFailed},
        BadFeedCase{"MissingSignature",
                    [](LoopbackFeedServer& s, const KeyPair&) {
                        // Nothing is served at the signature path, and that counts as a bad
                        // signature. A server error at the same path, in the next case, counts as
                        // a failed transfer instead.
                        s.serve(feedPath, {200, newerFeed, std::nullopt, false});
                    },
                    UpdaterErrorCode::badSignature},
        BadFeedCase{"SignatureServerError",
                    [](LoopbackFeedServer& s, const KeyPair&) {
                        s.serve(feedPath, {200, newerFeed, std::nullopt, false});
                        s.serve(signaturePath, {500, "", std::nullopt, false});
                    },
                    UpdaterErrorCode::transferFailed},
        BadFeedCase{"EmptySignature",
                    [](LoopbackFeedServer& s, const KeyPair&) {
                        s.serve(feedPath, {200, newerFeed, std::nullopt, false});
                        // The request succeeds but yields no signature text, so the fault lies in
                        // the signature and not in the transfer.
                        s.serve(signaturePath, {200, "", std::nullopt, false});
                    },
                    UpdaterErrorCode::badSignature},
        BadFeedCase{"ServerError",
                    [](LoopbackFeedServer& s, const KeyPair& key) {
                        // Body and signature are both right, so the status alone has to make the
                        // check fail.
                        s.serve(feedPath, {500, newerFeed, std::nullopt, false});
                        s.serve(signaturePath, {200, signatureText(newerFeed, key), std::nullopt, false});
                    },
                    UpdaterErrorCode::transferFailed},
        BadFeedCase{"TooLarge",
                    [](LoopbackFeedServer& s, const KeyPair& key) {
                        // One byte above the limit, and correctly signed, so the size is what gets
                        // it refused. The error also shows that size is judged before the content,
                        // since blanks are not a valid feed.
                        const std::string large(maximumFeedSize + 1, ' ');
                        s.serve(feedPath, {200, large, std::nullopt, false});
                        s.serve(signaturePath, {200, signatureText(large, key), std::nullopt, false});
                    },
                    UpdaterErrorCode::feedTooLarge},
        BadFeedCase{"TooLargeWithoutAnnouncingIt",
                    [](LoopbackFeedServer& s, const KeyPair& key) {
                        // No length to refuse up front: the cap holds as the body arrives.
                        const std::string large(maximumFeedSize + 4096, ' ');
                        // The fifth field makes the server leave out the length, so the updater
                        // has to count the bytes it receives.
                        s.serve(feedPath, {200, large, std::nullopt, false, true});
                        s.serve(signaturePath, {200, signatureText(large, key), std::nullopt, false});
                    },
                    UpdaterErrorCode::feedTooLarge},
        BadFeedCase{"SignedButMalformed",
                    [](LoopbackFeedServer& s, const KeyPair& key) {
                        // The signature matches, but "two" is not a version number. A valid
                        // signature does not spare the feed from being parsed strictly.
                        const std::string body = R"({"items": [{"version": "two"}]})";
                        s.serve(feedPath, {200, body, std::nullopt, false});
                        s.serve(signaturePath, {200, signatureText(body, key), std::nullopt, false});
                    },
                    UpdaterErrorCode::malformedFeed},
        BadFeedCase{"ServerNeverAnswers",
                    [](LoopbackFeedServer& s, const KeyPair&) {
                        // The fourth field keeps the server from answering, so the check ends only
                        // through the configured time limits.
                        s.serve(feedPath, {200, "", std::nullopt, true});
                    },
                    UpdaterErrorCode::transferFailed}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(StandardUpdaterControllerTest, ARefusedCheckMakesNoRequest) {
    makeStarted();
    // A valid newer feed is in place, so if the refusal were ignored there would be requests and
    // an offer to notice.
    publish(newerFeed, key);
    delegate.refuseCheck = NSError{"Host", 1, "Finish what you are doing first."};
    desktop.toolkit.alerts().expect("Update check refused", "OK");
    controller->checkForUpdates();
    // Running the loop once is enough here, because a refused check starts no download to wait
    // for.
    desktop.loop.runUntilIdle();
    EXPECT_EQ(lastAlert().informativeText, "Finish what you are doing first.");
    // A refusal must leave the updater ready, or the background check below would not be
    // attempted.
    EXPECT_TRUE(controller->updater().canCheckForUpdates());

    // A refused background check tells the user nothing.
    ASSERT_TRUE(controller->updater().setAutomaticallyChecksForUpdates(true));
    desktop.loop.advance(StandardUpdaterController::firstAutomaticCheckDelay);
    EXPECT_EQ(delegate.checkKinds,
              (std::vector<UpdateCheckKind>{UpdateCheckKind::userInitiated, UpdateCheckKind::background}));
    // Still the one alert from the manual check, although the delegate refused the background
    // check with the same error.
    EXPECT_EQ(desktop.toolkit.alerts().shownAlerts().size(), 1u);
    EXPECT_TRUE(server.requests().empty());
}

// Neither a direct request nor the schedule may get as far as asking the delegate before start has
// succeeded. The setting itself can be changed without starting.
TEST_F(StandardUpdaterControllerTest, AnUpdaterNotStartedNeverChecks) {
    make(configuration());
    publish(newerFeed, key);
    ASSERT_TRUE(controller->updater().setAutomaticallyChecksForUpdates(true));
    controller->checkForUpdates();
    desktop.loop.advance(2 * StandardUpdaterController::automaticCheckInterval);
    EXPECT_TRUE(delegate.checkKinds.empty());
    EXPECT_TRUE(server.requests().empty());
    // The single entry is the state reported on registering. No check began, so nothing followed
    // it.
    EXPECT_EQ(canCheck, std::vector<bool>{false});
}

TEST_F(StandardUpdaterControllerTest, AutomaticChecksRunOnTheScheduleWhileAllowed) {
    makeStarted();
    publish(currentFeed, key);
    // Two whole intervals pass with the setting off, long enough for a scheduled check to show
    // itself.
    desktop.loop.advance(2 * StandardUpdaterController::automaticCheckInterval);
    EXPECT_TRUE(server.requests().empty()) << "off until the user allows them";

    ASSERT_TRUE(controller->updater().setAutomaticallyChecksForUpdates(true));
    EXPECT_TRUE(controller->updater().automaticallyChecksForUpdates());
    desktop.loop.advance(StandardUpdaterController::firstAutomaticCheckDelay);
    finishCheck();  // up to date: a background check shows nothing
    // A complete check costs two requests, one for the feed and one for the signature, so the
    // later totals of 4 stand for two checks.
    EXPECT_EQ(server.requests().size(), 2u);

    publish(newerFeed, key);
    // Unlike an up-to-date result, an update found in the background is shown to the user.
    desktop.toolkit.alerts().expect("Update 1.10 available", "OK");
    desktop.loop.advance(StandardUpdaterController::automaticCheckInterval);
    finishCheck();
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_EQ(delegate.checkKinds, std::vector<UpdateCheckKind>(2, UpdateCheckKind::background));

    ASSERT_TRUE(controller->updater().setAutomaticallyChecksForUpdates(false));
    // Switching the setting off must also stop the check that was already due one interval after
    // the last one.
    desktop.loop.advance(2 * StandardUpdaterController::automaticCheckInterval);
    EXPECT_EQ(server.requests().size(), 4u);
}

// When the next automatic check runs, after the time a previous launch stored.
struct ScheduleCase {
    const char* name;
    // Seconds before now of the stored last check (negative: not yet reached).
    std::optional<double> lastAge;
    // No check this long after checks are allowed; one by this long after.
    double quietFor;
    // Measured from the same moment as quietFor and larger than it; the test advances by the
    // difference.
    double checkedBy;
};
void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.name; }

class AutomaticSchedule : public StandardUpdaterControllerTest, public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(AutomaticSchedule, RunsADayAfterTheStoredCheck) {
    const auto& c = GetParam();
    if (c.lastAge) {
        // Written before the controller is created, so the controller finds it as if an earlier
        // launch had left it.
        ASSERT_TRUE(
            defaults.set(StandardUpdaterController::lastAutomaticCheckKey, PropertyValue(wallClock() - *c.lastAge)));
    }
    makeStarted();
    publish(currentFeed, key);
    ASSERT_TRUE(controller->updater().setAutomaticallyChecksForUpdates(true));
    // For TenMinutesShortOfADay the stored time is day - 600 seconds old, so the check falls due
    // in 600 seconds. Nothing may happen in the first 9 polls, and by the 11th there must have
    // been one check.
    desktop.loop.advance(c.quietFor);
    EXPECT_EQ(backgroundChecks(), 0u);
    desktop.loop.advance(c.checkedBy - c.quietFor);
    ASSERT_EQ(backgroundChecks(), 1u);
    finishCheck();
    // Exact equality works because the loop's clock moves only when a test advances it, so the
    // time has not changed since the check ended. It also requires the stored number to come back
    // unrounded.
    EXPECT_EQ(lastAutomaticCheck(), wallClock()) << "the check's end is stored";

    // The next one a day later, not sooner.
    desktop.loop.advance(StandardUpdaterController::automaticCheckInterval - 1.0);
    EXPECT_EQ(backgroundChecks(), 1u);
    // The check falls due 1 second into this step but is noticed only at a poll, so the test
    // allows one full poll interval for it.
    desktop.loop.advance(StandardUpdaterController::automaticCheckPollInterval);
    EXPECT_EQ(backgroundChecks(), 2u);
    finishCheck();
}

// Short names for the controller's own constants. Tests below combine them, and rely on a day
// being many polls long.
constexpr double day = StandardUpdaterController::automaticCheckInterval;
constexpr double minute = StandardUpdaterController::automaticCheckPollInterval;

// An absent, old enough or future time leads to a check at the first look, one poll interval after
// checks are allowed. The future time matters: with -3600 a plain age comparison would hold checks
// back for a day and an hour after a clock was set back.
INSTANTIATE_TEST_SUITE_P(StandardUpdaterController, AutomaticSchedule,
                         ::testing::Values(ScheduleCase{"NoneStored", std::nullopt, minute - 1.0, minute},
                                           ScheduleCase{"TenMinutesShortOfADay", day - 600.0, 9 * minute, 11 * minute},
                                           ScheduleCase{"ExactlyADay", day, minute - 1.0, minute},
                                           ScheduleCase{"DaysAgo", 3 * day, minute - 1.0, minute},
                                           ScheduleCase{"NotYetReached", -3600.0, minute - 1.0, minute}),
                         [](const auto& each) { return std::string(each.param.name); });

TEST_F(StandardUpdaterControllerTest, ARelaunchDoesNotCheckAgainBeforeADay) {
    makeStarted();
    publish(currentFeed, key);
    ASSERT_TRUE(controller->updater().setAutomaticallyChecksForUpdates(true));
    // The first check runs here, one poll in, and its time is what each later launch must respect.
    desktop.loop.advance(minute);
    finishCheck();
    // Each launch lasts two polls, long enough for a check at the first look. The setting is not
    // switched on again because it is read from the defaults.
    for (int launch = 0; launch < 3; ++launch) {
        controller.reset();
        makeStarted();
        desktop.loop.advance(2 * minute);
    }
    EXPECT_EQ(backgroundChecks(), 1u);
    // The launches used up 6 minutes since the check, so this reaches one minute short of a day
    // after it. The 2 minutes that follow go one minute past the day.
    desktop.loop.advance(day - 7 * minute);
    EXPECT_EQ(backgroundChecks(), 1u);
    desktop.loop.advance(2 * minute);
    EXPECT_EQ(backgroundChecks(), 2u);
    finishCheck();
}

// The loop's clock stands still while the machine sleeps; the wall clock does not.
TEST_F(StandardUpdaterControllerTest, ACheckDueDuringSleepRunsOnWaking) {
    // Stored one hour ago, so by the loop's clock alone the next check would be about 23 hours
    // away.
    ASSERT_TRUE(defaults.set(StandardUpdaterController::lastAutomaticCheckKey, PropertyValue(wallClock() - 3600.0)));
    makeStarted();
    publish(currentFeed, key);
    ASSERT_TRUE(controller->updater().setAutomaticallyChecksForUpdates(true));
    desktop.loop.advance(10 * minute);
    EXPECT_EQ(backgroundChecks(), 0u);
    // Only the wall clock jumps. A single timer set for the remaining time would not fire in the
    // next minute, whereas comparing wall-clock times at every poll finds the check overdue.
    slept += day;
    desktop.loop.advance(minute);
    EXPECT_EQ(backgroundChecks(), 1u);
    finishCheck();
}

TEST_F(StandardUpdaterControllerTest, ABackgroundCheckRefusedForBusyRunsOnceIdle) {
    makeStarted();
    publish(currentFeed, key);
    delegate.refuseCheck = NSError{"Host", 1, "Finish what you are doing first."};
    ASSERT_TRUE(controller->updater().setAutomaticallyChecksForUpdates(true));
    // Three polls give three questions. As a refusal stores no time, the check stays due and is
    // tried again at the next poll instead of a day later.
    desktop.loop.advance(3 * minute);
    EXPECT_EQ(backgroundChecks(), 3u) << "asked again every minute while refused";
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(lastAutomaticCheck()) << "a refused check is no check";

    delegate.refuseCheck.reset();
    desktop.loop.advance(minute);
    EXPECT_EQ(backgroundChecks(), 4u);
    finishCheck();
    EXPECT_EQ(server.requests().size(), 2u);
    // Neither the three refusals nor the up-to-date result may disturb the user.
    EXPECT_TRUE(desktop.toolkit.alerts().shownAlerts().empty());
}

// Sets an environment variable for one test, and puts the old value back.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv runs, because the pointer from getenv may stop
        // being valid once the variable changes.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // A variable that was not set is removed again instead of being left empty, since programs can
    // treat the two differently.
    ~ScopedVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, possibly while the original is still meant
    // to be in force.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    // Only the pointer is kept, so the name must outlive this object. The callers pass literals
    // and test parameters.
    const char* name_;
    std::optional<std::string> old_;
};

struct ProxyCase {
    const char* variable;
    // Whether the feed address uses https, which decides the proxy variables that would apply and
    // the outcome the test expects.
    bool https;
};
void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.variable; }

class ProxyVariables : public StandardUpdaterControllerTest, public ::testing::WithParamInterface<ProxyCase> {};

// A proxy on loopback records what reaches it; the environment names it for
// the feed's scheme. Checks go straight to the feed's address all the same: a
// plain-http feed is fetched from its own server, and an https one fails its
// handshake there instead of being tunnelled.
TEST_P(ProxyVariables, AreNeverUsed) {
    LoopbackFeedServer proxy;
    // The variable points at a real listening server, so a check that went through the proxy would
    // leave a request there to find.
    ScopedVariable variable(GetParam().variable, proxy.url(""));
    // Cleared because a value inherited from the machine could exempt loopback addresses, and the
    // test would then pass without showing anything.
    ScopedVariable noProxy("no_proxy", "");
    auto c = configuration();
    // Swaps only the scheme and keeps host, port and path. The server speaks plain http, so a
    // direct https connection fails its handshake, which is the expected failure.
    if (GetParam().https) c.feedURL = "https://" + c.feedURL.substr(std::string("http://").size());
    make(c);
    ASSERT_TRUE(controller->updater().start());
    publish(newerFeed, key);
    desktop.toolkit.alerts().expect(GetParam().https ? "Update check failed" : "Update 1.10 available", "OK");
    controller->checkForUpdates();
    finishCheck();
    // The streamed text is evaluated only when the expectation fails, so front is not called on an
    // empty list.
    EXPECT_TRUE(proxy.requests().empty()) << proxy.requests().front().head;
    // For https no path can be compared, because the connection fails before an HTTP request is
    // made.
    if (!GetParam().https) {
        EXPECT_EQ(requestedPaths(), (std::vector<std::string>{feedPath, signaturePath}));
    }
}

INSTANTIATE_TEST_SUITE_P(StandardUpdaterController, ProxyVariables,
                         ::testing::Values(ProxyCase{"http_proxy", false}, ProxyCase{"ALL_PROXY", false},
                                           ProxyCase{"all_proxy", false}, ProxyCase{"https_proxy", true},
                                           ProxyCase{"HTTPS_PROXY", true}, ProxyCase{"ALL_PROXY", true}),
                         [](const auto& each) {
                             // ALL_PROXY occurs for both schemes, and test names must be unique,
                             // so the scheme is part of the name.
                             return std::string(each.param.variable) + (each.param.https ? "_https" : "_http");
                         });

TEST_F(StandardUpdaterControllerTest, ARedirectIsNotFollowed) {
    makeStarted();
    const std::string elsewhere = "/elsewhere/feed.json";
    // The last field adds the Location header to the answer.
    server.serve(feedPath, {302, "", std::nullopt, false, false, "Location: " + elsewhere + "\r\n"});
    // The target holds a newer feed with a correct signature, so following the redirect would end
    // in an offer and not in some other failure.
    server.serve(elsewhere, {200, newerFeed, std::nullopt, false});
    server.serve(elsewhere + ".sig", {200, signatureText(newerFeed, key), std::nullopt, false});
    desktop.toolkit.alerts().expect("Update check failed", "OK");
    controller->checkForUpdates();
    finishCheck();
    // The check gives up at the redirect itself and does not even ask for the signature of the
    // original path.
    EXPECT_EQ(requestedPaths(), std::vector<std::string>{feedPath});
    EXPECT_TRUE(delegate.offered.empty());
}

TEST_F(StandardUpdaterControllerTest, TheAutomaticSettingIsKeptInTheDefaults) {
    makeStarted();
    ASSERT_TRUE(controller->updater().setAutomaticallyChecksForUpdates(true));
    controller.reset();
    // The new controller is not started, which shows that the setting can be read without
    // starting.
    make(configuration());
    EXPECT_TRUE(controller->updater().automaticallyChecksForUpdates());
}

// Characters of `text` (code points), and of its longest line.
std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xc0) != 0x80 ? 1 : 0;
    return count;
}
std::size_t longestLine(std::string_view text) {
    std::size_t longest = 0;
    std::size_t start = 0;
    // The comparison includes the end, so the empty line after a final line break is looked at
    // too. The loop still ends, because the last line sets start to one past the size. Empty text
    // gives 0.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        longest = std::max(longest, characters(text.substr(start, end - start)));
        start = end + 1;
    }
    return longest;
}

// Release notes cost the alert a bounded layout whatever the feed says: the
// text an alert gets is short, in short lines, and says when it was cut.
struct NotesLayoutCase {
    const char* name;
    // With real line breaks; the test turns them into JSON escapes.
    std::string notes;
    bool cut;
};
void PrintTo(const NotesLayoutCase& c, std::ostream* os) { *os << c.name; }

class NotesLayout : public StandardUpdaterControllerTest, public ::testing::WithParamInterface<NotesLayoutCase> {};

TEST_P(NotesLayout, IsBoundedInLengthAndLineLength) {
    const auto& c = GetParam();
    // Escapes line breaks only, which is enough while no case contains quotes, backslashes or
    // other control characters. A new case with one of those would need more, or the feed would be
    // malformed.
    const std::string escaped = [&] {
        std::string text;
        for (const char each : c.notes) text += each == '\n' ? std::string("\\n") : std::string(1, each);
        return text;
    }();
    makeStarted();
    publish(R"({"items": [{"version": "1.10.0", "shortVersion": "1.10", "notes": ")" + escaped + R"("}]})", key);
    desktop.toolkit.alerts().expect("Update 1.10 available", "OK");
    controller->checkForUpdates();
    finishCheck();
    const std::string& text = lastAlert().informativeText;
    const auto notesAt = text.find("Release notes:\n");
    ASSERT_NE(notesAt, std::string::npos) << text;
    // 15 is the length of "Release notes:\n", so the view begins with the first character of the
    // notes. It points into the alert's text, which therefore has to stay alive.
    const std::string_view shown = std::string_view(text).substr(notesAt + 15);
    // The notes' characters, the breaks put into long words, and the cut line.
    EXPECT_LE(characters(shown), maximumAlertNotesCharacters + maximumAlertNotesLines + characters(alertNotesCutText));
    // At most maximumAlertNotesLines lines have one break fewer between them, and the break before
    // the cut line makes up the difference.
    EXPECT_LE(static_cast<std::size_t>(std::count(shown.begin(), shown.end(), '\n')), maximumAlertNotesLines);
    // The cut line may itself be longer than a broken word, hence the larger of the two. The limit
    // applies to words, not lines, so this holds only because no case has a line of several words
    // that is longer.
    EXPECT_LE(longestLine(shown), std::max(alertNotesWordLength, characters(alertNotesCutText)));
    EXPECT_EQ(shown.ends_with(alertNotesCutText), c.cut);
}

INSTANTIATE_TEST_SUITE_P(StandardUpdaterController, NotesLayout,
                         ::testing::Values(NotesLayoutCase{"OneLongWord", std::string(16000, 'w'), true},
                                           NotesLayoutCase{"ManyShortLines",
                                                           [] {
                                                               std::string notes;
                                                               // Each round adds 6 bytes and starts below
                                                               // maximumNotesSize - 8, so the notes finish at least
                                                               // 3 bytes under maximumNotesSize while coming close
                                                               // to it.
                                                               while (notes.size() < maximumNotesSize - 8)
                                                                   notes += "- fix\n";
                                                               return notes;
                                                           }(),
                                                           true},
                                           NotesLayoutCase{"AWordJustLongerThanALine",
                                                           std::string(alertNotesWordLength + 1, 'w'), false}),
                         [](const auto& each) { return std::string(each.param.name); });

// Checks the text function directly, without a feed or controller, so exact results can be
// compared, including where each break falls.
TEST(AlertNotes, BreaksLongWordsAndCutsWhatIsTooLong) {
    struct Case {
        const char* name;
        std::string notes;
        std::string shown;
    };
    const std::string sixty(alertNotesWordLength, 'a');
    // The cut text stands on a line of its own after the last line that was kept.
    const std::string cut = "\n" + std::string(alertNotesCutText);
    // A break goes in once a word reaches alertNotesWordLength characters, but not between a
    // letter and its combining mark. With the letter in the last place, the mark stays on that
    // line, which then holds one code point more, and the break follows it.
    const std::vector<Case> cases = {
        {"short text as it is", "Fixes.\n\tMore fixes.", "Fixes.\n\tMore fixes."},
        {"a word of one line's length stays", sixty + " b", sixty + " b"},
        {"a longer word is broken", sixty + sixty + "b", sixty + "\n" + sixty + "\nb"},
        {"never before a combining mark", sixty + "e\u0301b", sixty + "\ne\u0301b"},
        {"combining mark at the break stays with its letter", std::string(alertNotesWordLength - 1, 'a') + "e\u0301x",
         std::string(alertNotesWordLength - 1, 'a') + "e\u0301\nx"},
        {"too many characters", std::string(maximumAlertNotesCharacters, 'a') + " more",
         [&] {
             std::string broken;
             // A break comes before every character whose index is a multiple of the word length,
             // except the first. The breaks are extra: all maximumAlertNotesCharacters letters are
             // still expected, and only " more" is dropped.
             for (std::size_t i = 0; i < maximumAlertNotesCharacters; ++i) {
                 if (i > 0 && i % alertNotesWordLength == 0) broken += '\n';
                 broken += 'a';
             }
             return broken;
         }() +
             cut},
        {"too many lines",
         [] {
             // Five lines over the limit, each ended by a break.
             std::string notes;
             for (std::size_t i = 0; i < maximumAlertNotesLines + 5; ++i) notes += "x\n";
             return notes;
         }(),
         [&] {
             std::string notes;
             // Breaks stand between the kept lines and not after the last, because the cut text
             // brings its own.
             for (std::size_t i = 0; i < maximumAlertNotesLines; ++i) notes += i == 0 ? "x" : "\nx";
             return notes;
         }() +
             cut},
    };
    // Does not stop at the first mismatch, and prints the case's name so that the failing text can
    // be found.
    for (const auto& c : cases) EXPECT_EQ(alertNotes(c.notes), c.shown) << c.name;
}

// Keeps this thread from writing into `folder` while it lives: the folder
// loses its write bits, and a root test thread gives up the file-system
// rights that would pass over them (they are per thread on Linux).
class UnwritableFolder {
public:
    explicit UnwritableFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
        using std::filesystem::perms;
        // Read and search rights stay, so files already in the folder can still be opened; only
        // creating, replacing or removing entries is barred.
        std::filesystem::permissions(folder_, perms::owner_read | perms::owner_exec | perms::group_read |
                                                  perms::group_exec | perms::others_read | perms::others_exec);
        // For root the missing write bits mean nothing. Changing the file-system user id from 0 to
        // another makes Linux drop the overriding file rights for this thread, while the worker
        // and other threads keep theirs.
        if (::geteuid() == 0) {
            ::setfsuid(65534);
            dropped_ = true;
        }
    }
    ~UnwritableFolder() {
        // Root's rights must come back first: without them this thread could not change the mode
        // of a folder that root owns. After that the owner regains write access, so the temporary
        // folder can be deleted.
        if (dropped_) ::setfsuid(0);
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
    }
    // A copy would lift the protection when it is destroyed, while the original is still supposed
    // to hold.
    UnwritableFolder(const UnwritableFolder&) = delete;
    UnwritableFolder& operator=(const UnwritableFolder&) = delete;

    // Whether a write there really fails now.
    bool holds() const {
        // Tries a real file creation instead of reading the permission bits, because some systems
        // allow the write regardless. A file that does get created is removed again.
        const auto probe = folder_ / "probe";
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return true;
        ::close(fd);
        ::unlink(probe.c_str());
        return false;
    }

private:
    std::filesystem::path folder_;
    bool dropped_ = false;
};

// A folder the defaults cannot be written in: the checks the user allowed
// before still run once a day, not every minute, and a change of the setting
// fails and leaves it as it was.
TEST_F(StandardUpdaterControllerTest, UnwritableDefaultsStillLeaveADayBetweenChecks) {
    // Has to be saved before the folder is closed to writing, since afterwards no setting can be
    // stored.
    ASSERT_TRUE(defaults.set(StandardUpdaterController::automaticChecksKey, PropertyValue(true)));
    // Still readable by the test thread that is no longer root.
    std::filesystem::permissions(defaults.file(),
                                 std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::add);
    UnwritableFolder unwritable(temporary->path());
    // If writing still works the test would prove nothing, so it is skipped instead of passing.
    if (!unwritable.holds()) GTEST_SKIP() << "this machine lets the test write into a read-only folder";
    makeStarted();
    ASSERT_TRUE(controller->updater().automaticallyChecksForUpdates())
        << "the saved setting cannot be read: " << platform::describe(defaults.dictionaryRepresentation().error());
    publish(currentFeed, key);
    desktop.loop.advance(minute);
    ASSERT_EQ(backgroundChecks(), 1u);
    finishCheck();
    // Confirms that the time really was not stored, so whatever holds back the next check must be
    // something the controller remembers itself.
    EXPECT_EQ(lastAutomaticCheck(), std::nullopt) << "the folder took the time after all";
    // The first check ran one minute in, so this stops two minutes short of a day after it. The
    // next two minutes reach the full day and bring the second check.
    desktop.loop.advance(day - 2 * minute);
    EXPECT_EQ(backgroundChecks(), 1u) << "a check that could not be stored ran again before a day";
    desktop.loop.advance(2 * minute);
    EXPECT_EQ(backgroundChecks(), 2u);
    finishCheck();
    EXPECT_EQ(server.requests().size(), 4u);

    // With the file unwritable the change must be refused as a whole. Turning checks off just for
    // this run would leave the running program and the saved setting in disagreement.
    const auto changed = controller->updater().setAutomaticallyChecksForUpdates(false);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().code, static_cast<std::int64_t>(UpdaterErrorCode::settingNotSaved));
    EXPECT_NE(changed.error().localizedDescription.find("cannot be written"), std::string::npos)
        << changed.error().localizedDescription;
    EXPECT_TRUE(controller->updater().automaticallyChecksForUpdates()) << "the saved setting is still on";
}

// Defaults that cannot be read show the checks off, refuse the change with the
// reason, and are left as they are (another setting in them is not lost).
struct UnusableDefaultsCase {
    const char* name;
    // Puts the defaults file into the bad state. It runs before the controller exists and before
    // any setting is saved, so the file is not there yet.
    std::function<void(const std::filesystem::path& file)> make;
    // Must follow the file's path directly in the error text, so the user learns both which file
    // is concerned and what is wrong with it.
    const char* reason;
};
void PrintTo(const UnusableDefaultsCase& c, std::ostream* os) { *os << c.name; }

class UnusableDefaults : public StandardUpdaterControllerTest,
                         public ::testing::WithParamInterface<UnusableDefaultsCase> {};

TEST_P(UnusableDefaults, RefuseTheChangeAndSayWhy) {
    const auto file = defaults.file();
    GetParam().make(file);
    // Reads through a symbolic link, so in that case it is the linked file that is compared before
    // and after.
    const auto contents = [&file] {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto before = contents();
    makeStarted();
    const auto changed = controller->updater().setAutomaticallyChecksForUpdates(true);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().code, static_cast<std::int64_t>(UpdaterErrorCode::settingNotSaved));
    EXPECT_NE(changed.error().localizedDescription.find(file.string() + " " + GetParam().reason), std::string::npos)
        << changed.error().localizedDescription;
    EXPECT_FALSE(controller->updater().automaticallyChecksForUpdates());
    // A setting that cannot be read counts as off, so two days pass without a check.
    desktop.loop.advance(2 * day);
    EXPECT_EQ(backgroundChecks(), 0u);
    EXPECT_EQ(contents(), before);
    // Writing by replacing the file would swap the link for a plain file while leaving the linked
    // one unchanged, which comparing contents alone might miss.
    EXPECT_EQ(std::filesystem::is_symlink(file), std::string_view(GetParam().name) == "Symlinked");
}

INSTANTIATE_TEST_SUITE_P(StandardUpdaterController, UnusableDefaults,
                         ::testing::Values(UnusableDefaultsCase{"Corrupt",
                                                                [](const std::filesystem::path& file) {
                                                                    // The stream is a temporary, so the cut-off text is
                                                                    // flushed and the file closed before the controller
                                                                    // reads it.
                                                                    std::ofstream(file)
                                                                        << "{\"UpdaterAutomaticChecks\": tru";
                                                                },
                                                                "is damaged and was left as it is"},
                                           UnusableDefaultsCase{"Symlinked",
                                                                [](const std::filesystem::path& file) {
                                                                    // The linked file holds valid JSON, so the link
                                                                    // itself is the only reason to refuse.
                                                                    std::ofstream(file.parent_path() / "elsewhere.json")
                                                                        << "{}";
                                                                    std::filesystem::create_symlink(
                                                                        file.parent_path() / "elsewhere.json", file);
                                                                },
                                                                "is a symbolic link"}),
                         [](const auto& each) { return std::string(each.param.name); });

TEST_F(StandardUpdaterControllerTest, DestroyingTheControllerEndsARunningDownload) {
    makeStarted();
    server.serve(feedPath, {200, "", std::nullopt, true});
    controller->checkForUpdates();
    // Waits until the request has reached the server, so the worker is certainly in the middle of
    // the download when the controller goes away.
    ASSERT_TRUE(duskway::test::eventually([&] { return !server.requests().empty(); }, seconds(10)));
    const auto before = std::chrono::steady_clock::now();
    controller.reset();
    // The server never answers, so destruction has to cancel the download. The bound equals the
    // longer of the two configured limits.
    EXPECT_LT(std::chrono::steady_clock::now() - before, seconds(3));
    desktop.loop.runUntilIdle();  // a result posted meanwhile finds no controller
    EXPECT_TRUE(delegate.offered.empty());
}

struct StartCase {
    const char* name;
    // Spoils one part of an otherwise valid configuration, so the resulting error can only come
    // from that part.
    std::function<void(UpdaterConfiguration&)> change;
    UpdaterErrorCode expected;
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class UnusableConfiguration : public StandardUpdaterControllerTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(UnusableConfiguration, KeepsTheUpdaterFromStarting) {
    auto c = configuration();
    GetParam().change(c);
    make(c);
    // Starting reports the problem as a returned error without showing an alert, and checking
    // stays unavailable afterwards.
    const auto started = controller->updater().start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), updaterError(GetParam().expected));
    EXPECT_FALSE(controller->updater().canCheckForUpdates());
}

// Missing values and a version that is not dotted numbers count as not configured. An address that
// is present but unsuitable counts as insecure: that covers plain http to a host other than
// loopback, and text with no scheme at all.
INSTANTIATE_TEST_SUITE_P(
    StandardUpdaterController, UnusableConfiguration,
    ::testing::Values(
        StartCase{"NoFeedAddress", [](UpdaterConfiguration& c) { c.feedURL.clear(); }, UpdaterErrorCode::notConfigured},
        StartCase{"NoFeedKey", [](UpdaterConfiguration& c) { c.feedKey.reset(); }, UpdaterErrorCode::notConfigured},
        StartCase{"NoRunningVersion", [](UpdaterConfiguration& c) { c.runningVersion.clear(); },
                  UpdaterErrorCode::notConfigured},
        StartCase{"RunningVersionNotDotted", [](UpdaterConfiguration& c) { c.runningVersion = "1.4-dev"; },
                  UpdaterErrorCode::notConfigured},
        StartCase{"PlainHttpToAServer",
                  [](UpdaterConfiguration& c) { c.feedURL = "http://updates.example.org/feed.json"; },
                  UpdaterErrorCode::insecureFeedURL},
        StartCase{"NotAnAddress", [](UpdaterConfiguration& c) { c.feedURL = "feed.json"; },
                  UpdaterErrorCode::insecureFeedURL}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(UpdaterConfiguration, ComesFromTheBundlesInfo) {
    auto temporary = *duskway::torclient::TemporaryFolder::create("duskway-updater-bundle");
    const auto bundle = temporary->path() / "Duskway.app";
    // Only the folders and Info.json are created. The executable's path is passed without such a
    // file existing, because the bundle is located from the path.
    std::filesystem::create_directories(bundle / "Contents" / "MacOS");
    std::ofstream(bundle / "Contents" / "Info.json")
        << R"({"CFBundleVersion": "1.4.2", "UpdateFeedURL": "https://updates.example.org/feed.json"})";
    const auto c = UpdaterConfiguration::fromBundle(Bundle::forExecutable(bundle / "Contents" / "MacOS" / "Duskway"));
    EXPECT_EQ(c.feedURL, "https://updates.example.org/feed.json");
    EXPECT_EQ(c.runningVersion, "1.4.2");
    // Info.json names no key here, so the key has to come from the program itself.
    EXPECT_EQ(c.feedKey, UpdaterConfiguration::builtInFeedKey());
}

}  // namespace standard_updater_controller_test
}  // namespace platform

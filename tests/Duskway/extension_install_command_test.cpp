/*
 * Runs the install command in-process on a hand-driven clock and compares its exit status, its
 * error lines, the requests it submitted and its answers to replacement questions with what is
 * expected. A case's events become timers on the harness's loop once the request manager starts
 * the installer. Each wait step of the command advances that loop, and the timers then report
 * through the installer session. The harness stands in for the signature check with a comparison
 * of identifiers, so a separate fixture writes and signs real bundles on disk to test that check
 * itself.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Duskway/ExtensionInstallCommand.h"
#include "Platform/Dispatch/ManualMainLoop.h"
#include "Platform/SystemExtensions/OSSystemExtensionManager.h"
#include "Shared/ProviderStatusChannel.h"
#include "tests/support/IdentityReviewFixtures.h"
#include "tests/support/SignedBundles.h"
#include "tests/support/TemporaryFolder.h"

namespace extension_install_command_test {

namespace fs = std::filesystem;
using duskway::ExtensionInstallCommand;
using platform::OSSystemExtensionErrorCode;
using platform::OSSystemExtensionProperties;
using platform::OSSystemExtensionReplacementAction;
using Action = OSSystemExtensionReplacementAction;

const std::string activate(ExtensionInstallCommand::activateFlag);
const std::string deactivate(ExtensionInstallCommand::deactivateFlag);

// The expected texts are written out in full, so a change of wording in the command fails here. A
// submission line comes first in the output of a run that submits.
const std::string submitActivation =
    "Submitting one activation request for io.ombrix.duskway.dnsproxy. Proxy preferences are unchanged.";
const std::string submitDeactivation =
    "Submitting one deactivation request for io.ombrix.duskway.dnsproxy. Proxy preferences are unchanged.";
const std::string approvalLine =
    "Approval required: approve the Duskway system extension in the polkit authorisation prompt when prompted. Do "
    "not bypass polkit security or approval controls. This command waits at most 120 seconds; approval alone is not "
    "completion.";
const std::string timeoutLine =
    "STOP: extension request timed out after 120 seconds. System state is unknown; the OS request may still "
    "complete. Do not continue installation or assume activation/deactivation succeeded.";
// The team comes from the same function the signing fixture uses, so no second copy of it has to
// be kept in step.
const std::string denialLine = "STOP: replacement denied; expected signed team " +
                               duskway::ProviderStatusChannel::teamIdentifier() +
                               " and identifier io.ombrix.duskway.dnsproxy on both extensions, within the active "
                               "activation request.";
const std::string usageLine =
    "STOP: use exactly one of --activate-extension-once or --deactivate-extension-once, on the main thread.";

// The path is built before the version is moved away; the other order would read a moved-from
// string. A copy that is not signedWell differs in its identifier, which is what the harness's
// check looks at. Nothing has to exist at the path.
OSSystemExtensionProperties copy(std::string version, bool signedWell = true) {
    OSSystemExtensionProperties properties;
    properties.bundleIdentifier = signedWell ? "io.ombrix.duskway.dnsproxy" : "io.example.other";
    properties.bundleURL = "/ext/" + version;
    properties.bundleVersion = std::move(version);
    return properties;
}

// One event the installer sends, `at` seconds after submission.
struct Event {
    // The kind decides how play() reads the rest: finish and fail use value, replace uses the two
    // copies, and approval uses neither.
    enum class Kind { approval, finish, fail, replace } kind;
    double at = 1.0;
    std::int64_t value = 0;  // result raw value or error code
    // Read for replace events alone; the defaults fill the fields for the other kinds.
    OSSystemExtensionProperties existing = copy("1");
    OSSystemExtensionProperties replacement = copy("2");
};

Event approval(double at) { return {Event::Kind::approval, at}; }
// As the cases below show, raw 0 is a completion, 1 asks for a reboot and 2 is a result the
// command does not recognize.
Event finish(std::int64_t raw, double at = 1.0) { return {Event::Kind::finish, at, raw}; }
// The code travels as an integer in the field that finish uses for its result, and play() casts it
// back.
Event fail(OSSystemExtensionErrorCode code, double at = 1.0) {
    return {Event::Kind::fail, at, static_cast<std::int64_t>(code)};
}
// The 0 fills the unused value field, because the initializers follow the order of Event's fields.
Event replace(OSSystemExtensionProperties existing, OSSystemExtensionProperties replacement, double at = 1.0) {
    return {Event::Kind::replace, at, 0, std::move(existing), std::move(replacement)};
}

// Plays its events on the loop's timers, as an installer working elsewhere would.
class ScriptedInstaller final : public platform::SystemExtensionInstaller {
public:
    // The loop is held by reference and must outlive the installer.
    ScriptedInstaller(platform::MainLoop& loop, std::vector<Event> events) : loop_(loop), events_(std::move(events)) {}

    // Nothing is reported from inside this call: events wait until the loop is advanced. Each
    // timer holds its own copy of the event and a share of the session, so both are still there
    // when it fires.
    void start(std::shared_ptr<platform::SystemExtensionInstallerSession> session) override {
        for (const auto& event : events_) {
            timers_.push_back(loop_.postAfter(event.at, [this, session, event] { play(*session, event); }));
        }
    }

    // Replies to the replacement questions, in the order they were given; empty when no question
    // was asked.
    std::vector<Action> answers;

private:
    void play(platform::SystemExtensionInstallerSession& session, const Event& event) {
        switch (event.kind) {
            case Event::Kind::approval: session.needsUserApproval(); break;
            case Event::Kind::finish: session.finish({event.value}); break;
            case Event::Kind::fail:
                // The fixed text reappears in the expected failure line, which shows that the
                // command passes the error's description on.
                session.fail(platform::systemExtensionError(static_cast<OSSystemExtensionErrorCode>(event.value),
                                                            "the system said no"));
                break;
            case Event::Kind::replace:
                // The reply arrives through a callback, so it is recorded whenever the command
                // gives it, not when play() returns.
                session.askReplacement(event.existing, event.replacement,
                                       [this](Action action) { answers.push_back(action); });
                break;
        }
    }

    platform::MainLoop& loop_;
    std::vector<Event> events_;
    std::vector<platform::MainLoopTimer> timers_;
};

// Everything one run needs, with a record of what the command did. Use a fresh one for each run,
// since the clock, the output and the records carry over.
struct Harness {
    // The installer takes a reference to loop here, and the manager takes the installer, so the
    // members must stay declared in the order loop, installer, manager.
    explicit Harness(std::vector<Event> events = {}) : installer(std::make_shared<ScriptedInstaller>(loop, events)) {}

    // An empty result means that the arguments held no install flag and the command left them
    // alone.
    std::optional<int> run(std::vector<std::string> arguments) {
        return ExtensionInstallCommand::run(arguments, environment());
    }

    // The functions capture this harness, so it must stay in place and outlive the environment.
    // The clock is the loop's time plus extraSeconds, which lets time pass without any timer
    // firing.
    ExtensionInstallCommand::Environment environment() {
        return {loop,
                [this] { return loop.now() + extraSeconds; },
                [this](double seconds) {
                    // Recorded before the loop advances, so the step is on record even if a timer
                    // it fires ends the wait.
                    steps.push_back(seconds);
                    loop.advance(seconds);
                },
                [this](const platform::OSSystemExtensionRequestRef& request) {
                    submitted.push_back(request);
                    // Called before the manager receives the request, so a test can act on its
                    // delegate while the submission is still under way.
                    if (onSubmit) onSubmit(request);
                    manager.submitRequest(request);
                },
                [this](const OSSystemExtensionProperties& properties) {
                    // A slow check moves the command's clock and leaves the loop where it is. With
                    // 0.5 seconds a check, two checks add 1.0 to the clock and fire no timers.
                    extraSeconds += signatureCheckSeconds;
                    return properties.bundleIdentifier == ExtensionInstallCommand::extensionIdentifier;
                },
                err};
    }

    // Line ends are dropped, and no output at all gives an empty list.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(err.str());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // Starts at 1000, so the 120-second deadline falls at 1120.
    platform::ManualMainLoop loop{1000.0};
    std::shared_ptr<ScriptedInstaller> installer;
    platform::OSSystemExtensionManager manager{installer};
    std::ostringstream err;
    std::vector<double> steps;
    std::vector<platform::OSSystemExtensionRequestRef> submitted;
    // May be set after construction, even after environment() was called, because it is looked up
    // at each submission.
    std::function<void(const platform::OSSystemExtensionRequestRef&)> onSubmit;
    double extraSeconds = 0.0;
    double signatureCheckSeconds = 0.0;
};

TEST(ExtensionInstallCommand, ArgumentsOtherThanOneFlagAreMisuse) {
    // Repeating one flag is misuse as well, and so is an install flag beside an argument that
    // belongs to something else.
    const std::vector<std::vector<std::string>> misuse = {
        {activate, deactivate}, {activate, "--status-once"}, {"extra", deactivate}, {activate, activate}};
    for (const auto& arguments : misuse) {
        Harness harness;
        EXPECT_EQ(harness.run(arguments), ExtensionInstallCommand::statusUsage);
        EXPECT_EQ(harness.lines(), std::vector<std::string>{usageLine});
        EXPECT_TRUE(harness.submitted.empty());
    }
    // Without an install flag the command must neither decide a status nor print, so that the
    // caller can go on to handle the arguments.
    Harness harness;
    EXPECT_EQ(harness.run({}), std::nullopt);
    EXPECT_EQ(harness.run({"--status-once"}), std::nullopt);
    EXPECT_EQ(harness.err.str(), "");
}

TEST(ExtensionInstallCommand, OffTheMainThreadIsMisuse) {
    Harness harness;
    std::optional<int> status;
    const auto environment = harness.environment();
    // The join comes before status is read, so the two threads never touch it at the same time.
    std::thread([&] { status = ExtensionInstallCommand::run({activate}, environment); }).join();
    EXPECT_EQ(status, ExtensionInstallCommand::statusUsage);
    EXPECT_TRUE(harness.submitted.empty());
}

// Left out, answers is empty, which also asserts that no replacement question was answered.
struct OutcomeCase {
    const char* name;
    bool activating;
    std::vector<Event> events;
    int status;
    std::vector<std::string> after;  // lines after the submission line
    std::vector<Action> answers = {};
};

TEST(ExtensionInstallCommand, OutcomesDecideTheStatusAndTheLines) {
    const std::string completedA =
        "Extension activation request completed. Proxy preferences are unchanged; this is not evidence of runtime "
        "readiness or protection.";
    const std::string completedD =
        "Extension deactivation request completed. Proxy preferences are unchanged; this is not evidence of runtime "
        "readiness or protection.";
    const std::string reboot =
        "STOP: extension request requires a reboot. Reboot before continuing; this operation is not completed.";
    const std::string failed = "STOP: extension request failed: the system said no. No completion acknowledged.";
    // Events due at the same second play in the order listed: in "first outcome stands" both are
    // due at 1 and the finish wins. A denial at second 1 likewise stands against the finish at 2
    // and gives 70. After an outcome even two good copies get a cancel, with no denial line. A
    // finish at 121 misses the 120-second deadline.
    const std::vector<OutcomeCase> cases = {
        {"activation completed", true, {finish(0)}, 0, {completedA}},
        {"deactivation completed", false, {finish(0)}, 0, {completedD}},
        {"reboot", true, {finish(1)}, 75, {reboot}},
        {"unknown result",
         true,
         {finish(2)},
         70,
         {"STOP: unrecognized extension request result; no completion acknowledged."}},
        {"deactivation of nothing",
         false,
         {fail(OSSystemExtensionErrorCode::extensionNotFound)},
         0,
         {"No matching system extension found to deactivate. Continuing from absent state."}},
        {"activation of nothing", true, {fail(OSSystemExtensionErrorCode::extensionNotFound)}, 70, {failed}},
        {"other failure", false, {fail(OSSystemExtensionErrorCode::authorizationRequired)}, 70, {failed}},
        {"approval, then completion",
         true,
         {approval(1), approval(5), finish(0, 60)},
         0,
         {approvalLine, approvalLine, completedA}},
        {"approval alone", true, {approval(1)}, 124, {approvalLine, timeoutLine}},
        {"nothing at all", false, {}, 124, {timeoutLine}},
        {"result after the deadline", true, {finish(0, 121)}, 124, {timeoutLine}},
        {"first outcome stands", true, {finish(0, 1), fail(OSSystemExtensionErrorCode::unknown, 1)}, 0, {completedA}},
        {"replacement of two good copies",
         true,
         {replace(copy("1"), copy("2")), finish(0, 2)},
         0,
         {completedA},
         {Action::replace}},
        {"replacement during deactivation",
         false,
         {replace(copy("1"), copy("2")), finish(0, 2)},
         70,
         {denialLine},
         {Action::cancel}},
        {"replacement by a foreign copy",
         true,
         {replace(copy("1"), copy("2", false)), finish(0, 2)},
         70,
         {denialLine},
         {Action::cancel}},
        {"replacement of a foreign copy",
         true,
         {replace(copy("1", false), copy("2")), finish(0, 2)},
         70,
         {denialLine},
         {Action::cancel}},
        {"replacement after the outcome",
         true,
         {finish(0, 1), replace(copy("1"), copy("2"), 1)},
         0,
         {completedA},
         {Action::cancel}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness(c.events);
        EXPECT_EQ(harness.run({c.activating ? activate : deactivate}), c.status);
        std::vector<std::string> expected{c.activating ? submitActivation : submitDeactivation};
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(harness.lines(), expected);
        EXPECT_EQ(harness.installer->answers, c.answers);
        // Fatal on failure, because the lines below index the first request.
        ASSERT_EQ(harness.submitted.size(), 1u);
        EXPECT_EQ(harness.submitted[0]->kind(), c.activating ? platform::OSSystemExtensionRequest::Kind::activation
                                                             : platform::OSSystemExtensionRequest::Kind::deactivation);
        EXPECT_EQ(harness.submitted[0]->identifier(), "io.ombrix.duskway.dnsproxy");
        // Addresses are compared: the request must name this very loop for its callbacks.
        EXPECT_EQ(&harness.submitted[0]->queue(), &harness.loop);
    }
}

TEST(ExtensionInstallCommand, TheWaitRunsTheLoopInShortStepsUpToTheDeadline) {
    Harness harness;
    EXPECT_EQ(harness.run({activate}), ExtensionInstallCommand::statusTimedOut);
    // Without this, a run that never waited would pass the loop below unchecked.
    ASSERT_FALSE(harness.steps.empty());
    for (double step : harness.steps) {
        EXPECT_GT(step, 0.0);
        // The small margin allows for rounding in the floating-point time left.
        EXPECT_LE(step, ExtensionInstallCommand::longestLoopStepSeconds + 1e-12);
    }
    // The full 120 seconds from 1000 pass, with no early end and no overrun by a last whole step.
    EXPECT_NEAR(harness.loop.now(), 1120.0, 1e-6);
}

TEST(ExtensionInstallCommand, AReplacementWhoseChecksOutlastTheDeadlineTimesOut) {
    // The question comes at 1119.5 and a check of each copy takes 0.5, so the clock reads 1120.5,
    // past the deadline at 1120, while the loop still stands at 1119.5. The timeout decides the
    // status, the replacement is still cancelled and its denial printed after the timeout line,
    // and the finish at 119.6 changes nothing.
    Harness harness({replace(copy("1"), copy("2"), 119.5), finish(0, 119.6)});
    harness.signatureCheckSeconds = 0.5;
    EXPECT_EQ(harness.run({activate}), ExtensionInstallCommand::statusTimedOut);
    EXPECT_EQ(harness.lines(), (std::vector<std::string>{submitActivation, timeoutLine, denialLine}));
    EXPECT_EQ(harness.installer->answers, std::vector<Action>{Action::cancel});
}

TEST(ExtensionInstallCommand, CallbacksForAnotherRequestDecideNothingButADenial) {
    Harness harness({finish(0, 5)});
    std::optional<Action> answer;
    harness.onSubmit = [&](const platform::OSSystemExtensionRequestRef& request) {
        // Same identifier and loop as the real request, so the command has to tell them apart by
        // the request object and not by its contents.
        auto other = platform::OSSystemExtensionRequest::activationRequest("io.ombrix.duskway.dnsproxy", harness.loop);
        auto delegate = request->delegate();
        delegate->didFinishWithResult(other, {0});
        delegate->didFailWithError(other, platform::systemExtensionError(OSSystemExtensionErrorCode::unknown, "x"));
        delegate->requestNeedsUserApproval(other);
        // Posted, so the question comes while the command waits and ahead of the scripted finish
        // at 5 seconds. Had the three calls above counted, the status or the lines would differ.
        harness.loop.post([delegate, other, &answer] {
            answer = delegate->actionForReplacingExtension(other, copy("1"), copy("2"));
        });
    };
    EXPECT_EQ(harness.run({activate}), ExtensionInstallCommand::statusFailed);
    EXPECT_EQ(answer, Action::cancel);
    EXPECT_EQ(harness.lines(), (std::vector<std::string>{submitActivation, denialLine}));
}

TEST(ExtensionInstallCommand, AnOutcomeDuringSubmissionEndsAtOnce) {
    Harness harness;
    harness.onSubmit = [](const platform::OSSystemExtensionRequestRef& request) {
        // Result 1 arrives before the manager has seen the request. The command must notice it
        // before its first wait, hence no steps.
        request->delegate()->didFinishWithResult(request, {1});
    };
    EXPECT_EQ(harness.run({deactivate}), ExtensionInstallCommand::statusRebootRequired);
    EXPECT_TRUE(harness.steps.empty());
}

// The signature test on really signed bundles.
class ExpectedSignature : public ::testing::Test {
protected:
    // Writing and signing must use the same description, so both build it here from the identifier
    // alone.
    duskway::testing::TestBundle spec(std::string identifier) {
        return {std::move(identifier),
                "DuskwayProvider",
                {},
                duskway::testing::roleEntitlements(true, duskway::ProviderStatusChannel::teamIdentifier())};
    }
    // The name is the bundle's folder and must differ between calls in one test. The returned
    // properties claim the identifier that was signed; a test that wants a mismatch edits them
    // afterwards.
    OSSystemExtensionProperties signedCopy(const std::string& name, const platform::SigningIdentity& identity,
                                           std::string identifier = "io.ombrix.duskway.dnsproxy") {
        const fs::path bundle = scratch_.path() / name;
        duskway::testing::writeTestBundle(bundle, spec(identifier));
        // Signed last, because the signature has to cover the files already written.
        duskway::testing::signTestBundle(bundle, spec(identifier), identity);
        return {identifier, bundle, "1", "1.0", false};
    }
    bool check(const OSSystemExtensionProperties& properties) const {
        return ExtensionInstallCommand::hasExpectedSignature(properties, real_);
    }

    duskway::testing::TemporaryFolder scratch_{"expected-signature"};
    platform::TestCertificateAuthority authority_ =
        platform::makeTestCertificateAuthority(duskway::ProviderStatusChannel::teamIdentifier());
    // Built from authority_, which must therefore be declared before it. Its anchor is the sole
    // one trusted here.
    platform::SecurityFramework real_{platform::TrustStore({authority_.anchor})};
};

TEST_F(ExpectedSignature, OnlyTheTeamsSealedExtensionPasses) {
    // The baseline: each refusal below departs from this bundle in one respect, so the refusal can
    // be put down to that.
    EXPECT_TRUE(check(signedCopy("good", authority_.identity)));

    // The bundle on disk is intact; just the identifier claimed for it differs from the signed
    // one.
    auto relabelled = signedCopy("relabelled", authority_.identity);
    relabelled.bundleIdentifier = "io.example.other";
    EXPECT_FALSE(check(relabelled));

    // Here claim and signature agree and the team is right, so the refusal rests on the identifier
    // not being the extension's own, though it begins with it.
    EXPECT_FALSE(check(signedCopy("other-id", authority_.identity, "io.ombrix.duskway.dnsproxy.other")));

    auto changed = signedCopy("changed", authority_.identity);
    // The temporary stream closes at the end of the statement, so the change is on disk before the
    // check reads it.
    std::ofstream(changed.bundleURL / "Contents/Resources/notes.txt", std::ios::app) << "changed\n";
    EXPECT_FALSE(check(changed));

    // A file added after signing breaks the seal too, even with each sealed file unchanged.
    auto extra = signedCopy("extra", authority_.identity);
    std::ofstream(extra.bundleURL / "Contents/Resources/added.txt") << "added\n";
    EXPECT_FALSE(check(extra));

    const auto otherTeam = platform::makeTestCertificateAuthority("OTHERTEAM1");
    // Both anchors are trusted, so an untrusted certificate cannot be the cause of the refusal;
    // the signer's team is.
    const platform::SecurityFramework trustsBoth{platform::TrustStore({authority_.anchor, otherTeam.anchor})};
    EXPECT_FALSE(
        ExtensionInstallCommand::hasExpectedSignature(signedCopy("other-team", otherTeam.identity), trustsBoth));

    const fs::path unsignedBundle = scratch_.path() / "unsigned";
    duskway::testing::writeTestBundle(unsignedBundle, spec("io.ombrix.duskway.dnsproxy"));
    EXPECT_FALSE(check({"io.ombrix.duskway.dnsproxy", unsignedBundle, "1", "1", false}));
    // A path with no bundle must give a plain false, as an unsigned bundle does, and not an
    // exception.
    EXPECT_FALSE(check({"io.ombrix.duskway.dnsproxy", scratch_.path() / "missing", "1", "1", false}));
}

}  // namespace extension_install_command_test

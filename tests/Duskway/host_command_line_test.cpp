// The host's command line below the process: which mode the arguments choose, the
// run-loop wait, the status printer's lines, and the inspect and stop operations
// over an in-memory preference store on virtual time. Every command ends through
// a recording Terminate sink that keeps the first call, as the process would.
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Duskway/HostCommandLine.h"
#include "Duskway/HostCommandRunLoop.h"
#include "Duskway/ProxyPreferenceCommand.h"
#include "Duskway/StatusOnceCommand.h"
#include "Platform/Dispatch/ManualMainLoop.h"
#include "Platform/Dispatch/PlainMainLoop.h"
#include "Platform/Log/Log.h"
#include "base/text.h"
#include "tests/Duskway/InMemoryHostPreferenceManager.h"

namespace duskway {
namespace host_command_line_test {

using Mode = HostCommandLine::Mode;
using platform::DNSProxyPreference;
using platform::NSError;
using platform::Uuid;
using testing::InMemoryHostPreferenceManager;
using Operation = InMemoryHostPreferenceManager::Operation;
using Answer = InMemoryHostPreferenceManager::Answer;

// The provider name the commands look for: the bundle identifier that the fixture passes,
// io.ombrix.duskway, with .dnsproxy after it. A saved record under another name counts as foreign.
constexpr std::string_view kOwn = "io.ombrix.duskway.dnsproxy";
constexpr std::string_view kOther = "com.example.otherproxy";

// Keeps the first ending, as the process would, and counts the later ones.
struct Ending {
    // Empty until the first ending arrives, so a command that never ended can be told from one
    // that ended with an empty line.
    std::optional<std::string> line;
    // The commands tested here end with 0 or 1, so -1 shows that no ending was recorded.
    int status = -1;
    int calls = 0;

    // The returned function holds a pointer to this object, so the Ending must stay in place for
    // as long as a command may still call it. Tests that run several commands reset it with ending
    // = {}, which keeps the address.
    HostCommandLine::Terminate sink() {
        return [this](std::string_view text, int code) {
            // The counter goes up on each call while the text and status are stored on the first
            // alone. A second ending therefore shows as calls == 2 and does not overwrite what the
            // first one said.
            if (calls++ == 0) {
                line = std::string(text);
                status = code;
            }
        };
    }
};

// The order of precedence, as the rows pin it: --status-once anywhere decides first, and is well
// used only as the single argument after the program path. Next comes --inspect-proxy, which wins
// over --stop-proxy, and both are accepted among unknown arguments. Anything else, a misspelt flag
// included, starts the application.
TEST(HostCommandLineMode, TheArgumentsChooseOneMode) {
    const std::vector<std::pair<std::vector<std::string>, Mode>> table = {
        {{"Duskway"}, Mode::application},
        {{"Duskway", "--status-once"}, Mode::statusOnce},
        {{"Duskway", "--status-once", "x"}, Mode::statusOnceMisused},
        {{"Duskway", "--inspect-proxy", "--status-once"}, Mode::statusOnceMisused},
        {{"--status-once"}, Mode::statusOnceMisused},  // the program path counts
        {{"Duskway", "--stop-proxy"}, Mode::stopProxy},
        {{"Duskway", "x", "--stop-proxy", "y"}, Mode::stopProxy},
        {{"Duskway", "--inspect-proxy"}, Mode::inspectProxy},
        {{"Duskway", "--stop-proxy", "--inspect-proxy"}, Mode::inspectProxy},
        {{"Duskway", "--activate-extension"}, Mode::application},
        {{"Duskway", "--status-onc"}, Mode::application},
    };
    for (const auto& [arguments, expected] : table) {
        EXPECT_EQ(HostCommandLine::mode(arguments), expected) << ::testing::PrintToString(arguments);
    }
}

// The log line puts the status before the text, while the sink receives the bare text and the
// status separately.
TEST(HostCommandLineFinish, LogsTheResultThenEnds) {
    platform::LogCapture capture;
    Ending ending;
    HostCommandLine::finish(ending.sink(), "Some result.", 1);
    EXPECT_EQ(capture.messages("ExtensionHost"), std::vector<std::string>{"CLI result status=1: Some result."});
    EXPECT_EQ(ending.line, "Some result.");
    EXPECT_EQ(ending.status, 1);
}

// The posted task is a probe: it would run on the first turn of the loop, so ran == 0 proves that
// the calls before that check returned without turning it. The condition is looked at before the
// timeout, hence true with 30 s left returns at once and the clock still reads 50.0.
TEST(HostCommandRunLoopTest, ChecksFirstAndStopsAtTheTimeout) {
    platform::ManualMainLoop loop(50.0);
    int ran = 0;
    loop.post([&] { ++ran; });
    EXPECT_TRUE(HostCommandRunLoop::run(
        loop, [] { return true; }, 30.0));
    EXPECT_FALSE(HostCommandRunLoop::run(
        loop, [] { return false; }, 0.0));
    // Comparisons with NaN are false, so a plain "deadline reached" test could wait for ever. NaN
    // has to count as no time left, like zero and negative timeouts.
    EXPECT_FALSE(HostCommandRunLoop::run(
        loop, [] { return false; }, std::nan("")));
    EXPECT_FALSE(HostCommandRunLoop::run(
        loop, [] { return false; }, -1.0));
    EXPECT_EQ(ran, 0) << "the loop ran although no wait was needed";
    EXPECT_DOUBLE_EQ(loop.now(), 50.0);

    bool flag = false;
    // The flag turns true at virtual time 50.5. The wait notices it on its next check, so it may
    // end up to one step later, which is the tolerance below. The probe posted at the start runs
    // during this wait and takes ran to 1.
    const auto timer = loop.postAfter(0.5, [&] { flag = true; });
    EXPECT_TRUE(HostCommandRunLoop::run(
        loop, [&] { return flag; }, 30.0));
    EXPECT_EQ(ran, 1);
    EXPECT_NEAR(loop.now(), 50.5, HostCommandRunLoop::longestStepSeconds);

    // A wait that times out must not overshoot: the tolerance is far smaller than a step, so the
    // last step has to be cut to the time that remains, ending 2.0 s after the start.
    const double before = loop.now();
    EXPECT_FALSE(HostCommandRunLoop::run(
        loop, [] { return false; }, 2.0));
    EXPECT_NEAR(loop.now() - before, 2.0, 1e-9);
}

// The condition counts its own calls and stays false, so the wait uses its whole virtual second.
// At least 100 checks in 1.0 s means steps of about 10 ms or less; longer ones would make a
// command slow to notice its answer.
TEST(HostCommandRunLoopTest, StepsAreShortEnoughToSeeTheConditionChange) {
    platform::ManualMainLoop loop;
    int checks = 0;
    EXPECT_FALSE(HostCommandRunLoop::run(
        loop, [&] { return ++checks < 0; }, 1.0));
    EXPECT_GE(checks, 100);
}

// Fills in a full reply of which the printed line shows the protocol, the build and the three
// readiness values. The random identifiers do not matter to the tests, which is why they can
// differ on each run. The readiness values are given in the order proxy, runtime, tor.
ProviderStatusSnapshotPtr snapshot(ProviderStatusSnapshot::ComponentReadiness readiness) {
    return ProviderStatusSnapshot::make(ProviderStatusSnapshot::protocolVersion, "0.1.0", Uuid::random(),
                                        Uuid::random(), 2, 7, readiness, ProviderStatusSnapshot::Mode::strict,
                                        std::nullopt);
}

TEST(StatusOnceCommandTest, PrintsTheReplyOrTheResultMessage) {
    using R = ProviderStatusSnapshot::Readiness;
    using Result = ProviderStatusOnce::Result;
    // An accepted reply gives status 0 even when it says runtime=failed, since the status tells
    // whether a reply came and not whether the provider is well. The other kinds in the table give
    // 1. The texts spell out protocol=3 while the snapshot takes protocolVersion, so a new
    // protocol version needs these lines changed as well.
    const std::vector<std::tuple<Result, std::string, int>> table = {
        {Result::accepted(snapshot({R::ready, R::starting, R::unknown})),
         "Status reply received: protocol=3 build=0.1.0 proxy=ready runtime=starting tor=unknown. Communication only; "
         "not routing proof.",
         0},
        {Result::accepted(snapshot({R::stopped, R::failed, R::ready})),
         "Status reply received: protocol=3 build=0.1.0 proxy=stopped runtime=failed tor=ready. Communication only; "
         "not routing proof.",
         0},
        {Result::of(Result::Kind::unavailable), "Provider status is unavailable.", 1},
        {Result::of(Result::Kind::invalidBuild), "Invalid expected provider build.", 1},
        {Result::of(Result::Kind::invalidReply), "Invalid provider status reply.", 1},
        {Result::of(Result::Kind::transportFailure), "Provider status connection failed.", 1},
        {Result::of(Result::Kind::timedOut), "Provider status request timed out.", 1},
        {Result::of(Result::Kind::cancelled), "Provider status request cancelled.", 1},
    };
    for (const auto& [result, line, status] : table) {
        EXPECT_EQ(StatusOnceCommand::line(result), line);
        EXPECT_EQ(StatusOnceCommand::status(result), status) << line;
    }
}

TEST(StatusOnceCommandTest, AQueryWithoutAnswerEndsAfterThirtySecondsWithoutALogLine) {
    platform::LogCapture capture;
    platform::ManualMainLoop loop(10.0);
    Ending ending;
    std::optional<std::string> askedBuild;
    std::filesystem::path askedProvider;
    StatusOnceCommand::run({loop, "/opt/Duskway.app", std::nullopt,
                            [&](const auto&, const auto& provider, std::string build, auto) {
                                askedBuild = build;
                                askedProvider = provider;
                            },
                            ending.sink()});
    EXPECT_EQ(ending.line, StatusOnceCommand::timeoutText);
    EXPECT_EQ(ending.status, 1);
    EXPECT_NEAR(loop.now(), 40.0, 1e-9);
    // A bundle without a build does not stop the command early. The query is still made, with this
    // text in place of the build, and the query's own check refuses it, as the next test shows.
    EXPECT_EQ(askedBuild, "invalid build");
    EXPECT_EQ(askedProvider, std::filesystem::path("/opt/Duskway.app/Contents/Library/SystemExtensions/"
                                                   "io.ombrix.duskway.dnsproxy.systemextension"));
    EXPECT_TRUE(capture.messages("ExtensionHost").empty());
}

TEST(StatusOnceCommandTest, ABundleWithoutBuildFailsTheBuildCheckFromTheQueryQueue) {
    platform::LogCapture capture;
    platform::PlainMainLoop loop;
    Ending ending;
    bool factoryAsked = false;
    StatusOnceCommand::run(
        {loop, "/opt/Duskway.app", std::nullopt,
         [&](const auto&, const auto&, std::string build, ProviderStatusOnce::Completion done) {
             ProviderStatusOnce::run(
                 std::move(build),
                 [&]() -> Expected<std::shared_ptr<ProviderStatusOnce::Endpoint>, ProviderStatusTransport::Error> {
                     // Noted so that the test can show the factory was left alone. The error
                     // returned after it is there to satisfy the return type.
                     factoryAsked = true;
                     return unexpected(
                         ProviderStatusTransport::Error(ProviderStatusTransport::OtherError{"not reached"}));
                 },
                 std::move(done));
         },
         ending.sink()});
    EXPECT_EQ(ending.line, "Invalid expected provider build.");
    EXPECT_EQ(ending.status, 1);
    EXPECT_EQ(ending.calls, 1);
    EXPECT_FALSE(factoryAsked);
    EXPECT_TRUE(capture.messages("ExtensionHost").empty());
}

// The in-memory store, with a hook that runs before each load reaches it (so a
// test can change what the read-back of a stop finds).
class HookedStore final : public HostPreferenceManager {
public:
    // The base is shared with the test, which scripts it and reads its call counts directly while
    // the command goes through this wrapper.
    explicit HookedStore(std::shared_ptr<InMemoryHostPreferenceManager> base) : base_(std::move(base)) {}

    // Receives the number of the load about to happen, starting at 1.
    std::function<void(int loadNumber)> beforeLoad;

    bool isEnabled() const override { return base_->isEnabled(); }
    void setEnabled(bool enabled) override { base_->setEnabled(enabled); }
    std::optional<platform::NEDNSProxyProviderProtocol> providerProtocol() const override {
        return base_->providerProtocol();
    }
    void setProviderProtocol(std::optional<platform::NEDNSProxyProviderProtocol> provider) override {
        base_->setProviderProtocol(std::move(provider));
    }
    std::optional<std::string> localizedDescription() const override { return base_->localizedDescription(); }
    void setLocalizedDescription(std::optional<std::string> description) override {
        base_->setLocalizedDescription(std::move(description));
    }
    void loadFromPreferences(Completion completion) override {
        // Loads are counted only while a hook is set, so the hook has to be in place before the
        // command runs for the numbers to match its loads. It runs before the call is passed on,
        // so what it changes or scripts applies to this same load.
        if (beforeLoad) beforeLoad(++loads_);
        base_->loadFromPreferences(std::move(completion));
    }
    void saveToPreferences(Completion completion) override { base_->saveToPreferences(std::move(completion)); }
    void removeFromPreferences(Completion completion) override { base_->removeFromPreferences(std::move(completion)); }

private:
    std::shared_ptr<InMemoryHostPreferenceManager> base_;
    int loads_ = 0;
};

// Without a provider the protocol stays unset, which the commands print as <nil>. With one, the
// record also carries a configuration and a description, so comparing it after a stop can reveal
// that more than the enabled flag was changed.
DNSProxyPreference preference(bool enabled, std::optional<std::string_view> provider) {
    DNSProxyPreference saved;
    saved.isEnabled = enabled;
    if (provider) {
        saved.providerProtocol = platform::NEDNSProxyProviderProtocol{
            std::string(*provider),
            platform::PropertyValue::Dict{{"routingMode", "strict"},
                                          {"torUpstreams", platform::PropertyValue::List{"192.0.2.1:53"}}}};
    }
    saved.localizedDescription = "Duskway";
    return saved;
}

const NSError kStoreError{"DNSProxyPreferenceErrorDomain", 2, "file-access (Permission denied)"};

class ProxyPreferenceCommandTest : public ::testing::Test {
protected:
    // Uses whatever store the fixture holds at the time of the call, so a test may replace it
    // between runs. An explicit empty optional stands for a missing bundle identifier; leaving the
    // argument out gives the usual one.
    void run(bool inspect, std::optional<std::string> identifier = std::string("io.ombrix.duskway")) {
        ProxyPreferenceCommand::run(inspect, {loop, store, std::move(identifier), ending.sink()});
    }

    platform::LogCapture capture;
    platform::ManualMainLoop loop{5.0};
    std::shared_ptr<InMemoryHostPreferenceManager> memory = std::make_shared<InMemoryHostPreferenceManager>();
    // Wraps the object that memory points to now. A test that replaces memory must make a new
    // store too, or the command would go on using the old one.
    std::shared_ptr<HookedStore> store = std::make_shared<HookedStore>(memory);
    Ending ending;
};

// A stop loads, decides, saves and loads again to verify. For "stop, owned enabled", the first
// load finds the own provider enabled, one save writes the record with enabled=false, the second
// load finds exactly that, and the status is 0. A foreign provider is refused with status 1 and no
// save, even when it is already disabled.
TEST_F(ProxyPreferenceCommandTest, EndsWithTheLineOfWhatWasFoundAndDone) {
    const std::string expected = ", expected=io.ombrix.duskway.dnsproxy";
    // Taken from platform::describe, so the rows check which prefix goes before the error and do
    // not repeat its format.
    const std::string describedError = platform::describe(kStoreError);
    struct Case {
        const char* name;
        bool inspect;
        std::optional<DNSProxyPreference> saved;
        // What the second load (the stop's read-back) finds instead of the saved record.
        std::function<void(InMemoryHostPreferenceManager&)> beforeReload;
        // Scripted before the command starts, so loadError meets the first load. An error for the
        // read-back has to come from beforeReload instead.
        std::optional<NSError> loadError, saveError;
        std::string line;
        int status;
        std::size_t saves;
        std::optional<DNSProxyPreference> savedAfter;
    };
    const auto owned = preference(true, kOwn);
    // The same record with one field changed: what a stop must leave behind, with the provider,
    // its configuration and the description kept.
    auto ownedDisabled = owned;
    ownedDisabled.isEnabled = false;
    // The save count includes attempts that failed: "stop, save fails" expects one save and the
    // record still enabled. When the read-back fails, the save had already gone through, so the
    // record is disabled although the status is 1.
    const Case cases[] = {
        {"inspect, nothing saved",
         true,
         std::nullopt,
         {},
         {},
         {},
         "enabled=false, provider=<nil>" + expected,
         0,
         0,
         std::nullopt},
        {"inspect, owned enabled",
         true,
         owned,
         {},
         {},
         {},
         "enabled=true, provider=io.ombrix.duskway.dnsproxy" + expected,
         0,
         0,
         owned},
        {"inspect, foreign",
         true,
         preference(true, kOther),
         {},
         {},
         {},
         "enabled=true, provider=com.example.otherproxy" + expected,
         0,
         0,
         preference(true, kOther)},
        {"inspect, load fails", true, owned, {}, kStoreError, {}, "Load failed: " + describedError, 1, 0, owned},
        {"stop, nothing saved",
         false,
         std::nullopt,
         {},
         {},
         {},
         "Configuration absent; no write performed or owned disable acknowledged. Runtime recovery not verified.",
         0,
         0,
         std::nullopt},
        {"stop, owned disabled",
         false,
         ownedDisabled,
         {},
         {},
         {},
         "Owned proxy preference already disabled. Runtime recovery not verified.",
         0,
         0,
         ownedDisabled},
        {"stop, foreign enabled",
         false,
         preference(true, kOther),
         {},
         {},
         {},
         "Refusing to modify configuration: enabled=true, provider=com.example.otherproxy" + expected,
         1,
         0,
         preference(true, kOther)},
        {"stop, foreign disabled",
         false,
         preference(false, kOther),
         {},
         {},
         {},
         "Refusing to modify configuration: enabled=false, provider=com.example.otherproxy" + expected,
         1,
         0,
         preference(false, kOther)},
        {"stop, enabled without provider",
         false,
         preference(true, std::nullopt),
         {},
         {},
         {},
         "Refusing to modify configuration: enabled=true, provider=<nil>" + expected,
         1,
         0,
         preference(true, std::nullopt)},
        {"stop, load fails", false, owned, {}, kStoreError, {}, "Load failed: " + describedError, 1, 0, owned},
        {"stop, owned enabled",
         false,
         owned,
         {},
         {},
         {},
         "Owned disabled preference verified. Runtime recovery not verified.",
         0,
         1,
         ownedDisabled},
        {"stop, save fails", false, owned, {}, {}, kStoreError, "Disable failed: " + describedError, 1, 1, owned},
        {"stop, read-back fails",
         false,
         owned,
         [](InMemoryHostPreferenceManager& m) {
             // Scripted from the hook, when the first load has been answered, so the failure falls
             // on the read-back.
             m.script(Operation::load, {Answer::now, kStoreError});
         },
         {},
         {},
         "Verification failed: " + describedError,
         1,
         1,
         ownedDisabled},
        {"stop, read-back absent",
         false,
         owned,
         [](InMemoryHostPreferenceManager& m) { m.setSaved(std::nullopt); },
         {},
         {},
         "Configuration absent; no owned disable save acknowledged. Runtime recovery not verified.",
         0,
         1,
         std::nullopt},
        {"stop, read-back still enabled",
         false,
         owned,
         [&](InMemoryHostPreferenceManager& m) { m.setSaved(owned); },
         {},
         {},
         "Owned disabled preference not verified (enabled or foreign configuration); installation aborted.",
         1,
         1,
         owned},
        {"stop, read-back foreign",
         false,
         owned,
         [](InMemoryHostPreferenceManager& m) { m.setSaved(preference(false, kOther)); },
         {},
         {},
         "Owned disabled preference not verified (enabled or foreign configuration); installation aborted.",
         1,
         1,
         preference(false, kOther)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each row, so that call counts start at zero and no scripted answer or
        // hook is carried over from the row before.
        memory = std::make_shared<InMemoryHostPreferenceManager>();
        store = std::make_shared<HookedStore>(memory);
        ending = {};
        memory->setSaved(c.saved);
        if (c.loadError) memory->script(Operation::load, {Answer::now, c.loadError});
        if (c.saveError) memory->script(Operation::save, {Answer::now, c.saveError});
        // The hook refers to the current row, so it is valid for this pass alone; the next pass
        // replaces the store that holds it. The plain pointer is enough because the store shares
        // ownership of the same object.
        store->beforeLoad = [&, memory = memory.get()](int number) {
            // Load 1 is the command's first look and load 2 comes after its save. A change made
            // here therefore plays another program that writes the preference between the save and
            // its verification.
            if (number == 2 && c.beforeReload) c.beforeReload(*memory);
        };
        const double start = loop.now();
        run(c.inspect);
        EXPECT_EQ(ending.line, c.line);
        EXPECT_EQ(ending.status, c.status);
        EXPECT_EQ(ending.calls, 1);
        EXPECT_EQ(memory->calls(Operation::save), c.saves);
        // A stop disables the record and must not delete it, whatever it found.
        EXPECT_EQ(memory->calls(Operation::remove), 0u);
        EXPECT_EQ(memory->saved(), c.savedAfter);
        // Virtual time, so this costs no real waiting. A lost completion would show as about 30 s
        // here, even if the other checks happened to pass.
        EXPECT_LT(loop.now() - start, 1.0) << "the command waited for its timeout";
    }
}

// The provider name comes from a saved file and may hold anything. Printed raw, the first row
// would add a second line claiming enabled=false, and the second would send control sequences to
// the terminal. Control bytes and invalid UTF-8 must come out as visible escapes.
TEST_F(ProxyPreferenceCommandTest, WhatTheFileHoldsIsShownEscapedOnOneLine) {
    struct Case {
        const char* name;
        std::string provider;
        std::string shown;
    };
    // A hex escape in a C++ literal takes in all hex digits that follow it. These inputs work
    // because the next character is not one, such as the i after \xc0; a letter from a to f there
    // would change the byte.
    const Case cases[] = {
        {"line break", "x\nenabled=false, provider=<nil>", "x\\nenabled=false, provider=<nil>"},
        {"escape sequence", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"invalid UTF-8", "bad\xff\xc0id", "bad\\xff\\xc0id"},
    };
    for (const auto& c : cases) {
        for (const bool inspect : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (inspect ? ", inspect" : ", stop"));
            ending = {};
            capture.clear();
            // These names are all foreign, so a stop refuses and writes nothing, and the same
            // store can serve both commands. The refusal repeats the summary that inspect prints,
            // so both paths are checked for escaping.
            memory->setSaved(preference(true, c.provider));
            run(inspect);
            ASSERT_TRUE(ending.line);
            const std::string summary = "enabled=true, provider=" + c.shown + ", expected=io.ombrix.duskway.dnsproxy";
            EXPECT_EQ(*ending.line, inspect ? summary : "Refusing to modify configuration: " + summary);
            // The log gets the same text as the terminal and needs the same care: no line break,
            // carriage return or escape byte, and valid UTF-8.
            for (const auto& line : capture.messages("ExtensionHost")) {
                EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
                EXPECT_TRUE(text::isValidUtf8(line)) << line;
            }
        }
    }
    // A load error's text is escaped too.
    ending = {};
    // The printed form is the text, then the domain and code in brackets. Only the line break
    // inside the text is changed, to a backslash and an n.
    memory->script(Operation::load, {Answer::now, NSError{"DNSProxyPreferenceErrorDomain", 4, "bad\ntext"}});
    run(true);
    EXPECT_EQ(ending.line, "Load failed: bad\\ntext (DNSProxyPreferenceErrorDomain 4)");
}

// A successful stop loads twice, yet "preferences loaded" appears once: the read-back adds no line
// of its own. The loaded line also leaves out the expected name that the printed summary carries.
TEST_F(ProxyPreferenceCommandTest, LogsWhatItLoadedAndHowItEnded) {
    memory->setSaved(preference(true, kOwn));
    run(false);
    EXPECT_EQ(capture.messages("ExtensionHost"),
              (std::vector<std::string>{
                  "CLI preferences loaded; enabled=true, provider=io.ombrix.duskway.dnsproxy",
                  "CLI result status=0: Owned disabled preference verified. Runtime recovery not verified."}));
}

// The completion is dropped, so the command's own wait must end it, once and with status 1. The
// clock may pass 30 s by no more than one step of the run loop.
TEST_F(ProxyPreferenceCommandTest, AStoreThatNeverAnswersEndsAfterThirtySeconds) {
    for (const bool inspect : {true, false}) {
        SCOPED_TRACE(inspect ? "inspect" : "stop");
        ending = {};
        memory = std::make_shared<InMemoryHostPreferenceManager>();
        store = std::make_shared<HookedStore>(memory);
        memory->script(Operation::load, {Answer::never, std::nullopt});
        const double start = loop.now();
        run(inspect);
        EXPECT_EQ(ending.line, "Timed out disabling proxy; installation aborted.");
        EXPECT_EQ(ending.status, 1);
        EXPECT_EQ(ending.calls, 1);
        EXPECT_NEAR(loop.now() - start, 30.0, HostCommandRunLoop::longestStepSeconds);
    }
}

// A missing and an empty identifier are treated alike: the command ends with an error before it
// touches the store.
TEST_F(ProxyPreferenceCommandTest, WithoutABundleIdentifierNothingIsRead) {
    for (const auto& identifier : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ending = {};
        // Exactly the name that an empty identifier with .dnsproxy after it would give. A command
        // that went on with the empty identifier would take this record for its own and disable
        // it.
        memory->setSaved(preference(true, ".dnsproxy"));
        run(false, identifier);
        EXPECT_EQ(ending.line, ProxyPreferenceCommand::missingIdentifierText);
        EXPECT_EQ(ending.status, 1);
    }
    // Both passes use the same store, so these zeros cover the missing and the empty identifier
    // together.
    EXPECT_EQ(memory->calls(Operation::load), 0u);
    EXPECT_EQ(memory->calls(Operation::save), 0u);
}

}  // namespace host_command_line_test
}  // namespace duskway

/*
 * Takes the system driver through whole runs with fakes on its sides: preference reads, provider,
 * listeners, routing, exit and clock all belong to the fixture. A test sets what the next read
 * returns, announces it or advances the manual queue, then completes the provider's recorded start
 * or stop calls by hand and looks at the phase, the call lists and the told states. Queued work
 * waits until the queue is run, so intermediate steps can be checked. One shared flag tells
 * whether the listeners exist, which lets the routing fake record the order of opening, routing
 * and closing.
 */
#include "Platform/NetworkExtension/DNSProxySystemDriver.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Dispatch/ManualDispatchQueue.h"
#include "Platform/Log/Log.h"

namespace dns_proxy_system_driver_test {

using platform::DNSProxyPreference;
using platform::DNSProxyPreferenceError;
using platform::DNSProxyPreferenceStore;
using platform::DNSProxySystemDriver;
using platform::NEAppProxyFlow;
using platform::NEDNSProxyProvider;
using platform::NEDNSProxyProviderProtocol;
using platform::NEProviderStopReason;
using platform::NSError;
using platform::PropertyValue;
using Phase = DNSProxySystemDriver::Phase;

// Records the system's calls; the test completes them when it chooses.
class FakeProvider final : public NEDNSProxyProvider {
public:
    struct Start {
        Options options;
        StartCompletion completion;
    };
    struct Stop {
        NEProviderStopReason reason;
        StopCompletion completion;
    };

    // The call is recorded first, then the optional hook gets this parameter rather than the
    // stored copy: a hook that completes at once could lead to another start, which may grow the
    // vector and move its elements.
    void startProxy(Options options, StartCompletion completion) override {
        starts.push_back({std::move(options), completion});
        if (onStart) onStart(completion);
    }
    void stopProxy(NEProviderStopReason reason, StopCompletion completion) override {
        stops.push_back({reason, completion});
        if (onStop) onStop(completion);
    }
    bool handleNewFlow(std::shared_ptr<NEAppProxyFlow>) override {
        ++flowsOffered;
        return takeFlows;
    }

    std::vector<Start> starts;
    std::vector<Stop> stops;
    int flowsOffered = 0;
    bool takeFlows = true;
    std::function<void(const StartCompletion&)> onStart;
    std::function<void(const StopCompletion&)> onStop;
};

// Stands for open listeners: the flag is true from construction to destruction, so flowsOpen shows
// whether the driver still holds the source. Its description ends up in the told state, as in
// "serving DNS on the test".
class FakeFlowSource final : public DNSProxySystemDriver::FlowSource {
public:
    explicit FakeFlowSource(std::shared_ptr<bool> open) : open_(std::move(open)) { *open_ = true; }
    ~FakeFlowSource() override { *open_ = false; }
    std::string description() const override { return "the test"; }

private:
    std::shared_ptr<bool> open_;
};

class FakeFlow final : public NEAppProxyFlow {
public:
    void closeReadWithError(platform::NEFlowError) override {}
    void closeWriteWithError(platform::NEFlowError) override {}
};

// Records each call with whether the listeners were open at that moment.
class FakeRouting final : public platform::DNSProxyRouting {
public:
    explicit FakeRouting(std::shared_ptr<bool> flowsOpen) : flowsOpen_(std::move(flowsOpen)) {}
    // The call is recorded before failOn is looked at, so a refused attempt also leaves an "on"
    // entry.
    duskway::Expected<void, std::string> routeOn() override {
        calls.push_back(*flowsOpen_ ? "on, listeners open" : "on, listeners closed");
        if (failOn) return duskway::unexpected(std::string("nftables refused the rules"));
        return {};
    }
    duskway::Expected<void, std::string> routeOff() override {
        calls.push_back(*flowsOpen_ ? "off, listeners open" : "off, listeners closed");
        return {};
    }
    std::vector<std::string> calls;
    bool failOn = false;

private:
    std::shared_ptr<bool> flowsOpen_;
};

// Host and port are the same every time, so two configurations differ only when their modes do:
// "enabled" against "strict" is a change, "enabled" against "enabled" is not.
PropertyValue::Dict configuration(const std::string& mode) {
    return {{"routingMode", mode}, {"upstreamHost", "127.0.0.1"}, {"upstreamPort", 53}};
}

// Members are public because the case tables and run endings are lambdas that reach the fixture
// through a DriverTest reference.
class DriverTest : public ::testing::Test {
public:
    DriverTest() {
        DNSProxySystemDriver::Dependencies dependencies;
        dependencies.queue = queue;
        dependencies.readPreference =
            [this]() -> duskway::Expected<std::optional<DNSProxyPreferenceStore::Saved>, DNSProxyPreferenceError> {
            ++reads;
            // A refusal wins over whatever is saved, so a test can withdraw trust while an enabled
            // preference is still in place.
            if (refusal) return duskway::unexpected(*refusal);
            return saved;
        };
        // Hands out the same fake each time; providersMade tells how often the driver asked, which
        // is expected to be once across restarts and not at all while nothing may start.
        dependencies.makeProvider = [this] {
            ++providersMade;
            return provider;
        };
        dependencies.openFlows = [this](DNSProxySystemDriver::FlowHandler handler)
            -> duskway::Expected<std::unique_ptr<DNSProxySystemDriver::FlowSource>, std::string> {
            ++flowOpens;
            if (failFlows) return duskway::unexpected(std::string("bind failed"));
            offer = std::move(handler);
            return std::unique_ptr<DNSProxySystemDriver::FlowSource>(std::make_unique<FakeFlowSource>(flowsOpen));
        };
        // The status is only recorded, so the test process lives on after the driver asks for an
        // exit.
        dependencies.exit = [this](int status) { exits.push_back(status); };
        dependencies.routing = routing;
        dependencies.stateChanged = [this](const std::string& state) { states.push_back(state); };
        driver = std::make_shared<DNSProxySystemDriver>(std::move(dependencies));
    }

    // Saves a preference: every save is a new revision.
    void save(bool enabled, std::optional<PropertyValue::Dict> values = configuration("enabled"),
              std::string identifier = "io.ombrix.duskway.dnsproxy") {
        DNSProxyPreference preference;
        preference.isEnabled = enabled;
        preference.providerProtocol = NEDNSProxyProviderProtocol{identifier, std::move(values)};
        // The incremented number tells two saves with equal values apart. The driver relies on
        // that: after a failed start the same save is left alone, while a new one with the same
        // values is tried.
        saved = DNSProxyPreferenceStore::Saved{preference, {1, ++revision, 0, 0}};
    }
    void changed() {
        driver->preferenceMayHaveChanged();
        queue->runReady();
    }
    void activate() {
        driver->activate();
        queue->runReady();
    }
    Phase phase() {
        Phase seen{};
        queue->sync([&] { seen = driver->phase(); });
        return seen;
    }
    void completeStart(std::size_t index, std::optional<NSError> error = std::nullopt) {
        // at() throws when the driver made no such call, so a wrong index ends the test instead of
        // reading past the vector. The entry stays after use, which lets a test call an old
        // completion again.
        provider->starts.at(index).completion(std::move(error));
        queue->runReady();
    }
    void completeStop(std::size_t index) {
        provider->stops.at(index).completion();
        queue->runReady();
    }
    // Shared opening of the tests that begin with a running provider. It uses up start 0, so a
    // later restart is start 1 and the first stop is stop 0.
    void startRunning() {
        save(true);
        activate();
        ASSERT_EQ(provider->starts.size(), 1u);
        completeStart(0);
        ASSERT_EQ(phase(), Phase::running);
    }

    // Declared first, so capture begins before the driver exists and ends after the fixture has
    // let go of it.
    platform::LogCapture logs;
    std::shared_ptr<platform::ManualDispatchQueue> queue = std::make_shared<platform::ManualDispatchQueue>();
    std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
    std::optional<DNSProxyPreferenceStore::Saved> saved;
    std::optional<DNSProxyPreferenceError> refusal;
    std::uint64_t revision = 0;
    int reads = 0;
    int providersMade = 0;
    int flowOpens = 0;
    bool failFlows = false;
    std::shared_ptr<bool> flowsOpen = std::make_shared<bool>(false);
    std::shared_ptr<FakeRouting> routing = std::make_shared<FakeRouting>(flowsOpen);
    DNSProxySystemDriver::FlowHandler offer;
    std::vector<int> exits;
    std::vector<std::string> states;
    // Declared last and so released first, while the members its dependencies reach through the
    // captured fixture still exist. In the same way routing has to follow flowsOpen, which it
    // takes at construction.
    std::shared_ptr<DNSProxySystemDriver> driver;
};

TEST_F(DriverTest, AnEnabledPreferenceStartsTheProviderAndFlowsFollowASuccessfulStart) {
    save(true, configuration("strict"));
    activate();
    ASSERT_EQ(provider->starts.size(), 1u);
    EXPECT_EQ(provider->starts[0].options, configuration("strict"));
    EXPECT_EQ(phase(), Phase::starting);
    EXPECT_EQ(flowOpens, 0);  // no flow before the start completed

    completeStart(0);
    EXPECT_EQ(phase(), Phase::running);
    EXPECT_TRUE(*flowsOpen);
    // The handler given to openFlows must pass the provider's own answer back: with takeFlows
    // false the offer is refused, yet counted once.
    provider->takeFlows = false;
    EXPECT_FALSE(offer(std::make_shared<FakeFlow>()));
    EXPECT_EQ(provider->flowsOffered, 1);
    EXPECT_EQ(providersMade, 1);
}

TEST_F(DriverTest, PreferencesThatAreNotOursOrNotEnabledStartNothing) {
    struct Case {
        const char* name;
        std::function<void(DriverTest&)> arrange;
    };
    const Case cases[] = {
        {"none", [](DriverTest& t) { t.saved.reset(); }},
        {"disabled", [](DriverTest& t) { t.save(false); }},
        {"foreign provider", [](DriverTest& t) { t.save(true, configuration("enabled"), "com.example.other"); }},
        {"no provider",
         [](DriverTest& t) {
             t.save(true);
             t.saved->preference.providerProtocol.reset();
         }},
        {"untrusted",
         [](DriverTest& t) {
             t.save(true);
             t.refusal = DNSProxyPreferenceError{DNSProxyPreferenceError::Kind::untrusted, 0, "file owned by uid 7"};
         }},
    };
    activate();
    // One driver sees the cases in turn. Each arrange sets saved afresh, and a refusal is cleared
    // after its case, so none leaks into the next.
    for (const auto& c : cases) {
        c.arrange(*this);
        changed();
        EXPECT_TRUE(provider->starts.empty()) << c.name;
        refusal.reset();
    }
    // The provider is made only when a start is due, so five cases without a start make none.
    EXPECT_EQ(providersMade, 0);
    const auto lines = logs.messages("NetworkExtension");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "DNS-proxy preference ignored: untrusted (file owned by uid 7)"),
              1);
}

TEST_F(DriverTest, AnEnabledPreferenceWithoutConfigurationStartsWithNoOptions) {
    save(true, std::nullopt);
    activate();
    ASSERT_EQ(provider->starts.size(), 1u);
    EXPECT_FALSE(provider->starts[0].options.has_value());
}

TEST_F(DriverTest, AFailedStartIsStoppedAndTheSameSaveIsNotStartedAgain) {
    save(true);
    activate();
    completeStart(0, NSError("ProductionProviderStart", 1));
    ASSERT_EQ(provider->stops.size(), 1u);
    EXPECT_EQ(provider->stops[0].reason, NEProviderStopReason::providerFailed);
    EXPECT_EQ(flowOpens, 0);
    completeStop(0);
    EXPECT_EQ(phase(), Phase::idle);

    changed();
    queue->advance(31.0);  // the periodic re-read sees the same save
    EXPECT_EQ(provider->starts.size(), 1u);

    // Same values, but revision 2 instead of 1: a new save lifts the block that the failed start
    // left.
    save(true);  // the host saves again
    changed();
    EXPECT_EQ(provider->starts.size(), 2u);
    EXPECT_EQ(providersMade, 1);  // one provider object for the whole process
}

TEST_F(DriverTest, ListenersThatFailToOpenStopTheProvider) {
    // The provider itself starts well here; the failure comes from the step after, so it has to be
    // stopped again. Routing is not asked, since its turn comes after the listeners.
    failFlows = true;
    save(true);
    activate();
    completeStart(0);
    ASSERT_EQ(provider->stops.size(), 1u);
    EXPECT_EQ(provider->stops[0].reason, NEProviderStopReason::providerFailed);
    EXPECT_NE(phase(), Phase::running);
    EXPECT_TRUE(routing->calls.empty());
}

// Each way a run ends; the machine's DNS goes to the listeners only while they are open.
struct RunEnding {
    const char* name;
    void (*end)(DriverTest&);
};

class RoutingTest : public DriverTest, public ::testing::WithParamInterface<RunEnding> {};

// Two entries mean one call each way, and their text fixes the order: listeners opened, routing
// on, routing off, listeners closed. The check follows the completed stop, so it holds wherever
// within the stop routeOff is called, as long as the listeners were still open.
TEST_P(RoutingTest, TheMachinesDNSGoesToTheListenersOnlyWhileTheyAreOpen) {
    startRunning();
    GetParam().end(*this);
    ASSERT_EQ(provider->stops.size(), 1u);
    completeStop(0);
    EXPECT_EQ(routing->calls, (std::vector<std::string>{"on, listeners open", "off, listeners open"}));
}

// GoogleTest's macro declares a local `t` around the endings it is given, whose own
// parameter `t` shadows it; nothing uses the macro's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
INSTANTIATE_TEST_SUITE_P(RunEndings, RoutingTest,
                         ::testing::Values(RunEnding{"Disabled",
                                                     [](DriverTest& t) {
                                                         t.save(false);
                                                         t.changed();
                                                     }},
                                           RunEnding{"Removed",
                                                     [](DriverTest& t) {
                                                         t.saved.reset();
                                                         t.changed();
                                                     }},
                                           RunEnding{"ConfigurationChanged",
                                                     [](DriverTest& t) {
                                                         // Leads to a restart: completing the stop begins
                                                         // start 1, which the test leaves uncompleted, so no
                                                         // second "on" entry appears.
                                                         t.save(true, configuration("strict"));
                                                         t.changed();
                                                     }},
                                           RunEnding{"Cancelled",
                                                     [](DriverTest& t) {
                                                         // An ending from the provider's side: the saved
                                                         // preference is untouched, unlike in the three
                                                         // above.
                                                         t.provider->cancelProxyWithError(
                                                             NSError("ProductionProviderFailure", 1));
                                                         t.queue->runReady();
                                                     }},
                                           RunEnding{"Terminated",
                                                     [](DriverTest& t) {
                                                         t.driver->terminate();
                                                         t.queue->runReady();
                                                     }}),
                         [](const ::testing::TestParamInfo<RunEnding>& test) { return std::string(test.param.name); });
#pragma GCC diagnostic pop

TEST_F(DriverTest, ARoutingThatFailsIsAFailedStart) {
    routing->failOn = true;
    save(true);
    activate();
    // The provider reports success; the failure arises afterwards, when routeOn is refused with
    // the listeners already open. They close with the stop, and routeOff is not called because
    // routing never came on.
    completeStart(0);
    ASSERT_EQ(provider->stops.size(), 1u);
    EXPECT_EQ(provider->stops[0].reason, NEProviderStopReason::providerFailed);
    completeStop(0);
    EXPECT_FALSE(*flowsOpen);
    EXPECT_EQ(routing->calls, std::vector<std::string>{"on, listeners open"});  // nothing to take away
    changed();
    EXPECT_EQ(provider->starts.size(), 1u);  // the same save is not started again
}

TEST_F(DriverTest, CancelWhileRunningStopsOnceHoweverOftenItIsCalled) {
    startRunning();
    provider->cancelProxyWithError(NSError("ProductionProviderFailure", 1));
    // Both cancels are made before the queue runs, so the driver must drop the second itself; the
    // third arrives during the stop and is dropped as well.
    provider->cancelProxyWithError(NSError("ProductionProviderFailure", 1));
    queue->runReady();
    ASSERT_EQ(provider->stops.size(), 1u);
    EXPECT_EQ(provider->stops[0].reason, NEProviderStopReason::providerFailed);
    EXPECT_TRUE(*flowsOpen);  // the provider drains first
    provider->cancelProxyWithError(NSError("ProductionProviderFailure", 1));
    queue->runReady();
    EXPECT_EQ(provider->stops.size(), 1u);
    completeStop(0);
    EXPECT_FALSE(*flowsOpen);
    EXPECT_EQ(phase(), Phase::idle);
    EXPECT_EQ(provider->starts.size(), 1u);  // no automatic restart
}

TEST_F(DriverTest, CancelBeforeTheStartCompletedStopsAndTheLateSuccessOpensNothing) {
    save(true);
    activate();
    provider->cancelProxyWithError(NSError("ProductionProviderFailure", 1));
    queue->runReady();
    ASSERT_EQ(provider->stops.size(), 1u);
    // The start succeeds only after the stop was asked for. That success must not bring the phase
    // back from stopping to running, nor open listeners.
    completeStart(0);
    EXPECT_EQ(flowOpens, 0);
    EXPECT_EQ(phase(), Phase::stopping);
    completeStop(0);
    EXPECT_EQ(phase(), Phase::idle);
}

TEST_F(DriverTest, DisablingStopsAsUserInitiatedAndClosesFlowsWhenTheStopCompleted) {
    startRunning();
    save(false);
    changed();
    ASSERT_EQ(provider->stops.size(), 1u);
    EXPECT_EQ(provider->stops[0].reason, NEProviderStopReason::userInitiated);
    EXPECT_TRUE(*flowsOpen);
    completeStop(0);
    EXPECT_FALSE(*flowsOpen);
    EXPECT_EQ(phase(), Phase::idle);

    saved.reset();  // removed while idle: nothing more
    changed();
    EXPECT_EQ(provider->stops.size(), 1u);
}

// saved stays enabled throughout; the refusal alone makes the driver stop. The reason is
// userInitiated, not providerFailed, and the pending start is not awaited.
TEST_F(DriverTest, RemovalOrDistrustWhileStartingStopsAtOnce) {
    save(true);
    activate();
    refusal =
        DNSProxyPreferenceError{DNSProxyPreferenceError::Kind::untrusted, 0, "folder writable by group or others"};
    changed();
    ASSERT_EQ(provider->stops.size(), 1u);
    EXPECT_EQ(provider->stops[0].reason, NEProviderStopReason::userInitiated);
}

TEST_F(DriverTest, AChangedConfigurationStopsAndStartsAgainWithTheNewOne) {
    startRunning();
    // Revision 2 with the values of revision 1: while running, the driver goes by the content,
    // whereas after a failed start a new revision is enough.
    save(true);  // saved again with equal values: nothing to do
    changed();
    EXPECT_TRUE(provider->stops.empty());

    save(true, configuration("strict"));
    changed();
    ASSERT_EQ(provider->stops.size(), 1u);
    EXPECT_EQ(provider->starts.size(), 1u);  // not before the stop completed
    completeStop(0);
    ASSERT_EQ(provider->starts.size(), 2u);
    EXPECT_EQ(provider->starts[1].options, configuration("strict"));
    EXPECT_FALSE(*flowsOpen);
    completeStart(1);
    EXPECT_TRUE(*flowsOpen);
}

TEST_F(DriverTest, AStartThatNeverCompletesIsStoppedAfterItsTimeout) {
    save(true);
    activate();
    queue->advance(59.9);
    EXPECT_TRUE(provider->stops.empty());
    // 59.9 + 0.2 = 60.1 seconds: the two steps bracket the limit, with nothing at 59.9 and the
    // stop by 60.1.
    queue->advance(0.2);
    ASSERT_EQ(provider->stops.size(), 1u);
    EXPECT_EQ(provider->stops[0].reason, NEProviderStopReason::providerFailed);
}

TEST_F(DriverTest, AStopThatNeverCompletesEndsTheProcessWithAFailure) {
    startRunning();
    save(false);
    changed();
    queue->advance(19.9);
    EXPECT_TRUE(exits.empty());
    // The time counts from the stop, asked for in changed(): nothing at 19.9 seconds, and by 20.1
    // the exit is asked for though the provider never answered.
    queue->advance(0.2);
    EXPECT_EQ(exits, std::vector<int>{EXIT_FAILURE});
}

TEST_F(DriverTest, AStopJustInTimeKeepsTheProcess) {
    startRunning();
    save(false);
    changed();
    queue->advance(19.9);
    completeStop(0);
    // Goes well past the limit, to 79.9 seconds after the stop was asked for: a completed stop
    // must leave no timeout behind that could still exit.
    queue->advance(60.0);
    EXPECT_TRUE(exits.empty());
}

TEST_F(DriverTest, TerminationStopsInOrderAndThenExitsWithSuccess) {
    startRunning();
    driver->terminate();
    queue->runReady();
    ASSERT_EQ(provider->stops.size(), 1u);
    EXPECT_TRUE(exits.empty());
    completeStop(0);
    EXPECT_EQ(exits, std::vector<int>{EXIT_SUCCESS});
    EXPECT_FALSE(*flowsOpen);
}

// A monitor that dies while SIGTERM's stop is under way: the exit still says failure.
TEST_F(DriverTest, AFailureDuringAnOrderlyStopEndsWithAFailureStatus) {
    startRunning();
    driver->terminate();
    // Of three requests made before the queue runs, the failure wins over the success before it
    // and the one after it; a single stop serves them all.
    driver->terminate(EXIT_FAILURE);
    driver->terminate();
    queue->runReady();
    ASSERT_EQ(provider->stops.size(), 1u);
    completeStop(0);
    EXPECT_EQ(exits, std::vector<int>{EXIT_FAILURE});
}

// The states as the service manager's status line shows them: each once, as it
// changes, and a failed start's reason until the preference changes.
TEST_F(DriverTest, EachStateIsToldOnceAsItChanges) {
    struct Case {
        const char* name;
        std::function<void(DriverTest&)> act;
        std::vector<std::string> told;
    };
    // The cases run in order on one driver and build on one another, so their indexes count on:
    // start and stop 0 belong to "enabled" and "disabled", 1 to "listeners fail", 2 to "start
    // fails". Reordering them breaks those numbers.
    const std::vector<Case> cases{
        {"nothing saved", [](DriverTest& t) { t.activate(); }, {"disabled by preference"}},
        {"read again", [](DriverTest& t) { t.changed(); }, {}},
        {"untrusted",
         [](DriverTest& t) {
             t.refusal = DNSProxyPreferenceError{DNSProxyPreferenceError::Kind::untrusted, 0, "file owned by uid 7"};
             t.changed();
             // Cleared after the read, so the next case can enable the preference; no read takes
             // place in between and no state is told.
             t.refusal.reset();
         },
         {"DNS-proxy preference ignored: untrusted (file owned by uid 7)"}},
        {"enabled",
         [](DriverTest& t) {
             t.save(true);
             t.changed();
             t.completeStart(0);
         },
         {"starting the DNS proxy provider", "serving DNS on the test"}},
        {"disabled",
         [](DriverTest& t) {
             t.save(false);
             t.changed();
             t.completeStop(0);
         },
         {"stopping the DNS proxy provider", "disabled by preference"}},
        {"listeners fail",
         [](DriverTest& t) {
             t.failFlows = true;
             t.save(true);
             t.changed();
             // Start 1 succeeds and the opening of the listeners then fails. The stop that follows
             // tells no state of its own: the failure reason is told and remains after
             // completeStop(1).
             t.completeStart(1);
             t.completeStop(1);
             t.queue->advance(31.0);  // the periodic re-read keeps the failure
         },
         {"starting the DNS proxy provider", "DNS listeners failed to open: bind failed"}},
        {"start fails",
         [](DriverTest& t) {
             t.failFlows = false;
             t.save(true);
             t.changed();
             t.completeStart(2, NSError("ProductionProviderStart", 1));
             t.completeStop(2);
         },
         {"starting the DNS proxy provider",
          "DNS proxy provider start failed: " + platform::describe(NSError("ProductionProviderStart", 1))}},
    };
    for (const auto& c : cases) {
        states.clear();
        c.act(*this);
        EXPECT_EQ(states, c.told) << c.name;
    }
    const auto lines = logs.messages("NetworkExtension");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "DNS listeners failed to open: bind failed"), 1);
    for (const auto& record : logs.records()) {
        if (record.message.starts_with("DNS listeners failed") ||
            record.message.starts_with("DNS proxy provider start failed")) {
            EXPECT_EQ(record.type, platform::OSLogType::Error) << record.message;
        }
    }
}

TEST_F(DriverTest, TerminationWhileIdleExitsAtOnce) {
    activate();
    // With no run to stop, the exit comes without a provider call or a wait.
    driver->terminate();
    queue->runReady();
    EXPECT_EQ(exits, std::vector<int>{EXIT_SUCCESS});
}

TEST_F(DriverTest, TerminationDuringAStopNeitherStopsAgainNorStarts) {
    startRunning();
    save(true, configuration("strict"));
    changed();  // restart under way
    // The stop for the new configuration is already under way; termination takes it over, so its
    // completion leads to the exit instead of start 1.
    driver->terminate();
    queue->runReady();
    EXPECT_EQ(provider->stops.size(), 1u);
    completeStop(0);
    EXPECT_EQ(provider->starts.size(), 1u);
    EXPECT_EQ(exits, std::vector<int>{EXIT_SUCCESS});
}

TEST_F(DriverTest, TheSlowRereadFindsAChangeThatWasNeverAnnounced) {
    activate();
    save(true);
    queue->advance(29.0);
    EXPECT_TRUE(provider->starts.empty());
    // 29.0 + 1.5 = 30.5 seconds after activation, without a call to preferenceMayHaveChanged: the
    // re-read comes after 29 and by 30.5.
    queue->advance(1.5);
    EXPECT_EQ(provider->starts.size(), 1u);
}

TEST_F(DriverTest, CompletionsCalledInsideTheCallOrTwiceCountOnce) {
    // Both completions run inside startProxy, before it has returned to the driver. The first, a
    // success, counts; the error after it must neither stop the run nor change its phase.
    provider->onStart = [](const FakeProvider::StartCompletion& completion) {
        completion(std::nullopt);
        completion(NSError("Late", 1));
    };
    provider->onStop = [](const FakeProvider::StopCompletion& completion) {
        completion();
        completion();
    };
    save(true);
    activate();
    EXPECT_EQ(phase(), Phase::running);
    EXPECT_TRUE(provider->stops.empty());
    save(true, configuration("strict"));
    changed();
    // Stopped (once) and started again with the new configuration.
    EXPECT_EQ(provider->stops.size(), 1u);
    EXPECT_EQ(provider->starts.size(), 2u);
    EXPECT_EQ(phase(), Phase::running);
}

TEST_F(DriverTest, CompletionsOfAnEarlierRunChangeNothing) {
    startRunning();
    save(true, configuration("strict"));
    changed();
    completeStop(0);
    ASSERT_EQ(provider->starts.size(), 2u);
    provider->starts[0].completion(NSError("Stale", 1));  // already used once: dropped
    // Stop 0 and start 0 belong to the run before. If they reached the second run, the error would
    // stop it and the phase would leave starting.
    provider->stops[0].completion();
    queue->runReady();
    EXPECT_EQ(phase(), Phase::starting);
    EXPECT_EQ(provider->stops.size(), 1u);
}

}  // namespace dns_proxy_system_driver_test

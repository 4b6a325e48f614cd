/*
 * Feeds timed events to HealthLog and compares the lines it lets through with the expected text.
 * Most rule tests go through run or Fixture, where the test sets the clock, so spacing of seconds
 * or minutes is checked without waiting. An event has to pass the rule of its kind and a shared
 * budget of 60 lines per window, and a dropped event must leave the rule's state alone. The last
 * tests use the process-wide log and duskway_tor_log instead, reading the result through
 * LogCapture.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Log/Log.h"
#include "src/tor_diagnostics.h"

using namespace duskway;
using namespace std::chrono_literals;
using tor_diagnostics::Event;
using tor_diagnostics::HealthLog;
using tor_diagnostics::Kind;

namespace tor_diagnostics_test {

// A health log over a clock the test moves and a sink that keeps the lines.
struct Fixture {
    // `epoch` copies `now`, so `now` must be declared first. The lambdas in `log` hold `this`, so
    // a Fixture has to stay where it was built.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
    const std::chrono::steady_clock::time_point epoch = now;
    std::vector<std::string> lines;
    HealthLog log{[this] { return now; }, [this](const char* line) { lines.emplace_back(line); }};

    // `sinceStart` counts from the epoch, not from the previous event. The clock must move before
    // record, or the event would be judged at the old time.
    void at(std::chrono::nanoseconds sinceStart, Event event) {
        now = epoch + sinceStart;
        log.record(event);
    }
};

struct Step {
    std::chrono::milliseconds at;
    Event event;
};

std::vector<std::string> run(const std::vector<Step>& steps) {
    Fixture f;
    for (const auto& step : steps) f.at(step.at, step.event);
    return f.lines;
}

Event progress(std::uint8_t percent) { return Event::of(Kind::Progress, percent); }
// The tests pin the result codes as 0 success, 1 failure, 2 timeout and 3 cancelled; 9 stands for
// a code outside that set and reads as unknown.
Event bootstrap(std::uint8_t result, std::chrono::nanoseconds took = 0ns) {
    return Event::of(Kind::Bootstrap, result, took);
}
Event health(std::uint8_t result, std::chrono::nanoseconds took = 0ns) { return Event::of(Kind::Health, result, took); }
// The delay travels in the duration field; the value field is left at 0.
Event backoff(std::chrono::nanoseconds delay) { return Event::of(Kind::Backoff, 0, delay); }
Event readiness(std::uint8_t value) { return Event::of(Kind::Readiness, value); }

TEST(TorHealthLog, ProgressWritesChangedBucketsAtMostOncePerSecond) {
    // Percentages are rounded down to tens, so 5 and 9 stay in bucket 0 and 12 writes 10. The
    // second is counted from the last written line: 250 at 3000 ms passes although another event
    // came 1 ms earlier, because the last line was at 1000 ms.
    EXPECT_EQ(run({{0ms, progress(0)},
                   {300ms, progress(5)},
                   {900ms, progress(9)},
                   {1000ms, progress(12)},
                   {1500ms, progress(25)},   // under a second since the last line
                   {2999ms, progress(19)},   // same bucket
                   {3000ms, progress(250)},  // capped at 100
                   {9000ms, progress(100)}}),
              (std::vector<std::string>{"tor bootstrap progress_percent=0", "tor bootstrap progress_percent=10",
                                        "tor bootstrap progress_percent=100"}));
}

TEST(TorHealthLog, BootstrapResultsAreSpacedThirtySeconds) {
    // A changed result does not get round the spacing: the failures at 10 s and 29.999 s are
    // dropped, while exactly 30 s is enough. Durations are cut to whole milliseconds, so
    // 4'999'873'211 ns becomes 4999.
    EXPECT_EQ(run({{0ms, bootstrap(0, 1500ms)},
                   {10'000ms, bootstrap(1, 1s)},
                   {29'999ms, bootstrap(1, 1s)},
                   {30'000ms, bootstrap(2, 120s)},
                   {60'000ms, bootstrap(3, 4'999'873'211ns)},
                   {90'000ms, bootstrap(9, 0ns)}}),
              (std::vector<std::string>{
                  "tor bootstrap result=success duration_ms=1500", "tor bootstrap result=timeout duration_ms=120000",
                  "tor bootstrap result=cancelled duration_ms=4999", "tor bootstrap result=unknown duration_ms=0"}));
}

TEST(TorHealthLog, HealthSuccessesThinOutButFailuresShow) {
    // A success after a written success waits 300 s; other results wait 30 s. The failure at 20 s
    // is therefore dropped, and it must not count as the last result, or the success at 30 s would
    // be written.
    std::vector<Step> steps = {{0ms, health(1, 250ms)}, {20'000ms, health(0, 10s)}};
    for (int t = 30; t < 300; t += 30) steps.push_back({std::chrono::seconds(t), health(1)});
    steps.push_back({300'000ms, health(3, 40ms)});  // bit 0 decides: a success
    steps.push_back({329'900ms, health(0)});        // 29.9 s counts as 29
    steps.push_back({330'000ms, health(2, 10s)});   // a failure
    steps.push_back({359'000ms, health(1)});
    steps.push_back({360'000ms, health(1, 1ms)});  // the last written line was a failure
    EXPECT_EQ(run(steps),
              (std::vector<std::string>{
                  "tor health result=success duration_ms=250", "tor health result=success duration_ms=40",
                  "tor health result=failure duration_ms=10000", "tor health result=success duration_ms=1"}));
}

TEST(TorHealthLog, BackoffLinesAreSpacedThirtySeconds) {
    // A negative delay is written as 0.
    EXPECT_EQ(
        run({{0ms, backoff(1s)}, {29'000ms, backoff(2s)}, {30'000ms, backoff(4s)}, {61'000ms, backoff(-5s)}}),
        (std::vector<std::string>{"tor retry backoff_ms=1000", "tor retry backoff_ms=4000", "tor retry backoff_ms=0"}));
}

TEST(TorHealthLog, ReadinessShowsChangesAtMostOncePerSecond) {
    // The value 3 dropped at 3000 ms is not remembered, so the same value at 4000 ms still counts
    // as a change and is written.
    EXPECT_EQ(run({{0ms, readiness(1)},
                   {500ms, readiness(3)},
                   {900ms, readiness(1)},
                   {2000ms, readiness(1)},  // unchanged
                   {2500ms, readiness(2)},
                   {3000ms, readiness(3)},  // under a second
                   {4000ms, readiness(3)},
                   {5000ms, readiness(4)},
                   {6000ms, readiness(0)},
                   {7000ms, Event{9, 0}},  // an unknown kind shares the readiness rule: unchanged
                   {8000ms, Event{7, 12}}}),
              (std::vector<std::string>{"tor readiness=connecting", "tor readiness=ready", "tor readiness=retrying",
                                        "tor readiness=stopped", "tor readiness=disabled", "tor readiness=unknown"}));
}

TEST(TorHealthLog, SixtyLinesPerWindowAndADroppedEventChangesNoState) {
    Fixture f;
    // Alternating values one second apart satisfy the readiness rule every time, so only the
    // window budget can hold a line back.
    for (int t = 0; t < 59; ++t) f.at(std::chrono::seconds(t), readiness(t % 2 ? 1 : 2));  // 59 lines
    f.at(59s, progress(0));                                                                // the 60th
    f.at(59'500ms, bootstrap(0));  // over the budget: dropped, and the bootstrap rule must not see it
    ASSERT_EQ(f.lines.size(), 60u);
    // Had the bootstrap rule noted the event at 59.5 s, this one would come half a second later
    // and be dropped by the 30 s spacing.
    f.at(60s, bootstrap(1));  // a new window; the bootstrap rule has still never written
    ASSERT_EQ(f.lines.size(), 61u);
    EXPECT_EQ(f.lines.back(), "tor bootstrap result=failure duration_ms=0");
}

TEST(TorHealthLog, AnyEventSixtySecondsLaterOpensTheWindowEvenWhenItsKindDropsIt) {
    Fixture f;
    // The last event, at 59 s, has an odd t and so the value 1, which is what makes the event at
    // 65 s unchanged.
    for (int t = 0; t < 60; ++t) f.at(std::chrono::seconds(t), readiness(t % 2 ? 1 : 2));
    ASSERT_EQ(f.lines.size(), 60u);
    f.at(65s, readiness(1));  // same value as the last line: dropped, but the window restarts at 65 s
    ASSERT_EQ(f.lines.size(), 60u);
    for (int t = 66; t < 126; ++t) f.at(std::chrono::seconds(t), readiness(t % 2 ? 1 : 2));
    // 66 s to 124 s give 59 lines in the window opened at 65 s; the event at 125 s opens the
    // next window. Had the window opened at the first passing event (66 s), the line at 125 s
    // would have been its 60th and the one below would be dropped.
    EXPECT_EQ(f.lines.size(), 60u + 60u);
    // This is the first progress event, so its own rule lets it pass and only the budget could
    // drop it.
    f.at(125'500ms, progress(50));
    EXPECT_EQ(f.lines.size(), 121u);
    EXPECT_EQ(f.lines.back(), "tor bootstrap progress_percent=50");
}

TEST(TorHealthLog, ConcurrentEventsAreDecidedOneAfterTheOther) {
    Fixture f;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    // The spin releases the threads together. Their values differ, so the one-second spacing is
    // what stops the later ones. Any thread may win, so only the count is checked. The fixture's
    // vector has no lock, so the log must handle one event at a time.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < 8) {
            }
            f.log.record(readiness(static_cast<std::uint8_t>(i % 5)));
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(f.lines.size(), 1u);  // all arrive at the same instant: one readiness line
}

TEST(TorHealthLog, ProcessLogWritesTorHealthRecordsAtTheDefaultLevel) {
    platform::LogCapture capture;
    // These calls share state that lives as long as the process, so the expected lines depend on
    // no recent readiness or bootstrap event having reached it before this test.
    tor_diagnostics::record(readiness(1));
    tor_diagnostics::record(readiness(1));  // unchanged: dropped
    tor_diagnostics::record(bootstrap(0, 2s));
    const std::vector<platform::LogRecord> expected = {
        {"io.ombrix.duskway", "TorHealth", platform::OSLogType::Default, "tor readiness=connecting"},
        {"io.ombrix.duskway", "TorHealth", platform::OSLogType::Default,
         "tor bootstrap result=success duration_ms=2000"},
    };
    EXPECT_EQ(capture.records(), expected);
}

TEST(DuskwayTorLog, WritesTheTextAsGivenOnlyWhenTheDefaultLevelIsOn) {
    platform::LogCapture capture;
    // The braces and percent sign must come out unchanged, which shows that the text is not used
    // as a format string. A null pointer writes nothing.
    duskway_tor_log("tor readiness=ready {} %s");
    duskway_tor_log(nullptr);
    platform::configureLog({platform::LogDestination::StandardError, platform::OSLogType::Error});
    duskway_tor_log("not written");
    // Restores the default configuration, since the setting outlasts this test and the next one
    // expects its lines to be written.
    platform::configureLog({});
    EXPECT_EQ(capture.messages("TorHealth"), std::vector<std::string>{"tor readiness=ready {} %s"});
}

TEST(DuskwayTorLog, FirstCallsFromTwoThreadsShareOneHandle) {
    platform::LogCapture capture;
    std::atomic<int> ready{0};
    const platform::Logger* handles[2] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < 2) {
            }
            duskway_tor_log("line");
            // Each thread writes only its own slot, and the slots are read after the joins, so the
            // array needs no lock.
            handles[i] = &tor_diagnostics::tor_health_logger();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(handles[0], handles[1]);
    // Both equal lines appear because this path does not go through the HealthLog rules, which
    // drop repeats.
    EXPECT_EQ(capture.messages("TorHealth"), (std::vector<std::string>{"line", "line"}));
}

}  // namespace tor_diagnostics_test

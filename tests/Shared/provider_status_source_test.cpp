/*
 * Checks how provider status snapshots are published, aged and handed to readers, through a
 * lifecycle object and the source behind it. Most tests share a fixture with a lifetime of 5.0 on
 * a clock set by hand from 100.0, so the moment a report expires can be worked out exactly. A
 * publication needs the token of the run that begin() opened, and a later begin() or end() retires
 * that token. Replies carry a generation, which rises with each new lifecycle, and a sequence,
 * which restarts at 1 in it. The tests after the fixture's cover creation limits, exhausted
 * counters and parallel use.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "Platform/Log/Log.h"
#include "Shared/ProviderStatusLifecycle.h"
#include "Shared/ProviderStatusSource.h"

namespace provider_status_source_test {

using duskway::ProviderDNSStatistics;
using duskway::ProviderStatusLifecycle;
using duskway::ProviderStatusSnapshotPtr;
using duskway::ProviderStatusSource;
using platform::Uuid;
using Readiness = duskway::ProviderStatusSnapshot::Readiness;
using Mode = duskway::ProviderStatusSnapshot::Mode;

constexpr auto largest = std::numeric_limits<std::int64_t>::max();
// The counts add up: 8 written + 1 failed + 1 cancelled = 10 accepted.
const auto statistics = ProviderDNSStatistics::make(
    {.accepted = 10, .written = 8, .failed = 1, .cancelled = 1, .latencyMicroseconds = 4000});

// A clock the test sets by hand; it counts its readings.
struct ManualClock {
    // Held by pointer so that a later set() reaches a lifecycle that already has its copy of the
    // clock function.
    std::shared_ptr<double> now = std::make_shared<double>(100.0);
    std::shared_ptr<int> readings = std::make_shared<int>(0);
    // The lambda copies both pointers, so it does not depend on this object staying alive.
    ProviderStatusSource::Clock function() const {
        return [now = now, readings = readings] {
            ++*readings;
            return *now;
        };
    }
    void set(double value) const { *now = value; }
};

class StatusSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        lifecycle_ = ProviderStatusLifecycle::make("1.2.3", 5.0, clock_.function());
        // A fatal failure here makes GoogleTest skip the test body, so tests may use lifecycle_
        // unchecked.
        ASSERT_NE(lifecycle_, nullptr);
    }

    // Returns null when the source gives no reply. The reply writes to locals by reference, so it
    // has to run before readStatus() returns.
    ProviderStatusSnapshotPtr read(const Uuid& challenge = Uuid::random()) {
        ProviderStatusSnapshotPtr received;
        int calls = 0;
        lifecycle_->source()->readStatus(challenge, [&](ProviderStatusSnapshotPtr snapshot) {
            received = std::move(snapshot);
            ++calls;
        });
        EXPECT_LE(calls, 1);
        return received;
    }

    // These values differ from both the unknown and the stopped report, so a test can tell whether
    // the publication got through. With tor at starting, swapped components show up too.
    void publishReady(const ProviderStatusSource::Lifecycle& token) {
        lifecycle_->publish({Readiness::ready, Readiness::ready, Readiness::starting}, Mode::enabled, statistics,
                            token);
    }

    // ASSERT_NE needs a void function and leaves only this helper; the calling test goes on.
    static void expectValues(const ProviderStatusSnapshotPtr& snapshot,
                             ProviderStatusSource::ComponentReadiness readiness, Mode mode) {
        ASSERT_NE(snapshot, nullptr);
        EXPECT_EQ(snapshot->proxy(), readiness.proxy);
        EXPECT_EQ(snapshot->runtime(), readiness.runtime);
        EXPECT_EQ(snapshot->tor(), readiness.tor);
        EXPECT_EQ(snapshot->mode(), mode);
    }
    // What a reader gets without a fresh publication: unknown values and no statistics, not the
    // last ones known.
    static void expectUnknown(const ProviderStatusSnapshotPtr& snapshot) {
        expectValues(snapshot, {Readiness::unknown, Readiness::unknown, Readiness::unknown}, Mode::unknown);
        EXPECT_FALSE(snapshot->statistics().has_value());
    }

    std::vector<std::string> lines() const { return capture_.messages("StatusSource"); }

    // Declared first, so it exists before SetUp() creates the lifecycle and is destroyed after it.
    platform::LogCapture capture_;
    ManualClock clock_;
    std::unique_ptr<ProviderStatusLifecycle> lifecycle_;
};

TEST_F(StatusSourceTest, BeforeAnyLifecycleRepliesUnknownWithGenerationOne) {
    const auto challenge = Uuid::random();
    const auto first = read(challenge);
    expectUnknown(first);
    EXPECT_EQ(first->version(), 3);
    EXPECT_EQ(first->build(), "1.2.3");
    EXPECT_EQ(first->challenge(), challenge);
    EXPECT_EQ(first->generation(), 1);
    EXPECT_EQ(first->sequence(), 1);
    // The same values as in the first reply, so this read adds no log line but still uses a
    // sequence number.
    const auto second = read();
    EXPECT_EQ(second->sequence(), 2);
    EXPECT_EQ(second->session(), first->session());
    EXPECT_EQ(lines(),
              std::vector<std::string>{
                  "Status source readStatus report (first or changed): mode=0 proxy=0 runtime=0 tor=0 fresh=false"});
}

TEST_F(StatusSourceTest, EachBeginOpensTheNextGenerationAndRetiresTheOldToken) {
    const auto second = lifecycle_->begin();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(lifecycle_->currentLifecycle(), *second);
    // Uses up sequence 1 of generation 2, so the 1 expected below shows that the count restarts in
    // generation 3.
    read();
    const auto third = lifecycle_->begin();
    ASSERT_TRUE(third.has_value());
    EXPECT_NE(*third, *second);
    publishReady(*second);
    const auto snapshot = read();
    EXPECT_EQ(snapshot->generation(), 3);
    EXPECT_EQ(snapshot->sequence(), 1);
    expectUnknown(snapshot);
    publishReady(*third);
    expectValues(read(), {Readiness::ready, Readiness::ready, Readiness::starting}, Mode::enabled);
    EXPECT_EQ(lines().front(), "First status source lifecycle started; observations reset");
}

TEST_F(StatusSourceTest, PublishedValuesStayFreshForStrictlyLessThanTheLifetime) {
    const auto token = lifecycle_->begin().value();
    publishReady(token);
    // Published at 100.0, the values are 4.9 old here and still hold. At 105.0 their age equals
    // the lifetime and they are gone.
    clock_.set(104.9);
    const auto fresh = read();
    expectValues(fresh, {Readiness::ready, Readiness::ready, Readiness::starting}, Mode::enabled);
    EXPECT_EQ(fresh->statistics(), statistics);
    clock_.set(105.0);
    expectUnknown(read());
    EXPECT_EQ(lines().back(),
              "Status source readStatus report (first or changed): mode=0 proxy=0 runtime=0 tor=0 fresh=false");
}

TEST_F(StatusSourceTest, AnUntrustworthyReadingInAReplyClearsFreshnessUntilTheNextPublication) {
    const auto token = lifecycle_->begin().value();
    publishReady(token);
    // 99.0 lies below the highest reading so far, 100.0; the other two are not finite.
    for (double bad : {99.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        clock_.set(bad);
        const auto answered = read();
        expectUnknown(answered);
        clock_.set(101.0);  // the clock recovers, the old publication does not
        expectUnknown(read());
        // A reading equal to the highest is accepted: from the second round on, 101.0 has been
        // seen before.
        publishReady(token);
        expectValues(read(), {Readiness::ready, Readiness::ready, Readiness::starting}, Mode::enabled);
        clock_.set(100.0);
        publishReady(token);  // earlier than the highest reading: refused, and freshness ends
        clock_.set(101.0);
    }
    const auto last = read();
    expectUnknown(last);
    // Three rounds of three reads and this one make 10. Unknown replies use up a sequence too, and
    // publishing again does not restart the count.
    EXPECT_EQ(last->sequence(), 10);
}

TEST_F(StatusSourceTest, AnUntrustworthyReadingInAPublicationStoresNothing) {
    const auto token = lifecycle_->begin().value();
    publishReady(token);
    clock_.set(std::nan(""));
    lifecycle_->publish({Readiness::failed, Readiness::failed, Readiness::failed}, Mode::strict, std::nullopt, token);
    clock_.set(101.0);
    // The refused publication also ends the freshness of the one made at 100.0, which would be
    // only 1.0 old now.
    expectUnknown(read());
    lifecycle_->publish({Readiness::stopped, Readiness::ready, Readiness::ready}, Mode::strict, std::nullopt, token);
    expectValues(read(), {Readiness::stopped, Readiness::ready, Readiness::ready}, Mode::strict);
}

TEST_F(StatusSourceTest, AStaleTokenNeitherPublishesNorReadsTheClock) {
    const auto old = lifecycle_->begin().value();
    lifecycle_->begin();
    // Taken after both begin() calls, so readings they may make are not counted.
    const int before = *clock_.readings;
    publishReady(old);
    // Goes to the source directly, to show that it checks the token itself.
    lifecycle_->source()->update(old, {Readiness::ready, Readiness::ready, Readiness::ready}, Mode::enabled,
                                 std::nullopt);
    EXPECT_EQ(*clock_.readings, before);
    expectUnknown(read());
}

TEST_F(StatusSourceTest, EndReportsStoppedForOneLifetimeAndLocksOutTheOldToken) {
    const auto token = lifecycle_->begin().value();
    publishReady(token);
    // This token was never issued, so nothing ends and the generation stays 2.
    lifecycle_->end(ProviderStatusSource::Lifecycle{Uuid::random()});
    EXPECT_EQ(read()->generation(), 2);

    // Ending opens a generation of its own, 3, and reports stopped and disabled in it from 100.0
    // on.
    lifecycle_->end(token);
    const auto closing = read();
    EXPECT_EQ(closing->generation(), 3);
    EXPECT_EQ(closing->sequence(), 1);
    expectValues(closing, {Readiness::stopped, Readiness::stopped, Readiness::stopped}, Mode::disabled);
    EXPECT_FALSE(closing->statistics().has_value());

    publishReady(token);
    lifecycle_->end(token);
    lifecycle_->publish({Readiness::ready, Readiness::ready, Readiness::ready}, Mode::enabled, std::nullopt,
                        lifecycle_->currentLifecycle());  // the closing token is nobody's
    expectValues(read(), {Readiness::stopped, Readiness::stopped, Readiness::stopped}, Mode::disabled);
    EXPECT_EQ(read()->generation(), 3);
    // The stopped report ages like a publication: made at 100.0, it expires at 105.0.
    clock_.set(105.0);
    expectUnknown(read());
}

TEST_F(StatusSourceTest, RestKeepsTheStoppedReportFreshBetweenRunsOnly) {
    const auto initial = lifecycle_->currentLifecycle();
    // No run has begun, so rest() leaves the initial lifecycle for generation 2 and reports
    // stopped there.
    lifecycle_->rest();
    publishReady(initial);  // the initial token no longer publishes
    const auto resting = read();
    expectValues(resting, {Readiness::stopped, Readiness::stopped, Readiness::stopped}, Mode::disabled);
    EXPECT_EQ(resting->generation(), 2);
    // Renewed well within the lifetime, it stays fresh in the same lifecycle.
    for (double now = 103.0; now <= 112.0; now += 3.0) {
        // Rests at 103, 106, 109 and 112, each 3.0 after the last and so inside the 5.0 lifetime.
        // Renewing keeps generation 2.
        clock_.set(now);
        lifecycle_->rest();
    }
    const auto later = read();
    expectValues(later, {Readiness::stopped, Readiness::stopped, Readiness::stopped}, Mode::disabled);
    EXPECT_EQ(later->generation(), 2);
    EXPECT_GT(later->sequence(), resting->sequence());

    // A run takes over; rest() cannot overwrite it.
    const auto run = lifecycle_->begin().value();
    publishReady(run);
    lifecycle_->rest();
    expectValues(read(), {Readiness::ready, Readiness::ready, Readiness::starting}, Mode::enabled);

    // After the run, the owner rests again in a later generation, and the run's token is out.
    lifecycle_->end(run);
    // end(run) opened generation 4 at 112.0. Its token cannot publish, although currentLifecycle()
    // returns it.
    lifecycle_->publish({Readiness::ready, Readiness::ready, Readiness::ready}, Mode::enabled, std::nullopt,
                        lifecycle_->currentLifecycle());
    // The report from 112.0 is 4.0 old, and rest() renews it within generation 4. That moves its
    // expiry from 117.0 to 121.0, so it still holds at 120.0.
    clock_.set(116.0);
    lifecycle_->rest();
    clock_.set(120.0);
    publishReady(run);
    const auto after = read();
    expectValues(after, {Readiness::stopped, Readiness::stopped, Readiness::stopped}, Mode::disabled);
    EXPECT_EQ(after->generation(), 4);
    clock_.set(121.0);  // without renewal the lifetime ends it as before
    expectUnknown(read());
}

TEST_F(StatusSourceTest, LinesAreWrittenOnlyWhenFirstOrChanged) {
    const auto token = lifecycle_->begin().value();
    publishReady(token);
    // Only the statistics differ from the publication before, and they are not part of the line,
    // so nothing is written.
    lifecycle_->publish({Readiness::ready, Readiness::ready, Readiness::starting}, Mode::enabled,
                        ProviderDNSStatistics::make({.accepted = 99, .written = 90, .inFlight = 9}), token);
    read();
    read();
    // Neither a second begin() nor the same values under a new token write a line: values are
    // compared with the last ones logged, across generations.
    const auto next = lifecycle_->begin().value();
    publishReady(next);
    read();
    lifecycle_->publish({Readiness::ready, Readiness::ready, Readiness::ready}, Mode::enabled, statistics, next);
    read();
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  "First status source lifecycle started; observations reset",
                  "Status source lifecycle update (first or changed): mode=2 proxy=3 runtime=3 tor=2",
                  "Status source readStatus report (first or changed): mode=2 proxy=3 runtime=3 tor=2 fresh=true",
                  "Status source lifecycle update (first or changed): mode=2 proxy=3 runtime=3 tor=3",
                  "Status source readStatus report (first or changed): mode=2 proxy=3 runtime=3 tor=3 fresh=true",
              }));
}

TEST_F(StatusSourceTest, AReplyMayCallBackIntoTheSourceAndTheLifecycle) {
    std::vector<std::int64_t> generations;
    // The calls inside need the source and the lifecycle again, so the reply must not run under a
    // lock they take, or the test would hang. The outer reply belongs to generation 1, the inner
    // one to the 2 that begin() opens.
    lifecycle_->source()->readStatus(Uuid::random(), [&](ProviderStatusSnapshotPtr first) {
        generations.push_back(first->generation());
        lifecycle_->begin();
        lifecycle_->source()->readStatus(
            Uuid::random(), [&](ProviderStatusSnapshotPtr second) { generations.push_back(second->generation()); });
    });
    EXPECT_EQ(generations, (std::vector<std::int64_t>{1, 2}));
}

// Both factories return null for the same inputs. A lifetime must be above 0 and at most 300, so
// 300.0 passes and 300.5 does not; a first reading must be finite and not negative, so 0.0 passes
// and -0.5 does not.
TEST(StatusSourceCreation, RefusesBadBuildLifetimeOrFirstReading) {
    struct Case {
        const char* name;
        const char* build;
        double lifetime;
        double firstReading;
        bool created;
    };
    for (const auto& c :
         {Case{"lifetime 300", "1", 300.0, 0.0, true}, Case{"lifetime 5", "1", 5.0, 12.5, true},
          Case{"lifetime 300.5", "1", 300.5, 0.0, false}, Case{"lifetime 0", "1", 0.0, 0.0, false},
          Case{"negative lifetime", "1", -1.0, 0.0, false}, Case{"infinite lifetime", "1", INFINITY, 0.0, false},
          Case{"NaN lifetime", "1", std::nan(""), 0.0, false}, Case{"build with a space", "1 2", 5.0, 0.0, false},
          Case{"empty build", "", 5.0, 0.0, false}, Case{"NaN reading", "1", 5.0, std::nan(""), false},
          Case{"negative reading", "1", 5.0, -0.5, false}, Case{"infinite reading", "1", 5.0, INFINITY, false}}) {
        const double reading = c.firstReading;
        const auto clock = [reading] { return reading; };
        EXPECT_EQ(ProviderStatusSource::make(c.build, c.lifetime, clock) != nullptr, c.created) << c.name;
        EXPECT_EQ(ProviderStatusLifecycle::make(c.build, c.lifetime, clock) != nullptr, c.created) << c.name;
    }
    // Calling an empty std::function throws, so make() has to refuse it before it takes the first
    // reading.
    EXPECT_EQ(ProviderStatusSource::make("1", 5.0, ProviderStatusSource::Clock{}), nullptr);
    const auto real = ProviderStatusLifecycle::make("1", 5.0);
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(real->currentLifecycle(), real->source()->currentLifecycle());
}

TEST(StatusSourceExhaustion, TheLastSequenceIsAnsweredThenNothingEver) {
    // Starts in generation 7 with largest - 1 as the last sequence used, so one reply is left.
    const auto lifecycle = ProviderStatusLifecycle::make("1", 5.0, [] { return 1.0; }, {7, largest - 1});
    ASSERT_NE(lifecycle, nullptr);
    auto count = [&] {
        int calls = 0;
        const auto held = std::make_shared<int>(0);
        // The copy of held raises its use count while the reply exists, which would reveal a reply
        // kept after the call.
        lifecycle->source()->readStatus(Uuid::random(), [&calls, held](ProviderStatusSnapshotPtr snapshot) {
            EXPECT_EQ(snapshot->sequence(), largest);
            ++calls;
        });
        EXPECT_EQ(held.use_count(), 1);  // an unanswered reply is released, not kept
        return calls;
    };
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(count(), 0);
    // A new generation would restart the sequence, yet exhaustion is final: begin() is refused
    // although generations above 7 remain.
    EXPECT_FALSE(lifecycle->begin().has_value());
    EXPECT_EQ(count(), 0);
}

TEST(StatusSourceExhaustion, TheLastGenerationRefusesNewLifecyclesAndReplies) {
    const auto lifecycle = ProviderStatusLifecycle::make("1", 5.0, [] { return 1.0; }, {largest, 0});
    ASSERT_NE(lifecycle, nullptr);
    const auto initial = lifecycle->currentLifecycle();
    // No generation follows this one. After the refusal the initial token is retired, and readers
    // get no reply although sequence numbers remain.
    EXPECT_FALSE(lifecycle->begin().has_value());
    lifecycle->end(initial);  // no longer active: nothing happens
    lifecycle->publish({Readiness::ready, Readiness::ready, Readiness::ready}, Mode::enabled, std::nullopt, initial);
    bool called = false;
    lifecycle->source()->readStatus(Uuid::random(), [&](ProviderStatusSnapshotPtr) { called = true; });
    EXPECT_FALSE(called);
}

// Run under ThreadSanitizer too: it reports data races and any lock-order inversion
// between the lifecycle's lock and the source's.
TEST(StatusSourceConcurrency, ParallelPublishReadBeginAndEnd) {
    std::atomic<double> now{10.0};
    // Each reading moves the clock on by 0.001 in one atomic step, so threads can share it without
    // a lock.
    const auto lifecycle = ProviderStatusLifecycle::make("1", 5.0, [&now] { return now.fetch_add(0.001); });
    ASSERT_NE(lifecycle, nullptr);
    constexpr int rounds = 400;
    std::vector<std::thread> threads;
    // One list for each reader, sized before the threads start, so a thread writes only to its own
    // element and needs no lock.
    std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> seen(3);
    for (std::size_t reader = 0; reader < seen.size(); ++reader) {
        threads.emplace_back([&, reader] {
            for (int i = 0; i < rounds; ++i) {
                lifecycle->source()->readStatus(Uuid::random(), [&](ProviderStatusSnapshotPtr snapshot) {
                    seen[reader].emplace_back(snapshot->generation(), snapshot->sequence());
                });
            }
        });
    }
    threads.emplace_back([&] {
        // Runs 100 rounds and ends every second lifecycle. No other thread moves the generation,
        // so it goes from 1 to 1 + 100 + 50 = 151.
        for (int i = 0; i < rounds / 4; ++i) {
            const auto token = lifecycle->begin();
            if (token && i % 2 == 0) lifecycle->end(*token);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
            // The token may be retired before publish() uses it, or belong to an ended run; the
            // publication is then dropped, which this test allows.
            const auto token = lifecycle->currentLifecycle();
            lifecycle->publish({Readiness::ready, Readiness::ready, Readiness::ready}, Mode::strict, statistics, token);
        }
    });
    for (auto& thread : threads) thread.join();
    std::set<std::pair<std::int64_t, std::int64_t>> all;
    for (const auto& replies : seen) {
        ASSERT_EQ(replies.size(), static_cast<std::size_t>(rounds));
        // Pairs compare by generation first, then by sequence, so (2, 9) comes before (3, 1). A
        // reader must not be taken back to an older generation.
        for (std::size_t i = 1; i < replies.size(); ++i) EXPECT_LT(replies[i - 1], replies[i]);
        // insert() returns false for a pair already present, so a number given to two readers
        // fails here.
        for (const auto& pair : replies) EXPECT_TRUE(all.insert(pair).second);
    }
}

}  // namespace provider_status_source_test

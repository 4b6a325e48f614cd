/*
 * Drives the status model through connections, requests and replies with hand-picked times and
 * checks when it drops a connection and when it may try again. The model is given the time with
 * each call, so limits can be tested right at their value and just below it. The usual order is
 * connect, request, then receive with that same request; a broken rule, an overdue request or an
 * expired report ends the connection, and the next connect has to wait for retryAt. The fixture
 * keeps one model and one session per test, and cases that need a clean state create their own
 * model.
 */
#include "Shared/ProviderStatusModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace provider_status_model_test {

using duskway::ProviderStatusModel;
using duskway::ProviderStatusSnapshot;
using Effect = ProviderStatusModel::Effect;
using Report = ProviderStatusModel::Report;
using platform::Uuid;

// As a retryAt it means never: no finite time reaches it.
constexpr double inf = std::numeric_limits<double>::infinity();
// NaN equals nothing, not even itself, so results are checked with isnan and not by comparison.
const double nan = std::nan("");
const std::string build = "1.0.7-b42";

// Builds a valid report in which only the fields under test vary. make() gives null for values it
// does not accept, so the check below catches a test that passes bad ones by mistake.
Report makeReport(const Uuid& challenge, const Uuid& session, std::int64_t generation, std::int64_t sequence,
                  const std::string& reportBuild = build) {
    auto made = ProviderStatusSnapshot::make(
        ProviderStatusSnapshot::protocolVersion, reportBuild, challenge, session, generation, sequence,
        {ProviderStatusSnapshot::Readiness::ready, ProviderStatusSnapshot::Readiness::ready,
         ProviderStatusSnapshot::Readiness::ready},
        ProviderStatusSnapshot::Mode::enabled, std::nullopt);
    EXPECT_NE(made, nullptr);
    return made;
}

struct Model : ::testing::Test {
    ProviderStatusModel model = ProviderStatusModel::create(build).value();
    // Used by every exchange; a test that assigns a new one makes the next reply come from another
    // session.
    Uuid session = Uuid::random();

    // Sends one request at `now` and answers it with (generation, sequence).
    Effect exchange(double now, std::int64_t generation, std::int64_t sequence, double replyAt = -1.0) {
        // Needs a connected model with no request open, or there is no request to answer. A
        // negative replyAt, the default, means that the reply comes at `now`.
        const auto request = model.request(now);
        EXPECT_TRUE(request.has_value());
        return model.receive(makeReport(request->challenge, session, generation, sequence), *request,
                             replyAt < 0 ? now : replyAt);
    }
};

TEST(ModelCreate, RefusesInvalidBuilds) {
    EXPECT_FALSE(ProviderStatusModel::create("").has_value());
    // 64 characters are the most a build may have: 65 are refused here, and 64 pass below. Empty
    // text and a space are refused too.
    EXPECT_FALSE(ProviderStatusModel::create(std::string(65, 'a')).has_value());
    EXPECT_FALSE(ProviderStatusModel::create("1.0 beta").has_value());
    auto made = ProviderStatusModel::create(std::string(64, 'a'));
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->attempts(), 0);
    EXPECT_EQ(made->retryAt(), 0.0);
    // Time starts at zero, so a negative first time already counts as going backwards.
    EXPECT_EQ(made->lastNow(), 0.0);
}

TEST_F(Model, BackoffLadderAndTheLifetimeCapOfFourConnections) {
    ASSERT_TRUE(model.connect(0.0).has_value());
    EXPECT_FALSE(model.connect(0.5).has_value());  // still connected
    // The wait doubles with each connection used: 10 + 1 = 11, then 20 + 2 = 22, then 30 + 4 = 34.
    model.disconnected(10.0);
    EXPECT_FALSE(model.connect(10.999).has_value());
    ASSERT_TRUE(model.connect(11.0).has_value());
    model.disconnected(20.0);
    EXPECT_FALSE(model.connect(21.999).has_value());
    ASSERT_TRUE(model.connect(22.0).has_value());
    model.disconnected(30.0);
    EXPECT_FALSE(model.connect(33.999).has_value());
    ASSERT_TRUE(model.connect(34.0).has_value());
    EXPECT_EQ(model.attempts(), 4);
    model.disconnected(40.0);
    // The fourth connection was the last, so there is no further wait to compute. Refused calls in
    // between were not counted as attempts.
    EXPECT_EQ(model.retryAt(), inf);
    EXPECT_FALSE(model.connect(40.0 + 86'400.0).has_value());
    EXPECT_EQ(model.attempts(), 4);
}

TEST_F(Model, ADisconnectBeforeAnyConnectionClosesForGood) {
    // No connection has been used, so there is no step of the ladder to take, and the model closes
    // as it does after the fourth.
    model.disconnected(1.0);
    EXPECT_EQ(model.retryAt(), inf);
    EXPECT_FALSE(model.connect(1000.0).has_value());
}

TEST_F(Model, NaNGivenToDisconnectedSkipsTheBackoffButNotTheCap) {
    model.connect(0.0);
    model.disconnected(nan);
    // NaN plus the wait is NaN, and comparisons with it are false, so no time counts as too early.
    // The attempts still add up towards four.
    EXPECT_TRUE(std::isnan(model.retryAt()));
    EXPECT_TRUE(model.connect(0.0).has_value());
    EXPECT_EQ(model.attempts(), 2);
}

TEST_F(Model, OneRequestAtATimeEachWithANewChallenge) {
    EXPECT_FALSE(model.request(0.0).has_value());  // not connected
    model.connect(0.0);
    const auto first = model.request(1.0);
    ASSERT_TRUE(first.has_value());
    // A request made at 1.0 has 3 s for its reply.
    EXPECT_EQ(model.deadline(), 4.0);
    EXPECT_FALSE(model.request(1.5).has_value());
    EXPECT_EQ(model.receive(makeReport(first->challenge, session, 1, 1), *first, 2.0), Effect::none);
    ASSERT_NE(model.report(), nullptr);
    const auto second = model.request(2.5);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->challenge, first->challenge);
    EXPECT_NE(model.report(), nullptr);  // polling keeps the current report
}

TEST_F(Model, ReplyDeadlineIsExclusive) {
    model.connect(0.0);
    EXPECT_EQ(exchange(1.0, 1, 1, 3.999), Effect::none);
    EXPECT_EQ(model.sequence(), 1);
    // Asked at 5.0, so due before 8.0; a reply at exactly 8.0 is late. The report held since 3.999
    // lasts until 8.999 and is not the cause.
    EXPECT_EQ(exchange(5.0, 1, 2, 8.0), Effect::invalidate);
    EXPECT_FALSE(model.transport().has_value());
    EXPECT_EQ(model.retryAt(), 9.0);
}

TEST_F(Model, GenerationAndSequenceMustAdvanceOnOneConnection) {
    const struct {
        std::int64_t generation, sequence;
        // The generation is compared first: (5, 1) is newer than (4, 100) although its sequence is
        // lower. The same pair again is no advance and ends the connection.
        Effect effect;
    } steps[] = {{4, 100, Effect::none}, {5, 1, Effect::none}, {5, 1, Effect::invalidate}};
    model.connect(0.0);
    double now = 1.0;
    for (const auto& s : steps) {
        EXPECT_EQ(exchange(now, s.generation, s.sequence), s.effect) << s.generation << "/" << s.sequence;
        now += 0.5;
    }
    // The last step failed at 2.0, so connecting is allowed from 3.0; the loop left now at 2.5,
    // which makes this 3.5.
    model.connect(now + 1.0);
    EXPECT_EQ(exchange(now + 1.0, 5, 1), Effect::none);  // a reconnect starts from (0, 0)
    // A higher sequence does not make up for a lower generation.
    EXPECT_EQ(exchange(now + 1.5, 4, 200), Effect::invalidate);
}

TEST_F(Model, SessionIsFixedPerConnection) {
    model.connect(0.0);
    EXPECT_EQ(exchange(1.0, 1, 1), Effect::none);
    session = Uuid::random();
    EXPECT_EQ(exchange(1.5, 1, 2), Effect::invalidate);
    EXPECT_EQ(model.session().has_value(), true);  // kept until the next connection
    // The mismatch at 1.5 set retryAt to 2.5, and connecting is allowed at exactly that time. Only
    // this new connection clears the old session.
    model.connect(2.5);
    EXPECT_FALSE(model.session().has_value());
    EXPECT_EQ(exchange(2.5, 1, 1), Effect::none);
}

TEST_F(Model, ReplyChecksInvalidate) {
    const auto other = Uuid::random();
    const struct {
        const char* name;
        bool wrongChallenge;
        std::string replyBuild;
    } cases[] = {{"build", false, "1.0.7-b43"}, {"challenge", true, build}};
    for (const auto& c : cases) {
        // A fresh model for each case, because the one before has lost its connection and would
        // have to wait.
        auto m = ProviderStatusModel::create(build).value();
        m.connect(0.0);
        const auto request = m.request(0.0).value();
        // The request itself is the open one; only the challenge inside the report is wrong. That
        // ends the connection, whereas a request that is not open is merely ignored.
        const auto report = makeReport(c.wrongChallenge ? other : request.challenge, session, 1, 1, c.replyBuild);
        EXPECT_EQ(m.receive(report, request, 1.0), Effect::invalidate) << c.name;
        EXPECT_FALSE(m.transport().has_value()) << c.name;
    }
}

TEST_F(Model, StaleRepliesAndRepliesOfAnotherConnectionChangeOnlyTheTime) {
    const auto firstTransport = model.connect(0.0).value();
    const auto old = model.request(0.0).value();
    model.disconnected(0.5);
    model.connect(1.5);
    const auto current = model.request(1.5).value();
    EXPECT_NE(current.transport, firstTransport);
    // This request belongs to the first connection, so its reply says nothing about the current
    // one and must not end it.
    EXPECT_EQ(model.receive(makeReport(old.challenge, session, 1, 1), old, 2.0), Effect::none);
    // The right connection but a challenge that was never issued: also ignored, and the open
    // request keeps waiting.
    const ProviderStatusModel::Request unknownChallenge{current.transport, Uuid::random()};
    EXPECT_EQ(model.receive(makeReport(unknownChallenge.challenge, session, 1, 1), unknownChallenge, 2.5),
              Effect::none);
    EXPECT_EQ(model.pending(), current);
    EXPECT_EQ(model.lastNow(), 2.5);
    EXPECT_EQ(model.report(), nullptr);
}

TEST_F(Model, StaleReplyAfterTheReportExpiredIsStillIgnored) {
    model.connect(0.0);
    EXPECT_EQ(exchange(0.0, 1, 1), Effect::none);
    const auto pending = model.request(1.0).value();
    const ProviderStatusModel::Request stale{pending.transport, Uuid::random()};
    // By 6.0 the report from 0.0 and the request from 1.0 have both run out, at 5.0 and 4.0. The
    // reply is still recognised as stale first, and the connection is left for tick or status to
    // end.
    EXPECT_EQ(model.receive(makeReport(stale.challenge, session, 1, 2), stale, 6.0), Effect::none);
    EXPECT_TRUE(model.transport().has_value());
}

TEST_F(Model, ValidReplyAfterTheHeldReportExpiredInvalidates) {
    model.connect(0.0);
    EXPECT_EQ(exchange(0.0, 1, 1), Effect::none);
    const auto request = model.request(4.0).value();
    // The request could be answered until 7.0, but the report held since 0.0 ended at 5.0. A good
    // reply does not revive it, so a poll must be answered before the old report runs out.
    EXPECT_EQ(model.receive(makeReport(request.challenge, session, 1, 2), request, 5.0), Effect::invalidate);
}

TEST_F(Model, ReportExpiresAtItsLifetime) {
    model.connect(0.0);
    EXPECT_EQ(exchange(10.0, 1, 1), Effect::none);
    const Report held = model.report();
    EXPECT_EQ(model.tick(14.999), Effect::none);
    EXPECT_EQ(model.status(14.999), held);  // the same object
    // Asking for the status is enough to end the connection: 10 + 5 = 15 is already too late, and
    // the next try is due at 16.
    EXPECT_EQ(model.status(15.0), nullptr);
    EXPECT_FALSE(model.transport().has_value());
    EXPECT_EQ(model.retryAt(), 16.0);

    // The first model was ended by status(), so a second one shows that tick() finds the same
    // expiry and reports it to the caller.
    auto other = ProviderStatusModel::create(build).value();
    other.connect(0.0);
    const auto request = other.request(10.0).value();
    (void)other.receive(makeReport(request.challenge, session, 1, 1), request, 10.0);
    EXPECT_EQ(other.tick(15.0), Effect::invalidate);
}

TEST_F(Model, OverdueRequestIsEndedByTick) {
    model.connect(0.0);
    model.request(1.0);
    EXPECT_EQ(model.tick(3.999), Effect::none);
    // No report is held here, so the deadline at 1 + 3 = 4 is the only thing that can end the
    // connection.
    EXPECT_EQ(model.tick(4.0), Effect::invalidate);
    EXPECT_FALSE(model.pending().has_value());
}

TEST_F(Model, UnusableTimeEndsTheConnectionAtTheLastGoodTime) {
    // The last good time below is 5.0, which makes 4.0 a step backwards. NaN and infinity are no
    // usable times at all.
    for (double bad : {nan, inf, 4.0}) {
        const int operations = 4;
        for (int op = 0; op < operations; ++op) {
            auto m = ProviderStatusModel::create(build).value();
            m.connect(0.0);
            const auto request = m.request(5.0).value();
            switch (op) {
                // Already connected, so this would be refused at a good time too; the bad time
                // also costs the connection, as checked after the switch.
                case 0: EXPECT_FALSE(m.connect(bad).has_value()); break;
                case 1: EXPECT_FALSE(m.request(bad).has_value()); break;
                case 2:
                    EXPECT_EQ(m.receive(makeReport(request.challenge, session, 1, 1), request, bad),
                              Effect::invalidate);
                    break;
                case 3: EXPECT_EQ(m.status(bad), nullptr); break;
            }
            EXPECT_FALSE(m.transport().has_value()) << bad << " " << op;
            // The wait of 1 s counts from the last good time, 5 + 1 = 6. Counting from the bad one
            // would give NaN, infinity or 5.
            EXPECT_EQ(m.retryAt(), 6.0) << bad << " " << op;
            EXPECT_EQ(m.lastNow(), 5.0);
        }
        auto m = ProviderStatusModel::create(build).value();
        // A new model stands at 0.0, where 4.0 would be a normal step forward, so -1.0 takes its
        // place.
        EXPECT_EQ(m.tick(bad == 4.0 ? -1.0 : bad), Effect::invalidate);
        EXPECT_EQ(m.retryAt(), inf);  // before any connection: closed for good
    }
}

}  // namespace provider_status_model_test

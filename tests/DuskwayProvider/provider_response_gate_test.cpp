/*
 * Exercises the gate that stamps writes with a session and generation pair and counts those still
 * outstanding. A caller reads the current token, trades it for a ticket with beginWrite and hands
 * the ticket back with completeWrite. requestTransition freezes new work until the outstanding
 * tickets are back, after which takeAcknowledgement makes the new generation current.
 * replaceSession and stop do not wait: they drop tickets and a pending transition at once.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "DuskwayProvider/ProviderResponseGate.h"

using duskway::ProviderResponseGate;
using ResultToken = ProviderResponseGate::ResultToken;
using WriteTicket = ProviderResponseGate::WriteTicket;

namespace provider_response_gate_test {

// EXPECT_TRUE does not leave the helper, so a stopped or pending gate is recorded as a failure and
// the caller goes on with a default token instead of dereferencing an empty optional.
ResultToken current(const ProviderResponseGate& gate) {
    const auto token = gate.resultToken();
    EXPECT_TRUE(token);
    return token.value_or(ResultToken{});
}

TEST(ProviderResponseGate, TicketsOnlyForTheCurrentToken) {
    ProviderResponseGate gate(16);
    const ResultToken token = current(gate);
    EXPECT_FALSE(token.session.isNil());
    EXPECT_NE(token.session, token.generation);

    const auto first = gate.beginWrite(token);
    const auto second = gate.beginWrite(token);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->result, token);
    EXPECT_NE(first->id, second->id);
    EXPECT_EQ(gate.admittedWriteCount(), 2u);

    // Each probe keeps one half of the real token and randomises the other, so a gate that
    // compared just one half would fail. A refusal must leave the count at 2.
    EXPECT_FALSE(gate.beginWrite(ResultToken{token.session, platform::Uuid::random()}));
    EXPECT_FALSE(gate.beginWrite(ResultToken{platform::Uuid::random(), token.generation}));
    EXPECT_EQ(gate.admittedWriteCount(), 2u);
}

TEST(ProviderResponseGate, EarlierGenerationAndEarlierSessionGetNoTicket) {
    ProviderResponseGate gate;
    const ResultToken first = current(gate);
    // With no ticket out, the transition can be acknowledged right away. A transition changes the
    // generation and keeps the session.
    ASSERT_TRUE(gate.requestTransition());
    ASSERT_TRUE(gate.takeAcknowledgement());
    const ResultToken second = current(gate);
    EXPECT_EQ(second.session, first.session);
    EXPECT_NE(second.generation, first.generation);
    EXPECT_FALSE(gate.beginWrite(first));

    const ResultToken third = gate.replaceSession();
    EXPECT_EQ(current(gate), third);
    EXPECT_NE(third.session, second.session);
    EXPECT_FALSE(gate.beginWrite(second));
    EXPECT_TRUE(gate.beginWrite(third));
}

TEST(ProviderResponseGate, LimitBindsUntilATicketReturns) {
    ProviderResponseGate gate(16);
    const ResultToken token = current(gate);
    std::vector<WriteTicket> tickets;
    for (int i = 0; i < 16; ++i) {
        auto ticket = gate.beginWrite(token);
        ASSERT_TRUE(ticket) << i;
        tickets.push_back(*ticket);
    }
    EXPECT_FALSE(gate.beginWrite(token));
    // Returning the ticket takes the count from 16 to 15. The repeat must be refused, or the count
    // would fall to 14 and both beginWrite calls below would succeed.
    EXPECT_TRUE(gate.completeWrite(tickets[3]));
    EXPECT_FALSE(gate.completeWrite(tickets[3]));
    EXPECT_TRUE(gate.beginWrite(token));
    EXPECT_FALSE(gate.beginWrite(token));
    EXPECT_EQ(gate.admittedWriteCount(), 16u);
}

TEST(ProviderResponseGate, TransitionWaitsForTheTicketsOut) {
    ProviderResponseGate gate;
    const ResultToken old = current(gate);
    const auto a = gate.beginWrite(old);
    const auto b = gate.beginWrite(old);
    ASSERT_TRUE(a && b);

    const auto transition = gate.requestTransition();
    ASSERT_TRUE(transition);
    EXPECT_EQ(transition->session, old.session);
    EXPECT_NE(transition->generation, old.generation);
    EXPECT_EQ(gate.pending(), transition);
    EXPECT_FALSE(gate.requestTransition());
    // Pending: nothing new is stamped or handed out, tickets out may complete.
    EXPECT_FALSE(gate.resultToken());
    EXPECT_FALSE(gate.beginWrite(old));
    // The acknowledgement is withheld while tickets are out: 2 here, 1 after a, 0 after b.
    EXPECT_FALSE(gate.takeAcknowledgement());
    EXPECT_TRUE(gate.completeWrite(*a));
    EXPECT_FALSE(gate.takeAcknowledgement());
    EXPECT_TRUE(gate.completeWrite(*b));

    EXPECT_EQ(gate.takeAcknowledgement(), transition);
    EXPECT_FALSE(gate.takeAcknowledgement());
    EXPECT_EQ(current(gate), (ResultToken{transition->session, transition->generation}));
    EXPECT_FALSE(gate.beginWrite(old));
}

TEST(ProviderResponseGate, StopForgetsTicketsAndRefusesEverything) {
    ProviderResponseGate gate;
    const ResultToken token = current(gate);
    const auto ticket = gate.beginWrite(token);
    ASSERT_TRUE(ticket);
    ASSERT_TRUE(gate.requestTransition());
    gate.stop();
    EXPECT_FALSE(gate.isActive());
    EXPECT_FALSE(gate.pending());
    EXPECT_FALSE(gate.resultToken());
    EXPECT_FALSE(gate.beginWrite(token));
    EXPECT_FALSE(gate.requestTransition());
    EXPECT_FALSE(gate.takeAcknowledgement());
    // stop has already forgotten this ticket, so a late completion is refused and cannot push the
    // count below 0.
    EXPECT_FALSE(gate.completeWrite(*ticket));
    EXPECT_EQ(gate.admittedWriteCount(), 0u);

    const ResultToken reopened = gate.replaceSession();
    EXPECT_TRUE(gate.isActive());
    EXPECT_TRUE(gate.beginWrite(reopened));
}

TEST(ProviderResponseGate, ReplaceSessionDropsAPendingTransitionAndTickets) {
    ProviderResponseGate gate;
    const auto ticket = gate.beginWrite(current(gate));
    ASSERT_TRUE(ticket);
    ASSERT_TRUE(gate.requestTransition());
    const ResultToken token = gate.replaceSession();
    EXPECT_FALSE(gate.pending());
    EXPECT_EQ(gate.admittedWriteCount(), 0u);
    // A ticket of the replaced session must not free a place in the new one.
    EXPECT_FALSE(gate.completeWrite(*ticket));
    EXPECT_EQ(current(gate), token);
}

TEST(ProviderResponseGateDeathTest, LimitMustBeAboveZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(ProviderResponseGate gate(0), "maximumAdmittedWrites must be above 0, got 0");
    EXPECT_DEATH(ProviderResponseGate gate(-3), "got -3");
}

}  // namespace provider_response_gate_test

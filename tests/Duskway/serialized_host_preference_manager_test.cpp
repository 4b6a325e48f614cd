/*
 * Drives a serialized preference manager that sits between a caller and a scripted in-memory base.
 * A test scripts how the base answers, starts an operation on the manager, then runs a manual main
 * loop to let completions arrive. An answer scripted as later is held until releaseNext, which
 * leaves a window in which the operation is pending. The tests use that window to check refusals,
 * property access, lifetime and the thread of delivery. Results are read after the loop has run,
 * because a completion is not called inside the call that starts the operation.
 */
#include "Duskway/SerializedHostPreferenceManager.h"

#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Dispatch/ManualMainLoop.h"
#include "tests/Duskway/InMemoryHostPreferenceManager.h"

namespace serialized_host_preference_manager_test {

using duskway::SerializedHostPreferenceManager;
using duskway::testing::InMemoryHostPreferenceManager;
using platform::NSError;
using Operation = InMemoryHostPreferenceManager::Operation;
using Answer = InMemoryHostPreferenceManager::Answer;
using Failure = SerializedHostPreferenceManager::Failure;

// A failure of the base that must come out of the manager as it went in, text included.
const NSError kStoreError{"DNSProxyPreferenceErrorDomain", 2, "file-access (Permission denied)"};

class SerializedManagerTest : public ::testing::Test {
protected:
    // A held answer keeps the manager (and so the base) alive: give them all.
    void TearDown() override {
        // releaseNext returns false once no answer is held; running the loop afterwards delivers
        // what was released. This happens after the test body has returned, so a test that leaves
        // a later answer held must not pass a completion that refers to its locals.
        while (base->releaseNext()) {
        }
        loop.runUntilIdle();
    }

    // Members are built in the order of declaration, and the manager is created from the base and
    // the loop, so both must stay above it.
    platform::ManualMainLoop loop;
    std::shared_ptr<InMemoryHostPreferenceManager> base = std::make_shared<InMemoryHostPreferenceManager>();
    std::shared_ptr<SerializedHostPreferenceManager> manager = SerializedHostPreferenceManager::create(base, loop);

    // Records each answer a completion receives.
    struct Answers {
        std::vector<std::optional<NSError>> received;
        // The completion holds a pointer to this object, so an Answers must outlive each operation
        // it was passed to.
        auto completion() {
            return [this](std::optional<NSError> error) { received.push_back(std::move(error)); };
        }
    };
};

TEST_F(SerializedManagerTest, AnOperationWhileAnotherIsInFlightIsRefusedLaterAndNeverReachesBase) {
    base->script(Operation::save, {Answer::later, std::nullopt});
    Answers save;
    Answers load;
    manager->saveToPreferences(save.completion());
    // The save's answer is still held, so this load is refused with operationPending. The refusal
    // also goes through the loop, so the caller sees one order of events for refused and accepted
    // calls.
    manager->loadFromPreferences(load.completion());
    EXPECT_TRUE(load.received.empty());  // not inside the call

    loop.runUntilIdle();
    ASSERT_EQ(load.received.size(), 1u);
    EXPECT_TRUE(SerializedHostPreferenceManager::isFailure(load.received[0], Failure::operationPending));
    EXPECT_EQ(base->calls(Operation::load), 0u);
    EXPECT_TRUE(manager->hasPendingOperation());  // the save is still in flight

    ASSERT_TRUE(base->releaseNext());
    loop.runUntilIdle();
    ASSERT_EQ(save.received.size(), 1u);
    EXPECT_EQ(save.received[0], std::nullopt);
    // Still one: finishing the save neither repeats the refusal nor starts the refused load.
    EXPECT_EQ(load.received.size(), 1u);
}

TEST_F(SerializedManagerTest, PendingIsClearedBeforeTheCompletionSoItMayStartTheNextOperation) {
    base->script(Operation::load, {Answer::later, std::nullopt});
    Answers save;
    bool inside = false;
    manager->loadFromPreferences([&](std::optional<NSError> error) {
        inside = true;
        EXPECT_EQ(error, std::nullopt);
        // Were the flag cleared after the completion instead, the setEnabled below would stop the
        // process and the save would be refused as pending.
        EXPECT_FALSE(manager->hasPendingOperation());
        manager->setEnabled(true);  // allowed between a load and its save
        manager->saveToPreferences(save.completion());
        EXPECT_TRUE(manager->hasPendingOperation());
    });
    EXPECT_TRUE(manager->hasPendingOperation());
    loop.runUntilIdle();
    EXPECT_TRUE(manager->hasPendingOperation());  // no answer yet
    ASSERT_TRUE(base->releaseNext());
    // One run of the loop is enough for both answers: it delivers the load, whose completion
    // starts the save, and goes on until the save's answer has been delivered too.
    loop.runUntilIdle();
    EXPECT_TRUE(inside);
    ASSERT_EQ(save.received.size(), 1u);
    EXPECT_EQ(save.received[0], std::nullopt);
    EXPECT_TRUE(base->saved() && base->saved()->isEnabled);
    EXPECT_FALSE(manager->hasPendingOperation());
}

// One way for the base to answer, and what the caller must then see. With staysPending the test
// ends in its first round.
struct AnswerCase {
    const char* name;
    Answer answer;
    std::optional<NSError> error;
    std::size_t expectedCompletions;
    bool staysPending;
};

// Joins the fixture with the parameter, so the test body has loop, base and manager as well as
// GetParam.
class SerializedManagerAnswerTest : public SerializedManagerTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(SerializedManagerAnswerTest, EachBaseAnswerReachesTheCallerOnceLaterAndUnchanged) {
    const auto& c = GetParam();
    for (auto operation : {Operation::load, Operation::save, Operation::remove}) {
        base->script(operation, {c.answer, c.error});
    }
    // All three rounds use the same manager, so each one also relies on the round before having
    // cleared the pending flag; otherwise its operation would be refused.
    for (int round = 0; round < 3; ++round) {
        Answers answers;
        switch (round) {
            case 0: manager->loadFromPreferences(answers.completion()); break;
            case 1: manager->saveToPreferences(answers.completion()); break;
            default: manager->removeFromPreferences(answers.completion()); break;
        }
        EXPECT_TRUE(answers.received.empty()) << "answered inside the call";
        loop.runUntilIdle();
        if (c.staysPending) {
            // A base that never answers keeps the manager busy: no timeout here.
            EXPECT_TRUE(manager->hasPendingOperation());
            EXPECT_TRUE(answers.received.empty());
            return;
        }
        // The loop has run until idle, so a second answer would have arrived by now: for the case
        // "twice" the base answers two times and the size must still be 1, not 2.
        ASSERT_EQ(answers.received.size(), c.expectedCompletions);
        EXPECT_EQ(answers.received[0], c.error);
        if (c.error) {
            // Equality of errors goes by domain and code, so the text needs its own check.
            EXPECT_EQ(answers.received[0]->localizedDescription, c.error->localizedDescription);
        }
        EXPECT_FALSE(manager->hasPendingOperation());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SerializedManagerAnswerTest,
                         ::testing::Values(AnswerCase{"now", Answer::now, std::nullopt, 1, false},
                                           AnswerCase{"nowWithError", Answer::now, kStoreError, 1, false},
                                           AnswerCase{"twice", Answer::twice, std::nullopt, 1, false},
                                           AnswerCase{"twiceWithError", Answer::twice, kStoreError, 1, false},
                                           AnswerCase{"never", Answer::never, std::nullopt, 0, true}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(SerializedManagerTest, AnAnswerFromAnotherThreadIsDeliveredOnTheMainThread) {
    base->script(Operation::load, {Answer::later, std::nullopt});
    std::vector<bool> onMain;
    manager->loadFromPreferences([&](std::optional<NSError>) { onMain.push_back(loop.isMainThread()); });
    // The base answers on the worker thread. Joining it before looking at onMain avoids a race on
    // the vector and shows that the answer waits for the loop instead of running on the worker.
    std::thread worker([&] { EXPECT_TRUE(base->releaseNext()); });
    worker.join();
    EXPECT_TRUE(onMain.empty());
    loop.runUntilIdle();
    // Compares the whole vector: exactly one delivery, and that one on the main thread.
    EXPECT_EQ(onMain, std::vector<bool>{true});
}

TEST_F(SerializedManagerTest, PropertiesReadBaseEvenWhileAnOperationIsPending) {
    base->setEnabled(true);
    base->setLocalizedDescription("Duskway");
    base->script(Operation::save, {Answer::later, std::nullopt});
    // The empty completion is allowed, and it leaves nothing that refers to this test when
    // TearDown releases the held save.
    manager->saveToPreferences({});
    EXPECT_TRUE(manager->isEnabled());
    EXPECT_EQ(manager->localizedDescription(), "Duskway");
    EXPECT_EQ(manager->providerProtocol(), std::nullopt);
}

TEST_F(SerializedManagerTest, TheManagerStaysAliveUntilItsAnswerIsDelivered) {
    base->script(Operation::load, {Answer::later, std::nullopt});
    bool answered = false;
    std::weak_ptr<SerializedHostPreferenceManager> weak = manager;
    manager->loadFromPreferences([&](std::optional<NSError>) { answered = true; });
    // Drops the fixture's own reference. From here the operation in flight keeps the manager
    // alive, which is why the completion captures only the flag and not a manager pointer.
    manager.reset();
    EXPECT_FALSE(weak.expired());
    ASSERT_TRUE(base->releaseNext());
    loop.runUntilIdle();
    EXPECT_TRUE(answered);
}

using SerializedManagerDeathTest = SerializedManagerTest;

// GoogleTest runs suites whose names end in DeathTest before the others. The write happens in a
// child process, so the manager here survives with its save still held, and TearDown releases it.
TEST_F(SerializedManagerDeathTest, WritingAPropertyWhileAnOperationIsPendingStopsTheProcess) {
    base->script(Operation::save, {Answer::later, std::nullopt});
    manager->saveToPreferences({});
    EXPECT_DEATH(manager->setEnabled(false), "while an operation is pending");
}

TEST_F(SerializedManagerDeathTest, ACallOffTheMainThreadStopsTheProcess) {
    // The thread is started inside the statement so that it runs in the child process, where the
    // stop is expected.
    EXPECT_DEATH(std::thread([&] { manager->loadFromPreferences({}); }).join(), "off the main thread");
}

}  // namespace serialized_host_preference_manager_test

/*
 * Plays the installer's side of a system extension request by hand and checks what the delegate
 * hears. submitRequest passes a session to HeldInstaller, the test calls that session, and the
 * resulting delegate calls wait in the ManualMainLoop until runUntilIdle. The delegate tests
 * therefore act first, then run the loop, and only then read the recorded events or the
 * replacement answer.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/ManualMainLoop.h"
#include "Platform/SystemExtensions/OSSystemExtensionManager.h"

namespace system_extension_manager_test {

using namespace platform;

// Turns delegate calls into short strings, so one comparison covers both their order and their
// content. The replacement question also returns the answer a test has set beforehand.
class RecordingDelegate final : public OSSystemExtensionRequestDelegate {
public:
    void requestNeedsUserApproval(const OSSystemExtensionRequestRef& request) override { record("approval", request); }
    OSSystemExtensionReplacementAction actionForReplacingExtension(
        const OSSystemExtensionRequestRef& request, const OSSystemExtensionProperties& existing,
        const OSSystemExtensionProperties& replacement) override {
        // Both versions go into the text so that swapped arguments show: existing 1 and
        // replacement 2 read "replace 1->2".
        record("replace " + existing.bundleVersion + "->" + replacement.bundleVersion, request);
        return answer;
    }
    void didFinishWithResult(const OSSystemExtensionRequestRef& request,
                             OSSystemExtensionRequestResult result) override {
        record("finish " + std::to_string(result.rawValue), request);
    }
    void didFailWithError(const OSSystemExtensionRequestRef& request, const NSError& error) override {
        record("fail " + error.domain + " " + std::to_string(error.code), request);
    }

    OSSystemExtensionReplacementAction answer = OSSystemExtensionReplacementAction::replace;
    std::vector<std::string> events;
    // Used for comparing addresses only; an entry does not keep its request alive.
    std::vector<const OSSystemExtensionRequest*> requests;
    // While this is null, record skips its thread check.
    const ManualMainLoop* loop = nullptr;

private:
    void record(std::string event, const OSSystemExtensionRequestRef& request) {
        // A call off the main thread fails the test, but the event is still recorded because
        // EXPECT does not return.
        EXPECT_TRUE(loop == nullptr || loop->isMainThread());
        events.push_back(std::move(event));
        requests.push_back(request.get());
    }
};

// Keeps the session so a test can play the installer's part step by step.
class HeldInstaller final : public SystemExtensionInstaller {
public:
    // A later submit overwrites the held session, which the replacement test relies on when it
    // submits the same request twice.
    void start(std::shared_ptr<SystemExtensionInstallerSession> started) override {
        this->session = std::move(started);
    }
    std::shared_ptr<SystemExtensionInstallerSession> session;
};

OSSystemExtensionProperties version(std::string v) {
    OSSystemExtensionProperties properties;
    properties.bundleIdentifier = "io.example.ext";
    properties.bundleVersion = std::move(v);
    return properties;
}

// The loop is declared first and so destroyed last, after the request and the delegate that refer
// to it.
struct Fixture : ::testing::Test {
    Fixture() {
        delegate->loop = &loop;
        request->setDelegate(delegate);
    }
    ManualMainLoop loop;
    std::shared_ptr<HeldInstaller> installer = std::make_shared<HeldInstaller>();
    OSSystemExtensionManager manager{installer};
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    OSSystemExtensionRequestRef request = OSSystemExtensionRequest::activationRequest("io.example.ext", loop);
};

TEST_F(Fixture, EventsReachTheDelegateOnTheLoopNeverInline) {
    manager.submitRequest(request);
    ASSERT_TRUE(installer->session);
    EXPECT_EQ(&installer->session->request(), request.get());
    installer->session->needsUserApproval();
    installer->session->finish({OSSystemExtensionRequestResult::willCompleteAfterReboot});
    // The loop has not run yet, so an event here would mean the session called the delegate
    // inline.
    EXPECT_TRUE(delegate->events.empty());
    loop.runUntilIdle();
    // The reboot result has the raw value 1, hence "finish 1"; the order is that of the session
    // calls.
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"approval", "finish 1"}));
    EXPECT_EQ(delegate->requests, (std::vector<const OSSystemExtensionRequest*>{request.get(), request.get()}));
}

TEST_F(Fixture, TheFirstOutcomeEndsTheRequest) {
    manager.submitRequest(request);
    auto session = installer->session;
    session->fail(systemExtensionError(OSSystemExtensionErrorCode::extensionNotFound, "not found"));
    // The request is already over here, so these calls must leave no event. The question still has
    // to be answered, and with cancel, although the delegate is set to replace.
    session->finish({OSSystemExtensionRequestResult::completed});
    session->needsUserApproval();
    std::optional<OSSystemExtensionReplacementAction> answer;
    session->askReplacement(version("1"), version("2"), [&](auto action) { answer = action; });
    loop.runUntilIdle();
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"fail OSSystemExtensionErrorDomain 4"}));
    EXPECT_EQ(answer, OSSystemExtensionReplacementAction::cancel);
}

TEST_F(Fixture, TheReplacementAnswerComesFromTheDelegate) {
    // Both answers are tried because a fixed cancel or a fixed replace would pass with just one of
    // them.
    for (auto given : {OSSystemExtensionReplacementAction::replace, OSSystemExtensionReplacementAction::cancel}) {
        delegate->answer = given;
        delegate->events.clear();
        manager.submitRequest(request);
        std::optional<OSSystemExtensionReplacementAction> answer;
        // The callback writes to a local of this iteration, so the loop must run before the
        // iteration ends.
        installer->session->askReplacement(version("1"), version("2"), [&](auto action) {
            EXPECT_TRUE(loop.isMainThread());
            answer = action;
        });
        EXPECT_FALSE(answer);
        loop.runUntilIdle();
        EXPECT_EQ(answer, given);
        EXPECT_EQ(delegate->events, (std::vector<std::string>{"replace 1->2"}));
    }
}

TEST_F(Fixture, AGoneDelegateHearsNothingAndReplacementIsCancelled) {
    manager.submitRequest(request);
    // Drops the test's only owning pointer. The request must not keep the delegate alive: its
    // preset answer is replace, so the cancel below shows that it was not asked.
    delegate.reset();
    std::optional<OSSystemExtensionReplacementAction> answer;
    installer->session->askReplacement(version("1"), version("2"), [&](auto action) { answer = action; });
    installer->session->finish({0});
    loop.runUntilIdle();
    EXPECT_EQ(answer, OSSystemExtensionReplacementAction::cancel);
}

TEST_F(Fixture, WithoutAnInstallerTheRequestFails) {
    // With no installer there is no session to report the failure, so the manager has to do it,
    // and still through the loop: code 1 arrives only after runUntilIdle.
    OSSystemExtensionManager bare;
    bare.submitRequest(request);
    EXPECT_TRUE(delegate->events.empty());
    loop.runUntilIdle();
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"fail OSSystemExtensionErrorDomain 1"}));
}

TEST(SystemExtensionRequest, FactoriesMakeDistinctRequestsOfTheirKind) {
    ManualMainLoop loop;
    auto a = OSSystemExtensionRequest::activationRequest("x", loop);
    auto b = OSSystemExtensionRequest::activationRequest("x", loop);
    auto d = OSSystemExtensionRequest::deactivationRequest("x", loop);
    // Kind and identifier are equal, so this compares identity: two calls must not share one
    // request.
    EXPECT_NE(a, b);
    EXPECT_EQ(a->kind(), OSSystemExtensionRequest::Kind::activation);
    EXPECT_EQ(d->kind(), OSSystemExtensionRequest::Kind::deactivation);
    EXPECT_EQ(d->identifier(), "x");
    EXPECT_EQ(&d->queue(), &loop);
}

}  // namespace system_extension_manager_test

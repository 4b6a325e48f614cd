/*
 * Checks how a provider passes cancellations to its observer, and how NSError and the stop reasons
 * present themselves. Cancelling hands the error to whichever observer is set at that moment, and
 * the tests vary when it is set, replaced or removed, including from inside itself and from other
 * threads. The NSError tests cover its text form and typed access to the underlying error.
 */
#include "Platform/NetworkExtension/NEDNSProxyProvider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace platform {
namespace ne_dns_proxy_provider_test {

// Completes start and stop inline and refuses flows, leaving the inherited cancel handling as the
// thing under test.
class RecordingProvider final : public NEDNSProxyProvider {
public:
    void startProxy(Options, StartCompletion completion) override { completion(std::nullopt); }
    void stopProxy(NEProviderStopReason, StopCompletion completion) override { completion(); }
    bool handleNewFlow(std::shared_ptr<NEAppProxyFlow>) override { return false; }
};

enum class SampleError { first, second };

TEST(NEDNSProxyProvider, CancelWithoutObserverIsDropped) {
    RecordingProvider provider;
    // No observer is set yet. The single entry expected in `seen` shows that this error is not
    // kept and delivered later.
    provider.cancelProxyWithError(NSError("ProductionProviderFailure", 1));
    std::vector<std::string> seen;
    provider.setCancelObserver([&](const NSError& error) { seen.push_back(error.domain); });
    provider.cancelProxyWithError(NSError("ProductionProviderFailure", 1));
    EXPECT_EQ(seen, std::vector<std::string>{"ProductionProviderFailure"});
}

TEST(NEDNSProxyProvider, ObserverGetsEveryCallUntilRemoved) {
    RecordingProvider provider;
    std::vector<std::int64_t> codes;
    provider.setCancelObserver([&](const NSError& error) { codes.push_back(error.code); });
    provider.cancelProxyWithError(NSError("A", 1));
    provider.cancelProxyWithError(NSError("A", 2));
    // An empty function removes the observer, so code 3 is not recorded.
    provider.setCancelObserver({});
    provider.cancelProxyWithError(NSError("A", 3));
    EXPECT_EQ(codes, (std::vector<std::int64_t>{1, 2}));
}

TEST(NEDNSProxyProvider, ObserverMayReplaceItselfAndCallBack) {
    RecordingProvider provider;
    int firstCalls = 0;
    int secondCalls = 0;
    // Cancelling "A" runs this observer, which installs the second one and cancels "B" into it:
    // one call each. "A" is not delivered again to the replacement. The nested calls would
    // deadlock if the provider held a non-recursive lock while calling out.
    provider.setCancelObserver([&](const NSError&) {
        ++firstCalls;
        // Replacing the running observer must not destroy it under its own feet.
        provider.setCancelObserver([&](const NSError&) { ++secondCalls; });
        provider.cancelProxyWithError(NSError("B", 1));
    });
    provider.cancelProxyWithError(NSError("A", 1));
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(secondCalls, 1);
}

TEST(NEDNSProxyProvider, ConcurrentCancelsAndObserverChangesAreSafe) {
    RecordingProvider provider;
    // Atomic because the observers run on whichever thread cancels.
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) provider.cancelProxyWithError(NSError("C", i));
        });
    }
    for (int i = 0; i < 200; ++i) provider.setCancelObserver([&](const NSError&) { ++calls; });
    for (auto& thread : threads) thread.join();
    // The threads may finish all 2000 cancels before the first observer is set, so this last call
    // is what guarantees a count of at least 1.
    provider.cancelProxyWithError(NSError("C", 0));
    EXPECT_GE(calls.load(), 1);
}

TEST(NSError, KeepsTheTypedErrorAndDescribesItself) {
    const NSError plain("ProductionProviderBusy", 1);
    // Without a description the text is the domain and code; with one, those follow it in
    // parentheses.
    EXPECT_EQ(describe(plain), "ProductionProviderBusy 1");
    EXPECT_EQ(plain.underlyingAs<SampleError>(), nullptr);

    const NSError typed("SampleError", 1, "second case", SampleError::second);
    EXPECT_EQ(describe(typed), "second case (SampleError 1)");
    ASSERT_NE(typed.underlyingAs<SampleError>(), nullptr);
    EXPECT_EQ(*typed.underlyingAs<SampleError>(), SampleError::second);
    // Asking for a type other than the stored one gives nullptr, not a conversion.
    EXPECT_EQ(typed.underlyingAs<int>(), nullptr);
}

// Pins the numbers themselves, so reordering or inserting enumerators cannot shift them unnoticed.
TEST(NEProviderStopReason, RawValuesAreThePlatformsOwn) {
    EXPECT_EQ(rawValue(NEProviderStopReason::none), 0);
    EXPECT_EQ(rawValue(NEProviderStopReason::userInitiated), 1);
    EXPECT_EQ(rawValue(NEProviderStopReason::providerFailed), 2);
    EXPECT_EQ(rawValue(NEProviderStopReason::configurationDisabled), 9);
    EXPECT_EQ(rawValue(NEProviderStopReason::superceded), 11);
    EXPECT_EQ(rawValue(NEProviderStopReason::internalError), 17);
}

}  // namespace ne_dns_proxy_provider_test
}  // namespace platform

// The status listener on a real socket, with peers run as separate processes from
// really signed bundles: only the genuine host reaches the listener and its source.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "Platform/Log/Log.h"
#include "Platform/Security/CodeSigner.h"
#include "Platform/XPC/XPCSocketListener.h"
#include "Shared/ProviderStatusListener.h"
#include "Shared/ProviderStatusSource.h"
#include "tests/support/IdentityReviewFixtures.h"
#include "tests/support/SignedBundles.h"
#include "tests/support/TestPolling.h"

namespace provider_status_listener_process_test {

namespace fs = std::filesystem;
using duskway::ProviderStatusChannel;
using duskway::ProviderStatusTransport;
using duskway::testing::GenuinePair;

class CountingReader final : public duskway::ProviderStatusReading {
public:
    void readStatus(const platform::Uuid& challenge, Reply reply) override {
        ++calls;
        source->readStatus(challenge, std::move(reply));
    }
    std::shared_ptr<duskway::ProviderStatusSource> source = duskway::ProviderStatusSource::make("2.0.1", 5.0);
    std::atomic<int> calls{0};
};

class ListenerProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // The listener's own review is scripted; its peers are checked for real.
        GenuinePair::script(review_, true);
        host_ = signedBundle("Host.app", std::string(ProviderStatusChannel::hostBundleIdentifier), authority_);
        posing_ = signedBundle("Posing.app", std::string(ProviderStatusChannel::providerBundleIdentifier), authority_);
        otherTeam_ = signedBundle("Other.app", std::string(ProviderStatusChannel::hostBundleIdentifier), other_);

        ProviderStatusTransport::Listener::Environment environment;
        environment.api = &review_;
        environment.makeListener = [this](const std::string& service, platform::PeerRequirement requirement)
            -> duskway::Expected<std::shared_ptr<platform::NSXPCListener>, ProviderStatusTransport::Error> {
            auto made = platform::XPCSocketListener::make(service, platform::PeerRequirement(requirement.text, peers_),
                                                          scratch_.path());
            if (!made)
                return duskway::unexpected(ProviderStatusTransport::Error(ProviderStatusTransport::OtherError{}));
            socket_ = (*made)->socketPath();
            return std::shared_ptr<platform::NSXPCListener>(*made);
        };
        auto made = ProviderStatusTransport::Listener::make(GenuinePair::hostPath(), GenuinePair::storePath(), reader_,
                                                            environment);
        ASSERT_TRUE(made.has_value());
        listener_ = std::move(*made);
        ASSERT_TRUE(listener_->start().has_value());
    }

    fs::path signedBundle(const std::string& name, const std::string& identifier,
                          const platform::TestCertificateAuthority& authority) {
        duskway::testing::TestBundle spec{identifier, "Duskway", DUSKWAY_STATUS_PEER_FIXTURE, {}};
        const fs::path bundle = scratch_.path() / name;
        duskway::testing::writeTestBundle(bundle, spec);
        duskway::testing::signTestBundle(bundle, spec, authority.identity);
        return bundle / spec.mainExecutable();
    }

    // The one line the peer prints; the peer ends by itself within its deadline.
    std::string runPeer(const fs::path& program, const std::string& mode) const {
        return duskway::test::firstOutputLine(program.string() + " " + socket_.string() + " " + mode);
    }

    long peerEvents() const {
        long count = 0;
        for (const auto& line : capture_.messages("StatusTransport")) count += line.starts_with("Listener peer event");
        return count;
    }

    platform::LogCapture capture_;
    duskway::testing::ScratchFolder scratch_{"xpc"};
    duskway::testing::FakeCodeSigningApi review_;
    platform::TestCertificateAuthority authority_ =
        platform::makeTestCertificateAuthority(ProviderStatusChannel::teamIdentifier());
    platform::TestCertificateAuthority other_ = platform::makeTestCertificateAuthority("ZZZZ999999");
    platform::SecurityFramework peers_{platform::TrustStore({authority_.anchor, other_.anchor})};
    std::shared_ptr<CountingReader> reader_ = std::make_shared<CountingReader>();
    fs::path host_;
    fs::path posing_;
    fs::path otherTeam_;
    fs::path socket_;
    std::shared_ptr<ProviderStatusTransport::Listener> listener_;
};

TEST_F(ListenerProcess, SignedHostIsAdmittedAndGetsASnapshot) {
    EXPECT_EQ(runPeer(host_, "read"), "snapshot");
    EXPECT_EQ(reader_->calls, 1);
}

TEST_F(ListenerProcess, PeersThatAreNotTheHostAreRefusedBeforeTheListenerSeesThem) {
    const struct {
        const char* name;
        fs::path program;
    } cases[] = {
        {"unsigned", DUSKWAY_STATUS_PEER_FIXTURE},
        {"extension posing as the host", posing_},
        {"another team", otherTeam_},
    };
    for (const auto& c : cases) EXPECT_EQ(runPeer(c.program, "read"), "closed") << c.name;
    EXPECT_EQ(reader_->calls, 0);
    EXPECT_EQ(peerEvents(), 0);
    const auto layer = capture_.messages("XPC");
    ASSERT_EQ(layer.size(), 1u);  // one line per 30 s, whatever the number of peers
    EXPECT_EQ(layer.front(), "Refused peer: peer-requirement-failed");
}

TEST_F(ListenerProcess, MalformedFrameEndsOnlyThatConnection) {
    EXPECT_EQ(runPeer(host_, "garbage"), "closed");
    EXPECT_EQ(runPeer(host_, "read"), "snapshot");
    EXPECT_EQ(reader_->calls, 1);
}

}  // namespace provider_status_listener_process_test

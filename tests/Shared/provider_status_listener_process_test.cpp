// The status listener on a real socket, with peers run as separate processes from
// really signed bundles: only the genuine host reaches the listener and its source.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/Log/Log.h"
#include "Platform/Security/CodeSigner.h"
#include "Platform/XPC/XPCSocketListener.h"
#include "Shared/ProviderStatusListener.h"
#include "Shared/ProviderStatusSource.h"
#include "tests/support/IdentityReviewFixtures.h"
#include "tests/support/SignedBundles.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestPolling.h"

namespace provider_status_listener_process_test {

namespace fs = std::filesystem;
using duskway::ProviderStatusChannel;
using duskway::ProviderStatusTransport;
using duskway::testing::GenuinePair;

// Passes each request on to a real source and counts it first, so a test can tell how many
// requests got past the listener, whether or not the source replied.
class CountingReader final : public duskway::ProviderStatusReading {
public:
    void readStatus(const platform::Uuid& challenge, Reply reply) override {
        ++calls;
        source->readStatus(challenge, std::move(reply));
    }
    std::shared_ptr<duskway::ProviderStatusSource> source = duskway::ProviderStatusSource::make("2.0.1", 5.0);
    // Atomic because the test thread reads it while readStatus may run on another thread.
    std::atomic<int> calls{0};
};

// Processes of one user that connect to the listener again and again, each waiting
// only until it is closed, until the object goes and kills them. Unsigned: they
// are this test program. Only system calls run in the children.
class ReconnectingLoops {
public:
    ReconnectingLoops(uid_t uid, const fs::path& socket, int count) {
        // Filled in before the first fork, so the children only read it. The {} leaves zeros
        // behind the copied path, which therefore needs to be shorter than sun_path for its
        // terminator to remain.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
        for (int i = 0; i < count; ++i) {
            const pid_t child = ::fork();
            if (child != 0) {
                // A failed fork gives -1 and just means one loop fewer. It must stay out of the
                // list, since kill(-1, SIGKILL) in the destructor would hit every process this one
                // may signal.
                if (child > 0) children_.push_back(child);
                continue;
            }
            // The group goes first: once the user id is given up, the process no longer has the
            // right to change its group. _exit skips the exit handlers and buffers copied from the
            // test program.
            if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
            // The child never leaves this loop, so it can't fall through into the tests; only the
            // destructor's SIGKILL ends it.
            for (;;) {
                const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                    // A close by the listener wakes the poll at once, so a refused process is back
                    // with a new connection right away. One that is admitted sends nothing and
                    // lets go after 10 s at the latest.
                    pollfd closed{fd, POLLIN, 0};
                    ::poll(&closed, 1, 10000);
                }
                ::close(fd);
            }
        }
    }
    // All are killed before any is waited for, so no loop keeps running while another is reaped.
    // The wait leaves no zombies and makes sure the flood is over when the scope ends.
    ~ReconnectingLoops() {
        for (const pid_t child : children_) ::kill(child, SIGKILL);
        for (const pid_t child : children_) ::waitpid(child, nullptr, 0);
    }

private:
    std::vector<pid_t> children_;
};

// A signed peer run as another user in "hold" mode: it reports how many
// connections it holds and keeps them until the object goes.
class Holder {
public:
    Holder(uid_t uid, const fs::path& program, const fs::path& socket, int count) {
        int output[2];
        int input[2];
        // Close-on-exec drops the pipe ends the child inherits, while the dup2 copies on 0 and 1
        // survive the exec. If the peer kept the write end of its own stdin, closing input_ could
        // never give it an end of file.
        if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(input, O_CLOEXEC) != 0) return;
        // The strings are built before the fork because the listener's threads may hold the
        // allocator's lock at that moment, and a child that allocated memory could then hang.
        const std::string path = program.string();
        const std::string where = socket.string();
        const std::string number = std::to_string(count);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(input[0], STDIN_FILENO);
            ::dup2(output[1], STDOUT_FILENO);
            if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
            ::execl(path.c_str(), path.c_str(), where.c_str(), "hold", number.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(output[1]);
        ::close(input[0]);
        output_ = output[0];
        input_ = input[1];
    }
    // Closing input_ ends the peer's stdin, which is its sign to finish. The wait after it has no
    // time limit and relies on that.
    ~Holder() {
        ::close(input_);
        ::close(output_);
        // Skipped when no child was started: waitpid(-1) would wait for any child of this process,
        // such as one of the loops.
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    // Its report, "held <k>", or nothing within twenty seconds.
    std::string report() const {
        pollfd ready{output_, POLLIN, 0};
        char line[32] = {};
        // One byte is kept back so that the text always ends in a zero. A timeout, an error and a
        // peer that quit without a word all give an empty string, while "held 3\n" becomes "held
        // 3".
        if (::poll(&ready, 1, 20000) <= 0 || ::read(output_, line, sizeof line - 1) <= 0) return {};
        std::string text = line;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    int input_ = -1;
};

// Starts a real listener on a socket in a scratch folder and builds three signed copies of the
// peer program to connect to it. Each test runs peers as child processes and judges by their
// output, the reader's count and the captured log.
class ListenerProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // The listener's own review is scripted; its peers are checked for real.
        GenuinePair::script(review_, true);
        // Each of the other two bundles differs from the host in one point only: posing_ has the
        // right team but the provider's identifier, otherTeam_ the right identifier but another
        // team. A refusal thus shows which part of the requirement did it.
        host_ = signedBundle("Host.app", std::string(ProviderStatusChannel::hostBundleIdentifier), authority_);
        posing_ = signedBundle("Posing.app", std::string(ProviderStatusChannel::providerBundleIdentifier), authority_);
        otherTeam_ = signedBundle("Other.app", std::string(ProviderStatusChannel::hostBundleIdentifier), other_);

        ProviderStatusTransport::Listener::Environment environment;
        environment.api = &review_;
        environment.makeListener = [this](const std::string& service, platform::PeerRequirement requirement)
            -> duskway::Expected<std::shared_ptr<platform::NSXPCListener>, ProviderStatusTransport::Error> {
            // Keeps the requirement's text as the listener wrote it and swaps only what it is
            // checked against, so that certificates of the test authorities can pass.
            auto made = platform::XPCSocketListener::make(service, platform::PeerRequirement(requirement.text, peers_),
                                                          scratch_.path());
            if (!made)
                return duskway::unexpected(ProviderStatusTransport::Error(ProviderStatusTransport::OtherError{}));
            // The path is known only once the socket listener exists; the peers get it from here
            // on their command line.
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
        // Signing comes after writing because the signature covers the bundle's contents; a later
        // change would make the host fail its check.
        duskway::testing::signTestBundle(bundle, spec, authority.identity);
        return bundle / spec.mainExecutable();
    }

    // The one line the peer prints; the peer ends by itself within its deadline.
    std::string runPeer(const fs::path& program, const std::string& mode) const {
        // Nothing is quoted, so a mode may carry an argument of its own, as "read 3000" does.
        return duskway::test::firstOutputLine(program.string() + " " + socket_.string() + " " + mode);
    }
    // Switching the user needs root, so a test that calls this has to check for it first. Extra
    // groups are cleared, leaving the peer with the rights of that user alone.
    std::string runPeerAs(uid_t uid, const fs::path& program, const std::string& mode) const {
        const std::string id = std::to_string(uid);
        return duskway::test::firstOutputLine("setpriv --reuid=" + id + " --regid=" + id + " --clear-groups " +
                                              program.string() + " " + socket_.string() + " " + mode);
    }

    // Counts log lines, not events: the listener limits these lines, so several events can stand
    // behind one.
    long peerEvents() const {
        long count = 0;
        for (const auto& line : capture_.messages("StatusTransport")) count += line.starts_with("Listener peer event");
        return count;
    }

    platform::LogCapture capture_;
    duskway::testing::TemporaryFolder scratch_{"xpc"};
    duskway::testing::FakeCodeSigningApi review_;
    platform::TestCertificateAuthority authority_ =
        platform::makeTestCertificateAuthority(ProviderStatusChannel::teamIdentifier());
    platform::TestCertificateAuthority other_ = platform::makeTestCertificateAuthority("ZZZZ999999");
    // Both authorities are trusted. The other team's signature is therefore valid, and its peer
    // fails on the team and not on an unknown certificate.
    platform::SecurityFramework peers_{platform::TrustStore({authority_.anchor, other_.anchor})};
    std::shared_ptr<CountingReader> reader_ = std::make_shared<CountingReader>();
    fs::path host_;
    fs::path posing_;
    fs::path otherTeam_;
    fs::path socket_;
    // Declared last so that it is destroyed first, while review_, peers_ and the scratch folder it
    // was set up with still exist.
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
    // The refusals happen in the socket layer, before the listener's delegate is asked, so the
    // listener has no event to report.
    EXPECT_EQ(peerEvents(), 0);
    const auto layer = capture_.messages("XPC");
    ASSERT_EQ(layer.size(), 1u);  // one line per 30 s, whatever the number of peers
    // The first refusal is written at once with its own count. The two after it fall within the
    // same 30 s and wait for a later line, hence 1 and not 3.
    EXPECT_EQ(layer.front(), "Refused peers since the last line: peer-requirement-failed=1");
}

TEST_F(ListenerProcess, MalformedFrameEndsOnlyThatConnection) {
    EXPECT_EQ(runPeer(host_, "garbage"), "closed");
    EXPECT_EQ(runPeer(host_, "read"), "snapshot");
    // The garbage never reached the source, and the second process got a fresh connection: one
    // call in all.
    EXPECT_EQ(reader_->calls, 1);
}

// Other users' floods, as an ordinary user can make them: unsigned processes that
// reconnect as fast as they can, and genuine hosts that hold what they are given.
// Another user's host still gets every reply within the one-shot query's 3 s.
TEST_F(ListenerProcess, OneUsersFloodCostsAnotherUsersHostNoReply) {
    if (::geteuid() != 0) GTEST_SKIP() << "running peers as other users needs root";
    // Three different users, because the listener's share is counted per user; with one shared id
    // the host would compete with its own flood.
    constexpr uid_t flooding = 65532;
    constexpr uid_t holding = 65534;
    constexpr uid_t host = 65533;
    ::chmod(scratch_.path().c_str(), 0755);
    // Runs eight queries one after another and counts the snapshots, so a single late or refused
    // one shows as 7.
    const auto hostReplies = [&] {
        int replies = 0;
        for (int i = 0; i < 8; ++i) replies += runPeerAs(host, host_, "read 3000") == "snapshot";
        return replies;
    };
    {
        // The inner scope kills these loops before the holders start, so the two floods are
        // measured apart.
        ReconnectingLoops loops(flooding, socket_, 16);
        EXPECT_EQ(hostReplies(), 8) << "beside unsigned loops";
    }
    Holder first(holding, host_, socket_, 4);
    EXPECT_EQ(first.report(), "held 3");  // a user's share of the listener's eight
    // Same user, new process: the share of three is already used up by the first holder, which is
    // still alive, so nothing is left for this one.
    Holder second(holding, host_, socket_, 4);
    EXPECT_EQ(second.report(), "held 0");
    // The loops join the user who already holds three connections. With eight in all, five remain
    // that this user can't take, and the host's queries need one at a time.
    ReconnectingLoops loops(holding, socket_, 16);
    EXPECT_EQ(hostReplies(), 8) << "beside holders and loops of one user";
}

}  // namespace provider_status_listener_process_test

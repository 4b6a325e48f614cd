/*
 * Checks DNS probes that take raw query bytes and deliver their result through a callback on a
 * thread of their own. ServerThread runs scripted UDP and TCP servers on its own event loop,
 * submit_to is pointed at one of them, and Recorder gathers what the callback is handed while the
 * test thread waits. The status returned by submit_to and the one given to the callback are
 * separate: Status::Answered from the call means only that the probe was accepted.
 * dns_probe::ACTIVE counts the probes still running, and the fixture waits for zero before its
 * recorder goes away.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include "Platform/Runtime/Runtime.h"
#include "src/dns.h"
#include "src/dns_probe.h"
#include "src/duskway.h"
#include "tests/support/WireTestServers.h"

using namespace duskway;
using namespace std::chrono_literals;
using duskway::dns_probe::Status;
using duskway::testing::Bytes;
using duskway::testing::ScriptedTcpServer;
using duskway::testing::ScriptedUdpServer;
namespace rt = platform::rt;
namespace wt = duskway::testing;

namespace {

constexpr auto kWait = 10s;

// Scripted servers on a run time of their own thread, so the probe threads can
// talk to them while the test waits. Servers are made and dropped on that thread.
class ServerThread {
public:
    // The guard keeps run from returning while there is no work yet. Members are built in
    // declaration order, so thread_ stands last and starts only once the runtime, guard and server
    // list exist.
    ServerThread() : guard_(asio::make_work_guard(runtime_.context())), thread_([this] { runtime_.context().run(); }) {}
    ~ServerThread() {
        // The servers must go while the loop still runs: after stop this call would not be served
        // and would abort the process.
        call([this] { servers_.clear(); });
        guard_.reset();
        runtime_.context().stop();
        thread_.join();
    }

    // Runs f on the server thread and hands back its result or its exception. Calling it from that
    // thread would wait for itself and end in the abort. The posted lambda refers to task on this
    // stack, so returning before it ran would leave a dangling reference; hence the abort after
    // ten seconds.
    template <typename F>
    auto call(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(runtime_.context(), [&task] { task(); });
        if (result.wait_for(kWait) != std::future_status::ready) std::abort();
        return result.get();
    }

    template <typename Server, typename Script>
    std::shared_ptr<Server> make(Script script) {
        auto server = call([&] { return std::make_shared<Server>(runtime_.executor(), std::move(script)); });
        // shared_ptr<void> still destroys the real type, so different servers fit in one list.
        // Callers should drop their own pointer before the ServerThread ends, or the server would
        // not be destroyed on its loop thread.
        servers_.push_back(server);
        return server;
    }

    // Binding to port 0 lets the system choose a free port. The acceptor closes when the lambda
    // returns, so a connection to that address is then refused.
    net::SocketAddress unusedTcpPort() {
        return call([this] {
            asio::ip::tcp::acceptor acceptor(runtime_.context(), {asio::ip::address_v4::loopback(), 0});
            return net::SocketAddress{net::IpAddress::v4({127, 0, 0, 1}), acceptor.local_endpoint().port()};
        });
    }

private:
    rt::Runtime runtime_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::shared_ptr<void>> servers_;
    std::thread thread_;
};

struct Delivery {
    std::uint32_t status = 0;
    // Kept apart from wire, because an empty vector cannot tell a null pointer from a buffer of
    // length zero.
    bool wireIsNull = true;
    Bytes wire;
    std::string thread;
};

// Collects callbacks; with `hold` set each callback waits until released.
class Recorder {
public:
    static void callback(std::uintptr_t context, std::uint32_t status, const std::uint8_t* wire, std::size_t len) {
        reinterpret_cast<Recorder*>(context)->record(status, wire, len);
    }
    std::uintptr_t context() { return reinterpret_cast<std::uintptr_t>(this); }

    // Returns a copy of what has arrived, which can be fewer than count after ten seconds, or more
    // than count, so callers check the size.
    std::vector<Delivery> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kWait, [&] { return deliveries_.size() >= count; });
        return deliveries_;
    }
    std::vector<Delivery> now() {
        std::lock_guard lock(mutex_);
        return deliveries_;
    }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }

private:
    void record(std::uint32_t status, const std::uint8_t* wire, std::size_t len) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::unique_lock lock(mutex_);
        // The entry is stored before the wait, so waitFor sees it while the callback is still
        // held. The wait gives up the lock, which lets a second callback record, and its limit
        // keeps a missed release from blocking the probe for good.
        deliveries_.push_back(Delivery{status, wire == nullptr, wire ? Bytes(wire, wire + len) : Bytes(), name});
        changed_.notify_all();
        changed_.wait_for(lock, kWait, [&] { return !held_; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Delivery> deliveries_;
    bool held_ = false;
};

Bytes queryBytes(std::uint16_t id = 0x4242) {
    return *dns::encode(*dns::query(id, "host.example", dns::RecordType{1}, dns::RecordClass{1}));
}

// Slots are released just after the callback returns; waits until every probe has let go.
bool waitIdle() {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (dns_probe::ACTIVE.load() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return dns_probe::ACTIVE.load() == 0;
}

struct DnsProbe : ::testing::Test {
    // Runs before the members are destroyed, so a late callback still finds recorder.
    ~DnsProbe() override { EXPECT_TRUE(waitIdle()); }

    ServerThread servers;
    Recorder recorder;
    Bytes query = queryBytes();

    dns_probe::Status submit(net::SocketAddress upstream, std::uint32_t transport,
                             std::chrono::nanoseconds budget = 2s) {
        return dns_probe::submit_to(upstream, budget, query.data(), query.size(), transport, recorder.context(),
                                    &Recorder::callback);
    }
    Delivery one() {
        auto all = recorder.waitFor(1);
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? Delivery{} : all.front();
    }
};

TEST_F(DnsProbe, DeliversTheAnswerUnchangedOnTheProbeThread) {
    struct Case {
        const char* name;
        std::uint32_t transport;
        std::function<net::SocketAddress(ServerThread&)> server;
        bool truncated;
    };
    const std::vector<Case> cases = {
        {"udp", DUSKWAY_DNS_PROBE_UDP,
         [](ServerThread& s) { return s.make<ScriptedUdpServer>(ScriptedUdpServer::answer())->address(); }, false},
        {"udp skips a wrong id", DUSKWAY_DNS_PROBE_UDP,
         [](ServerThread& s) { return s.make<ScriptedUdpServer>(ScriptedUdpServer::wrongIdThenRight())->address(); },
         false},
        {"udp truncated, no retry", DUSKWAY_DNS_PROBE_UDP,
         [](ServerThread& s) { return s.make<ScriptedUdpServer>(ScriptedUdpServer::truncatedAnswer())->address(); },
         true},
        {"tcp", DUSKWAY_DNS_PROBE_TCP,
         [](ServerThread& s) { return s.make<ScriptedTcpServer>(ScriptedTcpServer::answer())->address(); }, false},
        {"tcp truncated", DUSKWAY_DNS_PROBE_TCP,
         [&](ServerThread& s) {
             // The frame puts the length prefix of DNS over TCP before the answer. The comparison
             // below is against the bare answer, so the prefix must not reach the callback.
             return s
                 .make<ScriptedTcpServer>(ScriptedTcpServer::raw(wt::framed(wt::answerTo(query, std::nullopt, true))))
                 ->address();
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder local;
        ASSERT_EQ(dns_probe::submit_to(c.server(servers), 2s, query.data(), query.size(), c.transport, local.context(),
                                       &Recorder::callback),
                  Status::Answered);
        auto all = local.waitFor(1);
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].status, 0u);
        EXPECT_EQ(all[0].wire, wt::answerTo(query, std::nullopt, c.truncated));
        EXPECT_EQ(all[0].thread, "duskway-dns-pro");
        // local is destroyed at the end of this round, so the probe must have let go of it first.
        ASSERT_TRUE(waitIdle());
    }
}

TEST_F(DnsProbe, FailuresMapToTheirStatusWithoutBytes) {
    struct Case {
        const char* name;
        std::uint32_t transport;
        std::function<net::SocketAddress(ServerThread&)> server;
        std::uint32_t status;
    };
    // Status 3 is a spent budget, 4 a connection that failed and 5 a reply that cannot be used. A
    // wrong id differs by transport: UDP skips the datagram and waits on, which ends in 3 if no
    // right one follows, while TCP fails with 5 even though a right answer is scripted next.
    const std::vector<Case> cases = {
        {"udp silent", DUSKWAY_DNS_PROBE_UDP,
         [](ServerThread& s) { return s.make<ScriptedUdpServer>(ScriptedUdpServer::silent())->address(); }, 3},
        {"udp only wrong ids keeps waiting", DUSKWAY_DNS_PROBE_UDP,
         [](ServerThread& s) { return s.make<ScriptedUdpServer>(ScriptedUdpServer::wrongIdsOnly())->address(); }, 3},
        {"tcp refused", DUSKWAY_DNS_PROBE_TCP, [](ServerThread& s) { return s.unusedTcpPort(); }, 4},
        {"tcp closed early", DUSKWAY_DNS_PROBE_TCP,
         [](ServerThread& s) { return s.make<ScriptedTcpServer>(ScriptedTcpServer::close())->address(); }, 4},
        {"tcp wrong id", DUSKWAY_DNS_PROBE_TCP,
         [](ServerThread& s) { return s.make<ScriptedTcpServer>(ScriptedTcpServer::wrongIdThenRight())->address(); },
         5},
        {"tcp short frame", DUSKWAY_DNS_PROBE_TCP,
         [](ServerThread& s) {
             // The prefix announces four bytes and four follow, so the frame is complete but too
             // short for the 12-byte DNS header.
             return s.make<ScriptedTcpServer>(ScriptedTcpServer::raw({0, 4, 1, 2, 3, 4}))->address();
         },
         5},
        {"tcp silent", DUSKWAY_DNS_PROBE_TCP,
         [](ServerThread& s) { return s.make<ScriptedTcpServer>(ScriptedTcpServer::hang())->address(); }, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder local;
        // The budget is short because the silent cases use it up in full.
        ASSERT_EQ(dns_probe::submit_to(c.server(servers), 300ms, query.data(), query.size(), c.transport,
                                       local.context(), &Recorder::callback),
                  Status::Answered);
        auto all = local.waitFor(1);
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].status, c.status);
        EXPECT_TRUE(all[0].wireIsNull);
        EXPECT_TRUE(all[0].wire.empty());
        ASSERT_TRUE(waitIdle());
    }
}

TEST_F(DnsProbe, ASilentUpstreamTimesOutAtThreeSecondsFromTheSubmit) {
    auto server = servers.make<ScriptedUdpServer>(ScriptedUdpServer::silent());
    // Read before the submit, so elapsed covers the whole budget; the two extra seconds in the
    // upper bound leave room for scheduling.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(submit(server->address(), DUSKWAY_DNS_PROBE_UDP, dns_probe::kBudget), Status::Answered);
    const auto got = one();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got.status, 3u);
    EXPECT_GE(elapsed, dns_probe::kBudget);
    EXPECT_LT(elapsed, dns_probe::kBudget + 2s);
}

TEST_F(DnsProbe, RefusedSubmitsNeverCallBack) {
    auto response = *dns::decode(query);
    response.response = true;
    auto noQuestion = *dns::decode(query);
    noQuestion.questions.clear();
    struct Case {
        const char* name;
        Bytes bytes;
        std::uint32_t transport;
        bool nullWire;
        bool nullCallback;
    };
    // The two sizes are one short of the 12-byte DNS header and one past what a 16-bit length can
    // carry.
    const std::vector<Case> cases = {
        {"11 bytes", Bytes(query.begin(), query.begin() + 11), 0, false, false},
        {"65536 bytes", Bytes(65536, 0), 0, false, false},
        {"null wire", query, 0, true, false},
        {"null callback", query, 0, false, true},
        {"transport 2", query, 2, false, false},
        {"a response", *dns::encode(response), 0, false, false},
        {"no question", *dns::encode(noQuestion), 1, false, false},
        {"not a message", Bytes(20, 0xff), 0, false, false},
    };
    // This server answers, so a probe sent in spite of the refusal would show in received.
    auto server = servers.make<ScriptedUdpServer>(ScriptedUdpServer::answer());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dns_probe::submit_to(server->address(), 2s, c.nullWire ? nullptr : c.bytes.data(), c.bytes.size(),
                                       c.transport, recorder.context(), c.nullCallback ? nullptr : &Recorder::callback),
                  Status::Invalid);
    }
    EXPECT_EQ(dns_probe::ACTIVE.load(), 0u);
    EXPECT_EQ(server->received(), 0u);
    EXPECT_TRUE(recorder.now().empty());
}

TEST_F(DnsProbe, AThirdProbeIsRefusedUntilACallbackHasReturned) {
    auto server = servers.make<ScriptedUdpServer>(ScriptedUdpServer::answer());
    // Must come before the submits; otherwise the callbacks could return and free their slots
    // before the third try.
    recorder.hold();
    ASSERT_EQ(submit(server->address(), DUSKWAY_DNS_PROBE_UDP), Status::Answered);
    ASSERT_EQ(submit(server->address(), DUSKWAY_DNS_PROBE_UDP), Status::Answered);
    ASSERT_EQ(recorder.waitFor(2).size(), 2u);  // both callbacks entered and held

    Recorder third;
    // A held callback still occupies its slot although its answer was delivered, so two of them
    // use up the limit.
    EXPECT_EQ(dns_probe::submit_to(server->address(), 2s, query.data(), query.size(), DUSKWAY_DNS_PROBE_UDP,
                                   third.context(), &Recorder::callback),
              Status::Busy);
    EXPECT_EQ(dns_probe::ACTIVE.load(), 2u);

    recorder.release();
    // release only lets the callbacks go on. Their slots are freed a moment later, so a submit
    // without this wait could still be Busy.
    ASSERT_TRUE(waitIdle());
    ASSERT_EQ(dns_probe::submit_to(server->address(), 2s, query.data(), query.size(), DUSKWAY_DNS_PROBE_UDP,
                                   third.context(), &Recorder::callback),
              Status::Answered);
    // One delivery here and still two in recorder show that the refused submit never called back.
    EXPECT_EQ(third.waitFor(1).size(), 1u);
    EXPECT_EQ(recorder.now().size(), 2u);
}

TEST(DnsProbeStatus, ErrorKindsMapToStatuses) {
    EXPECT_EQ(dns_probe::error_status(error::Error::io(std::make_error_code(std::errc::connection_refused))),
              Status::IoFailure);
    EXPECT_EQ(dns_probe::error_status(error::Error::timeout("tcp-read", 1s)), Status::TimedOut);
    // Kinds without a status of their own fall under OtherFailure.
    EXPECT_EQ(dns_probe::error_status(error::Error::invalidMessage("short")), Status::OtherFailure);
    EXPECT_EQ(dns_probe::error_status(error::Error::shutDown()), Status::OtherFailure);
}

}  // namespace

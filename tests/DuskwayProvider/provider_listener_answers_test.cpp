// DNS answers as clients see them, from the loopback listeners through the
// real provider, session, coordinator, pumps and resolver core, whose Tor
// client is the in-process fake leading to a scripted DNS server: UDP answers
// within the size the client announced and the TCP retry that gets them whole
// (also with dig where it is installed), a half-closed TCP flow that gets its
// answers and then its end, pipelines beside load, EDNS options, and the
// queries that follow malformed datagrams on one socket.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "DuskwayProvider/DNSProxyProvider.h"
#include "Platform/DNS/Message.h"
#include "Platform/Dispatch/DispatchSerialQueue.h"
#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/DNSFlowListener.h"
#include "src/duskway.h"
#include "tests/PlatformNetworkExtension/flow_listener_fixture.h"
#include "tests/support/FakeTorCore.h"
#include "tests/support/ScriptedDnsServer.h"
#include "tests/support/TemporaryFolder.h"

namespace duskway {
namespace provider_listener_answers_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using flowtest::Client;
using Server = test::ScriptedDnsServer;
using Dict = platform::PropertyValue::Dict;
namespace dns = platform::dns;

constexpr auto kPatience = 20s;
constexpr std::uint16_t kTXT = 16;
constexpr std::uint16_t kA = 1;
constexpr std::uint16_t kCookie = 10;
// Sixteen strings of 250 bytes: an answer of about 4 KB.
constexpr std::size_t kBigStrings = 16;

ProviderCABI::CoreFunctions realCore() {
    return {&duskway_provider_create, &duskway_provider_submit, &duskway_provider_cancel,
            &duskway_provider_health_snapshot, &duskway_provider_shutdown};
}

// A query as a stub sends it: RD set, one question, an EDNS record with
// `payload` (and `options`) when given.
Bytes query(const std::string& name, std::uint16_t type, std::uint16_t id,
            std::optional<std::uint16_t> payload = std::nullopt, std::vector<dns::EdnsOption> options = {}) {
    dns::Message message;
    message.id = id;
    message.recursionDesired = true;
    message.questions.push_back({*dns::Name::parse(name), dns::RecordType{type}, dns::RecordClass{1}});
    if (payload) {
        dns::Edns edns;
        edns.payloadSize = *payload;
        edns.options = std::move(options);
        message.edns = edns;
    }
    return dns::encode(message).value();
}

// The scripted server's answer to a query for big.example TXT: sixteen
// strings, and an EDNS record when the query had one.
std::optional<Bytes> bigAnswer(const Server::Query& asked) {
    auto request = dns::decode(asked.message);
    if (!request) return std::nullopt;
    dns::Message reply;
    reply.id = request->id;
    reply.response = true;
    reply.recursionDesired = request->recursionDesired;
    reply.recursionAvailable = true;
    reply.questions = request->questions;
    for (std::size_t i = 0; i < kBigStrings; ++i) {
        dns::Record record;
        record.name = request->questions.front().name;
        record.type = dns::RecordType{kTXT};
        record.recordClass = dns::RecordClass{1};
        record.ttl = 60;
        record.rdata.push_back(250);
        record.rdata.insert(record.rdata.end(), 250, static_cast<std::uint8_t>('a' + i));
        reply.answers.push_back(std::move(record));
    }
    if (request->edns) reply.edns = dns::Edns{};
    return dns::encode(reply).value();
}

Bytes framed(const Bytes& message) {
    Bytes out{static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size() & 0xff)};
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The messages of a TCP stream's bytes, cut at their length prefixes; a cut-off rest is dropped.
std::vector<dns::Message> messagesOf(const std::string& stream) {
    std::vector<dns::Message> out;
    std::size_t at = 0;
    while (at + 2 <= stream.size()) {
        const auto length =
            (std::size_t{static_cast<std::uint8_t>(stream[at])} << 8) | static_cast<std::uint8_t>(stream[at + 1]);
        if (at + 2 + length > stream.size()) break;
        auto message = dns::decode(bytes(stream.substr(at + 2, length)));
        if (!message) break;
        out.push_back(std::move(*message));
        at += 2 + length;
    }
    return out;
}

// The provider behind the real listeners on a free loopback port.
class ListenedProvider : public ::testing::Test {
protected:
    void SetUp() override {
        tor_ = test::FakeTorCore::install();
        tor_->network().route("192.0.2.53:53",
                              asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), tor_->dns().port()));
        tor_->dns().script("big.example", kTXT, Server::Custom(bigAnswer));
        auto owner = ProviderStatusLifecycle::make("1.0", 5.0);
        ASSERT_TRUE(owner);
        owner_ = std::move(owner);

        DNSProxyProvider::Environment environment;
        environment.queue = std::make_shared<platform::DispatchSerialQueue>("duskway.dns-proxy");
        environment.utilityQueue = std::make_shared<platform::DispatchSerialQueue>("test.utility");
        const auto support = temporary_.path();
        environment.supportDirectory = [support]() -> Expected<std::filesystem::path, std::string> { return support; };
        // As in production: the runtime owner's queue runs on the provider queue's thread.
        environment.createRuntime = [providerQueue = environment.queue](ProviderCABI::Configuration configuration,
                                                                        ProviderCABI::CreationCompletion completion) {
            ProviderRuntimeOwner::Queues queues;
            queues.owner = ProviderRuntimeOwner::queueOn(providerQueue);
            ProviderCABI::create(realCore(), std::move(configuration), std::move(queues), std::move(completion));
        };
        environment.owner = owner_.get();
        provider_ = DNSProxyProvider::make(std::move(environment));

        std::promise<std::optional<platform::NSError>> started;
        provider_->startProxy(Dict{{"upstreamHost", "192.0.2.53"}, {"upstreamPort", 53}, {"routingMode", "strict"}},
                              [&](std::optional<platform::NSError> error) { started.set_value(std::move(error)); });
        auto startResult = started.get_future();
        ASSERT_EQ(startResult.wait_for(kPatience), std::future_status::ready);
        ASSERT_FALSE(startResult.get());

        auto settings = flowtest::testSettings();
        settings.addresses = {"127.0.0.1", "::1"};
        std::weak_ptr<DNSProxyProvider> weak = provider_;
        auto listener =
            platform::DNSFlowListener::start(settings, [weak](std::shared_ptr<platform::NEAppProxyFlow> flow) {
                auto provider = weak.lock();
                return provider && provider->handleNewFlow(std::move(flow));
            });
        ASSERT_TRUE(listener) << listener.error().description();
        listener_ = std::move(*listener);
        port_ = listener_->port();
    }

    void TearDown() override {
        // The listener first: its offers wait for the provider's queue.
        if (listener_) listener_->stop();
        if (provider_) {
            std::promise<void> stopped;
            provider_->stopProxy(platform::NEProviderStopReason::userInitiated, [&] { stopped.set_value(); });
            EXPECT_EQ(stopped.get_future().wait_for(kPatience), std::future_status::ready);
        }
        provider_.reset();
    }

    // One UDP exchange from a socket of its own; nothing when no answer comes in time.
    std::optional<dns::Message> askUDP(const Bytes& message, int family = AF_INET) {
        Client client(family, SOCK_DGRAM, std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
        if (!client.sendTo(text(message), port_)) return std::nullopt;
        return receive(client);
    }

    static std::optional<dns::Message> receive(Client& client, std::size_t* size = nullptr) {
        const auto got = client.receiveFrom();
        if (!got) return std::nullopt;
        if (size) *size = got->first.size();
        auto decoded = dns::decode(bytes(got->first));
        if (!decoded) return std::nullopt;
        return std::move(*decoded);
    }

    std::unique_ptr<test::FakeTorCore> tor_;
    testing::TemporaryFolder temporary_{"listener-answers-test"};
    std::unique_ptr<ProviderStatusLifecycle> owner_;
    std::shared_ptr<DNSProxyProvider> provider_;
    std::unique_ptr<platform::DNSFlowListener> listener_;
    std::uint16_t port_ = 0;
};

struct SizeCase {
    const char* what;
    std::optional<std::uint16_t> payload;  // the query's EDNS payload size
    std::size_t limit;                     // what the client can take
    bool whole;                            // the 4 KB answer fits
};

TEST_F(ListenedProvider, UDPAnswersFitTheSizeTheClientAnnouncedAndTCPGetsThemWhole) {
    const SizeCase cases[] = {
        {"without EDNS", std::nullopt, 512, false},
        {"EDNS 100 counts as 512", 100, 512, false},
        {"EDNS 512", 512, 512, false},
        {"EDNS 1232", 1232, 1232, false},
        {"EDNS 4096", 4096, 4096, false},
        {"EDNS 65535", 65535, 65535, true},
    };
    std::uint16_t id = 0x5100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto asked = query("big.example", kTXT, ++id, c.payload);
        Client client(AF_INET, SOCK_DGRAM, std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
        ASSERT_TRUE(client.sendTo(text(asked), port_));
        std::size_t size = 0;
        const auto answer = receive(client, &size);
        ASSERT_TRUE(answer);
        EXPECT_LE(size, c.limit);
        EXPECT_EQ(answer->id, id);
        EXPECT_TRUE(answer->response);
        EXPECT_EQ(answer->questions, dns::decode(asked)->questions);
        EXPECT_EQ(answer->truncated, !c.whole);
        EXPECT_EQ(answer->answers.size(), c.whole ? kBigStrings : 0u);
        // The answer's EDNS record stays; the scripted server sends one only to EDNS queries.
        EXPECT_EQ(answer->edns.has_value(), c.payload.has_value());
    }
    // A 4 KB answer needs more than 4096 bytes only with EDNS 65535 above; over TCP it comes whole.
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "TCP over 127.0.0.1" : "TCP over ::1");
        Client client(family, SOCK_STREAM, std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
        ASSERT_TRUE(client.connect(port_));
        const auto asked = query("big.example", kTXT, ++id, 512);
        ASSERT_TRUE(client.sendAll(text(framed(asked))));
        Client::End ended{};
        const auto prefix = client.receiveUpTo(2, ended);
        ASSERT_EQ(prefix.size(), 2u);
        const auto length =
            (std::size_t{static_cast<std::uint8_t>(prefix[0])} << 8) | static_cast<std::uint8_t>(prefix[1]);
        EXPECT_GT(length, 4096u);
        const auto body = client.receiveUpTo(length, ended);
        const auto answer = dns::decode(bytes(body));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->id, id);
        EXPECT_FALSE(answer->truncated);
        EXPECT_EQ(answer->answers.size(), kBigStrings);
    }
}

// dig, where it is installed, as the stubs nobody here wrote: told TC, it asks again over TCP.
TEST_F(ListenedProvider, DigRetriesATruncatedAnswerOverTCPAndGetsItWhole) {
    if (!std::filesystem::exists("/usr/bin/dig")) GTEST_SKIP() << "dig (bind9-dnsutils) is not installed";
    for (const char* size : {"+bufsize=512", "+noedns"}) {
        SCOPED_TRACE(size);
        const auto command =
            fmt::format("/usr/bin/dig @127.0.0.1 -p {} {} +time=10 +tries=1 big.example TXT 2>&1", port_, size);
        std::string output;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            std::array<char, 4096> chunk{};
            while (const auto n = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
            ::pclose(pipe);
        }
        EXPECT_NE(output.find("Truncated, retrying in TCP mode"), std::string::npos) << output;
        EXPECT_NE(output.find("status: NOERROR"), std::string::npos) << output;
        EXPECT_NE(output.find("ANSWER: 16,"), std::string::npos) << output;
    }
}

// One message of a TCP stream; nothing at its end or when none comes in time.
std::optional<dns::Message> readMessage(Client& client) {
    Client::End ended{};
    const auto prefix = client.receiveUpTo(2, ended);
    if (prefix.size() != 2) return std::nullopt;
    const auto length = (std::size_t{static_cast<std::uint8_t>(prefix[0])} << 8) | static_cast<std::uint8_t>(prefix[1]);
    const auto body = client.receiveUpTo(length, ended);
    auto message = dns::decode(bytes(body));
    if (body.size() != length || !message) return std::nullopt;
    return std::move(*message);
}

// Reads a TCP stream until its end or the deadline; `ended` tells which.
std::string readToEnd(Client& client, Client::End& ended) { return client.receiveUpTo(1u << 20, ended); }

TEST_F(ListenedProvider, AHalfClosedTCPFlowGetsEveryAnswerAndThenItsEnd) {
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "127.0.0.1" : "::1");
        Client client(family, SOCK_STREAM, std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
        ASSERT_TRUE(client.connect(port_));
        // More than one flow's share of queries at once, so some wait in the framer.
        constexpr std::uint16_t count = 7;
        std::string stream;
        for (std::uint16_t i = 0; i < count; ++i) {
            stream += text(
                framed(tor_->answeredQuery(fmt::format("half{}.example", i), static_cast<std::uint16_t>(0x6100 + i))));
        }
        ASSERT_TRUE(client.sendAll(stream));
        ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
        Client::End ended{};
        const auto answers = messagesOf(readToEnd(client, ended));
        EXPECT_EQ(ended, Client::End::eof);
        ASSERT_EQ(answers.size(), count);
        for (std::uint16_t i = 0; i < count; ++i) EXPECT_EQ(answers[i].id, 0x6100 + i);
    }
}

// A COOKIE option, as dig sends by default, is no reason to refuse a query, over either transport.
TEST_F(ListenedProvider, QueriesWithACookieOptionAreAnswered) {
    const dns::EdnsOption cookie{kCookie, {1, 2, 3, 4, 5, 6, 7, 8}};
    const auto asked = query("cookie.example", kA, 0x7100, 1232, {cookie});
    tor_->dns().script("cookie.example", kA, Server::Answer{0, {Server::Record::a("127.0.0.71")}, false});
    const auto overUDP = askUDP(asked);
    ASSERT_TRUE(overUDP);
    EXPECT_EQ(overUDP->id, 0x7100);
    EXPECT_EQ(overUDP->answers.size(), 1u);

    Client client(AF_INET, SOCK_STREAM, std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
    ASSERT_TRUE(client.connect(port_));
    ASSERT_TRUE(client.sendAll(text(framed(asked))));
    ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
    Client::End ended{};
    const auto answers = messagesOf(readToEnd(client, ended));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].answers.size(), 1u);
}

// Stub resolvers beside the test: `clients` of them at once, more than the
// provider has places, each asking for a name the upstream answers late and,
// once answered, asking again from a fresh port. So flows always wait for a
// place and the listener ends idle ones for them, but no backlog builds up.
class UDPLoad {
public:
    UDPLoad(test::FakeTorCore& tor, std::uint16_t port, std::size_t clients) {
        tor.dns().script("load.example", kA,
                         Server::Late{400ms, Server::Answer{0, {Server::Record::a("127.0.0.80")}, false}});
        thread_ = std::thread([this, port, clients] {
            using Clock = std::chrono::steady_clock;
            std::vector<std::pair<Clock::time_point, std::unique_ptr<Client>>> slots(clients);
            std::uint16_t id = 0;
            while (!stop_.load()) {
                const auto now = Clock::now();
                for (auto& [sentAt, client] : slots) {
                    char buffer[512];
                    if (client && ::recv(client->fd(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
                        answered_.fetch_add(1);
                        client.reset();
                    } else if (client && now - sentAt > 3s) {
                        client.reset();
                    }
                    if (client) continue;
                    client = std::make_unique<Client>(AF_INET, SOCK_DGRAM, 10ms);
                    sentAt = now;
                    (void)client->sendTo(text(query("load.example", kA, ++id)), port);
                }
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    ~UDPLoad() {
        stop_.store(true);
        thread_.join();
    }
    std::size_t answered() const { return answered_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> answered_{0};
    std::thread thread_;
};

TEST_F(ListenedProvider, PipelinesAndSingleTCPQueriesBesideLoadAreAllAnswered) {
    constexpr std::uint16_t count = 50;
    std::string stream;
    for (std::uint16_t i = 0; i < count; ++i) {
        const auto name = fmt::format("pipe{}.example", i);
        const Server::Answer answer{0, {Server::Record::a("127.0.0.90")}, false};
        if (i % 10 == 9) {
            tor_->dns().script(name, kA, Server::Late{1500ms, answer});
        } else {
            tor_->dns().script(name, kA, answer);
        }
        stream += text(framed(query(name, kA, static_cast<std::uint16_t>(0x8000 + i))));
    }
    tor_->dns().script("single.example", kA, Server::Answer{0, {Server::Record::a("127.0.0.91")}, false});
    UDPLoad load(*tor_, port_, 40);
    ASSERT_TRUE(flowtest::eventually([&] { return load.answered() > 40; }, 20000ms));

    Client pipeline(AF_INET6, SOCK_STREAM, std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
    ASSERT_TRUE(pipeline.connect(port_));
    ASSERT_TRUE(pipeline.sendAll(stream));
    // Single queries as dig +tcp sends them, one connection each, while the pipeline runs.
    for (std::uint16_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        Client single(AF_INET, SOCK_STREAM, std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
        ASSERT_TRUE(single.connect(port_));
        ASSERT_TRUE(single.sendAll(text(framed(query("single.example", kA, static_cast<std::uint16_t>(0x9000 + i))))));
        const auto answer = readMessage(single);
        ASSERT_TRUE(answer) << "the connection ended without an answer";
        EXPECT_EQ(answer->id, 0x9000 + i);
    }
    for (std::uint16_t i = 0; i < count; ++i) {
        const auto answer = readMessage(pipeline);
        ASSERT_TRUE(answer) << "the pipeline ended after " << i << " answers";
        EXPECT_EQ(answer->id, 0x8000 + i);
    }
}

// Datagrams that are no DNS message cost nothing but themselves: the valid
// query after them on the same socket is answered at once.
TEST_F(ListenedProvider, AValidQueryAfterMalformedOnesOnTheSameSocketIsAnswered) {
    // A question name that points at itself, and one with a 64-byte label.
    Bytes loop{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 0x0C, 0, 1, 0, 1};
    Bytes longLabel{0x12, 0x35, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 64};
    longLabel.insert(longLabel.end(), 64, 'x');
    longLabel.insert(longLabel.end(), {0, 0, 1, 0, 1});
    const auto valid = tor_->answeredQuery("after-malformed.example", 0x7200);
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "127.0.0.1" : "::1");
        Client client(family, SOCK_DGRAM, 3000ms);
        ASSERT_TRUE(client.sendTo(text(loop), port_));
        ASSERT_TRUE(client.sendTo(text(longLabel), port_));
        ASSERT_TRUE(client.sendTo(text(valid), port_));
        const auto answer = receive(client);
        ASSERT_TRUE(answer) << "no answer within 3 s";
        EXPECT_EQ(answer->id, 0x7200);
        EXPECT_EQ(answer->answers.size(), 1u);
    }
}

}  // namespace provider_listener_answers_test
}  // namespace duskway

/*
 * Checks a mailbox that pairs the datagrams arriving for one UDP flow with the reads that ask for
 * them. Datagrams go in through deliver and come out through the completion given to read, either
 * at once from the queue or later, when an arrival, close or end finishes the waiting read. Reader
 * stores what its completion received, so that a test can inspect it as soon as the call returns.
 * All tests run on a single thread except the last, which guards the data it shares with a mutex.
 */
#include "Platform/NetworkExtension/UDPFlowMailbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace udp_flow_mailbox_test {

using namespace std::chrono_literals;
using platform::NEAppProxyFlowError;
using platform::NEFlowData;
using platform::NEFlowError;
using platform::NWEndpoint;
using platform::UDPFlowMailbox;
using Read = UDPFlowMailbox::Read;
using Arrival = UDPFlowMailbox::Arrival;

const NWEndpoint client = *NWEndpoint::numeric("127.0.0.1", 40000);

NEFlowData bytes(const std::string& text) { return NEFlowData(text.begin(), text.end()); }

// What one read completed with: the datagrams as text, whether every sender is the client, the error.
struct Outcome {
    std::optional<std::vector<std::string>> datagrams;
    bool fromClient = false;
    NEFlowError error;
};

struct Reader {
    // Empty until the completion has run, which tells a read that still waits from one that has
    // finished.
    std::optional<Outcome> outcome;
    // The returned closure keeps a pointer to this Reader, so the Reader must stay alive and in
    // place for as long as the completion may still run.
    UDPFlowMailbox::ReadCompletion completion() {
        return [this](std::optional<std::vector<NEFlowData>> datagrams, std::optional<std::vector<NWEndpoint>> senders,
                      NEFlowError error) {
            Outcome got;
            got.error = error;
            if (datagrams) {
                got.datagrams.emplace();
                for (const auto& datagram : *datagrams) got.datagrams->emplace_back(datagram.begin(), datagram.end());
                // There must be one sender for each datagram. An empty list with an empty sender
                // list also counts as from the client, while missing senders leave this false.
                got.fromClient = senders && senders->size() == datagrams->size();
                for (const auto& sender : senders.value_or(std::vector<NWEndpoint>{})) {
                    got.fromClient = got.fromClient && sender == client;
                }
            }
            outcome = std::move(got);
        };
    }
};

UDPFlowMailbox mailbox(std::size_t datagrams = 16, std::size_t queueBytes = 1024) {
    // The last limit is the most datagrams one read gets: with five queued, the first read takes
    // four and the second the fifth.
    return UDPFlowMailbox({datagrams, queueBytes, 4}, client);
}

TEST(UDPFlowMailbox, AReadTakesWhatWaitsAtOnceUpToABatch) {
    auto box = mailbox();
    for (const char* text : {"q1", "q2", "q3", "q4", "q5"}) EXPECT_EQ(box.deliver(bytes(text)), Arrival::queued);
    Reader first;
    EXPECT_EQ(box.read(first.completion()), Read::handedOut);
    ASSERT_TRUE(first.outcome && first.outcome->datagrams);
    EXPECT_EQ(*first.outcome->datagrams, (std::vector<std::string>{"q1", "q2", "q3", "q4"}));
    EXPECT_TRUE(first.outcome->fromClient);
    EXPECT_FALSE(first.outcome->error);
    Reader second;
    EXPECT_EQ(box.read(second.completion()), Read::handedOut);
    EXPECT_EQ(second.outcome->datagrams, (std::vector<std::string>{"q5"}));
}

TEST(UDPFlowMailbox, AWaitingReadGetsTheNextArrivalDirectlyAndASecondReadIsRefused) {
    auto box = mailbox();
    Reader waiting;
    EXPECT_EQ(box.read(waiting.completion()), Read::waiting);
    EXPECT_FALSE(waiting.outcome);
    Reader second;
    EXPECT_EQ(box.read(second.completion()), Read::refused);
    EXPECT_EQ(second.outcome->error, NEAppProxyFlowError::readAlreadyPending);
    EXPECT_EQ(box.deliver(bytes("query")), Arrival::handedOut);
    ASSERT_TRUE(waiting.outcome);
    EXPECT_EQ(waiting.outcome->datagrams, std::vector<std::string>{"query"});
    EXPECT_TRUE(waiting.outcome->fromClient);
    // Nothing is left behind: the next read waits again.
    Reader third;
    EXPECT_EQ(box.read(third.completion()), Read::waiting);
}

TEST(UDPFlowMailbox, AFullQueueDropsArrivalsButTheFirstAlwaysFits) {
    struct Case {
        const char* name;
        std::size_t datagrams;
        std::size_t queueBytes;
        std::vector<std::string> sent;
        std::vector<Arrival> arrivals;
    };
    // Each arrival is the expected result of the text at the same index. By bytes, "aaa" and "b"
    // fill the limit of 4 exactly, so "cc" would make 6 and is dropped. In the last case 6 bytes
    // pass a limit of 2 because the queue is empty, and then even one byte more is dropped.
    const std::vector<Case> cases = {
        {"by count", 2, 1024, {"a", "b", "c"}, {Arrival::queued, Arrival::queued, Arrival::dropped}},
        {"by bytes", 16, 4, {"aaa", "b", "cc"}, {Arrival::queued, Arrival::queued, Arrival::dropped}},
        {"larger than the byte limit", 16, 2, {"aaaaaa", "b"}, {Arrival::queued, Arrival::dropped}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto box = mailbox(c.datagrams, c.queueBytes);
        for (std::size_t i = 0; i < c.sent.size(); ++i) EXPECT_EQ(box.deliver(bytes(c.sent[i])), c.arrivals[i]);
    }
}

TEST(UDPFlowMailbox, IdleOnceEveryDatagramHandedOutIsAnswered) {
    auto box = mailbox();
    EXPECT_TRUE(box.idle());
    box.deliver(bytes("a"));
    EXPECT_FALSE(box.idle());
    Reader reader;
    box.read(reader.completion());
    // The queue is empty by now, but the datagram handed out still counts until answered reports
    // it.
    EXPECT_FALSE(box.idle());
    box.answered(1);
    EXPECT_TRUE(box.idle());
}

TEST(UDPFlowMailbox, CloseFailsTheWaitingReadDropsWhatWaitsAndRefusesTheRest) {
    auto box = mailbox();
    Reader waiting;
    box.read(waiting.completion());
    box.close(NEAppProxyFlowError::aborted);
    ASSERT_TRUE(waiting.outcome);
    EXPECT_EQ(waiting.outcome->error, NEAppProxyFlowError::aborted);
    EXPECT_FALSE(waiting.outcome->datagrams);
    EXPECT_EQ(box.deliver(bytes("late")), Arrival::refused);
    Reader later;
    EXPECT_EQ(box.read(later.completion()), Read::refused);
    // Only the read that was waiting gets the reason given to close; a later one gets
    // notConnected.
    EXPECT_EQ(later.outcome->error, NEAppProxyFlowError::notConnected);
    EXPECT_FALSE(box.idle());

    auto queued = mailbox();
    queued.deliver(bytes("unread"));
    queued.close(NEAppProxyFlowError::refused);
    Reader after;
    queued.read(after.completion());
    EXPECT_EQ(after.outcome->error, NEAppProxyFlowError::notConnected);
}

TEST(UDPFlowMailbox, EndGivesTheWaitingReadAndEveryLaterOneTheEnd) {
    auto box = mailbox();
    Reader waiting;
    box.read(waiting.completion());
    box.end();
    ASSERT_TRUE(waiting.outcome && waiting.outcome->datagrams);
    // The end is an empty list without an error, whereas close gives an error and no list.
    EXPECT_TRUE(waiting.outcome->datagrams->empty());
    EXPECT_FALSE(waiting.outcome->error);
    EXPECT_EQ(box.deliver(bytes("late")), Arrival::refused);
    Reader later;
    EXPECT_EQ(box.read(later.completion()), Read::handedOut);
    EXPECT_TRUE(later.outcome->datagrams && later.outcome->datagrams->empty());
    EXPECT_FALSE(box.idle());
}

// The reader on a thread of its own, the arrivals on this one: every datagram
// reaches the reader once and in order, whether it waited for it or found it.
TEST(UDPFlowMailbox, AReaderOnAnotherThreadGetsEveryArrivalInOrder) {
    constexpr int total = 2000;
    // Room for every datagram even if the reader starts late: the texts have at most 4 digits, so
    // 2000 of them stay below the 16000 bytes and none is dropped.
    auto box = mailbox(total, total * 8);
    std::mutex mutex;
    std::condition_variable signal;
    std::vector<std::string> received;
    bool failed = false;
    std::thread reader([&] {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        std::unique_lock lock(mutex);
        while (static_cast<int>(received.size()) < total && !failed) {
            // Taken before the read, so that a completion that runs before the wait below is still
            // noticed as growth.
            const auto before = received.size();
            // The completion locks this mutex and may run inside read on this same thread, so
            // holding it across the call would deadlock.
            lock.unlock();
            box.read([&](std::optional<std::vector<NEFlowData>> datagrams, auto, NEFlowError error) {
                std::lock_guard guard(mutex);
                if (error || !datagrams || datagrams->empty()) failed = true;
                for (const auto& datagram : datagrams.value_or(std::vector<NEFlowData>{})) {
                    received.emplace_back(datagram.begin(), datagram.end());
                }
                signal.notify_all();
            });
            lock.lock();
            // The deadline is shared by all rounds, not renewed for each. Passing it sets failed,
            // which ends the loop and lets the join below return.
            if (!signal.wait_until(lock, deadline, [&] { return received.size() > before || failed; })) failed = true;
        }
    });
    for (int i = 0; i < total; ++i) box.deliver(bytes(std::to_string(i)));
    reader.join();
    ASSERT_FALSE(failed);
    ASSERT_EQ(received.size(), static_cast<std::size_t>(total));
    for (int i = 0; i < total; ++i) EXPECT_EQ(received[static_cast<std::size_t>(i)], std::to_string(i));
}

}  // namespace udp_flow_mailbox_test

/*
 * Drives the pump that carries data between one system flow and its receivers, using a flow whose
 * completions the test keeps and fires itself. After start and a successful open the pump reads,
 * checks what came and offers it to a receiver, whose answer decides whether it reads on, keeps
 * the input for a later resume, or stops. Writes go the other way, one at a time, and a UDP write
 * must name a sender the pump still remembers. Completions take effect only when the manual queue
 * runs, so the helpers fire one and then call runReady. Calls into the pump belong on that queue,
 * which is why they go through onQueue.
 */
#include "DuskwayProvider/ProductionFlowPump.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

#include "Platform/Dispatch/ManualDispatchQueue.h"
#include "tests/DuskwayProvider/SystemFlows.h"

namespace production_flow_pump_test {

using duskway::FlowBytes;
using duskway::FlowCompletion;
using duskway::FlowTCPReadCompletion;
using duskway::FlowUDPReadCompletion;
using duskway::test::sender;
using duskway::test::senders;
using platform::ManualDispatchQueue;
using platform::NWEndpoint;
using platform::Uuid;

// A flow whose every call is recorded and completed by the test, when and as
// often as it likes; unlike the coordinator tests' flows, opens wait for it too.
struct ScriptedFlow : duskway::test::SystemFlow {
    // Holds one completion for each open call, so its size counts the opens and a test can fail an
    // entry or fire it twice.
    std::vector<FlowCompletion> opens;
    // Completes opens and writes inside the call that starts them.
    bool immediate = false;
};

// The pump owns this adapter while the test shares the flow behind it, so closes can be counted
// and completions fired even after the pump is gone.
class ScriptedFlowIO final : public duskway::ProductionFlowIO {
public:
    explicit ScriptedFlowIO(std::shared_ptr<ScriptedFlow> flow) : flow_(std::move(flow)) {}
    bool isUDP() const override { return flow_->udp; }
    void open(FlowCompletion done) override {
        // Copied, not moved, because the immediate mode calls done again on the next line.
        flow_->opens.push_back(done);
        if (flow_->immediate) done(true);
    }
    void readUDP(FlowUDPReadCompletion done) override { flow_->udpReads.push_back(std::move(done)); }
    void readTCP(FlowTCPReadCompletion done) override { flow_->tcpReads.push_back(std::move(done)); }
    // Takes no notice of immediate: a UDP write waits for the test in both modes.
    void writeUDP(FlowBytes bytes, RemoteEndpoint sender, FlowCompletion done) override {
        flow_->writes.push_back({std::move(bytes), std::move(sender), std::move(done)});
    }
    void writeTCP(FlowBytes bytes, FlowCompletion done) override {
        flow_->writes.push_back({std::move(bytes), std::nullopt, done});
        if (flow_->immediate) done(true);
    }
    void close() override { ++flow_->closes; }

private:
    std::shared_ptr<ScriptedFlow> flow_;
};

using Pump = duskway::ProductionFlowPump;
using Admission = Pump::Admission;

std::unique_ptr<ScriptedFlowIO> scripted(std::shared_ptr<ScriptedFlow> flow) {
    return std::make_unique<ScriptedFlowIO>(std::move(flow));
}

FlowBytes message(std::size_t size, std::uint8_t fill = 0x11) { return FlowBytes(size, fill); }

class FlowPumpTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualDispatchQueue> queue = std::make_shared<ManualDispatchQueue>();
    std::shared_ptr<ScriptedFlow> flow = std::make_shared<ScriptedFlow>();
    std::shared_ptr<Pump> pump;

    // What the receivers were offered, and how they answer (accepted when the script runs out).
    std::vector<std::vector<Pump::Datagram>> batches;
    std::vector<std::size_t> slices;
    std::deque<Admission> answers;
    // Runs inside the pump's call to a receiver, before the answer is chosen, so a test can act on
    // the pump in the middle of a delivery.
    std::function<void()> duringReceive;
    int ended = 0;

    // Work finishes before this returns, so it may capture locals by reference. A failed ASSERT
    // leaves only this helper; the calling test goes on.
    void onQueue(const std::function<void()>& work) { ASSERT_TRUE(queue->sync(work)); }

    Admission answer() {
        if (duringReceive) duringReceive();
        if (answers.empty()) return Admission::accepted;
        const auto next = answers.front();
        answers.pop_front();
        return next;
    }

    // Builds the pump without starting it, around whatever flow is current: a test that wants a
    // new flow must assign it first. The default read limit, 65,537, is a two-byte length and a
    // message of 65,535 bytes.
    void make(bool udp, int capacity = 8, int maximumTCPRead = 65537) {
        flow->udp = udp;
        pump = std::make_shared<Pump>(scripted(flow), queue, capacity, maximumTCPRead);
    }

    // On return the open has succeeded and the queue is drained, so the first read is waiting at
    // index 0. No callback for the end of the stream is passed, which makes that end finish the
    // flow.
    void startOpen(bool udp, int capacity = 8) {
        make(udp, capacity);
        onQueue([&] {
            pump->start(
                [this](std::vector<Pump::Datagram> batch) {
                    batches.push_back(std::move(batch));
                    return answer();
                },
                [this](FlowBytes bytes) {
                    slices.push_back(bytes.size());
                    return answer();
                },
                [this] { ++ended; });
        });
        ASSERT_EQ(flow->opens.size(), 1u);
        flow->opens[0](true);
        queue->runReady();
    }

    // Each sender is told apart by its port.
    void completeUDPRead(std::size_t index, std::vector<FlowBytes> datagrams, std::vector<std::uint16_t> ports,
                         bool success = true) {
        // The index counts reads since the flow was made. Index 1 exists only if the pump asked
        // again after the first read, so this check also catches a pump that stopped reading.
        ASSERT_LT(index, flow->udpReads.size());
        flow->udpReads[index](std::move(datagrams), senders(ports), success);
        queue->runReady();
    }

    // No value means the read brought no bytes at all; an empty value means the end of the stream.
    void completeTCPRead(std::size_t index, std::optional<FlowBytes> bytes, bool success = true) {
        ASSERT_LT(index, flow->tcpReads.size());
        flow->tcpReads[index](std::move(bytes), success);
        queue->runReady();
    }

    // Writes and returns what the completion reported so far (nothing while pending).
    std::shared_ptr<std::optional<bool>> write(FlowBytes bytes, std::optional<Uuid> endpoint) {
        // Shared, so a completion that comes late still has somewhere to write. The pump refuses a
        // bad write inside the call, which is why tests read the result of a refusal without
        // running the queue.
        auto result = std::make_shared<std::optional<bool>>();
        onQueue([&] {
            pump->write(std::move(bytes), endpoint, [result, this](bool success) {
                EXPECT_TRUE(queue->isCurrent());
                EXPECT_FALSE(result->has_value()) << "a write completed twice";
                *result = success;
            });
        });
        return result;
    }

    void resume() {
        onQueue([&] { pump->resume(); });
    }
    // Counts the senders remembered from reads and not yet answered.
    std::size_t endpoints() {
        std::size_t count = 0;
        onQueue([&] { count = pump->retainedEndpointCount(); });
        return count;
    }
    // Counts the input bytes read but not yet taken by a receiver.
    std::size_t retainedBytes() {
        std::size_t count = 0;
        onQueue([&] { count = pump->retainedReadBytes(); });
        return count;
    }
};

// startOpen has already fired this completion once; the second firing must not start another read.
// A second start is ignored too, so its null callbacks are never used.
TEST_F(FlowPumpTest, OpensOnceAndADuplicateOpenCompletionHasEffectOnce) {
    startOpen(true);
    flow->opens[0](true);
    queue->runReady();
    EXPECT_EQ(flow->udpReads.size(), 1u);
    onQueue([&] { pump->start(nullptr, nullptr, nullptr); });
    EXPECT_EQ(flow->opens.size(), 1u);
}

// Here the flow completes inside start and inside write. The pump must put the result on the queue
// instead of acting on it, or a caller would see its completion before its own call had returned.
TEST_F(FlowPumpTest, CompletionsInsideTheCallStillArriveLaterOnTheQueue) {
    flow->immediate = true;
    make(false);
    onQueue([&] { pump->start(nullptr, nullptr, nullptr); });
    EXPECT_TRUE(flow->tcpReads.empty()) << "the open took effect inside start";
    queue->runReady();
    ASSERT_EQ(flow->tcpReads.size(), 1u);
    auto written = write(message(20), std::nullopt);
    EXPECT_FALSE(written->has_value()) << "the completion ran inside write";
    queue->runReady();
    EXPECT_EQ(*written, std::optional<bool>(true));
    auto next = write(message(20), std::nullopt);
    queue->runReady();
    EXPECT_EQ(*next, std::optional<bool>(true)) << "the first write left the pump writing";
}

TEST_F(FlowPumpTest, AFailedOpenEndsTheFlowOnce) {
    make(true);
    onQueue([&] { pump->start(nullptr, nullptr, [this] { ++ended; }); });
    // Both failures are waiting before the queue runs, so the second one arrives at a pump that
    // has already ended.
    flow->opens[0](false);
    flow->opens[0](false);
    queue->runReady();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(flow->closes, 1);
    EXPECT_TRUE(flow->udpReads.empty());
}

// A read is good when it succeeded with one to four datagrams, each of 12 to 65,535 bytes, and as
// many senders. One bad datagram refuses the whole read: with sizes 12 and 11 the receiver is
// offered nothing, and the flow ends.
TEST_F(FlowPumpTest, UDPReadsAreCheckedBeforeTheyAreOffered) {
    struct Case {
        const char* name;
        std::optional<std::vector<FlowBytes>> datagrams;
        std::optional<std::vector<NWEndpoint>> senders;
        bool success;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"four datagrams", std::vector<FlowBytes>(4, message(12)), senders({1, 2, 3, 4}), true, true},
        {"largest datagram", std::vector<FlowBytes>{message(65535)}, senders({1}), true, true},
        {"five datagrams", std::vector<FlowBytes>(5, message(12)), senders({1, 2, 3, 4, 5}), true, false},
        {"no datagram (end of flow)", std::vector<FlowBytes>{}, senders({}), true, false},
        {"one of 11 bytes", std::vector<FlowBytes>{message(12), message(11)}, senders({1, 2}), true, false},
        {"one of 65,536 bytes", std::vector<FlowBytes>{message(65536)}, senders({1}), true, false},
        {"fewer senders", std::vector<FlowBytes>(2, message(12)), senders({1}), true, false},
        {"no senders", std::vector<FlowBytes>{message(12)}, std::nullopt, true, false},
        {"no datagrams", std::nullopt, senders({1}), true, false},
        {"a failure with data", std::vector<FlowBytes>{message(12)}, senders({1}), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The new flow has to be in place before startOpen, which wraps the current one in a new
        // pump.
        flow = std::make_shared<ScriptedFlow>();
        batches.clear();
        ended = 0;
        startOpen(true);
        // Fired directly because completeUDPRead cannot pass a missing list.
        flow->udpReads[0](c.datagrams, c.senders, c.success);
        queue->runReady();
        EXPECT_EQ(ended, c.accepted ? 0 : 1);
        EXPECT_EQ(flow->closes, c.accepted ? 0 : 1);
        ASSERT_EQ(batches.size(), c.accepted ? 1u : 0u);
        if (c.accepted) {
            EXPECT_EQ(batches[0].size(), c.datagrams->size());
        }
    }
}

// The pump remembers up to 8 senders and a read may bring 4, so it reads only while four places
// are free. With 4 remembered, 4 + 4 = 8 fits; with 5, 5 + 4 = 9 does not, and resume alone
// changes nothing until an answer frees a place.
TEST_F(FlowPumpTest, UnansweredSendersHoldBackTheNextRead) {
    startOpen(true);
    completeUDPRead(0, std::vector<FlowBytes>(4, message(20)), {1, 2, 3, 4});
    ASSERT_EQ(flow->udpReads.size(), 2u);  // four remembered: one more read fits
    completeUDPRead(1, {message(30)}, {5});
    EXPECT_EQ(endpoints(), 5u);
    resume();
    EXPECT_EQ(flow->udpReads.size(), 2u);

    const auto key = batches[1][0].endpoint;
    auto written = write(message(40), key);
    ASSERT_EQ(flow->writes.size(), 1u);
    EXPECT_EQ(flow->writes[0].sender, sender(5));
    EXPECT_EQ(endpoints(), 4u);  // gone when the write began, before it completed
    resume();
    EXPECT_EQ(flow->udpReads.size(), 3u);
    EXPECT_FALSE(written->has_value());
    flow->writes[0].done(true);
    // The second completion contradicts the first and must be dropped: the write has already been
    // reported as a success.
    flow->writes[0].done(false);
    queue->runReady();
    EXPECT_EQ(*written, std::optional<bool>(true));
}

TEST_F(FlowPumpTest, UDPAnswersAreCheckedAndEachSenderGetsOne) {
    startOpen(true);
    completeUDPRead(0, {message(20), message(20)}, {7, 8});
    const auto first = batches[0][0].endpoint;
    const auto second = batches[0][1].endpoint;
    EXPECT_NE(first, second);

    // Too large, no endpoint and an unknown endpoint are each refused before the flow is touched,
    // and none of them uses up a remembered sender.
    EXPECT_EQ(*write(message(65536), first), std::optional<bool>(false));
    EXPECT_EQ(*write(message(12), std::nullopt), std::optional<bool>(false));
    EXPECT_EQ(*write(message(12), Uuid::random()), std::optional<bool>(false));
    EXPECT_EQ(endpoints(), 2u);
    EXPECT_TRUE(flow->writes.empty());

    // The first sender is spent when this write begins, so it cannot be tried again even though
    // the write fails. The second sender's refusal, made while this write is outstanding, costs it
    // nothing: its later write goes out.
    auto largest = write(message(65535), first);
    EXPECT_EQ(*write(message(12), second), std::optional<bool>(false)) << "a write is outstanding";
    flow->writes[0].done(false);
    queue->runReady();
    EXPECT_EQ(*largest, std::optional<bool>(false));
    EXPECT_EQ(flow->closes, 0) << "a failed write leaves the flow to the coordinator";
    EXPECT_EQ(*write(message(12), first), std::optional<bool>(false)) << "that sender had its one answer";
    auto other = write(message(12), second);
    ASSERT_EQ(flow->writes.size(), 2u);
    EXPECT_EQ(flow->writes[1].sender, sender(8));
}

// Two busy answers and then the default acceptance make three offers: one on arrival and one for
// each resume. The endpoint must stay the same across them, since an answer finds its sender by
// that key.
TEST_F(FlowPumpTest, ABusyReceiverGetsTheSameBatchAgainAndNothingMoreIsRead) {
    startOpen(true);
    answers = {Admission::busy, Admission::busy};
    completeUDPRead(0, {message(20)}, {1});
    resume();
    EXPECT_EQ(flow->udpReads.size(), 1u);
    EXPECT_EQ(retainedBytes(), 20u);
    resume();
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[2][0].endpoint, batches[0][0].endpoint);
    EXPECT_EQ(flow->udpReads.size(), 2u);
    EXPECT_EQ(retainedBytes(), 0u);
}

// 40,000 bytes go out as 16,384 + 16,384 + 7,232, all from one read completion, and the next read
// starts only when the last slice is taken.
TEST_F(FlowPumpTest, TCPInputIsOfferedInSlicesThatHalveUnderBackPressure) {
    startOpen(false);
    completeTCPRead(0, message(40000));
    EXPECT_EQ(slices, (std::vector<std::size_t>{16384, 16384, 7232}));
    EXPECT_EQ(flow->tcpReads.size(), 2u);

    slices.clear();
    answers = {Admission::busy, Admission::accepted};
    completeTCPRead(1, message(40000));
    // Only the first two lengths are fixed here, 16,384 refused and then 8,192 taken. How the rest
    // is cut is left open, as long as nothing is retained.
    EXPECT_EQ((std::vector<std::size_t>(slices.begin(), slices.begin() + 2)), (std::vector<std::size_t>{16384, 8192}));
    EXPECT_EQ(retainedBytes(), 0u);

    // Busy at every length: 16,384 down to 1, then the buffer waits whole.
    slices.clear();
    // From 16,384, which is 2 to the 14th, down to 1 there are 15 lengths, so the answers last for
    // exactly one pass. One more offer would be accepted and show up in slices.
    answers.assign(15, Admission::busy);
    completeTCPRead(2, message(40000));
    std::vector<std::size_t> halving;
    for (std::size_t length = 16384; length >= 1; length /= 2) halving.push_back(length);
    EXPECT_EQ(slices, halving);
    EXPECT_EQ(retainedBytes(), 40000u);
    EXPECT_EQ(flow->tcpReads.size(), 3u) << "nothing is read while input waits";
    slices.clear();
    // Slicing starts again at 16,384, not at the length where the last pass gave up.
    resume();
    EXPECT_EQ(slices, (std::vector<std::size_t>{16384, 16384, 7232}));
    EXPECT_EQ(flow->tcpReads.size(), 4u);
}

// A read may bring 1 to 65,537 bytes. An empty one ends the flow here only because startOpen
// registers no callback for the end of the stream.
TEST_F(FlowPumpTest, TCPReadsAreCheckedAndEndOfStreamEndsTheFlow) {
    struct Case {
        const char* name;
        std::optional<FlowBytes> bytes;
        bool success;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"one byte", message(1), true, true},        {"the largest read", message(65537), true, true},
        {"end of stream", FlowBytes{}, true, false}, {"too large", message(65538), true, false},
        {"no bytes", std::nullopt, true, false},     {"a failure with data", message(10), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        flow = std::make_shared<ScriptedFlow>();
        ended = 0;
        startOpen(false);
        completeTCPRead(0, c.bytes, c.success);
        EXPECT_EQ(ended, c.accepted ? 0 : 1);
        EXPECT_EQ(flow->tcpReads.size(), c.accepted ? 2u : 1u);
    }
}

// A client that half-closes after its queries still gets the answers.
TEST_F(FlowPumpTest, TheEndOfATCPStreamStopsReadingAndLeavesThePumpOpenForItsAnswers) {
    // answer is what the callback for the end of the stream returns; open says whether the pump
    // should still be usable afterwards.
    struct Case {
        const char* name;
        Admission answer;
        bool open;
    };
    const Case cases[] = {{"taken", Admission::accepted, true}, {"refused", Admission::closed, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        flow = std::make_shared<ScriptedFlow>();
        ended = 0;
        int ends = 0;
        make(false);
        // Started by hand because startOpen has no place for the fourth callback, the one told
        // that the client has finished sending.
        onQueue([&] {
            pump->start([](std::vector<Pump::Datagram>) { return Admission::accepted; },
                        [this](FlowBytes bytes) {
                            slices.push_back(bytes.size());
                            return Admission::accepted;
                        },
                        [this] { ++ended; },
                        [&] {
                            ++ends;
                            return c.answer;
                        });
        });
        flow->opens[0](true);
        queue->runReady();
        completeTCPRead(0, message(30));
        completeTCPRead(1, FlowBytes{});
        EXPECT_EQ(ends, 1);
        // Reading must not begin again after the end, even on request.
        resume();
        EXPECT_EQ(flow->tcpReads.size(), 2u) << "nothing is read after the end";
        EXPECT_EQ(ended, c.open ? 0 : 1);
        EXPECT_EQ(flow->closes, c.open ? 0 : 1);
        // After acceptance the write reaches the flow and waits for its completion; after a
        // refusal the pump is closed and the write fails at once.
        const auto written = write(message(40), std::nullopt);
        if (c.open) {
            ASSERT_EQ(flow->writes.size(), 1u);
            flow->writes[0].done(true);
            queue->runReady();
        }
        EXPECT_EQ(*written, std::optional<bool>(c.open));
    }
}

// TCP has one peer, so a write that names an endpoint is refused, just as one above the size limit
// is.
TEST_F(FlowPumpTest, TCPAnswersUpToTheFramedMaximumAreWritten) {
    startOpen(false);
    EXPECT_EQ(*write(message(65538), std::nullopt), std::optional<bool>(false));
    EXPECT_EQ(*write(message(20), Uuid::random()), std::optional<bool>(false));
    auto largest = write(message(65537), std::nullopt);
    ASSERT_EQ(flow->writes.size(), 1u);
    EXPECT_EQ(flow->writes[0].bytes.size(), 65537u);
    flow->writes[0].done(true);
    queue->runReady();
    EXPECT_EQ(*largest, std::optional<bool>(true));
}

TEST_F(FlowPumpTest, WritesBeforeOpenAndAfterCloseFailAtOnce) {
    make(false);
    EXPECT_EQ(*write(message(20), std::nullopt), std::optional<bool>(false));
    // Puts a second pump on the same flow. The first was never started, so the flow still sees one
    // open.
    startOpen(false);
    onQueue([&] { pump->close(); });
    EXPECT_EQ(*write(message(20), std::nullopt), std::optional<bool>(false));
}

// A caller that closes the pump already knows, so ended stays silent; it is meant for ends the
// caller did not ask for. Closing twice closes the flow once and forgets the remembered senders.
TEST_F(FlowPumpTest, CloseDoesNotTellEndedAndAFailureTellsItOnce) {
    startOpen(true);
    completeUDPRead(0, {message(20)}, {1});
    onQueue([&] { pump->close(); });
    onQueue([&] { pump->close(); });
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(flow->closes, 1);
    EXPECT_EQ(endpoints(), 0u);
    // A read that completes after the stop changes nothing.
    completeUDPRead(1, {message(20)}, {2});
    EXPECT_EQ(batches.size(), 1u);

    flow = std::make_shared<ScriptedFlow>();
    startOpen(true);
    // invalid counts as a failure: the flow is closed and ended is told. The resume that follows
    // must neither offer the batch again nor report a second end.
    answers = {Admission::invalid};
    completeUDPRead(0, {message(20)}, {1});
    resume();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(flow->closes, 1);
}

// The pump has to look at its own state again when a receiver returns. Acting on the closed answer
// alone would tell ended and close the flow a second time.
TEST_F(FlowPumpTest, AReceiverMayCloseThePumpFromInside) {
    startOpen(false);
    duringReceive = [this] { pump->close(); };
    answers = {Admission::closed};
    completeTCPRead(0, message(100));
    EXPECT_EQ(ended, 0) << "the pump was stopped before the answer came";
    EXPECT_EQ(flow->closes, 1);
    EXPECT_EQ(flow->tcpReads.size(), 1u);
}

TEST_F(FlowPumpTest, AWriteCompletionOutlivesThePump) {
    startOpen(true);
    completeUDPRead(0, {message(20)}, {1});
    auto written = write(message(20), batches[0][0].endpoint);
    // Both completions are copied out before the pump goes. Afterwards the writer must still learn
    // its result, while the datagram that arrives has nobody to go to and is dropped.
    auto done = flow->writes[0].done;
    auto read = flow->udpReads[1];
    pump.reset();
    read(std::vector<FlowBytes>{message(20)}, senders({2}), true);
    done(true);
    queue->runReady();
    EXPECT_EQ(*written, std::optional<bool>(true));
    EXPECT_EQ(batches.size(), 1u);
}

TEST(FlowPumpDeathTest, EntryPointsOffTheQueueStopTheProcess) {
    // This style runs the test program afresh for each death check, which suits code that may have
    // threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto queue = std::make_shared<ManualDispatchQueue>();
    auto pump = std::make_shared<Pump>(scripted(std::make_shared<ScriptedFlow>()), queue);
    // The test's own thread is not on the queue unless sync is running, so a direct call is enough
    // to trip the check.
    EXPECT_DEATH(pump->resume(), "must run on this queue");
    // A capacity of 3 could never hold the four senders one read may bring, and 65,538 is one byte
    // above the largest TCP read; both are refused when the pump is built.
    EXPECT_DEATH((void)std::make_shared<Pump>(scripted(std::make_shared<ScriptedFlow>()), queue, 3), "capacity");
    EXPECT_DEATH((void)std::make_shared<Pump>(scripted(std::make_shared<ScriptedFlow>()), queue, 8, 65538), "TCP read");
}

}  // namespace production_flow_pump_test

// A TCP flow on its own, with the test as its I/O thread: when it counts as idle,
// which is when the listener may end it for a waiting flow.

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "Platform/NetworkExtension/FlowListenerContext.h"
#include "Platform/NetworkExtension/LoopbackTCPFlow.h"
#include "base/unique_fd.h"

namespace loopback_tcp_flow_test {

using asio::ip::tcp;
using platform::LoopbackTCPFlow;

TEST(LoopbackTCPFlow, AQueryWaitingInTheSocketKeepsTheFlowFromBeingEndedAsIdle) {
    auto context = std::make_shared<platform::FlowListenerContext>();
    tcp::acceptor acceptor(context->io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(context->io());
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    // A second handle on the flow's socket, to wait for the query's bytes without running the loop.
    const duskway::UniqueFd watch(::dup(accepted.native_handle()));
    ASSERT_TRUE(watch);
    const auto peer = *platform::NWEndpoint::numeric("127.0.0.1", client.local_endpoint().port());
    auto flow = std::make_shared<LoopbackTCPFlow>(context, std::move(accepted), peer, LoopbackTCPFlow::Limits{},
                                                  platform::ListenerFlowHooks{});

    std::optional<platform::NEFlowData> read;
    flow->readData([&](std::optional<platform::NEFlowData> data, platform::NEFlowError) { read = std::move(data); });
    context->io().poll();
    ASSERT_FALSE(read);
    EXPECT_TRUE(flow->idle()) << "a pending read with nothing sent is idle";

    const std::string query("\x00\x03"
                            "abc",
                            5);
    asio::write(client, asio::buffer(query));
    pollfd ready{watch.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "the query never reached the flow's socket";
    EXPECT_FALSE(flow->idle()) << "the query waits in the socket";
    flow->endIdle();  // what the listener does to an idle flow; a flow that is not idle stays
    for (int turn = 0; turn < 1000 && !read; ++turn) context->io().run_one_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(read->begin(), read->end()), query) << "the query was read, not ended";
    flow->shutdown();
    context->io().poll();
}

}  // namespace loopback_tcp_flow_test

#pragma once
// A test fixture for the daemon-backed client: a private temporary folder for the
// daemon's state and cache, and an io_context the tests drive themselves.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "Platform/Process/ChildProcess.h"
#include "Platform/Tor/DaemonClient.h"
#include "tests/PlatformTor/AsyncTestRun.h"

namespace duskway::test {

class DaemonClientFixture : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = *torclient::TemporaryFolder::create("duskway-tor-test");
        stateDir_ = (folder_->path() / "state").string();
        cacheDir_ = (folder_->path() / "cache").string();
    }

    // A client on this fixture's folders, created within 40 s.
    Expected<torclient::ClientPtr, std::string> create(torclient::DaemonClientFactory& factory) {
        auto config = factory.configWithFolders(stateDir_, cacheDir_);
        if (!config) return unexpected(config.error());
        auto client = runUntilDone(context_, factory.create(*config), std::chrono::seconds(40));
        if (!client) return unexpected(std::string("create did not finish"));
        return std::move(*client);
    }

    static torclient::DaemonClient& daemonClient(const torclient::ClientPtr& client) {
        return dynamic_cast<torclient::DaemonClient&>(*client);
    }

    asio::io_context context_;
    std::shared_ptr<torclient::TemporaryFolder> folder_;
    std::string stateDir_;
    std::string cacheDir_;
};

}  // namespace duskway::test

#pragma once
// System flows for provider tests that run on real queues: each records what the
// provider writes back and holds the read the provider posts until the test
// thread completes it. Every wait ends after 20 s.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/NetworkExtension/NEAppProxyFlow.h"

namespace duskway::test {

inline constexpr auto kFlowPatience = std::chrono::seconds(20);

// What a flow wrote back, readable from the test thread.
class RecordedWrites {
public:
    void add(platform::NEFlowData data) {
        std::lock_guard lock(mutex_);
        data_.push_back(std::move(data));
        changed_.notify_all();
    }
    std::optional<platform::NEFlowData> waitFor(std::size_t index) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kFlowPatience, [&] { return data_.size() > index; })) return std::nullopt;
        return data_[index];
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<platform::NEFlowData> data_;
};

// The read the provider posted, taken and completed by the test thread.
template <class Completion>
class PendingRead {
public:
    void set(Completion completion) {
        std::lock_guard lock(mutex_);
        read_ = std::move(completion);
        changed_.notify_all();
    }
    // Completes a read still pending with `fail`, as a closed flow does.
    template <class Fail>
    void cancel(Fail fail) {
        Completion read;
        {
            std::lock_guard lock(mutex_);
            read = std::exchange(read_, nullptr);
        }
        if (read) fail(read);
    }
    Completion take() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kFlowPatience, [&] { return static_cast<bool>(read_); })) return nullptr;
        return std::exchange(read_, nullptr);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Completion read_;
};

class RecordingUDPFlow final : public platform::NEAppProxyUDPFlow {
public:
    void openWithLocalEndpoint(std::optional<platform::NWEndpoint>, platform::NEFlowCompletion done) override {
        done(std::nullopt);
    }
    void readDatagrams(ReadCompletion done) override { read.set(std::move(done)); }
    void writeDatagrams(std::vector<platform::NEFlowData> datagrams, std::vector<platform::NWEndpoint>,
                        platform::NEFlowCompletion done) override {
        for (auto& datagram : datagrams) written.add(std::move(datagram));
        done(std::nullopt);
    }
    void closeReadWithError(platform::NEFlowError) override {
        read.cancel(
            [](ReadCompletion& r) { r(std::nullopt, std::nullopt, platform::NEAppProxyFlowError::notConnected); });
    }
    void closeWriteWithError(platform::NEFlowError) override {}

    PendingRead<ReadCompletion> read;
    RecordedWrites written;
};

class RecordingTCPFlow final : public platform::NEAppProxyTCPFlow {
public:
    void openWithLocalEndpoint(std::optional<platform::NWEndpoint>, platform::NEFlowCompletion done) override {
        done(std::nullopt);
    }
    void readData(ReadCompletion done) override { read.set(std::move(done)); }
    void writeData(platform::NEFlowData data, platform::NEFlowCompletion done) override {
        written.add(std::move(data));
        done(std::nullopt);
    }
    void closeReadWithError(platform::NEFlowError) override {
        read.cancel([](ReadCompletion& r) { r(std::nullopt, platform::NEAppProxyFlowError::notConnected); });
    }
    void closeWriteWithError(platform::NEFlowError) override {}

    PendingRead<ReadCompletion> read;
    RecordedWrites written;
};

}  // namespace duskway::test

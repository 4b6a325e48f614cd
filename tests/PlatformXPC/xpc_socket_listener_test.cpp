// The socket listener: where it may bind, what it leaves behind, and that a peer
// failing the requirement never reaches the delegate.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Platform/Log/Log.h"
#include "Platform/XPC/XPCSocketListener.h"
#include "tests/support/FakeCodeSigningApi.h"
#include "tests/support/SignedBundles.h"
#include "tests/support/TestPolling.h"

namespace xpc_socket_listener_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::XPCSocketListener;

class CountingDelegate final : public platform::NSXPCListenerDelegate {
public:
    bool shouldAcceptNewConnection(platform::NSXPCListener&,
                                   const std::shared_ptr<platform::NSXPCConnection>&) override {
        ++calls;
        return false;
    }
    std::atomic<int> calls{0};
};

class SocketListener : public ::testing::Test {
protected:
    platform::PeerRequirement requirement() const { return {"identifier \"io.example.host\"", api_}; }

    duskway::testing::FakeCodeSigningApi api_;
    duskway::testing::ScratchFolder scratch_{"xpcl"};
};

TEST_F(SocketListener, RefusesFoldersAndNamesOthersCouldControl) {
    const fs::path open = scratch_.path() / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0777);
    const fs::path link = scratch_.path() / "link";
    fs::create_directory_symlink(scratch_.path(), link);
    std::ofstream(scratch_.path() / "taken.sock") << "not a socket";
    const struct {
        const char* name;
        std::string service;
        fs::path folder;
    } cases[] = {
        {"missing folder", "svc", scratch_.path() / "missing"},
        {"writable by others", "svc", open},
        {"a link as folder", "svc", link},
        {"a file in the socket's place", "taken", scratch_.path()},
        {"a path beyond sun_path", std::string(100, 's'), scratch_.path()},
        {"a service name with a slash", "a/b", scratch_.path()},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(XPCSocketListener::make(c.service, requirement(), c.folder).has_value()) << c.name;
    }
    EXPECT_TRUE(fs::is_regular_file(scratch_.path() / "taken.sock"));
}

TEST_F(SocketListener, ReplacesAStaleSocketAndRemovesItsOwnWhenInvalidated) {
    auto first = XPCSocketListener::make("svc", requirement(), scratch_.path());
    ASSERT_TRUE(first.has_value());
    const fs::path path = (*first)->socketPath();
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0666));
    auto second = XPCSocketListener::make("svc", requirement(), scratch_.path());
    ASSERT_TRUE(second.has_value());
    (*first)->invalidate();  // the name now belongs to the second listener
    EXPECT_TRUE(fs::is_socket(path));
    (*second)->resume();
    (*second)->invalidate();
    EXPECT_TRUE(duskway::test::eventually([&] { return !fs::exists(path); }, 10s));
}

TEST_F(SocketListener, APeerFailingTheRequirementNeverReachesTheDelegate) {
    platform::LogCapture capture;
    auto listener = XPCSocketListener::make("svc", requirement(), scratch_.path());
    ASSERT_TRUE(listener.has_value());
    auto delegate = std::make_shared<CountingDelegate>();
    (*listener)->setDelegate(delegate);
    (*listener)->resume();

    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (*listener)->socketPath().string();
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed by the listener after the check
    ::close(fd);
    EXPECT_EQ(delegate->calls, 0);
    EXPECT_EQ(capture.messages("XPC"), std::vector<std::string>{"Refused peer: peer-requirement-failed"});
    (*listener)->invalidate();
}

}  // namespace xpc_socket_listener_test

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "DuskwayProvider/ServiceReadiness.h"
#include "base/unique_fd.h"
#include "tests/support/TemporaryFolder.h"

namespace service_readiness_test {

// The readiness notice as systemd receives it: one datagram on $NOTIFY_SOCKET, sent once.
TEST(ServiceReadiness, TellsTheServiceManagerOnce) {
    const duskway::testing::TemporaryFolder scratch("service-readiness");
    const std::string path = (scratch.path() / "notify").string();
    const duskway::UniqueFd manager(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(manager);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(manager.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::setenv("NOTIFY_SOCKET", path.c_str(), 1), 0);

    duskway::ServiceReadiness::notifyServing();
    duskway::ServiceReadiness::notifyServing();

    char received[256] = {};
    const ssize_t length = ::recv(manager.get(), received, sizeof(received), MSG_DONTWAIT);
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::string(received, static_cast<std::size_t>(length)), "READY=1\nSTATUS=Status listener open");
    EXPECT_LT(::recv(manager.get(), received, sizeof(received), MSG_DONTWAIT), 0);  // only once
}

}  // namespace service_readiness_test

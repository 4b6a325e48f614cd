#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "DuskwayProvider/ServiceReadiness.h"
#include "Platform/Log/Log.h"
#include "base/unique_fd.h"
#include "tests/support/TemporaryFolder.h"

namespace service_readiness_test {

using duskway::ServiceReadiness;

// A datagram socket where systemd would listen, named by $NOTIFY_SOCKET.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        EXPECT_LT(path.size(), sizeof(address.sun_path));
        path.copy(address.sun_path, path.size());
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    }
    // The datagrams that wait, in order.
    std::vector<std::string> received() const {
        std::vector<std::string> all;
        char buffer[512];
        for (ssize_t n; (n = ::recv(fd_.get(), buffer, sizeof(buffer), MSG_DONTWAIT)) > 0;) {
            all.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return all;
    }

private:
    duskway::UniqueFd fd_;
};

// The notices as systemd receives them on $NOTIFY_SOCKET: the state as it changes, and
// READY=1 once, with the line that says why no host can read the status.
TEST(ServiceReadiness, TellsTheServiceManagerTheStateAndReadinessOnce) {
    const duskway::testing::TemporaryFolder scratch("service-readiness");
    const NotifySocket manager((scratch.path() / "notify").string());
    ASSERT_EQ(::setenv("NOTIFY_SOCKET", (scratch.path() / "notify").c_str(), 1), 0);

    ServiceReadiness readiness;
    readiness.reportState("disabled by preference");
    readiness.startupFinished("this build is not signed");
    readiness.startupFinished(std::nullopt);
    readiness.reportState("serving DNS on 127.0.0.1 and ::1 port 53");
    EXPECT_EQ(manager.received(),
              (std::vector<std::string>{
                  "STATUS=disabled by preference",
                  "READY=1\nSTATUS=disabled by preference; no host can read the status: this build is not signed",
                  "STATUS=serving DNS on 127.0.0.1 and ::1 port 53; no host can read the status: this build is not "
                  "signed"}));
}

TEST(ServiceReadiness, WithTheListenerOpenTheStatusIsTheStateAlone) {
    std::vector<std::string> sent;
    ServiceReadiness readiness([&](const std::string& message) {
        sent.push_back(message);
        return 1;
    });
    readiness.startupFinished(std::nullopt);
    readiness.reportState("DNS listeners failed to open: Address already in use");
    EXPECT_EQ(sent, (std::vector<std::string>{"READY=1\nSTATUS=starting",
                                              "STATUS=DNS listeners failed to open: Address already in use"}));
}

// A notice that cannot be sent is logged; none to send (no service manager) is no failure.
TEST(ServiceReadiness, ANoticeTheManagerCannotBeSentIsLogged) {
    platform::LogCapture capture;
    int result = -ECONNREFUSED;
    ServiceReadiness readiness([&](const std::string&) { return result; });
    readiness.startupFinished(std::nullopt);
    result = 0;
    readiness.reportState("disabled by preference");
    EXPECT_EQ(capture.messages("ServiceReadiness"),
              std::vector<std::string>{"The service manager could not be told that start-up has finished: "
                                       "Connection refused"});
    // The real call, with a socket path where nobody listens.
    ASSERT_EQ(::setenv("NOTIFY_SOCKET", "/nonexistent/duskway/notify", 1), 0);
    EXPECT_LT(ServiceReadiness::notifySystemd("STATUS=x"), 0);
    ASSERT_EQ(::unsetenv("NOTIFY_SOCKET"), 0);
    EXPECT_EQ(ServiceReadiness::notifySystemd("STATUS=x"), 0);
}

}  // namespace service_readiness_test

// A client of the XPC layer for tests that need another user: argv[1] is the
// service's folder, argv[2] the service's uid, argv[3] its name. It sends one call
// and prints "reply" when the answer comes, "invalidated" when the connection is
// refused or ends first, or "timeout" after its deadline. Its code-signing layer
// passes no process at all, so a reply shows that the service was trusted by its
// uid and path alone.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "Platform/XPC/XPCSocketClientConnection.h"
#include "tests/support/FakePeerCodeSigning.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    duskway::testing::FakePeerCodeSigning nobody;
    auto connection = platform::XPCSocketClientConnection::make(
        argv[3], platform::ServiceTrust{argv[1], static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10))});
    platform::NSXPCInterface interface("Reading");
    interface.setClasses({"NSUUID"}, "read:reply:", 0, false);
    connection->setRemoteObjectInterface(interface);
    connection->setCodeSigningRequirement(platform::PeerRequirement("identifier \"io.example.service\"", nobody));

    std::promise<std::string> outcome;
    auto once = std::make_shared<std::once_flag>();
    auto settle = [&outcome, once](const char* text) { std::call_once(*once, [&] { outcome.set_value(text); }); };
    connection->setInvalidationHandler([settle] { settle("invalidated"); });
    connection->remoteObjectProxyWithErrorHandler([settle](const platform::NSError&) { settle("invalidated"); })
        ->invoke("read:reply:", platform::Uuid::random(), [settle](std::span<const std::uint8_t>) {
            settle("reply");
            return true;
        });
    connection->resume();
    auto result = outcome.get_future();
    const bool answered = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    std::puts(answered ? result.get().c_str() : "timeout");
    std::fflush(stdout);
    connection->invalidate();
    std::_Exit(0);
}

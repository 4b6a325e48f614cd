// A stand-in for the extension's status listener, for the host program's status
// test: it listens on the status channel's socket in argv[1] (checking that each
// peer is the host, as the extension does) and answers every status call with a
// snapshot of build argv[2] made for another challenge than the one asked. Run
// from a bundle signed as the extension, so that the host's peer check passes and
// only the reply itself is wrong. Prints "listening" once ready; ends on SIGTERM,
// or by itself after two minutes.
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <memory>
#include <string>

#include "Platform/Security/CodeSigningApi.h"
#include "Platform/XPC/XPCSocketListener.h"
#include "Shared/ProviderStatusChannel.h"
#include "Shared/ProviderStatusReading.h"

namespace {

class WrongChallenge final : public platform::XPCExportedObject {
public:
    explicit WrongChallenge(std::string build) : build_(std::move(build)) {}

    void invoke(std::string_view selector, const platform::Uuid&, platform::XPCReply reply) override {
        if (selector != duskway::ProviderStatusReading::readStatusSelector) return reply(std::nullopt);
        using Readiness = duskway::ProviderStatusSnapshot::Readiness;
        const auto snapshot = duskway::ProviderStatusSnapshot::make(
            duskway::ProviderStatusSnapshot::protocolVersion, build_, platform::Uuid::random(),
            platform::Uuid::random(), 1, 1, {Readiness::ready, Readiness::ready, Readiness::ready},
            duskway::ProviderStatusSnapshot::Mode::strict, std::nullopt);
        reply(snapshot ? std::optional(snapshot->archivedData()) : std::nullopt);
    }

private:
    std::string build_;
};

class Accepting final : public platform::NSXPCListenerDelegate {
public:
    explicit Accepting(std::string build) : build_(std::move(build)) {}

    bool shouldAcceptNewConnection(platform::NSXPCListener&,
                                   const std::shared_ptr<platform::NSXPCConnection>& connection) override {
        connection->setExportedInterface(duskway::providerStatusInterface());
        connection->setExportedObject(std::make_shared<WrongChallenge>(build_));
        connection->resume();
        return true;
    }

private:
    std::string build_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto listener =
        platform::XPCSocketListener::make(duskway::ProviderStatusChannel::machService(),
                                          platform::PeerRequirement(duskway::ProviderStatusChannel::hostRequirement(),
                                                                    platform::SecurityFramework::shared()),
                                          argv[1]);
    if (!listener) {
        std::fprintf(stderr, "listener: %s\n", listener.error().description.c_str());
        return 1;
    }
    const auto delegate = std::make_shared<Accepting>(argv[2]);
    (*listener)->setDelegate(delegate);
    (*listener)->resume();
    std::puts("listening");
    std::fflush(stdout);

    const timespec limit{120, 0};
    sigtimedwait(&signals, nullptr, &limit);
    (*listener)->invalidate();
    return 0;
}

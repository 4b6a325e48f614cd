/*
 * Provides the host's caller for the status channel and the list of classes that may cross it. The
 * remote reader sends a challenge through the proxy and decodes the returned archive with the
 * reply classes taken from the interface, so a change to that interface also changes what the
 * reader accepts.
 */
#include "Shared/ProviderStatusReading.h"

#include <string>

#include "Platform/XPC/NSXPCConnection.h"

namespace duskway {
namespace {

class RemoteStatusReader final : public ProviderStatusReading {
public:
    explicit RemoteStatusReader(std::shared_ptr<platform::XPCRemoteObjectProxy> proxy) : proxy_(std::move(proxy)) {}

    void readStatus(const platform::Uuid& challenge, Reply reply) override {
        proxy_->invoke(readStatusSelector, challenge,
                       [reply = std::move(reply), classes = replyClasses()](std::span<const std::uint8_t> archive) {
                           auto snapshot = ProviderStatusSnapshot::unarchive(archive, classes);
                           // False marks the archive as unusable, and the caller's reply is not
                           // run.
                           if (!snapshot) return false;
                           // An empty reply is skipped, as calling an empty std::function throws;
                           // the archive still counts as decoded.
                           if (reply) reply(std::move(snapshot));
                           return true;
                       });
    }

private:
    static const std::vector<std::string>& replyClasses() {
        // Built once, on first use; C++ makes that initialisation thread-safe.
        static const std::vector<std::string> classes =
            providerStatusInterface().classes(ProviderStatusReading::readStatusSelector, 0, true);
        return classes;
    }

    const std::shared_ptr<platform::XPCRemoteObjectProxy> proxy_;
};

}  // namespace

platform::NSXPCInterface providerStatusInterface() {
    platform::NSXPCInterface interface { std::string(ProviderStatusReading::protocolName) };
    const std::string selector(ProviderStatusReading::readStatusSelector);
    // The last argument picks the side: false is the call's first argument, true the reply's.
    interface.setClasses({std::string(platform::KeyedArchive::uuidClass)}, selector, 0, false);
    interface.setClasses(
        {std::string(ProviderStatusSnapshot::className), std::string(platform::KeyedArchive::textClass),
         std::string(platform::KeyedArchive::uuidClass)},
        selector, 0, true);
    return interface;
}

std::shared_ptr<ProviderStatusReading> remoteProviderStatusReader(
    std::shared_ptr<platform::XPCRemoteObjectProxy> proxy) {
    if (!proxy) return nullptr;
    return std::make_shared<RemoteStatusReader>(std::move(proxy));
}

}  // namespace duskway

#pragma once
// Where one bundle lies relative to the other, and the one way both programs build
// their end of the status channel. Pure path arithmetic: nothing touches the disk.
// Callable from any thread.

#include <filesystem>
#include <string_view>
#include <utility>

#include "Shared/ProviderStatusChannel.h"
#include "Shared/ProviderStatusTransport.h"
#include "base/expected.h"

namespace duskway {

class ProviderStatusActivation {
public:
    ProviderStatusActivation() = delete;

    static constexpr std::string_view embeddedProviderPath =
        "Contents/Library/SystemExtensions/io.ombrix.duskway.dnsproxy.systemextension";

    // The host application's installed location, a build setting.
    static const std::filesystem::path& installedHostLocation();

    // The extension bundle inside a host bundle.
    static std::filesystem::path provider(const std::filesystem::path& hostBundle);

    // The host bundle that holds the extension bundle at `providerBundle`, or the
    // installed location when it is not inside one (an extension run from the
    // system's store).
    static std::filesystem::path host(const std::filesystem::path& providerBundle);

    // After the review hook, runs `builder` once and gives back what it returned.
    template <typename Builder>
    static auto construct(Builder&& builder) -> decltype(builder()) {
        if (auto gate = ProviderStatusChannel::requireArtifactReview(); !gate) {
            return unexpected(ProviderStatusTransport::Error(gate.error()));
        }
        return std::forward<Builder>(builder)();
    }
};

}  // namespace duskway

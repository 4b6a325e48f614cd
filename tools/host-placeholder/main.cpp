// The host application's executable until the host program takes its place in the
// bundle: it runs the host role's identity review of the bundle it runs from and its
// embedded extension, and exits 0 when the review passes, 1 when it fails. The log
// line says which stage failed.
#include "Shared/ProviderStatusActivation.h"
#include "Shared/ProviderStatusTransport.h"

int main() {
    const auto host = platform::SecurityFramework::shared().mainBundleURL();
    const auto reviewed =
        duskway::ProviderStatusTransport::review(host, duskway::ProviderStatusActivation::provider(host), false);
    return reviewed ? 0 : 1;
}

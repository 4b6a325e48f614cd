#include "Shared/ProviderStatusReading.h"

#include <string>

namespace duskway {

platform::NSXPCInterface providerStatusInterface() {
    platform::NSXPCInterface interface{std::string(ProviderStatusReading::protocolName)};
    const std::string selector(ProviderStatusReading::readStatusSelector);
    interface.setClasses({std::string(platform::KeyedArchive::uuidClass)}, selector, 0, false);
    interface.setClasses({std::string(ProviderStatusSnapshot::className), std::string(platform::KeyedArchive::textClass),
                          std::string(platform::KeyedArchive::uuidClass)},
                         selector, 0, true);
    return interface;
}

}  // namespace duskway

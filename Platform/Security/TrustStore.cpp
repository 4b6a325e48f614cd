#include "Platform/Security/TrustStore.h"

#include <algorithm>

namespace platform {

const TrustStore& TrustStore::builtIn() {
    static const TrustStore store = [] {
        std::vector<PublicKey> anchors;
#ifdef DUSKWAY_ANCHOR_PUBLIC_KEY_HEX
        // The configure step has checked the text; a key that still does not parse
        // leaves the store empty, which refuses everything.
        if (auto key = fromHex<32>(DUSKWAY_ANCHOR_PUBLIC_KEY_HEX)) anchors.push_back(*key);
#endif
        return TrustStore(std::move(anchors));
    }();
    return store;
}

bool TrustStore::contains(const PublicKey& key) const {
    return std::find(anchors_.begin(), anchors_.end(), key) != anchors_.end();
}

}  // namespace platform

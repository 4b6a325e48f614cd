#pragma once
// The anchor keys a certificate chain must end at. The program's own store holds
// the anchor the build was configured with and nothing else: no file, variable or
// switch adds to it at run time. Tests build stores of their own throwaway anchors.
// Immutable after construction; shared freely between threads.

#include <vector>

#include "Platform/Security/SigningCrypto.h"

namespace platform {

class TrustStore {
public:
    explicit TrustStore(std::vector<PublicKey> anchors) : anchors_(std::move(anchors)) {}

    // The build's pinned anchor; empty when the build was configured without one,
    // so that every chain fails.
    static const TrustStore& builtIn();

    bool contains(const PublicKey& key) const;
    bool empty() const noexcept { return anchors_.empty(); }

private:
    std::vector<PublicKey> anchors_;
};

}  // namespace platform

#pragma once
// A flow as the coordinator sees it: it writes one whole answer at a time,
// offers the input it holds back again when asked (resume), and closes the
// flow when it forgets it. `Endpoint` names where an answer goes (the key of a
// datagram's sender); stream flows take none. A write's completion may come on
// another thread, more than once, or inside the call.
//
// The flow pump is the production transport; coordinator tests bring their own.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "Platform/Foundation/Uuid.h"

namespace duskway {

class ProviderFlowTransport {
public:
    using Endpoint = platform::Uuid;

    virtual ~ProviderFlowTransport() = default;

    virtual void write(std::vector<std::uint8_t> bytes, std::optional<Endpoint> endpoint,
                       std::function<void(bool)> completion) = 0;
    virtual void resume() = 0;
    virtual void close() = 0;
};

}  // namespace duskway

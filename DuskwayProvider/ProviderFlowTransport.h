#pragma once
// A flow as the coordinator sees it: it writes one whole answer at a time,
// offers the input it holds back again when asked (resume), and closes the
// flow when it forgets it. `Endpoint` names where an answer goes
// (a datagram's sender); stream flows take none. A write's completion may come
// on another thread, more than once, or inside the call.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace duskway {

template <typename T>
concept ProviderFlowTransport =
    requires(T& transport, std::vector<std::uint8_t> bytes, std::optional<typename T::Endpoint> endpoint,
             const typename T::Endpoint& key) {
        typename T::Endpoint;
        requires std::equality_comparable<typename T::Endpoint>;
        { std::hash<typename T::Endpoint>{}(key) } -> std::convertible_to<std::size_t>;
        transport.write(std::move(bytes), std::move(endpoint), std::function<void(bool)>{});
        transport.resume();
        transport.close();
    };

}  // namespace duskway

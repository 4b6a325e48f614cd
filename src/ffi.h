#pragma once
// The C interface of the resolver core: the process-wide registry of providers
// under numeric handles, the worker permits that cap live providers at 16, and
// the text and list rules for the configuration record. The entry points
// themselves are declared in src/duskway.h.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/Tor/TorDaemon.h"
#include "base/expected.h"
#include "src/config.h"
#include "src/duskway.h"
#include "src/provider.h"

namespace duskway::ffi {

inline constexpr std::size_t kMaxText = DUSKWAY_MAX_TEXT_BYTES;
inline constexpr std::uint64_t kMaxWorkers = 16;

// Permits alive in the process.
inline std::atomic<std::uint64_t> LIVE_WORKERS{0};

// One per created provider; the last reference going away frees its place.
class WorkerPermit {
public:
    // Busy when 16 permits are alive.
    static Expected<std::shared_ptr<WorkerPermit>, provider::Code> acquire();
    ~WorkerPermit() { LIVE_WORKERS.fetch_sub(1); }
    WorkerPermit(const WorkerPermit&) = delete;
    WorkerPermit& operator=(const WorkerPermit&) = delete;

private:
    WorkerPermit() = default;
};

struct Entry {
    std::shared_ptr<provider::Provider> provider;
    std::shared_ptr<WorkerPermit> permit;
};

// Never destroyed: detached provider threads may still run while the process exits.
class Registry {
public:
    static Registry& instance();

    std::mutex mutex;
    std::unordered_map<std::uint64_t, Entry> entries;
    std::uint64_t next_handle = 1;
    // How each provider builds its resolution engine; tests swap in a scripted one.
    provider::EngineFactory engine;

private:
    Registry();
};

// Swaps the engine that later creates use (tests only).
void set_engine_for_testing(provider::EngineFactory engine);

// Adds `options` to the tor daemon of every provider created later, so that a
// host can put its providers on a private Tor network (see Platform/Tor/TorOptionsFile.h).
void set_tor_client_options(torclient::TorOptions options);

// A text of the record: at most 8,192 bytes of UTF-8 without a 0 byte; length 0
// is the empty text and the pointer is not read.
Expected<std::string, provider::Code> text(const std::uint8_t* bytes, std::uint64_t length);

// The lines of a list text: split at "\n" (a "\r" before it belongs to the break),
// no line after a final break, each trimmed of Unicode white space; a blank line
// is InvalidArgument.
Expected<std::vector<std::string_view>, provider::Code> lines(std::string_view list);

Expected<std::vector<config::TorUpstream>, provider::Code> tor_list(std::string_view list);
Expected<std::vector<config::Upstream>, provider::Code> direct_list(std::string_view list);

// The route code of a response: 0 without an answer, 1 Tor, 2 direct.
std::uint32_t route_code(const std::optional<resolver::Route>& route) noexcept;

}  // namespace duskway::ffi

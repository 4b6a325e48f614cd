#pragma once
// The Tor client's private folders: "DuskwayProvider" with "state" and "cache"
// inside it, below the Application Support folder the runtime factory passes in.
// Each must be a real directory owned by the effective user and closed to group
// and others; a missing one is made so, an existing one is never repaired.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace duskway {

struct ProductionStorage {
    // The failure as the system's start call reports it: domain and code.
    struct Failure {
        enum class Code : int {
            // The support path could not be resolved.
            unresolvedSupportPath = 1,
            // A folder could not be examined or created.
            unavailable = 2,
            // A folder exists but is not a directory, is not owned by the effective
            // user, or grants any permission to group or others.
            rejected = 3,
        };
        static constexpr std::string_view domain = "ProductionStorage";

        Code code;
        bool operator==(const Failure&) const = default;
    };

    struct Paths {
        std::string root;
        std::string state;
        std::string cache;
        bool operator==(const Paths&) const = default;
    };

    // The absolute path of the state folder.
    std::string state;
    // The absolute path of the cache folder.
    std::string cache;

    // Resolves `supportPath` (it must exist), then makes or checks the three
    // folders in turn, stopping at the first that fails. Folders made before a
    // failure stay.
    static Expected<ProductionStorage, Failure> make(const std::string& supportPath);

    // The three folders below an already resolved support path; "/" gives "/DuskwayProvider".
    static Paths paths(std::string_view resolvedSupportPath);
};

}  // namespace duskway

#pragma once
// The requirement language: a conjunction ("and") of exactly these clause forms
//   identifier "<id>"
//   anchor apple generic                    (the chain ends at a pinned anchor)
//   certificate 1[field.<oid>] exists       (the leaf's issuer carries the marker)
//   certificate leaf[field.<oid>] exists    (the leaf carries the marker)
//   certificate leaf[subject.OU] = "<ou>"
// Any other word, form or character is a compile error, never skipped, so a
// requirement can never mean less than its text. Values are immutable.

#include <string>
#include <string_view>
#include <vector>

#include "Platform/Security/CodeSignature.h"
#include "Platform/Security/CodeSigningStatus.h"
#include "base/expected.h"

namespace platform {

class CodeRequirement {
public:
    struct Clause {
        enum class Kind { identifier, anchor, issuerMarker, leafMarker, leafOrganizationalUnit };
        Kind kind;
        std::string value;  // identifier, object identifier or organisational unit
        friend bool operator==(const Clause&, const Clause&) = default;
    };

    static constexpr std::size_t maximumTextBytes = 4096;

    // errSecSuccess and the requirement, or requirementInvalid.
    static duskway::Expected<CodeRequirement, OSStatus> compile(std::string_view text);

    // The requirement a signature itself meets: its identifier, the anchor, the
    // markers of the leaf's issuer and of the leaf, and the leaf's organisational unit.
    static CodeRequirement designatedFor(const std::string& identifier, const std::vector<Certificate>& chain);

    // Canonical text, in the same forms that compile() accepts.
    std::string text() const;

    // `chain` has already been verified up to a pinned anchor.
    bool isSatisfiedBy(std::string_view identifier, const std::vector<Certificate>& chain) const;

    const std::vector<Clause>& clauses() const noexcept { return clauses_; }

private:
    explicit CodeRequirement(std::vector<Clause> clauses) : clauses_(std::move(clauses)) {}
    std::vector<Clause> clauses_;
};

}  // namespace platform

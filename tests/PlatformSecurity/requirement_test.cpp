/*
 * Checks the requirement language by its text, its errors and its verdicts. Two tables feed
 * strings to CodeRequirement::compile and compare the canonical text or the error that comes back;
 * the other tests hold a compiled requirement against certificate chains, or derive a requirement
 * from such a chain. The pin constant ties them together and must already be in canonical form,
 * since it serves as input, as its own expected output and as the text that designatedFor has to
 * produce.
 */
#include <gtest/gtest.h>

#include "Platform/Security/CodeRequirement.h"
#include "Platform/Security/CodeSigner.h"

namespace requirement_test {

using platform::CodeRequirement;

const std::string pin =
    "identifier \"io.ombrix.duskway\" and anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] "
    "exists and certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = "
    "\"AB12CD34EF\"";

TEST(CodeRequirement, AcceptedFormsCompileToTheirCanonicalText) {
    const struct {
        std::string text;
        std::string canonical;
    } rows[] = {
        {pin, pin},
        {"identifier \"a.b\"", "identifier \"a.b\""},
        {"  anchor   apple\tgeneric ", "anchor apple generic"},
        {"certificate 1 [ field.1.2 ] exists", "certificate 1[field.1.2] exists"},
        {"certificate leaf[field.7] exists and identifier \"x\"",
         "certificate leaf[field.7] exists and identifier \"x\""},
        {"certificate leaf[subject.OU]=\"T\"", "certificate leaf[subject.OU] = \"T\""},
    };
    for (const auto& row : rows) {
        auto compiled = CodeRequirement::compile(row.text);
        // A failed compile holds no value, so the test has to stop here before the lines below
        // dereference it.
        ASSERT_TRUE(compiled.has_value()) << row.text;
        EXPECT_EQ(compiled->text(), row.canonical);
        // Compiling the canonical text must give the same clauses as the first spelling, so
        // printing a requirement and reading it back loses nothing.
        EXPECT_EQ(CodeRequirement::compile(compiled->text())->clauses(), compiled->clauses());
    }
}

TEST(CodeRequirement, EveryOtherFormIsACompileError) {
    // Near misses of the accepted forms: a missing operand, a second clause without "and", or an
    // operator, slot or field name the language does not have. Even an escaped quote inside an
    // identifier is refused.
    const std::string rows[] = {
        "",
        "identifier",
        "identifier \"\"",
        "identifier = \"a\"",
        "identifier \"a\" or anchor apple generic",
        "identifier \"a\" and",
        "and identifier \"a\"",
        "identifier \"a\" identifier \"b\"",
        "!identifier \"a\"",
        "(identifier \"a\")",
        "identifier \"a\" /* note */",
        "identifier \"a\\\"b\"",
        "identifier \"unterminated",
        "anchor apple",
        "anchor trusted",
        "certificate 2[field.1.2] exists",
        "certificate root[field.1.2] exists",
        "certificate leaf[field.1..2] exists",
        "certificate leaf[field.] exists",
        "certificate leaf[field.1.2]",
        "certificate leaf[subject.CN] = \"x\"",
        "certificate 1[subject.OU] = \"x\"",
        "certificate leaf[subject.OU] \"x\"",
        "certificate leaf[subject.OU] = x",
        "info[CFBundleVersion] = \"1\"",
        "entitlement[\"a\"] exists",
    };
    for (const auto& text : rows) {
        auto compiled = CodeRequirement::compile(text);
        ASSERT_FALSE(compiled.has_value()) << text;
        EXPECT_EQ(compiled.error(), platform::statusCode(platform::CodeSigningStatus::requirementInvalid)) << text;
    }
    EXPECT_FALSE(CodeRequirement::compile(std::string(CodeRequirement::maximumTextBytes + 1, ' ')).has_value());
}

TEST(CodeRequirement, PinHoldsOnlyForItsIdentifierTeamAndMarkers) {
    const auto authority = platform::makeTestCertificateAuthority("AB12CD34EF");
    const auto requirement = *CodeRequirement::compile(pin);
    const auto& chain = authority.identity.chain;
    EXPECT_TRUE(requirement.isSatisfiedBy("io.ombrix.duskway", chain));
    // The identifier is compared as a whole: one that merely begins with the pinned identifier
    // does not match.
    EXPECT_FALSE(requirement.isSatisfiedBy("io.ombrix.duskway.dnsproxy", chain));
    EXPECT_FALSE(requirement.isSatisfiedBy("io.ombrix.duskway",
                                           platform::makeTestCertificateAuthority("ZZ12CD34EF").identity.chain));

    auto withoutIntermediateMarker = chain;
    // The chain runs from the leaf upwards, so index 1 is what the pin calls certificate 1 and
    // index 0 is its certificate leaf.
    withoutIntermediateMarker[1].markers.clear();
    EXPECT_FALSE(requirement.isSatisfiedBy("io.ombrix.duskway", withoutIntermediateMarker));
    auto withoutLeafMarker = chain;
    withoutLeafMarker[0].markers.clear();
    EXPECT_FALSE(requirement.isSatisfiedBy("io.ombrix.duskway", withoutLeafMarker));
    // The markers count only at their own place in the chain.
    auto swapped = chain;
    std::swap(swapped[0].markers, swapped[1].markers);
    EXPECT_FALSE(requirement.isSatisfiedBy("io.ombrix.duskway", swapped));
}

TEST(CodeRequirement, DesignatedRequirementOfADeveloperIdChainIsThePinForm) {
    const auto authority = platform::makeTestCertificateAuthority("AB12CD34EF");
    // Text is compared, not clauses, so the order of the clauses and their spacing count too.
    EXPECT_EQ(CodeRequirement::designatedFor("io.ombrix.duskway", authority.identity.chain).text(), pin);
}

}  // namespace requirement_test

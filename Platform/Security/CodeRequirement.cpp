/*
 * Turns requirement text into a list of clauses, prints such a list back as text and tests it
 * against an identifier and a certificate chain. Text goes through tokenize and then Parser, and a
 * CodeRequirement is built only if both accept all of it. designatedFor takes the other way in,
 * pushing clauses straight from a chain without parsing. Chains are read leaf first, with the
 * leaf's issuer at index 1, and the clause kinds are shared by the parser, the printer and the
 * test, so a new form has to be added to all three.
 */
#include "Platform/Security/CodeRequirement.h"

#include <optional>

namespace platform {
namespace {

// A string token holds its text without the quotes, so only the kind separates a quoted "and" from
// the keyword.
struct Token {
    enum class Kind { word, string, open, close, equals };
    Kind kind;
    std::string text;
};

// The dot counts as a word character, so subject.OU and field.1.2.3 each arrive as a single token.
// Digits do too, which makes the certificate index 1 a word.
bool isWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// Quoted values are identifiers and team names: printable ASCII without quotes or
// backslashes, so that no escape rule is needed and the text form is unambiguous.
bool isQuotedCharacter(char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

// Splits the text without judging its order: certificate 1[field.1.2] exists gives word, word,
// open, word, close, word. Blank text gives an empty list rather than a failure, and the parser
// then refuses it. A carriage return is not among the skipped blanks and fails like any other
// unlisted character.
std::optional<std::vector<Token>> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            ++i;
        } else if (c == '[') {
            tokens.push_back({Token::Kind::open, "["});
            ++i;
        } else if (c == ']') {
            tokens.push_back({Token::Kind::close, "]"});
            ++i;
        } else if (c == '=') {
            tokens.push_back({Token::Kind::equals, "="});
            ++i;
        } else if (c == '"') {
            // With no escapes, the next quote always ends the string. For "ab" starting at 0, end
            // is 3 and the length is 3 - 0 - 1 = 2.
            const auto end = text.find('"', i + 1);
            if (end == std::string_view::npos) return std::nullopt;
            const auto value = text.substr(i + 1, end - i - 1);
            if (value.empty()) return std::nullopt;
            for (char q : value) {
                if (!isQuotedCharacter(q)) return std::nullopt;
            }
            tokens.push_back({Token::Kind::string, std::string(value)});
            i = end + 1;
        } else if (isWordCharacter(c)) {
            std::size_t end = i;
            while (end < text.size() && isWordCharacter(text[end])) ++end;
            tokens.push_back({Token::Kind::word, std::string(text.substr(i, end - i))});
            i = end;
        } else {
            return std::nullopt;
        }
    }
    return tokens;
}

// Reads the tokens once from left to right with no backtracking. The accept and take helpers
// advance only on a match, but a clause that fails midway has already consumed its first words, so
// a failure ends the whole parse.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    // The loop body runs before the test for "and", so at least one clause is required and a
    // trailing "and" fails for want of a clause after it.
    std::optional<std::vector<CodeRequirement::Clause>> parse() {
        std::vector<CodeRequirement::Clause> clauses;
        do {
            auto clause = parseClause();
            if (!clause) return std::nullopt;
            clauses.push_back(std::move(*clause));
        } while (acceptWord("and"));
        // Tokens left over mean two clauses without "and" between them, or stray text after the
        // last one.
        if (position_ != tokens_.size()) return std::nullopt;
        return clauses;
    }

private:
    using Clause = CodeRequirement::Clause;

    const Token* peek() const { return position_ < tokens_.size() ? &tokens_[position_] : nullptr; }

    bool accept(Token::Kind kind) {
        if (peek() && peek()->kind == kind) {
            ++position_;
            return true;
        }
        return false;
    }

    bool acceptWord(std::string_view word) {
        if (peek() && peek()->kind == Token::Kind::word && peek()->text == word) {
            ++position_;
            return true;
        }
        return false;
    }

    std::optional<std::string> take(Token::Kind kind) {
        if (!peek() || peek()->kind != kind) return std::nullopt;
        return tokens_[position_++].text;
    }

    // The first word picks the form, and from there each token must be the one that form expects.
    std::optional<Clause> parseClause() {
        if (acceptWord("identifier")) {
            auto value = take(Token::Kind::string);
            if (!value) return std::nullopt;
            return Clause{Clause::Kind::identifier, std::move(*value)};
        }
        if (acceptWord("anchor")) {
            if (!acceptWord("apple") || !acceptWord("generic")) return std::nullopt;
            return Clause{Clause::Kind::anchor, {}};
        }
        if (acceptWord("certificate")) {
            const bool leaf = acceptWord("leaf");
            // Only leaf and 1 are accepted as positions; certificate 0 or 2 is refused.
            if (!leaf && !acceptWord("1")) return std::nullopt;
            if (!accept(Token::Kind::open)) return std::nullopt;
            auto field = take(Token::Kind::word);
            if (!field || !accept(Token::Kind::close)) return std::nullopt;
            // The unit can be tested on the leaf alone. With certificate 1, subject.OU goes on to
            // the prefix test below and fails there.
            if (leaf && *field == "subject.OU") {
                if (!accept(Token::Kind::equals)) return std::nullopt;
                auto value = take(Token::Kind::string);
                if (!value) return std::nullopt;
                return Clause{Clause::Kind::leafOrganizationalUnit, std::move(*value)};
            }
            constexpr std::string_view prefix = "field.";
            // The prefix is tested first, so substr starts within the string. The clause keeps
            // only what follows it: field.1.2 is stored as 1.2, and text() puts the prefix back.
            if (!field->starts_with(prefix) || !isObjectIdentifier(std::string_view(*field).substr(prefix.size()))) {
                return std::nullopt;
            }
            if (!acceptWord("exists")) return std::nullopt;
            return Clause{leaf ? Clause::Kind::leafMarker : Clause::Kind::issuerMarker, field->substr(prefix.size())};
        }
        return std::nullopt;
    }

    std::vector<Token> tokens_;
    std::size_t position_ = 0;
};

}  // namespace

duskway::Expected<CodeRequirement, OSStatus> CodeRequirement::compile(std::string_view text) {
    const auto invalid = duskway::unexpected(statusCode(CodeSigningStatus::requirementInvalid));
    // Bounds the work before any token is made.
    if (text.size() > maximumTextBytes) return invalid;
    auto tokens = tokenize(text);
    if (!tokens) return invalid;
    auto clauses = Parser(std::move(*tokens)).parse();
    if (!clauses) return invalid;
    return CodeRequirement(std::move(*clauses));
}

// The clause order is fixed, with markers in the order the certificate holds them, so equal input
// gives equal text. An empty chain leaves just the identifier and anchor clauses.
CodeRequirement CodeRequirement::designatedFor(const std::string& identifier, const std::vector<Certificate>& chain) {
    std::vector<Clause> clauses{{Clause::Kind::identifier, identifier}, {Clause::Kind::anchor, {}}};
    if (chain.size() > 1) {
        for (const auto& marker : chain[1].markers) clauses.push_back({Clause::Kind::issuerMarker, marker});
    }
    if (!chain.empty()) {
        for (const auto& marker : chain[0].markers) clauses.push_back({Clause::Kind::leafMarker, marker});
        // A clause with an empty unit would print as a quoted empty string, which tokenize
        // refuses.
        if (!chain[0].organizationalUnit.empty()) {
            clauses.push_back({Clause::Kind::leafOrganizationalUnit, chain[0].organizationalUnit});
        }
    }
    return CodeRequirement(std::move(clauses));
}

// The wording here must stay in step with parseClause. Spacing is normalised: extra blanks or
// newlines in compiled text come back as single spaces.
std::string CodeRequirement::text() const {
    std::string out;
    for (const auto& clause : clauses_) {
        if (!out.empty()) out += " and ";
        switch (clause.kind) {
            case Clause::Kind::identifier: out += "identifier \"" + clause.value + "\""; break;
            case Clause::Kind::anchor: out += "anchor apple generic"; break;
            case Clause::Kind::issuerMarker: out += "certificate 1[field." + clause.value + "] exists"; break;
            case Clause::Kind::leafMarker: out += "certificate leaf[field." + clause.value + "] exists"; break;
            case Clause::Kind::leafOrganizationalUnit:
                out += "certificate leaf[subject.OU] = \"" + clause.value + "\"";
                break;
        }
    }
    return out;
}

bool CodeRequirement::isSatisfiedBy(std::string_view identifier, const std::vector<Certificate>& chain) const {
    // An empty chain fails even a requirement that names only an identifier, and the test makes
    // chain[0] below valid.
    if (chain.empty()) return false;
    for (const auto& clause : clauses_) {
        switch (clause.kind) {
            case Clause::Kind::identifier:
                if (identifier != clause.value) return false;
                break;
            case Clause::Kind::anchor:
                // The caller has checked the chain against the pinned anchors.
                break;
            case Clause::Kind::issuerMarker:
                // A chain of one certificate has no issuer entry, so an issuer marker fails there
                // instead of reading past the end.
                if (chain.size() < 2 || !chain[1].hasMarker(clause.value)) return false;
                break;
            case Clause::Kind::leafMarker:
                if (!chain[0].hasMarker(clause.value)) return false;
                break;
            case Clause::Kind::leafOrganizationalUnit:
                if (chain[0].organizationalUnit != clause.value) return false;
                break;
        }
    }
    return true;
}

}  // namespace platform

#pragma once
// Shell-style wildcard match of a whole name on code points, case-sensitive unless CaseRule::folded:
//   "*" any run of characters (the empty run too), crossing "/";   "?" any one character;
//   "[...]" one character of the set, with ranges "a-z";   "[!...]" one character outside it;
//   a "]" right after "[" or "[!" is a member;   a "[" without a closing "]" is an ordinary character;
//   everything else matches itself: no escape character, no "[^...]", no character classes, and a
//   leading "." is not special.
// Bytes that are not well-formed UTF-8 count as one character each, distinct from every code point.
// With CaseRule::folded, pattern and name are compared after Unicode simple case folding (each
// code point by ICU's default mapping, as SMB compares file names: "X" = "x", "É" = "é", the Kelvin
// sign = "k"); a set's members and range ends are folded too, so "[A-Z]" is "[a-z]".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::audit {

enum class CaseRule { exact, folded };

bool wildcard_match(std::string_view pattern, std::string_view name, CaseRule rule = CaseRule::exact);

// Every code point replaced by its simple case folding; bytes that are not well-formed UTF-8 kept.
std::string fold_case(std::string_view text);

// A name decoded once for matching against many patterns of one CaseRule. Decoding happens on first
// use of units(). A folded subject of a name without upper-case or non-ASCII letters copies nothing.
// Views `name`, which must outlive it; not copyable (it may view its own folded text).
class MatchSubject {
public:
    explicit MatchSubject(std::string_view name, CaseRule rule = CaseRule::exact);
    MatchSubject(const MatchSubject&) = delete;
    MatchSubject& operator=(const MatchSubject&) = delete;

    CaseRule case_rule() const { return rule_; }
    // The name as given.
    std::string_view name() const { return name_; }
    // The text matched: the name, folded under CaseRule::folded.
    std::string_view bytes() const { return bytes_; }
    // True when every byte is ASCII: the bytes are then the characters and need no decoding.
    bool ascii() const;
    std::u32string_view units() const;
    // Which hashes of adjacent byte pairs occur, for rejecting patterns cheaply.
    static constexpr std::size_t kPairSlots = 256;
    using PairSketch = std::array<std::uint8_t, kPairSlots>;
    const PairSketch& pairs() const;

private:
    std::string_view name_;
    CaseRule rule_;
    std::string folded_;
    std::string_view bytes_;
    mutable std::optional<bool> ascii_;
    mutable std::optional<PairSketch> pairs_;
    mutable std::optional<std::u32string> units_;
};

// A compiled pattern.
class Wildcard {
public:
    // What an index may do instead of running the matcher.
    enum class Form {
        literal,            // no wildcard: matches exactly literal()
        star_then_literal,  // "*" then literal(): matches the names that end with it
        anything,           // only "*": matches every name
        general,
    };

    explicit Wildcard(std::string_view pattern, CaseRule rule = CaseRule::exact);

    bool matches(std::string_view name) const { return matches(MatchSubject(name, rule_)); }
    // A subject of the other CaseRule is made again under this one.
    bool matches(const MatchSubject& name) const;

    const std::string& pattern() const { return pattern_; }
    CaseRule case_rule() const { return rule_; }
    Form form() const { return form_; }
    // The literal text (UTF-8; folded under CaseRule::folded) of the literal and star_then_literal
    // forms; empty otherwise.
    const std::string& literal() const { return literal_; }

private:
    enum class Kind : std::uint8_t { literal, any_one, star, set };
    struct Token {
        Kind kind;
        bool negated = false;
        char32_t unit = 0;         // literal
        std::uint32_t first = 0;   // set: ranges_[first, first + count)
        std::uint32_t count = 0;
    };
    struct Range {
        char32_t lo, hi;
    };

    bool token_accepts(const Token& t, char32_t u) const;
    template <typename Units>
    bool match_units(Units name) const;

    std::string pattern_;
    CaseRule rule_;
    std::vector<Token> tokens_;
    std::vector<Range> ranges_;
    Form form_ = Form::general;
    std::string literal_;
    // Necessary conditions in bytes, checked before the matcher runs: the literal text before the
    // first wildcard, after the last one, and the longest literal run between wildcards.
    std::string prefix_, suffix_, inner_;
    std::size_t min_units_ = 0;
    // The byte pairs of every literal run, which a matching name must contain.
    std::vector<std::uint16_t> required_pairs_;  // slots of MatchSubject::PairSketch
    // Tokens before the first "*" and after the last one take fixed places at either end of the name.
    std::size_t head_ = 0, tail_ = 0;
    bool has_star_ = false;
};

}  // namespace qv::audit

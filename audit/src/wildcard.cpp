/*
 * Matches names against patterns with "*", "?" and bracket sets, by code point and not by byte.
 * The constructor parses the pattern into tokens and derives from them a literal prefix, suffix
 * and inner run, a minimum length and a form. matches() tries these on the raw bytes first, and
 * simple forms are settled there; the others go to match_units on the decoded name. A MatchSubject
 * keeps its decoded units, so trying one name against many patterns decodes it at most once.
 */
#include "quorvelmar/audit/wildcard.h"

#include "quorvelmar/text.h"

namespace qv::audit {

namespace {

// Units above the Unicode range stand for single bytes that are not well-formed UTF-8, so that
// such a byte equals only itself and never a real U+FFFD.
constexpr char32_t kRawByteBase = 0x110000;

char32_t next_unit(std::string_view s, std::size_t& pos) {
    std::size_t start = pos;
    char32_t cp = decode_utf8(s, pos);
    // A real U+FFFD is the three bytes EF BF BD; any other U+FFFD marks a decoding failure. A lone
    // byte 0xFF thus becomes 0x1100FF.
    if (cp == 0xfffd && !(pos - start == 3 && s.compare(start, 3, "\xef\xbf\xbd") == 0))
        return kRawByteBase + static_cast<unsigned char>(s[start]);
    return cp;
}

std::u32string decode_units(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) out.push_back(next_unit(s, pos));
    return out;
}

// The reverse of next_unit: 0x1100FF goes out as the byte 0xFF again.
void append_unit(std::string& out, char32_t u) {
    if (u >= kRawByteBase) out.push_back(static_cast<char>(u - kRawByteBase));
    else append_utf8(out, u);
}

}  // namespace

// The first call fills the cache although the method is const. The view points into this object
// and must not outlive it.
std::u32string_view MatchSubject::units() const {
    if (!units_) units_ = decode_units(bytes_);
    return *units_;
}

bool wildcard_match(std::string_view pattern, std::string_view name) {
    return Wildcard(pattern).matches(name);
}

Wildcard::Wildcard(std::string_view pattern) : pattern_(pattern) {
    const std::u32string p = decode_units(pattern);
    const std::size_t n = p.size();
    for (std::size_t i = 0; i < n;) {
        char32_t c = p[i];
        if (c == U'*') {
            // A run of stars means the same as one, so "a**b" gives the tokens of "a*b".
            if (tokens_.empty() || tokens_.back().kind != Kind::star) tokens_.push_back({Kind::star});
            ++i;
            continue;
        }
        if (c == U'?') {
            tokens_.push_back({Kind::any_one});
            ++i;
            continue;
        }
        if (c == U'[') {
            std::size_t j = i + 1;
            bool negated = j < n && p[j] == U'!';
            if (negated) ++j;
            const std::size_t members = j;
            // A "]" in first place is a member and not the end: "[]a]" holds "]" and "a".
            if (j < n && p[j] == U']') ++j;
            while (j < n && p[j] != U']') ++j;
            if (j < n) {
                Token t{Kind::set};
                t.negated = negated;
                // All sets share ranges_; a token holds the start and length of its own slice.
                t.first = static_cast<std::uint32_t>(ranges_.size());
                for (std::size_t k = members; k < j;) {
                    // A range needs a unit on both sides of the dash: "[a-c]" is one range, while
                    // "[a-]" holds "a" and "-".
                    if (k + 2 < j && p[k + 1] == U'-') {
                        ranges_.push_back({p[k], p[k + 2]});  // a reversed range holds nothing
                        k += 3;
                    } else {
                        ranges_.push_back({p[k], p[k]});
                        ++k;
                    }
                }
                t.count = static_cast<std::uint32_t>(ranges_.size()) - t.first;
                tokens_.push_back(t);
                i = j + 1;
                continue;
            }
            // Unclosed: "[" stands for itself and the rest is read as usual.
        }
        Token t{Kind::literal};
        t.unit = c;
        tokens_.push_back(t);
        ++i;
    }

    auto is_literal = [](const Token& t) { return t.kind == Kind::literal; };
    // For "a*bc?d" the prefix is "a", the suffix "d", the inner run "bc" and min_units_ 5. The
    // trailing count stops at lead, so no token falls into both.
    std::size_t lead = 0;
    while (lead < tokens_.size() && is_literal(tokens_[lead])) ++lead;
    std::size_t trail = 0;
    while (trail < tokens_.size() - lead && is_literal(tokens_[tokens_.size() - 1 - trail])) ++trail;

    for (std::size_t k = 0; k < lead; ++k) append_unit(prefix_, tokens_[k].unit);
    for (std::size_t k = tokens_.size() - trail; k < tokens_.size(); ++k) append_unit(suffix_, tokens_[k].unit);
    std::size_t best_start = 0, best_len = 0;
    for (std::size_t k = lead; k < tokens_.size() - trail;) {
        if (!is_literal(tokens_[k])) { ++k; continue; }
        std::size_t start = k;
        while (k < tokens_.size() - trail && is_literal(tokens_[k])) ++k;
        // Of equally long runs the first is kept.
        if (k - start > best_len) { best_start = start; best_len = k - start; }
    }
    for (std::size_t k = best_start; k < best_start + best_len; ++k) append_unit(inner_, tokens_[k].unit);
    for (const Token& t : tokens_)
        if (t.kind != Kind::star) ++min_units_;

    // A pattern with raw bytes keeps to the matcher: its literal text would not be UTF-8.
    const bool clean = is_valid_utf8(pattern);
    // An empty pattern ends here too and matches just the empty name, so tokens_[0] below exists.
    if (lead == tokens_.size()) {
        if (clean) { form_ = Form::literal; literal_ = prefix_; }
    } else if (tokens_.size() == 1 && tokens_[0].kind == Kind::star) {
        form_ = Form::anything;
    } else if (tokens_[0].kind == Kind::star && trail == tokens_.size() - 1) {
        if (clean) { form_ = Form::star_then_literal; literal_ = suffix_; }
    }
}

bool Wildcard::token_accepts(const Token& t, char32_t u) const {
    switch (t.kind) {
        case Kind::literal: return t.unit == u;
        case Kind::any_one: return true;
        case Kind::set: {
            bool in = false;
            for (std::uint32_t k = t.first; k < t.first + t.count; ++k)
                if (ranges_[k].lo <= u && u <= ranges_[k].hi) { in = true; break; }
            // A negated set accepts what none of its ranges holds.
            return in != t.negated;
        }
        case Kind::star: break;
    }
    return false;
}

// On a mismatch the last "*" takes one unit more and matching resumes after it. For "*ab" on
// "aab", "b" fails at index 1, the star then takes the first "a", and "ab" fits the rest.
bool Wildcard::match_units(std::u32string_view name) const {
    // Every token but "*" takes exactly one unit, so backing up to the last "*" is enough.
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::size_t t = 0, i = 0, star_t = none, star_i = 0;
    while (i < name.size()) {
        if (t < tokens_.size() && tokens_[t].kind == Kind::star) {
            star_t = ++t;
            star_i = i;
        } else if (t < tokens_.size() && token_accepts(tokens_[t], name[i])) {
            ++t;
            ++i;
        } else if (star_t != none) {
            t = star_t;
            i = ++star_i;
        } else {
            return false;
        }
    }
    while (t < tokens_.size() && tokens_[t].kind == Kind::star) ++t;
    return t == tokens_.size();
}

bool Wildcard::matches(const MatchSubject& name) const {
    std::string_view b = name.bytes();
    // Each token but "*" needs a unit, and a unit is at least one byte, so too few bytes can never
    // match.
    if (b.size() < min_units_) return false;
    if (!prefix_.empty() && !starts_with(b, prefix_)) return false;
    if (!suffix_.empty() && !ends_with(b, suffix_)) return false;
    // The search starts after the prefix, whose bytes cannot serve twice. A hit may still overlap
    // the suffix, so it only rules names out; match_units decides.
    if (!inner_.empty() && b.find(inner_, prefix_.size()) == std::string_view::npos) return false;
    switch (form_) {
        // The prefix check has already compared the whole literal, so equal length means equal
        // text.
        case Form::literal: return b.size() == literal_.size();
        case Form::star_then_literal:
        case Form::anything: return true;
        case Form::general: break;
    }
    return match_units(name.units());
}

}  // namespace qv::audit

/*
 * Matches whole names against patterns of "*", "?" and "[...]", character by character and
 * optionally without regard to case. The Wildcard constructor turns a pattern into tokens and
 * derives cheap facts from them: fixed text at both ends, the longest literal between, byte pairs
 * that must occur and a least length. matches uses those to turn most work away before the token
 * matcher runs. MatchSubject keeps a name with its folded bytes and computes further views of it
 * on first use, so one subject can serve many patterns.
 */
#include "quorvelmar/audit/match/wildcard.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include <unicode/uchar.h>

#include "quorvelmar/text.h"

namespace qv::audit {

namespace {

// Units above the Unicode range stand for single bytes that are not well-formed UTF-8, so that
// such a byte equals only itself and never a real U+FFFD.
constexpr char32_t kRawByteBase = 0x110000;

// U+FFFD from the decoder is ambiguous: it is kept only when the input really holds its three
// bytes. Otherwise the first byte read becomes a raw unit, so a stray 0xff gives 0x1100ff.
char32_t next_unit(std::string_view s, std::size_t& pos) {
    std::size_t start = pos;
    char32_t cp = decode_utf8(s, pos);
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

// The inverse of next_unit: a raw unit turns back into its single byte.
void append_unit(std::string& out, char32_t u) {
    if (u >= kRawByteBase) out.push_back(static_cast<char>(u - kRawByteBase));
    else append_utf8(out, u);
}

// True when folding changes nothing: ASCII without upper-case letters. Eight bytes at a time: a
// byte's high bit, or "A" <= byte <= "Z" by two carries into it.
bool fold_invariant(std::string_view s) {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL, kLow = 0x7f7f7f7f7f7f7f7fULL;
    const char* p = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        // Without the high bits no sum exceeds 0x7f + 0x3f = 0xbe, so nothing carries into the
        // neighbouring byte.
        const std::uint64_t low = w & kLow;
        const std::uint64_t from_a = low + 0x3f3f3f3f3f3f3f3fULL;  // high bit when >= 'A' (0x41)
        const std::uint64_t past_z = low + 0x2525252525252525ULL;  // high bit when >= '[' (0x5b)
        // "M" (0x4d) gives 0x8c and 0x72, so only the first has its high bit and the text needs
        // folding. "a" (0x61) gives 0xa0 and 0x86, both set, and passes.
        if (((w | (from_a & ~past_z)) & kHigh) != 0) return false;
    }
    for (; i < n; ++i) {
        const char c = p[i];
        if (static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
    }
    return true;
}

// Different pairs may share a slot, so a set slot only means that the pair may occur, while a
// clear one proves that it does not. Names and patterns must both use this function.
inline unsigned pair_slot(char a, char b) {
    return (static_cast<unsigned char>(a) * 37u + static_cast<unsigned char>(b)) % MatchSubject::kPairSlots;
}

}  // namespace

// Folds one character to one character, so "?" still counts the same after folding, though the
// byte length may change.
std::string fold_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const char c = text[pos];
        if (static_cast<unsigned char>(c) < 0x80) {
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
            ++pos;
            continue;
        }
        const char32_t u = next_unit(text, pos);
        // Raw bytes bypass ICU, as their units are not code points.
        append_unit(out, u >= kRawByteBase ? u : static_cast<char32_t>(u_foldCase(static_cast<UChar32>(u), U_FOLD_CASE_DEFAULT)));
    }
    return out;
}

// Folded text is stored only when folding could change something. Otherwise bytes_ views the
// caller's name, which must then outlive the subject.
MatchSubject::MatchSubject(std::string_view name, CaseRule rule) : name_(name), rule_(rule), bytes_(name) {
    if (rule == CaseRule::folded && !fold_invariant(name)) {
        folded_ = fold_case(name);
        bytes_ = folded_;
    }
}

// Judges the folded bytes, not the original: the Kelvin sign U+212A folds to "k" and so becomes
// ASCII. The answer is stored without a lock, as are those of pairs and units, so a subject is for
// one thread at a time.
bool MatchSubject::ascii() const {
    if (!ascii_) {
        const char* p = bytes_.data();
        const std::size_t n = bytes_.size();
        std::uint64_t high = 0;
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            high |= w;
        }
        for (; i < n; ++i) high |= static_cast<unsigned char>(p[i]);
        ascii_ = (high & 0x8080808080808080ULL) == 0;
    }
    return *ascii_;
}

const MatchSubject::PairSketch& MatchSubject::pairs() const {
    if (!pairs_) {
        // Built in a local: stores through a byte array could otherwise alias bytes_ itself.
        PairSketch sketch{};
        const char* p = bytes_.data();
        const std::size_t n = bytes_.size();
        for (std::size_t i = 1; i < n; ++i) sketch[pair_slot(p[i - 1], p[i])] = 1;
        pairs_ = sketch;
    }
    return *pairs_;
}

std::u32string_view MatchSubject::units() const {
    if (!units_) units_ = decode_units(bytes_);
    return *units_;
}

bool wildcard_match(std::string_view pattern, std::string_view name, CaseRule rule) {
    return Wildcard(pattern, rule).matches(name);
}

// Folding the pattern by the same function as the names lets everything after this compare units
// directly.
Wildcard::Wildcard(std::string_view original, CaseRule rule) : pattern_(original), rule_(rule) {
    const std::string folded = rule == CaseRule::folded ? fold_case(original) : std::string();
    const std::string_view pattern = rule == CaseRule::folded ? std::string_view(folded) : original;
    const std::u32string p = decode_units(pattern);
    const std::size_t n = p.size();
    for (std::size_t i = 0; i < n;) {
        char32_t c = p[i];
        if (c == U'*') {
            // A run of stars becomes one token, as "a**b" means the same as "a*b".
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
            // A "]" in first place is a member, not the end: "[]a]" accepts "]" or "a".
            if (j < n && p[j] == U']') ++j;
            while (j < n && p[j] != U']') ++j;
            if (j < n) {
                Token t{Kind::set};
                t.negated = negated;
                t.first = static_cast<std::uint32_t>(ranges_.size());
                for (std::size_t k = members; k < j;) {
                    // A range needs a character after the "-" and before the closing bracket; in
                    // "[a-]" both "a" and "-" are plain members.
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
    std::size_t lead = 0;
    while (lead < tokens_.size() && is_literal(tokens_[lead])) ++lead;
    // Counts only tokens that lead has not taken, so an all-literal pattern is not used twice.
    // "ab*cd?ef" has lead 2 and trail 2, which leaves "cd" as the inner literal.
    std::size_t trail = 0;
    while (trail < tokens_.size() - lead && is_literal(tokens_[tokens_.size() - 1 - trail])) ++trail;

    for (std::size_t k = 0; k < lead; ++k) append_unit(prefix_, tokens_[k].unit);
    for (std::size_t k = tokens_.size() - trail; k < tokens_.size(); ++k) append_unit(suffix_, tokens_[k].unit);
    std::size_t best_start = 0, best_len = 0;
    for (std::size_t k = lead; k < tokens_.size() - trail;) {
        if (!is_literal(tokens_[k])) { ++k; continue; }
        std::size_t start = k;
        while (k < tokens_.size() - trail && is_literal(tokens_[k])) ++k;
        if (k - start > best_len) { best_start = start; best_len = k - start; }
    }
    for (std::size_t k = best_start; k < best_start + best_len; ++k) append_unit(inner_, tokens_[k].unit);
    // Pairs are taken only inside an unbroken literal run, since what stands next to a wildcard is
    // unknown.
    for (std::size_t k = 0; k < tokens_.size();) {
        std::string run;
        while (k < tokens_.size() && is_literal(tokens_[k])) append_unit(run, tokens_[k++].unit);
        if (run.empty()) ++k;
        for (std::size_t i = 1; i < run.size(); ++i) required_pairs_.push_back(static_cast<std::uint16_t>(pair_slot(run[i - 1], run[i])));
    }
    std::sort(required_pairs_.begin(), required_pairs_.end());
    required_pairs_.erase(std::unique(required_pairs_.begin(), required_pairs_.end()), required_pairs_.end());
    // Every token but "*" takes one unit, and a unit is at least one byte, so this is also a lower
    // bound on the name's bytes.
    for (const Token& t : tokens_)
        if (t.kind != Kind::star) ++min_units_;
    for (const Token& t : tokens_) has_star_ |= t.kind == Kind::star;
    // For "a?*b*cd" both head_ and tail_ are 2: the tokens before the first star and those after
    // the last.
    if (has_star_) {
        while (tokens_[head_].kind != Kind::star) ++head_;
        while (tokens_[tokens_.size() - 1 - tail_].kind != Kind::star) ++tail_;
    }

    // A pattern with raw bytes keeps to the matcher: its literal text would not be UTF-8.
    const bool clean = is_valid_utf8(pattern);
    // An empty pattern also ends here, as a literal that matches only the empty name. Testing this
    // first guarantees that tokens_[0] exists in the branches below.
    if (lead == tokens_.size()) {
        if (clean) { form_ = Form::literal; literal_ = prefix_; }
    } else if (tokens_.size() == 1 && tokens_[0].kind == Kind::star) {
        form_ = Form::anything;
    } else if (tokens_[0].kind == Kind::star && trail == tokens_.size() - 1) {
        if (clean) { form_ = Form::star_then_literal; literal_ = suffix_; }
    }
    // The other forms are settled by the literal checks alone.
    if (form_ != Form::general) required_pairs_.clear();
}

// A set with only a reversed range, such as "[z-a]", accepts nothing, and "[!z-a]" accepts any one
// character.
bool Wildcard::token_accepts(const Token& t, char32_t u) const {
    switch (t.kind) {
        case Kind::literal: return t.unit == u;
        case Kind::any_one: return true;
        case Kind::set: {
            bool in = false;
            for (std::uint32_t k = t.first; k < t.first + t.count; ++k)
                if (ranges_[k].lo <= u && u <= ranges_[k].hi) { in = true; break; }
            return in != t.negated;
        }
        case Kind::star: break;
    }
    return false;
}

// Takes either the bytes of an ASCII name or decoded units; in both, one position is one
// character.
template <typename Units>
bool Wildcard::match_units(Units name) const {
    auto unit = [&](std::size_t i) { return static_cast<char32_t>(static_cast<std::make_unsigned_t<typename Units::value_type>>(name[i])); };
    const std::size_t n = name.size();
    if (!has_star_) {
        if (n != tokens_.size()) return false;
        for (std::size_t i = 0; i < n; ++i)
            if (!token_accepts(tokens_[i], unit(i))) return false;
        return true;
    }
    // Keeps head and tail from sharing characters: "ab*bc" must not match "abc", which has 3 units
    // where 4 are needed.
    if (n < head_ + tail_) return false;
    for (std::size_t i = 0; i < head_; ++i)
        if (!token_accepts(tokens_[i], unit(i))) return false;
    for (std::size_t k = 0; k < tail_; ++k)
        if (!token_accepts(tokens_[tokens_.size() - tail_ + k], unit(n - tail_ + k))) return false;

    // What lies between the first and the last "*" against the rest of the name. Every token but
    // "*" takes exactly one unit, so backing up to the last "*" seen is enough.
    const std::size_t t_end = tokens_.size() - tail_, i_end = n - tail_;
    if (t_end == head_ + 1) return true;  // a single "*" takes whatever is left
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    // Each star first takes nothing and gains one unit at every retry. With "*ab*" and "aab", the
    // "b" fails at index 1, so matching restarts after the star at index 1, finds "ab" there, and
    // the last star takes the empty rest.
    std::size_t t = head_, i = head_, star_t = none, star_i = 0;
    while (i < i_end) {
        if (t < t_end && tokens_[t].kind == Kind::star) {
            star_t = ++t;
            star_i = i;
        } else if (t < t_end && token_accepts(tokens_[t], unit(i))) {
            ++t;
            ++i;
        } else if (star_t != none) {
            t = star_t;
            i = ++star_i;
        } else {
            return false;
        }
    }
    while (t < t_end && tokens_[t].kind == Kind::star) ++t;
    return t == t_end;
}

bool Wildcard::matches(const MatchSubject& name) const {
    // A subject prepared under the other case rule is built again from its original name, so its
    // cached views are not reused.
    if (name.case_rule() != rule_) return matches(MatchSubject(name.name(), rule_));
    std::string_view b = name.bytes();
    if (b.size() < min_units_) return false;
    if (!prefix_.empty() && !starts_with(b, prefix_)) return false;
    if (!suffix_.empty() && !ends_with(b, suffix_)) return false;
    if (!required_pairs_.empty()) {
        const MatchSubject::PairSketch& have = name.pairs();
        for (std::uint16_t slot : required_pairs_)
            if (!have[slot]) return false;
    }
    // The search starts behind the prefix, as the inner literal cannot overlap it.
    if (!inner_.empty() && b.find(inner_, prefix_.size()) == std::string_view::npos) return false;
    switch (form_) {
        // The prefix is the whole literal and has already been compared, so equal length means
        // equal text.
        case Form::literal: return b.size() == literal_.size();
        case Form::star_then_literal:
        case Form::anything: return true;
        case Form::general: break;
    }
    if (name.ascii()) return match_units(b);
    return match_units(name.units());
}

}  // namespace qv::audit

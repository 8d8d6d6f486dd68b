/*
 * Pins down wildcard matching in two ways: hand-written tables give the expected answer for single
 * rules, and a seeded random run compares the compiled matcher with a small recursive one defined
 * here. Table rows go through wildcard_match, and folded rows also through a Wildcard object given
 * a MatchSubject. A further table checks the form and literal that a compiled pattern reports. In
 * the random run both strings are split into character units, judged by the recursive matcher, and
 * the answer is then compared with that of Wildcard.
 */
#include "quorvelmar/audit/match/wildcard.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvelmar/text.h"

namespace {

using qv::audit::Wildcard;
using qv::audit::wildcard_match;

struct Case {
    const char* pattern;
    const char* name;
    bool expected;
};

const Case kCases[] = {
    // whole name, case-sensitive
    {"*.crypted", "(v);/a/doc.crypted", true},
    {"*.crypted", "(v);/a/DOC.CRYPTED", false},
    {"*.crypted", "(v);/a/doc.crypted.bak", false},
    {"*.CRYPTED", "(v);/a/doc.crypted", false},
    {"a", "ab", false},
    {"b", "ab", false},
    {"", "", true},
    {"", "a", false},
    {"abc", "abc", true},
    // "*" takes any run, "/" included, and may take nothing
    {"*readme*", "(v);/readme/x.txt", true},
    {"a*b", "a/x/y/b", true},
    {"a*b", "ab", true},
    {"*", "", true},
    {"*", "/", true},
    {"**", "x", true},
    {"*a*b*c", "xaybzc", true},
    {"*a*b*c", "xaybzcd", false},
    {"a*a*a", "aaaa", true},
    {"a*a*a", "aa", false},
    {"*ab", "aab", true},
    {"*ab*", "aaab", true},
    {"a*b", "a\nb", true},
    // "?" is one character: a code point, not a byte
    {"?", "a", true},
    {"?", "", false},
    {"?", "é", true},
    {"??", "é", false},
    {"?", "😀", true},
    {"a?b", "a/b", true},
    {"a?b", "a\nb", true},
    {"*.???", "x.doc", true},
    {"*.???", "x.docx", false},
    // sets and ranges
    {"[abc]", "b", true},
    {"[abc]", "d", false},
    {"[a-c]", "b", true},
    {"[a-c]", "d", false},
    {"x[0-9][0-9]", "x42", true},
    {"x[0-9][0-9]", "x4a", false},
    {"[é]", "é", true},
    {"[à-ü]", "é", true},
    {"[a-]", "-", true},
    {"[-a]", "-", true},
    {"[a-c-e]", "-", true},
    {"[a-c-e]", "d", false},
    {"[z-a]", "m", false},  // a reversed range holds nothing
    {"[z-a]", "z", false},
    {"[z-ab]", "b", true},
    {"[*]", "*", true},
    {"[*]", "x", false},
    {"[?]", "?", true},
    {"[?]", "x", false},
    // "!" sets
    {"[!abc]", "d", true},
    {"[!abc]", "a", false},
    {"[!a-c]", "b", false},
    {"[!a-c]", "/", true},
    {"[!é]x", "éx", false},
    {"[!é]x", "ex", true},
    {"[!a]", "", false},
    // "]" first in a set (after "[" or "[!") is a member
    {"[]]", "]", true},
    {"[]a]", "a", true},
    {"[]a]", "]", true},
    {"[!]]", "]", false},
    {"[!]]", "x", true},
    {"[]-a]", "^", true},  // the range "]" to "a"
    {"[]-a]", "b", false},
    {"[a]]", "a]", true},  // the set closes at the first "]" after the first member
    {"[a]]", "a", false},
    // a "[" without its "]" is an ordinary character
    {"[", "[", true},
    {"[abc", "[abc", true},
    {"[abc", "a", false},
    {"*.[abc", "x.[abc", true},
    {"[!", "[!", true},
    {"[]", "[]", true},
    {"[!]", "[!]", true},
    {"[*", "[xyz", true},
    {"a[b*", "a[bc", true},
    // no escape, no "[^...]", no character classes, no special leading "."
    {"\\*", "\\x", true},
    {"\\*", "*", false},
    {"\\[a]", "\\a", true},
    {"[^a]", "^", true},
    {"[^a]", "b", false},
    {"[[:digit:]]", "5", false},
    {"[[:digit:]]", "d]", true},
    {"*", ".hidden", true},
    {"?hidden", ".hidden", true},
    {"*.txt", ".txt", true},
    // bytes that are not UTF-8 are characters of their own, never equal to U+FFFD
    {"?", "\xff", true},
    {"\xef\xbf\xbd", "\xff", false},
    {"\xef\xbf\xbd", "\xef\xbf\xbd", true},
    {"*\xff", "ab\xff", true},
};

TEST(Wildcard, Table) {
    for (const Case& c : kCases) {
        // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; the message
        // names the row, since they all fail at this same line.
        EXPECT_EQ(wildcard_match(c.pattern, c.name), c.expected) << "pattern \"" << c.pattern << "\" name \"" << c.name << "\"";
    }
}

// Under CaseRule::folded, pattern and name compare after Unicode simple case folding.
TEST(Wildcard, FoldedTable) {
    using qv::audit::CaseRule;
    // The row pairing \xc3 with \xe3 guards the order of decoding and folding: read as code points
    // these would be Ã and ã, which fold together, but as stray bytes they must stay different.
    const Case cases[] = {
        {"*.crypted", "(v);/a/DOC.CRYPTED", true},
        {"*.CRYPTED", "(v);/a/doc.crypted", true},
        {"*.WnCrY", "(v);/a/x.wNcRy", true},
        {"*.crypted", "(v);/a/doc.crypted.bak", false},
        {"[A-C]*", "b.txt", true},  // set members and range ends fold too
        {"[a-c]*", "B.txt", true},
        {"[!a-c]*", "B.txt", false},
        {"?.lock", "Ä.LOCK", true},
        {"*.ärger", "x.ÄRGER", true},
        {"*.σ", "x.Σ", true},
        {"*.σ", "x.ς", true},       // final sigma: simple folding gives σ
        {"*.ss", "x.ß", false},     // full folding ("ss") is not simple folding
        {"*.ß", "x.\u1E9E", true},  // capital sharp s folds to ß
        {"*.kk", "x.\u212AK", true},  // Kelvin sign
        {"*.i", "x.\u0130", false},   // dotted capital I has no simple folding to "i"
        {"*.\xff", "x.\xff", true},  // raw bytes stay themselves
        {"*.\xc3", "x.\xc3", true},
        {"*.\xc3", "x.\xe3", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wildcard_match(c.pattern, c.name, CaseRule::folded), c.expected) << c.pattern << " / " << c.name;
        const Wildcard w(c.pattern, CaseRule::folded);
        // The subject is built without a case rule while the pattern is folded, and the answer
        // must still equal that of the free function.
        EXPECT_EQ(w.matches(qv::audit::MatchSubject(c.name)), c.expected) << "a subject of the other rule: " << c.name;
    }
    EXPECT_FALSE(wildcard_match("*.crypted", "(v);/a/DOC.CRYPTED")) << "exact by default";
    // The literal is split before "c" because a hex escape takes every hex digit that follows:
    // "\xffc" would be one out-of-range escape.
    EXPECT_EQ(qv::audit::fold_case("ÀB\xff" "c"), "àb\xff" "c");
}

TEST(Wildcard, FormsForIndexes) {
    // `literal` is the text left after the leading stars, or the whole pattern when it has no
    // wildcard; the rows for `anything` and `general` expect it empty.
    struct FormCase {
        const char* pattern;
        Wildcard::Form form;
        const char* literal;
    };
    const FormCase cases[] = {
        {"*.locked", Wildcard::Form::star_then_literal, ".locked"},
        {"**.locked", Wildcard::Form::star_then_literal, ".locked"},
        {"*_readme.txt", Wildcard::Form::star_then_literal, "_readme.txt"},
        {"*.[abc", Wildcard::Form::star_then_literal, ".[abc"},
        {"how_to_decrypt.html", Wildcard::Form::literal, "how_to_decrypt.html"},
        {"*", Wildcard::Form::anything, ""},
        {"***", Wildcard::Form::anything, ""},
        {"*.id-*", Wildcard::Form::general, ""},
        {"*.[ab]", Wildcard::Form::general, ""},
        {"*.x?", Wildcard::Form::general, ""},
        {"a*", Wildcard::Form::general, ""},
        {"*\xff", Wildcard::Form::general, ""},
    };
    for (const FormCase& c : cases) {
        Wildcard w(c.pattern);
        EXPECT_EQ(w.form(), c.form) << c.pattern;
        EXPECT_EQ(w.literal(), c.literal) << c.pattern;
    }
}

// A direct reading of the rules, recursive and without shortcuts, to check the compiled matcher.
std::u32string units(std::string_view s) {
    std::u32string out;
    // No increment here: decode_utf8 moves `pos` past what it read.
    for (std::size_t pos = 0; pos < s.size();) {
        std::size_t start = pos;
        char32_t cp = qv::decode_utf8(s, pos);
        // U+FFFD is ambiguous: either the name really holds it, as EF BF BD, or the decoder met a
        // bad byte. A bad byte is moved above U+10FFFF, the last code point, so \xff becomes
        // 0x1100FF and equals no real character. Without the unsigned cast a signed char would
        // give 0x10FFFF, a valid code point.
        if (cp == 0xfffd && s.substr(start, pos - start) != "\xef\xbf\xbd") cp = 0x110000 + static_cast<unsigned char>(s[start]);
        out.push_back(cp);
    }
    return out;
}

// True when the pattern from `pi` on matches the name from `ni` to its very end. Each call settles
// one pattern element and leaves the rest to the next call.
bool reference(const std::u32string& p, std::size_t pi, const std::u32string& n, std::size_t ni) {
    if (pi == p.size()) return ni == n.size();
    if (p[pi] == U'*') {
        // `k` may equal n.size(), so a star can also take all that is left or nothing at the end:
        // "a*" matches "a" through k = 1.
        for (std::size_t k = ni; k <= n.size(); ++k)
            if (reference(p, pi + 1, n, k)) return true;
        return false;
    }
    // Must follow the star branch, or "*" would fail on an empty name. Everything below needs one
    // character and reads n[ni].
    if (ni == n.size()) return false;
    if (p[pi] == U'?') return reference(p, pi + 1, n, ni + 1);
    if (p[pi] == U'[') {
        std::size_t j = pi + 1;
        bool neg = j < p.size() && p[j] == U'!';
        if (neg) ++j;
        std::size_t first = j;
        // A "]" in first place is stepped over as a member. In "[]a]" the search resumes at index
        // 2 and closes at 3; in "[]" it runs off the end, so the "[" is compared as itself.
        if (j < p.size() && p[j] == U']') ++j;
        while (j < p.size() && p[j] != U']') ++j;
        if (j < p.size()) {
            bool in = false;
            for (std::size_t k = first; k < j; ++k) {
                // A range needs its end before the closing bracket. In "[a-c-e]", j is 6: a-c is
                // taken at k = 1, then at k = 4 the test 6 < 6 fails, so "-" and "e" count as
                // single members.
                if (k + 2 < j && p[k + 1] == U'-') {
                    if (p[k] <= n[ni] && n[ni] <= p[k + 2]) in = true;
                    k += 2;
                } else if (p[k] == n[ni]) {
                    in = true;
                }
            }
            // Unequal flags mean success: found in a plain set, or not found in a "!" set.
            return in != neg && reference(p, j + 1, n, ni + 1);
        }
    }
    return p[pi] == n[ni] && reference(p, pi + 1, n, ni + 1);
}

TEST(Wildcard, AgreesWithDirectReadingOfTheRules) {
    // "*" is listed twice, so it comes up in one draw of eight. Ready-made sets sit beside loose
    // brackets, which yield unclosed and accidental sets.
    const std::vector<std::string> pattern_atoms = {"a", "b", ".", "/", "é", "*", "*", "?", "[", "]", "!", "-", "[a-c]", "[!b]", "[]a]", "\xff"};
    const std::vector<std::string> name_atoms = {"a", "b", "c", ".", "/", "é", "[", "]", "!", "-", "*", "?", "\xff"};
    // The fixed seed makes a failure repeatable with the same standard library; the distributions
    // may map the numbers differently in another.
    std::mt19937 rng(20240301);
    // `max_len` counts atoms, not characters, and a length of 0 gives the empty string. The short
    // limits keep the recursive matcher's backtracking affordable.
    auto pick = [&](const std::vector<std::string>& atoms, int max_len) {
        std::string s;
        int len = std::uniform_int_distribution<int>(0, max_len)(rng);
        for (int i = 0; i < len; ++i) s += atoms[std::uniform_int_distribution<std::size_t>(0, atoms.size() - 1)(rng)];
        return s;
    };
    int matched = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string pattern = pick(pattern_atoms, 6);
        std::string name = pick(name_atoms, 8);
        bool want = reference(units(pattern), 0, units(name), 0);
        matched += want;
        ASSERT_EQ(Wildcard(pattern).matches(name), want) << "pattern \"" << pattern << "\" name \"" << name << "\"";
    }
    EXPECT_GT(matched, 500);  // the table exercises matches, not only misses
}

}  // namespace

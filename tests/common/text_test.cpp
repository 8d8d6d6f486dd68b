/*
 * Checks the text helpers for lower case, trimming, UTF-8 validation, log escaping and secret
 * redaction, mostly with tables of inputs and expected outputs. The log tests also hold two
 * functions to each other: a text is log-safe exactly when log_safe_text leaves it as it is, and a
 * text once escaped or cut passes a second time unchanged. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include "quorvelmar/text.h"

namespace qv {
namespace {

TEST(Text, LowerCaseUsesTheFullUnicodeMapping) {
    struct Case { const char* in; const char* out; };
    // "İ" grows from one code point to two, an i and the combining dot U+0307, so the result can
    // have more characters than the input.
    for (const Case& c : {Case{"REPORT.DOCX", "report.docx"}, Case{"ÄÖÜ.ÉTÉ", "äöü.été"},
                          Case{"ΣΟΦΊΑ", "σοφία"}, Case{"İ", "i\xcc\x87"}, Case{"ЛОКЕР", "локер"},
                          Case{"", ""}}) {
        EXPECT_EQ(to_lower(c.in), c.out) << c.in;
    }
}

TEST(Text, LowerCaseKeepsInvalidBytesAsReplacementCharacters) {
    // The literals are split because B and b are hex digits and would be read as part of the
    // escape before them. EF BF BD is U+FFFD in UTF-8.
    EXPECT_EQ(to_lower("A\xff" "B"), "a\xef\xbf\xbd" "b");
}

TEST(Text, TrimRemovesUnicodeWhiteSpace) {
    EXPECT_EQ(trim("  \t*.lock\r\n"), "*.lock");
    // A no-break space and an ideographic space in front and an em space behind; the blank between
    // x and y stays.
    EXPECT_EQ(trim("\xc2\xa0\xe3\x80\x80x y\xe2\x80\x83"), "x y");
    EXPECT_EQ(trim(" \x1c\x1f "), "");
    EXPECT_EQ(trim("é"), "é");
}

TEST(Text, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8("plain é € 😀"));
    EXPECT_TRUE(is_valid_utf8("\xef\xbf\xbd"));
    // In order: an overlong form of "/", the surrogate U+D800, a value above U+10FFFF, a sequence
    // cut short and a continuation byte alone.
    for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

TEST(LogSafeText, ControlCharactersAreEscaped) {
    struct Case { std::string in, out; };
    // Newline and carriage return get a short escape, other controls \x and two hex digits. A
    // backslash already in the text is not doubled, so the escaping cannot be undone for certain.
    const Case cases[] = {
        {"plain é € 😀 \\n stays", "plain é € 😀 \\n stays"},
        {"a\nb\r\nc", "a\\nb\\r\\nc"},
        {std::string("nul\0tab\tesc\x1b del\x7f", 17), "nul\\x00tab\\x09esc\\x1b del\\x7f"},
        {"x&#10;2026-01-01 00:00:00,000 - MA - CRITICAL - FORGED LINE", "x&#10;2026-01-01 00:00:00,000 - MA - CRITICAL - FORGED LINE"},
        // A lead byte followed by a control is no character: the control is still escaped.
        {"\xc3\n\xe2\x82\r", "\xc3\\n\xe2\x82\\r"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(log_safe_text(c.in), c.out) << c.out;
        EXPECT_EQ(is_log_safe(c.in), c.in == c.out) << c.out;
        EXPECT_EQ(log_safe_text(c.out), c.out);
    }
}

TEST(LogSafeText, LongTextsAreCutWithTheirFullSize) {
    auto ends_cut = [](const std::string& s, std::size_t full) {
        return ends_with(s, " … [cut: " + std::to_string(full) + " bytes]");
    };
    EXPECT_EQ(log_safe_text(std::string(kMaxLogTextBytes, 'a')), std::string(kMaxLogTextBytes, 'a'));
    std::string euros = "x";
    for (int i = 0; i < 2000; ++i) euros += "€";  // a cut that must not split a character
    // The size in the cut mark is that of the input, before escaping. In the euro text the leading
    // x shifts the three-byte characters, which start at bytes 1, 4, 7 and so on.
    const std::string inputs[] = {std::string(kMaxLogTextBytes + 1, 'a'), std::string(10 << 20, '\n'),
                                  std::string(3000, 'a') + std::string(1000, '\x01'), std::string(5000, '\x01'), euros};
    for (const std::string& in : inputs) {
        std::string out = log_safe_text(in);
        EXPECT_LE(out.size(), kMaxLogTextBytes);
        // The cut has to use the room it has: at most 39 bytes may be left over.
        EXPECT_GT(out.size(), kMaxLogTextBytes - 40);
        EXPECT_TRUE(ends_cut(out, in.size())) << out.substr(out.size() - 40);
        EXPECT_TRUE(is_valid_utf8(out));
        EXPECT_EQ(out.find('\n'), std::string::npos);
        EXPECT_EQ(log_safe_text(out), out);
    }
    // Fits before escaping, not after: cut, never inside an escape.
    std::string out = log_safe_text(std::string(3000, 'a') + std::string(1000, '\x01'));
    std::string kept = out.substr(0, out.find(" … [cut"));
    // Each \x01 becomes four characters, so a remainder here would mean that the cut went through
    // an escape.
    EXPECT_EQ((kept.size() - 3000) % 4, 0u);
    EXPECT_TRUE(ends_with(kept, "\\x01"));
}

TEST(RedactSecret, PlainAndPercentEncodedForms) {
    const std::string token = "4242:TEST-TOKEN";
    struct Case { std::string in, out; };
    // Both cases of the hex digits in %3A match, and two tokens side by side give two masks, not
    // one.
    const Case cases[] = {
        {"GET /bot4242:TEST-TOKEN/sendMessage", "GET /bot***/sendMessage"},
        {"/bot4242%3ATEST-TOKEN/x and /bot4242%3aTEST-TOKEN/y", "/bot***/x and /bot***/y"},
        {"%34%32%34%32%3A%54%45%53%54%2D%54%4F%4B%45%4E", "***"},  // every byte encoded
        {"4242:TEST-TOKEN4242:TEST-TOKEN", "******"},
        {"4242:TEST-TOKE 4242%3ATEST 42%", "4242:TEST-TOKE 4242%3ATEST 42%"},  // partial forms are no token
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(redact_secret(c.in, token), c.out) << c.in;
    // An empty secret masks nothing. As a search text it would match at each position.
    EXPECT_EQ(redact_secret("4242:TEST-TOKEN", ""), "4242:TEST-TOKEN");
}

}  // namespace
}  // namespace qv

#include <gtest/gtest.h>

#include "quorvelmar/text.h"

namespace qv {
namespace {

TEST(Text, LowerCaseUsesTheFullUnicodeMapping) {
    struct Case { const char* in; const char* out; };
    for (const Case& c : {Case{"REPORT.DOCX", "report.docx"}, Case{"ÄÖÜ.ÉTÉ", "äöü.été"},
                          Case{"ΣΟΦΊΑ", "σοφία"}, Case{"İ", "i\xcc\x87"}, Case{"ЛОКЕР", "локер"},
                          Case{"", ""}}) {
        EXPECT_EQ(to_lower(c.in), c.out) << c.in;
    }
}

TEST(Text, LowerCaseKeepsInvalidBytesAsReplacementCharacters) {
    EXPECT_EQ(to_lower("A\xff" "B"), "a\xef\xbf\xbd" "b");
}

TEST(Text, TrimRemovesUnicodeWhiteSpace) {
    EXPECT_EQ(trim("  \t*.lock\r\n"), "*.lock");
    EXPECT_EQ(trim("\xc2\xa0\xe3\x80\x80x y\xe2\x80\x83"), "x y");
    EXPECT_EQ(trim(" \x1c\x1f "), "");
    EXPECT_EQ(trim("é"), "é");
}

TEST(Text, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8("plain é € 😀"));
    EXPECT_TRUE(is_valid_utf8("\xef\xbf\xbd"));
    for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

}  // namespace
}  // namespace qv

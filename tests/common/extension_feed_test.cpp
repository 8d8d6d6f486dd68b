/*
 * Checks how the text of an extension feed is turned into a list of entries, using literal strings
 * and, at the end, one demo feed read from the source tree. The order the feed goes through is
 * visible in the last test: the optional marker line is taken off first, then the parser skips
 * four header lines and normalises the rest. That order matters, because a marker left in place
 * would count as a header line and push the fourth header line in among the entries. Decoding a
 * body by its declared charset and naming suspicious header lines are checked on their own.
 */
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvelmar/extension_feed.h"
#include "quorvelmar/text.h"

namespace qv {
namespace {

using Lines = std::vector<std::string>;

// Copies the pieces into strings so that they can be compared with a Lines value.
Lines split(std::string_view text) {
    Lines out;
    for (std::string_view l : split_feed_lines(text)) out.emplace_back(l);
    return out;
}

// Ends with a break, so whatever a test appends begins at line five, the first one parsed for
// entries.
constexpr const char* kHeader = "header 1\nheader 2\nheader 3\nheader 4\n";

TEST(FeedLines, EveryLineBreakOfTheFormat) {
    struct Case {
        const char* name;
        std::string text;
        Lines lines;
    };
    // Literals are broken after a hex escape because the escape takes in every hex digit that
    // follows: "\x1c" "b" written as one would read as \x1cb.
    const std::vector<Case> cases = {
        {"LF", "a\nb", {"a", "b"}},
        {"CR", "a\rb", {"a", "b"}},
        {"CR LF is one break", "a\r\nb", {"a", "b"}},
        {"LF CR is two", "a\n\rb", {"a", "", "b"}},
        {"VT", "a\vb", {"a", "b"}},
        {"FF", "a\fb", {"a", "b"}},
        {"FS GS RS", "a\x1c" "b\x1d" "c\x1e" "d", {"a", "b", "c", "d"}},
        {"NEL", "a\xc2\x85" "b", {"a", "b"}},
        {"line separator", "a\xe2\x80\xa8" "b", {"a", "b"}},
        {"paragraph separator", "a\xe2\x80\xa9" "b", {"a", "b"}},
        {"US is not a break", "a\x1f" "b", {"a\x1f" "b"}},
        {"other three-byte characters are kept", "a\xe2\x80\xaa" "b\xe2\x82\xac", {"a\xe2\x80\xaa" "b\xe2\x82\xac"}},
        {"break at the end opens no line", "a\nb\n", {"a", "b"}},
        {"blank lines kept", "a\n\n\nb", {"a", "", "", "b"}},
        {"only a break", "\n", {""}},
        {"empty text", "", {}},
    };
    // The name is printed on failure, since the texts themselves hold control characters.
    for (const auto& c : cases) EXPECT_EQ(split(c.text), c.lines) << c.name;
}

TEST(FeedMarker, FirstLineTrimmedAndExactCase) {
    // The marker's line goes together with its CR LF, leaving h1 to h4 as the four header lines
    // and *.lock as line five.
    FeedContent forced = strip_force_update_marker(" \t##force-update##  \r\nh1\rh2\nh3\nh4\n*.lock\n");
    EXPECT_TRUE(forced.force_update);
    EXPECT_EQ(forced.content, "h1\nh2\nh3\nh4\n*.lock");  // rejoined with LF, no final break

    FeedContent only = strip_force_update_marker("##force-update##");
    EXPECT_TRUE(only.force_update);
    EXPECT_EQ(only.content, "");

    // In turn: wrong case, text before the marker, marker on the second line, text after it, and
    // no text at all.
    for (const char* text : {"##FORCE-UPDATE##\na", "# ##force-update##\na", "\n##force-update##\na",
                             "##force-update## now\na", ""}) {
        FeedContent plain = strip_force_update_marker(text);
        EXPECT_FALSE(plain.force_update) << text;
        EXPECT_EQ(plain.content, text);  // unchanged, not re-joined
    }
}

TEST(FeedEntries, LineExamplesAfterTheHeader) {
    struct Case {
        const char* line;
        Lines entries;
    };
    // The results fix the order of the steps: trim, drop comments, strip one "*." and drop what is
    // empty. "  *.   " trims to "*." and then to nothing, so it gives no entry, while "*. lock"
    // keeps its inner blank because nothing is trimmed after the prefix goes.
    const std::vector<Case> cases = {
        {"   *.LOCKY  ", {"locky"}},
        {"WNCRY", {"wncry"}},
        {".enc", {".enc"}},
        {"  # a comment *.lock", {}},
        {"#", {}},
        {"*.", {}},
        {"  *.   ", {}},
        {"*.*", {"*"}},
        {"*. lock", {" lock"}},
        {"*.*.lock", {"*.lock"}},  // the prefix goes once
        {"\xc3\x89T\xc3\x89", {"\xc3\xa9t\xc3\xa9"}},  // Unicode lower case
        {"\xe2\x80\x83" "crypt\xc2\xa0", {"crypt"}},  // Unicode white space trimmed
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_feed_entries(std::string(kHeader) + c.line), c.entries) << c.line;
}

// In the mixed case CR LF must count once: counted twice, it would add a blank header line and the
// fourth "h" would come out as an entry.
TEST(FeedEntries, HeaderLinesAreSkippedWhateverTheyHold) {
    // Four lines: no entries, even though they look like entries.
    EXPECT_TRUE(parse_feed_entries("*.a\n*.b\n*.c\n*.d").empty());
    // The final break opens no fifth line, so the result is the same as without it.
    EXPECT_TRUE(parse_feed_entries("*.a\n*.b\n*.c\n*.d\n").empty());
    EXPECT_TRUE(parse_feed_entries("").empty());
    // Exactly five lines, the last an entry.
    EXPECT_EQ(parse_feed_entries("*.a\n*.b\n*.c\n*.d\n*.e"), Lines{"e"});
    // Blank header lines count as header lines too.
    EXPECT_EQ(parse_feed_entries("\n\n\n\nx\n"), Lines{"x"});
    // Mixed line breaks still give four header lines.
    EXPECT_EQ(parse_feed_entries("h\r\nh\rh\xe2\x80\xa8h\x0b" "one\x0c" "two"), (Lines{"one", "two"}));
}

// A feed published without its four header lines loses its first entries: they are named.
TEST(FeedEntries, HeaderLinesThatLookLikeEntriesAreNamed) {
    // Named lines come back trimmed but keep their case and "*." prefix, unlike parsed entries.
    // Lines with white space inside, comments, blank lines and "version=3" are not named, nor is
    // the fifth line "*.zzz", which is already past the header.
    struct Case {
        const char* feed;
        Lines named;
    } const cases[] = {
        {"*.wncry\n*.locky\nCRYPT\n*readme*.txt\n*.zzz\n", {"*.wncry", "*.locky", "CRYPT", "*readme*.txt"}},
        {"# Ransomware extensions\nLast updated: 2024-03-01\nSource https://example.org/list\n\n*.lock\n", {}},
        {"Ransomware extensions\nversion=3\n#\n  *.enc  \n*.lock\n", {"*.enc"}},
        {"extensions\tlist\n\xe2\x80\x83\n*.a\xc2\xa0" "b\n\n", {}},  // blanks of any kind
        {"*.a", {"*.a"}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(entry_like_header_lines(c.feed), c.named) << c.feed;
}

// "B" and "*.b" both normalise to "b" and still stay separate entries; the blank line and the
// comment leave no gap.
TEST(FeedEntries, OrderAndRepeatsKept) {
    EXPECT_EQ(parse_feed_entries(std::string(kHeader) + "*.b\n\n# c\n*.a\nB\n*.b\n"), (Lines{"b", "a", "b", "b"}));
}

TEST(FeedBody, DecodedByTheDeclaredCharset) {
    EXPECT_EQ(decode_feed_body("caf\xe9", "text/plain; charset=ISO-8859-1"), "caf\xc3\xa9");
    // The charset is found without a space after the semicolon and with quotes around its value.
    EXPECT_EQ(decode_feed_body("caf\xe9", "text/plain;charset=\"latin1\""), "caf\xc3\xa9");
    // Byte 0x80 tells this charset from ISO-8859-1: here it is the euro sign, there a control
    // character.
    EXPECT_EQ(decode_feed_body("\x80", "text/plain; charset=windows-1252"), "\xe2\x82\xac");
    // UTF-16 with its byte-order mark.
    EXPECT_EQ(decode_feed_body(std::string("\xff\xfe" "a\0\n\0", 6), "text/plain; charset=utf-16"), "a\n");
    // Valid UTF-8 passes unchanged; no charset means UTF-8.
    EXPECT_EQ(decode_feed_body("\xe2\x82\xac lock", "text/plain"), "\xe2\x82\xac lock");
    EXPECT_EQ(decode_feed_body("\xe2\x82\xac", ""), "\xe2\x82\xac");
}

TEST(FeedBody, UndecodableBytesBecomeReplacementCharacters) {
    // U+FFFD in UTF-8. The last case expects one for each byte of the cut-off sequence E2 82, so
    // two in all.
    const std::string fffd = "\xef\xbf\xbd";
    EXPECT_EQ(decode_feed_body("a\xff" "b", "text/plain; charset=utf-8"), "a" + fffd + "b");
    EXPECT_EQ(decode_feed_body("a\xff" "b", ""), "a" + fffd + "b");
    // A charset that is not known falls back to UTF-8.
    EXPECT_EQ(decode_feed_body("a\xff" "b", "text/plain; charset=no-such-charset"), "a" + fffd + "b");
    // Bytes outside the declared charset.
    EXPECT_EQ(decode_feed_body("a\xe9", "text/plain; charset=us-ascii"), "a" + fffd);
    // A body with NUL bytes and a truncated sequence decodes without loss of the rest.
    EXPECT_EQ(decode_feed_body(std::string("x\0y\xe2\x82", 5), ""), std::string("x\0y", 3) + fffd + fffd);
}

TEST(FeedEntries, DemoFeedParses) {
    // Binary mode hands the file's line breaks to the splitter untouched on every platform.
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/demo/ransomware_feed.txt", std::ios::binary);
    ASSERT_TRUE(in) << "demo/ransomware_feed.txt";
    std::stringstream text;
    text << in.rdbuf();
    FeedContent feed = strip_force_update_marker(text.str());
    EXPECT_FALSE(feed.force_update);
    Lines entries = parse_feed_entries(feed.content);
    EXPECT_GE(entries.size(), 40u);
    EXPECT_EQ(entries.front(), "locky");
    // Both spellings become "ryk", so a count of two shows lower-casing and kept repeats on a real
    // file.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "ryk"), 2);  // "*.ryk" and "*.RYK"
    // The trim check holds for this file's lines, not for every feed: "*. lock" would give an
    // entry with a leading blank.
    for (const auto& e : entries) {
        EXPECT_FALSE(e.empty());
        EXPECT_NE(e.front(), '#');
        EXPECT_EQ(e, std::string(trim(e)));
    }
}

}  // namespace
}  // namespace qv

// The normal forms of catalogue patterns: typed by hand, written as wildcards, and from the feed.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvelmar/pattern_catalogue.h"

namespace qv {
namespace {

TEST(PatternNormalForm, ManualExtensions) {
    struct Case {
        const char* argument;
        const char* pattern;  // nullptr: refused
    };
    const std::vector<Case> cases = {
        {"LOCK", "*.lock"},     {".lock", "*.lock"},         {" *.Lock ", "*.lock"}, {"..lock", "*.lock"},
        {"file.lock", "*.file.lock"}, {"*lock", "*.*lock"},
        // Nothing left, or only wildcards: every name with an extension would match.
        {"", nullptr},          {"  ", nullptr},             {"*", nullptr},         {"*.*", nullptr},
        {".", nullptr},         {"?", nullptr},              {"*.?*", nullptr},      {" .*. ", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        if (c.pattern) {
            EXPECT_EQ(PatternCatalogue::manual_pattern(c.argument), c.pattern);
        } else {
            EXPECT_THROW(PatternCatalogue::manual_pattern(c.argument), InvalidPattern);
        }
    }
    // Removal takes the same form without the refusal, so a bad row stored earlier can go.
    EXPECT_EQ(PatternCatalogue::normal_form("*"), "*.*");
    EXPECT_EQ(PatternCatalogue::normal_form(""), "*.");
}

TEST(PatternNormalForm, WrittenWildcardsAreKeptLowerCased) {
    EXPECT_EQ(PatternCatalogue::written_pattern("*README_Decrypt*"), "*readme_decrypt*");
    EXPECT_EQ(PatternCatalogue::written_pattern("  how_to_recover.html "), "how_to_recover.html");
    EXPECT_EQ(PatternCatalogue::written_pattern("*.lock"), "*.lock");
    for (const char* all : {"", " ", "*", "**", "*.*", "?", "*?.", "."}) {
        SCOPED_TRACE(all);
        EXPECT_THROW(PatternCatalogue::written_pattern(all), InvalidPattern);
    }
}

TEST(PatternNormalForm, FeedEntries) {
    // Entries as parse_feed_entries leaves them: trimmed, lower-cased, one leading "*." removed.
    struct Case {
        const char* entry;
        const char* pattern;
        bool matches_every_name;
    };
    const std::vector<Case> cases = {
        {"lock", "*.lock", false},  {".lock", "*.lock", false}, {"..lock", "*.lock", false},
        {"*lock", "*lock", false},  {"*_readme.txt", "*_readme.txt", false},
        {"*", "*", true},           {"?", "*.?", true},         {".", "*.", true},
        {"*.*", "*.*", true},       {"..", "*.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        const std::string pattern = PatternCatalogue::feed_pattern(c.entry);
        EXPECT_EQ(pattern, c.pattern);
        EXPECT_EQ(PatternCatalogue::matches_every_name(pattern), c.matches_every_name);
    }
}

}  // namespace
}  // namespace qv

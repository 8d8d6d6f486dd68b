#include "quorvelmar/audit/match/pattern_index.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvelmar/audit/match/wildcard.h"

namespace {

using qv::audit::PatternIndex;
using qv::audit::CaseRule;

// The index's own rule, one pattern at a time.
bool wildcard_match(std::string_view pattern, std::string_view name) {
    return qv::audit::wildcard_match(pattern, name, CaseRule::folded);
}

bool any_matches(const PatternIndex::PatternSet& patterns, const std::string& name) {
    for (const std::string& p : patterns)
        if (wildcard_match(p, name)) return true;
    return false;
}

// Checks the index against the patterns compared one by one: the same verdict, and a reported
// pattern that is one of the set and matches.
void expect_agrees(const PatternIndex& index, const std::string& name) {
    std::optional<std::string_view> hit = index.find_match(name);
    ASSERT_EQ(hit.has_value(), any_matches(index.patterns(), name)) << "name \"" << name << "\"";
    if (hit) {
        EXPECT_TRUE(index.patterns().count(std::string(*hit))) << *hit;
        EXPECT_TRUE(wildcard_match(*hit, name)) << "reported \"" << *hit << "\" for \"" << name << "\"";
    }
}

TEST(PatternIndex, FindsEachKindOfPattern) {
    PatternIndex index({"*.locked", "*.tar.gz", "*_readme.txt", "how_to_decrypt.html", "*.id-*", "*.[0-9][0-9]",
                        "*.wncry", "*.Crypt", "*.[a-z]enc", "*.ärger", "*_ключ", "*.kk"});
    struct Case {
        const char* name;
        const char* pattern;  // nullptr: no match
    };
    const Case cases[] = {
        {"(v);/a/doc.locked", "*.locked"},
        {".locked", "*.locked"},
        {"(v);/a.locked/doc", nullptr},          // the dot of a folder is not the end of the name
        {"(v);/a/doc.locked.bak", nullptr},
        // Case does not matter, as on SMB: ASCII and Unicode simple case folding, both ways.
        {"(v);/a/doc.LOCKED", "*.locked"},
        {"(v);/dept/REPORT.DOCX.WNCRY", "*.wncry"},
        {"(v);/a/b.cRYPT", "*.Crypt"},
        {"(v);/a/b.Xenc", "*.[a-z]enc"},
        {"(v);/a/b.ÄRGER", "*.ärger"},
        {"(v);/a/b_КЛЮЧ", "*_ключ"},
        {"(v);/a/b.\u212Ak", "*.kk"},  // the Kelvin sign folds to "k"
        {"HOW_TO_DECRYPT.HTML", "how_to_decrypt.html"},
        {"(v);/a/doc.lockeḋ", nullptr},
        {"(v);/a/x.tar.gz", "*.tar.gz"},         // a suffix across two dots
        {"(v);/a/x.gz", nullptr},
        {"(v);/a/my_readme.txt", "*_readme.txt"},
        {"_readme.txt", "*_readme.txt"},
        {"(v);/a/readme.txt", nullptr},
        {"how_to_decrypt.html", "how_to_decrypt.html"},
        {"(v);/how_to_decrypt.html", nullptr},
        {"(v);/a/doc.id-1234.x", "*.id-*"},
        {"(v);/a/doc.42", "*.[0-9][0-9]"},
        {"(v);/a/doc.4a", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        std::optional<std::string_view> hit = index.find_match(c.name);
        if (c.pattern) {
            ASSERT_TRUE(hit) << c.name;
            EXPECT_EQ(*hit, c.pattern) << c.name;
        } else {
            EXPECT_FALSE(hit) << c.name << " -> " << *hit;
        }
    }
}

TEST(PatternIndex, StarAloneMatchesEverything) {
    PatternIndex index({"*", "*.locked"});
    ASSERT_TRUE(index.find_match("(v);/plain"));
    EXPECT_EQ(*index.find_match("(v);/plain"), "*");
    EXPECT_TRUE(index.find_match(""));
}

TEST(PatternIndex, EmptyIndexMatchesNothing) {
    PatternIndex index;
    EXPECT_TRUE(index.empty());
    EXPECT_FALSE(index.find_match("(v);/a/doc.locked"));
}

// Random patterns of every form and random names from one small alphabet, so that suffixes,
// dots and wildcards collide often.
TEST(PatternIndex, AgreesWithOneByOneMatchingOverRandomTables) {
    std::mt19937 rng(7);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const std::vector<std::string> atoms = {"a", "b", "c", ".", ".", "/", "é", "_", "[", "]", "-", "x", "A", "É", "C"};
    auto word = [&](int min_len, int max_len) {
        std::string s;
        for (int i = 0, n = uniform(min_len, max_len); i < n; ++i) s += atoms[static_cast<std::size_t>(uniform(0, static_cast<int>(atoms.size()) - 1))];
        return s;
    };
    const std::vector<std::string> wild = {"*", "?", "[a-c]", "[!b]", "[]a]", "[x"};

    std::size_t matched = 0, total = 0;
    for (int round = 0; round < 60; ++round) {
        PatternIndex::PatternSet patterns;
        for (int i = 0, n = uniform(1, 40); i < n; ++i) {
            switch (uniform(0, 5)) {
                case 0: case 1: patterns.insert(std::string("*.").append(word(1, 3))); break;      // the common form
                case 2: patterns.insert(std::string("*").append(word(1, 4))); break;               // any literal suffix
                case 3: patterns.insert(word(1, 4)); break;                     // a literal name
                case 4: {                                                       // other wildcards
                    std::string p;
                    for (int k = 0, m = uniform(1, 4); k < m; ++k) p += uniform(0, 1) ? word(0, 2) : wild[static_cast<std::size_t>(uniform(0, 5))];
                    patterns.insert(p);
                    break;
                }
                case 5: if (uniform(0, 9) == 0) patterns.insert("*"); break;
            }
        }
        PatternIndex index(patterns);
        ASSERT_EQ(index.size(), patterns.size());
        for (int i = 0; i < 400; ++i) {
            std::string name = word(0, 3) + (uniform(0, 1) ? std::string(".").append(word(1, 3)) : word(0, 2));
            expect_agrees(index, name);
            matched += index.find_match(name).has_value();
            ++total;
        }
    }
    // Both verdicts occur often enough for the comparison to mean something.
    EXPECT_GT(matched, total / 20);
    EXPECT_LT(matched, total - total / 20);
}

}  // namespace

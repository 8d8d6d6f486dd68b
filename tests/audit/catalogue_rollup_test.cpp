// The roll-up of catalogue matches: one finding per source and actor, critical from the threshold
// on, a bounded list of patterns and files, and a single match left as it was.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorvelmar/audit/rules/findings.h"

namespace {

using qv::Finding;
using qv::Instant;
using qv::Severity;
using qv::audit::rollup_catalogue_matches;

// In microseconds. match() stamps match i exactly i seconds later, so a group's first and last
// times follow from its lowest and highest index.
constexpr std::int64_t kStart = 1709640429LL * 1'000'000;

// One match as catalogue_match_finding makes it.
Finding match(const std::string& source, const std::string& actor, const std::string& pattern, int i) {
    Finding f;
    f.rule = "catalogue_match";
    f.severity = Severity::high;
    f.type = "ransomware";
    // substr(1) drops the leading star, so "*.locky" with i = 0 gives "/share/f000.locky". The
    // pattern must not be empty, or substr throws.
    const std::string file = fmt::format("/share/f{:03}{}", i, pattern.substr(1));
    f.reason = "Catalogue pattern " + pattern + ": " + file;
    f.source = source;
    f.actor = actor;
    f.volume = "vol1";
    f.files = {file};
    f.file_count = f.event_count = 1;
    f.first_event = f.last_event = Instant{kStart + i * 1'000'000LL};
    // The key of a lone match names its file, while a rolled-up finding is keyed by source and
    // actor.
    f.key = "catalogue_match:" + file;
    f.details.set("pattern", pattern);
    return f;
}

TEST(CatalogueRollup, OneFindingPerSourceAndActor) {
    std::vector<Finding> matches;
    // Indexes 0, 3, 6 and so on up to 36 take *.locky, the other 24 take *.wncry.
    for (int i = 0; i < 37; ++i) matches.push_back(match("svm1", "CORP\\eve", i % 3 ? "*.wncry" : "*.locky", i));
    // Bob's match lands among eve's, so grouping cannot rely on neighbours. The results come in
    // order of first appearance: eve at index 0, bob at 5, svm2 at 38.
    matches.insert(matches.begin() + 5, match("svm1", "CORP\\bob", "*.locky", 100));
    matches.push_back(match("svm2", "CORP\\eve", "*.locky", 200));
    matches.push_back(match("svm2", "CORP\\eve", "*.locky", 201));

    const std::vector<Finding> out = rollup_catalogue_matches(matches);
    ASSERT_EQ(out.size(), 3u);
    const Finding& eve = out[0];
    EXPECT_EQ(eve.reason, "37 files renamed to catalogue patterns by CORP\\eve: *.locky, *.wncry");
    EXPECT_EQ(eve.severity, Severity::critical);
    // The count covers the whole group even though the file list stops at its cap, which must
    // therefore be no higher than 37 here.
    EXPECT_EQ(eve.file_count, 37);
    EXPECT_EQ(eve.files.size(), Finding::kMaxFiles);
    EXPECT_EQ(eve.files.front(), "/share/f000.locky");
    EXPECT_EQ(eve.first_event, Instant{kStart});
    EXPECT_EQ(eve.last_event, Instant{kStart + 36'000'000});
    EXPECT_EQ(eve.key, "catalogue_match:svm1:CORP\\eve");
    EXPECT_EQ(eve.volume, "vol1");

    // A single match keeps its own words and key.
    EXPECT_EQ(out[1].reason, matches[5].reason);
    EXPECT_EQ(out[1].key, matches[5].key);
    EXPECT_EQ(out[1].severity, Severity::high);

    EXPECT_EQ(out[2].source, "svm2");
    EXPECT_EQ(out[2].reason, "2 files renamed to catalogue patterns by CORP\\eve: *.locky");
    EXPECT_EQ(out[2].severity, Severity::high);
}

TEST(CatalogueRollup, CriticalFromTheThresholdAndPatternsBounded) {
    struct Case {
        int files;
        int patterns;
        Severity severity;
        const char* named_end;
    };
    // Nine and ten files sit on either side of the threshold. With twelve patterns the first ten
    // are named and an ellipsis stands for *.p10 and *.p11. Sorted as text those two would come
    // before *.p2, so the expected ending also fixes the order of appearance.
    for (const Case& c : {Case{9, 1, Severity::high, ": *.p0"}, Case{10, 1, Severity::critical, ": *.p0"},
                          Case{12, 12, Severity::critical, "*.p8, *.p9, …"}}) {
        SCOPED_TRACE(c.files);
        std::vector<Finding> matches;
        for (int i = 0; i < c.files; ++i) matches.push_back(match("svm1", "", fmt::format("*.p{}", i % c.patterns), i));
        const auto out = rollup_catalogue_matches(matches);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].severity, c.severity);
        // rfind from position 0 can match only at the start, which makes this a prefix check. The
        // empty actor passed above becomes "an unknown actor".
        EXPECT_EQ(out[0].reason.rfind(fmt::format("{} files renamed to catalogue patterns by an unknown actor: ", c.files), 0), 0u)
            << out[0].reason;
        EXPECT_TRUE(out[0].reason.ends_with(c.named_end)) << out[0].reason;
    }
}

}  // namespace

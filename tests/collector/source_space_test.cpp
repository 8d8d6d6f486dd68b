// SpaceWatch over samples of a mount: the percent threshold, the last hour's growth, the critical
// floor, one report per change of state; and sample_space on a real file system.
#include "source_space.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qv::collector {
namespace {

constexpr std::uint64_t kGiB = 1024ULL * 1024 * 1024;
constexpr std::int64_t kMinute = 60LL * 1'000'000;
const Instant kT0{1709280000LL * 1'000'000};

SpaceSample at(std::int64_t minutes, double free_gib, double total_gib = 100) {
    SpaceSample s;
    s.at = Instant{kT0.micros + minutes * kMinute};
    s.free_bytes = static_cast<std::uint64_t>(free_gib * static_cast<double>(kGiB));
    s.total_bytes = static_cast<std::uint64_t>(total_gib * static_cast<double>(kGiB));
    s.free_files = 5000;
    return s;
}

TEST(SpaceWatch, ReportsEachChangeOfStateOnce) {
    SpaceWatch watch;
    EXPECT_FALSE(watch.observe("a", at(0, 50), 10));   // ok, as assumed
    EXPECT_FALSE(watch.observe("a", at(1, 50), 10));

    auto low = watch.observe("a", at(2, 9.5), 10);      // below 10 %
    ASSERT_TRUE(low);
    EXPECT_EQ(low->state, SpaceState::low);
    EXPECT_EQ(low->message,
              "💽 Source a: its mount is running out of room: 9.5 GiB free of 100.0 GiB (9.5 %), 5000 files free, "
              "below 10.0 %. ONTAP refuses client access when the audit destination is full: free space or remove "
              "rotated audit files (the collector never deletes them)");
    EXPECT_EQ(low->finding.rule, "source_space");
    EXPECT_EQ(low->finding.type, "health");
    EXPECT_EQ(low->finding.severity, Severity::medium);
    EXPECT_EQ(low->finding.source, "a");
    EXPECT_EQ(low->finding.key, "source_space:a");
    EXPECT_EQ(low->finding.details.get("free_bytes"), Value(static_cast<long long>(9.5 * kGiB)));
    EXPECT_FALSE(watch.observe("a", at(3, 9.4), 10)) << "still low: no second report";

    auto critical = watch.observe("a", at(4, 1.5), 10);
    ASSERT_TRUE(critical);
    EXPECT_EQ(critical->state, SpaceState::critical);
    EXPECT_EQ(critical->finding.severity, Severity::critical);
    EXPECT_NE(critical->message.find("🚨 Source a: its mount is running out of room: 1.5 GiB free"), std::string::npos);
    EXPECT_NE(critical->message.find("below 2.0 %"), std::string::npos) << critical->message;
    EXPECT_FALSE(watch.observe("a", at(5, 1.0), 10));

    // Room again (the growth of the last hour left aside: files were removed).
    auto ok = watch.observe("a", at(100, 60), 10);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->state, SpaceState::ok);
    EXPECT_EQ(ok->finding.severity, Severity::low);
    EXPECT_EQ(ok->message, "✅ Source a: its mount has room again: 60.0 GiB free of 100.0 GiB (60.0 %), 5000 files free");

    // Sources are judged apart, each by its own threshold; a first sample that is low is a change.
    auto other = watch.observe("b", at(100, 30), 50);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->state, SpaceState::low);
    EXPECT_FALSE(watch.observe("b", at(101, 30), 50)) << "same state";
}

TEST(SpaceWatch, TheLastHoursGrowthWarnsBeforeTheThreshold) {
    SpaceWatch watch;
    // 60 GiB free, 3 GiB used per 10 minutes = 18 GiB an hour: full in 3.3 h.
    EXPECT_FALSE(watch.observe("a", at(0, 60), 10));
    EXPECT_FALSE(watch.observe("a", at(5, 58.5), 10)) << "samples too close together to tell";
    auto low = watch.observe("a", at(10, 57), 10);
    ASSERT_TRUE(low);
    EXPECT_EQ(low->state, SpaceState::low);
    EXPECT_NE(low->message.find("(57.0 %)"), std::string::npos) << low->message;
    EXPECT_NE(low->message.find("full in about 3.2 h at the last hour's growth"), std::string::npos) << low->message;
    EXPECT_TRUE(low->finding.details.contains("hours_to_full"));

    // The growth stops: after an hour without it the samples no longer show any.
    for (int m = 20; m <= 60; m += 10) EXPECT_FALSE(watch.observe("a", at(m, 57), 10)) << m;
    auto ok = watch.observe("a", at(75, 57), 10);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->state, SpaceState::ok);

    // Slow growth (1 GiB a day on 57 GiB free) is no warning.
    SpaceWatch slow;
    for (int m = 0; m <= 60; m += 10) EXPECT_FALSE(slow.observe("a", at(m, 57 - m / 1440.0), 10));
}

TEST(SpaceWatch, ZeroPercentLeavesOnlyGrowthAndTheFloor) {
    SpaceWatch watch;
    EXPECT_FALSE(watch.observe("a", at(0, 3), 0));
    ASSERT_TRUE(watch.observe("a", at(1, 1.9), 0));  // critical below 2 % whatever the setting
    watch.keep_sources({"b"});
    auto again = watch.observe("a", at(2, 1.9), 0);  // forgotten: a fresh start
    ASSERT_TRUE(again);
    EXPECT_EQ(again->state, SpaceState::critical);
}

TEST(SpaceSample, OfARealFileSystem) {
    test::TempDir dir("qv-space");
    const auto s = sample_space(dir.path().string(), kT0);
    ASSERT_TRUE(s);
    EXPECT_GT(s->total_bytes, 0u);
    EXPECT_LE(s->free_bytes, s->total_bytes);
    EXPECT_GT(s->free_files, 0u);
    EXPECT_GE(s->free_percent(), 0.0);
    EXPECT_LE(s->free_percent(), 100.0);
    EXPECT_FALSE(sample_space((dir.path() / "missing" / "x").string(), kT0));
}

}  // namespace
}  // namespace qv::collector

// The baseline's store in PostgreSQL: what one collector learnt, another (or the same after a
// restart) judges by; a bucket is learnt once however many collectors close it.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "quorvelmar/audit/rules/baseline.h"
#include "quorvelmar/database.h"
#include "support/test_database.h"

namespace qv::audit {
namespace {

constexpr std::int64_t kDay0 = 1709510400LL * 1000000;  // 2024-03-04T00:00:00Z
constexpr std::int64_t kBucket = 600'000'000;

BaselineSettings defaults() {
    const Json empty = Json::object();
    return BaselineSettings::parse(&empty);
}

// `days` days of `per_bucket` changes in each of 30 daytime buckets.
void learn_history(BaselineRule& rule, const std::string& actor, int days, int per_bucket) {
    rule.set_learning(true);
    for (int d = 0; d < days; ++d)
        for (int b = 50; b < 80; ++b) {
            const std::int64_t start = kDay0 + d * 144 * kBucket + b * kBucket;
            for (int i = 0; i < per_bucket; ++i) rule.count(actor, Value("svm1"), start + i * 1'000'000LL, "/f");
            rule.close(start + kBucket);
        }
    rule.set_learning(false);
}

int findings_in_a_bucket(BaselineRule& rule, const std::string& actor, int day, int changes) {
    const std::int64_t start = kDay0 + day * 144 * kBucket + 60 * kBucket;
    int found = 0;
    for (int i = 0; i < changes; ++i)
        if (rule.count(actor, Value("svm1"), start + i * 100'000LL, "/f")) ++found;
    rule.close(start + kBucket);
    return found;
}

TEST(PgBaselineStore, WhatOneCollectorLearntAnotherJudgesBy) {
    test::TestDatabase tdb;
    QuorVelmarDB db_a(qv::DatabaseSettings::parse(tdb.config())), db_b(qv::DatabaseSettings::parse(tdb.config()));
    PgBaselineStore store_a(db_a.connection_provider()), store_b(db_b.connection_provider());
    {
        BaselineRule a(defaults(), store_a);
        learn_history(a, "CORP\\clerk", 5, 40);
        EXPECT_TRUE(a.take_errors().empty());
    }  // collector a stops; what it learnt stays
    EXPECT_EQ(tdb.count("velmar_actor_baselines"), 1);
    const auto profile = store_b.load("CORP\\clerk");
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->bucket_seconds, 600);
    EXPECT_GT(profile->weight, 120);  // 150 buckets, the older ones faded over 5 days
    EXPECT_LT(profile->weight, 150);
    EXPECT_EQ(baseline_quantile(*profile, 0.99), baseline_bin_top(baseline_bin(40)));

    // 300 changes: above 5 x p99 for this clerk, below the new-actor floor of 500.
    BaselineRule b(defaults(), store_b);
    EXPECT_EQ(findings_in_a_bucket(b, "CORP\\clerk", 6, 300), 1);
    EXPECT_EQ(findings_in_a_bucket(b, "CORP\\newcomer", 6, 300), 0);

    // Both collectors close the same bucket: it is learnt once.
    BaselineRule a2(defaults(), store_a);
    a2.set_learning(true);
    b.set_learning(true);
    const std::int64_t start = kDay0 + 7 * 144 * kBucket;
    for (BaselineRule* r : {&a2, &b}) {
        for (int i = 0; i < 10; ++i) r->count("CORP\\clerk", Value("svm1"), start + i, "/f");
        r->close(start + kBucket);
    }
    const auto after = store_a.load("CORP\\clerk");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->last_bucket.micros, start);
    EXPECT_LT(after->weight, profile->weight + 1.5);  // decayed, plus one bucket
}

TEST(PgBaselineStore, DismissalRaisesTheLevelOfTheFiredBucket) {
    test::TestDatabase tdb;
    QuorVelmarDB db(qv::DatabaseSettings::parse(tdb.config()));
    PgBaselineStore store(db.connection_provider());
    BaselineRule rule(defaults(), store);
    EXPECT_EQ(findings_in_a_bucket(rule, "CORP\\backup", 0, 2000), 1);  // a new actor past 500
    const Instant bucket{kDay0 + 60 * kBucket};
    {
        ConnectionLease lease = db.get_connection();
        PgBaselineStore::raise_level(*lease, "CORP\\backup", bucket, 501);
        lease->commit();
    }
    const auto p = store.load("CORP\\backup");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->fired_count, 2000);
    EXPECT_EQ(p->raised_level, 2500);
    EXPECT_EQ(p->weight, 0);  // the fired bucket was not learnt
    EXPECT_EQ(findings_in_a_bucket(rule, "CORP\\backup", 1, 2000), 0);
    EXPECT_EQ(findings_in_a_bucket(rule, "CORP\\backup", 2, 2600), 1);

    // Several actors in one read: those with a profile, as load reads them one by one.
    const auto many = store.load_many({"CORP\\backup", "CORP\\nobody", "CORP\\backup"});
    ASSERT_EQ(many.size(), 1u);
    const auto one = store.load("CORP\\backup");
    ASSERT_TRUE(one);
    EXPECT_EQ(many.at("CORP\\backup").bins, one->bins);
    EXPECT_EQ(many.at("CORP\\backup").raised_level, one->raised_level);
    EXPECT_EQ(many.at("CORP\\backup").first_seen.micros, one->first_seen.micros);

    // A store that cannot be reached: the floors judge, the failure is reported, nothing throws.
    db.close();
    BaselineRule offline(defaults(), store);
    EXPECT_EQ(findings_in_a_bucket(offline, "CORP\\x", 3, 600), 1);
    const auto errors = offline.take_errors();
    ASSERT_GE(errors.size(), 2u);
    EXPECT_NE(errors[0].find("Baseline of CORP\\x not read"), std::string::npos) << errors[0];
}

TEST(PgBaselineStore, ACloseOfManyActorsLearnsForEachAsAloneWouldBe) {
    test::TestDatabase tdb;
    QuorVelmarDB db(qv::DatabaseSettings::parse(tdb.config()));
    PgBaselineStore store(db.connection_provider());
    const double learning = 14 * 86400.0;
    const std::string odd = "CORP\\o'neil, \"{x}\"";  // quotes, a comma, braces and a backslash
    const std::vector<std::vector<ClosedBucket>> closes = {
        {{"a", Instant{kDay0}, 10, false}, {odd, Instant{kDay0}, 20, false}},
        {{odd, Instant{kDay0 + kBucket}, 30, false}, {"a", Instant{kDay0 + kBucket}, 5, false},
         {"c", Instant{kDay0 + kBucket}, 7, true}, {"a", Instant{kDay0}, 99, false}},  // a bucket learnt already
    };
    std::map<std::string, BaselineProfile> expected;
    for (const auto& close : closes) {
        store.learn(close, 600, learning);
        std::vector<ClosedBucket> ordered = close;
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const ClosedBucket& x, const ClosedBucket& y) { return x.start.micros < y.start.micros; });
        for (const ClosedBucket& b : ordered) learn_bucket(expected[b.actor], b.start, 600, b.count, learning, b.fired);
    }
    EXPECT_EQ(tdb.count("velmar_actor_baselines"), 3);
    for (const auto& [actor, want] : expected) {
        SCOPED_TRACE(actor);
        const auto got = store.load(actor);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->bucket_seconds, want.bucket_seconds);
        for (std::size_t i = 0; i < kBaselineBins; ++i) EXPECT_DOUBLE_EQ(got->bins[i], want.bins[i]) << i;
        EXPECT_DOUBLE_EQ(got->weight, want.weight);
        EXPECT_EQ(got->first_seen.micros, want.first_seen.micros);
        EXPECT_EQ(got->last_bucket.micros, want.last_bucket.micros);
        EXPECT_EQ(got->fired_bucket.micros, want.fired_bucket.micros);
        EXPECT_EQ(got->fired_count, want.fired_count);
    }
}

}  // namespace
}  // namespace qv::audit

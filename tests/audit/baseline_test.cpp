#include "quorvelmar/audit/rules/baseline.h"

#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unordered_map>

#include "quorvelmar/audit/events/event_values.h"
#include "quorvelmar/audit/rules/behaviour_rules.h"

namespace qv::audit {
namespace {

// 2024-03-04T00:00:00Z, a Monday.
constexpr std::int64_t kDay0 = 1709510400LL * 1000000;
constexpr std::int64_t kMinute = 60'000'000;
constexpr std::int64_t kDay = 1440 * kMinute;

// The store behind the seam, in memory, doing what the PostgreSQL store does with each row.
class MemoryStore : public BaselineStore {
public:
    std::unordered_map<std::string, BaselineProfile> load_many(const std::vector<std::string>& actors) override {
        ++many_loads;
        std::unordered_map<std::string, BaselineProfile> out;
        for (const std::string& a : actors)
            if (auto it = rows.find(a); it != rows.end()) out.emplace(a, it->second);
        return out;
    }
    std::optional<BaselineProfile> load(const std::string& actor) override {
        ++loads;
        auto it = rows.find(actor);
        if (it == rows.end()) return std::nullopt;
        return it->second;
    }
    void learn(const std::vector<ClosedBucket>& buckets, std::int64_t bucket_seconds, double learning_seconds) override {
        ++writes;
        for (const ClosedBucket& b : buckets)
            learn_bucket(rows[b.actor], b.start, bucket_seconds, b.count, learning_seconds, b.fired);
    }
    void raise_level(const std::string& actor, Instant bucket_start, std::int64_t count) override {
        qv::audit::raise_level(rows[actor], bucket_start, count);
    }
    std::map<std::string, BaselineProfile> rows;
    int loads = 0, writes = 0, many_loads = 0;
};

TEST(BaselineHistogram, BinsQuantilesAndDecay) {
    for (std::int64_t n : {1, 2, 3, 10, 99, 100, 101, 5000, 1000000}) {
        const std::size_t bin = baseline_bin(n);
        EXPECT_GE(baseline_bin_top(bin), n) << n;
        if (bin > 0) {
            EXPECT_LT(baseline_bin_top(bin - 1), n) << n;
        }
        EXPECT_LE(static_cast<double>(baseline_bin_top(bin)), n * kBinBase + 1) << n;
    }
    BaselineProfile p;
    const std::int64_t bucket = 600;
    const double forever = 1e15;  // no decay
    for (int i = 0; i < 100; ++i) learn_bucket(p, Instant{kDay0 + i * 600'000'000LL}, bucket, i < 99 ? 10 : 1000, forever);
    EXPECT_EQ(p.first_seen.micros, kDay0);
    EXPECT_NEAR(p.weight, 100, 0.1);
    EXPECT_EQ(baseline_quantile(p, 0.5), baseline_bin_top(baseline_bin(10)));
    EXPECT_EQ(baseline_quantile(p, 0.99), baseline_bin_top(baseline_bin(10)));  // one bucket in a hundred
    EXPECT_EQ(baseline_quantile(p, 1.0), baseline_bin_top(baseline_bin(1000)));
    // A bucket read again, or learnt by another collector, counts once.
    const BaselineProfile before = p;
    learn_bucket(p, p.last_bucket, bucket, 50, forever);
    EXPECT_EQ(p.weight, before.weight);
    // Old buckets fade: 28 days later one new bucket weighs more than e^-2 of the old ones.
    learn_bucket(p, Instant{p.last_bucket.micros + 28 * kDay}, bucket, 10, 14 * 86400.0);
    EXPECT_NEAR(p.weight, 100 * std::exp(-2.0) + 1, 0.05);
    // Another bucket size starts again, keeping a raised level.
    p.raised_level = 70;
    learn_bucket(p, Instant{p.last_bucket.micros + kDay}, 300, 5, 14 * 86400.0);
    EXPECT_EQ(p.weight, 1);
    EXPECT_EQ(p.raised_level, 70);
    // A fired bucket is remembered, not learnt; dismissing it raises the level to its whole count.
    learn_bucket(p, Instant{p.last_bucket.micros + kDay}, 300, 900, 14 * 86400.0, true);
    EXPECT_EQ(p.weight, 1);
    raise_level(p, p.fired_bucket, 120);
    EXPECT_EQ(p.raised_level, 1125);
    raise_level(p, Instant{1}, 120);
    EXPECT_EQ(p.raised_level, 1125);
}

TEST(BaselineSettings, DefaultsAndErrors) {
    EXPECT_FALSE(BaselineSettings::parse(nullptr).enabled);
    const Json empty = Json::object();
    const BaselineSettings s = BaselineSettings::parse(&empty);
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.bucket_minutes, 10);
    EXPECT_EQ(s.learning_days, 14);
    EXPECT_EQ(s.factor, 5);
    EXPECT_EQ(s.floor, 100);
    EXPECT_EQ(s.new_actor_floor, 500);
    EXPECT_EQ(s.min_history_days, 3);
    for (const char* text : {R"({"factor": "5"})", R"({"bucket_minutes": 0})", R"({"bucket_minutes": 2.5})",
                             R"({"floor": 0})", R"({"new_actor_floor": 1.5})", R"({"enabled": 1})", R"([])"}) {
        const Json j = parse_json(text);
        EXPECT_THROW(BaselineSettings::parse(&j), std::invalid_argument) << text;
    }
    const Json behaviour = parse_json(R"({"baseline": {"factor": 3}})");
    const BehaviourSettings b = BehaviourSettings::parse(&behaviour);
    EXPECT_TRUE(b.baseline.enabled);
    EXPECT_EQ(b.baseline.factor, 3);
    EXPECT_EQ(b.summary(), "baseline");
}

BaselineSettings defaults() {
    const Json empty = Json::object();
    return BaselineSettings::parse(&empty);
}

// ---- A generated office ----------------------------------------------------------------------

// Changes per 10-minute bucket of one actor on one day: office workers in working hours with the
// odd busy bucket, a backup account at night, an indexer all day, a sync account with hourly bursts.
struct Office {
    static constexpr int kUsers = 200;
    std::vector<std::string> actors;
    Office() {
        for (int u = 0; u < kUsers; ++u) actors.push_back(fmt::format("CORP\\user{:03}", u));
        actors.insert(actors.end(), {"CORP\\svc_backup", "CORP\\svc_index", "CORP\\svc_sync"});
    }
    // The changes of `actor` in bucket `b` (0..143) of `day`.
    static std::int64_t changes(std::size_t actor, int day, int b, std::uint64_t seed = 1) {
        std::mt19937_64 rnd(seed * 1000003 + actor * 7919 + static_cast<std::uint64_t>(day) * 104729 +
                            static_cast<std::uint64_t>(b));
        std::uniform_real_distribution<double> u(0, 1);
        const bool weekend = day % 7 >= 5;
        if (actor < kUsers) {
            if (weekend || b < 48 || b >= 108) return 0;  // 08:00-18:00
            const double r = u(rnd);
            if (r < 0.4) return 0;
            if (r < 0.97) return 1 + static_cast<std::int64_t>(u(rnd) * 15);
            return 20 + static_cast<std::int64_t>(u(rnd) * 40);  // a folder saved, a batch of scans
        }
        if (actor == kUsers) return b >= 6 && b < 18 ? 7000 + static_cast<std::int64_t>(u(rnd) * 2000) : 0;
        if (actor == kUsers + 1) return 50 + static_cast<std::int64_t>(u(rnd) * 100);
        return b % 6 == 0 ? 1000 + static_cast<std::int64_t>(u(rnd) * 2000) : static_cast<std::int64_t>(u(rnd) * 5);
    }
};

// Feeds day `day` of the office, each bucket's changes spread over its 10 minutes, and returns the
// findings. `extra` adds an attacker's changes at given instants.
std::vector<ThreatRecord> run_day(BaselineRule& rule, const Office& office, int day,
                                  const std::vector<std::pair<std::int64_t, std::string>>& extra = {}) {
    std::vector<ThreatRecord> out;
    std::size_t next_extra = 0;
    const Value source("svm1");
    for (int b = 0; b < 144; ++b) {
        const std::int64_t start = kDay0 + day * kDay + b * 10 * kMinute;
        for (std::size_t a = 0; a < office.actors.size(); ++a) {
            const std::int64_t n = Office::changes(a, day, b);
            for (std::int64_t i = 0; i < n; ++i)
                if (auto f = rule.count(office.actors[a], source, start + i * (10 * kMinute) / n, "/share/f"))
                    out.push_back(std::move(*f));
        }
        for (; next_extra < extra.size() && extra[next_extra].first < start + 10 * kMinute; ++next_extra)
            if (auto f = rule.count(extra[next_extra].second, source, extra[next_extra].first, "/share/x"))
                out.push_back(std::move(*f));
        rule.close(start + 10 * kMinute);
    }
    return out;
}

TEST(BaselineRule, LearnsAnOfficeAndFindsItsAttacker) {
    MemoryStore store;
    const Office office;
    BaselineRule rule(defaults(), store);
    // A learning period of 14 days: every bucket is learnt, findings or not.
    rule.set_learning(true);
    std::size_t learning_findings = 0;
    for (int day = 0; day < 14; ++day) learning_findings += run_day(rule, office, day).size();
    rule.set_learning(false);
    // Before min_history_days only the new-actor floor applies: the backup and sync accounts pass it.
    EXPECT_GT(learning_findings, 0u);
    ASSERT_EQ(store.rows.size(), office.actors.size());
    // Bounded: one row per actor whatever the events, at most one write per bucket.
    EXPECT_LE(store.writes, 14 * 144);

    // A normal day: nothing.
    const auto normal = run_day(rule, office, 14);
    EXPECT_TRUE(normal.empty()) << normal.size() << " findings, first: "
                                << (normal.empty() ? std::string() : to_display_string(normal[0].get("detection_reason")));

    // user017 starts encrypting at 10:03:00 on day 15, 20 changes a second for 5 minutes.
    const std::int64_t attack = kDay0 + 15 * kDay + 603 * kMinute;
    std::vector<std::pair<std::int64_t, std::string>> extra;
    for (int i = 0; i < 6000; ++i) extra.emplace_back(attack + i * 50'000LL, "CORP\\user017");
    const auto day15 = run_day(rule, office, 15, extra);
    ASSERT_EQ(day15.size(), 1u);
    const ThreatRecord& f = day15[0];
    EXPECT_EQ(f.get("detection_rule"), Value("baseline"));
    EXPECT_EQ(f.get("threat_type"), Value("ransomware"));
    EXPECT_EQ(f.get("severity"), Value("high"));
    EXPECT_EQ(f.get("affected_users"), Value(List{"CORP\\user017"}));
    const Map& raw = f.get("raw_detection_data").as_map();
    const std::int64_t threshold = raw.get("threshold").as_int();
    EXPECT_EQ(threshold, std::max<std::int64_t>(100, 5 * raw.get("p99").as_int()));
    EXPECT_EQ(raw.get("count").as_int(), threshold + 1);
    EXPECT_GT(raw.get("history_days").as_real(), 14);
    // Found within one bucket of the start: the threshold is crossed after (threshold + 1 - usual) changes.
    const std::int64_t found_at = parse_iso_timestamp(raw.get("last_event_time").as_text())->micros;
    EXPECT_LE(found_at - attack, 10 * kMinute);

    // Dismissed: the level rises to that bucket's whole count, and the same bucket again is no finding.
    store.raise_level("CORP\\user017", *parse_iso_timestamp(raw.get("bucket_start").as_text()), raw.get("count").as_int());
    EXPECT_GE(store.rows["CORP\\user017"].raised_level, 3000);
    const auto again = run_day(rule, office, 16, [&] {
        auto e = extra;
        for (auto& [t, actor] : e) t += kDay;
        return e;
    }());
    EXPECT_TRUE(again.empty());
}

TEST(BaselineRule, FloorsForNewActorsAndOneReadPerBucket) {
    MemoryStore store;
    BaselineRule rule(defaults(), store);
    const Value source("svm1");
    int found = 0;
    for (int i = 0; i < 1200; ++i)
        if (rule.count("newcomer", source, kDay0 + i * 100'000LL, "/f")) ++found;  // 2 minutes, one bucket
    EXPECT_EQ(found, 1);
    EXPECT_EQ(store.loads, 1);
    rule.close(kDay0 + 10 * kMinute);
    // The bucket that raised a finding is not learnt ...
    EXPECT_EQ(store.rows["newcomer"].weight, 0);
    EXPECT_EQ(store.rows["newcomer"].fired_count, 1200);
    // ... unless learning is on.
    rule.set_learning(true);
    for (int i = 0; i < 600; ++i) rule.count("newcomer", source, kDay0 + 10 * kMinute + i * 100'000LL, "/f");
    rule.close(kDay0 + 20 * kMinute);
    EXPECT_EQ(store.rows["newcomer"].weight, 1);
    EXPECT_EQ(rule.held_actors(), 0u);

    // A young actor (under min_history_days) is judged by the new-actor floor.
    rule.set_learning(false);
    int young = 0;
    for (int i = 0; i < 400; ++i)
        if (rule.count("newcomer", source, kDay0 + kDay + i * 100'000LL, "/f")) ++young;
    EXPECT_EQ(young, 0);
}

TEST(BaselineRule, APrefetchReadsANewBucketsActorsAtOnceAndJudgesAsReadsOneByOne) {
    MemoryStore store;
    {
        BaselineRule learner(defaults(), store);
        learner.set_learning(true);
        for (int d = 0; d < 5; ++d)
            for (int b = 0; b < 30; ++b) {
                const std::int64_t start = kDay0 + d * kDay + b * 10 * kMinute;
                for (int i = 0; i < 20; ++i) learner.count("clerk", Value("svm1"), start + i * 1'000'000LL, "/f");
                learner.close(start + 10 * kMinute);
            }
    }
    // 300 changes: above 5 x the clerk's p99, below the new-actor floor; the same verdicts with
    // and without the prefetch, the prefetch in one read.
    const std::int64_t start = kDay0 + 6 * kDay;
    for (bool prefetch : {false, true}) {
        SCOPED_TRACE(prefetch);
        BaselineRule rule(defaults(), store);
        const int loads = store.loads, many = store.many_loads;
        if (prefetch) rule.prefetch({"clerk", "newcomer", "clerk"}, start);
        int clerk = 0, newcomer = 0;
        for (int i = 0; i < 300; ++i) {
            clerk += rule.count("clerk", Value("svm1"), start + i * 1'000'000LL, "/f").has_value();
            newcomer += rule.count("newcomer", Value("svm1"), start + i * 1'000'000LL, "/f").has_value();
        }
        EXPECT_EQ(clerk, 1);
        EXPECT_EQ(newcomer, 0);
        EXPECT_EQ(store.loads - loads, prefetch ? 0 : 2);
        EXPECT_EQ(store.many_loads - many, prefetch ? 1 : 0);
        // The actors' buckets are open now: a prefetch for them reads nothing.
        rule.prefetch({"clerk", "newcomer"}, start + 5 * kMinute);
        EXPECT_EQ(store.many_loads - many, prefetch ? 1 : 0);
    }
}

// ---- Through the behaviour rules -----------------------------------------------------------

TEST(BaselineRule, CountsTheChangesTheBehaviourRulesSee) {
    MemoryStore store;
    const Json section = parse_json(R"({"baseline": {"new_actor_floor": 5}})");
    BehaviourRules rules(BehaviourSettings::parse(&section), &store);
    ASSERT_TRUE(rules.has_baseline());
    auto record = [](double at, const char* action, const char* path, Value mask = nullptr) {
        AuditEventRecord r;
        for (std::string_view f : kEventFields) r.push_back(MapKey(f), Value());
        r.set("time_created", Instant{kDay0 + static_cast<std::int64_t>(at * 1e6)});
        r.set("username", "eve");
        r.set("domain_name", "CORP");
        r.set("source_system", "svm1");
        r.set("action_type", action);
        r.set("file_path", path);
        r.set("access_mask", mask);
        return r;
    };
    std::vector<AuditEventRecord> events;
    for (int i = 0; i < 5; ++i) {
        events.push_back(record(i, "file_open", fmt::format("/new{}", i).c_str(), "6"));  // created, then written:
        events.push_back(record(i + 0.5, "file_access", fmt::format("/new{}", i).c_str(), "2"));  // no change
        events.push_back(record(i + 0.7, "file_access", "/r", "1"));                   // a read
    }
    EXPECT_TRUE(rules.evaluate(events).empty());
    std::vector<AuditEventRecord> changes = {record(10, "file_access", "/old1", "2"), record(11, "file_rename", "/a"),
                                             record(12, "file_delete", "/b"), record(13, "file_access", "/old2", "2"),
                                             record(14, "file_access", "/old3", "2"), record(15, "file_delete", "/c")};
    const auto findings = rules.evaluate(changes);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].get("detection_rule"), Value("baseline"));
    EXPECT_EQ(findings[0].get("detection_reason"),
              Value("6 changes by CORP\\eve in 10 min, above its level of 5 (no history)"));
    // Without a store the rule is off.
    EXPECT_FALSE(BehaviourRules(BehaviourSettings::parse(&section)).has_baseline());
    EXPECT_FALSE(BehaviourRules(BehaviourSettings::parse(&section)).enabled());
}

TEST(BaselineRule, ASourcesCheckpointTakesBackWhatThatSourceCountedOnly) {
    // Batches of two sources in flight at once: svm1's fails after svm2's was judged, and is read
    // again. The actor's bucket spans both sources: svm1's changes count once, svm2's stay.
    MemoryStore store;
    const Json section = parse_json(R"({"baseline": {"new_actor_floor": 5}})");
    BehaviourRules rules(BehaviourSettings::parse(&section), &store);
    auto changes = [](const char* source, int first, int n) {
        std::vector<AuditEventRecord> out;
        for (int i = first; i < first + n; ++i) {
            AuditEventRecord r;
            for (std::string_view f : kEventFields) r.push_back(MapKey(f), Value());
            r.set("time_created", Instant{kDay0 + i * 1'000'000LL});
            r.set("username", "eve");
            r.set("domain_name", "CORP");
            r.set("source_system", source);
            r.set("action_type", "file_delete");
            r.set("file_path", fmt::format("/{}/f{}", source, i));
            out.push_back(std::move(r));
        }
        return out;
    };
    EXPECT_TRUE(rules.evaluate(changes("svm1", 0, 3)).empty());
    auto before = rules.checkpoint("svm1");
    const auto failed = changes("svm1", 3, 3);
    EXPECT_EQ(rules.evaluate(failed).size(), 1u);  // 6 changes, above 5
    EXPECT_TRUE(rules.evaluate(changes("svm2", 10, 1)).empty());  // raised already
    rules.restore(std::move(before));
    // 3 of svm1 and 1 of svm2: svm1's batch read again passes the level at its second change.
    const auto again = rules.evaluate(failed);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(to_display_string(again[0].get("detection_reason")),
              "6 changes by CORP\\eve in 10 min, above its level of 5 (no history)");
    EXPECT_TRUE(rules.evaluate(changes("svm2", 11, 1)).empty());

    // A source that had counted nothing before its checkpoint: all of its part goes.
    auto none = rules.checkpoint("svm3");
    EXPECT_TRUE(rules.evaluate(changes("svm3", 20, 2)).empty());
    rules.restore(std::move(none));
    EXPECT_TRUE(rules.evaluate(changes("svm1", 30, 1)).empty());
    EXPECT_EQ(rules.TEST_baseline("CORP\\eve")->windows().open.at("CORP\\eve").count, 3 + 3 + 1 + 1 + 1);
}

}  // namespace
}  // namespace qv::audit

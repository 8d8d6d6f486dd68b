/*
 * Suppressions drop findings a user has accepted, and a learning period marks findings of the
 * counting rules without dropping them. Suppression matching is first checked alone through
 * suppresses, then through DetectionPolicy::apply, which edits the batch in place and returns how
 * many findings it removed. Learning settings are read from JSON and given to the policy, which
 * also needs the first start before a number of days can have an end. The current time is an
 * argument of learning and apply, so the results do not depend on the clock.
 */
#include "quorvelmar/audit/rules/detection_policy.h"

#include <gtest/gtest.h>

#include "quorvelmar/time_format.h"

namespace qv::audit {
namespace {

// The LL suffix keeps the product in 64 bits: 86,400,000,000 microseconds do not fit a 32-bit int.
constexpr std::int64_t kDay = 86400LL * 1000000;
const Instant kStart{1709510400LL * 1000000};  // 2024-03-04T00:00:00Z

// Severity starts as high in every record built here, so a later check can tell whether apply
// changed it. The actor is stored as a list of one.
ThreatRecord finding(const char* rule, const char* actor, List files, Map raw = {}) {
    ThreatRecord f;
    f.push_back("threat_type", "ransomware");
    f.push_back("severity", "high");
    f.push_back("detection_rule", rule);
    f.push_back("affected_files", std::move(files));
    f.push_back("affected_users", List{Value(actor)});
    f.push_back("raw_detection_data", std::move(raw));
    return f;
}

// The scope is plain text, which lets the table below pass one that the policy does not know.
Suppression suppression(const char* rule, const char* scope, const char* value) {
    Suppression s;
    s.rule = rule;
    s.scope = scope;
    s.value = value;
    return s;
}

TEST(DetectionPolicy, SuppressionsCoverTheirRuleAndScopeOnly) {
    const ThreatRecord storm = finding("extension_storm", "CORP\\eve", {"/hr/a.docx.zzqx", "/hr/b.docx.zzqx"},
                                       Map{{"extension", "zzqx"}});
    const ThreatRecord mass = finding("mass_change", "CORP\\svc_backup", {"/backup/x.bak", "/backup/y.BAK"});
    struct Case {
        const char* name;
        Suppression s;
        // A reference, so storm and mass must outlive the table.
        const ThreatRecord& f;
        bool covers;
    };
    // Rule and scope must both match. Extensions compare without regard to case: ZZQX covers zzqx.
    // The mass record carries no extension in its raw data, so the answer for bak has to come from
    // its paths, x.bak and y.BAK. An empty value or an unknown scope covers nothing here.
    const Case cases[] = {
        {"actor", suppression("extension_storm", "actor", "CORP\\eve"), storm, true},
        {"another actor", suppression("extension_storm", "actor", "CORP\\bob"), storm, false},
        {"another rule", suppression("mass_change", "actor", "CORP\\eve"), storm, false},
        {"extension of the finding", suppression("extension_storm", "extension", "ZZQX"), storm, true},
        {"extension of every file", suppression("mass_change", "extension", "bak"), mass, true},
        {"extension of some files", suppression("mass_change", "extension", "docx"), storm, false},
        {"path prefix of every file", suppression("mass_change", "path-prefix", "/backup/"), mass, true},
        {"path prefix of no file", suppression("extension_storm", "path-prefix", "/backup/"), storm, false},
        {"empty actor", suppression("extension_storm", "actor", ""), storm, false},
        {"unknown scope", suppression("extension_storm", "user", "CORP\\eve"), storm, false},
    };
    for (const Case& c : cases) EXPECT_EQ(suppresses(c.s, c.f), c.covers) << c.name;

    DetectionPolicy policy;
    policy.set_suppressions({suppression("mass_change", "actor", "CORP\\svc_backup")});
    std::vector<ThreatRecord> batch = {storm, mass, mass};
    // Both equal mass findings go, so a suppression is not used up by its first hit.
    EXPECT_EQ(policy.apply(batch, kStart), 2u);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].get("detection_rule"), Value("extension_storm"));
}

TEST(DetectionPolicy, LearningMarksTheCountingRulesUntilItsEnd) {
    EXPECT_FALSE(LearningSettings::from_config(parse_json(R"({"threat_detection": {}})")).any());
    const LearningSettings days =
        LearningSettings::from_config(parse_json(R"({"threat_detection": {"learning_days": 14}})"));
    EXPECT_EQ(days.end(kStart)->micros, kStart.micros + 14 * kDay);
    EXPECT_FALSE(days.end(std::nullopt));  // no first start known: no learning yet
    const LearningSettings until = LearningSettings::from_config(
        parse_json(R"({"threat_detection": {"learning_days": 14, "learning_until": "2024-03-06"}})"));
    // The explicit date wins over the 14 days. A date without a time includes that day, so
    // 2024-03-06 ends at midnight on 2024-03-07, three days after the start.
    EXPECT_EQ(until.end(kStart)->micros, kStart.micros + 3 * kDay);  // through that day
    // A full timestamp is taken as the exact end, and it needs no first start.
    EXPECT_EQ(LearningSettings::from_config(
                  parse_json(R"({"threat_detection": {"learning_until": "2024-03-05T12:00:00Z"}})"))
                  .end(std::nullopt)
                  ->micros,
              kStart.micros + kDay + kDay / 2);
    // A setting of the wrong type, a negative count or an unreadable date throws instead of
    // quietly leaving learning off.
    for (const char* bad : {R"({"threat_detection": {"learning_days": "14"}})",
                            R"({"threat_detection": {"learning_days": -1}})",
                            R"({"threat_detection": {"learning_until": "next week"}})",
                            R"({"threat_detection": {"learning_until": 20240306}})"})
        EXPECT_THROW(LearningSettings::from_config(parse_json(bad)), std::invalid_argument) << bad;

    DetectionPolicy policy(days);
    // Must come before learning and apply: the 14 days count from this instant, and without it
    // there is no end.
    policy.set_first_start(kStart);
    std::vector<ThreatRecord> batch = {finding("mass_change", "CORP\\eve", {"/a"}, Map{{"count", 300}}),
                                       finding("baseline", "CORP\\eve", {"/a"}, Map{{"count", 600}}),
                                       finding("canary_files", "CORP\\eve", {"/a"}, Map{{"pattern", "*"}}),
                                       finding("catalogue_match", "CORP\\eve", {"/a"}, Map{})};
    EXPECT_TRUE(policy.learning(Instant{kStart.micros + 13 * kDay}));
    policy.apply(batch, Instant{kStart.micros + 13 * kDay});
    EXPECT_TRUE(is_learning_finding(batch[0]));
    EXPECT_EQ(batch[0].get("severity"), Value("high"));  // stored with its severity
    EXPECT_EQ(batch[0].get("raw_detection_data").as_map().get("count"), Value(300));
    // The end, 4 March plus 14 days, is added beside the rule's own count, which stays.
    EXPECT_EQ(batch[0].get("raw_detection_data").as_map().get("learning_until"), Value("2024-03-18T00:00:00+00:00"));
    EXPECT_TRUE(is_learning_finding(batch[1]));
    EXPECT_FALSE(is_learning_finding(batch[2]));  // canaries are never held back
    EXPECT_FALSE(is_learning_finding(batch[3]));  // nor catalogue matches

    std::vector<ThreatRecord> later = {finding("mass_change", "CORP\\eve", {"/a"}, Map{{"count", 300}})};
    // The end is exclusive: exactly 14 days after the start, learning is over.
    EXPECT_FALSE(policy.learning(Instant{kStart.micros + 14 * kDay}));
    policy.apply(later, Instant{kStart.micros + 14 * kDay});
    EXPECT_FALSE(is_learning_finding(later[0]));
}

}  // namespace
}  // namespace qv::audit

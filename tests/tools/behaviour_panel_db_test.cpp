// The dashboard's panel of behavioural findings against the real schema: the findings of the
// behavioural rules in the window, per rule and actor, and nothing else.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "quorvelmar/json.h"
#include "support/test_database.h"

namespace {

using qv::Json;

// Runs the SQL of a dashboard panel, found in the dashboard's JSON by its title, against a fresh
// database. The query cannot run outside Grafana as it stands, so its time macro and source
// variable are first replaced by plain SQL; then detections with fixed times are inserted and the
// panel's rows are compared whole and in order. panel_sql returns the first panel with the title,
// or an empty string when there is none, while a matching panel without targets or rawSql throws.
std::string panel_sql(const std::string& title) {
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/deploy/grafana/dashboards/quorvelmar.json");
    std::ostringstream s;
    s << in.rdbuf();
    const Json dashboard = Json::parse(s.str());
    for (const Json& p : dashboard.at("panels"))
        if (p.value("title", "") == title) return p.at("targets").at(0).at("rawSql").get<std::string>();
    return "";
}

TEST(BehaviourPanel, FindingsPerRuleAndActorInTheWindow) {
    std::string sql = panel_sql("Behavioural findings by rule and actor");
    ASSERT_FALSE(sql.empty());
    // Grafana's expansion of $__timeFilter for the window 2024-03-01 00:00 to 06:00 UTC.
    sql = std::regex_replace(sql, std::regex(R"(\$__timeFilter\((\w+)\))"),
                             "$1 BETWEEN '2024-03-01T00:00:00Z' AND '2024-03-01T06:00:00Z'");
    // The source variable at "all sources".
    sql = std::regex_replace(sql, std::regex(R"(\$source\b)"), "NULL::text");
    // A `$` that is left belongs to a macro or variable that the two replacements above do not
    // cover. PostgreSQL could not run it, so the test stops here and shows the text.
    ASSERT_EQ(sql.find('$'), std::string::npos) << sql;

    qv::test::TestDatabase db;
    db.query(R"SQL(
INSERT INTO threat_detections (detection_time, threat_type, severity, confidence_score, detection_rule, detection_reason,
                               affected_files, affected_users, source_system, attack_vector) VALUES
 ('2024-03-01T01:00:00Z', 'ransomware', 'high', 0.9, 'mass_change', 'a', '{}', ARRAY['CORP\alice'], 'svm-b', 'behaviour'),
 ('2024-03-01T02:00:00Z', 'ransomware', 'high', 0.9, 'mass_change', 'b', '{}', ARRAY['CORP\alice'], 'svm-a', 'behaviour'),
 ('2024-03-01T02:00:00Z', 'ransomware', 'critical', 0.9, 'extension_storm', 'c', '{}', ARRAY['CORP\alice'], 'svm-a', 'behaviour'),
 ('2024-03-01T03:00:00Z', 'canary', 'critical', 1.0, 'canary_files', 'd', ARRAY['/c'], '{}', 'svm-a', 'behaviour'),
 ('2024-03-01T05:00:00Z', 'ransomware', 'high', 0.9, 'ransom_note', 'e', '{}', ARRAY['uid:1000'], 'svm-a', 'behaviour'),
 ('2024-02-20T00:00:00Z', 'ransomware', 'high', 0.9, 'mass_change', 'old', '{}', ARRAY['CORP\alice'], 'svm-a', 'behaviour'),
 ('2024-03-01T04:00:00Z', 'ransomware', 'high', 0.8, 'suspicious_file_extension', 'f', '{}', ARRAY['bob'], 'svm-a',
  'file_encryption'),
 ('2024-03-01T04:00:00Z', 'suspicious_activity', 'high', 0.8, 'mass_delete', 'g', '{}', ARRAY['bob'], 'svm-a', NULL);
)SQL");
    // Times are compared as epoch seconds, so the result does not depend on how the session's time
    // zone prints them.
    const auto rows = db.query("SELECT rule, actor, findings, extract(epoch FROM first_seen)::bigint, "
                               "extract(epoch FROM last_seen)::bigint, sources FROM (" + sql + ") AS panel");
    using Row = qv::test::SqlRow;
    // 1709254800 is 01:00 UTC on 2024-03-01 and 1709258400 is 02:00, the two mass_change findings.
    // Their sources come out sorted although svm-b was seen first, and a finding with no affected
    // users gets the actor Unknown.
    const std::vector<Row> expected = {
        {"mass_change", "CORP\\alice", "2", "1709254800", "1709258400", "svm-a, svm-b"},
        {"canary_files", "Unknown", "1", "1709262000", "1709262000", "svm-a"},
        {"extension_storm", "CORP\\alice", "1", "1709258400", "1709258400", "svm-a"},
        {"ransom_note", "uid:1000", "1", "1709269200", "1709269200", "svm-a"},
    };
    EXPECT_EQ(rows, expected);
}

}  // namespace

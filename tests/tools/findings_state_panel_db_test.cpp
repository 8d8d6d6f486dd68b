// The dashboard's panel of findings by rule and state against the real schema: a finding an
// operator dismissed, one raised in the learning period, and new ones.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "quorvelmar/json.h"
#include "support/test_database.h"

namespace {

// Takes the panel's SQL out of the dashboard file, so the test follows the query that is deployed,
// and runs it over six findings and two suppressions. The Grafana placeholders are replaced by a
// fixed window and by no chosen source before the query goes to the database. The result is
// compared as a whole, including the order of its rows.
TEST(FindingsStatePanel, DismissedLearningAndNewPerRule) {
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/deploy/grafana/dashboards/quorvelmar.json");
    std::ostringstream text;
    text << in.rdbuf();
    std::string sql;
    const qv::Json dashboard = qv::Json::parse(text.str());
    for (const qv::Json& p : dashboard.at("panels"))
        if (p.value("title", "") == "Findings by rule and state (new / dismissed / learning)")
            sql = p.at("targets").at(0).at("rawSql").get<std::string>();
    // If the panel is renamed the loop finds nothing, and the test stops here instead of running
    // an empty query.
    ASSERT_FALSE(sql.empty());
    sql = std::regex_replace(sql, std::regex(R"(\$__timeFilter\(([\w.]+)\))"),
                             "$1 BETWEEN '2024-03-01T00:00:00Z' AND '2024-03-01T06:00:00Z'");
    // A null source stands for no filter; the cast gives the bare NULL a type wherever the query
    // uses it.
    sql = std::regex_replace(sql, std::regex(R"(\$source\b)"), "NULL::text");
    ASSERT_EQ(sql.find('$'), std::string::npos) << sql;

    qv::test::TestDatabase db;
    db.query(R"SQL(
INSERT INTO threat_detections (id, detection_time, detection_rule, affected_users, source_system, raw_detection_data) VALUES
 (1, '2024-03-01T01:00:00Z', 'mass_change', ARRAY['CORP\svc'], 'svm-a', '{"count": 300}'),
 (2, '2024-03-01T02:00:00Z', 'mass_change', ARRAY['CORP\svc'], 'svm-a', '{"count": 300}'),
 (3, '2024-03-01T02:00:00Z', 'baseline', ARRAY['CORP\eve'], 'svm-a', '{"count": 700, "learning": true}'),
 (4, '2024-03-01T03:00:00Z', 'baseline', ARRAY['CORP\bob'], 'svm-b', '{"count": 900}'),
 (5, '2024-03-01T03:00:00Z', 'canary_files', '{}', 'svm-b', NULL),
 (6, '2024-02-01T03:00:00Z', 'baseline', ARRAY['CORP\bob'], 'svm-b', '{"learning": true}');
INSERT INTO velmar_suppressions (rule, scope, value, finding_id, created_by) VALUES
 ('mass_change', 'actor', 'CORP\svc', 1, 'alice'), ('mass_change', 'actor', 'CORP\svc', 1, 'bob');
)SQL");
    // Finding 1 has two suppressions and must still count once. Finding 5 has neither actor nor
    // raw data and counts as new, while finding 6 lies before the window and is left out.
    EXPECT_EQ(db.query(sql), (std::vector<qv::test::SqlRow>{{"baseline", "learning", "1"},
                                                             {"baseline", "new", "1"},
                                                             {"canary_files", "new", "1"},
                                                             {"mass_change", "dismissed", "1"},
                                                             {"mass_change", "new", "1"}}));
}

}  // namespace

// The activity kind of the Grafana "Activity breakdown" panel and `catalogue stats` is one SQL
// text (kActivityTypeSql), and it says what is_write / is_delete say of the same event.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "dashboard_stats.h"
#include "quorvelmar/audit/events/event_intent.h"
#include "quorvelmar/json.h"
#include "support/test_database.h"

namespace qv {
namespace {

// Checks that one SQL expression, tools::kActivityTypeSql, and the C++ predicates is_write and
// is_delete classify the same event alike. One test looks for the expression verbatim in the
// dashboard's JSON; the other inserts a table of cases in one statement, lets the database
// classify the rows, then rebuilds each case as an AuditEventRecord and compares. The case index
// ties both halves together: it is the row's unique_id, the sort key of the result and the index
// into kCases. sql_text turns nullable C strings into literals, so that a null pointer becomes SQL
// NULL and not an empty string.
std::string sql_text(const char* s) {
    if (!s) return "NULL";
    std::string out = "'";
    for (const char* p = s; *p; ++p) {
        if (*p == '\'') out.push_back('\'');
        out.push_back(*p);
    }
    return out + "'";
}

TEST(ActivityIntent, ThePanelUsesTheSharedRule) {
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/deploy/grafana/dashboards/quorvelmar.json");
    std::stringstream text;
    text << in.rdbuf();
    const Json dash = parse_json(text.str());
    std::string sql;
    // When no panel has the title, sql stays empty and the search below fails.
    for (const Json& panel : dash.at("panels"))
        if (panel.value("title", "") == "Activity breakdown") sql = panel.at("targets").at(0).value("rawSql", "");
    // The whole select item is searched for, alias included, so a reworded copy of the rule in the
    // panel fails even if it gives the same results.
    EXPECT_NE(sql.find(std::string("SELECT ") + tools::kActivityTypeSql + " AS activity_type"), std::string::npos) << sql;
}

TEST(ActivityIntent, SqlAgreesWithTheReader) {
    // A null member means that the field is absent: no AccessList in parsed_fields, or NULL in the
    // column. The row with %%15370 and %%44170 has codes that merely begin with %%1537 and %%4417,
    // so a prefix match on one side only would show as a disagreement.
    struct Case {
        int event_id;
        const char* access_list;
        const char* desired;
        const char* mask;
    } const kCases[] = {
        {4663, "%%4416 %%4417 %%4418 %%4419 %%4420 %%4423 %%4424 ", nullptr, "8607"},
        {4663, "%%4416 %%4419 %%4423 ", nullptr, "137"},
        {4663, "%%4416\n\t\t%%4418\n", nullptr, "0x1"},
        {4663, "%%1537 ", nullptr, "65536"},
        {4663, "%%15370 %%44170", nullptr, "0x10002"},
        {4663, "%%4416 ", "Write Data; ", "0x2"},
        {4663, nullptr, "Read Data; Write Data; ", "1"},
        {4663, nullptr, "ReadData (or ListDirectory)\tAppendData (or AddSubdirectory)", nullptr},
        {4663, nullptr, "DELETE; Read Attributes; ", "0"},
        {4663, nullptr, "Delete Child; ", "65536"},
        {4663, nullptr, nullptr, "137"},
        {4663, nullptr, nullptr, "0x137"},
        {4663, nullptr, nullptr, " 8607 "},
        {4663, nullptr, nullptr, "0X10000"},
        {4663, nullptr, nullptr, "65536"},
        {4663, nullptr, nullptr, "4294967296"},
        {4663, nullptr, nullptr, "0x00000000006"},
        {4663, nullptr, nullptr, "1f"},
        {4663, nullptr, nullptr, nullptr},
        {4656, "%%4417", nullptr, "2"},
        {4660, nullptr, nullptr, nullptr},
        {9999, nullptr, nullptr, nullptr},
        {4624, nullptr, nullptr, nullptr},
    };
    test::TestDatabase db;
    std::string values;
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const Case& c = kCases[i];
        Json raw = {{"event_id", std::to_string(c.event_id)}, {"parsed_fields", Json::object()}};
        if (c.access_list) raw["parsed_fields"]["AccessList"] = c.access_list;
        const std::string raw_text = to_json_text(raw);
        // Case 3 becomes ", (3, 4663, '{...}', NULL, '65536')"; the first tuple has no comma in
        // front.
        values += (i ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(c.event_id) + ", " +
                  sql_text(raw_text.c_str()) + ", " + sql_text(c.desired) + ", " + sql_text(c.mask) + ")";
    }
    db.query("INSERT INTO velmar_events (unique_id, time_created, event_id, raw_event_data, desired_access, access_mask) "
             "SELECT v.k::text, now(), v.e, v.r::json, v.d, v.m FROM (VALUES " + values + ") AS v(k, e, r, d, m)");
    // The cast makes the order numeric. As text, "10" would sort before "2" and the rows would no
    // longer line up with kCases.
    const auto rows = db.query(std::string("SELECT unique_id::int, ") + tools::kActivityTypeSql +
                               " FROM velmar_events ORDER BY 1");
    ASSERT_EQ(rows.size(), std::size(kCases));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Case& c = kCases[i];
        audit::AuditEventRecord r;
        // Seeds the record with each name in kEventFields, so that a null column of a case is
        // present with a default Value and not missing.
        for (std::string_view f : audit::kEventFields) r.push_back(MapKey(f), Value());
        Json raw = {{"event_id", std::to_string(c.event_id)}, {"parsed_fields", Json::object()}};
        if (c.access_list) raw["parsed_fields"]["AccessList"] = c.access_list;
        r.set("raw_event_data", to_json_text(raw));
        if (c.desired) r.set("desired_access", c.desired);
        if (c.mask) r.set("access_mask", c.mask);
        // The predicates are consulted for 4663 only; a 4656 event counts as access even when its
        // access list asks for more. Write is tested before delete, so an event for which both
        // hold is expected as write.
        std::string expected = c.event_id == 4656 ? "access" : c.event_id == 4660 ? "delete"
                               : c.event_id == 9999 ? "rename" : c.event_id == 4663 ? "read" : "other";
        if (c.event_id == 4663 && audit::is_write(r)) expected = "write";
        else if (c.event_id == 4663 && audit::is_delete(r)) expected = "delete_intent";
        EXPECT_EQ(rows[i][1].value_or("NULL"), expected)
            << "case " << i << ": " << (c.access_list ? c.access_list : "-") << " | " << (c.desired ? c.desired : "-")
            << " | " << (c.mask ? c.mask : "-");
    }
}

}  // namespace
}  // namespace qv

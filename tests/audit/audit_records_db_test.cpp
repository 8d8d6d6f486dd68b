// The reader's records and the rules' threat records go into the real tables as they are: no value
// that a column cannot hold, no text the server refuses.

#include <fstream>

#include <gtest/gtest.h>

#include "quorvelmar/audit/audit_processor.h"
#include "quorvelmar/database.h"
#include "support/test_database.h"

namespace qv::audit {
namespace {

const std::string kFixtures = std::string(QV_SOURCE_DIR) + "/tests/audit/fixtures/";

TEST(AuditRecordsInTheStore, EveryRecordAndThreatIsStored) {
    test::TestDatabase database;
    // Declared after `database`, so it is destroyed first and the connection object never outlives
    // the test database.
    QuorVelmarDB db(qv::DatabaseSettings::parse(database.config()));

    // Edge values: integers beyond their columns, escapes and characters beyond the BMP, a zone.
    const std::string xml =
        "<Events><Event><System><EventID>99999999999</EventID>"
        "<EventName>tab\there \"quoted\" back\\slash caf&#233; &#x1F600; &#x7F;</EventName>"
        "<TimeCreated SystemTime=\"2024-03-01T10:00:00.123456789-05:00\"/></System><EventData>"
        "<Data Name=\"SubjectPort\">2147483648</Data><Data Name=\"FileSize\">9223372036854775808</Data>"
        "<Data Name=\"SubjectIP\">fe80::1%eth0</Data><Data Name=\"HandleID\">h-1</Data>"
        "<Data Name=\"ObjectName\">(v);/a/RÉSUMÉ.CRYPTED</Data><Data Name=\"Ω\">line\nbreak</Data>"
        "</EventData></Event></Events>";
    const std::string path = ::testing::TempDir() + "records_db_edge.xml";
    // The stream is a temporary that closes at the end of this statement, so the text is flushed
    // before the processor opens the path.
    std::ofstream(path, std::ios::binary) << xml;

    Json config = database.config();
    // Changes a local copy of the settings; `db` was built from its own call to `config()`.
    config["threat_detection"] = {{"file_extension_monitoring", {"crypted"}}, {"suspicious_patterns", {"sum", "plan"}}};
    AuditEventProcessor processor(ProcessorSettings::parse(config));
    auto [events, threats] = processor.parse_audit_file(kFixtures + "ontap_events.xml", "filer-a");
    auto edge = processor.parse_audit_file(path, "filer-b");
    ASSERT_EQ(edge.first.size(), 1u);
    events.insert(events.end(), edge.first.begin(), edge.first.end());
    threats.insert(threats.end(), edge.second.begin(), edge.second.end());
    // One event is the edge record, so the fixture must supply the other three. Stopping here
    // keeps the row counts below meaningful.
    ASSERT_EQ(events.size(), 4u);
    ASSERT_EQ(threats.size(), 5u);

    EXPECT_EQ(db.TEST_execute_batch_insert("velmar_events", events), 4);
    EXPECT_EQ(database.count("velmar_events"), 4);
    for (ThreatRecord t : threats) {
        // The batch insert is checked only by its count, so no stored row's id is at hand to link.
        // The loop takes each record by value, leaving `threats` unchanged.
        t.set("audit_event_id", nullptr);
        db.TEST_insert_threat_detection(t);
    }
    EXPECT_EQ(database.count("threat_detections"), 5);

    // Converting to UTC keeps the expected text independent of the session's time zone.
    auto rows = database.query(
        "SELECT event_id, user_port, file_size, user_ip, to_char(time_created AT TIME ZONE 'UTC', "
        "'YYYY-MM-DD HH24:MI:SS.US'), raw_event_data->>'event_name', raw_event_data->'parsed_fields'->>'Ω', "
        "file_extension FROM velmar_events WHERE source_system = 'filer-b'");
    ASSERT_EQ(rows.size(), 1u);
    const test::SqlRow& r = rows[0];
    // 99999999999 and 2147483648 exceed a signed 32-bit integer, and 9223372036854775808 is one
    // past the signed 64-bit maximum. Each becomes null while the rest of the row is kept.
    EXPECT_EQ(r[0], std::nullopt);
    EXPECT_EQ(r[1], std::nullopt);
    EXPECT_EQ(r[2], std::nullopt);
    EXPECT_EQ(r[3], "fe80::1%eth0");
    // 10:00 at -05:00 is 15:00 UTC. The fraction .123456789 is cut to microseconds, not rounded up
    // to .123457.
    EXPECT_EQ(r[4], "2024-03-01 15:00:00.123456");
    EXPECT_EQ(r[5], "tab\there \"quoted\" back\\slash caf\xc3\xa9 \xf0\x9f\x98\x80 \x7f");
    EXPECT_EQ(r[6], "line\nbreak");
    // The path ends in `.CRYPTED`, so the stored extension has been lowercased.
    EXPECT_EQ(r[7], "crypted");

    // The id keeps all nine fractional digits as text, unlike the time column.
    auto stored = database.query("SELECT file_size, user_port FROM velmar_events WHERE unique_id = "
                                 "'filer-a_4663_2024-03-01T10:00:00.123456789Z_00000000000451;00;000000c0;0a3f1b2c'");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0][0], "46637974");
    EXPECT_EQ(stored[0][1], "49732");

    auto rename = database.query("SELECT affected_files, raw_detection_data->>'new_extension' FROM threat_detections "
                                 "WHERE detection_rule = 'file_encryption_rename'");
    ASSERT_EQ(rename.size(), 1u);
    // An array in the server's text form, old path before new. Elements appear unquoted because
    // they hold no spaces, commas, braces, quotes or backslashes.
    EXPECT_EQ(rename[0][0], "{(vol1);/dept/hr/asmith/plan.txt,(vol1);/dept/hr/asmith/plan.txt.crypted}");
    EXPECT_EQ(rename[0][1], "crypted");
}

}  // namespace
}  // namespace qv::audit

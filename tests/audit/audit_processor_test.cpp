/*
 * Tests how AuditEventProcessor turns audit XML into event records, from fixture files and from
 * small documents built in the test. The helpers at the top wrap System children and Data items
 * into a document, write it to the test temp directory and hand the path to the processor, so
 * these cases run through real file reading. What is checked are the records, the log lines under
 * the logger name PS and, for read_file, the flags on the state of the file. Log lines are often
 * compared word for word, so changing such a text in the processor breaks a test.
 */
#include "quorvelmar/audit/audit_processor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorvelmar/audit/read/source_files.h"
#include "quorvelmar/clock.h"
#include "quorvelmar/time_format.h"
#include "support/log_capture.h"

namespace qv {
// Readable failure messages.
void PrintTo(const Value& v, std::ostream* os) { *os << to_json_text(to_json(v)); }
// GoogleTest finds these two overloads by argument-dependent lookup, so they must stay in the
// namespace of Value and Map. Without them it would fall back on its own way to print such types.
void PrintTo(const Map& m, std::ostream* os) { *os << to_json_text(to_json(Value(m))); }
}  // namespace qv

namespace qv::audit {
namespace {

const std::string kFixtures = std::string(QV_SOURCE_DIR) + "/tests/audit/fixtures/";

// Instants hold microseconds, so expected times are written to that precision: the fixture's
// .123456789 is compared with 123456.
Instant at(int y, int mo, int d, int h, int mi, int s, int us = 0) {
    return Instant{micros_from_civil(CivilTime{y, mo, d, h, mi, s, us})};
}

Json config_with(std::string_view log_level, Json threat_detection = nullptr) {
    Json c = Json::object();
    c["processing"] = {{"log_level", std::string(log_level)}};
    if (!threat_detection.is_null()) c["threat_detection"] = threat_detection;
    return c;
}

// Writes `xml` to a file of its own and returns the path.
std::string write_file(const std::string& name, const std::string& xml) {
    // The same name overwrites the earlier file, so a path is good until the next call with that
    // name. The unnamed stream closes at the end of its statement, so the text has been written
    // out before the path is returned.
    std::string path = ::testing::TempDir() + name;
    std::ofstream(path, std::ios::binary) << xml;
    return path;
}

// One event without namespace from its System children and Data items.
std::string plain_event(const std::string& system, const std::string& data = "") {
    // The parts are pasted in as they are, so a case can pass entities, nested elements or
    // attributes with a namespace of their own.
    return "<Event><System>" + system + "</System><EventData>" + data + "</EventData></Event>";
}

std::string data_item(const std::string& name, const std::string& text) {
    return "<Data Name=\"" + name + "\">" + text + "</Data>";
}

std::string plain_file(const std::string& events) { return "<Events>" + events + "</Events>"; }

// Its text also shows up in the expected unique_id, which keeps the time as written, so the two
// must change together.
const std::string kTime = "<TimeCreated SystemTime=\"2024-03-01T10:00:00Z\"/>";

class AuditProcessorTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so no processor carries over; tests
    // that need debug lines build their own with the level DEBUG.
    AuditEventProcessor processor{ProcessorSettings::parse(config_with("INFO"))};

    std::vector<AuditEventRecord> parse(const std::string& xml, std::optional<Instant> watermark = std::nullopt) {
        return processor.parse_audit_file(write_file("audit_processor_case.xml", xml), "src", watermark).first;
    }
    // A wrong count is reported with EXPECT because ASSERT needs a function returning void. The
    // empty record stands in when there are no events, as front() on an empty vector is undefined.
    AuditEventRecord only(const std::string& xml) {
        auto events = parse(xml);
        EXPECT_EQ(events.size(), 1u);
        return events.empty() ? AuditEventRecord() : events.front();
    }
};

TEST_F(AuditProcessorTest, OntapFileGivesCompleteRecords) {
    auto [events, threats] = processor.parse_audit_file(kFixtures + "ontap_events.xml", "filer-a");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(threats.empty());

    // Compared as text, so the order of keys, the ", " and ": " separators and the spaces kept at
    // the end of values such as "Read Attributes; " are part of the expectation.
    const std::string raw =
        R"({"event_id": "4663", "event_name": "Get Object Attributes", "source_type": "CIFS", )"
        R"("computer_name": "svm1/cifs01", "computer_uuid": "5f1c8a2e-93d4-11ee-b2c6-00a098d7c4e1", )"
        R"("channel": "Security", "provider_name": "NetApp-Security-Auditing", )"
        R"("provider_guid": "{3CB2A168-FE19-4A4E-BDAD-DCF422F13473}", "version": "101.3", "level": "0", )"
        R"("parsed_fields": {"SubjectIP": "10.20.1.52", "SubjectPort": "49732", )"
        R"("SubjectUserSid": "S-1-5-21-3623811015-3361044348-30300820-1106", "SubjectUserIsLocal": "false", )"
        R"("SubjectDomainName": "CORP", "SubjectUserName": "tmiller", "ObjectServer": "Security", )"
        R"("ObjectType": "File", "HandleID": "00000000000451;00;000000c0;0a3f1b2c", )"
        R"("ObjectName": "(vol1);/dept/sales/tmiller/Report.DOCX", "AccessList": "%%4416 %%4423 ", )"
        R"("AccessMask": "81", "DesiredAccess": "Read Data; List Directory; Read Attributes; ", )"
        R"("Attributes": "Open a non-directory; ", "FileSize": "46637974"}})";
    // The unique_id joins source, event id, time as written with nine decimals and HandleID,
    // whereas time_created keeps six. The path loses its "(vol1);" prefix in file_path but not in
    // object_name, and the extension is lowered from DOCX to docx.
    const Map expected{
        {"unique_id", "filer-a_4663_2024-03-01T10:00:00.123456789Z_00000000000451;00;000000c0;0a3f1b2c"},
        {"time_created", at(2024, 3, 1, 10, 0, 0, 123456)},
        {"event_id", 4663},
        {"event_name", "Get Object Attributes"},
        {"source_system", "filer-a"},
        {"source_type", "CIFS"},
        {"result", "CLEAN"},
        {"computer_name", "svm1/cifs01"},
        {"computer_uuid", "5f1c8a2e-93d4-11ee-b2c6-00a098d7c4e1"},
        {"channel", "Security"},
        {"provider_name", "NetApp-Security-Auditing"},
        {"provider_guid", "{3CB2A168-FE19-4A4E-BDAD-DCF422F13473}"},
        {"event_version", "101.3"},
        {"event_level", "0"},
        {"username", "tmiller"},
        {"user_sid", "S-1-5-21-3623811015-3361044348-30300820-1106"},
        {"domain_name", "CORP"},
        {"user_ip", "10.20.1.52"},
        {"user_port", 49732},
        {"object_type", "File"},
        {"object_name", "(vol1);/dept/sales/tmiller/Report.DOCX"},
        {"file_path", "/dept/sales/tmiller/Report.DOCX"},
        {"file_extension", "docx"},
        {"action_type", "file_access"},
        {"action_result", "Audit Success"},
        {"access_mask", "81"},
        {"desired_access", "Read Data; List Directory; Read Attributes; "},
        {"old_path", nullptr},
        {"new_path", nullptr},
        {"file_size", 46637974},
        {"security_descriptor", nullptr},
        {"handle_id", "00000000000451;00;000000c0;0a3f1b2c"},
        {"raw_event_data", raw},
        {"unix_uid", 65534},
        {"unix_gid", 65534},
    };
    EXPECT_EQ(events[0], expected) << to_json_text(to_json(events[0]));
    // The size is asserted first because the loop below indexes kEventFields with i; a longer
    // record would run past its end. The loop checks that the fields come in the order of that
    // list.
    ASSERT_EQ(events[0].size(), kEventFields.size());
    std::size_t i = 0;
    for (const auto& [key, value] : events[0]) EXPECT_EQ(key, kEventFields[i++]);
    EXPECT_EQ(to_json_text(parse_json(raw)), raw);  // the layout of the shared JSON writer

    // For a rename, the object, path and extension describe the file's new name, so the extension
    // is crypted and not txt. The zone suffix %eth0 of the IPv6 address is kept.
    const AuditEventRecord& rename = events[1];
    EXPECT_EQ(rename.get("time_created"), Value(at(2024, 3, 1, 10, 0, 1, 500000)));
    EXPECT_EQ(rename.get("action_type"), Value("file_rename"));
    EXPECT_EQ(rename.get("object_name"), Value("(vol1);/dept/hr/asmith/plan.txt.crypted"));
    EXPECT_EQ(rename.get("file_path"), Value("/dept/hr/asmith/plan.txt.crypted"));
    EXPECT_EQ(rename.get("file_extension"), Value("crypted"));
    EXPECT_EQ(rename.get("old_path"), Value("(vol1);/dept/hr/asmith/plan.txt"));
    EXPECT_EQ(rename.get("new_path"), Value("(vol1);/dept/hr/asmith/plan.txt.crypted"));
    EXPECT_EQ(rename.get("user_ip"), Value("fe80::1%eth0"));
    EXPECT_EQ(rename.get("user_port"), Value());

    const AuditEventRecord& del = events[2];
    EXPECT_EQ(del.get("time_created"), Value(at(2024, 3, 1, 8, 0, 2)));  // +02:00 applied
    // No HandleID: the key ends with the digest of the event's content.
    EXPECT_EQ(del.get("unique_id").as_text().rfind("filer-a_4660_2024-03-01T10:00:02+02:00_#", 0), 0u);
    EXPECT_EQ(del.get("unique_id").as_text().size(), std::string("filer-a_4660_2024-03-01T10:00:02+02:00_#").size() + 16);
    EXPECT_EQ(del.get("source_type"), Value("NFS"));
    EXPECT_EQ(del.get("user_ip"), Value());    // "10.20.1.053": leading zero
    EXPECT_EQ(del.get("user_port"), Value());  // "0x1bd"
    EXPECT_EQ(del.get("file_size"), Value(1024));
    EXPECT_EQ(del.get("file_extension"), Value(""));  // ".profile"
    EXPECT_EQ(del.get("computer_uuid"), Value());
    EXPECT_EQ(del.get("handle_id"), Value());
}

TEST_F(AuditProcessorTest, WindowsFileReadsOnlyPlainOrOntapEventData) {
    auto events = processor.parse_audit_file(kFixtures + "windows_events.xml", "win").first;
    ASSERT_EQ(events.size(), 2u);
    const AuditEventRecord& first = events[0];
    EXPECT_EQ(first.get("time_created"), Value(at(2024, 3, 1, 15, 0, 0)));  // -05:00
    EXPECT_EQ(first.get("provider_name"), Value("Microsoft-Windows-Security-Auditing"));
    EXPECT_EQ(first.get("computer_name"), Value("fs01.corp.example"));
    EXPECT_EQ(first.get("source_type"), Value("UNKNOWN"));
    // Its EventData is in the Windows namespace, which is not looked for.
    for (const char* f : {"username", "object_name", "file_path", "file_extension", "handle_id"})
        EXPECT_EQ(first.get(f), Value()) << f;
    // The items are missing from the raw data as well, which shows an empty map and not a missing
    // key.
    EXPECT_NE(first.get("raw_event_data").as_text().find("\"parsed_fields\": {}"), std::string::npos);

    const AuditEventRecord& second = events[1];
    EXPECT_EQ(second.get("username"), Value("bob"));
    EXPECT_EQ(second.get("file_extension"), Value("xlsx"));
    EXPECT_EQ(second.get("action_type"), Value("file_open"));
    EXPECT_EQ(second.get("provider_name"), Value());
}

TEST_F(AuditProcessorTest, PlainFileFindsSystemAndTheResultElement) {
    auto events = processor.parse_audit_file(kFixtures + "plain_events.xml", "dc").first;
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].get("source_type"), Value());  // present but empty: null, not "UNKNOWN"
    EXPECT_EQ(events[0].get("result"), Value("CLEAN"));
    EXPECT_EQ(events[0].get("user_ip"), Value());  // " 10.0.0.1"
    // The leading space alone makes the address unreadable; the port beside it is still taken, so
    // one bad field doesn't empty its neighbours.
    EXPECT_EQ(events[0].get("user_port"), Value(445));
    EXPECT_EQ(events[0].get("action_type"), Value("logon_success"));
    EXPECT_EQ(events[0].get("time_created"), Value(at(2024, 3, 1, 10, 0, 0)));
    EXPECT_EQ(events[1].get("result"), Value("SUCCESS"));
    EXPECT_EQ(events[1].get("time_created"), Value(at(2024, 3, 1, 10, 0, 1)));
    EXPECT_EQ(events[1].get("file_extension"), Value("txt"));
}

// The kinds are tried in a fixed order, Windows, then ONTAP, then plain, and events of later kinds
// are dropped once one kind has been found.
TEST_F(AuditProcessorTest, TheFirstKindFoundWinsWhereverItAppears) {
    auto events = processor.parse_audit_file(kFixtures + "mixed_events.xml", "m").first;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].get("event_id"), Value(4656));  // the Windows event, though it comes third

    const std::string ontap_and_plain =
        "<Events xmlns:n=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog\">" +
        plain_event("<EventID>1</EventID>" + kTime) +
        "<n:Event><n:System><n:EventID>2</n:EventID><n:TimeCreated SystemTime=\"2024-03-01T10:00:00Z\"/>"
        "</n:System></n:Event>" +
        plain_event("<EventID>3</EventID>" + kTime) + "</Events>";
    auto kept = parse(ontap_and_plain);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].get("event_id"), Value(2));
}

TEST_F(AuditProcessorTest, ADocumentWhoseRootIsAnEventIsThatEvent) {
    // An exported event: the root is the event; an event nested in it is one more.
    auto single = parse("<Event><System><EventID>1</EventID>" + kTime + "</System></Event>");
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].get("event_id"), Value(1));
    auto nested = parse("<Event>" + plain_event("<EventID>2</EventID>" + kTime) + "</Event>");
    // Only the last record is checked, so the test leaves open whether the outer event, which has
    // no System child, gives one too.
    ASSERT_FALSE(nested.empty());
    EXPECT_EQ(nested.back().get("event_id"), Value(2));
    // Any other document without events says which root it has, once per read.
    test::LogCapture logs(log::INFO);
    EXPECT_TRUE(parse("<Log><Entry>1</Entry></Log>").empty());
    EXPECT_TRUE(logs.any_contains("audit_processor_case.xml: no events found in a document whose root element is <Log>"));
    // Without clear() the line about <Log> would be counted in the check below, which expects
    // exactly one line under PS.
    logs.clear();
    EXPECT_TRUE(parse("<Events></Events>").empty());  // an empty audit log
    EXPECT_TRUE(logs.lines("PS").size() == 1u) << ::testing::PrintToString(logs.lines("PS"));
}

// In (a) two candidates carry the ids 1 and 2, so the id in the record tells which was taken for
// System; 3 and 4 mark the further documents.
TEST_F(AuditProcessorTest, SystemElementRules) {
    // (a) a plain "s" anywhere below the event comes before a plain System.
    auto a = only(plain_file("<Event><System><EventID>1</EventID>" + kTime + "</System><x><s><EventID>2</EventID>" +
                             kTime + "</s></x></Event>"));
    EXPECT_EQ(a.get("event_id"), Value(2));
    // (d) a child whose local name ends in "s", in any namespace.
    auto d = only(plain_file("<Event><Blocks xmlns=\"urn:other\"><EventID xmlns=\"\">3</EventID>"
                             "<TimeCreated xmlns=\"\" SystemTime=\"2024-03-01T10:00:00Z\"/></Blocks></Event>"));
    EXPECT_EQ(d.get("event_id"), Value(3));
    // TimeCreated falls back to a plain descendant below the System element.
    auto deep = only(plain_file("<Event><System><EventID>4</EventID><x>" + kTime + "</x></System></Event>"));
    EXPECT_EQ(deep.get("time_created"), Value(at(2024, 3, 1, 10, 0, 0)));
    // ComputerUUID is never looked for in the Windows namespace.
    auto uuid = only(plain_file("<Event><System>" + kTime +
                                "<ComputerUUID xmlns=\"http://schemas.microsoft.com/win/2004/08/events/event\">u"
                                "</ComputerUUID></System></Event>"));
    EXPECT_EQ(uuid.get("computer_uuid"), Value());
}

TEST_F(AuditProcessorTest, EventIdTextDecidesActionTypeAndIdentity) {
    // One text is read in two ways: event_id needs a whole number that fits the column, while
    // action type and unique id are built from the text as written. So "4663 " gives a null id and
    // the type "event_4663 " with its space, and doesn't match file_access.
    struct Case {
        std::string system;
        Value event_id;
        std::string action;
        std::string unique_prefix;
    };
    // A missing element and an empty one both read as None. 4670 is a valid number but has no
    // mapping of its own, so its type is built from the id; 2147483648 is one more than a signed
    // 32-bit integer holds.
    const Case cases[] = {
        {"<EventID>4663</EventID>", 4663, "file_access", "src_4663_"},
        {"<EventID>4663 </EventID>", nullptr, "event_4663 ", "src_4663 _"},
        {"<EventID> 4663</EventID>", nullptr, "event_ 4663", "src_ 4663_"},
        {"<EventID>4670</EventID>", 4670, "event_4670", "src_4670_"},
        {"<EventID>4719</EventID>", 4719, "audit_policy_change", "src_4719_"},
        {"<EventID></EventID>", nullptr, "event_None", "src_None_"},
        {"", nullptr, "event_None", "src_None_"},
        {"<EventID>2147483648</EventID>", nullptr, "event_2147483648", "src_2147483648_"},  // beyond an integer column
    };
    for (const Case& c : cases) {
        auto r = only(plain_file(plain_event(c.system + kTime, data_item("HandleID", "h1"))));
        EXPECT_EQ(r.get("event_id"), c.event_id) << c.system;
        EXPECT_EQ(r.get("action_type"), Value(c.action)) << c.system;
        EXPECT_EQ(r.get("unique_id"), Value(c.unique_prefix + "2024-03-01T10:00:00Z_h1")) << c.system;
    }
}

TEST_F(AuditProcessorTest, RenameTakesItsObjectFromTheNewPath) {
    // The object moves to the new path only under three conditions: the event id doesn't already
    // settle the type, the name is exactly "Rename Object", and there is a NewPath item. Each row
    // after the first lacks one of them.
    struct Case {
        std::string id, name, items;
        Value object, path, ext, old_path, new_path;
    };
    const std::string obj = data_item("ObjectName", "(v);/a/doc.txt");
    const std::string newp = data_item("NewPath", "(v);/a/doc.txt.locked");
    // With obj and newp the record moves from /a/doc.txt to /a/doc.txt.locked and the extension is
    // locked. In the next two rows the object keeps its old name and the extension is null, not
    // txt. In these rows old_path is filled only by OldObjectName.
    const Case cases[] = {
        {"9999", "Rename Object", obj + newp, "(v);/a/doc.txt.locked", "/a/doc.txt.locked", "locked", nullptr,
         "(v);/a/doc.txt.locked"},
        {"9999", "Rename Object", obj, "(v);/a/doc.txt", "/a/doc.txt", nullptr, nullptr, nullptr},
        {"9999", "Rename Object", obj + data_item("NewObjectName", "(v);/a/n.enc") +
                                      data_item("OldObjectName", "(v);/a/o.txt"),
         "(v);/a/doc.txt", "/a/doc.txt", nullptr, "(v);/a/o.txt", "(v);/a/n.enc"},
        {"9999", "Move Object", obj + newp, "(v);/a/doc.txt", "/a/doc.txt", "txt", nullptr, "(v);/a/doc.txt.locked"},
        {"4663", "Rename Object", obj + newp, "(v);/a/doc.txt", "/a/doc.txt", "txt", nullptr, "(v);/a/doc.txt.locked"},
    };
    for (const Case& c : cases) {
        auto r = only(plain_file(plain_event("<EventID>" + c.id + "</EventID><EventName>" + c.name + "</EventName>" + kTime,
                                             c.items)));
        SCOPED_TRACE(c.id + " " + c.name + " " + c.items);
        EXPECT_EQ(r.get("object_name"), c.object);
        EXPECT_EQ(r.get("file_path"), c.path);
        EXPECT_EQ(r.get("file_extension"), c.ext);
        EXPECT_EQ(r.get("old_path"), c.old_path);
        EXPECT_EQ(r.get("new_path"), c.new_path);
        EXPECT_EQ(r.get("action_type"), Value(c.id == "9999" ? "file_rename" : "file_access"));
    }
}

TEST_F(AuditProcessorTest, RepeatedDataNamesKeepTheFirstPositionAndTheLastText) {
    // ObjectName keeps the first place but gets the second text, as in a map where a repeated key
    // overwrites its value. The items with an empty name, an empty text or no name are left out of
    // parsed_fields.
    auto r = only(plain_file(plain_event(kTime, data_item("ObjectName", "(v);/first.txt") + data_item("A", "1") +
                                                    data_item("ObjectName", "(v);/second.doc") + data_item("", "x") +
                                                    "<Data Name=\"Empty\"></Data><Data>no name</Data>")));
    EXPECT_EQ(r.get("object_name"), Value("(v);/second.doc"));
    const std::string& raw = r.get("raw_event_data").as_text();
    EXPECT_NE(raw.find(R"("parsed_fields": {"ObjectName": "(v);/second.doc", "A": "1"}})"), std::string::npos) << raw;
}

// The three documents fix the order: plain children of EventData, then ONTAP items, then deeper
// plain items. The last one holds ns and plain-deep together, and ns wins.
TEST_F(AuditProcessorTest, EventDataItemsComeFromPlainChildrenFirst) {
    // Plain children win over deeper items; the ONTAP items are read when there are no plain children.
    auto plain = only(plain_file(plain_event(kTime, "<x>" + data_item("SubjectUserName", "deep") + "</x>" +
                                                        data_item("SubjectUserName", "child"))));
    EXPECT_EQ(plain.get("username"), Value("child"));
    auto deep = only(plain_file(plain_event(kTime, "<x>" + data_item("SubjectUserName", "deep") + "</x>")));
    EXPECT_EQ(deep.get("username"), Value("deep"));
    auto ontap = only(plain_file(plain_event(
        kTime, "<x xmlns=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog\">" + data_item("SubjectUserName", "ns") +
                   "</x>" + "<y>" + data_item("SubjectUserName", "plain-deep") + "</y>")));
    EXPECT_EQ(ontap.get("username"), Value("ns"));
}

TEST_F(AuditProcessorTest, TextsAreKeptAsWrittenAndEscapedInRawData) {
    auto r = only(plain_file(plain_event("<EventName>  Tab\there &amp; \"q\" \\ caf&#233; &#x1F600;&#x7F;\n</EventName>" + kTime,
                                         data_item("SubjectUserName", " Ünïcode ") + data_item("ObjectName", "(v);/a/B.TXT"))));
    EXPECT_EQ(r.get("event_name"), Value("  Tab\there & \"q\" \\ caf\xc3\xa9 \xf0\x9f\x98\x80\x7f\n"));
    EXPECT_EQ(r.get("username"), Value(" Ünïcode "));
    const std::string& raw = r.get("raw_event_data").as_text();
    EXPECT_NE(raw.find(R"("event_name": "  Tab\there & \"q\" \\ caf\u00e9 \ud83d\ude00\u007f\n")"), std::string::npos) << raw;
    EXPECT_EQ(to_json_text(parse_json(raw)), raw);
}

TEST_F(AuditProcessorTest, ValuesTheirColumnsCannotHoldBecomeNull) {
    // The port is one above 2147483647 and the size one above 9223372036854775807, the largest
    // signed 32-bit and 64-bit numbers. Such a value turns into null and does not drop the event.
    auto r = only(plain_file(plain_event("<EventID>99999999999</EventID>" + kTime,
                                         data_item("SubjectPort", "2147483648") +
                                             data_item("FileSize", "9223372036854775808"))));
    EXPECT_EQ(r.get("event_id"), Value());
    EXPECT_EQ(r.get("user_port"), Value());
    EXPECT_EQ(r.get("file_size"), Value());
    auto edge = only(plain_file(plain_event("<EventID>2147483647</EventID>" + kTime,
                                            data_item("SubjectPort", "-2147483648") +
                                                data_item("FileSize", "9223372036854775807"))));
    EXPECT_EQ(edge.get("event_id"), Value(2147483647));
    EXPECT_EQ(edge.get("user_port"), Value(-2147483648LL));
    EXPECT_EQ(edge.get("file_size"), Value(9223372036854775807LL));
}

TEST_F(AuditProcessorTest, WatermarkKeepsEventsAtItsInstantAndAfter) {
    // Events of the watermark's own instant may not be stored yet (the unique key removes those
    // that are); ONTAP writes nanoseconds, so one 500 ns after the stored one shares its microsecond.
    const std::string xml = plain_file(
        plain_event("<EventID>1</EventID><TimeCreated SystemTime=\"2024-03-01T10:00:00Z\"/>") +
        plain_event("<EventID>2</EventID><TimeCreated SystemTime=\"2024-03-01T10:00:00.000001Z\"/>") +
        plain_event("<EventID>3</EventID><TimeCreated SystemTime=\"2024-03-01T11:00:00+01:00\"/>") +  // same instant as 1
        plain_event("<EventID>4</EventID><TimeCreated SystemTime=\"2024-03-01T10:00:00.000000500Z\"/>") +
        plain_event("<EventID>5</EventID><TimeCreated SystemTime=\"2024-03-01T09:59:59.999999999Z\"/>"));
    const std::string path = write_file("watermark.xml", xml);
    test::LogCapture logs(log::INFO);
    // Event 3 is written as 11:00 at +01:00, which is 10:00 in UTC, and stays. Event 5 lies one
    // nanosecond before the watermark and is skipped, where rounding to microseconds would have
    // lifted it to 10:00:00.
    auto events = processor.parse_audit_file(path, "src", at(2024, 3, 1, 10, 0, 0)).first;
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].get("event_id"), Value(1));
    EXPECT_EQ(events[1].get("event_id"), Value(2));
    EXPECT_EQ(events[2].get("event_id"), Value(3));
    EXPECT_EQ(events[3].get("event_id"), Value(4));
    EXPECT_TRUE(logs.contains("PS", log::INFO, "📄 watermark.xml: 4 new | 1 skipped"));

    // Without a watermark nothing is too old, so event 5 is read from the same file.
    EXPECT_EQ(processor.parse_audit_file(path, "src").first.size(), 5u);
}

TEST_F(AuditProcessorTest, EventsFarAheadOfTheClockAreHeldBackAndYearsPast9999Unreadable) {
    // With the clock fixed at 12:00 on 1 March, the 24-hour limit is 12:00 on 2 March, so the
    // expected records don't depend on the day the test is run.
    ScopedClock clock(std::make_shared<ManualClock>(at(2024, 3, 1, 12, 0, 0)));
    auto event = [](int id, const std::string& time) {
        return plain_event("<EventID>" + std::to_string(id) + "</EventID><TimeCreated SystemTime=\"" + time + "\"/>");
    };
    const std::string path = write_file("future.xml", plain_file(
        event(1, "2024-03-01T11:00:00Z") +
        event(2, "2024-03-02T12:00:00Z") +         // exactly 24 hours ahead: still read
        event(3, "2024-03-02T12:00:00.000001Z") +  // just beyond
        event(4, "2099-01-01T00:00:00Z") +
        event(5, "9999-12-31T23:00:00-05:00") +    // the year 10000 in UTC
        event(6, "9999-12-31T23:59:59.999999Z")));
    test::LogCapture logs(log::INFO);
    // Six events give two records: 3, 4 and 6 are held back, and 5 can't be read, because 23:00 at
    // -05:00 is 04:00 on 1 January 10000 in UTC. All six are later than the watermark, so nothing
    // is skipped for its age.
    auto events = processor.parse_audit_file(path, "src", at(2024, 3, 1, 10, 0, 0)).first;
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].get("event_id"), Value(1));
    EXPECT_EQ(events[1].get("event_id"), Value(2));
    EXPECT_TRUE(logs.contains("PS", log::WARNING, "Failed to parse timestamp '9999-12-31T23:00:00-05:00': year 10000 is out of range"))
        << ::testing::PrintToString(logs.lines("PS"));
    EXPECT_TRUE(logs.contains("PS", log::WARNING,
                              "⚠️ future.xml: 3 events dated more than 24 hours after the collector's clock held back "
                              "(earliest 2024-03-02T12:00:00.000001+00:00); check the filer's clock"))
        << ::testing::PrintToString(logs.lines("PS"));
    // Held back: neither new nor skipped.
    EXPECT_TRUE(logs.contains("PS", log::INFO, "📄 future.xml: 2 new | 0 skipped")) << ::testing::PrintToString(logs.lines("PS"));
    // A single warning covers the three held-back events; with the unreadable time and the totals
    // that makes three lines.
    EXPECT_EQ(logs.lines("PS").size(), 3u) << ::testing::PrintToString(logs.lines("PS"));
}

TEST_F(AuditProcessorTest, ANonRegularFileIsAnErrorLineAndNeverBlocks) {
    // mkfifo fails when the path exists, so a FIFO left by an earlier run has to be removed first.
    // Nothing here opens it for writing, so a plain blocking open for reading would hang the test.
    const std::string fifo = ::testing::TempDir() + "audit_processor_fifo.xml";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    test::LogCapture logs(log::INFO);
    for (const std::string& path : {fifo, std::string("/dev/null"), ::testing::TempDir()}) {
        SCOPED_TRACE(path);
        auto [events, threats] = processor.parse_audit_file(path, "src");
        EXPECT_TRUE(events.empty());
    }
    EXPECT_TRUE(logs.contains("PS", log::ERROR, "Failed to parse audit file " + fifo + ": " + fifo + " is not a regular file"))
        << ::testing::PrintToString(logs.lines("PS"));
    EXPECT_EQ(logs.lines("PS").size(), 3u) << ::testing::PrintToString(logs.lines("PS"));
    ::unlink(fifo.c_str());
}

TEST_F(AuditProcessorTest, AnOpenFileGivesItsCompleteEventsAndADamagedOneWhatIsSound) {
    AuditEventProcessor debug_processor(ProcessorSettings::parse(config_with("DEBUG")));
    test::LogCapture logs(log::INFO);
    // Cut in its third event, as ONTAP's active file is while it is written: not an error.
    const std::string path = kFixtures + "truncated.xml";
    // The unnamed AuditFile lives until the end of the statement, so it outlasts the call that
    // reads from its descriptor; keep it that way when splitting the line.
    auto open = debug_processor.read_file(AuditFile(path).fd(), path, "filer-a", std::nullopt);
    // A cut-off end counts as open rather than damaged, and still as well formed; the two complete
    // events are returned.
    EXPECT_TRUE(open.well_formed);
    EXPECT_TRUE(open.open);
    EXPECT_FALSE(open.damaged);
    EXPECT_EQ(open.events.size(), 2u);
    for (const auto& line : open.lines) EXPECT_LT(line.level, log::WARNING) << line.message;

    // Damaged in the middle: the events before and after the damage, and one error naming where.
    const std::string event = [](int i) {
        return plain_event("<EventID>" + std::to_string(i) + "</EventID>" + kTime);
    }(1);
    const std::string bad = "<Events>" + event + "<Event><a></b></Event>" + event + "</Events>";
    const std::string damaged_path = write_file("damaged_middle.xml", bad);
    auto damaged = processor.read_file(AuditFile(damaged_path).fd(), damaged_path, "src", std::nullopt);
    EXPECT_TRUE(damaged.well_formed);
    EXPECT_TRUE(damaged.damaged);
    EXPECT_EQ(damaged.events.size(), 2u);
    std::size_t errors = 0;
    for (const auto& line : damaged.lines)
        if (line.level == log::ERROR) {
            ++errors;
            EXPECT_TRUE(line.once);
            const std::string said = "whole (2 events read): damaged at byte ";
            // Here at is a position in the message and hides the helper at() until the end of the
            // block.
            const std::size_t at = line.message.find(said);
            ASSERT_NE(at, std::string::npos) << line.message;
            const std::size_t byte = std::stoul(line.message.substr(at + said.size()));
            // The exact byte is left to the parser: anywhere from the start of the broken event to
            // the end of its </b>, 4 being the length of that tag, is accepted.
            EXPECT_GE(byte, bad.find("<Event><a>")) << line.message;
            EXPECT_LE(byte, bad.find("</b>") + 4) << line.message;
        }
    EXPECT_EQ(errors, 1u);

    // Nothing readable at all: nothing, and one error line.
    logs.clear();
    // Unlike in the damaged file, no event can be saved here, so the error line reads "Failed to
    // parse" with the path and a reason. Only its beginning is compared, which leaves the wording
    // of the reason open.
    auto [events, threats] = debug_processor.parse_audit_file(write_file("garbage.xml", "\x01 not xml"), "filer-a");
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(threats.empty());
    auto lines = logs.lines("PS");
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("PS - ERROR - Failed to parse audit file " + ::testing::TempDir() + "garbage.xml: ", 0), 0u)
        << lines[0];

    logs.clear();
    EXPECT_TRUE(debug_processor.parse_audit_file(kFixtures + "no-such-file.xml", "x").first.empty());
    ASSERT_EQ(logs.lines("PS").size(), 1u);
    EXPECT_TRUE(logs.any_contains("Failed to parse audit file " + kFixtures + "no-such-file.xml: "));
}

TEST_F(AuditProcessorTest, NoRecordCarriesTextTheDatabaseWouldRefuse) {
    // Found by fuzzing: libxml2 let overlong UTF-8 through in CDATA sections.
    test::LogCapture logs(log::INFO);
    // The read ends with no records and a single error line that names UTF-8, so the fault shows
    // up before a record could reach the database.
    auto [events, threats] = processor.parse_audit_file(kFixtures + "cdata_overlong_utf8.xml", "f");
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(threats.empty());
    auto lines = logs.lines("PS");
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("Failed to parse audit file"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("UTF-8"), std::string::npos) << lines[0];
}

TEST_F(AuditProcessorTest, AnEventWithoutTimeIsDroppedAndTheOthersStay) {
    AuditEventProcessor debug_processor(ProcessorSettings::parse(config_with("DEBUG")));
    test::LogCapture logs(log::DEBUG);
    auto events = debug_processor.parse_audit_file(kFixtures + "missing_time.xml", "s").first;
    // Three events were found and two have a time. The third is neither new nor skipped: the
    // totals line says 2 new and 0 skipped, and its loss is told at DEBUG.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].get("event_id"), Value(4663));
    EXPECT_EQ(events[1].get("event_id"), Value(4656));
    EXPECT_TRUE(logs.contains("PS", log::DEBUG, "No TimeCreated element found. Available children in system: ['EventID']"));
    EXPECT_TRUE(logs.contains("PS", log::DEBUG, "Failed to parse event element"));
    EXPECT_TRUE(logs.contains("PS", log::DEBUG, "Found 0 events with Windows namespace"));
    EXPECT_TRUE(logs.contains("PS", log::DEBUG, "Found 0 events with NetApp namespace"));
    EXPECT_TRUE(logs.contains("PS", log::DEBUG, "Found 3 events without namespace"));
    EXPECT_TRUE(logs.contains("PS", log::DEBUG, "Total events found in " + kFixtures + "missing_time.xml: 3"));
    EXPECT_TRUE(logs.contains("PS", log::INFO, "📄 missing_time.xml: 2 new | 0 skipped"));
}

TEST_F(AuditProcessorTest, DroppedEventsAndTheirLines) {
    AuditEventProcessor debug_processor(ProcessorSettings::parse(config_with("DEBUG")));
    test::LogCapture logs(log::DEBUG);
    // The four faulty events stand before the good one, so event 7 shows that reading goes on
    // after each. A missing SystemTime is told at DEBUG, an unreadable one as a warning.
    const std::string xml = plain_file(
        "<Event><EventData/></Event>" +                                               // no System element
        plain_event("<TimeCreated/>") +                                               // no SystemTime
        plain_event("<TimeCreated SystemTime=\"\"/>") +                               // empty SystemTime
        plain_event("<TimeCreated SystemTime=\"yesterdayZ\"/>") +                     // unreadable
        plain_event("<EventID>7</EventID>" + kTime));
    auto events = debug_processor.parse_audit_file(write_file("dropped.xml", xml), "s").first;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].get("event_id"), Value(7));
    EXPECT_TRUE(logs.contains("PS", log::DEBUG, "No system element found in event. Available children: ['EventData']"));
    // The element is written out again from its parsed form, so <EventData/> in the file appears
    // as <EventData /> with a space.
    EXPECT_TRUE(logs.contains("PS", log::DEBUG, "Event element content: <Event><EventData /></Event>..."));
    EXPECT_TRUE(logs.contains("PS", log::DEBUG, "No SystemTime attribute found"));
    // The closing Z is replaced by +00:00 before the time is read, so the message shows the
    // changed text, not the one in the file.
    EXPECT_TRUE(logs.contains("PS", log::WARNING,
                              "Failed to parse timestamp 'yesterday+00:00': Invalid isoformat string: 'yesterday+00:00'"));
    EXPECT_TRUE(logs.contains("PS", log::INFO, "📄 dropped.xml: 1 new | 0 skipped"));
}

TEST(AuditProcessorConstruction, LogLevelFromTheConfiguration) {
    struct Case {
        Json level;
        int expected;
    };
    // Names are read without regard to case, and warn and FATAL are accepted as other names.
    // Unknown words, RANSOMWARE_ONLY and the number 42 give INFO instead of an error.
    const Case cases[] = {
        {"debug", log::DEBUG},  {"INFO", log::INFO},        {"Warning", log::WARNING}, {"warn", log::WARNING},
        {"ERROR", log::ERROR},  {"critical", log::CRITICAL}, {"FATAL", log::CRITICAL}, {"NOTSET", log::NOTSET},
        {"RANSOMWARE_ONLY", log::INFO}, {"verbose", log::INFO}, {42, log::INFO},
    };
    for (const Case& c : cases) {
        Json config = {{"processing", {{"log_level", c.level}}}};
        AuditEventProcessor p(ProcessorSettings::parse(config));
        EXPECT_EQ(p.logger().level(), c.expected) << c.level.dump();
        // PS is one shared logger, so each construction in this loop sets its level anew; the
        // level has to be compared before the next processor is built.
        EXPECT_EQ(&p.logger(), &log::get_logger("PS"));
    }
    AuditEventProcessor absent(ProcessorSettings::parse(Json::object()));
    EXPECT_EQ(absent.logger().level(), log::INFO);
}

TEST(AuditProcessorConstruction, KeepsItsArgumentsAndTheEventTable) {
    const Json config = {{"threat_detection", {{"file_extension_monitoring", {"crypted"}}}}, {"other", 1}};
    auto p = create_processor(ProcessorSettings::parse(config));
    EXPECT_EQ(p->settings().threats.extensions, std::vector<std::string>{"crypted"});
    EXPECT_EQ(p->event_mappings().size(), 10u);
    EXPECT_EQ(p->event_mappings().at("4907"), "audit_policy_change");
    EXPECT_EQ(p->suspicious_extensions().count("crypted"), 1u);
}

TEST(AuditProcessorConstruction, InvalidPatternFailsNamingIt) {
    // The second pattern has an unclosed bracket and can't compile; the first is fine, so the
    // message must name the one at fault, not the list.
    const Json config = {{"threat_detection", {{"suspicious_patterns", {"ok", "broken[("}}}}};
    try {
        AuditEventProcessor p(ProcessorSettings::parse(config));
        // Reached only when the constructor does not throw, which is itself the failure. An
        // exception of an unrelated type isn't caught here and fails the test too.
        FAIL() << "constructed";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("'broken[('"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace qv::audit

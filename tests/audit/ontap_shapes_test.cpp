// The records of event shapes that real ONTAP and Windows logs write: decimal access masks with
// their AccessList, the audit outcome, the all-zero HandleID, logon events, placeholder users and
// objects that are no files.
#include <fstream>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorvelmar/audit/rules/findings.h"

#include "quorvelmar/audit/audit_processor.h"
#include "quorvelmar/audit/events/event_intent.h"
#include "quorvelmar/audit/rules/behaviour_rules.h"
#include "quorvelmar/audit/match/ransomware_classifier.h"

namespace qv::audit {
namespace {

constexpr const char* kZeroHandle = "00000000000000;00;00000000;00000000";

// The text is pasted into the XML unescaped, so a test must supply characters that are valid
// there.
struct Item {
    std::string name, text;
};

// One event as ONTAP's consolidation writes it (AuditLog namespace on the root).
std::string ontap_event(int id, const std::string& name, const std::string& time, const std::vector<Item>& items,
                        const std::string& result = "Audit Success") {
    // The doubled braces are fmt's escape for the literal braces of the Guid. An empty result
    // drops the whole Result element, while Keywords always says success, so a test can set the
    // two against each other or leave Keywords as the only source.
    std::string e = fmt::format(
        "<Event><System><Provider Name=\"NetApp-Security-Auditing\" Guid=\"{{3CB2A168-FE19-4A4E-BDAD-DCF422F13473}}\"/>"
        "<EventID>{}</EventID><EventName>{}</EventName><Version>101.3</Version><Source>CIFS</Source><Level>0</Level>"
        "<Opcode>0</Opcode><Keywords>0x8020000000000000</Keywords>{}<TimeCreated SystemTime=\"{}\"/>"
        "<Correlation/><Channel>Security</Channel><Computer>svm1/cifs01</Computer><Security/></System><EventData>",
        id, name, result.empty() ? "" : "<Result>" + result + "</Result>", time);
    for (const Item& i : items) e += fmt::format("<Data Name=\"{}\">{}</Data>", i.name, i.text);
    return e + "</EventData></Event>";
}

// The events carry no xmlns themselves and inherit the namespace from this root; without it they
// would read as plain events.
std::string ontap_file(const std::string& events) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Events xmlns=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog\">" +
           events + "</Events>";
}

// A 4663 read or write by `user` on `object` with the given access items.
std::vector<Item> access_items(const std::string& user, const std::string& object, const std::string& access_list,
                               const std::string& mask, const std::string& handle = kZeroHandle) {
    // The order matters: tests below change or erase entries by position, namely 0 (SubjectIP), 2
    // (SID), 3 (domain), 6 (ObjectType) and 7 (HandleID). A new item belongs at the end, or those
    // indexes must move with it.
    return {{"SubjectIP", "10.20.1.52"},       {"SubjectPort", "49732"},
            {"SubjectUserSid", "S-1-5-21-1-2-3-1106"}, {"SubjectDomainName", "CORP"},
            {"SubjectUserName", user},         {"ObjectServer", "Security"},
            {"ObjectType", "File"},            {"HandleID", handle},
            {"ObjectName", object},            {"AccessList", access_list},
            {"AccessMask", mask}};
}

class OntapShapesTest : public ::testing::Test {
protected:
    AuditEventProcessor processor{qv::audit::ProcessorSettings::parse(Json{{"processing", {{"log_level", "INFO"}}}})};

    // Each call overwrites the same file, and the temporary stream closes it before parsing
    // starts. Records come back by value, so those of an earlier call stay usable after the next
    // one.
    std::vector<AuditEventRecord> read(const std::string& xml) {
        const std::string path = ::testing::TempDir() + "ontap_shapes_case.xml";
        std::ofstream(path, std::ios::binary) << xml;
        return processor.parse_audit_file(path, "filer-a").first;
    }
};

// Takes seconds after 10:00 and stays valid below 3600. micro_time(61, 100000) gives
// 2024-03-01T10:01:01.100000000Z, the three fixed zeros filling the fraction up to nanoseconds.
std::string micro_time(int second, int micros) {
    return fmt::format("2024-03-01T10:{:02}:{:02}.{:06}000Z", second / 60, second % 60, micros);
}

// 320 reads in 32 s by one actor, their mask in ONTAP's decimal; and the same as writes.
std::string reads_and_writes(const std::string& access_list, const std::string& mask) {
    std::string events;
    // Ten events a second: event 319 lands at 31.9 s. Every event has its own file and its own
    // handle, so none can pass for a repeat of another.
    for (int i = 0; i < 320; ++i)
        events += ontap_event(4663, "Get Object Attributes", micro_time(i / 10, (i % 10) * 100000),
                              access_items("tmiller", fmt::format("(vol1);/dept/f{}.docx", i), access_list, mask,
                                           fmt::format("00000000000451;00;000000c0;{:08x}", i)));
    return ontap_file(events);
}

TEST_F(OntapShapesTest, DecimalMaskReadsAreNoMassChange) {
    BehaviourSettings settings = BehaviourSettings::parse(nullptr);
    settings.mass_change.enabled = true;  // 300 changes in 60 s

    BehaviourRules reads(settings);
    // Decimal 137 is 0x89: read data, read extended attributes and read attributes, the same three
    // rights as the AccessList. Taken as hex, 0x137 would contain the bits 0x2 and 0x4, write and
    // append, and these reads would look like changes.
    const auto read_events = read(reads_and_writes("%%4416 %%4419 %%4423 ", "137"));
    ASSERT_EQ(read_events.size(), 320u);
    EXPECT_FALSE(is_write(read_events[0]));
    EXPECT_TRUE(reads.evaluate(read_events).empty());

    // The same without AccessList: the decimal mask alone still says read.
    std::string no_list = reads_and_writes("", "137");
    // Every stream gets a new BehaviourRules, since the object holds events between calls and
    // those of one stream could otherwise count towards the next.
    BehaviourRules bare(settings);
    EXPECT_TRUE(bare.evaluate(read(no_list)).empty());

    // Writes (the real event's "8607" with WriteData and AppendData) are changes.
    BehaviourRules writes(settings);
    // Decimal 8607 is 0x219F, which includes write data (0x2) and append data (0x4).
    const auto findings = writes.evaluate(read(reads_and_writes("%%4416 %%4417 %%4418 %%4419 %%4420 %%4423 %%4424 ", "8607")));
    // The 300th write, at 29.9 s, reaches the limit within the 60 s window. The other 20 raise no
    // second finding, and the reason text names 300 rather than 320.
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].get("detection_rule"), Value("mass_change"));
    EXPECT_EQ(findings[0].get("detection_reason"), Value("300 file changes by CORP\\tmiller in 60 s"));
}

TEST_F(OntapShapesTest, AuditOutcomeInActionResult) {
    const std::string t = "2024-03-01T10:00:00Z";
    auto items = access_items("a", "(vol1);/x.txt", "%%4416 ", "1", "00000000000451;00;000000c0;00000001");
    // A plain event without a Result element, so its outcome can come only from Keywords, where
    // 0x8010… marks an audit failure and 0x8020… a success.
    const std::string windows_failure =
        "<Event><System><EventID>4663</EventID><Keywords>0x8010000000000000</Keywords>"
        "<TimeCreated SystemTime=\"2024-03-01T10:00:03Z\"/></System><EventData>"
        "<Data Name=\"ObjectName\">C:\\Shares\\y.txt</Data><Data Name=\"HandleID\">0x1a4</Data></EventData></Event>";
    const auto events = read(ontap_file(ontap_event(4663, "Get Object Attributes", t, items, "Audit Success") +
                                        ontap_event(4663, "Get Object Attributes", "2024-03-01T10:00:01Z", items,
                                                    "Audit Failure") +
                                        ontap_event(4663, "Get Object Attributes", "2024-03-01T10:00:02Z", items, "")));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].get("action_result"), Value("Audit Success"));
    // This event's Keywords still say success, so the Result element takes precedence over them.
    EXPECT_EQ(events[1].get("action_result"), Value("Audit Failure"));
    EXPECT_EQ(events[2].get("action_result"), Value("Audit Success"));  // from the Keywords 0x8020…
    // The audit outcome must not leak into the separate result column, which stays CLEAN even for
    // a failed access.
    for (const auto& e : events) EXPECT_EQ(e.get("result"), Value("CLEAN"));

    const auto windows = read("<Events>" + windows_failure + "</Events>");
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].get("action_result"), Value("Audit Failure"));
    EXPECT_EQ(windows[0].get("result"), Value("CLEAN"));
}

TEST_F(OntapShapesTest, SharedHandleKeysEndWithTheEventsDigest) {
    const std::string t = "2024-03-01T10:00:00.5Z";
    const std::string prefix = "filer-a_4663_" + t + "_";
    const std::string real_handle = "00000000000451;00;000000c0;0a3f1b2c";
    std::vector<Item> no_handle = access_items("bob", "(vol1);/b.txt", "%%4416 ", "1");
    no_handle.erase(no_handle.begin() + 7);  // HandleID
    // The first four events share time, event ID and the all-zero handle. Against the first, the
    // second differs in its object, the third in its access and the fourth in its user, so the
    // digest has to cover all of these. The fifth has no HandleID, and the sixth repeats the first
    // with a real handle.
    const std::string xml = ontap_file(
        ontap_event(4663, "Get Object Attributes", t, access_items("alice", "(vol1);/a.txt", "%%4416 ", "1")) +
        ontap_event(4663, "Get Object Attributes", t, access_items("alice", "(vol1);/b.txt", "%%4416 ", "1")) +
        ontap_event(4663, "Get Object Attributes", t, access_items("alice", "(vol1);/a.txt", "%%4417 ", "2")) +
        ontap_event(4663, "Get Object Attributes", t, access_items("carol", "(vol1);/a.txt", "%%4416 ", "1")) +
        ontap_event(4663, "Get Object Attributes", t, no_handle) +
        ontap_event(4663, "Get Object Attributes", t, access_items("alice", "(vol1);/a.txt", "%%4416 ", "1", real_handle)));
    const auto first = read(xml);
    const auto again = read(xml);
    ASSERT_EQ(first.size(), 6u);
    std::set<std::string> keys;
    for (std::size_t i = 0; i < first.size(); ++i) {
        const std::string key = first[i].get("unique_id").as_text();
        EXPECT_EQ(key, again[i].get("unique_id").as_text()) << "stable on a re-read";
        keys.insert(key);
        if (i < 4) {
            EXPECT_EQ(key.rfind(prefix + kZeroHandle + "#", 0), 0u) << key;
            // The 17 characters are the "#" and a digest of 16.
            EXPECT_EQ(key.size(), prefix.size() + std::string(kZeroHandle).size() + 17) << key;
        }
    }
    EXPECT_EQ(keys.size(), 6u) << "distinct events, distinct keys";
    // Without a HandleID the handle part of the key is empty and the digest follows at once.
    EXPECT_EQ(first[4].get("unique_id").as_text().rfind(prefix + "#", 0), 0u);
    EXPECT_EQ(first[5].get("unique_id"), Value(prefix + real_handle)) << "a real handle keeps today's key";
    EXPECT_EQ(first[0].get("handle_id"), Value(kZeroHandle)) << "the column keeps the text as read";
}

TEST_F(OntapShapesTest, LogonEventsNameTheirTargetUser) {
    const std::vector<Item> logon = {{"TargetUserSid", "S-1-5-21-1-2-3-1107"}, {"TargetUserName", "jdoe"},
                                     {"TargetDomainName", "CORP"},             {"LogonType", "3"},
                                     {"IpAddress", "10.20.1.60"},              {"IpPort", "50211"}};
    // The three IDs cover a logon, a failed logon and a logoff; all must fill the user columns
    // from the Target items, and the client columns from IpAddress and IpPort.
    const auto events = read(ontap_file(ontap_event(4624, "Logon", "2024-03-01T10:00:00Z", logon) +
                                        ontap_event(4625, "Logon Failure", "2024-03-01T10:00:01Z", logon, "Audit Failure") +
                                        ontap_event(4634, "Logoff", "2024-03-01T10:00:02Z", logon)));
    ASSERT_EQ(events.size(), 3u);
    for (const auto& e : events) {
        EXPECT_EQ(e.get("username"), Value("jdoe"));
        EXPECT_EQ(e.get("user_sid"), Value("S-1-5-21-1-2-3-1107"));
        EXPECT_EQ(e.get("domain_name"), Value("CORP"));
        EXPECT_EQ(e.get("user_ip"), Value("10.20.1.60"));
        // The port is compared as a number, not as the text "50211" that stands in the XML.
        EXPECT_EQ(e.get("user_port"), Value(50211));
    }
    EXPECT_EQ(events[1].get("action_type"), Value("logon_failure"));
    EXPECT_EQ(events[1].get("action_result"), Value("Audit Failure"));

    // Subject items, where present, keep the columns; other events do not read Target items.
    std::vector<Item> both = logon;
    // Only the user name gets a Subject item. The fallback works column by column: the name
    // becomes "svc" while the SID still comes from TargetUserSid.
    both.push_back({"SubjectUserName", "svc"});
    const auto subject = read(ontap_file(ontap_event(4624, "Logon", "2024-03-01T10:00:00Z", both) +
                                         ontap_event(4720, "User Created", "2024-03-01T10:00:01Z", logon)));
    ASSERT_EQ(subject.size(), 2u);
    EXPECT_EQ(subject[0].get("username"), Value("svc"));
    EXPECT_EQ(subject[0].get("user_sid"), Value("S-1-5-21-1-2-3-1107"));
    // Event 4720 carries the same Target items, but there they do not name the acting user, so the
    // column stays empty.
    EXPECT_EQ(subject[1].get("username"), Value());
}

TEST_F(OntapShapesTest, PlaceholdersStayInColumnsButNameNobody) {
    std::vector<Item> items = access_items("-", "(vol1);/a.docx.wncry", "%%4417 ", "2");
    // Together with the "-" passed as user name, these edits leave no item that identifies anyone;
    // S-1-0-0 is the well-known null SID.
    items[0].text = "-";  // SubjectIP
    items[2].text = "S-1-0-0";
    items[3].text = "-";
    const auto events = read(ontap_file(ontap_event(4663, "Write Data", "2024-03-01T10:00:00Z", items)));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].get("username"), Value("-"));
    EXPECT_EQ(events[0].get("domain_name"), Value("-"));
    EXPECT_EQ(events[0].get("user_sid"), Value("S-1-0-0"));
    EXPECT_EQ(event_actor(events[0]), std::nullopt);

    // The pattern is set by hand so that the finding can be built without running a classifier.
    // "console" is no client address, and the finding must leave client_ip empty for it just as it
    // leaves the actor empty.
    AuditEventRecord with_console = events[0];
    with_console.set("user_ip", "console");
    with_console.set("ransomware_pattern", "*.wncry");
    const Finding finding = catalogue_match_finding(with_console, "filer");
    EXPECT_EQ(finding.actor, "");
    EXPECT_EQ(finding.client_ip, "");
    // The server comes from the part after the slash in the Computer text "svm1/cifs01", and the
    // volume from the parentheses that open the object name.
    EXPECT_EQ(finding.svm, "cifs01");
    EXPECT_EQ(finding.volume, "vol1");
}

TEST_F(OntapShapesTest, OnlyFilesAndDirectoriesFeedRulesAndExtension) {
    auto items = [](const std::string& type, const std::string& object, int i) {
        std::vector<Item> v = access_items("alice", object, "%%4417 ", "2", fmt::format("00000000000451;00;000000c0;{:08x}", i));
        v[6].text = type;
        return v;
    };
    std::string events;
    // Exactly the 300 writes by one user that raise a mass_change finding in the read and write
    // test above, here within 29.9 s. Even numbers are keys and odd ones processes, so if either
    // type counted in full with the two events added below, the held count at the end would be
    // wrong.
    for (int i = 0; i < 300; ++i)
        events += ontap_event(4663, "Write Data", micro_time(i / 10, (i % 10) * 100000),
                              items(i % 2 ? "Process" : "Key", "C:\\Windows\\System32\\svchost.exe", i));
    events += ontap_event(4663, "Write Data", "2024-03-01T10:01:00Z", items("Directory", "(vol1);/dept/a.b", 900));
    events += ontap_event(4663, "Write Data", "2024-03-01T10:01:01Z", items("File", "(vol1);/dept/c.DOCX", 901));
    const auto records = read(ontap_file(events));
    ASSERT_EQ(records.size(), 302u);
    EXPECT_EQ(records[0].get("object_type"), Value("Key"));
    EXPECT_EQ(records[0].get("object_name"), Value("C:\\Windows\\System32\\svchost.exe"));
    // The object name ends in ".exe", yet no extension is taken, because the object type decides
    // and not the look of the name.
    EXPECT_EQ(records[0].get("file_extension"), Value());
    EXPECT_EQ(records[1].get("file_extension"), Value());
    // A directory gets an extension too, and the file's "DOCX" is stored in lower case.
    EXPECT_EQ(records[300].get("file_extension"), Value("b"));
    EXPECT_EQ(records[301].get("file_extension"), Value("docx"));

    BehaviourSettings settings = BehaviourSettings::parse(nullptr);
    settings.mass_change.enabled = true;
    BehaviourRules rules(settings);
    EXPECT_TRUE(rules.evaluate(records).empty());
    // An empty result alone could also mean that nothing was taken in. The count of two shows that
    // the directory and the file did reach the rules while the 300 others did not.
    EXPECT_EQ(rules.held_events(), 2u);
}

}  // namespace
}  // namespace qv::audit

// Events in the NetApp events namespace (ONTAP's events as rendered from EVTX): read like ONTAP's
// 2007 namespace, and only when a file holds no event of the three other kinds.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "quorvelmar/audit/audit_processor.h"
#include "quorvelmar/audit/read/audit_xml.h"
#include "quorvelmar/json.h"
#include "support/temp_dir.h"

namespace qv::audit {
namespace {

const std::string kFixtures = std::string(QV_SOURCE_DIR) + "/tests/audit/fixtures/";
constexpr std::string_view kEventsNs = "http://schemas.netapp.com/events/event";

// Each test gets its own processor and its own temporary directory, because GoogleTest builds a
// new fixture object per test. Both helpers end in parse_audit_file, so the checks cover the whole
// way from a file on disk to finished records.
class EventsNamespaceTest : public ::testing::Test {
protected:
    std::vector<AuditEventRecord> records_of(const std::string& path) {
        return processor_->parse_audit_file(path, "filer").first;
    }
    // The unnamed stream is destroyed at the end of its statement, so the text is flushed and the
    // file closed before records_of opens it. Every call replaces the same doc.xml, which lets one
    // test run many documents in turn.
    std::vector<AuditEventRecord> records_of_document(const std::string& xml) {
        const std::string path = (dir_.path() / "doc.xml").string();
        std::ofstream(path, std::ios::trunc) << xml;
        return records_of(path);
    }

    test::TempDir dir_{"qv-events-ns"};
    std::unique_ptr<AuditEventProcessor> processor_ =
        create_processor(ProcessorSettings::parse(parse_json(R"({"processing": {"log_level": "ERROR"}})")));
};

TEST_F(EventsNamespaceTest, SameRecordsAsTheOntapNamespaceFieldByField) {
    auto ontap = records_of(kFixtures + "ontap_events.xml");
    auto events_ns = records_of(kFixtures + "ontap_events_namespace.xml");
    ASSERT_EQ(ontap.size(), 3u);
    ASSERT_EQ(events_ns.size(), ontap.size());
    for (std::size_t i = 0; i < ontap.size(); ++i) {
        SCOPED_TRACE(i);
        // This direction alone would miss fields that only the events-namespace record has; the
        // size comparison after it closes that gap, so together they demand equal records.
        for (const auto& [key, value] : ontap[i]) EXPECT_EQ(events_ns[i].get(key), value) << key;
        EXPECT_EQ(events_ns[i].size(), ontap[i].size());
    }
    // Literal values guard against both files being read equally badly, which the comparison above
    // would accept.
    EXPECT_EQ(events_ns[0].get("username"), Value("tmiller"));
    EXPECT_EQ(events_ns[1].get("object_name"), Value("(vol1);/dept/hr/asmith/plan.txt.crypted"));
}

// One event of each kind, told apart by its HandleID.
std::string event(std::string_view ns_attribute, std::string_view handle) {
    // The attribute text goes in directly after the tag name, so it must bring its own leading
    // space; an empty one gives an event in no namespace.
    return "<Event" + std::string(ns_attribute) +
           "><System><EventID>4663</EventID><TimeCreated SystemTime=\"2024-03-01T10:00:00Z\"/></System>"
           "<EventData><Data Name=\"HandleID\">" + std::string(handle) + "</Data></EventData></Event>";
}

TEST_F(EventsNamespaceTest, ChosenOnlyWhenTheOtherKindsFindNothing) {
    const std::string events_ns = event(" xmlns=\"http://schemas.netapp.com/events/event\"", "events-ns");
    const std::string ontap = event(" xmlns=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog\"", "ontap");
    const std::string windows = event(" xmlns=\"http://schemas.microsoft.com/win/2004/08/events/event\"", "windows");
    const std::string plain = event("", "plain");
    struct Case { const char* name; std::string body; std::vector<std::string> handles; };
    // Each row holds the event bodies and the handles expected in document order. Two identical
    // events yield two records, and the order of the kinds in the file makes no difference to
    // which kind is chosen.
    const Case cases[] = {
        {"alone", events_ns + events_ns, {"events-ns", "events-ns"}},
        {"after plain", plain + events_ns, {"plain"}},
        {"before plain", events_ns + plain, {"plain"}},
        {"with ONTAP", events_ns + ontap, {"ontap"}},
        {"with Windows", windows + events_ns, {}},  // Windows items are not plain: no HandleID
        {"an ONTAP event nested in one", "<Event xmlns=\"http://schemas.netapp.com/events/event\">" + ontap + "</Event>",
         {"ontap"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The root carries no namespace, so a plain event inside it stays plain instead of
        // inheriting one.
        auto records = records_of_document("<Events>" + c.body + "</Events>");
        std::vector<std::string> handles;
        for (const auto& r : records) handles.push_back(r.get("handle_id").text_or("<none>"));
        // An empty list does not mean "no records": the Windows event must still yield exactly
        // one, and only its handle is left unchecked.
        if (c.handles.empty()) EXPECT_EQ(records.size(), 1u);
        else EXPECT_EQ(handles, c.handles);
    }
}

// Drives the reader directly, below the processor, so every event is reported with its dialect
// whatever other kinds are present. The choice between kinds tested above is therefore not made
// here.
TEST(EventsNamespaceReader, ReadsAsOntapOnlyWithinItsOwnEvents) {
    const std::string xml =
        "<r xmlns:e=\"http://schemas.netapp.com/events/event\" xmlns:n=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog\">"
        "<n:Event id=\"1\"><e:System/></n:Event>"
        "<e:Event id=\"2\"><e:System><e:EventID>1</e:EventID></e:System><Event id=\"3\"><e:EventID>2</e:EventID></Event></e:Event>"
        "<e:Other><e:Event id=\"4\"/></e:Other>"
        "</r>";
    std::vector<std::string> seen;
    EventCounts counts = read_audit_events_from_memory(xml, [&](const XmlElement& e, EventDialect d) {
        std::string line = std::string(*e.attribute("id")) + ":" + std::to_string(static_cast<int>(d));
        // Both lookups ask for the ONTAP namespace. A hit whose own URI is still the events one
        // shows that the lookup treats the two as equal while the element keeps its real
        // namespace; " -" stands for no hit.
        for (auto c : {e.first_descendant("System", XmlNamespace::ontap), e.first_descendant("EventID", XmlNamespace::ontap)})
            line += !c ? " -" : c->namespace_uri() == kEventsNs ? " events-ns" : " ?";
        seen.push_back(line);
    });
    // In the ONTAP event the events namespace is foreign; in its own event it reads as ONTAP, up to
    // the nested plain event, where it is foreign again.
    EXPECT_EQ(seen, (std::vector<std::string>{"1:1 - -", "2:3 events-ns events-ns", "3:2 - -", "4:3 - -"}));
    // The two are ids 2 and 4; the latter is found although its parent is not an event, and shows
    // "- -" only because it has no children.
    EXPECT_EQ(counts.ontap_events, 2u);
    EXPECT_EQ(counts.ontap, 1u);
    EXPECT_EQ(counts.plain, 1u);
}

}  // namespace
}  // namespace qv::audit

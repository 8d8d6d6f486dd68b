// The EVTX path: the test writer's files as libevtx and evtxexport read them, EVTX records as
// events (the same records as the ONTAP XML fixture), damaged, dirty and grown files.

#include "quorvelmar/audit/read/evtx_reader.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Debian's libevtx.h includes libbfio.h, which is not installed with it.
#include <libevtx/features.h>
#undef LIBEVTX_HAVE_BFIO
#include <libevtx.h>

#include "quorvelmar/audit/audit_processor.h"
#include "quorvelmar/audit/events/event_fields.h"
#include "support/evtx_writer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv {
void PrintTo(const Value& v, std::ostream* os) { *os << to_json_text(to_json(v)); }
}  // namespace qv

namespace qv::audit {
namespace {

using test::EvtxNode;
using test::EvtxValue;
using test::EvtxWriter;

const std::string kFixtures = std::string(QV_SOURCE_DIR) + "/tests/audit/fixtures/";

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spill(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Standard output of a shell command.
std::string run(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), pclose);
    char buf[4096];
    std::size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
    return out;
}

// The node tree as one comparable text (names, attributes with value type and text, texts).
std::string shape(const EvtxNode& n) {
    std::string s = "<" + n.name;
    for (const auto& [name, v] : n.attributes)
        s += " " + name + "=" + std::to_string(static_cast<int>(v.type)) + ":" + v.text + ":" + std::to_string(v.number);
    s += ">";
    if (n.text) s += "[" + std::to_string(static_cast<int>(n.text->type)) + ":" + n.text->text + ":" +
                     std::to_string(n.text->number) + "]";
    for (const auto& c : n.children) s += shape(c);
    return s + "</" + n.name + ">";
}

// An ONTAP event of the generator's kind, without a HandleID unless `handle` is given.
EvtxNode ontap_event(std::string_view ns, int event_id, std::int64_t unix_micros, const std::string& object,
                     const std::string& handle = "") {
    EvtxNode e{"Event", {}, {}, {}};
    e.attr("xmlns", EvtxValue::string(ns));
    EvtxNode& sys = e.child("System");
    sys.child("Provider")
        .attr("Name", EvtxValue::string("NetApp-Security-Auditing"))
        .attr("Guid", EvtxValue::string("{3CB2A168-FE19-4A4E-BDAD-DCF422F13473}"));
    sys.child("EventID").text = EvtxValue::integer(EvtxValue::Type::uint16, static_cast<std::uint64_t>(event_id));
    sys.child("EventName").text = EvtxValue::string("Get Object Attributes");
    sys.child("Source").text = EvtxValue::string("CIFS");
    sys.child("TimeCreated").attr("SystemTime", EvtxValue::filetime_of_unix_micros(unix_micros));
    sys.child("Computer").text = EvtxValue::string("svm1/cifs01");
    EvtxNode& data = e.child("EventData");
    auto item = [&](const std::string& name, const std::string& text) -> EvtxNode& {
        EvtxNode& d = data.child("Data");
        d.attr("Name", EvtxValue::string(name));
        if (!text.empty()) d.text = EvtxValue::string(text);
        return d;
    };
    item("SubjectIP", "10.20.1.52").attr("IPVersion", EvtxValue::string("4"));
    item("SubjectUnix", "")
        .attr("Uid", EvtxValue::string("65534"))
        .attr("Gid", EvtxValue::string("65534"))
        .attr("Local", EvtxValue::string("false"));
    item("SubjectUserName", "tmiller");
    item("ObjectName", object);
    if (!handle.empty()) item("HandleID", handle);
    return e;
}

constexpr std::int64_t kT0 = 1709287200LL * 1000000;  // 2024-03-01T10:00:00Z

// `count` events a millisecond apart, alternately with and without a HandleID.
EvtxWriter writer_of(std::size_t count, std::string_view ns = test::kEvtxOntapNamespace) {
    EvtxWriter w;
    for (std::size_t i = 0; i < count; ++i)
        w.add(ontap_event(ns, 4663, kT0 + static_cast<std::int64_t>(i) * 1000,
                          "(vol1);/dept/f" + std::to_string(i) + ".docx",
                          i % 2 ? "" : "00000000000451;00;" + std::to_string(i)),
              133000000000000000ULL + i);
    return w;
}

Json config(int reader_threads = 1) {
    Json c = Json::object();
    c["processing"] = {{"log_level", "INFO"}, {"reader_threads", reader_threads}};
    return c;
}

// The record identifiers and object names that a plain read delivers.
struct Delivered {
    std::vector<std::uint64_t> ids;
    std::vector<std::string> objects;
    EvtxReadSummary summary;
};

Delivered read_all(const std::string& path, std::optional<std::uint64_t> after = std::nullopt, int threads = 1) {
    Delivered d;
    d.summary = read_evtx_events(
        path, after,
        [&](const XmlElement& event, std::uint64_t id) {
            d.ids.push_back(id);
            auto data = event.first_child("EventData", XmlNamespace::ontap);
            std::string object;
            if (data)
                for (auto c = data->first_child(); c; c = c->next_sibling())
                    if (c->attribute("Name") == "ObjectName") object = std::string(c->text().value_or(""));
            d.objects.push_back(object);
        },
        EvtxReadOptions{threads});
    return d;
}

TEST(EvtxSignature, DecidesByTheFirstEightBytes) {
    const struct {
        std::string head;
        bool evtx;
    } cases[] = {
        {std::string("ElfFile\0", 8), true},
        {std::string("ElfFile\0rest of a header", 24), true},
        {"ElfFile", false},
        {std::string("ElfFile\x01", 8), false},
        {"<?xml version=\"1.0\"?>", false},
        {"", false},
        {std::string("ElfChnk\0", 8), false},
    };
    test::TempDir dir("qv-evtx");
    for (const auto& c : cases) {
        EXPECT_EQ(has_evtx_signature(c.head), c.evtx) << c.head;
        spill(dir.path() / "audit_svm1_last.xml", c.head);
        EXPECT_EQ(is_evtx_file((dir.path() / "audit_svm1_last.xml").string()), c.evtx) << c.head;
    }
    EXPECT_FALSE(is_evtx_file((dir.path() / "absent.evtx").string()));
}

// One record's rendering: the root is the event, and its own namespace, whichever, reads as ONTAP's.
TEST(EvtxEventDocument, RootIsTheEventInItsOwnNamespace) {
    const struct {
        std::string xml;
        bool delivered;
        XmlNamespace system_ns;
    } cases[] = {
        {"<Event xmlns=\"http://schemas.netapp.com/events/event\"><System/></Event>", true, XmlNamespace::ontap},
        {"<Event xmlns=\"http://schemas.microsoft.com/win/2004/08/events/event\"><System/></Event>", true,
         XmlNamespace::ontap},
        {"<Event xmlns=\"urn:any\"><System/></Event>", true, XmlNamespace::ontap},
        {"<Event><System/></Event>", true, XmlNamespace::none},
        {"<e:Event xmlns:e=\"urn:a\"><System xmlns=\"urn:b\"/></e:Event>", true, XmlNamespace::other},
        {"<Events><Event><System/></Event></Events>", false, XmlNamespace::none},
    };
    for (const auto& c : cases) {
        std::size_t calls = 0;
        XmlNamespace seen = XmlNamespace::windows;
        const bool delivered = read_event_document(c.xml, [&](const XmlElement& event) {
            ++calls;
            EXPECT_FALSE(event.parent());
            if (auto system = event.first_child()) seen = system->ns();
        });
        EXPECT_EQ(delivered, c.delivered) << c.xml;
        EXPECT_EQ(calls, c.delivered ? 1u : 0u) << c.xml;
        if (c.delivered) {
            EXPECT_EQ(seen, c.system_ns) << c.xml;
        }
    }
    // An Event inside the record is part of it, not a second event.
    std::size_t calls = 0;
    read_event_document("<Event><System/><Event><System/></Event></Event>", [&](const XmlElement&) { ++calls; });
    EXPECT_EQ(calls, 1u);
    EXPECT_THROW(read_event_document("<Event><System></Event>", [](const XmlElement&) {}), XmlError);
}

// The writer's files: evtxexport prints the events they were made from, and the reader gets
// them back in the record's own namespace.
TEST(EvtxWriter, EvtxexportPrintsTheEventsWrittenInEitherNamespace) {
    if (run("command -v evtxexport").empty()) GTEST_SKIP() << "evtxexport (libevtx-utils) is not installed";
    const std::string xml = slurp(kFixtures + "ontap_events.xml");
    test::TempDir dir("qv-evtx");
    for (std::string_view ns : {test::kEvtxOntapNamespace, test::kEvtxWindowsNamespace}) {
        const std::vector<EvtxNode> events = test::evtx_events_from_xml(xml, ns);
        ASSERT_EQ(events.size(), 3u);
        EvtxWriter w;
        for (const auto& e : events) w.add(e);
        const auto path = dir.path() / "ontap.evtx";
        w.write_file(path);

        const std::string exported = run("evtxexport -f xml " + path.string() + " 2>/dev/null");
        const std::string open = "<Event xmlns=\"" + std::string(ns) + "\">";
        EXPECT_NE(exported.find(open + "\n  <System>\n    <Provider Name=\"NetApp-Security-Auditing\" "
                                       "Guid=\"{3CB2A168-FE19-4A4E-BDAD-DCF422F13473}\"/>\n    <EventID>4663</EventID>"),
                  std::string::npos)
            << exported;
        EXPECT_NE(exported.find("<TimeCreated SystemTime=\"2024-03-01T10:00:00.123456000Z\"/>"), std::string::npos);
        EXPECT_NE(exported.find("<Data Name=\"SubjectUnix\" Uid=\"65534\" Gid=\"65534\" Local=\"false\"/>"),
                  std::string::npos);
        EXPECT_NE(exported.find("<Data Name=\"AccessList\">%%4416 %%4423 </Data>"), std::string::npos);
        // Whole trees: what evtxexport prints reads back as the nodes that were written.
        const std::vector<EvtxNode> back = test::evtx_events_from_xml("<Events>" + exported + "</Events>", ns);
        ASSERT_EQ(back.size(), events.size()) << exported;
        for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(shape(back[i]), shape(events[i]));

        const Delivered d = read_all(path.string());
        EXPECT_EQ(d.ids, (std::vector<std::uint64_t>{1, 2, 3}));
        EXPECT_EQ(d.objects, (std::vector<std::string>{"(vol1);/dept/sales/tmiller/Report.DOCX", "",
                                                       "(vol2);/exports/build/.profile"}));
        EXPECT_EQ(d.summary.records, 3u);
        EXPECT_EQ(d.summary.last_record_id, 3u);
        EXPECT_EQ(d.summary.corrupt + d.summary.recovered, 0u);
        EXPECT_TRUE(d.summary.error.empty()) << d.summary.error;
    }
}

// Empty values (Uid="", an empty item) are written as Windows writes them, null values of optional
// substitutions, so libevtx renders the record (the empty attribute, and an item left empty, left
// out) instead of refusing it. The template of the first event, whose values are not empty, is reused by the second.
TEST(EvtxWriter, EmptyAttributeAndTextValuesAreReadNotCorrupt) {
    test::TempDir dir("qv-evtx-empty");
    EvtxNode full = ontap_event(test::kEvtxOntapNamespace, 4663, kT0, "(vol1);/a.txt", "h1");
    EvtxNode empty = full;
    EvtxNode& unix_item = empty.children[1].children[1];
    ASSERT_EQ(unix_item.attributes[1].first, "Uid");
    unix_item.attributes[1].second = EvtxValue::string("");
    empty.children[1].children[3].text = EvtxValue::string("");  // ObjectName
    EvtxWriter w;
    w.add(full, 133000000000000000ULL);
    w.add(empty, 133000000000000001ULL);
    const auto path = dir.path() / "empty.evtx";
    w.write_file(path);

    const Delivered d = read_all(path.string());
    EXPECT_EQ(d.ids, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(d.summary.corrupt, 0u);
    EXPECT_TRUE(d.summary.error.empty()) << d.summary.error;
    if (!run("command -v evtxexport").empty()) {
        const std::string exported = run("evtxexport -f xml " + path.string() + " 2>/dev/null");
        EXPECT_NE(exported.find("<Data Name=\"SubjectUnix\" Gid=\"65534\" Local=\"false\"/>"), std::string::npos)
            << exported;
        // An item whose only content is a null value is left out whole, as Windows renders it.
        EXPECT_EQ(exported.find("(vol1);/a.txt"), exported.rfind("(vol1);/a.txt")) << exported;
    }
    // As from XML with Uid="": no uid, the gid kept, no object.
    AuditEventProcessor processor(ProcessorSettings::parse(config()));
    auto [events, threats] = processor.parse_audit_file(path.string(), "svm");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].get("unix_uid"), Value(65534));
    EXPECT_TRUE(events[1].get("unix_uid").is_null());
    EXPECT_EQ(events[1].get("unix_gid"), Value(65534));
    EXPECT_TRUE(events[1].get("object_name").is_null());
}

// An element tree as one comparable text: namespace and its reading, attributes in order, the
// text (whitespace between child elements, which libevtx's rendering indents, left out), children.
std::string dump(const XmlElement& e) {
    std::string s = "<" + e.tag() + "#" + std::to_string(static_cast<int>(e.ns()));
    std::vector<XmlElement> kids = e.children();
    for (const std::string_view name : {"Name", "Guid", "SystemTime", "Uid", "Gid", "Local", "IPVersion", "A", "B", "Kind"})
        if (auto v = e.attribute(name)) s += " " + std::string(name) + "=\"" + std::string(*v) + "\"";
    s += ">";
    if (auto t = e.text(); t && !(kids.size() > 0 && t->find_first_not_of(" \t\r\n") == std::string_view::npos))
        s += std::string(*t);
    for (const auto& k : kids) s += dump(k);
    return s + "</" + std::string(e.local_name()) + ">";
}

// Every record of `path` as libevtx renders it, read back as an event document.
std::vector<std::string> libevtx_dumps(const std::string& path) {
    std::vector<std::string> out;
    libevtx_file_t* file = nullptr;
    libevtx_error_t* error = nullptr;
    EXPECT_EQ(libevtx_file_initialize(&file, &error), 1);
    EXPECT_EQ(libevtx_file_open(file, path.c_str(), LIBEVTX_OPEN_READ, &error), 1);
    int n = 0;
    libevtx_file_get_number_of_records(file, &n, &error);
    for (int i = 0; i < n; ++i) {
        libevtx_record_t* record = nullptr;
        std::size_t size = 0;
        std::string xml;
        if (libevtx_file_get_record_by_index(file, i, &record, &error) == 1 &&
            libevtx_record_get_utf8_xml_string_size(record, &size, &error) == 1) {
            xml.resize(size);
            libevtx_record_get_utf8_xml_string(record, reinterpret_cast<std::uint8_t*>(xml.data()), size, &error);
            xml.resize(std::strlen(xml.c_str()));
        }
        libevtx_record_free(&record, nullptr);
        if (error != nullptr) libevtx_error_free(&error);
        std::string d = "unreadable";
        try {
            read_event_document(xml, [&](const XmlElement& e) { d = dump(e); });
        } catch (const XmlError& e) {
            d = std::string("not XML: ") + e.what();
        }
        out.push_back(d);
    }
    libevtx_file_close(file, nullptr);
    libevtx_file_free(&file, nullptr);
    return out;
}

// The decoder gives, record by record, the trees that libevtx's XML rendering parses into: names,
// namespaces, attributes, texts (escapes, characters beyond ASCII, surrogate pairs), the values of
// each type the writer knows, left-out empty values, templates reused within a chunk and defined
// again in the next, both namespaces.
TEST(EvtxRecords, DecodedTreesAreThoseOfLibevtxRendering) {
    test::TempDir dir("qv-evtx-diff");
    EvtxWriter w;
    for (std::string_view ns : {test::kEvtxOntapNamespace, test::kEvtxWindowsNamespace}) {
        for (const auto& e : test::evtx_events_from_xml(slurp(kFixtures + "ontap_events.xml"), ns)) w.add(e);
        for (int i = 0; i < 120; ++i)
            w.add(ontap_event(ns, 4663 + i % 3, kT0 + i * 1234567LL, "(vol1);/d/f" + std::to_string(i) + ".lock",
                              i % 3 ? std::to_string(i) + "h" : ""));
    }
    EvtxNode odd = ontap_event(test::kEvtxOntapNamespace, 4656, kT0, "(v);/R&D <draft> \"q\" 'a' é ü 日本.docx", "h");
    EvtxNode& numbers = odd.children[1].child("Data");
    numbers.attr("Name", EvtxValue::string("Numbers"))
        .attr("A", EvtxValue::integer(EvtxValue::Type::uint8, 255))
        .attr("B", EvtxValue::integer(EvtxValue::Type::hex64, 0x8020000000000000ULL));
    numbers.text = EvtxValue::integer(EvtxValue::Type::uint64, 18446744073709551615ULL);
    odd.children[1].child("Data").attr("Name", EvtxValue::string("AccessMask")).text =
        EvtxValue::integer(EvtxValue::Type::uint32, 4294967295u);
    odd.children[1].child("Data").attr("Name", EvtxValue::string("Mask")).text =
        EvtxValue::integer(EvtxValue::Type::hex64, 0x100081);
    EvtxNode empty = odd;
    empty.children[1].children[3].text = EvtxValue::string("");                        // an item left out
    empty.children[1].children[1].attributes[1].second = EvtxValue::string("");        // an attribute left out
    for (int i = 0; i < 3; ++i) {
        w.add(odd);
        w.add(empty);
    }
    // Binary XML as a value, as some Windows providers write UserData: its elements, with a
    // namespace of their own, stand in place of the substitution.
    for (int i = 0; i < 2; ++i) {
        EvtxNode cleared = ontap_event(test::kEvtxWindowsNamespace, 1102, kT0 + i, "(v);/log", "h");
        EvtxNode inner{"LogFileCleared", {}, {}, {}};
        inner.attr("xmlns", EvtxValue::string("http://manifests.microsoft.com/win/2004/08/windows/eventlog"));
        inner.child("SubjectUserName").text = EvtxValue::string(i ? "bob & <co>" : "alice");
        inner.child("SubjectDomainName").attr("Kind", EvtxValue::string("local")).child("Nested").text =
            EvtxValue::string("x");
        cleared.child("UserData").text = EvtxValue::binary_xml(inner);
        w.add(cleared);
    }
    // Last: a character beyond the BMP, a surrogate pair in UTF-16, which libevtx (20181227)
    // decodes wrongly (U+1F512 comes out as U+1F113); it is compared with the right character.
    w.add(ontap_event(test::kEvtxOntapNamespace, 4663, kT0, "(v);/🔒.docx", "h"));
    const auto path = (dir.path() / "diff.evtx").string();
    w.write_file(path);
    ASSERT_GE(w.chunk_count(), 3u);

    std::vector<std::string> ours;
    const EvtxReadSummary summary =
        read_evtx_events(path, std::nullopt, [&](const XmlElement& e, std::uint64_t) { ours.push_back(dump(e)); });
    EXPECT_EQ(summary.corrupt, 0u);
    EXPECT_TRUE(summary.error.empty()) << summary.error;
    const std::vector<std::string> reference = libevtx_dumps(path);
    ASSERT_EQ(ours.size(), reference.size());
    for (std::size_t i = 0; i + 1 < ours.size(); ++i) EXPECT_EQ(ours[i], reference[i]) << "record " << i + 1;
    EXPECT_NE(ours[ours.size() - 5].find("\"q\" 'a' é ü 日本"), std::string::npos);
    EXPECT_NE(ours[ours.size() - 5].find("B=\"0x8020000000000000\""), std::string::npos);
    EXPECT_NE(ours[ours.size() - 2].find("<{http://manifests.microsoft.com/win/2004/08/windows/eventlog}LogFileCleared#3>"
                                         "<{http://manifests.microsoft.com/win/2004/08/windows/eventlog}SubjectUserName#3>"
                                         "bob & <co></SubjectUserName>"),
              std::string::npos)
        << ours[ours.size() - 2];
    EXPECT_NE(ours.back().find("(v);/\xF0\x9F\x94\x92.docx"), std::string::npos) << ours.back();
}

// Many chunks: templates and names are defined again in each, records are 8-byte aligned, and
// libevtx counts every record.
TEST(EvtxWriter, ManyChunksAllRecordsRead) {
    test::TempDir dir("qv-evtx");
    EvtxWriter w = writer_of(400);
    ASSERT_GE(w.chunk_count(), 3u);
    w.write_file(dir.path() / "many.evtx");
    if (!run("command -v evtxinfo").empty()) {
        EXPECT_NE(run("evtxinfo " + (dir.path() / "many.evtx").string()).find("Number of records\t\t: 400"),
                  std::string::npos);
    }
    const Delivered d = read_all((dir.path() / "many.evtx").string());
    ASSERT_EQ(d.ids.size(), 400u);
    for (std::size_t i = 0; i < 400; ++i) {
        EXPECT_EQ(d.ids[i], i + 1);
        EXPECT_EQ(d.objects[i], "(vol1);/dept/f" + std::to_string(i) + ".docx");
    }
    const Delivered parallel = read_all((dir.path() / "many.evtx").string(), std::nullopt, 4);
    EXPECT_EQ(parallel.ids, d.ids);
    EXPECT_EQ(parallel.objects, d.objects);
    // A callback's exception stops the read and comes out unchanged, the rendering threads ended.
    for (int threads : {1, 4}) {
        std::size_t seen = 0;
        EXPECT_THROW(read_evtx_events((dir.path() / "many.evtx").string(), std::nullopt,
                                      [&](const XmlElement&, std::uint64_t id) {
                                          ++seen;
                                          if (id == 200) throw std::out_of_range("stop");
                                      },
                                      EvtxReadOptions{threads}),
                     std::out_of_range);
        EXPECT_EQ(seen, 200u);
    }
}

// The same events as the ONTAP XML fixture give the same records, whatever the file's name and
// the record's namespace; only unique_id differs, by the rendering of SystemTime (FILETIME:
// nine fraction digits and "Z") and, where there is no HandleID, the record number at its end.
TEST(EvtxRecords, SameRecordsAsTheOntapXmlFixture) {
    AuditEventProcessor processor(ProcessorSettings::parse(config()));
    const auto [from_xml, xml_threats] = processor.parse_audit_file(kFixtures + "ontap_events.xml", "svm1");
    ASSERT_EQ(from_xml.size(), 3u);
    const std::vector<std::string> keys = {
        "svm1_4663_2024-03-01T10:00:00.123456000Z_00000000000451;00;000000c0;0a3f1b2c",
        "svm1_9999_2024-03-01T10:00:01.500000000Z_00000000000452;00;000000c1;0a3f1b2d",
        "svm1_4660_2024-03-01T08:00:02.000000000Z_3",
    };
    test::TempDir dir("qv-evtx");
    for (std::string_view ns : {test::kEvtxOntapNamespace, test::kEvtxWindowsNamespace}) {
        EvtxWriter w;
        for (const auto& e : test::evtx_events_from_xml(slurp(kFixtures + "ontap_events.xml"), ns)) w.add(e);
        const auto path = dir.path() / "audit_svm1_last.xml";  // named like XML: the signature decides
        w.write_file(path);
        test::LogCapture logs(log::INFO);
        const auto [records, threats] = processor.parse_audit_file(path.string(), "svm1");
        ASSERT_EQ(records.size(), 3u) << ns;
        EXPECT_EQ(threats, xml_threats);
        for (std::size_t i = 0; i < 3; ++i) {
            for (std::string_view field : kEventFields) {
                if (field == "unique_id") continue;
                EXPECT_EQ(records[i].get(field), from_xml[i].get(field)) << ns << " event " << i << " " << field;
            }
            EXPECT_EQ(records[i].get("unique_id"), Value(keys[i])) << ns;
        }
        EXPECT_EQ(logs.lines("PS"), (std::vector<std::string>{"PS - INFO - 📄 audit_svm1_last.xml: 3 new | 0 skipped"}));
    }
}

// Without HandleID, records of one EventID written in the same instant stay two events; the
// watermark applies as to XML: its own instant is kept, earlier ones are not.
TEST(EvtxRecords, SameInstantRecordsKeepTheirOwnKeysAndTheWatermarkApplies) {
    test::TempDir dir("qv-evtx");
    EvtxWriter w;
    w.add(ontap_event(test::kEvtxOntapNamespace, 4663, kT0, "(v);/a.txt"));
    w.add(ontap_event(test::kEvtxOntapNamespace, 4663, kT0, "(v);/b.txt"));
    w.add(ontap_event(test::kEvtxOntapNamespace, 4663, kT0 + 1000, "(v);/c.txt", "h1"));
    w.write_file(dir.path() / "a.evtx");
    AuditEventProcessor processor(ProcessorSettings::parse(config()));
    const auto all = processor.parse_audit_file((dir.path() / "a.evtx").string(), "s").first;
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].get("unique_id"), Value("s_4663_2024-03-01T10:00:00.000000000Z_1"));
    EXPECT_EQ(all[1].get("unique_id"), Value("s_4663_2024-03-01T10:00:00.000000000Z_2"));
    EXPECT_EQ(all[2].get("unique_id"), Value("s_4663_2024-03-01T10:00:00.001000000Z_h1"));
    const auto at = processor.parse_audit_file((dir.path() / "a.evtx").string(), "s", Instant{kT0}).first;
    EXPECT_EQ(at.size(), 3u);
    const auto newer = processor.parse_audit_file((dir.path() / "a.evtx").string(), "s", Instant{kT0 + 1}).first;
    ASSERT_EQ(newer.size(), 1u);
    EXPECT_EQ(newer[0].get("object_name"), Value("(v);/c.txt"));
}

// A grown file read on from its last record gives exactly the records that a full read gives
// after that point; a file still being written (dirty) reads like any other.
TEST(EvtxRecords, GrownDirtyFileReadOnFromTheLastRecord) {
    test::TempDir dir("qv-evtx");
    const auto path = (dir.path() / "audit_svm1_last.evtx").string();
    EvtxWriter w = writer_of(150);
    w.set_dirty(true);
    w.write_file(path);
    AuditEventProcessor processor(ProcessorSettings::parse(config()));
    // The collector's read: no watermark, on after a record identifier.
    auto read = [&](std::optional<std::uint64_t> after = std::nullopt) {
        return processor.read_evtx(path, path, "svm1", std::nullopt, after, processor.reader_threads());
    };
    const auto first = read();
    ASSERT_EQ(first.read.events.size(), 150u);
    ASSERT_EQ(first.last_record_id, 150u);

    EvtxWriter grown = writer_of(260);
    grown.set_dirty(true);
    grown.write_file(path);
    const auto rest = read(first.last_record_id);
    const auto full = read();
    ASSERT_EQ(rest.read.events.size(), 110u);
    ASSERT_EQ(full.read.events.size(), 260u);
    EXPECT_EQ(rest.last_record_id, 260u);
    for (std::size_t i = 0; i < 110; ++i) EXPECT_EQ(rest.read.events[i], full.read.events[150 + i]) << i;
    // Nothing new: nothing delivered, the resume point stays.
    const auto again = read(260);
    EXPECT_TRUE(again.read.events.empty());
    EXPECT_EQ(again.last_record_id, 260u);
    // Any resume point, in a file whose identifiers start elsewhere, with one and four threads.
    EvtxWriter offset(test::EvtxWriterOptions{5000, false});
    for (int i = 0; i < 300; ++i) offset.add(ontap_event(test::kEvtxOntapNamespace, 4663, kT0 + i, "(v);/" + std::to_string(i)));
    offset.write_file(path);
    for (std::uint64_t after : {0u, 4999u, 5000u, 5077u, 5170u, 5298u, 5299u, 9000u}) {
        for (int threads : {1, 4}) {
            const Delivered d = read_all(path, after, threads);
            const std::size_t expected = after >= 5299 ? 0 : 300 - (after < 5000 ? 0 : after - 4999);
            ASSERT_EQ(d.ids.size(), expected) << after << " x" << threads;
            if (expected > 0) {
                EXPECT_EQ(d.ids.front(), std::max<std::uint64_t>(after + 1, 5000));
            }
            EXPECT_EQ(d.summary.last_record_id, std::max<std::uint64_t>(after, 5299));
        }
    }
}

// Text is kept as written: a control character in a file name (which libevtx's XML rendering
// carried into text that no XML parser accepts, losing the record) stays in the record; a string
// ends at its first NUL, as PostgreSQL cannot store one.
TEST(EvtxRecords, ControlCharactersAreKeptAndANulEndsTheText) {
    test::TempDir dir("qv-evtx-text");
    EvtxWriter w;
    w.add(ontap_event(test::kEvtxOntapNamespace, 4663, kT0, std::string("(v);/a\x01b\x1b[31m.docx"), "h1"));
    w.add(ontap_event(test::kEvtxOntapNamespace, 4663, kT0, std::string("(v);/x\0y.docx", 13), "h2"));
    w.write_file(dir.path() / "t.evtx");
    const Delivered d = read_all((dir.path() / "t.evtx").string());
    EXPECT_EQ(d.summary.corrupt, 0u);
    EXPECT_EQ(d.objects, (std::vector<std::string>{"(v);/a\x01b\x1b[31m.docx", "(v);/x"}));
}

// Hostile records between good ones: each is one corrupt record, quickly, and the record after it
// is read. A template whose values are binary XML using the same template, seven deep with 2,000
// substitutions each, would expand to 2,000^7 elements; 300 nested elements are deeper than the
// XML reader allows; a substitution names a value that is not there; a name lies outside the chunk.
TEST(EvtxRecords, HostileRecordsAreBoundedAndTheNextRecordIsRead) {
    auto put16 = [](std::string& b, std::uint16_t v) { b.append({static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}); };
    auto put32 = [](std::string& b, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    auto set32 = [](std::string& b, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    const std::string fragment_header("\x0f\x01\x01\x00", 4);
    constexpr std::uint32_t kName = 0x9000, kTemplate = 0x9100;  // in the chunk, past its records
    auto open_element = [&](std::string& b, char close) {
        b += std::string("\x01\xff\xff", 3);
        put32(b, 0);
        put32(b, kName);
        b.push_back(close);
    };
    // Binary XML of nesting `level`: an instance of the template whose one value is the next level.
    std::function<std::string(int)> bomb = [&](int level) {
        std::string b = fragment_header;
        if (level == 7) {
            open_element(b, '\x03');
        } else {
            const std::string inner = bomb(level + 1);
            b += std::string("\x0c\x01", 2);
            put32(b, 0);
            put32(b, kTemplate);
            put32(b, 1);
            put16(b, static_cast<std::uint16_t>(inner.size()));
            b += std::string("\x21\x00", 2);
            b += inner;
        }
        b.push_back('\x00');
        return b;
    };
    std::string deep = fragment_header;
    for (int i = 0; i < 300; ++i) open_element(deep, '\x02');
    deep += std::string(300, '\x04') + '\x00';
    std::string missing_value = fragment_header + std::string("\x0c\x01", 2);
    put32(missing_value, 0);
    put32(missing_value, kTemplate);
    put32(missing_value, 0);  // no values, but the template substitutes value 0
    missing_value.push_back('\x00');
    std::string far_name = fragment_header + std::string("\x01\xff\xff", 3);
    put32(far_name, 0);
    put32(far_name, 0x7fffff00);
    far_name += std::string("\x03\x00", 2);

    for (const auto& [name, data] : std::vector<std::pair<std::string, std::string>>{
             {"expansion", bomb(0)}, {"depth", deep}, {"missing value", missing_value}, {"far name", far_name}}) {
        SCOPED_TRACE(name);
        EvtxWriter w;
        for (int i = 0; i < 2; ++i) w.add(ontap_event(test::kEvtxOntapNamespace, 4663, kT0, "(v);/" + std::to_string(i), "h"));
        std::string file = w.bytes();
        const std::size_t chunk = EvtxWriter::chunk_offset(0);
        std::string c = file.substr(chunk, 65536);
        // The name "Event" and the template: <Event> with 2,000 substitutions of value 0 in it.
        std::string n;
        put32(n, 0);
        put16(n, 0);
        put16(n, 5);
        for (char ch : std::string("Event")) put16(n, static_cast<std::uint16_t>(ch));
        put16(n, 0);
        c.replace(kName, n.size(), n);
        std::string body = fragment_header;
        open_element(body, '\x02');
        for (int i = 0; i < 2000; ++i) body += std::string("\x0d\x00\x00\x21", 4);
        body += std::string("\x04\x00", 2);
        std::string t(20, '\0');
        put32(t, static_cast<std::uint32_t>(body.size()));
        c.replace(kTemplate, t.size() + body.size(), t + body);
        // The hostile record as the third, a copy of the second (templates by reference) as the fourth.
        std::size_t free = 0;
        for (int i = 0; i < 4; ++i) free |= static_cast<std::size_t>(static_cast<unsigned char>(c[48 + i])) << (8 * i);
        std::string rec("\x2a\x2a\x00\x00", 4);
        put32(rec, 0);
        rec += std::string("\x03\0\0\0\0\0\0\0", 8) + std::string(8, '\0') + data;
        while ((rec.size() + 4) % 8 != 0) rec.push_back('\0');
        put32(rec, 0);
        set32(rec, 4, static_cast<std::uint32_t>(rec.size()));
        set32(rec, rec.size() - 4, static_cast<std::uint32_t>(rec.size()));
        std::string second = file.substr(w.record_offset(1), free - (w.record_offset(1) - chunk));
        second[8] = '\x04';
        c.replace(free, rec.size() + second.size(), rec + second);
        set32(c, 48, static_cast<std::uint32_t>(free + rec.size() + second.size()));
        file.replace(chunk, 65536, c);
        test::TempDir dir("qv-evtx-hostile");
        spill(dir.path() / "h.evtx", file);

        const Delivered d = read_all((dir.path() / "h.evtx").string());
        EXPECT_EQ(d.ids, (std::vector<std::uint64_t>{1, 2, 4}));
        EXPECT_EQ(d.objects, (std::vector<std::string>{"(v);/0", "(v);/1", "(v);/1"}));
        EXPECT_EQ(d.summary.corrupt, 1u);
    }
}

// Damaged files: the records that can be read, one warning counting those left out and one error
// line, never a crash; a resumed read reports the damage too. Three chunks of records; each case damages the second.
// A file still being written whose header lags behind its chunks (it counts fewer than are
// written) is read whole, with one INFO line and no error; the same header over a damaged chunk
// stays damage.
TEST(EvtxRecords, AHeaderThatLagsBehindItsChunksIsNotDamage) {
    EvtxWriter w = writer_of(400);
    ASSERT_GE(w.chunk_count(), 3u);
    auto lagging = [](std::string b, std::uint16_t chunks) {
        b[42] = static_cast<char>(chunks & 0xff);
        b[43] = static_cast<char>(chunks >> 8);
        const std::uint32_t crc = test::evtx_crc32(std::string_view(b).substr(0, 120));
        for (int i = 0; i < 4; ++i) b[124 + static_cast<std::size_t>(i)] = static_cast<char>((crc >> (8 * i)) & 0xff);
        return b;
    };
    test::TempDir dir("qv-evtx");
    const auto path = (dir.path() / "audit_svm1_last.evtx").string();
    spill(path, lagging(w.bytes(), 1));
    const Delivered d = read_all(path, std::nullopt, 2);
    EXPECT_EQ(d.ids.size(), 400u);
    EXPECT_EQ(d.summary.error, "");
    EXPECT_TRUE(d.summary.stale_header);
    EXPECT_EQ(d.summary.header_chunks, 1u);
    EXPECT_EQ(d.summary.chunks, w.chunk_count());

    AuditEventProcessor processor(ProcessorSettings::parse(config()));
    const auto read = processor.read_evtx(path, path, "s", std::nullopt, std::nullopt, 1);
    EXPECT_TRUE(read.clean);
    EXPECT_EQ(read.read.events.size(), 400u);
    std::size_t info = 0;
    for (const auto& line : read.read.lines) {
        EXPECT_LT(line.level, log::WARNING) << line.message;
        if (line.message.find("its header counts 1 chunks and") != std::string::npos) {
            ++info;
            EXPECT_TRUE(line.once);
        }
    }
    EXPECT_EQ(info, 1u);

    // Real damage behind the same lagging header: an error, as before.
    std::string damaged = lagging(w.bytes(), 1);
    damaged[EvtxWriter::chunk_offset(1) + 8] ^= 0x01;  // the second chunk's header checksum
    spill(path, damaged);
    const Delivered bad = read_all(path);
    EXPECT_NE(bad.summary.error, "");
    EXPECT_FALSE(bad.summary.stale_header);
}

TEST(EvtxRecords, DamagedFilesGiveTheReadableRecordsAndOneErrorLine) {
    EvtxWriter w = writer_of(400);
    ASSERT_GE(w.chunk_count(), 3u);
    const std::string good = w.bytes();
    const std::size_t chunk1 = EvtxWriter::chunk_offset(1);
    std::size_t first_of_chunk1 = 0;
    while (w.record_offset(first_of_chunk1) < chunk1) ++first_of_chunk1;
    auto set32 = [](std::string& b, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
    };

    struct Case {
        std::string name;
        std::string bytes;
        bool some_lost;
    };
    std::vector<Case> cases;
    cases.push_back({"truncated inside the second chunk", good.substr(0, chunk1 + 30000), true});
    {
        std::string b = good;
        b[w.record_offset(first_of_chunk1 + 3) + 40] ^= 0x55;  // event data: records checksum wrong
        cases.push_back({"bad records checksum", b, true});
    }
    {
        std::string b = good;
        b[chunk1 + 8] ^= 0x01;  // chunk header: header checksum wrong
        cases.push_back({"bad chunk header checksum", b, false});
    }
    {
        std::string b = good;
        set32(b, w.record_offset(first_of_chunk1 + 2) + 4, 0x00100000);  // record size past the chunk
        cases.push_back({"record size past the chunk", b, true});
    }
    {
        std::string b = good;
        b[60] ^= 0x7f;  // file header: checksum wrong
        cases.push_back({"bad file header checksum", b, false});
    }
    {
        // The third record uses the first one's template: its value count follows the fragment
        // header, the instance token and the definition's identifier and offset.
        std::string b = good;
        set32(b, w.record_offset(2) + 24 + 14, 0x40000000);
        cases.push_back({"value count past the record", b, true});
    }
    cases.push_back({"only a signature", std::string("ElfFile\0", 8), true});
    cases.push_back({"header without chunks", good.substr(0, 4096), true});

    test::TempDir dir("qv-evtx");
    AuditEventProcessor processor(ProcessorSettings::parse(config()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = (dir.path() / "damaged.evtx").string();
        spill(path, c.bytes);
        const Delivered d = read_all(path);
        test::LogCapture logs(log::INFO);
        const auto result = processor.parse_audit_file(path, "svm1");
        const std::size_t got = result.first.size();
        EXPECT_EQ(got, d.ids.size());
        if (c.some_lost) {
            EXPECT_LT(got, 400u);
        } else {
            EXPECT_EQ(got, 400u);
        }
        // Records that are delivered are whole and in order: the same as those of the good file.
        for (std::size_t i = 1; i < d.ids.size(); ++i) EXPECT_LT(d.ids[i - 1], d.ids[i]);
        for (std::size_t i = 0; i < d.ids.size(); ++i)
            EXPECT_EQ(d.objects[i], "(vol1);/dept/f" + std::to_string(d.ids[i] - 1) + ".docx");
        std::size_t errors = 0, warnings = 0;
        for (const auto& r : logs.records_of("PS")) {
            errors += r.level == log::ERROR;
            warnings += r.level == log::WARNING;
        }
        EXPECT_LE(errors, 1u);
        EXPECT_LE(warnings, 1u);
        EXPECT_EQ(errors, 1u) << "damage without its error line";
        // A read resumed after record 10 is not given to libevtx: it finds the damage itself.
        if (c.bytes.size() > 4096) {
            const Delivered resumed = read_all(path, 10);
            EXPECT_FALSE(resumed.summary.error.empty());
            for (std::uint64_t id : resumed.ids) EXPECT_GT(id, 10u);
        }
    }
}

}  // namespace
}  // namespace qv::audit

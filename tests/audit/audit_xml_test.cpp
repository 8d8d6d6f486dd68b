/*
 * Feeds the audit XML reader small documents and checks what it refuses, what it delivers and in
 * which order. Most tests go through two helpers that run the reader with a callback and copy what
 * they need into plain strings, so later assertions touch no element. Malformed input, external
 * entities, runaway expansion and extreme depth must end in XmlError. Accepted input must reach
 * the callback with the right dialect, text and tree. Documents come from memory except in the
 * chunk test, which reads from disk.
 */
#include "quorvelmar/audit/read/audit_xml.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv::audit {
namespace {

// One callback call, flattened: the tag, with "#" and the id attribute appended when there is one,
// and the dialect passed along with it.
struct Seen {
    std::string tag;
    EventDialect dialect;
};

// Records events in the order the callback receives them. The counts are written only after the
// reader returns, so a caller's object stays untouched when it throws.
std::vector<Seen> events_of(std::string_view xml, EventCounts* counts = nullptr) {
    std::vector<Seen> seen;
    EventCounts c = read_audit_events_from_memory(xml, [&](const XmlElement& e, EventDialect d) {
        std::string label = e.tag();
        if (auto id = e.attribute("id")) label += "#" + std::string(*id);
        seen.push_back({label, d});
    });
    if (counts) *counts = c;
    return seen;
}

std::string first_event_text(std::string_view xml, std::string_view child) {
    std::string out = "<none>";
    read_audit_events_from_memory(xml, [&](const XmlElement& e, EventDialect) {
        // The initial value doubles as the "first event not seen yet" flag, so later events leave
        // the result alone.
        if (out != "<none>") return;
        auto c = e.first_descendant(child, XmlNamespace::none);
        out = c && c->text() ? std::string(*c->text()) : "<null>";
    });
    return out;
}

TEST(ReadAuditEvents, RejectsDocumentsThatAreNotWellFormed) {
    struct Case {
        const char* what;
        // A std::string, not a char pointer, so that the NUL case keeps the bytes after its NUL;
        // that case passes its length, 25, explicitly.
        std::string xml;
    };
    // Some cases hold a complete event before the defect, such as "text after the root": the error
    // is required even then. The control character case splits its literal because "\x01b" would
    // be read as one longer hex escape.
    const Case cases[] = {
        {"truncated", "<r><Event><a>x</a></Event>"},
        {"truncated inside a tag", "<r><Event><a>x</a></Eve"},
        {"mismatched tags", "<r><Event><a>x</b></Event></r>"},
        {"unclosed tag", "<r><Event></r>"},
        {"two root elements", "<r/><r/>"},
        {"text after the root", "<r><Event/></r>junk"},
        {"unbound element prefix", "<r><p:Event/></r>"},
        {"unbound attribute prefix", "<r><Event p:a=\"1\"/></r>"},
        {"undefined entity", "<r><Event>&foo;</Event></r>"},
        {"undefined entity with an external subset", "<!DOCTYPE r SYSTEM \"none.dtd\"><r><Event>&foo;</Event></r>"},
        {"byte that is not UTF-8", "<r><Event>\xff</Event></r>"},
        {"overlong UTF-8", "<r><Event>\xc0\xaf</Event></r>"},
        {"overlong UTF-8 in CDATA", "<r><Event><a><![CDATA[\xc0\xb1]]></a></Event></r>"},
        {"overlong UTF-8 in CDATA outside events", "<r><Event/><![CDATA[x\xe0\x80\xb1]]></r>"},
        {"UTF-8 surrogate", "<r><Event>\xed\xa0\x80</Event></r>"},
        {"truncated UTF-8 sequence", "<r><Event>\xe2\x82</Event></r>"},
        {"UTF-8 beyond U+10FFFF", "<r><Event>\xf4\x90\x80\x80</Event></r>"},
        {"U+FFFF as UTF-8", "<r><Event>\xef\xbf\xbf</Event></r>"},
        {"overlong UTF-8 in an attribute", "<r><Event a=\"\xc0\xaf\"/></r>"},
        {"UTF-8 surrogate in an attribute", "<r><Event a=\"\xed\xa0\x80\"/></r>"},
        {"overlong UTF-8 in an entity", "<!DOCTYPE r [<!ENTITY e \"\xc0\xaf\">]><r><Event>&e;</Event></r>"},
        {"NUL", std::string("<r><Event>a\0b</Event></r>", 25)},
        {"control character", "<r><Event>a\x01" "b</Event></r>"},
        {"control character in an attribute", "<r><Event a=\"\x1b\"/></r>"},
        {"NUL as a character reference", "<r><Event>&#0;</Event></r>"},
        {"control character as a reference", "<r><Event>&#x1F;</Event></r>"},
        {"control reference in an attribute", "<r><Event a=\"&#1;\"/></r>"},
        {"U+FFFE as a reference", "<r><Event>&#xFFFE;</Event></r>"},
        {"surrogate as a reference", "<r><Event>&#xD800;</Event></r>"},
        {"duplicate attribute", "<r><Event a=\"1\" a=\"2\"/></r>"},
        {"duplicate attribute by namespace", "<r xmlns:p=\"u\" xmlns:q=\"u\"><Event p:a=\"1\" q:a=\"2\"/></r>"},
        {"'<' in an attribute", "<r><Event a=\"<\"/></r>"},
        {"invalid name", "<r><1Event/></r>"},
        {"empty document", ""},
        {"prolog only", "<?xml version=\"1.0\"?>"},
        {"wrong declared encoding", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><r/>"},
        {"bytes invalid in the declared encoding",
         "<?xml version=\"1.0\" encoding=\"EUC-JP\"?><r><Event><a>\xbc\x2f\x45\x78</a></Event></r>"},
        {"truncated multibyte sequence in the declared encoding",
         "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><r><Event><a>\x81</a></Event></r>"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        // EXPECT rather than ASSERT, so one failing case neither hides the rest nor leaves the
        // stderr capture open.
        EXPECT_THROW(events_of(c.xml), XmlError) << c.what;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;  // libxml2 prints nothing
    }
}

TEST(ReadAuditEvents, AcceptsOtherDeclaredEncodingsAndInternalEntities) {
    // The Latin-1 byte E9 comes out as the UTF-8 pair C3 A9: text is handed over in UTF-8 whatever
    // encoding the document declares.
    EXPECT_EQ(first_event_text("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><Event><a>caf\xe9</a></Event></r>", "a"),
              "caf\xc3\xa9");
    // References inside the entity's value are resolved too: &#233; becomes C3 A9 and &amp; a
    // plain ampersand, and the "!" after the entity joins the same text.
    EXPECT_EQ(first_event_text("<!DOCTYPE r [<!ENTITY who \"al&#233;x &amp; co\">]><r><Event><a>&who;!</a></Event></r>",
                               "a"),
              "al\xc3\xa9x & co!");
    // Escapes, character references and CDATA merge into one text: 0x41 is "A", and the CDATA's
    // "<z>" stays characters, not an element.
    EXPECT_EQ(first_event_text("<r><Event><a>x&lt;y&#x41;<![CDATA[<z>]]></a></Event></r>", "a"), "x<yA<z>");
}

TEST(ReadAuditEvents, NeverLoadsExternalEntitiesOrTheNetwork) {
    // A listener on 127.0.0.1 that must never see a connection.
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(server, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname reads it back for the
    // URL.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Once listening, the kernel completes connections by itself, so an attempt would wait in the
    // queue until the accept at the end finds it.
    ASSERT_EQ(::listen(server, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

    const std::string secret_path = ::testing::TempDir() + "audit_xml_secret.txt";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // any parse and a refusal cannot be due to a missing file.
    std::ofstream(secret_path) << "SECRET";

    // General entities used in content, then parameter entities used inside the DTD, each with a
    // file and an HTTP target. Apart from the external reference the documents are well formed.
    const std::string cases[] = {
        "<!DOCTYPE r [<!ENTITY e SYSTEM \"file://" + secret_path + "\">]><r><Event><a>&e;</a></Event></r>",
        "<!DOCTYPE r [<!ENTITY e SYSTEM \"" + url + "\">]><r><Event><a>&e;</a></Event></r>",
        "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + url + "\"> %p;]><r><Event/></r>",
        "<!DOCTYPE r [<!ENTITY % p SYSTEM \"file://" + secret_path + "\"> %p;]><r><Event/></r>",
    };
    for (const std::string& xml : cases) EXPECT_THROW(events_of(xml), XmlError) << xml;

    // An external subset is not fetched; the document itself is fine.
    EXPECT_EQ(events_of("<!DOCTYPE r SYSTEM \"" + url + "\"><r><Event/></r>").size(), 1u);

    // The socket is non-blocking, so an empty queue fails at once with EAGAIN instead of hanging
    // the test.
    EXPECT_LT(::accept(server, nullptr, nullptr), 0);
    EXPECT_EQ(errno, EAGAIN);
    ::close(server);
}

TEST(ReadAuditEvents, EntityExpansionIsBounded) {
    std::string dtd = "<!DOCTYPE r [<!ENTITY a0 \"lollollollollollollollollollol\">";
    // Each level refers ten times to the one below, so &a9; would expand to 10^9 copies of a0's
    // text.
    for (int i = 1; i <= 9; ++i) {
        dtd += "<!ENTITY a" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) dtd += "&a" + std::to_string(i - 1) + ";";
        dtd += "\">";
    }
    dtd += "]>";
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(events_of(dtd + "<r><Event>&a9;</Event></r>"), XmlError);
    // A flat expansion far beyond the input, without nesting.
    std::string wide = "<!DOCTYPE r [<!ENTITY big \"" + std::string(100000, 'x') + "\">]><r><Event>";
    // 2000 references to 100,000 characters make 200 million characters out of roughly 110 KB of
    // input.
    for (int i = 0; i < 2000; ++i) wide += "&big;";
    wide += "</Event></r>";
    EXPECT_THROW(events_of(wide), XmlError);
    // One limit covers both documents: they must be refused early, not after the expansion has
    // been worked through.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(ReadAuditEvents, FindsEventsOfTheThreeKindsInDocumentOrderBelowTheRoot) {
    // The root is itself an Event but is not reported. The o:Event is in a foreign namespace, so
    // it is skipped while its child 3 is still found. Event 4 takes its namespace from a default
    // xmlns, and xmlns="" inside it makes 5 plain again.
    const std::string xml =
        "<Event id=\"root\" xmlns:w=\"http://schemas.microsoft.com/win/2004/08/events/event\""
        " xmlns:n=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog\" xmlns:o=\"urn:other\">"
        "<Event id=\"1\"><n:Event id=\"2\"/></Event>"
        "<o:Event id=\"other\"><w:Event id=\"3\"/></o:Event>"
        "<x><Event id=\"4\" xmlns=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog\"><Event id=\"5\" xmlns=\"\"/></Event></x>"
        "</Event>";
    EventCounts counts;
    auto seen = events_of(xml, &counts);
    // Fatal on a mismatch, because the lines below index up to seen[4].
    ASSERT_EQ(seen.size(), 5u);
    const std::string ontap = "{http://www.netapp.com/schemas/ONTAP/2007/AuditLog}Event";
    EXPECT_EQ(seen[0].tag, "Event#1");
    EXPECT_EQ(seen[0].dialect, EventDialect::plain);
    EXPECT_EQ(seen[1].tag, ontap + "#2");
    EXPECT_EQ(seen[1].dialect, EventDialect::ontap);
    EXPECT_EQ(seen[2].tag, "{http://schemas.microsoft.com/win/2004/08/events/event}Event#3");
    EXPECT_EQ(seen[2].dialect, EventDialect::windows);
    EXPECT_EQ(seen[3].tag, ontap + "#4");
    EXPECT_EQ(seen[4].tag, "Event#5");
    // Nested events count separately: 3 is windows, 2 and 4 are ontap, 1 and 5 are plain, five in
    // all without the root.
    EXPECT_EQ(counts.windows, 1u);
    EXPECT_EQ(counts.ontap, 2u);
    EXPECT_EQ(counts.plain, 2u);
}

TEST(ReadAuditEvents, NestingIsBounded) {
    // The tags are balanced at any depth, so depth alone can be the reason for a refusal.
    auto nested = [](int depth) {
        std::string xml = "<r><Event>";
        for (int i = 0; i < depth; ++i) xml += "<a>";
        for (int i = 0; i < depth; ++i) xml += "</a>";
        return xml + "</Event></r>";
    };
    // Within the parser's limit the whole subtree is kept and can be written out.
    std::size_t serialized = 0;
    read_audit_events_from_memory(nested(200), [&](const XmlElement& e, EventDialect) {
        serialized = e.serialize(1u << 20).size();
    });
    // An empty element is written as "<a />", so only the innermost of the 200 differs: 7 + 199 *
    // 7 + 13 = 1413 bytes.
    EXPECT_EQ(serialized, std::string("<Event>").size() + 199 * std::string("<a></a>").size() + std::string("<a /></Event>").size());
    // Far past it the document is refused, not recursed into.
    EXPECT_THROW(read_audit_events_from_memory(nested(100000), [](const XmlElement&, EventDialect) {}), XmlError);
}

TEST(ReadAuditEvents, ElementTreeOfAnEvent) {
    const std::string xml =
        "<r><Event xmlns:n=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog\">"
        "<A k=\"1\" n:k=\"ns\" e=\"\" amp=\"x&amp;y&#9;z\">  lead <!-- c --> text<B/>tail</A>"
        "<Empty></Empty><Blank> </Blank>"
        "<n:A>ontap</n:A>"
        "<C><A>deep</A></C>"
        "</Event></r>";
    // The assertions sit in the callback, so without this flag the test would pass if no event
    // were delivered.
    bool checked = false;
    read_audit_events_from_memory(xml, [&](const XmlElement& e, EventDialect) {
        checked = true;
        auto a = e.first_child("A", XmlNamespace::none);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->text(), "  lead  text");  // up to the first child element; comments dropped
        EXPECT_EQ(a->attribute("k"), "1");     // the attribute without namespace
        EXPECT_EQ(a->attribute("e"), "");
        EXPECT_EQ(a->attribute("amp"), "x&y\tz");
        EXPECT_EQ(a->attribute("missing"), std::nullopt);
        // An element without content has no text at all, whereas a single space is kept as text.
        EXPECT_EQ(e.first_child("Empty", XmlNamespace::none)->text(), std::nullopt);
        EXPECT_EQ(e.first_child("Blank", XmlNamespace::none)->text(), " ");
        EXPECT_EQ(e.first_child("A", XmlNamespace::ontap)->text(), "ontap");
        EXPECT_EQ(e.first_child("A", XmlNamespace::windows), std::nullopt);
        // Searches all levels in document order: the direct A and the one inside C match, the
        // ONTAP A does not.
        auto all = e.descendants("A", XmlNamespace::none);
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[1].text(), "deep");
        EXPECT_EQ(e.first_descendant("B", XmlNamespace::none)->local_name(), "B");
        // Direct element children only: A, Empty, Blank, the ONTAP A and C.
        EXPECT_EQ(e.children().size(), 5u);
        EXPECT_EQ(e.first_child()->local_name(), "A");
        EXPECT_EQ(e.first_child()->next_sibling()->local_name(), "Empty");
        // The output is not the input byte for byte: the comment, the namespaced attribute and the
        // "tail" after B are gone, &#9; is a raw tab, and the prefix has become a default xmlns.
        EXPECT_EQ(e.serialize(1000),
                  "<Event><A k=\"1\" e=\"\" amp=\"x&amp;y\tz\">  lead  text<B /></A><Empty /><Blank> </Blank>"
                  "<A xmlns=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog\">ontap</A><C><A>deep</A></C></Event>");
        // The argument caps the length, cutting even inside a tag: "<Event>" is 7 bytes and "<A "
        // the other 3.
        EXPECT_EQ(e.serialize(10), "<Event><A ");
    });
    EXPECT_TRUE(checked);
}

TEST(ReadAuditEvents, ReadsFilesInChunksLikeMemory) {
    // Larger than one read, so events and texts cross chunk boundaries.
    std::string xml = "<Events>";
    // Each event takes 160 bytes plus the digits of its number, about 655 KB in all.
    for (int i = 0; i < 4000; ++i)
        xml += "<Event><System><EventID>" + std::to_string(i) + "</EventID><Pad>" + std::string(97, 'p') +
               "</Pad></System></Event>\n";
    xml += "</Events>";
    const std::string path = ::testing::TempDir() + "audit_xml_chunks.xml";
    std::ofstream(path, std::ios::binary) << xml;
    std::vector<std::string> ids;
    read_audit_events(path, [&](const XmlElement& e, EventDialect) {
        ids.emplace_back(*e.first_descendant("EventID", XmlNamespace::none)->text());
    });
    ASSERT_EQ(ids.size(), 4000u);
    // ASSERT stops at the first wrong id, which shows where events were lost or reordered, instead
    // of reporting thousands.
    for (int i = 0; i < 4000; ++i) ASSERT_EQ(ids[static_cast<std::size_t>(i)], std::to_string(i));

    // A missing file and a path that is not a regular file must both surface as XmlError, not as
    // an empty result.
    EXPECT_THROW(read_audit_events(::testing::TempDir() + "does-not-exist.xml", [](auto&, auto) {}), XmlError);
    EXPECT_THROW(read_audit_events(::testing::TempDir(), [](auto&, auto) {}), XmlError);  // a directory
}

TEST(ReadAuditEvents, CallbackExceptionsPassThrough) {
    // The callback's own exception type must reach the caller, not an XmlError. It is thrown at
    // the first of two events, while there is still input left to parse.
    EXPECT_THROW(read_audit_events_from_memory("<r><Event/><Event/></r>",
                                               [](const XmlElement&, EventDialect) { throw std::logic_error("x"); }),
                 std::logic_error);
}

}  // namespace
}  // namespace qv::audit

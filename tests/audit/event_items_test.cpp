// The Data items of one event, from a few to very many: first-appearance order, the later text of a
// repeated name winning, items without a name or a text left out; the same rule whether a name
// repeats among the first items or far beyond them.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "quorvelmar/audit/audit_processor.h"
#include "quorvelmar/json.h"
#include "support/temp_dir.h"

namespace qv::audit {
namespace {

struct Item {
    std::string name, text;
};

std::string event_file(const std::vector<Item>& items) {
    std::string xml =
        "<?xml version=\"1.0\"?><Events xmlns=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog\"><Event><System>"
        "<EventID>4663</EventID><TimeCreated SystemTime=\"2024-03-01T08:00:00.000000Z\"/></System><EventData>";
    for (const Item& i : items) xml += "<Data Name=\"" + i.name + "\">" + i.text + "</Data>";
    return xml + "</EventData></Event></Events>";
}

// The rule written plainly: an ordered object keeps a name's first position and takes its last text.
Json expected_items(const std::vector<Item>& items) {
    Json out = Json::object();
    for (const Item& i : items)
        if (!i.name.empty() && !i.text.empty()) out[i.name] = i.text;
    return out;
}

std::string item_name(int i) { return fmt::format("Item{}", 1000 + i); }

TEST(EventItems, OrderAndRepeatsFromAFewToManyItems) {
    test::TempDir dir("qv-event-items");
    auto processor = create_processor(ProcessorSettings::parse(parse_json(R"({"processing": {"log_level": "ERROR"}})")));
    for (int distinct : {3, 31, 32, 33, 500}) {
        SCOPED_TRACE(distinct);
        std::vector<Item> items;
        items.push_back({"ObjectName", "(v);/first.txt"});
        for (int i = 0; i < distinct; ++i) items.push_back({item_name(i), fmt::format("v{}", i)});
        items.push_back({"", "no name"});
        items.push_back({"Empty", ""});
        // Repeats of an early name, a middle one and the newest one, after all the others.
        items.push_back({"ObjectName", "(v);/later.txt"});
        items.push_back({item_name(distinct / 2), "middle again"});
        items.push_back({item_name(distinct - 1), "last again"});
        items.push_back({"HandleID", "h1"});
        items.push_back({"HandleID", "h2"});
        const std::string path = (dir.path() / "e.xml").string();
        std::ofstream(path) << event_file(items);

        auto [events, threats] = processor->parse_audit_file(path, "src");
        ASSERT_EQ(events.size(), 1u);
        Json raw = parse_json(events[0].get("raw_event_data").as_text());
        EXPECT_EQ(raw.at("parsed_fields"), expected_items(items));
        EXPECT_EQ(events[0].get("object_name"), Value("(v);/later.txt"));
        EXPECT_EQ(events[0].get("handle_id"), Value("h2"));
    }
}

}  // namespace
}  // namespace qv::audit

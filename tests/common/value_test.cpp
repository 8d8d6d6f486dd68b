#include "quorvelmar/value.h"

#include <map>
#include <sstream>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorvelmar/audit/event_fields.h"

namespace {

using qv::Map;
using qv::MapKey;
using qv::Value;

TEST(MapKey, RecordAndThreatFieldNamesShareOneStaticTextOtherKeysOwnTheirs) {
    for (std::string_view name : qv::audit::kEventFields) EXPECT_TRUE(MapKey(name).is_static()) << name;
    for (std::string_view name : qv::audit::kThreatFields) EXPECT_TRUE(MapKey(name).is_static()) << name;
    // Keys from outside input (EventData item names) are never added to a shared table.
    for (std::string_view name : {"SubjectIP", "security_descriptor_x", "unique", "x"}) {
        MapKey k(name);
        EXPECT_FALSE(k.is_static()) << name;
        EXPECT_EQ(k.view(), name);
        EXPECT_FALSE(MapKey(std::string(name)).is_static());
    }
}

TEST(MapKey, CopiesMovesAndComparesByText) {
    for (std::string_view text : {"file_path", "A much longer key than any small-string buffer holds", ""}) {
        MapKey a(text);
        MapKey copy = a;
        EXPECT_EQ(copy, a);
        EXPECT_EQ(copy.view(), text);
        if (!a.is_static()) {
            EXPECT_NE(copy.data(), a.data());
        }
        MapKey moved = std::move(copy);
        EXPECT_EQ(moved.view(), text);
        EXPECT_TRUE(copy.empty());
        copy = moved;
        EXPECT_EQ(copy.view(), text);
        moved = MapKey("other");
        EXPECT_EQ(moved, "other");
        EXPECT_EQ(moved, std::string("other"));
        EXPECT_NE(moved, copy);
    }
    EXPECT_LT(MapKey("a"), MapKey("b"));
    EXPECT_EQ(MapKey("ab"), MapKey(std::string("ab")));
}

TEST(MapKey, ReadsAsTextForFormattingStreamsAndStrings) {
    MapKey k("SubjectUserName");
    std::string s = k;
    std::string_view v = k;
    std::ostringstream out;
    out << k;
    EXPECT_EQ(s, "SubjectUserName");
    EXPECT_EQ(v, "SubjectUserName");
    EXPECT_EQ(out.str(), "SubjectUserName");
    EXPECT_EQ(fmt::format("[{:>16}]", k), "[ SubjectUserName]");
    EXPECT_EQ("<" + k, "<SubjectUserName");
    std::map<std::string, int> m{{k, 1}};
    EXPECT_EQ(m.count("SubjectUserName"), 1u);
}

TEST(Map, KeysKeepInsertionOrderThroughSetEraseAndCopy) {
    Map m{{"unique_id", 1}, {"Custom", 2}};
    m.set("Custom", 3);
    m.push_back("z_outside_key", 4);
    m.set("file_path", "p");
    EXPECT_TRUE(m.erase("unique_id"));
    Map copy = m;
    std::string order;
    for (const auto& [k, v] : copy) order += k + "=" + qv::to_display_string(v) + ";";
    EXPECT_EQ(order, "Custom=3;z_outside_key=4;file_path=p;");
    EXPECT_EQ(copy, m);
    EXPECT_EQ(copy.get("Custom"), Value(3));
}

}  // namespace

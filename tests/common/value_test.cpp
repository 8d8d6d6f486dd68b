/*
 * Checks Value, which holds one of several kinds of data, and the Map and MapKey built around it.
 * Keys are tested for shared or own text, for copying and moving, and for use as plain strings.
 * Values are tested for their storage: short and long texts, texts made together in one block, and
 * deep copies of lists and maps. Several checks read an object after it was moved from, because
 * these types give it a defined state, empty or null.
 */
#include "quorvelmar/value.h"

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorvelmar/audit/events/event_fields.h"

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
        // A key made from a std::string has to give the same answer as one made from a view.
        EXPECT_FALSE(MapKey(std::string(name)).is_static());
    }
}

TEST(MapKey, CopiesMovesAndComparesByText) {
    // The three texts are a record field name, a key too long for a small buffer and the empty
    // key.
    for (std::string_view text : {"file_path", "A much longer key than any small-string buffer holds", ""}) {
        MapKey a(text);
        MapKey copy = a;
        EXPECT_EQ(copy, a);
        EXPECT_EQ(copy.view(), text);
        if (!a.is_static()) {
            // A key that owns its text must copy the bytes; a shared pointer would dangle once one
            // of the two was gone. Static keys are left out, since they may point to the same
            // text.
            EXPECT_NE(copy.data(), a.data());
        }
        MapKey moved = std::move(copy);
        EXPECT_EQ(moved.view(), text);
        // A key that was moved from is empty and can be assigned again, as the next line does.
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
    // The name has 15 characters, so a width of 16 puts one blank in front.
    EXPECT_EQ(fmt::format("[{:>16}]", k), "[ SubjectUserName]");
    // A text view joins a std::string like any string; no pointer is compared here.
    // cppcheck-suppress literalWithCharPtrCompare
    EXPECT_EQ("<" + k, "<SubjectUserName");
    std::map<std::string, int> m{{k, 1}};
    EXPECT_EQ(m.count("SubjectUserName"), 1u);
}

TEST(Map, KeysKeepInsertionOrderThroughSetEraseAndCopy) {
    Map m{{"unique_id", 1}, {"Custom", 2}};
    // Setting a key that is there already changes the value in place: Custom stays second and,
    // once unique_id is erased, comes first. New keys go to the end.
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

namespace {

TEST(Value, TextsOfEveryLengthAroundTheInPlaceLimitKeepTheirBytesAndEndInANul) {
    // The lengths 13 to 16 lie close together around the in-place limit, where a mistake by one
    // byte in choosing the storage would show.
    for (std::size_t n : {0, 1, 13, 14, 15, 16, 100, 5000}) {
        std::string text(n, 'x');
        // The letter depends on the position, so shifted or swapped bytes show up as well as
        // missing ones.
        for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
        if (n > 2) text[1] = '\0';  // embedded NUL bytes are part of the text
        Value v(text);
        ASSERT_TRUE(v.is_text()) << n;
        EXPECT_EQ(v.as_text().size(), n);
        EXPECT_EQ(std::string(v.as_text()), text);
        // The index is the size itself, one past the last byte, where C functions expect the end.
        EXPECT_EQ(v.as_text().c_str()[n], '\0') << n;
        Value copy = v;
        Value moved = std::move(v);
        EXPECT_TRUE(v.is_null());
        EXPECT_EQ(copy, moved);
        EXPECT_EQ(moved.as_text(), text);
        // A text that is one byte longer replaces the old one, and the next assignment shortens it
        // again. For lengths near the limit this takes the same object over both sides of it.
        copy = Value(std::string(n + 1, 'z'));
        EXPECT_NE(copy, moved);
        copy = moved;
        EXPECT_EQ(copy.as_text(), text);
    }
}

TEST(Value, TextsMadeTogetherShareABlockThatOutlivesEachOfThem) {
    // huge is 16 MiB (0x1000000 bytes), far larger than the others in the same block.
    const std::string long_a(40, 'a'), long_b = "a text of more than fourteen bytes", huge(0x1000000, 'h');
    // The last entry is a view into long_b from its second byte on. It has to be copied as a text
    // of its own, with its own NUL at the end. The nullopt has to become null, while the empty
    // view stays an empty text.
    const std::vector<std::optional<std::string_view>> texts = {
        long_a, std::nullopt, "short", std::string_view(), long_b, huge, std::string_view(long_b).substr(1)};
    std::vector<Value> kept;
    {
        std::vector<Value> out(texts.size(), Value(99));  // what was there before is replaced
        Value::make_texts(texts, out);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (!texts[i]) {
                EXPECT_TRUE(out[i].is_null()) << i;
                continue;
            }
            ASSERT_TRUE(out[i].is_text()) << i;
            EXPECT_EQ(out[i].as_text(), *texts[i]) << i;
            EXPECT_EQ(out[i].as_text().c_str()[texts[i]->size()], '\0') << i;
            // A text from the shared block equals one made alone: the kind of storage must not
            // matter in a comparison.
            EXPECT_EQ(out[i], Value(*texts[i])) << i;
        }
        // Copy, move and assignment over an older text each have to keep the block alive, because
        // out is destroyed at the end of this scope.
        kept.push_back(out[0]);             // a copy
        kept.push_back(std::move(out[4]));  // a move
        Value assigned("x");
        assigned = out[6];
        kept.push_back(assigned);
        kept.push_back(out[5]);
    }  // the values made together are gone; the block lives on in the copies
    EXPECT_EQ(kept[0].as_text(), long_a);
    EXPECT_EQ(kept[1].as_text(), long_b);
    EXPECT_EQ(kept[2].as_text(), long_b.substr(1));
    EXPECT_EQ(kept[3].as_text().size(), huge.size());
    // Erasing the first element shifts the others down by assignment and lets go of one holder of
    // the block; the rest must still read correctly.
    kept.erase(kept.begin());
    EXPECT_EQ(kept[0].as_text(), long_b);

    // One slot for seven texts: the sizes are checked and the call is refused.
    std::vector<Value> too_few(1);
    EXPECT_THROW(Value::make_texts(texts, too_few), std::invalid_argument);
}

TEST(Value, KindsCompareAndConvertAsBefore) {
    EXPECT_EQ(Value(), Value(nullptr));
    EXPECT_EQ(Value(3), Value(3L));
    EXPECT_NE(Value(3), Value(3.0));  // an integer and a real are different values
    EXPECT_NE(Value(true), Value(1));
    EXPECT_NE(Value("1"), Value(1));
    EXPECT_NE(Value(), Value(""));
    EXPECT_EQ(Value(qv::Instant{5}), Value(qv::Instant{5}));
    // The same number of microseconds, but a point in UTC and a local time are different kinds.
    EXPECT_NE(Value(qv::Instant{5}), Value(qv::LocalTime{5}));
    EXPECT_EQ(Value(-7).as_int(), -7);
    // An integer can be read as a real; the calls further down, which ask for a kind that does not
    // fit, throw instead.
    EXPECT_EQ(Value(7).as_real(), 7.0);
    EXPECT_EQ(Value(2.5).as_real(), 2.5);
    EXPECT_EQ(Value(qv::LocalTime{-9}).as_local_time().micros, -9);
    EXPECT_THROW(Value("x").as_int(), std::bad_variant_access);
    EXPECT_THROW(Value(1).as_text(), std::bad_variant_access);
    EXPECT_THROW(Value().as_list(), std::bad_variant_access);
    EXPECT_THROW(Value(qv::Instant{1}).as_local_time(), std::bad_variant_access);
}

TEST(Value, ListsAndMapsAreCopiedDeeply) {
    Value v(qv::List{Value("a long text beyond the in-place limit"), Value(Map{{"k", 1}})});
    Value copy = v;
    // Changes the map inside the list, so a copy of the outer list alone would alter v too.
    copy.as_list()[1].as_map().set("k", 2);
    copy.as_list().push_back(Value(3));
    EXPECT_EQ(v.as_list().size(), 2u);
    EXPECT_EQ(v.as_list()[1].as_map().get("k"), Value(1));
    EXPECT_NE(copy, v);
    copy = v;
    EXPECT_EQ(copy, v);
    Value m(Map{{"x", qv::List{}}});
    EXPECT_TRUE(m.as_map().get("x").is_list());
    // The target changes its kind from map to list here, so its old content has to be released
    // before or while the new one is taken over.
    m = std::move(copy);
    EXPECT_EQ(m, v);
}

}  // namespace

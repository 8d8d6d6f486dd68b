#include <gtest/gtest.h>

#include "quorvelmar/json.h"

namespace qv {
namespace {

TEST(JsonWriter, OneLineEscapesEverythingOutsidePrintableAscii) {
    Json v = Json::object();
    v["a/b"] = "x\"y\\z\b\t\n\f\r\x01";
    v["uni"] = "é€😀";
    v["n"] = nullptr;
    v["list"] = Json::array({1, 2.5, true});
    EXPECT_EQ(to_json_text(v),
              R"({"a/b": "x\"y\\z\b\t\n\f\r\u0001", "uni": "\u00e9\u20ac\ud83d\ude00", "n": null, "list": [1, 2.5, true]})");
}

TEST(JsonWriter, EscapesWhereverTheByteFallsInTextsOfAnyLength) {
    struct Special {
        std::string bytes, escaped;
    };
    const Special specials[] = {{"\"", "\\\""},      {"\\", "\\\\"},   {"\x01", "\\u0001"},
                                {"\x7f", "\\u007f"},   {"\xc3\xa9", "\\u00e9"}, {"\xff", "\\ufffd"},
                                {"\n", "\\n"},         {"~", "~"}};
    for (const Special& sp : specials) {
        for (std::size_t plain = 0; plain <= 40; ++plain) {
            for (std::size_t before = 0; before <= plain; ++before) {
                const std::string a(before, 'a'), b(plain - before, 'b');
                std::string out = "[";
                append_json_string(out, a + sp.bytes + b);
                ASSERT_EQ(out, "[\"" + a + sp.escaped + b + "\"") << sp.escaped << " after " << before;
            }
        }
    }
    std::string empty;
    append_json_string(empty, "");
    EXPECT_EQ(empty, "\"\"");
    // The bound holds for the texts that grow the most.
    for (const std::string& worst : {std::string(100, '\x01'), std::string(100, '\xff'), std::string("\xf0\x9f\x98\x80")}) {
        std::string out;
        append_json_string(out, worst);
        EXPECT_LE(out.size(), json_string_bound(worst.size()));
    }
}

TEST(JsonWriter, IndentedLayout) {
    Json v = Json::array({Json{{"extension", "*.lock"}, {"created_at", nullptr}}});
    EXPECT_EQ(to_json_text_indented(v, 2), "[\n  {\n    \"extension\": \"*.lock\",\n    \"created_at\": null\n  }\n]");
    EXPECT_EQ(to_json_text_indented(Json::array(), 2), "[]");
}

std::string nested(int depth, char open, char close, const std::string& inner = "0") {
    std::string key = open == '{' ? "\"k\": " : "";
    std::string s;
    for (int i = 0; i < depth; ++i) s += std::string(1, open) + key;
    s += inner;
    s.append(static_cast<std::size_t>(depth), close);
    return s;
}

TEST(JsonParse, NestingPastTheLimitIsMalformed) {
    for (auto [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
        Json deepest = parse_json(nested(kMaxJsonDepth, open, close));
        EXPECT_EQ(parse_json(to_json_text(deepest)), deepest) << open;  // writers and comparison at the limit
        for (int depth : {kMaxJsonDepth + 1, 200000})
            EXPECT_THROW(parse_json(nested(depth, open, close)), Json::parse_error) << open << depth;
    }
    // Brackets in strings, also after an escaped quote, are no levels.
    std::string in_strings = nested(kMaxJsonDepth, '[', ']', "\"[[[{\\\"[[\"");
    EXPECT_NO_THROW(parse_json(in_strings));
    // A mixed chain counts both kinds; a flat array of many items is no nesting.
    EXPECT_THROW(parse_json("[" + nested(kMaxJsonDepth, '{', '}') + "]"), Json::parse_error);
    std::string wide = "[";
    for (int i = 0; i < 100000; ++i) wide += "[],";
    wide += "[]]";
    EXPECT_EQ(parse_json(wide).size(), 100001u);
}

TEST(JsonTruth, ConfigurationValues) {
    for (const char* off : {"false", "null", "0", "0.0", "\"\"", "[]", "{}"}) EXPECT_FALSE(is_truthy(parse_json(off))) << off;
    for (const char* on : {"true", "1", "-1", "\"no\"", "[0]", "{\"a\":0}", "0.1"}) EXPECT_TRUE(is_truthy(parse_json(on))) << on;
}

TEST(JsonNumbers, NumbersAndNumericTexts) {
    EXPECT_EQ(read_number(parse_json("10")), 10.0);
    EXPECT_EQ(read_number(parse_json("\" 2.5 \"")), 2.5);
    EXPECT_EQ(read_number(parse_json("\"abc\"")), std::nullopt);
    EXPECT_EQ(read_number(parse_json("null")), std::nullopt);
    EXPECT_EQ(format_json_number(parse_json("10")), "10");
    EXPECT_EQ(format_json_number(parse_json("0.5")), "0.5");
    EXPECT_EQ(format_real(10.0), "10.0");
    EXPECT_EQ(format_real(1e20), "1e+20");
    EXPECT_EQ(format_real(0.1), "0.1");
}

}  // namespace
}  // namespace qv

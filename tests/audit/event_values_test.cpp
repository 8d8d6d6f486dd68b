/*
 * Text values from audit events are turned into timestamps, integers, address checks, paths and
 * extensions, and tables of input and expected result fix the exact grammar of each. Unusable text
 * gives an empty optional, or false for addresses, rather than a best guess. Path extraction cuts
 * off the volume prefix, and extract_file_extension gives the extension of what remains, while
 * path_extension works on the text as it stands. An empty string and no value are different
 * results throughout the path functions.
 */
#include "quorvelmar/audit/events/event_values.h"

#include <gtest/gtest.h>

#include "quorvelmar/time_format.h"

namespace qv::audit {
namespace {

// Builds the expected microseconds from calendar fields in UTC, so offsets in the table have to be
// worked out by hand.
std::int64_t utc(int y, int mo, int d, int h, int mi, int s, int us = 0) {
    return micros_from_civil(CivilTime{y, mo, d, h, mi, s, us});
}

TEST(ParseIsoTimestamp, AcceptedForms) {
    struct Case {
        const char* text;
        std::int64_t micros;
    };
    // Text without an offset is read as UTC, otherwise the offset is subtracted: 10:15 at +01:30
    // is 08:45. Week dates follow ISO 8601: week 1 of 2024 starts on Monday 1 January, so week 9
    // starts on 26 February and its day 5 is 1 March. Date and time may differ in style, as in
    // 2024-03-01T1015.
    const Case cases[] = {
        {"2024-03-01T10:00:00.123456789Z", utc(2024, 3, 1, 10, 0, 0, 123456)},
        {"2024-03-01T10:00:00.9999999Z", utc(2024, 3, 1, 10, 0, 0, 999999)},  // truncated, never carried
        {"2024-03-01T10:00:00", utc(2024, 3, 1, 10, 0, 0)},
        {"2024-03-01T10:00:00+02:00", utc(2024, 3, 1, 8, 0, 0)},
        {"2024-03-01T10:00:00-05:00", utc(2024, 3, 1, 15, 0, 0)},
        {"2024-03-01T10:00:00.5", utc(2024, 3, 1, 10, 0, 0, 500000)},
        {"2024-03-01T10:00:00,25Z", utc(2024, 3, 1, 10, 0, 0, 250000)},
        {"2024-03-01 10:00:00", utc(2024, 3, 1, 10, 0, 0)},
        {"2024-03-01", utc(2024, 3, 1, 0, 0, 0)},
        {"20240301", utc(2024, 3, 1, 0, 0, 0)},
        {"20240301T101520", utc(2024, 3, 1, 10, 15, 20)},
        {"2024-03-01T10", utc(2024, 3, 1, 10, 0, 0)},
        {"2024-03-01T10:15", utc(2024, 3, 1, 10, 15, 0)},
        {"2024-03-01T1015+0130", utc(2024, 3, 1, 8, 45, 0)},
        {"2024-03-01T10:00:00+05", utc(2024, 3, 1, 5, 0, 0)},
        {"2024-03-01T10:00:00+00:00:30", utc(2024, 3, 1, 9, 59, 30)},
        {"2024-03-01T00:30:00+01:00", utc(2024, 2, 29, 23, 30, 0)},  // offset crosses a leap day
        {"2024-W09-5", utc(2024, 3, 1, 0, 0, 0)},
        {"2024W095T10:00Z", utc(2024, 3, 1, 10, 0, 0)},
        {"2024-W01", utc(2024, 1, 1, 0, 0, 0)},
        {"2020-W53-7", utc(2021, 1, 3, 0, 0, 0)},
        {"2024-02-29T23:59:59.000001Z", utc(2024, 2, 29, 23, 59, 59, 1)},
        {"0001-01-01T00:00:00Z", utc(1, 1, 1, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        auto t = parse_iso_timestamp(c.text);
        // Must stop here on failure, because the next line dereferences t.
        ASSERT_TRUE(t.has_value()) << c.text;
        EXPECT_EQ(t->micros, c.micros) << c.text << " read as " << format_iso_utc(*t);
    }
}

TEST(ParseIsoTimestamp, RejectedForms) {
    // Surrounding spaces are not trimmed, a lower-case z is no zone, and hour 24 and second 60 are
    // out of range. Separators must be consistent within the date and within the time, so
    // 2024-0301 and 10:0000 fail. 2021 has no week 53, and full-width digits are not digits here.
    const char* cases[] = {
        "",        "garbage",   "2024-13-01", "2024-02-30", "2023-02-29",         "2024-03-01T",
        "2024-03-01T24:00:00",  "2024-03-01T10:60",          "2024-03-01T10:00:60", "2024-03-01X10:00",
        "2024-03-01T10:00:00.", "2024-03-01T10:00:00+24:00", "2024-03-01T10:00:00z", "2024-03-01T10:00:00ZZ",
        " 2024-03-01",          "2024-03-01 ",               "2024-0301",           "2024-03-01T10:0000",
        "2024-03-01T10.5",      "0000-01-01",                "2021-W53-1",          "2024-W09-8",
        "2024-03-01T10:00:00+01:00.5", "２０２４-03-01", "2024-3-1",
    };
    for (const char* c : cases) {
        // Fresh for each case, so a message left by an earlier one cannot satisfy the check.
        std::string error;
        EXPECT_FALSE(parse_iso_timestamp(c, &error).has_value()) << c;
        EXPECT_FALSE(error.empty()) << c;
    }
}

// The final Z is replaced by +00:00 before parsing, and the message quotes the replaced text, not
// the caller's.
TEST(ParseIsoTimestamp, ErrorNamesTheTextWithTheZoneReplaced) {
    std::string error;
    EXPECT_FALSE(parse_iso_timestamp("yesterdayZ", &error));
    EXPECT_EQ(error, "Invalid isoformat string: 'yesterday+00:00'");
}

TEST(IsIpAddress, Table) {
    struct Case {
        const char* text;
        bool valid;
    };
    // An IPv4 part may not have a leading zero. IPv6 needs eight groups, and "::" must stand for
    // at least one. A dotted IPv4 tail counts as two groups: six before it make eight and pass,
    // seven make nine and fail. A zone after % is allowed for IPv6 only and must be non-empty,
    // without a second %.
    const Case cases[] = {
        {"10.0.0.1", true},
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"10.0.0.01", false},
        {" 10.0.0.1", false},
        {"10.0.0.1 ", false},
        {"256.0.0.1", false},
        {"10.0.0", false},
        {"10.0.0.1.2", false},
        {"10..0.1", false},
        {"1000.0.0.1", false},
        {"10.0.0.1%eth0", false},
        {"::", true},
        {"::1", true},
        {"fe80::1%eth0", true},
        {"fe80::1%", false},
        {"fe80::1%a%b", false},
        {"2001:db8:0:0:1:0:0:1", true},
        {"2001:DB8::1", true},
        {"2001:db8::1::2", false},
        {"1:2:3:4:5:6:7:8", true},
        {"1:2:3:4:5:6:7:8:9", false},
        {"1:2:3:4:5:6:7", false},
        {"1:2:3:4:5:6:7::", true},
        {"::1:2:3:4:5:6:7", true},
        {"1:2:3:4:5:6:7:8::", false},
        {"1:2:3:4::5:6:7:8", false},  // "::" standing for no group
        {":1:2:3:4:5:6:7", false},
        {"1:2:3:4:5:6:7:", false},
        {":::", false},
        {"12345::1", false},
        {"g::1", false},
        {"::ffff:192.168.1.1", true},
        {"1:2:3:4:5:6:1.2.3.4", true},
        {"1:2:3:4:5:6:7:1.2.3.4", false},
        {"::ffff:192.168.01.1", false},
        {"::1.2.3.4%zone", true},
        {"1.2.3.4::", false},
        {"::1/128", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_ip_address(c.text), c.valid) << c.text;
}

TEST(ParseDecimalInteger, Table) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    // White space is trimmed at the ends but not inside. An underscore is accepted only between
    // two digits, so 1_000_000 passes while 1__0, _1 and +_1 fail. The lower limit has a magnitude
    // one above the upper one, so a parser that reads the digits as a positive 64-bit value and
    // negates it afterwards would lose INT64_MIN.
    const Case cases[] = {
        {"445", 445},
        {" 445 ", 445},
        {"\t-12\n", -12},
        {"+7", 7},
        {"0042", 42},
        {"1_000_000", 1000000},
        {"\u00a0" "5", 5},  // Unicode white space around the number
        {"0x1bd", std::nullopt},
        {"1__0", std::nullopt},
        {"_1", std::nullopt},
        {"1_", std::nullopt},
        {"+_1", std::nullopt},
        {"1 2", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"-", std::nullopt},
        {"1.0", std::nullopt},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},  // beyond a bigint column
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_decimal_integer(c.text), c.value) << c.text;
}

// The int32 form accepts the same spaces and sign but narrows the range. The digits form takes
// neither, though leading zeros are fine.
TEST(ParseDecimalInteger, NarrowForms) {
    EXPECT_EQ(parse_decimal_int32(" 445 "), 445);
    EXPECT_EQ(parse_decimal_int32("2147483647"), INT32_MAX);
    EXPECT_EQ(parse_decimal_int32("-2147483648"), INT32_MIN);
    EXPECT_EQ(parse_decimal_int32("2147483648"), std::nullopt);
    EXPECT_EQ(parse_decimal_int32("-2147483649"), std::nullopt);

    EXPECT_EQ(parse_digits_int32("4663"), 4663);
    EXPECT_EQ(parse_digits_int32("0007"), 7);
    EXPECT_EQ(parse_digits_int32("2147483647"), INT32_MAX);
    EXPECT_EQ(parse_digits_int32("2147483648"), std::nullopt);
    // Twenty digits overflow even 64 bits, so the range check must not rely on a wider integer
    // holding the value.
    EXPECT_EQ(parse_digits_int32("99999999999999999999"), std::nullopt);
    EXPECT_EQ(parse_digits_int32("4663 "), std::nullopt);
    EXPECT_EQ(parse_digits_int32("+4663"), std::nullopt);
    EXPECT_EQ(parse_digits_int32(""), std::nullopt);
}

TEST(ExtractFilePath, Table) {
    struct Case {
        const char* name;
        std::optional<std::string> path;
    };
    // The cut comes after the first ");", so a second one stays in the path: "(a);(b);/c" gives
    // "(b);/c". Without that separator the name is returned whole. Nothing after the separator
    // gives an empty path, while an empty name gives no value.
    const Case cases[] = {
        {"(vol1);/home/a/Report.DOCX", "/home/a/Report.DOCX"},
        {"/home/a/x.txt", "/home/a/x.txt"},
        {"x);", ""},
        {"(a);(b);/c", "(b);/c"},
        {"(v)/no-separator", "(v)/no-separator"},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        auto p = extract_file_path(c.name);
        EXPECT_EQ(p ? std::optional<std::string>(std::string(*p)) : std::nullopt, c.path) << c.name;
    }
}

TEST(ExtractFileExtension, Table) {
    struct Case {
        const char* name;
        std::optional<std::string> ext;
    };
    // No value means there was no path to look at, as for "x);", and an empty string means a path
    // whose last component has no extension. A leading dot, as in .profile, does not start one.
    // The last dot decides, so archive.tar.gz gives gz.
    const Case cases[] = {
        {"(vol1);/home/a/Report.DOCX", "docx"},
        {"/data/archive.tar.gz", "gz"},
        {"/data/.profile", ""},
        {"/data/name.", ""},
        {"/data/README", ""},
        {"x);", std::nullopt},
        {"", std::nullopt},
        {"/data/dir.d/", "d"},       // a trailing "/" is ignored
        {"/data/file.txt/.", "txt"},  // so is a "." component
        {"(v);/", ""},
        {"C:\\share\\q1.XLSX", "xlsx"},  // a backslash is an ordinary character
        {"/a/photo.\xC3\x84\xC3\x96", "\xC3\xA4\xC3\xB6"},  // Ä Ö lower-cased by Unicode
        {"/a/x.\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x82"},      // ΣΣ: full mapping, final sigma
        {"/a/..", ""},
        {"/a/b..c", "c"},
    };
    for (const Case& c : cases) EXPECT_EQ(extract_file_extension(c.name), c.ext) << c.name;
}

TEST(PathExtension, DoesNotCutAtTheVolume) {
    EXPECT_EQ(path_extension("(v);/a/doc.txt"), "txt");
    // The volume text is searched too: the last dot lies inside "(v.x);", so everything after it
    // is returned. An empty input gives an empty string here, not a missing value.
    EXPECT_EQ(path_extension("(v.x);"), "x);");
    EXPECT_EQ(path_extension("plain.TXT"), "txt");
    EXPECT_EQ(path_extension(""), "");
}

}  // namespace
}  // namespace qv::audit

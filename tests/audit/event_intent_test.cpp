/*
 * What an audit event meant to do, and who did it, are derived here from record fields that may be
 * null, placeholders or written in several notations. Intent is looked for in the AccessList of
 * the raw event data, then in desired_access, then in the numeric access mask, and the first
 * source present decides alone. The actor is found by a similar fallback from user name to SID to
 * address. Each case starts from a blank record and sets just the fields it concerns, so the
 * fallbacks run against real nulls.
 */
#include "quorvelmar/audit/events/event_intent.h"

#include <string>

#include <gtest/gtest.h>

#include "quorvelmar/audit/rules/behaviour_rules.h"

namespace qv::audit {
namespace {

// Every field in kEventFields is present but null, so whatever a case does not set reads as not
// given.
AuditEventRecord blank_record() {
    AuditEventRecord r;
    for (std::string_view f : kEventFields) r.push_back(MapKey(f), Value());
    return r;
}

// raw_event_data in the reader's layout, with `items` as parsed_fields members.
std::string raw_with(const std::string& items) {
    // The items are pasted in unescaped, so the caller must pass valid JSON members. The two
    // closing braces end parsed_fields and the outer object.
    return R"({"event_id": "4663", "parsed_fields": {)" + items + "}}";
}

// The prefix alone chooses the base, since "137" is valid in both: decimal 137 is 0x89, without
// the write bit 0x2, while 0x137 has it. Outer spaces and either case of the prefix are accepted.
// 4294967295 is the largest 32-bit value, and one more gives no value rather than wrapping to 0.
TEST(AccessMaskTest, HexadecimalWithPrefixDecimalWithout) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> value;
    } const kCases[] = {
        {"8607", 0x219F},  // ONTAP: decimal
        {"137", 137},      // ReadData | ReadEA | ReadAttributes
        {"0x2", 0x2},      // Windows
        {"0X10080", 0x10080},
        {" 0x1f01ff ", 0x1F01FF},
        {"0", 0},
        {"4294967295", 0xFFFFFFFFu},
        {"4294967296", std::nullopt},
        {"0x100000000", std::nullopt},
        {"0x", std::nullopt},
        {"", std::nullopt},
        {"1f", std::nullopt},  // hexadecimal digits need the prefix
        {"-1", std::nullopt},
        {"12 34", std::nullopt},
    };
    for (const Case& c : kCases) EXPECT_EQ(parse_access_mask(c.text), c.value) << c.text;
}

// %%4417 and %%4418 mean write and append, %%1537 means delete. Codes are compared whole, so
// %%15370 is not %%1537. A source that is present shuts out the later ones even when it shows
// neither intent: "Read Data; " with mask 65536, the delete bit 0x10000, is not a delete. "Delete
// Child" does not count as deleting the object itself.
TEST(EventIntentTest, AccessListThenDesiredAccessThenMask) {
    struct Case {
        const char* access_list;  // nullptr: no AccessList item
        const char* desired;      // nullptr: no desired_access
        const char* mask;
        bool write;
        bool del;
    } const kCases[] = {
        // The real ONTAP open: "8607" = 0x219F agrees with its AccessList.
        {"%%4416 %%4417 %%4418 %%4419 %%4420 %%4423 %%4424", nullptr, "8607", true, false},
        // Reads written as decimal "137": bit 0x2 of 0x137 would call it a write.
        {"%%4416 %%4419 %%4423", nullptr, "137", false, false},
        {nullptr, nullptr, "137", false, false},
        {nullptr, nullptr, "0x137", true, false},
        // Codes between escaped line breaks and tabs, as Windows writes them.
        {"%%4416\\n\\t\\t\\t\\t%%4418\\n\\t\\t\\t\\t", nullptr, "0x1", true, false},
        {"%%1537 %%4423", nullptr, "0x0", false, true},
        {"%%15370 %%44170", nullptr, "0x10002", false, false},  // other codes
        // The AccessList decides over the others when present.
        {"%%4416", "Write Data; ", "0x2", false, false},
        {nullptr, "Read Data; Write Data; ", "1", true, false},
        {nullptr, "ReadData (or ListDirectory)\tAppendData (or AddSubdirectory or CreatePipeInstance)", nullptr, true, false},
        {nullptr, "DELETE; Read Attributes; ", "0", false, true},
        {nullptr, "Delete Child; ", "65536", false, false},
        {nullptr, "Read Data; ", "65536", false, false},
        {nullptr, nullptr, "65536", false, true},
        {nullptr, nullptr, "0x10000", false, true},
        {nullptr, nullptr, "8607", true, false},
        {nullptr, nullptr, "garbage", false, false},
        {nullptr, nullptr, nullptr, false, false},
    };
    for (const Case& c : kCases) {
        AuditEventRecord r = blank_record();
        // The doubled backslashes in the table reach this text as JSON escapes, not as real line
        // breaks.
        if (c.access_list) r.set("raw_event_data", raw_with(std::string(R"("AccessList": ")") + c.access_list + "\""));
        else r.set("raw_event_data", raw_with(R"("ObjectType": "File")"));
        // A null pointer leaves the field null, which is what lets the next source decide.
        if (c.desired) r.set("desired_access", c.desired);
        if (c.mask) r.set("access_mask", c.mask);
        const std::string label = std::string(c.access_list ? c.access_list : "-") + " | " +
                                  (c.desired ? c.desired : "-") + " | " + (c.mask ? c.mask : "-");
        EXPECT_EQ(is_write(r), c.write) << label;
        EXPECT_EQ(is_delete(r), c.del) << label;
    }
}

TEST(EventIntentTest, AccessListIsReadOnlyAsAnItemName) {
    AuditEventRecord r = blank_record();
    // Mask 1 is a plain read, so a write reported further down can come only from the AccessList.
    r.set("access_mask", "1");
    // A value that quotes the item name is escaped in the raw text: no AccessList there.
    r.set("raw_event_data", raw_with(R"("ObjectName": "(v);/x \"AccessList\": \"%%4417\"")"));
    EXPECT_EQ(access_list(r), std::nullopt);
    EXPECT_FALSE(is_write(r));

    Map fields{{"AccessList", "%%4417"}};
    // The raw data may also be a map that is already parsed, and the item must be found there just
    // as in text.
    r.set("raw_event_data", Map{{"parsed_fields", fields}});
    EXPECT_EQ(access_list(r), "%%4417");
    EXPECT_TRUE(is_write(r));
}

TEST(EventIntentTest, FileObjectsAndPlaceholders) {
    // An empty type counts as a file. Case and outer spaces are ignored, but the word must match
    // whole, so "Files" is refused below.
    for (const char* t : {"", "File", "Directory", "file", "DIRECTORY", " File "}) EXPECT_TRUE(is_file_object(t)) << t;
    for (const char* t : {"Process", "Key", "Token", "SAM_USER", "Files"}) EXPECT_FALSE(is_file_object(t)) << t;

    // S-1-0-0 is the null SID and names nobody, whereas S-1-5-18 is the real Local System account.
    // An empty name is not a placeholder.
    for (const char* t : {"-", "~", " - ", "S-1-0-0"}) EXPECT_TRUE(is_placeholder_name(t)) << t;
    for (const char* t : {"alice", "--", "S-1-5-18", ""}) EXPECT_FALSE(is_placeholder_name(t)) << t;
    for (const char* t : {"-", "console", "Console"}) EXPECT_TRUE(is_placeholder_address(t)) << t;
    for (const char* t : {"10.0.0.1", "::1", "consoles"}) EXPECT_FALSE(is_placeholder_address(t)) << t;
}

// A placeholder domain is dropped and the bare name kept. A placeholder name falls through to the
// SID even when the domain is real, and an address gets the "ip:" prefix so it cannot be confused
// with a name. With nothing usable there is no actor.
TEST(EventIntentTest, ActorSkipsPlaceholders) {
    struct Case {
        const char* user;
        const char* domain;
        const char* sid;
        const char* ip;
        std::optional<std::string> actor;
    } const kCases[] = {
        {"alice", "CORP", nullptr, nullptr, "CORP\\alice"},
        {"alice", "-", nullptr, nullptr, "alice"},
        {"-", "CORP", "S-1-5-21-1-2-3-1106", nullptr, "S-1-5-21-1-2-3-1106"},
        {"~", "~", nullptr, "10.1.2.3", "ip:10.1.2.3"},
        {"-", "-", "S-1-0-0", "-", std::nullopt},
        {nullptr, nullptr, nullptr, "console", std::nullopt},
    };
    for (const Case& c : kCases) {
        AuditEventRecord r = blank_record();
        if (c.user) r.set("username", c.user);
        if (c.domain) r.set("domain_name", c.domain);
        if (c.sid) r.set("user_sid", c.sid);
        if (c.ip) r.set("user_ip", c.ip);
        EXPECT_EQ(event_actor(r), c.actor) << (c.user ? c.user : "null");
    }
}

}  // namespace
}  // namespace qv::audit

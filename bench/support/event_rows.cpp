/*
 * Builds synthetic audit event rows from a seeded generator and turns them into COPY text.
 * make_event_rows draws a kind, user, file and ransomware flag for each row and derives related
 * fields such as path and SID from them, so those columns agree. Draws come from one generator in
 * a fixed order, so a new or moved draw changes the rows that follow. event_columns lists the keys
 * in the order the rows add them, and to_copy_text looks values up by such names.
 */
#include "support/event_rows.h"

#include <fmt/format.h>

#include <random>

#include "quorvelmar/json.h"
#include "quorvelmar/time_format.h"

namespace qv::bench {

namespace {

// One operation as a row shows it; id is not a key, as two kinds share 4663.
struct EventKind {
    int id;
    const char* name;
    const char* action;
    const char* access_mask;
    const char* desired_access;
};

// Rows pick among the six entries evenly, so about one in six is a rename. make_event_rows knows a
// rename by id 9999 alone, so another kind with that id would get old and new paths too.
constexpr EventKind kKinds[] = {
    {4663, "Read Data", "file_read", "0x1", "Read Data; List Directory"},
    {4663, "Write Data", "file_write", "0x2", "Write Data; Add File"},
    {4656, "Open Object", "file_open", "0x120089", "Read Control; Synchronize; Read Attributes"},
    {4660, "Delete Object", "file_delete", "0x10000", "Delete"},
    {4659, "Open Object with the Intent to Delete", "file_delete_intent", "0x10080", "Delete; Read Attributes"},
    {9999, "Rename Object", "file_rename", "0x10000", "Delete"},
};

constexpr const char* kDepartments[] = {"finance", "hr", "engineering", "sales", "legal", "marketing"};
constexpr const char* kFiles[] = {"report.docx", "budget.xlsx", "slides.pptx", "notes.txt",   "scan.pdf",
                                  "photo.jpg",   "backup.zip",  "data.csv",    "draft.docx", "archive.tar.gz"};
constexpr const char* kPatterns[] = {"*.locked", "*.encrypted", "*readme_decrypt*", "*.crypt"};

// Text after the last dot: "gz" for archive.tar.gz, "locked" for report.docx.locked. A name with
// no dot, only a leading one, or a dot at its end gives an empty string.
std::string extension_of(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
    return name.substr(dot + 1);
}

}  // namespace

// The static is built on the first call, so later calls return the same list. A key renamed here
// but not in make_event_rows would come out as \N.
const std::vector<std::string>& event_columns() {
    static const std::vector<std::string> columns = {
        "unique_id",      "time_created",   "event_id",      "event_name",     "source_system",
        "source_type",    "result",         "computer_name", "computer_uuid",  "channel",
        "provider_name",  "provider_guid",  "event_version", "event_level",    "username",
        "user_sid",       "domain_name",    "user_ip",       "user_port",      "object_type",
        "object_name",    "file_path",      "file_extension", "action_type",   "access_mask",
        "desired_access", "old_path",       "new_path",      "file_size",      "security_descriptor",
        "handle_id",      "raw_event_data", "ransomware_pattern"};
    return columns;
}

std::vector<Map> make_event_rows(const EventRowOptions& o) {
    std::mt19937_64 rng(o.seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    std::uniform_real_distribution<double> unit(0.0, 1.0);

    std::vector<Map> rows;
    rows.reserve(o.count);
    for (std::size_t i = 0; i < o.count; ++i) {
        const EventKind& kind = kKinds[pick(std::size(kKinds))];
        // Sources take turns: with 4 of them, row 5 comes from filer-02. o.sources is a divisor
        // and must not be 0.
        const std::string source = fmt::format("filer-{:02}", i % o.sources + 1);
        const std::size_t user = pick(200);
        const std::string username = fmt::format("user{:03}", user);
        // Taken from the user number, so a user keeps one department: user010 is in legal, as 10 %
        // 6 = 4.
        const std::string dept = kDepartments[user % std::size(kDepartments)];
        // unit yields values from 0 up to but not including 1, so a fraction of 0 marks no row and
        // 1 marks each one.
        const bool ransomware = unit(rng) < o.ransomware_fraction;
        std::string file = kFiles[pick(std::size(kFiles))];
        if (ransomware) file += ".locked";
        const std::string path = fmt::format("/{}/{}/{}", dept, username, file);
        const std::string object_name = "(vol1);" + path;
        const Instant t{o.time_base.micros + static_cast<std::int64_t>(i) * 1000};
        const CivilTime c = civil_from_micros(t.micros);
        // The fixed 123 after six digits of microseconds gives nine fractional digits; row 5 at
        // the default base ends in .005000123Z.
        const std::string system_time = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}123Z", c.year, c.month, c.day,
                                                    c.hour, c.minute, c.second, c.micros);
        const std::string handle = fmt::format("00000000000{:04x};00;{:08x};{:08x}", i % 4096, 96 + i % 500, rng() & 0xffffffffu);
        // User 130 gets 10.3.2.x; the last part is drawn per row, from 10 to 209.
        const std::string ip = fmt::format("10.{}.{}.{}", 1 + user / 64, user % 64, 10 + pick(200));
        const std::string sid = fmt::format("S-1-5-21-3623811015-3361044348-30300820-{}", 1000 + user);
        const std::int64_t size = static_cast<std::int64_t>(pick(50'000'000));
        const bool rename = kind.id == 9999;
        const std::string computer_uuid = "8e3f7c2a-4b1d-11ee-9d6a-00a098d1c2e4";
        const std::string provider_guid = "{3CB2A168-FE19-4A4E-BDAD-DCF422F13473}";

        Json parsed = Json::object();
        parsed["SubjectIP"] = ip;
        parsed["SubjectUserName"] = username;
        parsed["ObjectName"] = object_name;
        Json raw = Json::object();
        raw["event_id"] = std::to_string(kind.id);
        raw["event_name"] = kind.name;
        raw["source_type"] = "NetApp-ONTAP";
        raw["computer_name"] = "cluster1-01/svm_corp";
        raw["computer_uuid"] = computer_uuid;
        raw["channel"] = "Security";
        raw["provider_name"] = "NetApp-Security-Auditing";
        raw["provider_guid"] = provider_guid;
        raw["version"] = "1";
        raw["level"] = "0";
        raw["parsed_fields"] = std::move(parsed);

        Map m;
        m.reserve(33);
        // Time moves 1 ms per row, so two rows of one call do not share this id even when handle
        // parts repeat.
        m.push_back("unique_id", fmt::format("{}_{}_{}_{}", source, kind.id, system_time, handle));
        m.push_back("time_created", t);
        m.push_back("event_id", kind.id);
        m.push_back("event_name", kind.name);
        m.push_back("source_system", source);
        m.push_back("source_type", "NetApp-ONTAP");
        m.push_back("result", ransomware ? "RANSOMWARE" : "CLEAN");
        m.push_back("computer_name", "cluster1-01/svm_corp");
        m.push_back("computer_uuid", computer_uuid);
        m.push_back("channel", "Security");
        m.push_back("provider_name", "NetApp-Security-Auditing");
        m.push_back("provider_guid", provider_guid);
        m.push_back("event_version", "1");
        m.push_back("event_level", "0");
        m.push_back("username", username);
        m.push_back("user_sid", sid);
        m.push_back("domain_name", "CORP");
        m.push_back("user_ip", ip);
        m.push_back("user_port", static_cast<int>(49152 + pick(16000)));
        m.push_back("object_type", "File");
        m.push_back("object_name", object_name);
        m.push_back("file_path", path);
        m.push_back("file_extension", extension_of(file));
        m.push_back("action_type", kind.action);
        m.push_back("access_mask", kind.access_mask);
        m.push_back("desired_access", kind.desired_access);
        // Both branches must be a Value; the empty one is the null that to_copy_text writes as \N.
        m.push_back("old_path", rename ? Value(path + ".old") : Value());
        m.push_back("new_path", rename ? Value(path) : Value());
        m.push_back("file_size", size);
        m.push_back("security_descriptor", i % 7 == 0 ? Value("O:BAG:SYD:(A;;FA;;;BA)(A;;0x1200a9;;;WD)") : Value());
        m.push_back("handle_id", handle);
        m.push_back("raw_event_data", to_json_text(raw));
        // Added last and only here, so unclassified rows have 32 keys. The pattern is its own draw
        // and is not tied to the .locked ending.
        if (ransomware) m.push_back("ransomware_pattern", kPatterns[pick(std::size(kPatterns))]);
        rows.push_back(std::move(m));
    }
    return rows;
}

std::string to_copy_text(const std::vector<Map>& rows, const std::vector<std::string>& columns) {
    std::string out;
    // Backslash must be escaped as well as the separators: a text of \N would otherwise read back
    // as a null.
    auto escape = [&](const std::string& s) {
        for (char ch : s) {
            switch (ch) {
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: out.push_back(ch);
            }
        }
    };
    for (const Map& row : rows) {
        for (std::size_t c = 0; c < columns.size(); ++c) {
            if (c) out.push_back('\t');
            const Value& v = row.get(columns[c]);
            if (v.is_null()) out += "\\N";
            else if (v.is_int()) out += std::to_string(v.as_int());
            else if (v.is_instant()) out += format_iso_utc(v.as_instant());
            else if (v.is_text()) escape(v.as_text());
            else escape(to_display_string(v));
        }
        out.push_back('\n');
    }
    return out;
}

}  // namespace qv::bench

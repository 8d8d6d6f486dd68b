/*
 * Works out from an audit event record whether the access it describes includes writing or
 * deleting, and tells real names, addresses and object types from filler. is_write and is_delete
 * both go through intent(), which lets the first source of evidence that is present decide alone
 * and does not merge it with later ones. Nothing is cached, so each call parses the record's text
 * again. The views handed out refer to text held by the record and are good only while that text
 * stays unchanged.
 */
#include "quorvelmar/audit/events/event_intent.h"

#include <cstring>
#include <string>

#include "quorvelmar/text.h"

namespace qv::audit {

namespace {

constexpr std::uint32_t kWriteBits = 0x2 | 0x4;  // WriteData / AddFile, AppendData / AddSubdirectory
constexpr std::uint32_t kDeleteBit = 0x10000;    // DELETE

// A value that is not text reads as empty, so callers handle it like a blank field.
std::string_view text_of(const AuditEventRecord& record, std::size_t index) {
    const Value& v = record_field(record, index);
    return v.is_text() ? std::string_view(v.as_text()) : std::string_view();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The access codes of an AccessList text ("%%4416 %%4417", blanks or JSON escapes between them).
struct AccessCodes {
    bool write = false;
    bool del = false;
};

AccessCodes access_codes(std::string_view list) {
    AccessCodes codes;
    for (std::size_t at = list.find("%%"); at != std::string_view::npos; at = list.find("%%", at)) {
        at += 2;
        std::size_t end = at;
        while (end < list.size() && is_digit(list[end])) ++end;
        // The whole digit run is compared, so "%%44170" does not count as 4417. An empty run
        // matches nothing, and the search goes on from the same place.
        const std::string_view code = list.substr(at, end - at);
        if (code == "4417" || code == "4418") codes.write = true;
        else if (code == "1537") codes.del = true;
        at = end;
    }
    return codes;
}

// The letters of a DesiredAccess text, lower-case, without blanks or punctuation.
std::string letters_of(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Separators become '|' and other characters are dropped: "Write Data; Delete" turns into
    // "writedata|delete".
    for (char c : text) {
        if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
        else if (c >= 'a' && c <= 'z') out.push_back(c);
        else if (c == ';' || c == ',' || c == '|' || c == '\n' || c == '\t') out.push_back('|');
    }
    return out;
}

bool desired_write(std::string_view desired) {
    const std::string s = letters_of(desired);
    return s.find("writedata") != std::string::npos || s.find("appenddata") != std::string::npos;
}

// Stricter than the write test, which accepts its words anywhere: "delete" has to fill a whole
// entry between separators. "Delete Child" becomes "deletechild" and is not a match.
bool desired_delete(std::string_view desired) {
    const std::string s = letters_of(desired);
    for (std::size_t at = s.find("delete"); at != std::string::npos; at = s.find("delete", at + 1)) {
        const bool starts = at == 0 || s[at - 1] == '|';
        const std::size_t end = at + 6;
        if (starts && (end == s.size() || s[end] == '|')) return true;
    }
    return false;
}

// The intent from the first evidence present: AccessList, DesiredAccess, the mask.
AccessCodes intent(const AuditEventRecord& record) {
    // A list that is present but holds none of the known codes still decides: both flags stay
    // false and the other fields are not consulted.
    if (const auto list = access_list(record)) return access_codes(*list);
    const std::string_view desired = text_of(record, event_field_index("desired_access"));
    if (!trim(desired).empty()) return {desired_write(desired), desired_delete(desired)};
    if (const auto mask = parse_access_mask(text_of(record, event_field_index("access_mask"))))
        return {(*mask & kWriteBits) != 0, (*mask & kDeleteBit) != 0};
    return {};
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

bool is_write(const AuditEventRecord& record) { return intent(record).write; }
bool is_delete(const AuditEventRecord& record) { return intent(record).del; }

// Accepts decimal, or hex after "0x", with blanks around it. "0x10002" gives 65538, which intent()
// reads as both write and delete. A bare "0x", a sign or a stray character gives nullopt.
std::optional<std::uint32_t> parse_access_mask(std::string_view text) {
    text = trim(text);
    int base = 10;
    if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        int d;
        if (is_digit(c)) d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        // Checking after each digit keeps the value within 32 bits before the next multiplication,
        // so the 64-bit sum cannot wrap however long the text is.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// The raw event data may be a map or JSON text, and both are searched for the same member. An
// empty list counts as absent, so intent() moves on to the next source.
std::optional<std::string_view> access_list(const AuditEventRecord& record) {
    const Value& raw = record_field(record, event_field_index("raw_event_data"));
    if (raw.is_map()) {
        const Value* fields = raw.as_map().find("parsed_fields");
        const Value* list = fields && fields->is_map() ? fields->as_map().find("AccessList") : nullptr;
        if (list && list->is_text() && !list->as_text().empty()) return std::string_view(list->as_text());
        return std::nullopt;
    }
    if (!raw.is_text()) return std::nullopt;
    // The reader's own JSON text: an unescaped quote before the name can only open a member name,
    // since quotes inside values are escaped.
    const std::string_view text = raw.as_text();
    static constexpr std::string_view kMember = "\"AccessList\": \"";
    // Starting at parsed_fields skips a member of the same name that comes earlier; without that
    // marker the whole text is searched. The match depends on the exact spacing after the colons.
    const std::size_t fields = text.find("\"parsed_fields\": {");
    const std::size_t at = text.find(kMember, fields == std::string_view::npos ? 0 : fields);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t start = at + kMember.size();
    // A backslash skips the character after it, so an escaped quote does not end the value.
    // Escapes stay undecoded in the result, which access_codes tolerates because it looks only for
    // "%%" and digits.
    std::size_t end = start;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end >= text.size() || end == start) return std::nullopt;
    return text.substr(start, end - start);
}

// A blank type counts as a file, so through the record overload an event whose object type is not
// text passes as well.
bool is_file_object(std::string_view object_type) {
    object_type = trim(object_type);
    return object_type.empty() || equals_ascii_nocase(object_type, "File") ||
           equals_ascii_nocase(object_type, "Directory");
}

bool is_file_object(const AuditEventRecord& record) {
    return is_file_object(text_of(record, event_field_index("object_type")));
}

bool is_placeholder_name(std::string_view text) {
    text = trim(text);
    return text == "-" || text == "~" || text == "S-1-0-0";
}

bool is_placeholder_address(std::string_view text) {
    text = trim(text);
    return text == "-" || equals_ascii_nocase(text, "console");
}

std::optional<std::string_view> named_field(const AuditEventRecord& record, std::size_t index) {
    const std::string_view text = text_of(record, index);
    if (text.empty()) return std::nullopt;
    // Only user_ip is tested against the address placeholders, so "console" is still a valid name
    // in the other fields. Trimming serves the comparison alone; the caller gets the text as
    // stored.
    const bool placeholder = index == event_field_index("user_ip") ? is_placeholder_address(text)
                                                                   : is_placeholder_name(text);
    if (placeholder) return std::nullopt;
    return text;
}

}  // namespace qv::audit

#pragma once
// What an audit event asks to do with its object, and which of its values name nobody. Pure
// functions of the record: they never throw and never log.
//
// Intent comes from the best evidence the event carries, in this order:
//   1. its AccessList item (the access codes, read from raw_event_data's parsed_fields):
//      write = %%4417 (WriteData / AddFile) or %%4418 (AppendData / AddSubdirectory),
//      delete = %%1537 (DELETE);
//   2. else its desired_access text: "Write Data" / "Append Data" (also written without the
//      blank), delete = "DELETE" (not "Delete Child");
//   3. else its access_mask: "0x…" is hexadecimal, digits alone are decimal (ONTAP writes "8607"
//      for 0x219F, Windows writes "0x2"); write = bit 0x2 or 0x4, delete = bit 0x10000.
// A mask that is neither asks for nothing.

#include <cstdint>
#include <optional>
#include <string_view>

#include "quorvelmar/audit/events/event_fields.h"

namespace qv::audit {

bool is_write(const AuditEventRecord& record);
bool is_delete(const AuditEventRecord& record);

// An access mask text: "0x" / "0X" and hexadecimal digits, or decimal digits; blanks around it
// allowed. nullopt for anything else or a value beyond 32 bits.
std::optional<std::uint32_t> parse_access_mask(std::string_view text);

// The AccessList item of the record (from raw_event_data, as written there: JSON escapes kept);
// nullopt when the event has none.
std::optional<std::string_view> access_list(const AuditEventRecord& record);

// A file-system object: object_type absent, empty, "File" or "Directory" (any case). Processes,
// registry keys, tokens and the like of a mixed Windows log are not.
bool is_file_object(std::string_view object_type);
bool is_file_object(const AuditEventRecord& record);

// Texts that stand for "nobody" in a user or domain item ("-", "~", the null SID "S-1-0-0") or in
// an address item ("-", "console"). The columns keep them as read; actors and alerts skip them.
bool is_placeholder_name(std::string_view text);
bool is_placeholder_address(std::string_view text);

// The record's text field `index` unless it is empty or a placeholder of its kind (addresses for
// user_ip, names otherwise).
std::optional<std::string_view> named_field(const AuditEventRecord& record, std::size_t index);

}  // namespace qv::audit

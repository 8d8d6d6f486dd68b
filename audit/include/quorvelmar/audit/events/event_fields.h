#pragma once
// The records between the audit components and the store: plain maps keyed by column names.

#include <array>
#include <cstddef>
#include <string_view>

#include "quorvelmar/value.h"

namespace qv::audit {

// One audit event: the 35 fields below, in this order (classification may add
// "ransomware_pattern" and change "result"). unix_uid and unix_gid, the NFS user of item
// SubjectUnix, come last: a store whose table lacks their columns drops them (see unix_id_columns.h).
using AuditEventRecord = qv::Map;
// One threat finding: the threat fields below, in this order.
using ThreatRecord = qv::Map;

// action_result: the audit outcome, "Audit Success" or "Audit Failure" (System's Result element,
// else the Windows audit keywords); result: the classification (CLEAN, RANSOMWARE).
inline constexpr std::array<std::string_view, 35> kEventFields = {
    "unique_id",     "time_created",  "event_id",      "event_name",   "source_system",      "source_type",
    "result",        "computer_name", "computer_uuid", "channel",      "provider_name",      "provider_guid",
    "event_version", "event_level",   "username",      "user_sid",     "domain_name",        "user_ip",
    "user_port",     "object_type",   "object_name",   "file_path",    "file_extension",     "action_type",
    "action_result", "access_mask",   "desired_access", "old_path",    "new_path",           "file_size",
    "security_descriptor", "handle_id", "raw_event_data", "unix_uid",  "unix_gid"};

// The position of a record field; a name that is not one does not compile.
consteval std::size_t event_field_index(std::string_view name) {
    for (std::size_t i = 0; i < kEventFields.size(); ++i)
        if (kEventFields[i] == name) return i;
    throw "not a record field";
}

// The field at position `index` of kEventFields: looked for at that position first, where the
// reader puts it, then by name.
inline const Value& record_field(const AuditEventRecord& record, std::size_t index) {
    if (index < record.size()) {
        const auto& entry = *(record.begin() + static_cast<std::ptrdiff_t>(index));
        if (entry.first == kEventFields[index]) return entry.second;
    }
    return record.get(kEventFields[index]);
}

inline constexpr std::array<std::string_view, 10> kThreatFields = {
    "threat_type",    "severity",       "confidence_score", "detection_rule", "detection_reason",
    "affected_files", "affected_users", "source_system",    "attack_vector",  "raw_detection_data"};

}  // namespace qv::audit

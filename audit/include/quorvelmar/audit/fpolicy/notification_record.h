#pragma once
// A notification as an event record with the fields of kEventFields, so that the rules, the
// classification and the store treat it as they treat an audit file's event. Pure functions.
//
// Operations map to action types as the rules read them: REN/REN_DIR "file_rename" (old_path and
// new_path from AccessPath and TargetAccessPath, the record named by the new path), DEL/DEL_DIR
// "file_delete", WR and an SMB close with written bytes "file_access" with access_mask "0x2" (a
// write), RD "file_access" with "0x1", and the others "file_<operation>" in lower case
// (file_creat, file_open, file_close, file_set_attr, ...).

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quorvelmar/audit/events/event_fields.h"
#include "quorvelmar/audit/fpolicy/notification.h"
#include "quorvelmar/value.h"

namespace qv::audit::fpolicy {

struct RecordOrigin {
    std::string_view source_system;  // the SVM's name
    std::string_view vs_uuid;
    std::string_view session_id;
    const std::string* volume_name = nullptr;  // the name of the notification's VolMsid, when known
};

// "fpolicy_{VsUUID}_{SessionId}_{ReqId}": the same on every delivery of one notification.
std::string notification_unique_id(std::string_view vs_uuid, std::string_view session_id, std::string_view req_id);

// GenerationTime read as microseconds since 1970 (what a capture shows), else as nanoseconds,
// milliseconds or seconds, else as an ISO 8601 text: the first reading within 24 hours of
// `arrival`; nullopt when none is.
std::optional<Instant> plausible_generation_time(std::string_view text, Instant arrival);

AuditEventRecord notification_record(const Notification& n, const RecordOrigin& origin, Instant time_created);

// The time first given to each key whose notification carried no plausible GenerationTime, so a
// redelivery gets the same time_created (and so the same row). Keeps the newest `capacity` keys.
class FirstArrivals {
public:
    explicit FirstArrivals(std::size_t capacity = 200'000) : capacity_(capacity) {}
    // The time remembered for `key`, else `arrival`, which is remembered.
    Instant time_for(const std::string& key, Instant arrival);
    std::size_t size() const { return times_.size(); }

private:
    std::size_t capacity_;
    std::unordered_map<std::string, Instant> times_;
    std::deque<std::string> order_;
};

}  // namespace qv::audit::fpolicy

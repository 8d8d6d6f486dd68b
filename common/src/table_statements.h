#pragma once
// The statements of the table operations (events, threat findings, system logs, the watermark),
// built apart from the code that runs them so that one transaction can run several of them.
// Internal to the database layer.

#include <string>

#include "quorvelmar/database.h"

namespace qv {

struct Statement {
    std::string sql;
    Params params;
};

// The watermark's statement: newest time_created of `source_system` no later than 24 hours after
// the server's clock (one row, last_time, null when the source has none).
Statement last_event_time_query(const std::string& source_system);
// The same for several sources in one statement: a row (name, last_time) per name of `sources`.
Statement last_event_times_query(const std::vector<std::string>& sources);
// One threat_detections row (lists as text[], raw_detection_data as JSON text); returns its id.
// `audit_event_id`, when `event_unique_id` is given, is the id of the stored event with that key
// (null when there is none), looked up by the statement itself.
Statement threat_detection_insert(const Map& threat_data, const std::string* event_unique_id = nullptr);
Statement system_log_insert(const std::string& level, const std::string& category, const std::string& message,
                            const std::optional<std::string>& details);

// JSON text for a JSON column: a text is already JSON text; other values are written as JSON;
// absent or null gives the empty object.
Value json_column(const Value& v);

}  // namespace qv

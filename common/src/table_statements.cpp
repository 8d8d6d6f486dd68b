/*
 * Builds SQL texts with their parameters and leaves running them to the caller, so no function
 * here touches a connection. The position of each parameter must match its $n in the text. Outside
 * values go in as parameters; the texts themselves are put together from fixed pieces.
 */
#include "table_statements.h"

#include "quorvelmar/json.h"
#include "quorvelmar/text.h"

namespace qv {

namespace {

// A single value becomes a list of one, so "a.txt" is stored as an array holding a.txt, and null
// becomes an empty array instead of a null column.
Value text_array_column(const Value& v) {
    if (v.is_null()) return Value(List{});
    if (v.is_list()) return v;
    return Value(List{v});
}

}  // namespace

Value json_column(const Value& v) {
    if (v.is_null()) return Value("{}");
    if (v.is_text()) return v;
    return Value(to_json_text(to_json(v)));
}

Statement last_event_time_query(const std::string& source_system) {
    // Rows more than a day ahead (a filer's clock jump) are no watermark; the bound also lets the
    // server skip the partitions after it.
    return {"SELECT MAX(time_created) AS last_time FROM velmar_events WHERE source_system = $1 "
            "AND time_created <= now() + interval '24 hours'",
            {source_system}};
}

Statement last_event_times_query(const std::vector<std::string>& sources) {
    // One index probe per name, as the statement above makes, in one round trip.
    List names;
    for (const std::string& name : sources) names.emplace_back(name);
    // A source without events still gets its row, with a null last_time. SQL promises no row order
    // here, so results are matched by name; a name given twice yields two rows, and an empty list
    // yields none.
    return {"SELECT s.name, (SELECT MAX(e.time_created) FROM velmar_events e WHERE e.source_system = s.name "
            "AND e.time_created <= now() + interval '24 hours') AS last_time FROM unnest($1::text[]) AS s(name)",
            {Value(std::move(names))}};
}

Statement threat_detection_insert(const Map& threat_data, const std::string* event_unique_id) {
    Params params{threat_data.get("threat_type"),
                  threat_data.get("severity"),
                  threat_data.get("confidence_score"),
                  event_unique_id ? Value(*event_unique_id) : threat_data.get("audit_event_id"),
                  threat_data.get("detection_rule"),
                  threat_data.get("detection_reason"),
                  text_array_column(threat_data.get("affected_files")),
                  text_array_column(threat_data.get("affected_users")),
                  threat_data.get("source_system"),
                  threat_data.get("attack_vector"),
                  json_column(threat_data.get("raw_detection_data"))};
    // The subquery yields null when no event has that key, so the finding is still stored, without
    // a link. LIMIT 1 is needed because a scalar subquery returning two rows is an error.
    const char* event_id = event_unique_id ? "(SELECT id FROM velmar_events WHERE unique_id = $4::text LIMIT 1)" : "$4";
    // A finding with a key (one episode of one rule for one actor of one source) is stored once.
    const Value& key = threat_data.get("finding_key");
    // On a repeated key DO NOTHING returns no row, so an empty result means the finding was
    // already stored, not that the insert failed. The first row stays unchanged. A key that is
    // null or not a text takes the plain insert below.
    if (key.is_text()) {
        params.push_back(key);
        return {std::string("INSERT INTO threat_detections (threat_type, severity, confidence_score, audit_event_id, "
                            "detection_rule, detection_reason, affected_files, affected_users, source_system, "
                            "attack_vector, raw_detection_data, finding_key) VALUES ($1, $2, $3, ") +
                    event_id + ", $5, $6, $7, $8, $9, $10, $11, $12) ON CONFLICT (finding_key) DO NOTHING RETURNING id",
                std::move(params)};
    }
    return {std::string("INSERT INTO threat_detections (threat_type, severity, confidence_score, audit_event_id, "
                        "detection_rule, detection_reason, affected_files, affected_users, source_system, "
                        "attack_vector, raw_detection_data) VALUES ($1, $2, $3, ") +
                event_id + ", $5, $6, $7, $8, $9, $10, $11) RETURNING id",
            std::move(params)};
}

Statement system_log_insert(const std::string& level, const std::string& category, const std::string& message,
                            const std::optional<std::string>& details) {
    // Absent details become SQL null, which stays distinct from an empty text.
    return {"INSERT INTO velmar_system_logs (log_level, category, message, details) VALUES ($1, $2, $3, $4)",
            Params{level, category, log_safe_text(message), details ? Value(log_safe_text(*details)) : Value()}};
}

}  // namespace qv

/*
 * Collects the dashboard's summaries by running one aggregate query after another over the same
 * time window. The window is a shared SQL fragment whose only parameter is the number of hours.
 * Rows become a list of maps stored under the query's key, in the order of the table of queries.
 * An exception from a query discards what was gathered so far and yields an empty map.
 */
#include "dashboard_stats.h"

#include <exception>
#include <string>
#include <utility>

#include "quorvelmar/logging.h"

namespace qv::tools {

// For 4663 the first usable source decides: a non-empty AccessList with no matching code gives
// 'read' without looking at the other columns. The tail ([^0-9]|$) stops a code matching the start
// of a longer one, so %%4417 counts and %%44170 does not. Write is tested before delete, so an
// entry with both is 'write'. Mask '0x10000' is padded to 00010000, shares no bit with 6, but
// matches 65536 and gives 'delete_intent'. The leading '0' in the decimal branch keeps a mask of
// only zeros castable to bigint.
const char* const kActivityTypeSql =
    "CASE event_id WHEN 4656 THEN 'access' WHEN 4659 THEN 'delete_intent' WHEN 4660 THEN 'delete' "
    "WHEN 9999 THEN 'rename' WHEN 4663 THEN CASE WHEN raw_event_data->'parsed_fields'->>'AccessList' "
    "<> '' THEN CASE WHEN raw_event_data->'parsed_fields'->>'AccessList' ~ '%%441[78]([^0-9]|$)' "
    "THEN 'write' WHEN raw_event_data->'parsed_fields'->>'AccessList' ~ '%%1537([^0-9]|$)' THEN "
    "'delete_intent' ELSE 'read' END WHEN btrim(desired_access) <> '' THEN CASE WHEN "
    "regexp_replace(translate(lower(desired_access), chr(9) || chr(10) || chr(13) || ',|', ';;;;;'), "
    "'[^a-z;]', '', 'g') ~ '(writedata|appenddata)' THEN 'write' WHEN "
    "regexp_replace(translate(lower(desired_access), chr(9) || chr(10) || chr(13) || ',|', ';;;;;'), "
    "'[^a-z;]', '', 'g') ~ '(^|;)delete(;|$)' THEN 'delete_intent' ELSE 'read' END WHEN "
    "btrim(access_mask) ~ '^0[xX]0*[0-9a-fA-F]{1,8}$' THEN CASE WHEN (('x' || "
    "lpad(right(substr(btrim(access_mask), 3), 8), 8, '0'))::bit(32)::bigint & 6) <> 0 THEN 'write' "
    "WHEN (('x' || lpad(right(substr(btrim(access_mask), 3), 8), 8, '0'))::bit(32)::bigint & 65536) "
    "<> 0 THEN 'delete_intent' ELSE 'read' END WHEN btrim(access_mask) ~ '^0*[0-9]{1,10}$' THEN CASE "
    "WHEN ('0' || ltrim(btrim(access_mask), '0'))::bigint > 4294967295 THEN 'read' WHEN (('0' || "
    "ltrim(btrim(access_mask), '0'))::bigint & 6) <> 0 THEN 'write' WHEN (('0' || "
    "ltrim(btrim(access_mask), '0'))::bigint & 65536) <> 0 THEN 'delete_intent' ELSE 'read' END ELSE "
    "'read' END ELSE 'other' END";

Map dashboard_stats(QuorVelmarDB& db, int hours) {
    // With hours = 24, $1 makes this the moment 24 hours before the database's current time.
    static const char* const kWindow = "NOW() - $1 * INTERVAL '1 hour'";
    const std::string w(kWindow);
    // GROUP BY 1 groups by the first selected column, which avoids repeating the long CASE
    // expression. The explicit std::string there is needed because two character pointers cannot
    // be added.
    const std::pair<const char*, std::string> queries[] = {
        {"event_summary",
         "SELECT source_system, COUNT(*) AS total_events, COUNT(DISTINCT username) AS unique_users, "
         "COUNT(DISTINCT file_extension) AS unique_extensions "
         "FROM velmar_events WHERE time_created >= " + w + " GROUP BY source_system"},
        {"activity_breakdown",
         std::string("SELECT ") + kActivityTypeSql + " AS activity_type, COUNT(*) AS count "
         "FROM velmar_events WHERE time_created >= " + w + " GROUP BY 1 ORDER BY count DESC"},
        {"threat_summary",
         "SELECT threat_type, severity, COUNT(*) AS count, MAX(detection_time) AS latest_detection "
         "FROM threat_detections WHERE detection_time >= " + w +
             " GROUP BY threat_type, severity ORDER BY count DESC"},
        {"top_users",
         "SELECT username, source_system, COUNT(*) AS event_count, COUNT(DISTINCT file_extension) AS file_types "
         "FROM velmar_events WHERE time_created >= " + w +
             " AND username IS NOT NULL GROUP BY username, source_system ORDER BY event_count DESC LIMIT 10"},
        {"timeline",
         "SELECT DATE_TRUNC('hour', time_created) AS hour, source_system, COUNT(*) AS event_count "
         "FROM velmar_events WHERE time_created >= " + w + " GROUP BY 1, source_system ORDER BY hour DESC"},
    };
    try {
        Map stats;
        for (const auto& [key, sql] : queries) {
            Rows rows = db.execute_query(sql, {hours});
            List list;
            list.reserve(rows.size());
            for (auto& row : rows) list.emplace_back(std::move(row));
            // A query without rows still gets its key, with an empty list, so an empty map can
            // only mean failure.
            stats.push_back(key, Value(std::move(list)));
        }
        return stats;
    } catch (const std::exception& e) {
        log::get_logger("DB").error("Failed to get dashboard stats: {}", e.what());
        return Map{};
    }
}

}  // namespace qv::tools

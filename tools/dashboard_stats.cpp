#include "dashboard_stats.h"

#include <exception>
#include <string>
#include <utility>

#include "quorvelmar/logging.h"

namespace qv::tools {

Map dashboard_stats(QuorVelmarDB& db, int hours) {
    static const char* const kWindow = "NOW() - $1 * INTERVAL '1 hour'";
    const std::string w(kWindow);
    const std::pair<const char*, std::string> queries[] = {
        {"event_summary",
         "SELECT source_system, COUNT(*) AS total_events, COUNT(DISTINCT username) AS unique_users, "
         "COUNT(DISTINCT file_extension) AS unique_extensions "
         "FROM velmar_events WHERE time_created >= " + w + " GROUP BY source_system"},
        {"activity_breakdown",
         "SELECT CASE event_id WHEN 4656 THEN 'access' WHEN 4659 THEN 'delete_intent' WHEN 4660 THEN 'delete' "
         "WHEN 4663 THEN 'read' WHEN 9999 THEN 'rename' ELSE 'other' END AS activity_type, COUNT(*) AS count "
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
            stats.push_back(key, Value(std::move(list)));
        }
        return stats;
    } catch (const std::exception& e) {
        log::get_logger("DB").error("Failed to get dashboard stats: {}", e.what());
        return Map{};
    }
}

}  // namespace qv::tools

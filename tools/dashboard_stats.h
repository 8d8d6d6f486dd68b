#pragma once
// The statistics of `catalogue stats`: five summaries of the last `hours` hours, each a list of
// row maps under its key — event_summary (per source: total_events, unique_users,
// unique_extensions), activity_breakdown (activity_type by event id, count), threat_summary
// (threat_type, severity, count, latest_detection), top_users (ten, by event_count, with
// file_types) and timeline (per hour and source, newest hour first).

#include "quorvelmar/database.h"

namespace qv::tools {

// The kind of access of a velmar_events row, as SQL over its columns: "access" (4656),
// "delete_intent" (4659), "delete" (4660), "rename" (9999), "other", and for 4663 "write",
// "delete_intent" or "read" by the rule of is_write / is_delete (audit/events/event_intent.h):
// the AccessList item of raw_event_data, else desired_access, else access_mask ("0x…"
// hexadecimal, digits alone decimal). The Grafana "Activity breakdown" panel uses this text.
extern const char* const kActivityTypeSql;

// Never throws: an empty map (after an ERROR line) when a query fails.
Map dashboard_stats(QuorVelmarDB& db, int hours = 24);

}  // namespace qv::tools

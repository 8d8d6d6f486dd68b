#pragma once
// The statistics of `catalogue stats`: five summaries of the last `hours` hours, each a list of
// row maps under its key — event_summary (per source: total_events, unique_users,
// unique_extensions), activity_breakdown (activity_type by event id, count), threat_summary
// (threat_type, severity, count, latest_detection), top_users (ten, by event_count, with
// file_types) and timeline (per hour and source, newest hour first).

#include "quorvelmar/database.h"

namespace qv::tools {

// Never throws: an empty map (after an ERROR line) when a query fails.
Map dashboard_stats(QuorVelmarDB& db, int hours = 24);

}  // namespace qv::tools

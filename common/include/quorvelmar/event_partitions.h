#pragma once
// The partitions of velmar_events (range partitions on time_created, UTC days or months, and a
// default partition for rows outside them). Every function works on an unpartitioned table too:
// there it does nothing and reports nothing.
//
//  - create_event_partitions: the partitions of the current interval and the next `ahead`
//    (the core at start and once per hour); idempotent, and two processes at once take turns.
//  - default_partition_rows: whether rows sit in the default partition (the core warns then).
//  - drop_event_partitions_before: retention by partition; detaches and drops every partition that
//    ends at or before `horizon` (rows of a partition straddling it are left to the row-wise prune).

#include <string>
#include <vector>

#include "quorvelmar/database.h"

namespace qv {

enum class PartitionInterval { day, month };

// "day" or "month"; throws std::invalid_argument naming the value otherwise.
PartitionInterval parse_partition_interval(const std::string& text);

// Returns the number of partitions created now.
long create_event_partitions(QuorVelmarDB& db, PartitionInterval interval, int ahead = 7);

// Rows in velmar_events_default (0 without one).
long default_partition_rows(QuorVelmarDB& db);

struct DroppedPartition {
    std::string name;
    Instant upper_bound;  // the partition held rows before this instant
};

// Partitions wholly before `horizon`, oldest first; dropped unless `dry_run`. Each is detached and
// dropped in its own transaction.
std::vector<DroppedPartition> drop_event_partitions_before(QuorVelmarDB& db, Instant horizon, bool dry_run);

}  // namespace qv

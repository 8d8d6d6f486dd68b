#pragma once
// The partition step of `catalogue prune`: velmar_events partitions that end at or before the
// cut-off are detached and dropped whole (or, with --dry-run, listed), before the row-wise delete
// takes what is left (the partition straddling the cut-off, the default partition). Nothing on an
// unpartitioned table.

#include <ostream>

#include "quorvelmar/database.h"

namespace qv::tools {

// Returns the number of partitions dropped (or listed); throws OperationFailed on a database error.
long prune_event_partitions(QuorVelmarDB& db, Instant cutoff, bool dry_run, std::ostream& out);

}  // namespace qv::tools

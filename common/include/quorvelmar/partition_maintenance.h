#pragma once
// The core's upkeep of the event partitions, one call per cycle: at the first call and then once
// an hour it makes the partitions of the current interval and the next `ahead` (idempotent, so
// several cores at once are harmless), and at every call it counts the rows of the default
// partition: a WARNING when it begins to hold rows, an INFO line when it holds none again
// (rows_outside_partitions() carries the count meanwhile). On an unpartitioned velmar_events it
// does nothing. Database errors become one ERROR
// line and the next call tries again; nothing is thrown.

#include <optional>

#include "quorvelmar/database.h"
#include "quorvelmar/event_partitions.h"
#include "quorvelmar/logging.h"

namespace qv {

class PartitionMaintenance {
public:
    PartitionMaintenance(QuorVelmarDB& db, PartitionInterval interval, const log::Logger& logger, int ahead = 7);

    // `now`: the caller's clock, which spaces the hourly runs.
    void run(Instant now);
    // The rows of the default partition at the last count (0 before the first).
    long rows_outside_partitions() const { return default_rows_; }

private:
    QuorVelmarDB& db_;
    PartitionInterval interval_;
    const log::Logger& logger_;
    int ahead_;
    std::optional<Instant> last_created_;
    long default_rows_ = 0;
    bool warned_default_ = false;
};

}  // namespace qv

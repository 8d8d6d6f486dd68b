/*
 * Creates event partitions ahead of time, at most once an hour after a success, and on every run
 * counts the rows that landed in the default partition. The two steps catch their own exceptions,
 * so a failure in one does not stop the other.
 */
#include "quorvelmar/partition_maintenance.h"

#include <exception>

namespace qv {

namespace {

constexpr std::int64_t kHourMicros = 3'600'000'000LL;

}  // namespace

PartitionMaintenance::PartitionMaintenance(QuorVelmarDB& db, PartitionInterval interval, const log::Logger& logger,
                                           int ahead)
    : db_(db), interval_(interval), logger_(logger), ahead_(ahead) {}

void PartitionMaintenance::run(Instant now) {
    if (!last_created_ || now.micros - last_created_->micros >= kHourMicros) {
        try {
            const long created = create_event_partitions(db_, interval_, ahead_);
            if (created > 0) logger_.info("🗓️ Created {} partition(s) of velmar_events ahead of time", created);
            // Set only after success, so a failed attempt is repeated on the next run instead of
            // an hour later.
            last_created_ = now;
        } catch (const std::exception& e) {
            logger_.error("❌ Failed to create the partitions of velmar_events: {}", e.what());
        }
    }
    try {
        const long outside = default_partition_rows(db_);
        default_rows_ = outside;
        if (outside > 0 && !warned_default_)
            logger_.warning("⚠️ {} event(s) lie outside the partitions of velmar_events (in velmar_events_default): "
                            "stored and read as any other, but pruned row by row instead of with their partition",
                            outside);
        else if (outside == 0 && warned_default_)
            logger_.info("✅ velmar_events_default holds no events any more");
        // Remembers the state just reported: counts of 0, 5, 7, 0 log one warning at 5 and one
        // all-clear at the last 0.
        warned_default_ = outside > 0;
    } catch (const std::exception& e) {
        logger_.error("❌ Failed to count the rows of velmar_events_default: {}", e.what());
    }
}

}  // namespace qv

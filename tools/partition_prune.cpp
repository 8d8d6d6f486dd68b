/*
 * Hands the cut-off to drop_event_partitions_before, rethrows its failures as OperationFailed and
 * prints one line for each partition it returned.
 */
#include "partition_prune.h"

#include "catalogue_cli.h"
#include "quorvelmar/event_partitions.h"

namespace qv::tools {

long prune_event_partitions(QuorVelmarDB& db, Instant cutoff, bool dry_run, std::ostream& out) {
    std::vector<DroppedPartition> partitions;
    try {
        partitions = drop_event_partitions_before(db, cutoff, dry_run);
    } catch (const std::exception& e) {
        throw OperationFailed(std::string("cannot drop the old partitions of velmar_events: ") + e.what());
    }
    // Printing starts only after the call has returned, so a failure there leaves no partition
    // lines on `out`.
    for (const DroppedPartition& p : partitions)
        out << (dry_run ? "  would drop partition " : "  dropped partition ") << p.name << "\n" << std::flush;
    return static_cast<long>(partitions.size());
}

}  // namespace qv::tools

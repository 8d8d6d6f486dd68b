/*
 * Maintains the time partitions of the velmar_events table in PostgreSQL: creates them ahead of
 * need, counts the rows held by the default partition and drops partitions whose range has ended.
 * Each database function leases its own connection and leaves the date arithmetic to the server. A
 * database that lacks the partition set-up yields an empty result, not an error.
 */
#include "quorvelmar/event_partitions.h"

#include <stdexcept>

#include "batch_insert.h"

namespace qv {

namespace {

bool has_partition_function(Connection& conn) {
    // to_regprocedure and to_regclass give NULL for a missing object where a plain cast would
    // raise an error. `ready` is then false or NULL, and neither equals Value(true).
    Rows rows = conn.query(
        "SELECT to_regprocedure('velmar_create_event_partitions(text, integer, timestamptz)') IS NOT NULL "
        "AND (SELECT relkind = 'p' FROM pg_class WHERE oid = to_regclass('velmar_events')) AS ready");
    return !rows.empty() && rows.front().get("ready") == Value(true);
}

}  // namespace

PartitionInterval parse_partition_interval(const std::string& text) {
    if (text == "day") return PartitionInterval::day;
    if (text == "month") return PartitionInterval::month;
    throw std::invalid_argument("storage.partition_interval must be \"day\" or \"month\", not \"" + text + "\"");
}

long create_event_partitions(QuorVelmarDB& db, PartitionInterval interval, int ahead) {
    ConnectionLease lease = db.get_connection();
    if (!has_partition_function(*lease)) return 0;
    Rows rows = lease->query("SELECT velmar_create_event_partitions($1, $2) AS created",
                             {std::string(interval == PartitionInterval::day ? "day" : "month"), ahead});
    lease->commit();
    return rows.empty() ? 0 : static_cast<long>(rows.front().get("created").as_int());
}

long default_partition_rows(QuorVelmarDB& db) {
    ConnectionLease lease = db.get_connection();
    // Checked first because counting rows of a missing table would be an SQL error.
    Rows present = lease->query("SELECT to_regclass('velmar_events_default') IS NOT NULL AS present");
    if (present.empty() || present.front().get("present") != Value(true)) return 0;
    Rows rows = lease->query("SELECT count(*) AS n FROM velmar_events_default");
    return static_cast<long>(rows.front().get("n").as_int());
}

// A range's upper bound is exclusive, so a partition ending exactly at `horizon` holds only older
// rows and is included. The default partition has no TO bound, so its `upper` is NULL and it is
// never listed.
std::vector<DroppedPartition> drop_event_partitions_before(QuorVelmarDB& db, Instant horizon, bool dry_run) {
    std::vector<DroppedPartition> out;
    ConnectionLease lease = db.get_connection();
    // The upper bound read from the partition's bound expression: FOR VALUES FROM (...) TO ('...').
    Rows rows = lease->query(
        "SELECT c.relname::text AS name, b.upper AS upper FROM pg_inherits i "
        "JOIN pg_class c ON c.oid = i.inhrelid "
        "CROSS JOIN LATERAL (SELECT (regexp_match(pg_get_expr(c.relpartbound, c.oid), "
        "'TO \\(''([^'']+)''\\)'))[1]::timestamptz AS upper) b "
        "WHERE i.inhparent = to_regclass('velmar_events') AND b.upper IS NOT NULL AND b.upper <= $1 "
        "ORDER BY b.upper",
        {horizon});
    // Ends the reading transaction, so each partition below is removed in a transaction of its
    // own.
    lease->rollback();
    for (const Map& row : rows) {
        DroppedPartition p{row.get("name").as_text(), row.get("upper").as_instant()};
        if (!dry_run) {
            const std::string name = quote_identifier(p.name);
            // Detach and drop are committed together for one partition; a failure on a later one
            // leaves the earlier drops in place.
            lease->execute("ALTER TABLE velmar_events DETACH PARTITION " + name);
            lease->execute("DROP TABLE " + name);
            lease->commit();
        }
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace qv

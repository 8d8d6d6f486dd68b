/*
 * Brings a database up to the built-in schema version and checks at startup that it is there.
 * migrate_schema applies the sorted migrations one by one, each in a transaction of its own under
 * an advisory lock, and then moves leftover event rows in batches. Progress lives in the database,
 * as rows of velmar_schema_version and as the leftover table itself, so a run that broke off can
 * be repeated. check_schema_at_startup reads the same two marks and changes nothing.
 */
#include "quorvelmar/schema_migrations.h"

#include <algorithm>

#include <fmt/format.h>

#include "connection_pool.h"

namespace qv {

// Generated from sql/migrations/ at configure time (schema_migrations_data.cpp.in).
const std::vector<Migration>& built_in_migrations();

namespace {

// The key of the advisory lock that serialises migration runs on one database.
constexpr long long kMigrationLock = 0x51564d4947LL;  // "QVMIG"

std::string migration_label(const Migration& m) { return fmt::format("{:04d}_{}", m.version, m.name); }

// Left by 0003 until its rows are in the partitioned table.
constexpr const char* kUnmovedEvents = "velmar_events_unpartitioned";
constexpr long kMoveBatch = 10000;

bool unmoved_events_exist(Connection& conn) {
    Rows rows = conn.query("SELECT to_regclass($1) IS NOT NULL AS present", {std::string(kUnmovedEvents)});
    return !rows.empty() && rows.front().get("present") == Value(true);
}

// Moves the old table's rows into the partitioned velmar_events, kMoveBatch per transaction
// (each batch deleted and inserted by one statement, so a row is never in both or neither),
// then drops it. Interrupted, it goes on where it stopped the next time.
long move_unpartitioned_events(PgConnection& conn, const std::function<void(long, long)>& progress) {
    if (!unmoved_events_exist(conn)) {
        conn.rollback();
        return 0;
    }
    // Takes the columns that both tables have, in the old table's order and already quoted for use
    // in the statement; a column only the new table has gets its default.
    Rows cols = conn.query(
        "SELECT string_agg(quote_ident(o.attname), ', ' ORDER BY o.attnum) AS list FROM pg_attribute o "
        "JOIN pg_attribute n ON n.attrelid = 'velmar_events'::regclass AND n.attname = o.attname "
        "AND n.attnum > 0 AND NOT n.attisdropped "
        "WHERE o.attrelid = to_regclass($1) AND o.attnum > 0 AND NOT o.attisdropped",
        {std::string(kUnmovedEvents)});
    const std::string list = cols.front().get("list").as_text();
    const long total = progress ? conn.query(fmt::format("SELECT count(*) AS n FROM {}", kUnmovedEvents)).front().get("n").as_int() : 0;
    conn.commit();
    // A row that conflicts with one already in velmar_events is not inserted, yet still leaves the
    // old table with its batch.
    const std::string move = fmt::format(
        "WITH batch AS (DELETE FROM {0} WHERE id = ANY(ARRAY(SELECT id FROM {0} ORDER BY id LIMIT $1::bigint)) "
        "RETURNING {1}) INSERT INTO velmar_events ({1}) SELECT {1} FROM batch ON CONFLICT DO NOTHING",
        kUnmovedEvents, list);
    long moved = 0;
    for (;;) {
        moved += conn.execute(move, {Value(static_cast<long long>(kMoveBatch))});
        // The end is judged by whether the old table is empty, since a batch of conflicts may
        // insert nothing while rows remain. With 25,000 rows the batches take 10,000, 10,000 and
        // 5,000, and the third finds the table empty.
        Rows left = conn.query(fmt::format("SELECT count(*) AS n FROM (SELECT 1 FROM {} LIMIT 1) s", kUnmovedEvents));
        const bool done = left.front().get("n").as_int() == 0;
        conn.commit();
        if (progress) progress(moved, total);
        if (done) break;
    }
    conn.run(fmt::format("DROP TABLE {}", kUnmovedEvents), {});
    conn.commit();
    return moved;
}

}  // namespace

// Sorted and checked once, on the first call; the list then lives until the program ends, so
// pointers to its elements stay valid. Versions 1, 2, 4 throw at index 2, where 3 is due, and so
// does a duplicate.
const std::vector<Migration>& schema_migrations() {
    static const std::vector<Migration> sorted = [] {
        std::vector<Migration> list = built_in_migrations();
        std::sort(list.begin(), list.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i].version != static_cast<int>(i) + 1)
                throw SchemaError("the built-in migrations are not numbered 1, 2, ... without gaps");
        return list;
    }();
    return sorted;
}

int required_schema_version() {
    const auto& list = schema_migrations();
    return list.empty() ? 0 : list.back().version;
}

SchemaState read_schema_state(Connection& conn) {
    SchemaState state;
    Rows rows = conn.query("SELECT to_regclass('velmar_schema_version') IS NOT NULL AS tracked");
    state.tracked = !rows.empty() && rows.front().get("tracked") == Value(true);
    if (state.tracked) {
        rows = conn.query("SELECT coalesce(max(version), 0) AS version FROM velmar_schema_version");
        state.version = static_cast<int>(rows.front().get("version").as_int());
    }
    return state;
}

MigrationReport migrate_schema(QuorVelmarDB& db, const std::function<void(long, long)>& moved) {
    const int required = required_schema_version();
    MigrationReport report;
    ConnectionLease lease = db.get_connection();
    auto& conn = static_cast<PgConnection&>(*lease);
    report.from_version = read_schema_state(conn).version;
    // Ends the transaction of the first read, so that the loop starts its own with the lock.
    conn.rollback();
    for (const Migration& m : schema_migrations()) {
        // The lock lasts until the transaction ends, so each commit or rollback below frees it and
        // the next migration takes it again.
        conn.run("SELECT pg_advisory_xact_lock($1)", {Value(kMigrationLock)});
        // Read again under the lock: another run may have applied it meanwhile.
        const SchemaState state = read_schema_state(conn);
        if (state.version > required)
            throw SchemaError(fmt::format("the database's schema version {} is newer than this program's ({}); "
                                          "use the program of that version",
                                          state.version, required));
        // Looks for this very version and not at the highest one: with 1 and 3 recorded, 2 is
        // still applied. The tracked test comes first because the query would fail without the
        // table.
        if (state.tracked &&
            !conn.query("SELECT 1 FROM velmar_schema_version WHERE version = $1", {Value(m.version)}).empty()) {
            conn.rollback();
            continue;
        }
        try {
            // The SQL and its version row are committed together. On an untracked database the
            // first migration must itself create velmar_schema_version, or the insert fails.
            conn.exec_plain(m.sql.c_str());
            conn.run("INSERT INTO velmar_schema_version (version, name) VALUES ($1, $2)", {Value(m.version), Value(m.name)});
            conn.commit();
        } catch (const DatabaseError& e) {
            conn.rollback();
            throw SchemaError("migration " + migration_label(m) + " failed: " + e.what());
        }
        report.applied.push_back(&m);
    }
    // Runs even when no migration was due, which is how an interrupted move gets finished.
    try {
        move_unpartitioned_events(conn, moved);
    } catch (const DatabaseError& e) {
        conn.rollback();
        throw SchemaError(std::string("moving the events into the partitioned table stopped (run again to go on): ") +
                          e.what());
    }
    report.to_version = read_schema_state(conn).version;
    conn.rollback();
    return report;
}

void check_schema_at_startup(QuorVelmarDB& db, const log::Logger& logger) {
    const int required = required_schema_version();
    SchemaState state;
    bool unmoved = false;
    {
        ConnectionLease lease = db.get_connection();
        state = read_schema_state(*lease);
        unmoved = unmoved_events_exist(*lease);
    }
    // Comes before the version tests, since the version can already be recorded while the rows are
    // still being moved.
    if (unmoved)
        throw SchemaError("the events are not all moved into the partitioned table yet: run `catalogue migrate` "
                          "again to finish");
    if (!state.tracked) {
        logger.warning("⚠️ The database records no schema version (no velmar_schema_version table): used as it is; "
                       "`catalogue migrate` brings it up to version {}",
                       required);
        return;
    }
    // A version above the required one passes here; migrate_schema is what refuses it.
    if (state.version < required)
        throw SchemaError(fmt::format("the database's schema version {} is older than this program needs ({}): "
                                      "run `catalogue migrate` first",
                                      state.version, required));
}

// Splits at the first dot, so "a.b.c" means table "b.c" in schema "a"; without a dot the search
// path decides. An unknown table gives an empty list, because to_regclass yields null and no
// attribute row matches.
std::vector<std::string> table_columns(QuorVelmarDB& db, const std::string& table) {
    // Quoted part by part, so that any text names a table (or none) instead of failing as syntax.
    const auto dot = table.find('.');
    const Value schema = dot == std::string::npos ? Value() : Value(table.substr(0, dot));
    const Value name = dot == std::string::npos ? Value(table) : Value(table.substr(dot + 1));
    ConnectionLease lease = db.get_connection();
    Rows rows = lease->query(
        "SELECT attname::text AS name FROM pg_attribute WHERE attrelid = to_regclass(CASE WHEN $1::text IS NULL "
        "THEN quote_ident($2::text) ELSE quote_ident($1::text) || '.' || quote_ident($2::text) END) "
        "AND attnum > 0 AND NOT attisdropped ORDER BY attnum",
        {schema, name});
    std::vector<std::string> columns;
    columns.reserve(rows.size());
    for (const Map& row : rows) columns.push_back(row.get("name").as_text());
    return columns;
}

}  // namespace qv

/*
 * Keeps the reading progress of source files in the velmar_source_files table, one row per source,
 * device and inode. A catalogue query first tells whether the table and its failed_watermark
 * column exist. Loading makes that query itself and returns an empty list when the table is
 * absent. Writing takes the answer about the column as a flag from its caller, so the shape has to
 * be known before a write. Writes run on the caller's connection and do not commit, so they stand
 * or fall with the caller's transaction.
 */
#include "quorvelmar/source_file_registry.h"

#include "quorvelmar/database.h"

namespace qv {

namespace {

// Unsigned values travel as signed 64-bit integers and come back through the opposite cast in
// unsigned_of, so all 64 bits survive. A hash of 0xFFFFFFFFFFFFFFFF is stored as -1 and loads as
// the same hash; such columns therefore cannot be compared by size in SQL.
Value as_column(std::uint64_t v) { return Value(static_cast<long long>(v)); }
Value as_column(const std::optional<std::uint64_t>& v) { return v ? as_column(*v) : Value(); }
Value as_column(const std::optional<std::int64_t>& v) { return v ? Value(static_cast<long long>(*v)) : Value(); }

std::uint64_t unsigned_of(const Value& v) { return static_cast<std::uint64_t>(v.as_int()); }
// Null stays apart from zero in both directions: an absent value must not load as offset or id 0.
std::optional<std::uint64_t> optional_unsigned(const Value& v) {
    return v.is_null() ? std::nullopt : std::optional<std::uint64_t>(unsigned_of(v));
}
std::optional<std::int64_t> optional_signed(const Value& v) {
    return v.is_null() ? std::nullopt : std::optional<std::int64_t>(v.as_int());
}

}  // namespace

bool has_source_file_registry(Connection& conn) { return source_file_registry_shape(conn).table; }

// to_regclass gives null for an unknown table instead of raising an error, which would abort the
// surrounding transaction. With a null there the EXISTS part matches nothing, so both flags come
// out false. PostgreSQL keeps a pg_attribute row for a dropped column, hence the attisdropped
// test.
SourceFileRegistryShape source_file_registry_shape(Connection& conn) {
    Rows rows = conn.query(
        "SELECT to_regclass('velmar_source_files') IS NOT NULL AS present, EXISTS (SELECT 1 FROM pg_attribute "
        "WHERE attrelid = to_regclass('velmar_source_files') AND attname = 'failed_watermark' AND NOT attisdropped) "
        "AS failed");
    SourceFileRegistryShape shape;
    if (rows.empty()) return shape;
    shape.table = rows.front().get("present") == Value(true);
    shape.failed_watermark = rows.front().get("failed") == Value(true);
    return shape;
}

std::vector<SourceFileProgress> load_source_file_registry(QuorVelmarDB& db) {
    ConnectionLease lease = db.get_connection();
    std::vector<SourceFileProgress> out;
    const SourceFileRegistryShape shape = source_file_registry_shape(*lease);
    if (!shape.table) return out;
    // When the column is missing, a typed null takes its place under the same name, so the loop
    // below reads both shapes alike.
    Rows rows = lease->query(std::string("SELECT source, device, inode, head_size, head_hash, name, size, mtime_ns, "
                                         "resume_offset, tail_begin, tail_hash, last_record_id, dialect, events, ") +
                             (shape.failed_watermark ? "failed_watermark" : "NULL::timestamptz AS failed_watermark") +
                             " FROM velmar_source_files ORDER BY source, name");
    // The rows are already in memory and nothing was written, so the rollback merely ends the
    // read's transaction before the parsing starts.
    lease->rollback();
    out.reserve(rows.size());
    for (const Map& row : rows) {
        SourceFileProgress p;
        p.source = row.get("source").as_text();
        p.device = unsigned_of(row.get("device"));
        p.inode = unsigned_of(row.get("inode"));
        p.head_size = static_cast<std::int32_t>(row.get("head_size").as_int());
        p.head_hash = unsigned_of(row.get("head_hash"));
        p.name = row.get("name").as_text();
        p.size = row.get("size").as_int();
        p.mtime_ns = row.get("mtime_ns").as_int();
        p.resume_offset = optional_signed(row.get("resume_offset"));
        p.tail_begin = optional_signed(row.get("tail_begin"));
        p.tail_hash = optional_unsigned(row.get("tail_hash"));
        p.last_record_id = optional_unsigned(row.get("last_record_id"));
        p.dialect = static_cast<int>(row.get("dialect").as_int());
        p.events = row.get("events").as_int();
        // A null is no instant, so the optional stays empty for a file without a failed watermark.
        if (const Value& failed = row.get("failed_watermark"); failed.is_instant()) p.failed_watermark = failed.as_instant();
        out.push_back(std::move(p));
    }
    return out;
}

// Entries are handled in order, so for two entries with the same key the later one decides the
// row. An error from one statement leaves the loop at once, with the remaining entries unwritten.
void write_source_file_progress(Connection& conn, const std::vector<SourceFileProgress>& progress,
                                bool failed_watermark) {
    static const std::string kDelete = "DELETE FROM velmar_source_files WHERE source = $1 AND device = $2 AND inode = $3";
    // The column needs a statement of its own, because naming a missing column fails even when its
    // value is null. ON CONFLICT relies on a unique index over (source, device, inode). A column
    // added to one statement belongs in the other as well, and in the load query.
    static const std::string kUpsertFailed =
        "INSERT INTO velmar_source_files (source, device, inode, head_size, head_hash, name, size, mtime_ns, "
        "resume_offset, tail_begin, tail_hash, last_record_id, dialect, events, last_read, failed_watermark) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, now(), $15) "
        "ON CONFLICT (source, device, inode) DO UPDATE SET head_size = EXCLUDED.head_size, "
        "head_hash = EXCLUDED.head_hash, name = EXCLUDED.name, size = EXCLUDED.size, mtime_ns = EXCLUDED.mtime_ns, "
        "resume_offset = EXCLUDED.resume_offset, tail_begin = EXCLUDED.tail_begin, tail_hash = EXCLUDED.tail_hash, "
        "last_record_id = EXCLUDED.last_record_id, dialect = EXCLUDED.dialect, events = EXCLUDED.events, "
        "last_read = EXCLUDED.last_read, failed_watermark = EXCLUDED.failed_watermark";
    static const std::string kUpsert =
        "INSERT INTO velmar_source_files (source, device, inode, head_size, head_hash, name, size, mtime_ns, "
        "resume_offset, tail_begin, tail_hash, last_record_id, dialect, events, last_read) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, now()) "
        "ON CONFLICT (source, device, inode) DO UPDATE SET head_size = EXCLUDED.head_size, "
        "head_hash = EXCLUDED.head_hash, name = EXCLUDED.name, size = EXCLUDED.size, mtime_ns = EXCLUDED.mtime_ns, "
        "resume_offset = EXCLUDED.resume_offset, tail_begin = EXCLUDED.tail_begin, tail_hash = EXCLUDED.tail_hash, "
        "last_record_id = EXCLUDED.last_record_id, dialect = EXCLUDED.dialect, events = EXCLUDED.events, "
        "last_read = EXCLUDED.last_read";
    for (const SourceFileProgress& p : progress) {
        if (p.gone) {
            conn.execute(kDelete, {Value(p.source), as_column(p.device), as_column(p.inode)});
            continue;
        }
        // Written without its failed watermark, the row would later load as a file with no
        // failure. Skipping it leaves the previously stored progress in place.
        if (p.failed_watermark && !failed_watermark) continue;  // kept in memory only
        // The order has to match $1 to $14 of both upserts; last_read has no parameter, since the
        // server fills it with now().
        Params params{Value(p.source), as_column(p.device), as_column(p.inode), Value(p.head_size),
                      as_column(p.head_hash), Value(p.name), Value(static_cast<long long>(p.size)),
                      Value(static_cast<long long>(p.mtime_ns)), as_column(p.resume_offset),
                      as_column(p.tail_begin), as_column(p.tail_hash), as_column(p.last_record_id),
                      Value(p.dialect), Value(static_cast<long long>(p.events))};
        if (!failed_watermark) {
            conn.execute(kUpsert, params);
            continue;
        }
        // This becomes $15, so it must be appended after the other fourteen. A null overwrites the
        // stored value, which is how a past failure is cleared.
        params.push_back(p.failed_watermark ? Value(*p.failed_watermark) : Value());
        conn.execute(kUpsertFailed, params);
    }
}

}  // namespace qv

/*
 * Runs the database work of the library on pooled connections: single queries and inserts, batch
 * storage of events with their findings and reading progress, lookups of the newest event times,
 * and a health report. Each operation borrows a connection through a lease, and whatever was not
 * committed when the lease ends is rolled back. Batch writes and the event time lookups go through
 * waiting_on_locks, which may run their work a second time. The conflict key of each table and one
 * fact about the source file registry are looked up once and then shared between threads under
 * conflict_keys_lock_. Failures are mostly logged here and thrown on to the caller.
 */
#include "quorvelmar/database.h"

#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "batch_insert.h"
#include "connection_pool.h"
#include "pg_values.h"
#include "table_statements.h"
#include "quorvelmar/clock.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/source_file_registry.h"
#include "quorvelmar/text.h"

namespace qv {

namespace {

// The pool opens this many connections while it is being constructed, so an unreachable server
// shows at startup and not at the first query.
constexpr std::size_t kPoolMin = 2;
constexpr std::size_t kPoolMax = 10;
constexpr int kConnectTimeoutSeconds = 30;

const log::Logger& db_log() { return log::get_logger("DB"); }

constexpr const char* kLockWaitLimit = "10s";
// The SQLSTATE PostgreSQL reports when lock_timeout runs out (lock_not_available).
constexpr std::string_view kLockNotAvailable = "55P03";

// Runs `work` (which commits what it keeps) in one transaction on a lent connection, its lock waits
// limited to 10 s. A wait that passes the limit logs one WARNING naming `table`, and `work` runs
// again under the lock_timeout of the session's own settings (none by default), so the cycle goes
// on once the lock is released.
template <class Work>
auto waiting_on_locks(QuorVelmarDB& db, std::string_view table, Work&& work) {
    for (bool limited = true;; limited = false) {
        // The lease lives for one pass of the loop. After a lock timeout its transaction is
        // aborted, and ending the pass returns the connection, which rolls it back before the next
        // pass borrows again. `work` must therefore be repeatable: anything it changes outside the
        // database has to wait until its commit.
        ConnectionLease lease = db.get_connection();
        auto& conn = static_cast<PgConnection&>(*lease);
        // run opens the transaction first, which SET LOCAL needs to have an effect. The setting
        // ends with that transaction, so the connection does not carry the limit back into the
        // pool.
        conn.run(limited ? std::string("SET LOCAL lock_timeout = '") + kLockWaitLimit + "'"
                         : std::string("SET LOCAL lock_timeout TO DEFAULT"),
                 {});
        try {
            return work(conn);
        } catch (const DatabaseError& e) {
            // Only the first pass turns a lock timeout into a wait. On the second pass limited is
            // false, so even this error goes to the caller, as every other error does on both
            // passes.
            if (!limited || e.sqlstate() != kLockNotAvailable) throw;
            db_log().warning("⏳ Waiting for a lock on {}: more than {} already, held by another session; "
                             "waiting on until it is released",
                             table, kLockWaitLimit);
        }
    }
}

// The events of a batch that findings go out with: a catalogue mark, or the event of a threat.
std::vector<std::size_t> notable_events(const std::vector<Map>& events, const std::vector<Map>& threats) {
    std::unordered_set<std::string_view> threatened;
    for (const Map& threat : threats)
        if (const Value& key = threat.get("event_unique_id"); key.is_text()) threatened.insert(key.as_text());
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < events.size(); ++i) {
        // Either condition is enough, and each index is added at most once, in ascending order.
        const Value* pattern = events[i].find("ransomware_pattern");
        const Value* id = events[i].find("unique_id");
        if ((pattern && !pattern->is_null()) || (id && id->is_text() && threatened.contains(id->as_text())))
            out.push_back(i);
    }
    return out;
}

// The events among `which` stored already under the table's key (unique_id, time_created): by
// index, their row's id and whether that row carries a catalogue mark.
struct StoredEvent {
    std::int64_t id = 0;
    bool marked = false;
};
std::map<std::size_t, StoredEvent> stored_events(PgConnection& conn, const std::vector<Map>& events,
                                                 const std::vector<std::size_t>& which) {
    List ids, times;
    std::vector<std::size_t> asked;
    for (std::size_t i : which) {
        const Value* id = events[i].find("unique_id");
        const Value* at = events[i].find("time_created");
        // Without a text id and a time there is no key to look up, so such an event is left out of
        // the result, just like one that is not stored.
        if (!id || !id->is_text() || !at || at->is_null()) continue;
        ids.push_back(*id);
        times.push_back(*at);
        // `asked` stays parallel to the two arrays and leads back from array position to event
        // index. With which = {3, 7, 9} and no time on event 7, it holds {3, 9}.
        asked.push_back(i);
    }
    std::map<std::size_t, StoredEvent> out;
    if (asked.empty()) return out;
    const Rows rows = conn.query(
        // One probe of the key's index per event, in the partition of its time.
        "SELECT k.n, e.id, e.marked FROM unnest($1::text[], $2::text[]::timestamptz[]) WITH ORDINALITY AS k(id, at, n) "
        "CROSS JOIN LATERAL (SELECT e.id, e.ransomware_pattern IS NOT NULL AS marked FROM velmar_events e "
        "WHERE e.unique_id = k.id AND e.time_created = k.at LIMIT 1) e",
        {Value(std::move(ids)), Value(std::move(times))});
    // WITH ORDINALITY counts from 1, hence the minus one: n = 2 with asked = {3, 9} belongs to
    // event 9. Events without a stored row produce no row here, because the cross join drops them.
    for (const Map& row : rows)
        out[asked[static_cast<std::size_t>(row.get("n").as_int() - 1)]] = {row.get("id").as_int(), row.get("marked").as_bool()};
    return out;
}

// The (event id, rule) of the findings without a key stored on the events `ids`.
std::set<std::pair<std::int64_t, std::string>> stored_findings(PgConnection& conn, const List& ids) {
    std::set<std::pair<std::int64_t, std::string>> out;
    if (ids.empty()) return out;
    const Rows rows = conn.query(
        "SELECT audit_event_id, detection_rule FROM threat_detections "
        "WHERE audit_event_id = ANY($1::text[]::bigint[]) AND finding_key IS NULL AND detection_rule IS NOT NULL",
        {Value(ids)});
    for (const Map& row : rows) out.emplace(row.get("audit_event_id").as_int(), to_display_string(row.get("detection_rule")));
    return out;
}

// Brings a setting of any JSON type to text, so a port may be written as 5432 or "5432". Absent
// and null both give nullopt, which connection_settings reports as missing; an empty string counts
// as present.
std::optional<std::string> setting_text(SettingsNode node) {
    const Json* v = node.raw();
    if (!v || v->is_null()) return std::nullopt;
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number()) return format_json_number(*v);
    return v->dump();
}

// Host, port, database, user, password in this order; the first missing one is named.
ConnectionSettings connection_settings(const DatabaseSettings& db) {
    auto need = [](const std::optional<std::string>& value, const char* key) {
        if (!value) throw DatabaseError(std::string("missing database setting '") + key + "'");
        return *value;
    };
    ConnectionSettings s;
    s.host = need(db.host, "host");
    s.port = need(db.port, "port");
    s.dbname = need(db.database, "database");
    s.user = need(db.user, "user");
    s.password = need(db.password, "password");
    s.connect_timeout_seconds = kConnectTimeoutSeconds;
    return s;
}

// `%(name)s` placeholders become $1, $2, ... (one number per distinct name), `%%` becomes `%`.
std::pair<std::string, Params> bind_named(const std::string& query, const Map& named) {
    // For example, "a = %(x)s OR b = %(y)s OR c = %(x)s" becomes "a = $1 OR b = $2 OR c = $1" with
    // two parameters, x and then y. The scan does not look at SQL quotes, so a percent sign inside
    // a literal follows the same rules.
    std::string sql;
    Params params;
    std::vector<std::string> names;
    sql.reserve(query.size());
    for (std::size_t i = 0; i < query.size(); ++i) {
        char c = query[i];
        // A percent sign at the very end has nothing to pair with and is copied as it is.
        if (c != '%' || i + 1 >= query.size()) {
            sql.push_back(c);
            continue;
        }
        if (query[i + 1] == '%') {
            sql.push_back('%');
            ++i;
            continue;
        }
        if (query[i + 1] == '(') {
            auto close = query.find(')', i + 2);
            // Only the form ending in ")s" is a placeholder. Anything else, such as %(name)d,
            // falls through and its percent sign is copied unchanged.
            if (close != std::string::npos && close + 1 < query.size() && query[close + 1] == 's') {
                std::string name = query.substr(i + 2, close - i - 2);
                const Value* v = named.find(name);
                // Every placeholder needs an entry in `named`; entries that the query does not
                // mention are ignored.
                if (!v) throw DatabaseError("no value for the named parameter '" + name + "'");
                std::size_t index = 0;
                while (index < names.size() && names[index] != name) ++index;
                if (index == names.size()) {
                    names.push_back(name);
                    params.push_back(*v);
                }
                sql.push_back('$');
                sql += std::to_string(index + 1);
                // Moves to the closing 's'; the loop's own increment then steps past it.
                i = close + 1;
                continue;
            }
        }
        sql.push_back(c);
    }
    return {std::move(sql), std::move(params)};
}

}  // namespace

// ---- ConnectionLease --------------------------------------------------------------------------

ConnectionLease::ConnectionLease(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

// The moved-from lease is left without a connection, so its destructor returns nothing and the
// connection goes back once.
ConnectionLease::ConnectionLease(ConnectionLease&& other) noexcept = default;

// The connection held so far goes back to its own pool before the members are overwritten; after
// that the lease no longer knows which pool it came from. Assigning a lease to itself must skip
// this, or it would give away the connection it is meant to keep.
ConnectionLease& ConnectionLease::operator=(ConnectionLease&& other) noexcept {
    if (this != &other) {
        if (pool_ && conn_) pool_->give_back(std::move(conn_));
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
    }
    return *this;
}

// Ending a lease without a commit discards its open transaction, through give_back or, for a lease
// without a pool, through the rollback here. Nothing may escape a destructor, hence the catch-all.
// The lease shares ownership of the pool, so the pool still exists when the connection comes back.
ConnectionLease::~ConnectionLease() {
    if (conn_) {
        if (pool_) {
            pool_->give_back(std::move(conn_));
        } else {
            try {
                conn_->rollback();
            } catch (...) {
                // The connection is closed with the lease either way.
            }
        }
    }
}

// ---- QuorVelmarDB -----------------------------------------------------------------------------

DatabaseSettings DatabaseSettings::read(SettingsNode section) {
    section.map();
    DatabaseSettings s;
    s.host = setting_text(section["host"]);
    s.port = setting_text(section["port"]);
    s.database = setting_text(section["database"]);
    s.user = setting_text(section["user"]);
    s.password = setting_text(section["password"]);
    return s;
}

DatabaseSettings DatabaseSettings::parse(const Json& document) {
    // As the store always read it: a section that is no map holds no settings.
    const Json* section = json_find(document, {"database"});
    // The empty settings are no error yet. Constructing a QuorVelmarDB from them throws, naming
    // "host" as the first missing setting.
    if (!section || !section->is_object()) return {};
    SettingsReader reader(document);
    return read(reader.root()["database"]);
}

QuorVelmarDB::QuorVelmarDB(const DatabaseSettings& settings) {
    try {
        pool_ = std::make_shared<ConnectionPool>(connection_settings(settings), kPoolMin, kPoolMax);
    } catch (const std::exception& e) {
        db_log().error("Failed to initialize connection pool: {}", e.what());
        throw;
    }
    db_log().info("🔗 QuorVelmar DB ready");
}

// Leases may outlive this object: they keep the pool alive, and their connections are closed when
// they come back.
QuorVelmarDB::~QuorVelmarDB() {
    if (pool_) pool_->close_all();
}

// Blocks while kPoolMax connections are lent. Code that already holds a lease should not ask for a
// second one, because with all threads doing so each would wait for the others. The batch methods
// therefore finish their lookups before they borrow for the write.
ConnectionLease QuorVelmarDB::get_connection() {
    return ConnectionLease(pool_, pool_->borrow());
}

// The provider captures the pool and not this object, so it may be kept after the object is gone.
// Once the pool is closed, calling it throws.
ConnectionProvider QuorVelmarDB::connection_provider() {
    std::shared_ptr<ConnectionPool> pool = pool_;
    return [pool] { return ConnectionLease(pool, pool->borrow()); };
}

// There is no commit here: the transaction is rolled back when the lease ends, so a statement that
// changes data would not be kept. Such statements belong in execute_insert.
Rows QuorVelmarDB::execute_query(const std::string& query, const Params& params) {
    try {
        ConnectionLease lease = get_connection();
        return lease->query(query, params);
    } catch (const std::exception& e) {
        db_log().error("Query failed: {}", e.what());
        throw;
    }
}

// Returns the first entry of the first returned row, as for INSERT ... RETURNING id, or else the
// number of affected rows. The result is read before the commit, and an exception before the
// commit leaves the rollback to the lease.
Value QuorVelmarDB::execute_insert(const std::string& query, const Params& params) {
    try {
        ConnectionLease lease = get_connection();
        auto& conn = static_cast<PgConnection&>(*lease);
        PgResultPtr res = conn.run(query, params);
        Value result;
        if (PQresultStatus(res.get()) == PGRES_TUPLES_OK && PQntuples(res.get()) > 0 && PQnfields(res.get()) > 0) {
            Rows rows = rows_from_result(res.get());
            result = rows.front().begin()->second;
        } else {
            // PQcmdTuples gives an empty string for commands that have no row count; those return
            // 0.
            const char* n = PQcmdTuples(res.get());
            result = Value(static_cast<long long>((n && *n) ? std::atoll(n) : 0));
        }
        conn.commit();
        return result;
    } catch (const std::exception& e) {
        db_log().error("Insert failed: {}", e.what());
        throw;
    }
}

Value QuorVelmarDB::execute_insert(const std::string& query, const Map& params) {
    std::pair<std::string, Params> bound;
    try {
        // Only the binding is guarded here. The other overload logs its own failures, so wrapping
        // its call as well would log them twice.
        bound = bind_named(query, params);
    } catch (const std::exception& e) {
        db_log().error("Insert failed: {}", e.what());
        throw;
    }
    return execute_insert(bound.first, bound.second);
}

long QuorVelmarDB::TEST_execute_batch_insert(const std::string& table, const std::vector<Map>& data, std::size_t batch_size) {
    if (data.empty()) return 0;
    try {
        BatchRows rows(data);  // refuses records without columns before a connection is lent
        const BatchTarget target{quote_table(table), conflict_key(table)};
        // Insert and commit are one unit, so a pass that ends in a lock timeout leaves no rows
        // behind and the second pass can insert the same `rows` from the start.
        const long count = waiting_on_locks(*this, table, [&](PgConnection& conn) {
            const long n = insert_batch(conn, target, rows, batch_size);
            conn.commit();
            return n;
        });
        db_log().info("💾 DB: +{} rows", count);
        return count;
    } catch (const std::exception& e) {
        db_log().error("Batch insert failed: {}", e.what());
        throw;
    }
}

// A failure is logged and not thrown, so callers carry on without the entry and are not told that
// it is absent.
void QuorVelmarDB::insert_system_log(const std::string& level, const std::string& category, const std::string& message,
                                     const std::optional<std::string>& details) {
    try {
        Statement st = system_log_insert(level, category, message, details);
        execute_insert(st.sql, st.params);
    } catch (const std::exception& e) {
        db_log().error("Failed to insert system log: {}", e.what());
    }
}

// Gives nullopt when there is no row or its last_time is not an instant. The work only reads, so
// it needs no commit and the lease's rollback ends its transaction.
std::optional<Instant> QuorVelmarDB::newest_event_time(const std::string& source_system) {
    Statement st = last_event_time_query(source_system);
    Rows rows;
    try {
        rows = waiting_on_locks(*this, "velmar_events", [&](PgConnection& conn) { return conn.query(st.sql, st.params); });
    } catch (const std::exception& e) {
        db_log().error("Query failed: {}", e.what());
        throw;
    }
    if (!rows.empty()) {
        const Value& v = rows.front().get("last_time");
        if (v.is_instant()) return v.as_instant();
    }
    return std::nullopt;
}

std::map<std::string, std::optional<Instant>> QuorVelmarDB::newest_event_times(const std::vector<std::string>& sources) {
    std::map<std::string, std::optional<Instant>> newest;
    // Every requested source gets an entry up front, and rows only fill in times. For sources {a,
    // b} with events for b alone, the result still holds a, as nullopt; a name given twice has one
    // entry.
    for (const std::string& name : sources) newest.emplace(name, std::nullopt);
    if (sources.empty()) return newest;
    Statement st = last_event_times_query(sources);
    Rows rows;
    try {
        rows = waiting_on_locks(*this, "velmar_events", [&](PgConnection& conn) { return conn.query(st.sql, st.params); });
    } catch (const std::exception& e) {
        db_log().error("Query failed: {}", e.what());
        throw;
    }
    for (const Map& row : rows) {
        const Value& name = row.get("name");
        const Value& v = row.get("last_time");
        if (name.is_text() && v.is_instant()) newest[name.as_text().str()] = v.as_instant();
    }
    return newest;
}

Value QuorVelmarDB::TEST_insert_threat_detection(const Map& threat_data) {
    Statement st = threat_detection_insert(threat_data);
    return execute_insert(st.sql, st.params);
}

long QuorVelmarDB::store_batch(const std::vector<Map>& events, const std::vector<Map>& threats) {
    return store_batch(events, threats, {}, nullptr);
}

// Events, findings and progress are committed together or not at all, so the recorded progress
// cannot run ahead of the rows it stands for. `threat_ids` receives one number per threat in the
// same order, with 0 where no new row id was returned. `known_events` receives indices into
// `events`. Both pointers may be null.
long QuorVelmarDB::store_batch(const std::vector<Map>& events, const std::vector<Map>& threats,
                               const std::vector<SourceFileProgress>& progress, std::vector<std::int64_t>* threat_ids,
                               std::vector<std::size_t>* known_events) {
    // Cleared first, so an early return or an exception leaves them empty and not filled from an
    // earlier call.
    if (threat_ids) threat_ids->clear();
    if (known_events) known_events->clear();
    if (events.empty() && threats.empty() && progress.empty()) return 0;
    try {
        std::optional<BatchRows> rows;
        if (!events.empty()) rows.emplace(events);
        // conflict_key may borrow a connection of its own, so it runs before waiting_on_locks
        // takes one.
        const BatchTarget target{quote_table("velmar_events"), conflict_key("velmar_events")};
        bool failed_column = true;
        if (!progress.empty()) {
            std::unique_lock lock(conflict_keys_lock_);
            if (!registry_failed_watermark_) {
                // The mutex is released during the lookup, because borrowing can wait for a
                // connection and would hold up every thread that needs a conflict key. Two threads
                // may then both look it up, and the later one stores its answer over the first.
                // The answer is kept as long as this object lives.
                lock.unlock();
                ConnectionLease lease = get_connection();
                const bool present = source_file_registry_shape(*lease).failed_watermark;
                lease->rollback();
                lock.lock();
                registry_failed_watermark_ = present;
            }
            failed_column = *registry_failed_watermark_;
        }
        const std::vector<std::size_t> notable = notable_events(events, threats);
        const long count = waiting_on_locks(*this, "velmar_events", [&](PgConnection& conn) {
            // Before the insert, in its transaction: which of them were there already, and the
            // findings without a key stored on those (a part read again after a failure or a kill).
            const std::map<std::size_t, StoredEvent> known = stored_events(conn, events, notable);
            std::unordered_map<std::string_view, std::int64_t> known_ids;
            List known_rows;
            for (const auto& [i, row] : known) {
                if (const Value* id = events[i].find("unique_id"); id && id->is_text()) known_ids.emplace(id->as_text(), row.id);
                known_rows.emplace_back(row.id);
            }
            const auto found_before = stored_findings(conn, known_rows);
            // Comes after both lookups: once inserted, new events would be found as stored rows
            // too and could be reported in `known_events`.
            const long n = rows ? insert_batch(conn, target, *rows) : 0;
            // Local to each pass, so a second pass after a lock timeout starts from an empty list.
            std::vector<std::int64_t> ids;
            for (const Map& threat : threats) {
                const Value& key = threat.get("event_unique_id");
                // Only findings on an event, without a finding_key, are compared with the stored
                // ones. If event "e1" is already row 42 and rule "R" is stored for it, another
                // threat with that id and rule is skipped. A threat that has a finding_key goes to
                // the insert below.
                if (key.is_text() && !threat.get("finding_key").is_text()) {
                    const auto event = known_ids.find(key.as_text());
                    if (event != known_ids.end() &&
                        found_before.contains({event->second, to_display_string(threat.get("detection_rule"))})) {
                        ids.push_back(0);  // stored, and alerted, when its event was first stored
                        continue;
                    }
                }
                const std::string unique_id = key.is_text() ? key.as_text() : std::string();
                Statement st = threat_detection_insert(threat, key.is_text() ? &unique_id : nullptr);
                const Rows inserted = conn.query(st.sql, st.params);
                const Value* id = inserted.empty() ? nullptr : inserted.front().find("id");
                ids.push_back(id && id->is_int() ? id->as_int() : 0);
            }
            write_source_file_progress(conn, progress, failed_column);
            conn.commit();
            // The caller's vectors are filled only after the commit, so they never describe rows
            // that were rolled back.
            if (threat_ids) *threat_ids = std::move(ids);
            if (known_events) {
                // Matches whose stored row has its mark: they went out when it was stored.
                for (const auto& [i, row] : known)
                    if (row.marked) known_events->push_back(i);
            }
            return n;
        });
        // Progress alone (a read that found nothing new) is not a batch of rows.
        if (!events.empty() || !threats.empty()) db_log().info("💾 DB: +{} rows", count);
        // The count comes from the event insert alone; findings and progress do not add to it.
        return count;
    } catch (const std::exception& e) {
        db_log().error("Batch insert failed: {}", e.what());
        throw;
    }
}

// Returns a column list ready to be placed in SQL, such as "unique_id, time_created". When no
// index qualifies, or to_regclass finds no such table, the quoted unique_id column is used. That
// fallback is cached as well, so an index created later is not noticed by this object.
std::string QuorVelmarDB::conflict_key(const std::string& table) {
    {
        std::lock_guard lock(conflict_keys_lock_);
        if (auto it = conflict_keys_.find(table); it != conflict_keys_.end()) return it->second;
    }
    const std::string quoted = quote_table(table);
    std::string key = quote_identifier("unique_id");
    ConnectionLease lease = get_connection();
    // Partial indexes and indexes on expressions are left out. Among the unique indexes that
    // contain unique_id, the one with the fewest columns wins, and equal counts are decided by the
    // text of the list, which keeps the choice stable.
    Rows rows = lease->query(
        "SELECT string_agg(quote_ident(a.attname), ', ' ORDER BY k.ord) AS key FROM pg_index i "
        "CROSS JOIN LATERAL unnest(i.indkey) WITH ORDINALITY AS k(attnum, ord) "
        "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum "
        "WHERE i.indrelid = to_regclass($1) AND i.indisunique AND i.indpred IS NULL "
        "AND i.indexprs IS NULL GROUP BY i.indexrelid "
        "HAVING bool_or(a.attname = 'unique_id') ORDER BY count(*), 1 LIMIT 1",
        {quoted});
    lease->rollback();
    if (!rows.empty() && rows.front().get("key").is_text()) key = rows.front().get("key").as_text();
    // The lock was not held during the query, so another thread may have stored the key by now;
    // emplace then keeps the existing entry.
    std::lock_guard lock(conflict_keys_lock_);
    conflict_keys_.emplace(table, key);
    return key;
}

// Database errors do not reach the caller: they turn into a map with status "unhealthy" and the
// error text. The queries share one lease and one transaction, and a failure in any of them makes
// the whole report unhealthy.
Map QuorVelmarDB::health_check() {
    try {
        ConnectionLease lease = get_connection();
        lease->query("SELECT 1");
        // A partitioned table counts once, with the size of all its partitions.
        Rows sizes = lease->query(
            "SELECT n.nspname::text AS schemaname, c.relname::text AS tablename, pg_size_pretty(s.bytes) AS size "
            "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
            "CROSS JOIN LATERAL (SELECT coalesce(sum(pg_total_relation_size(relid)), 0)::bigint AS bytes "
            "FROM pg_partition_tree(c.oid)) s "
            "WHERE n.nspname = 'public' AND c.relkind IN ('r', 'p') AND NOT c.relispartition "
            "ORDER BY s.bytes DESC, c.relname");
        List table_sizes;
        for (const Map& row : sizes)
            table_sizes.emplace_back(List{row.get("schemaname"), row.get("tablename"), row.get("size")});
        Rows recent = lease->query("SELECT COUNT(*) AS recent FROM velmar_events WHERE time_created >= NOW() - INTERVAL '1 hour'");
        Value recent_events = recent.empty() ? Value(0) : recent.front().get("recent");
        // total_connections is the pool's upper limit, not the number open now, and the idle count
        // leaves out the connection this check is using.
        Map pool_status{{"total_connections", Value(static_cast<long long>(pool_->max_size()))},
                        {"available_connections", Value(static_cast<long long>(pool_->idle_count()))}};
        return Map{{"status", "healthy"},
                   {"connection", "ok"},
                   {"table_sizes", Value(std::move(table_sizes))},
                   {"recent_events", recent_events},
                   {"pool_status", Value(std::move(pool_status))}};
    } catch (const std::exception& e) {
        db_log().error("Health check failed: {}", e.what());
        return Map{{"status", "unhealthy"}, {"error", std::string(e.what())}};
    }
}

void QuorVelmarDB::close() {
    // close_all returns false on a repeated call, so the message is logged once and the destructor
    // may close again.
    if (pool_ && pool_->close_all()) db_log().info("🔌 DB connections closed");
}

// Does not return null: a failed construction throws.
std::unique_ptr<QuorVelmarDB> create_database(const DatabaseSettings& settings) {
    return std::make_unique<QuorVelmarDB>(settings);
}

}  // namespace qv

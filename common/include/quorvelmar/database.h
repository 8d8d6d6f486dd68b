#pragma once
// QuorVelmarDB: the only way either program talks to PostgreSQL. A pool of libpq connections
// (2 to 10), a scoped lend of one connection, statement runners, the batch insert of audit events,
// the per-source watermark, single-row inserts and the health check. The statistics of the
// operator's tool live beside it (tools/dashboard_stats.h).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvelmar/json.h"
#include "quorvelmar/settings_reader.h"
#include "quorvelmar/value.h"

namespace qv {

// An error of the database client library or of the pool; what() is libpq's text or the pool's,
// sqlstate() the server's SQLSTATE code when the server reported the error ("" otherwise).
class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    DatabaseError(const std::string& what, std::string sqlstate) : std::runtime_error(what), sqlstate_(std::move(sqlstate)) {}
    const std::string& sqlstate() const { return sqlstate_; }

private:
    std::string sqlstate_;
};

// Positional statement parameters ($1, $2, ...). Null, booleans, integers, reals, texts, instants
// (timestamptz), local times (timestamp), lists (text[]) and maps (JSON text) are bound as values,
// never spliced into the SQL text. Integers bind as int4 when they fit, else int8; reals as float8;
// texts, maps and nulls untyped, so the server reads them as the type of their place (cast them,
// e.g. $1::text, where nothing tells it). A list binds as text[] whatever its items (cast for other
// element types: $1::int[]).
using Params = std::vector<Value>;
using Rows = std::vector<Map>;

// One lent connection. Not thread-safe: it belongs to the scope that borrowed it.
// The first statement opens a transaction that lasts until commit() or rollback().
class Connection {
public:
    virtual ~Connection() = default;
    // Rows as maps from column label to typed value, in the server's order: int2/4/8 as integers,
    // float and numeric as reals, bool, text, null, timestamptz as Instant, timestamp as LocalTime,
    // arrays as lists (null items as null), json/jsonb as their text. Throws DatabaseError.
    virtual Rows query(const std::string& sql, const Params& params = {}) = 0;
    // Runs a statement and returns the number of rows it affected. Throws DatabaseError.
    virtual long execute(const std::string& sql, const Params& params = {}) = 0;
    virtual void commit() = 0;
    virtual void rollback() = 0;
};

class ConnectionPool;
struct SourceFileProgress;  // source_file_registry.h

// The scope of one lend. Leaving it rolls back whatever the borrower did not commit and returns
// the connection to the pool; a connection never goes back with an open transaction.
class ConnectionLease {
public:
    ConnectionLease(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> conn);
    ConnectionLease(ConnectionLease&&) noexcept;
    ConnectionLease& operator=(ConnectionLease&&) noexcept;
    ConnectionLease(const ConnectionLease&) = delete;
    ConnectionLease& operator=(const ConnectionLease&) = delete;
    ~ConnectionLease();

    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

private:
    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<Connection> conn_;
};

// The connection provider handed to the pattern cache, the feed updater and the catalogue
// operations. Throws DatabaseError when no connection can be lent.
using ConnectionProvider = std::function<ConnectionLease()>;

// The `database` section. Each value as written, a text or a number (port 5432 or "5432"); null
// counts as absent, and the store names the first absent one when it opens.
struct DatabaseSettings {
    std::optional<std::string> host;      // Default: none
    std::optional<std::string> port;      // Default: none
    std::optional<std::string> database;  // Default: none
    std::optional<std::string> user;      // Default: none
    std::optional<std::string> password;  // Default: none

    // `section`: the `database` member of a configuration; throws SettingsError unless a map.
    static DatabaseSettings read(SettingsNode section);
    // The `database` section of a whole configuration document on its own.
    static DatabaseSettings parse(const Json& document);
    bool operator==(const DatabaseSettings&) const = default;
};

class QuorVelmarDB {
public:
    // Throws DatabaseError (after logging) when a setting is missing ("missing database setting
    // 'host'", in the order host, port, database, user, password) or the pool cannot be opened.
    explicit QuorVelmarDB(const DatabaseSettings& settings);
    ~QuorVelmarDB();
    QuorVelmarDB(const QuorVelmarDB&) = delete;
    QuorVelmarDB& operator=(const QuorVelmarDB&) = delete;

    // Scoped lend of one pooled connection; waits while 10 are lent. Thread-safe. Throws
    // DatabaseError after close() or when no connection can be opened.
    ConnectionLease get_connection();
    // get_connection as a callable; it keeps the pool alive, not the manager.
    ConnectionProvider connection_provider();

    Rows execute_query(const std::string& query, const Params& params = {});
    // First column of the first returned row, else the affected row count. Committed.
    Value execute_insert(const std::string& query, const Params& params = {});
    // Named parameters: `%(name)s` placeholders in `query` are bound from `params`.
    Value execute_insert(const std::string& query, const Map& params);
    // The collector's store of one source's cycle: `events` (records keyed by column) into
    // velmar_events, a record whose key is stored already skipped (the table's unique key that
    // holds unique_id, learnt once per table), and `threats` into threat_detections, in one
    // transaction. A threat's audit_event_id is the id of
    // the stored event whose unique_id is the threat's "event_unique_id" (looked up in that
    // transaction; an event stored by an earlier cycle counts), null when it has none or no such
    // event is stored. `progress`: the registry rows of the reads the batch comes from, written in
    // the same transaction (see source_file_registry.h; empty on a database without the table).
    // Returns the number of events inserted (a key stored already is not counted); `threat_ids`,
    // when given, receives for each threat its threat_detections id once committed, 0 for one not
    // stored: a threat with a "finding_key" that is stored already (by another collector, or
    // before a restart), or one without a key whose event of this batch was stored before with a
    // finding of the same rule (a part read again after a failure or a kill). `known_events`, when
    // given, receives the indices (ascending) of the events with a catalogue mark
    // ("ransomware_pattern") stored before this call with their mark: their matches went out then.
    // Throws DatabaseError (after logging); nothing is then stored.
    long store_batch(const std::vector<Map>& events, const std::vector<Map>& threats,
                     const std::vector<SourceFileProgress>& progress, std::vector<std::int64_t>* threat_ids = nullptr,
                     std::vector<std::size_t>* known_events = nullptr);
    long store_batch(const std::vector<Map>& events, const std::vector<Map>& threats);
    // The statements above, and the watermark, wait on a lock for at most 10 s before they log
    // one WARNING naming the table; they then wait on under the session's own lock_timeout
    // (none unless the operator set one).

    // One velmar_system_logs row; message and details are stored as log_safe_text makes them.
    void insert_system_log(const std::string& level, const std::string& category, const std::string& message,
                           const std::optional<std::string>& details = std::nullopt);  // never throws
    // The newest stored event time of the source, ignoring rows dated more than 24 hours after
    // now_utc(); nullopt when it has none. Throws DatabaseError when the query fails.
    std::optional<Instant> newest_event_time(const std::string& source_system);
    // newest_event_time of each of `sources`, from one statement: every name is a key (nullopt
    // for a source without events). Throws DatabaseError when the query fails.
    std::map<std::string, std::optional<Instant>> newest_event_times(const std::vector<std::string>& sources);
    Map health_check();                       // never throws
    void close();

    // The columns (quoted, comma-separated) of the unique key of `table` that holds unique_id,
    // the one with the fewest columns; "unique_id" when the table has none. Learnt once per table.
    std::string conflict_key(const std::string& table);

    // For tests
    // Fixtures and benchmarks that place rows without a collector's cycle.
    // Inserts `data` (records keyed by column) in chunks of `batch_size` under one transaction with
    // ON CONFLICT (key) DO NOTHING semantics, where key is the table's unique key that holds unique_id
    // (unique_id alone, or with time_created on a partitioned table), learnt once per table;
    // returns the number of rows inserted (records whose key is stored are not counted).
    // `batch_size`: rows per COPY statement; 0 takes the default of a few thousand.
    long TEST_execute_batch_insert(const std::string& table, const std::vector<Map>& data, std::size_t batch_size = 0);
    // One threat_detections row with the table's defaults for what `threat_data` leaves out;
    // returns its id.
    Value TEST_insert_threat_detection(const Map& threat_data);

private:
    std::shared_ptr<ConnectionPool> pool_;
    std::mutex conflict_keys_lock_;
    std::map<std::string, std::string> conflict_keys_;
    // Whether velmar_source_files has failed_watermark, learnt at the first progress stored.
    std::optional<bool> registry_failed_watermark_;
};

std::unique_ptr<QuorVelmarDB> create_database(const DatabaseSettings& settings);

}  // namespace qv

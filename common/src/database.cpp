#include "quorvelmar/database.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include "connection_pool.h"
#include "quorvelmar/clock.h"
#include "quorvelmar/logging.h"

namespace qv {

namespace {

constexpr std::size_t kPoolMin = 2;
constexpr std::size_t kPoolMax = 10;
constexpr int kConnectTimeoutSeconds = 30;
constexpr std::int64_t kOneHourMicros = 3600LL * 1'000'000;

const log::Logger& db_log() { return log::get_logger("DB"); }

std::string setting_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return format_json_number(v);
    return v.dump();
}

// Reads host, port, database, user, password in this order; the first missing one is named.
ConnectionSettings read_settings(const Json& config) {
    static const Json empty = Json::object();
    const Json* section = json_find(config, {"database"});
    const Json& db = (section && section->is_object()) ? *section : empty;
    auto need = [&](const char* key) {
        auto it = db.find(key);
        if (it == db.end() || it->is_null()) throw DatabaseError(std::string("missing database setting '") + key + "'");
        return setting_text(*it);
    };
    ConnectionSettings s;
    s.host = need("host");
    s.port = need("port");
    s.dbname = need("database");
    s.user = need("user");
    s.password = need("password");
    s.connect_timeout_seconds = kConnectTimeoutSeconds;
    return s;
}

std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// A table name, optionally schema-qualified ("schema.table"), quoted part by part.
std::string quote_table(std::string_view name) {
    auto dot = name.find('.');
    if (dot == std::string_view::npos) return quote_identifier(name);
    return quote_identifier(name.substr(0, dot)) + "." + quote_identifier(name.substr(dot + 1));
}

// `%(name)s` placeholders become $1, $2, ... (one number per distinct name), `%%` becomes `%`.
std::pair<std::string, Params> bind_named(const std::string& query, const Map& named) {
    std::string sql;
    Params params;
    std::vector<std::string> names;
    sql.reserve(query.size());
    for (std::size_t i = 0; i < query.size(); ++i) {
        char c = query[i];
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
            if (close != std::string::npos && close + 1 < query.size() && query[close + 1] == 's') {
                std::string name = query.substr(i + 2, close - i - 2);
                const Value* v = named.find(name);
                if (!v) throw DatabaseError("no value for the named parameter '" + name + "'");
                std::size_t index = 0;
                while (index < names.size() && names[index] != name) ++index;
                if (index == names.size()) {
                    names.push_back(name);
                    params.push_back(*v);
                }
                sql.push_back('$');
                sql += std::to_string(index + 1);
                i = close + 1;
                continue;
            }
        }
        sql.push_back(c);
    }
    return {std::move(sql), std::move(params)};
}

// JSON text for a JSON column: a text is already JSON text; other values are written as JSON;
// absent or null gives the empty object.
Value json_column(const Value& v) {
    if (v.is_null()) return Value("{}");
    if (v.is_text()) return v;
    return Value(to_json_text(to_json(v)));
}

Value text_array_column(const Value& v) {
    if (v.is_null()) return Value(List{});
    if (v.is_list()) return v;
    return Value(List{v});
}

// ---- batch insert ---------------------------------------------------------------------------

// The protocol's limit on the parameters of one statement.
constexpr std::size_t kMaxStatementParams = 65535;
// Statements sent ahead of the one whose result is read; keeps the server busy while the
// client encodes the next chunk.
constexpr std::size_t kPipelineWindow = 4;

// Column set of the call: the union of all records' keys, in order of first appearance.
std::vector<std::string> union_of_keys(const std::vector<Map>& data) {
    std::vector<std::string> columns;
    std::unordered_set<std::string_view> seen;
    for (const Map& record : data)
        for (const auto& entry : record)
            if (seen.insert(entry.first).second) columns.push_back(entry.first);
    return columns;
}

// A record's values in the call's column order; keys the record lacks stay null.
class RowSlots {
public:
    explicit RowSlots(const std::vector<std::string>& columns) : columns_(columns), slots_(columns.size()) {
        for (std::size_t i = 0; i < columns_.size(); ++i) index_.emplace(columns_[i], i);
    }

    const std::vector<const Value*>& fill(const Map& record) {
        std::fill(slots_.begin(), slots_.end(), nullptr);
        std::size_t position = 0;
        for (const auto& [key, value] : record) {
            // Records of one batch mostly share one key order: try the same position first.
            const std::size_t at =
                (position < columns_.size() && columns_[position] == key) ? position : index_.at(key);
            slots_[at] = &value;
            ++position;
        }
        return slots_;
    }

private:
    const std::vector<std::string>& columns_;
    std::unordered_map<std::string_view, std::size_t> index_;
    std::vector<const Value*> slots_;
};

// "INSERT INTO t (cols) VALUES ($1, ...), (...) ON CONFLICT (unique_id) DO NOTHING" for `rows` rows.
std::string multi_row_insert(const std::string& target, const std::string& column_list, std::size_t columns,
                             std::size_t rows) {
    std::string sql = "INSERT INTO " + target + " (" + column_list + ") VALUES ";
    sql.reserve(sql.size() + rows * columns * 7 + 64);
    std::size_t n = 0;
    char buf[24];
    for (std::size_t r = 0; r < rows; ++r) {
        sql += r ? ", (" : "(";
        for (std::size_t c = 0; c < columns; ++c) {
            if (c) sql += ", ";
            sql.push_back('$');
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, ++n);
            sql.append(buf, end);
        }
        sql.push_back(')');
    }
    sql += " ON CONFLICT (unique_id) DO NOTHING";
    return sql;
}

// Sends multi-row inserts in libpq's pipeline mode inside the connection's open transaction.
// Parameters go as untyped text, so the server reads each as the type of its column.
class PipelinedInsert {
public:
    PipelinedInsert(PgConnection& conn, std::string target, std::string column_list, std::size_t columns)
        : conn_(conn), c_(conn.raw()), target_(std::move(target)), column_list_(std::move(column_list)),
          columns_(columns) {
        conn_.begin();
        if (PQenterPipelineMode(c_) != 1) fail_connection();
    }

    // Leaves pipeline mode when a failure cut the run short; the lease then rolls back.
    ~PipelinedInsert() {
        if (PQpipelineStatus(c_) != PQ_PIPELINE_OFF) {
            try {
                finish();
            } catch (...) {
                // Already failing; the first error is the one that travels.
            }
        }
    }
    PipelinedInsert(const PipelinedInsert&) = delete;
    PipelinedInsert& operator=(const PipelinedInsert&) = delete;

    // One statement over `rows` rows; `values` holds rows * columns parameters, nullptr for null.
    void send(std::size_t rows, const std::vector<const char*>& values) {
        const int n = static_cast<int>(rows * columns_);
        if (rows != prepared_rows_) {
            // The unnamed statement is parsed once per row count and reused by later sends.
            if (PQsendPrepare(c_, "", multi_row_insert(target_, column_list_, columns_, rows).c_str(), n, nullptr) != 1)
                fail_connection();
            prepared_rows_ = rows;
            ++pending_;
        }
        if (PQsendQueryPrepared(c_, "", n, values.data(), nullptr, nullptr, 0) != 1) fail_connection();
        ++pending_;
        if (pending_ > kPipelineWindow) {
            if (PQsendFlushRequest(c_) != 1) fail_connection();
            while (pending_ > kPipelineWindow / 2) read_one();
        }
        if (error_) finish();
    }

    // Waits for every sent statement; throws the first statement error.
    void finish() {
        if (PQpipelineStatus(c_) == PQ_PIPELINE_OFF) return;
        if (PQpipelineSync(c_) != 1) fail_connection();
        while (pending_ > 0) read_one();
        // The sync point's own result closes the run.
        for (;;) {
            PgResultPtr r(PQgetResult(c_));
            if (!r) {
                if (PQstatus(c_) != CONNECTION_OK) fail_connection();
                continue;
            }
            if (PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) break;
        }
        if (PQexitPipelineMode(c_) != 1) fail_connection();
        if (error_) throw DatabaseError(*error_);
    }

private:
    void read_one() {
        PgResultPtr r(PQgetResult(c_));
        if (!r) fail_connection();
        auto st = PQresultStatus(r.get());
        if (st == PGRES_FATAL_ERROR && !error_) error_ = trimmed(PQresultErrorMessage(r.get()));
        // Each statement's results end with a null result.
        while (PgResultPtr more{PQgetResult(c_)}) {
        }
        --pending_;
    }

    [[noreturn]] void fail_connection() {
        std::string err = trimmed(PQerrorMessage(c_));
        throw DatabaseError(error_ ? *error_ : err);
    }

    static std::string trimmed(const char* msg) {
        std::string s = msg ? msg : "";
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        return s.empty() ? "unknown database error" : s;
    }

    PgConnection& conn_;
    PGconn* c_;
    std::string target_, column_list_;
    std::size_t columns_;
    std::size_t prepared_rows_ = 0;
    std::size_t pending_ = 0;
    std::optional<std::string> error_;
};

// ---- COPY fast path ------------------------------------------------------------------------

// Bytes of COPY data collected before they are handed to libpq.
constexpr std::size_t kCopyPiece = 256 * 1024;
constexpr const char* kUniqueViolation = "23505";

std::string error_text(const char* msg) {
    std::string s = msg ? msg : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s.empty() ? "unknown database error" : s;
}

// Runs plain SQL (no parameters); throws on failure.
void exec_simple(PGconn* c, const char* sql) {
    PgResultPtr r(PQexec(c, sql));
    if (!r) throw DatabaseError(error_text(PQerrorMessage(c)));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) throw DatabaseError(error_text(PQresultErrorMessage(r.get())));
}

// One field in COPY text format: backslash, tab, newline and carriage return escaped.
void append_copy_text(std::string& out, std::string_view s) {
    std::size_t from = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char* escaped;
        switch (s[i]) {
            case '\\': escaped = "\\\\"; break;
            case '\t': escaped = "\\t"; break;
            case '\n': escaped = "\\n"; break;
            case '\r': escaped = "\\r"; break;
            default: continue;
        }
        out.append(s.data() + from, i - from);
        out += escaped;
        from = i + 1;
    }
    out.append(s.data() + from, s.size() - from);
}

// A value as the same text the statement path binds (sql_text), escaped; null as \N.
void append_copy_value(std::string& out, const Value* v) {
    if (!v || v->is_null()) {
        out += "\\N";
    } else if (v->is_text()) {
        append_copy_text(out, v->as_text());
    } else if (v->is_int()) {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v->as_int());
        out.append(buf, end);
    } else {
        append_copy_text(out, *sql_text(*v));
    }
}

// COPY ... FROM STDIN on a connection inside its open transaction. A COPY left unfinished (a
// failure while encoding) is ended with an error so that the connection stays usable.
class CopyIn {
public:
    CopyIn(PGconn* c, const std::string& sql) : c_(c) {
        PgResultPtr r(PQexec(c_, sql.c_str()));
        if (!r) throw DatabaseError(error_text(PQerrorMessage(c_)));
        if (PQresultStatus(r.get()) != PGRES_COPY_IN) throw DatabaseError(error_text(PQresultErrorMessage(r.get())));
        active_ = true;
    }
    ~CopyIn() {
        if (active_) {
            PQputCopyEnd(c_, "batch insert abandoned");
            while (PgResultPtr r{PQgetResult(c_)}) {
            }
        }
    }
    CopyIn(const CopyIn&) = delete;
    CopyIn& operator=(const CopyIn&) = delete;

    // Sends and clears `data`.
    void put(std::string& data) {
        if (!data.empty() && PQputCopyData(c_, data.data(), static_cast<int>(data.size())) != 1)
            throw DatabaseError(error_text(PQerrorMessage(c_)));
        data.clear();
    }

    // Ends the data; returns the COPY's result (COMMAND_OK or the server's error).
    PgResultPtr finish() {
        active_ = false;
        if (PQputCopyEnd(c_, nullptr) != 1) throw DatabaseError(error_text(PQerrorMessage(c_)));
        PgResultPtr result(PQgetResult(c_));
        if (!result) throw DatabaseError(error_text(PQerrorMessage(c_)));
        while (PgResultPtr more{PQgetResult(c_)}) {
        }
        return result;
    }

private:
    PGconn* c_;
    bool active_ = false;
};

}  // namespace

// ---- ConnectionLease --------------------------------------------------------------------------

ConnectionLease::ConnectionLease(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

ConnectionLease::ConnectionLease(ConnectionLease&& other) noexcept = default;

ConnectionLease& ConnectionLease::operator=(ConnectionLease&& other) noexcept {
    if (this != &other) {
        if (pool_ && conn_) pool_->give_back(std::move(conn_));
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
    }
    return *this;
}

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

QuorVelmarDB::QuorVelmarDB(const Json& config) : config_(config) {
    try {
        pool_ = std::make_shared<ConnectionPool>(read_settings(config_), kPoolMin, kPoolMax);
    } catch (const std::exception& e) {
        db_log().error("Failed to initialize connection pool: {}", e.what());
        throw;
    }
    db_log().info("🔗 QuorVelmar DB ready");
}

QuorVelmarDB::~QuorVelmarDB() {
    if (pool_) pool_->close_all();
}

ConnectionLease QuorVelmarDB::get_connection() {
    return ConnectionLease(pool_, pool_->borrow());
}

ConnectionProvider QuorVelmarDB::connection_provider() {
    std::shared_ptr<ConnectionPool> pool = pool_;
    return [pool] { return ConnectionLease(pool, pool->borrow()); };
}

Rows QuorVelmarDB::execute_query(const std::string& query, const Params& params) {
    try {
        ConnectionLease lease = get_connection();
        return lease->query(query, params);
    } catch (const std::exception& e) {
        db_log().error("Query failed: {}", e.what());
        throw;
    }
}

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
        bound = bind_named(query, params);
    } catch (const std::exception& e) {
        db_log().error("Insert failed: {}", e.what());
        throw;
    }
    return execute_insert(bound.first, bound.second);
}

long QuorVelmarDB::execute_batch_insert(const std::string& table, const std::vector<Map>& data, std::size_t batch_size) {
    if (data.empty()) return 0;
    if (batch_size == 0) batch_size = data.size();
    try {
        const std::vector<std::string> columns = union_of_keys(data);
        if (columns.empty()) throw DatabaseError("the records have no columns to insert");
        std::string column_list;
        for (const auto& c : columns) {
            if (!column_list.empty()) column_list += ", ";
            column_list += quote_identifier(c);
        }
        // On the statement path a chunk is one multi-row statement (split further only when it
        // would exceed the protocol's parameter limit). Statements are pipelined, so the server
        // inserts one chunk while the next is being encoded; the whole call is one transaction.
        const std::size_t width = columns.size();
        const std::size_t statement_rows = std::max<std::size_t>(1, std::min(batch_size, kMaxStatementParams / width));
        RowSlots slots(columns);
        std::vector<std::string> converted(statement_rows * width);
        std::vector<const char*> values;
        values.reserve(statement_rows * width);

        ConnectionLease lease = get_connection();
        auto& conn = static_cast<PgConnection&>(*lease);
        const std::string target = quote_table(table);
        conn.begin();

        // Fast path: the whole call as one COPY under a savepoint. A unique violation (a key stored
        // earlier, or repeated within the call) undoes it, and the call goes through the
        // statements below, where the conflict rule skips those rows. Any other error fails the call.
        long count = 0;
        bool copied = false;
        {
            exec_simple(conn.raw(), "SAVEPOINT qv_batch_copy");
            CopyIn copy(conn.raw(), "COPY " + target + " (" + column_list + ") FROM STDIN");
            std::string piece;
            piece.reserve(kCopyPiece + 64 * 1024);
            for (std::size_t chunk = 0; chunk < data.size(); chunk += batch_size) {
                const std::size_t chunk_end = std::min(data.size(), chunk + batch_size);
                for (std::size_t i = chunk; i < chunk_end; ++i) {
                    bool first = true;
                    for (const Value* v : slots.fill(data[i])) {
                        if (!first) piece.push_back('\t');
                        first = false;
                        append_copy_value(piece, v);
                    }
                    piece.push_back('\n');
                    if (piece.size() >= kCopyPiece) copy.put(piece);
                }
                count += static_cast<long>(chunk_end - chunk);
            }
            copy.put(piece);
            PgResultPtr result = copy.finish();
            if (PQresultStatus(result.get()) == PGRES_COMMAND_OK) {
                exec_simple(conn.raw(), "RELEASE SAVEPOINT qv_batch_copy");
                copied = true;
            } else {
                const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
                if (!state || std::string_view(state) != kUniqueViolation)
                    throw DatabaseError(error_text(PQresultErrorMessage(result.get())));
                exec_simple(conn.raw(), "ROLLBACK TO SAVEPOINT qv_batch_copy; RELEASE SAVEPOINT qv_batch_copy");
            }
        }
        if (!copied) {
            count = 0;
            PipelinedInsert insert(conn, target, column_list, width);
            for (std::size_t chunk = 0; chunk < data.size(); chunk += batch_size) {
                const std::size_t chunk_end = std::min(data.size(), chunk + batch_size);
                for (std::size_t start = chunk; start < chunk_end; start += statement_rows) {
                    const std::size_t end = std::min(chunk_end, start + statement_rows);
                    values.clear();
                    std::size_t k = 0;
                    for (std::size_t i = start; i < end; ++i) {
                        for (const Value* v : slots.fill(data[i])) {
                            if (!v || v->is_null()) {
                                values.push_back(nullptr);
                            } else if (v->is_text()) {
                                values.push_back(v->as_text().c_str());
                            } else {
                                converted[k] = *sql_text(*v);
                                values.push_back(converted[k].c_str());
                            }
                            ++k;
                        }
                    }
                    insert.send(end - start, values);
                }
                count += static_cast<long>(chunk_end - chunk);
            }
            insert.finish();
        }
        conn.commit();
        db_log().info("💾 DB: +{} rows", count);
        return count;
    } catch (const std::exception& e) {
        db_log().error("Batch insert failed: {}", e.what());
        throw;
    }
}

void QuorVelmarDB::insert_system_log(const std::string& level, const std::string& category, const std::string& message,
                                     const std::optional<std::string>& details) {
    try {
        execute_insert("INSERT INTO velmar_system_logs (log_level, category, message, details) VALUES ($1, $2, $3, $4)",
                       Params{level, category, message, details ? Value(*details) : Value()});
    } catch (const std::exception& e) {
        db_log().error("Failed to insert system log: {}", e.what());
    }
}

std::optional<Instant> QuorVelmarDB::newest_event_time(const std::string& source_system) {
    // A row dated more than a day after this clock (a filer clock jump, a forged file) would hold
    // every genuine later event back as old: it is no watermark.
    const Instant horizon{now_utc().micros + 24 * kOneHourMicros};
    Rows rows = execute_query(
        "SELECT MAX(time_created) AS last_time FROM velmar_events WHERE source_system = $1 AND time_created <= $2",
        {source_system, horizon});
    if (!rows.empty()) {
        const Value& v = rows.front().get("last_time");
        if (v.is_instant()) return v.as_instant();
    }
    return std::nullopt;
}

Instant QuorVelmarDB::get_last_event_time(const std::string& source_system) {
    try {
        if (std::optional<Instant> newest = newest_event_time(source_system)) return *newest;
    } catch (const std::exception& e) {
        db_log().error("Error getting last event time: {}", e.what());
    }
    return Instant{now_utc().micros - kOneHourMicros};
}

Value QuorVelmarDB::insert_audit_event(const Map& event_data) {
    static const char* const kColumns[] = {
        "time_created", "event_id",       "event_name",          "source_system", "source_type",  "username",
        "user_sid",     "domain_name",    "user_ip",             "user_port",     "object_type",  "object_name",
        "file_path",    "file_extension", "action_type",         "action_result", "access_mask",  "desired_access",
        "old_path",     "new_path",       "file_size",           "security_descriptor", "handle_id", "raw_event_data"};
    std::string names, placeholders;
    Params params;
    int n = 0;
    for (const char* column : kColumns) {
        if (n) {
            names += ", ";
            placeholders += ", ";
        }
        names += column;
        placeholders.push_back('$');
        placeholders += std::to_string(++n);
        const Value& v = event_data.get(column);
        params.push_back(std::string_view(column) == "raw_event_data" ? json_column(v) : v);
    }
    return execute_insert("INSERT INTO velmar_events (" + names + ") VALUES (" + placeholders + ") RETURNING id", params);
}

Value QuorVelmarDB::insert_threat_detection(const Map& threat_data) {
    Params params{threat_data.get("threat_type"),
                  threat_data.get("severity"),
                  threat_data.get("confidence_score"),
                  threat_data.get("audit_event_id"),
                  threat_data.get("detection_rule"),
                  threat_data.get("detection_reason"),
                  text_array_column(threat_data.get("affected_files")),
                  text_array_column(threat_data.get("affected_users")),
                  threat_data.get("source_system"),
                  threat_data.get("attack_vector"),
                  json_column(threat_data.get("raw_detection_data"))};
    return execute_insert(
        "INSERT INTO threat_detections (threat_type, severity, confidence_score, audit_event_id, detection_rule, "
        "detection_reason, affected_files, affected_users, source_system, attack_vector, raw_detection_data) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) RETURNING id",
        params);
}

Map QuorVelmarDB::get_dashboard_stats(int hours) {
    static const char* const kWindow = "NOW() - $1 * INTERVAL '1 hour'";
    const std::string w(kWindow);
    const std::pair<const char*, std::string> queries[] = {
        {"event_summary",
         "SELECT source_system, COUNT(*) AS total_events, COUNT(DISTINCT username) AS unique_users, "
         "COUNT(DISTINCT file_extension) AS unique_extensions "
         "FROM velmar_events WHERE time_created >= " + w + " GROUP BY source_system"},
        {"activity_breakdown",
         "SELECT CASE event_id WHEN 4656 THEN 'access' WHEN 4659 THEN 'delete_intent' WHEN 4660 THEN 'delete' "
         "WHEN 4663 THEN 'read' WHEN 9999 THEN 'rename' ELSE 'other' END AS activity_type, COUNT(*) AS count "
         "FROM velmar_events WHERE time_created >= " + w + " GROUP BY 1 ORDER BY count DESC"},
        {"threat_summary",
         "SELECT threat_type, severity, COUNT(*) AS count, MAX(detection_time) AS latest_detection "
         "FROM threat_detections WHERE detection_time >= " + w +
             " GROUP BY threat_type, severity ORDER BY count DESC"},
        {"top_users",
         "SELECT username, source_system, COUNT(*) AS event_count, COUNT(DISTINCT file_extension) AS file_types "
         "FROM velmar_events WHERE time_created >= " + w +
             " AND username IS NOT NULL GROUP BY username, source_system ORDER BY event_count DESC LIMIT 10"},
        {"timeline",
         "SELECT DATE_TRUNC('hour', time_created) AS hour, source_system, COUNT(*) AS event_count "
         "FROM velmar_events WHERE time_created >= " + w + " GROUP BY 1, source_system ORDER BY hour DESC"},
    };
    try {
        Map stats;
        for (const auto& [key, sql] : queries) {
            Rows rows = execute_query(sql, {hours});
            List list;
            list.reserve(rows.size());
            for (auto& row : rows) list.emplace_back(std::move(row));
            stats.push_back(key, Value(std::move(list)));
        }
        return stats;
    } catch (const std::exception& e) {
        db_log().error("Failed to get dashboard stats: {}", e.what());
        return Map{};
    }
}

Map QuorVelmarDB::health_check() {
    try {
        ConnectionLease lease = get_connection();
        lease->query("SELECT 1");
        Rows sizes = lease->query(
            "SELECT schemaname, tablename, "
            "pg_size_pretty(pg_total_relation_size((quote_ident(schemaname) || '.' || quote_ident(tablename))::regclass)) AS size "
            "FROM pg_tables WHERE schemaname = 'public' "
            "ORDER BY pg_total_relation_size((quote_ident(schemaname) || '.' || quote_ident(tablename))::regclass) DESC");
        List table_sizes;
        for (const Map& row : sizes)
            table_sizes.emplace_back(List{row.get("schemaname"), row.get("tablename"), row.get("size")});
        Rows recent = lease->query("SELECT COUNT(*) AS recent FROM velmar_events WHERE time_created >= NOW() - INTERVAL '1 hour'");
        Value recent_events = recent.empty() ? Value(0) : recent.front().get("recent");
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
    if (pool_ && pool_->close_all()) db_log().info("🔌 DB connections closed");
}

std::unique_ptr<QuorVelmarDB> create_database(const Json& config) { return std::make_unique<QuorVelmarDB>(config); }

}  // namespace qv

#include "quorvelmar/database.h"

#include <exception>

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

// One value in COPY's text format (tab-separated, \N for null, backslash escapes).
void append_copy_value(std::string& out, const Value& v) {
    if (v.is_null()) {
        out += "\\N";
        return;
    }
    if (v.is_int()) {
        out += std::to_string(v.as_int());
        return;
    }
    std::string converted;
    if (!v.is_text()) converted = *sql_text(v);
    for (char c : v.is_text() ? v.as_text() : converted) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out.push_back(c);
        }
    }
}

// Column set of the call: the union of all records' keys, in order of first appearance.
std::vector<std::string> union_of_keys(const std::vector<Map>& data) {
    std::vector<std::string> columns;
    for (const Map& record : data) {
        for (const auto& [key, value] : record) {
            bool seen = false;
            for (const auto& c : columns) {
                if (c == key) {
                    seen = true;
                    break;
                }
            }
            if (!seen) columns.push_back(key);
        }
    }
    return columns;
}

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
        std::string column_list;
        for (const auto& c : columns) {
            if (!column_list.empty()) column_list += ", ";
            column_list += quote_identifier(c);
        }
        const std::string target = quote_table(table);
        // Each chunk is copied into a transaction-local staging table of the target's column types
        // and moved over in one INSERT ... SELECT, so every row meets the conflict rule.
        const std::string stage = "pg_temp.qv_batch_stage";
        const std::string create_stage = "CREATE TEMP TABLE qv_batch_stage ON COMMIT DROP AS SELECT " + column_list +
                                         " FROM " + target + " WITH NO DATA";
        const std::string copy_sql = "COPY " + stage + " (" + column_list + ") FROM STDIN";
        const std::string move_sql = "INSERT INTO " + target + " (" + column_list + ") SELECT " + column_list +
                                     " FROM " + stage + " ON CONFLICT (unique_id) DO NOTHING";
        const std::string clear_sql = "TRUNCATE " + stage;

        ConnectionLease lease = get_connection();
        auto& conn = static_cast<PgConnection&>(*lease);
        conn.run(create_stage, {});
        long count = 0;
        std::string copy_data;
        for (std::size_t start = 0; start < data.size(); start += batch_size) {
            const std::size_t end = std::min(data.size(), start + batch_size);
            copy_data.clear();
            for (std::size_t i = start; i < end; ++i) {
                const Map& record = data[i];
                for (std::size_t c = 0; c < columns.size(); ++c) {
                    if (c) copy_data.push_back('\t');
                    append_copy_value(copy_data, record.get(columns[c]));
                }
                copy_data.push_back('\n');
            }
            conn.copy_in(copy_sql, copy_data);
            conn.run(move_sql, {});
            conn.run(clear_sql, {});
            count += static_cast<long>(end - start);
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

Instant QuorVelmarDB::get_last_event_time(const std::string& source_system) {
    try {
        Rows rows = execute_query("SELECT MAX(time_created) AS last_time FROM velmar_events WHERE source_system = $1",
                                  {source_system});
        if (!rows.empty()) {
            const Value& v = rows.front().get("last_time");
            if (v.is_instant()) return v.as_instant();
        }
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

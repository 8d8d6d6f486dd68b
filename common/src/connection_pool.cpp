#include "connection_pool.h"

#include <poll.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

#include "quorvelmar/json.h"
#include "quorvelmar/time_format.h"

namespace qv {

namespace {

// Type OIDs of pg_type that results are converted from and parameters are bound as.
constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kOid = 26,
              kFloat4 = 700, kFloat8 = 701, kBoolArray = 1000, kInt2Array = 1005, kInt4Array = 1007,
              kTextArray = 1009, kVarcharArray = 1015, kInt8Array = 1016, kFloat4Array = 1021,
              kFloat8Array = 1022, kTimestamp = 1114, kTimestampArray = 1115, kTimestamptz = 1184,
              kTimestamptzArray = 1185, kNumericArray = 1231, kNumeric = 1700;

std::string trimmed_error(const char* msg) {
    std::string s = msg ? msg : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s.empty() ? "unknown database error" : s;
}

[[noreturn]] void throw_conn_error(PGconn* c) { throw DatabaseError(trimmed_error(PQerrorMessage(c))); }

// ---- reading result texts -------------------------------------------------------------------

bool read_digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
}

// "YYYY-MM-DD HH:MM:SS[.ffffff]" (DateStyle ISO) as micros of the civil fields, and the position
// after it. Years beyond four digits and BC dates are not read.
bool read_civil(std::string_view s, std::int64_t& micros, std::size_t& pos) {
    CivilTime c;
    pos = 0;
    if (!read_digits(s, pos, 4, c.year) || pos >= s.size() || s[pos++] != '-') return false;
    if (!read_digits(s, pos, 2, c.month) || pos >= s.size() || s[pos++] != '-') return false;
    if (!read_digits(s, pos, 2, c.day) || pos >= s.size() || (s[pos] != ' ' && s[pos] != 'T')) return false;
    ++pos;
    if (!read_digits(s, pos, 2, c.hour) || pos >= s.size() || s[pos++] != ':') return false;
    if (!read_digits(s, pos, 2, c.minute) || pos >= s.size() || s[pos++] != ':') return false;
    if (!read_digits(s, pos, 2, c.second)) return false;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int digits = 0, frac = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (digits < 6) frac = frac * 10 + (s[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) return false;
        for (int d = digits; d < 6; ++d) frac *= 10;
        c.micros = frac;
    }
    micros = micros_from_civil(c);
    return true;
}

std::optional<Value> read_timestamp(std::string_view s) {
    std::int64_t micros = 0;
    std::size_t pos = 0;
    if (!read_civil(s, micros, pos) || pos != s.size()) return std::nullopt;
    return Value(LocalTime{micros});
}

// The zone suffix is "+HH", "+HH:MM" or "+HH:MM:SS" (or "-").
std::optional<Value> read_timestamptz(std::string_view s) {
    std::int64_t micros = 0;
    std::size_t pos = 0;
    if (!read_civil(s, micros, pos) || pos >= s.size()) return std::nullopt;
    char sign = s[pos++];
    if (sign != '+' && sign != '-') return std::nullopt;
    int hh = 0, mm = 0, ss = 0;
    if (!read_digits(s, pos, 2, hh)) return std::nullopt;
    if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!read_digits(s, pos, 2, mm)) return std::nullopt;
        if (pos < s.size() && s[pos] == ':') {
            ++pos;
            if (!read_digits(s, pos, 2, ss)) return std::nullopt;
        }
    }
    if (pos != s.size()) return std::nullopt;
    std::int64_t offset = (static_cast<std::int64_t>(hh) * 3600 + std::int64_t{mm} * 60 + ss) * 1'000'000;
    return Value(Instant{sign == '+' ? micros - offset : micros + offset});
}

Oid element_type(Oid array_type) {
    switch (array_type) {
        case kBoolArray: return kBool;
        case kInt2Array: return kInt2;
        case kInt4Array: return kInt4;
        case kInt8Array: return kInt8;
        case kFloat4Array: return kFloat4;
        case kFloat8Array: return kFloat8;
        case kNumericArray: return kNumeric;
        case kTimestampArray: return kTimestamp;
        case kTimestamptzArray: return kTimestamptz;
        case kTextArray:
        case kVarcharArray: return kText;
        default: return 0;
    }
}

bool is_array_type(Oid t) { return element_type(t) != 0; }

Value convert_text(std::string_view s, Oid type);

// Array output: "{a,\"b c\",NULL,{x,y}}", optionally led by dimension bounds "[0:1]=".
class ArrayReader {
public:
    ArrayReader(std::string_view s, Oid elem) : s_(s), elem_(elem) {}

    std::optional<List> read() {
        if (!s_.empty() && s_[0] == '[') {
            std::size_t eq = s_.find('=');
            if (eq == std::string_view::npos) return std::nullopt;
            pos_ = eq + 1;
        }
        List out;
        if (!read_list(out) || pos_ != s_.size()) return std::nullopt;
        return out;
    }

private:
    bool read_list(List& out) {
        if (pos_ >= s_.size() || s_[pos_] != '{') return false;
        ++pos_;
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return true;
        }
        while (pos_ < s_.size()) {
            if (s_[pos_] == '{') {
                List inner;
                if (!read_list(inner)) return false;
                out.emplace_back(std::move(inner));
            } else if (s_[pos_] == '"') {
                ++pos_;
                std::string item;
                while (pos_ < s_.size() && s_[pos_] != '"') {
                    if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) ++pos_;
                    item.push_back(s_[pos_++]);
                }
                if (pos_ >= s_.size()) return false;
                ++pos_;
                out.push_back(convert_text(item, elem_));
            } else {
                std::size_t start = pos_;
                while (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != '}') ++pos_;
                std::string_view item = s_.substr(start, pos_ - start);
                if (item == "NULL") out.emplace_back(nullptr);
                else out.push_back(convert_text(item, elem_));
            }
            if (pos_ >= s_.size()) return false;
            if (s_[pos_] == '}') {
                ++pos_;
                return true;
            }
            if (s_[pos_] != ',') return false;
            ++pos_;
        }
        return false;
    }

    std::string_view s_;
    Oid elem_;
    std::size_t pos_ = 0;
};

Value convert_text(std::string_view s, Oid type) {
    switch (type) {
        case kBool: return Value(s == "t" || s == "true");
        case kInt2:
        case kInt4:
        case kInt8:
        case kOid: {
            std::string tmp(s);
            char* end = nullptr;
            long long v = std::strtoll(tmp.c_str(), &end, 10);
            if (end && *end == '\0' && !tmp.empty()) return Value(v);
            return Value(std::move(tmp));
        }
        case kFloat4:
        case kFloat8:
        case kNumeric: {
            std::string tmp(s);
            char* end = nullptr;
            double v = std::strtod(tmp.c_str(), &end);
            if (end && *end == '\0' && !tmp.empty()) return Value(v);
            return Value(std::move(tmp));
        }
        case kTimestamp:
            if (auto v = read_timestamp(s)) return *v;
            return Value(s);
        case kTimestamptz:
            if (auto v = read_timestamptz(s)) return *v;
            return Value(s);
        default:
            if (is_array_type(type)) {
                if (auto l = ArrayReader(s, element_type(type)).read()) return Value(std::move(*l));
            }
            // text, varchar, name, json, jsonb and everything else: the server's text
            return Value(s);
    }
}

// ---- binding parameters ---------------------------------------------------------------------

// Integers bind as int4 when they fit (as a literal would), else int8. Texts, maps and nulls are
// left untyped so that the server reads them as the type of their place (a json column, an
// integer column fed from a numeric text).
Oid param_type(const Value& v) {
    if (v.is_bool()) return kBool;
    if (v.is_int()) return (v.as_int() >= INT_MIN && v.as_int() <= INT_MAX) ? kInt4 : kInt8;
    if (v.is_real()) return kFloat8;
    if (v.is_instant()) return kTimestamptz;
    if (v.is_local_time()) return kTimestamp;
    if (v.is_list()) return kTextArray;
    return 0;
}

void append_array_element(std::string& out, const Value& v) {
    if (v.is_null()) {
        out += "NULL";
        return;
    }
    if (v.is_list()) {
        out += text_array_literal(v.as_list());
        return;
    }
    std::string text = *sql_text(v);
    out.push_back('"');
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

struct BoundParams {
    std::vector<std::optional<std::string>> texts;
    std::vector<const char*> values;
    std::vector<Oid> types;

    explicit BoundParams(const Params& params) {
        texts.reserve(params.size());
        for (const Value& v : params) {
            texts.push_back(sql_text(v));
            types.push_back(param_type(v));
        }
        for (const auto& t : texts) values.push_back(t ? t->c_str() : nullptr);
    }
};

// ---- connecting -------------------------------------------------------------------------------

// The IANA name (or POSIX rule) of the process's local time zone, empty when it cannot be told.
// Sessions use it so that database-filled local times (LOCALTIMESTAMP defaults, DATE_TRUNC of
// instants) agree with the program's own local clock.
std::string process_time_zone() {
    if (const char* tz = std::getenv("TZ")) {
        std::string_view z(tz);
        if (z.empty()) return "UTC";
        if (z[0] == ':') z.remove_prefix(1);
        auto at = z.find("zoneinfo/");
        if (at != std::string_view::npos) z.remove_prefix(at + 9);
        if (!z.empty() && z[0] != '/') return std::string(z);
        return "";
    }
    char buf[4096];
    ssize_t n = ::readlink("/etc/localtime", buf, sizeof buf - 1);
    if (n > 0) {
        std::string_view link(buf, static_cast<std::size_t>(n));
        auto at = link.find("zoneinfo/");
        if (at != std::string_view::npos) return std::string(link.substr(at + 9));
    }
    std::ifstream f("/etc/timezone");
    std::string name;
    if (f && std::getline(f, name) && !name.empty()) return name;
    return "";
}


}  // namespace

// ---- values -------------------------------------------------------------------------------------

std::optional<std::string> sql_text(const Value& v) {
    if (v.is_null()) return std::nullopt;
    if (v.is_bool()) return std::string(v.as_bool() ? "true" : "false");
    if (v.is_int()) return std::to_string(v.as_int());
    if (v.is_real()) return format_real(v.as_real());
    if (v.is_text()) return v.as_text();
    if (v.is_instant()) return format_iso_utc(v.as_instant());
    if (v.is_local_time()) return format_iso_local(v.as_local_time());
    if (v.is_list()) return text_array_literal(v.as_list());
    return to_json_text(to_json(v));
}

std::string text_array_literal(const List& items) {
    std::string out = "{";
    bool first = true;
    for (const Value& item : items) {
        if (!first) out.push_back(',');
        first = false;
        append_array_element(out, item);
    }
    out.push_back('}');
    return out;
}

Rows rows_from_result(const PGresult* res) {
    const int nrows = PQntuples(res);
    const int ncols = PQnfields(res);
    std::vector<std::string> names;
    std::vector<Oid> types;
    for (int j = 0; j < ncols; ++j) {
        names.emplace_back(PQfname(res, j));
        types.push_back(PQftype(res, j));
    }
    Rows rows;
    rows.reserve(static_cast<std::size_t>(nrows));
    for (int i = 0; i < nrows; ++i) {
        Map row;
        row.reserve(static_cast<std::size_t>(ncols));
        for (int j = 0; j < ncols; ++j) {
            Value v;
            if (!PQgetisnull(res, i, j))
                v = convert_text(std::string_view(PQgetvalue(res, i, j), static_cast<std::size_t>(PQgetlength(res, i, j))),
                                 types[static_cast<std::size_t>(j)]);
            // Duplicate labels keep the last value, as a name-keyed row can hold only one.
            row.set(names[static_cast<std::size_t>(j)], std::move(v));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// ---- PgConnection -----------------------------------------------------------------------------

PgResultPtr PgConnection::exec_plain(const char* sql) {
    PgResultPtr res(PQexec(conn_.get(), sql));
    if (!res) throw_conn_error(conn_.get());
    auto st = PQresultStatus(res.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw DatabaseError(trimmed_error(PQresultErrorMessage(res.get())));
    return res;
}

bool PgConnection::in_transaction() const {
    return conn_ && PQtransactionStatus(conn_.get()) != PQTRANS_IDLE;
}

void PgConnection::begin() {
    if (!conn_) throw DatabaseError("connection is closed");
    if (PQtransactionStatus(conn_.get()) == PQTRANS_IDLE) exec_plain("BEGIN");
}

PgResultPtr PgConnection::run(const std::string& sql, const Params& params) {
    begin();
    BoundParams bound(params);
    PgResultPtr res(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(params.size()),
                                 bound.types.data(), bound.values.data(), nullptr, nullptr, 0));
    if (!res) throw_conn_error(conn_.get());
    auto st = PQresultStatus(res.get());
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return res;
    if (st == PGRES_COPY_IN) {
        // A COPY FROM STDIN sent as a plain statement: end it so the connection stays usable.
        PQputCopyEnd(conn_.get(), "COPY FROM STDIN is not supported through query/execute");
        while (PgResultPtr r{PQgetResult(conn_.get())}) {
        }
        throw DatabaseError("COPY FROM STDIN is not supported through query/execute");
    }
    if (st == PGRES_COPY_OUT) {
        char* buf = nullptr;
        while (PQgetCopyData(conn_.get(), &buf, 0) > 0) PQfreemem(buf);
        while (PgResultPtr r{PQgetResult(conn_.get())}) {
        }
        throw DatabaseError("COPY TO STDOUT is not supported through query/execute");
    }
    throw DatabaseError(trimmed_error(PQresultErrorMessage(res.get())));
}

Rows PgConnection::query(const std::string& sql, const Params& params) {
    PgResultPtr res = run(sql, params);
    return rows_from_result(res.get());
}

long PgConnection::execute(const std::string& sql, const Params& params) {
    PgResultPtr res = run(sql, params);
    const char* n = PQcmdTuples(res.get());
    return (n && *n) ? std::atol(n) : 0;
}

void PgConnection::commit() {
    if (!conn_) throw DatabaseError("connection is closed");
    auto st = PQtransactionStatus(conn_.get());
    if (st == PQTRANS_IDLE) return;
    if (st == PQTRANS_INERROR) {
        // COMMIT of an aborted transaction only rolls back; say so instead of reporting success.
        exec_plain("ROLLBACK");
        throw DatabaseError("transaction was aborted by an earlier error and has been rolled back");
    }
    exec_plain("COMMIT");
}

void PgConnection::rollback() {
    if (!conn_) throw DatabaseError("connection is closed");
    if (PQtransactionStatus(conn_.get()) == PQTRANS_IDLE) return;
    exec_plain("ROLLBACK");
}

bool PgConnection::usable() {
    if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK) return false;
    pollfd p{PQsocket(conn_.get()), POLLIN, 0};
    if (p.fd < 0) return false;
    if (::poll(&p, 1, 0) > 0) {
        // An idle connection gets input only when the server has something to say on its own:
        // a termination notice or end of file.
        if (PQconsumeInput(conn_.get()) == 0) return false;
        while (PGnotify* n = PQnotifies(conn_.get())) PQfreemem(n);
    }
    return PQstatus(conn_.get()) == CONNECTION_OK && PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
}

// ---- ConnectionPool ---------------------------------------------------------------------------

ConnectionPool::ConnectionPool(ConnectionSettings settings, std::size_t min_size, std::size_t max_size)
    : settings_(std::move(settings)), max_size_(max_size) {
    for (std::size_t i = 0; i < min_size; ++i) idle_.push_back(open());
}

ConnectionPool::~ConnectionPool() { close_all(); }

PgConnPtr ConnectionPool::open() const {
    const std::string timeout = std::to_string(settings_.connect_timeout_seconds);
    const char* keys[] = {"host", "port", "dbname", "user", "password", "connect_timeout", "client_encoding",
                          "options", "application_name", nullptr};
    const char* vals[] = {settings_.host.c_str(),
                          settings_.port.c_str(),
                          settings_.dbname.c_str(),
                          settings_.user.c_str(),
                          settings_.password.c_str(),
                          timeout.c_str(),
                          "UTF8",
                          "-c DateStyle=ISO -c IntervalStyle=postgres -c extra_float_digits=3",
                          "quorvelmar",
                          nullptr};
    PgConnPtr c(PQconnectdbParams(keys, vals, 0));
    if (!c) throw DatabaseError("out of memory opening a database connection");
    if (PQstatus(c.get()) != CONNECTION_OK) throw_conn_error(c.get());
    // Server notices ("... does not exist, skipping") are not errors; keep them off stderr.
    PQsetNoticeProcessor(c.get(), [](void*, const char*) {}, nullptr);
    const std::string zone = process_time_zone();
    if (!zone.empty()) {
        // A zone the server does not know leaves its own default in place.
        const char* v[] = {zone.c_str()};
        PgResultPtr r(PQexecParams(c.get(), "SELECT set_config('TimeZone', $1, false)", 1, nullptr, v, nullptr, nullptr, 0));
    }
    if (PQstatus(c.get()) != CONNECTION_OK) throw_conn_error(c.get());
    return c;
}

std::unique_ptr<Connection> ConnectionPool::borrow() {
    PgConnPtr conn;
    {
        std::unique_lock lock(pool_lock_);
        returned_.wait(lock, [&] { return closed_ || lent_ < max_size_; });
        if (closed_) throw DatabaseError("connection pool is closed");
        ++lent_;
        if (!idle_.empty()) {
            conn = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    try {
        auto pg = std::make_unique<PgConnection>(std::move(conn));
        if (!pg->usable()) {
            // Never opened yet, or its server link was lost (a server restart): open a fresh one.
            pg->release().reset();
            pg = std::make_unique<PgConnection>(open());
        }
        return pg;
    } catch (...) {
        std::lock_guard lock(pool_lock_);
        --lent_;
        returned_.notify_one();
        throw;
    }
}

void ConnectionPool::give_back(std::unique_ptr<Connection> conn) noexcept {
    PgConnPtr raw;
    if (auto* pg = dynamic_cast<PgConnection*>(conn.get())) {
        bool keep = PQstatus(pg->raw()) == CONNECTION_OK;
        if (keep && pg->in_transaction()) {
            try {
                pg->rollback();
            } catch (...) {
                keep = false;
            }
        }
        if (keep && PQstatus(pg->raw()) == CONNECTION_OK && !pg->in_transaction()) raw = pg->release();
    }
    conn.reset();
    PgConnPtr discard;
    {
        std::lock_guard lock(pool_lock_);
        if (lent_ > 0) --lent_;
        if (raw && !closed_) idle_.push_back(std::move(raw));
        else discard = std::move(raw);
        returned_.notify_one();
    }
}

std::size_t ConnectionPool::idle_count() const {
    std::lock_guard lock(pool_lock_);
    return idle_.size();
}

bool ConnectionPool::close_all() noexcept {
    std::vector<PgConnPtr> closing;
    {
        std::lock_guard lock(pool_lock_);
        if (closed_) return false;
        closed_ = true;
        closing.swap(idle_);
        returned_.notify_all();
    }
    return true;
}

}  // namespace qv

/*
 * Gives a test a PostgreSQL database of its own, copied from a template, either on the shared
 * cluster named by the environment or on a cluster started for it through scripts/pg-local.
 * Queries open a new connection per call, so session settings do not carry over and no connection
 * is held between calls. The destructor drops the database or destroys the private cluster.
 * Further helpers fill in event rows and judge query plans by how many unneeded rows lie in the
 * tables they read.
 */
#include "support/test_database.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace qv::test {

namespace {

std::string env_or_throw(const char* name) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as missing.
    if (!v || !*v)
        throw std::runtime_error(std::string(name) + " is not set: run the tests through scripts/test");
    return v;
}

struct ConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;
using Result = std::unique_ptr<PGresult, ResultDeleter>;

Conn connect(const PgSettings& s, const std::string& db) {
    // Parallel arrays: a key and its value share an index, and both lists end with a null pointer.
    // The options entry silences notices, such as the one from DROP DATABASE IF EXISTS on a
    // missing database.
    const char* keys[] = {"host", "port", "dbname", "user", "password", "connect_timeout", "options", nullptr};
    const char* vals[] = {s.host.c_str(),     s.port.c_str(), db.c_str(), s.user.c_str(),
                          s.password.c_str(), "10",           "-c client_min_messages=warning", nullptr};
    Conn c(PQconnectdbParams(keys, vals, 0));
    // libpq returns a connection object even when connecting fails, and the error text is read
    // from it; the smart pointer frees it as the exception leaves.
    if (PQstatus(c.get()) != CONNECTION_OK)
        throw std::runtime_error("test connection failed: " + std::string(PQerrorMessage(c.get())));
    return c;
}

std::vector<SqlRow> run(PGconn* c, const std::string& sql) {
    // PQexec runs several statements in one string as a single transaction and returns the last
    // result. CREATE and DROP DATABASE cannot run inside a transaction block, so they need calls
    // of their own.
    Result r(PQexec(c, sql.c_str()));
    auto st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
        throw std::runtime_error("test SQL failed: " + std::string(PQresultErrorMessage(r.get())) + " in: " + sql);
    std::vector<SqlRow> rows;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        SqlRow row;
        for (int j = 0; j < PQnfields(r.get()); ++j) {
            // PQgetvalue returns an empty string for NULL, so NULL has to be detected separately.
            if (PQgetisnull(r.get(), i, j)) row.emplace_back(std::nullopt);
            else row.emplace_back(std::string(PQgetvalue(r.get(), i, j)));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string pg_local(const std::string& verb, const std::string& dir) {
    std::string cmd = std::string(QV_SOURCE_DIR) + "/scripts/pg-local " + verb + " '" + dir + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
    if (!pipe) throw std::runtime_error("cannot run pg-local");
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe.get())) out += buf;
    // release() hands the pipe over, so that the exit status can be checked here without the
    // deleter closing it a second time.
    if (::pclose(pipe.release()) != 0) throw std::runtime_error("pg-local " + verb + " failed");
    return out;
}

// Starts a cluster in a new temporary directory and reads its settings from pg-local's output.
PgSettings start_own_cluster() {
    char dir[] = "/tmp/qv-test-pg.XXXXXX";
    if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
    std::string out = pg_local("start", dir);
    std::map<std::string, std::string> vars;
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        // Splits at the first '=', so a value may itself contain that character; lines without one
        // are ignored.
        if (auto eq = line.find('='); eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
        pos = end + 1;
    }
    return PgSettings{vars["QV_PG_HOST"], vars["QV_PG_PORT"], vars["QV_PG_USER"], vars["QV_PG_PASSWORD"],
                      vars["QV_PG_TEMPLATE"], dir};
}

}  // namespace

const PgSettings& pg_settings() {
    // Read once, at the first call. Braced initialisers are evaluated from left to right, so the
    // first missing variable is the one reported.
    static const PgSettings s{env_or_throw("QV_PG_HOST"),     env_or_throw("QV_PG_PORT"),
                              env_or_throw("QV_PG_USER"),     env_or_throw("QV_PG_PASSWORD"),
                              env_or_throw("QV_PG_TEMPLATE"), env_or_throw("QV_PG_DIR")};
    return s;
}

namespace {
std::string next_database_name() {
    // The process id separates concurrent test processes and the counter separates databases
    // within one: process 4711 gets qvt_4711_0, then qvt_4711_1.
    static std::atomic<int> counter{0};
    return "qvt_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}
}  // namespace

TestDatabase::TestDatabase(Cluster cluster)
    : settings_(cluster == Cluster::own ? start_own_cluster() : pg_settings()),
      own_cluster_(cluster == Cluster::own),
      name_(next_database_name()) {
    // A database cannot be dropped from a connection to itself, and copying a template fails while
    // other sessions are connected to it, so this work is done from the postgres database.
    Conn c = connect(settings_, "postgres");
    // An earlier process with the same id may have left a database of this name.
    run(c.get(), "DROP DATABASE IF EXISTS " + name_);
    run(c.get(), "CREATE DATABASE " + name_ + " TEMPLATE " + settings_.template_db);
}

TestDatabase::~TestDatabase() {
    // An exception leaving a destructor would terminate the test process.
    try {
        if (own_cluster_) {
            pg_local("destroy", settings_.cluster_dir);
            return;
        }
        Conn c = connect(settings_, "postgres");
        // FORCE ends sessions still connected to the database, which would otherwise make the drop
        // fail.
        run(c.get(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (...) {
        // The cluster is thrown away at the end of the run anyway.
    }
}

Json TestDatabase::database_section() const {
    const PgSettings& s = settings_;
    return Json{{"host", s.host}, {"port", s.port}, {"database", name_}, {"user", s.user}, {"password", s.password}};
}

Json TestDatabase::config() const { return Json{{"database", database_section()}}; }

std::vector<SqlRow> TestDatabase::query(const std::string& sql) const {
    Conn c = connect(settings_, name_);
    return run(c.get(), sql);
}

std::optional<std::string> TestDatabase::scalar(const std::string& sql) const {
    auto rows = query(sql);
    // A query without rows and a single SQL NULL both come back as nullopt.
    if (rows.empty() || rows[0].empty()) return std::nullopt;
    return rows[0][0];
}

long TestDatabase::count(const std::string& table) const {
    return std::stol(scalar("SELECT count(*) FROM " + table).value_or("0"));
}

long TestDatabase::rows_seq_scanned_unwanted(const std::string& plan, const std::string& wanted) const {
    static const std::regex seq_scan(R"(Seq Scan on (\w+))");
    long rows = 0;
    // Works on the text of a plan and adds up per scan, so a table scanned twice counts twice:
    // 1000 rows of which 10 are wanted give 990 + 990 = 1980. An empty `wanted` counts the whole
    // table. Rows for which the condition is NULL are not counted, as NOT NULL is still NULL.
    for (auto it = std::sregex_iterator(plan.begin(), plan.end(), seq_scan); it != std::sregex_iterator(); ++it) {
        const std::string table = (*it)[1].str();
        rows += wanted.empty() ? count(table)
                               : std::stol(scalar("SELECT count(*) FROM " + table + " WHERE NOT (" + wanted + ")").value_or("0"));
    }
    return rows;
}

long TestDatabase::rows_unwanted_in_read_tables(const std::string& plan, const std::string& wanted) const {
    // Bitmap Index Scan lines do not match: they name an index, while the table appears in the
    // Bitmap Heap Scan line above them.
    static const std::regex scan(R"((?:Seq Scan|Bitmap Heap Scan|Index (?:Only )?Scan(?: Backward)? using \w+) on (\w+))");
    // The set counts a table once however often the plan reads it. Unlike in the method above,
    // `wanted` must not be empty here, since NOT () is not valid SQL.
    std::set<std::string> tables;
    for (auto it = std::sregex_iterator(plan.begin(), plan.end(), scan); it != std::sregex_iterator(); ++it)
        tables.insert((*it)[1].str());
    long rows = 0;
    for (const std::string& table : tables)
        rows += std::stol(scalar("SELECT count(*) FROM " + table + " WHERE NOT (" + wanted + ")").value_or("0"));
    return rows;
}

// Fills the last `days` UTC days, today included, with three kinds of events relative to now: 'o'
// up to 130 minutes ago, 'b' from 110 to 70 minutes ago, and 'r' in the last 50 minutes. The gaps
// between them stay empty, so a window boundary placed there has no event close to it.
void TestDatabase::fill_events_around_windows(int days, long per_day) const {
    const std::string full = std::to_string(per_day);
    // At least one row remains for small inputs: 5000 per day gives 100 and 50, while 10 per day
    // gives 1 and 1.
    const std::string few = std::to_string(std::max(1L, per_day / 50));
    const std::string fewer = std::to_string(std::max(1L, per_day / 100));
    // Ranges are clipped to their day, and empty ones drop out through lo < hi. Part 'b' gets the
    // full count on a day that began less than 130 minutes ago: at 01:30 UTC it spans 23:40 to
    // 00:20, so yesterday's piece gets the small count and today's the full one. Adding 0.5 to i
    // centres the events in equal steps: 50 events over 50 minutes start 30 seconds in. The ids
    // combine kind, day and index, which keeps them distinct.
    query(
        "SET synchronous_commit = on; "
        "INSERT INTO velmar_events (unique_id, time_created, event_id, source_system, username, object_name, raw_event_data) "
        "WITH c AS (SELECT now() AS t0, date_trunc('day', now() AT TIME ZONE 'UTC') AT TIME ZONE 'UTC' AS m), "
        // each UTC day, and each kind's time range within it
        "day AS (SELECT d, c.t0, m - d * interval '1 day' AS lo, m - (d - 1) * interval '1 day' AS hi "
        "        FROM c, generate_series(0, " + std::to_string(days - 1) + ") d), "
        "part AS (SELECT d, kind, greatest(day.lo, k.lo) AS lo, least(day.hi, k.hi) AS hi, day.lo AS day_lo, t0 FROM day "
        "         CROSS JOIN LATERAL (VALUES ('o', day.lo, t0 - interval '130 minutes'), "
        "                                    ('b', t0 - interval '110 minutes', t0 - interval '70 minutes'), "
        "                                    ('r', t0 - interval '50 minutes', t0)) k(kind, lo, hi)), "
        "kinds AS (SELECT p.*, CASE kind WHEN 'o' THEN " + full + " WHEN 'r' THEN " + fewer + " "
        "          ELSE CASE WHEN p.day_lo < p.t0 - interval '130 minutes' THEN " + few + " ELSE " + full + " END END AS n "
        "          FROM part p WHERE lo < hi) "
        "SELECT kind || '_' || d || '_' || i, lo + ((i + 0.5) / n)::float8 * (hi - lo), 4663, 'filer-' || lpad((i % 20)::text, 2, '0'), "
        "       'user' || (i % 150), '(vol1);/dept/f' || i || '.docx', '{}' "
        "FROM kinds CROSS JOIN LATERAL generate_series(0, n - 1) i ORDER BY 2");
}

void TestDatabase::stop_server() const {
    // The shared cluster serves other tests too, so stopping it is refused.
    if (!own_cluster_) throw std::logic_error("stop_server needs a TestDatabase on a cluster of its own");
    pg_local("stop-server", settings_.cluster_dir);
}

void TestDatabase::start_server() const {
    // Since query() connects anew, it works again on the same object once the server is back.
    if (!own_cluster_) throw std::logic_error("start_server needs a TestDatabase on a cluster of its own");
    pg_local("start-server", settings_.cluster_dir);
}

}  // namespace qv::test

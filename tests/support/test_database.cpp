#include "support/test_database.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace qv::test {

namespace {

std::string env_or_throw(const char* name) {
    const char* v = std::getenv(name);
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

Conn connect(const std::string& db) {
    const PgSettings& s = pg_settings();
    const char* keys[] = {"host", "port", "dbname", "user", "password", "connect_timeout", nullptr};
    const char* vals[] = {s.host.c_str(), s.port.c_str(), db.c_str(), s.user.c_str(), s.password.c_str(), "10", nullptr};
    Conn c(PQconnectdbParams(keys, vals, 0));
    if (PQstatus(c.get()) != CONNECTION_OK)
        throw std::runtime_error("test connection failed: " + std::string(PQerrorMessage(c.get())));
    return c;
}

std::vector<SqlRow> run(PGconn* c, const std::string& sql) {
    Result r(PQexec(c, sql.c_str()));
    auto st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
        throw std::runtime_error("test SQL failed: " + std::string(PQresultErrorMessage(r.get())) + " in: " + sql);
    std::vector<SqlRow> rows;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        SqlRow row;
        for (int j = 0; j < PQnfields(r.get()); ++j) {
            if (PQgetisnull(r.get(), i, j)) row.emplace_back(std::nullopt);
            else row.emplace_back(std::string(PQgetvalue(r.get(), i, j)));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

void pg_local(const std::string& verb) {
    std::string cmd = std::string(QV_SOURCE_DIR) + "/scripts/pg-local " + verb + " '" + pg_settings().cluster_dir + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("pg-local " + verb + " failed");
}

}  // namespace

const PgSettings& pg_settings() {
    static const PgSettings s{env_or_throw("QV_PG_HOST"),     env_or_throw("QV_PG_PORT"),
                              env_or_throw("QV_PG_USER"),     env_or_throw("QV_PG_PASSWORD"),
                              env_or_throw("QV_PG_TEMPLATE"), env_or_throw("QV_PG_DIR")};
    return s;
}

TestDatabase::TestDatabase() {
    static std::atomic<int> counter{0};
    name_ = "qvt_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    Conn c = connect("postgres");
    run(c.get(), "DROP DATABASE IF EXISTS " + name_);
    run(c.get(), "CREATE DATABASE " + name_ + " TEMPLATE " + pg_settings().template_db);
}

TestDatabase::~TestDatabase() {
    try {
        Conn c = connect("postgres");
        run(c.get(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (...) {
        // The cluster is thrown away at the end of the run anyway.
    }
}

Json TestDatabase::database_section() const {
    const PgSettings& s = pg_settings();
    return Json{{"host", s.host}, {"port", s.port}, {"database", name_}, {"user", s.user}, {"password", s.password}};
}

Json TestDatabase::config() const { return Json{{"database", database_section()}}; }

std::vector<SqlRow> TestDatabase::query(const std::string& sql) const {
    Conn c = connect(name_);
    return run(c.get(), sql);
}

std::optional<std::string> TestDatabase::scalar(const std::string& sql) const {
    auto rows = query(sql);
    if (rows.empty() || rows[0].empty()) return std::nullopt;
    return rows[0][0];
}

long TestDatabase::count(const std::string& table) const {
    return std::stol(scalar("SELECT count(*) FROM " + table).value_or("0"));
}

void stop_server() { pg_local("stop-server"); }
void start_server() { pg_local("start-server"); }

}  // namespace qv::test

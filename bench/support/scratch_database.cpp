/*
 * Wraps blocking libpq calls to clone a database, fill it and read it back. The environment gives
 * the settings, pg_connect opens a connection from them, and statements and COPY transfers run on
 * it. COPY bypasses exec, which rejects the COPY statuses, and keeps one order: start, move the
 * data, end, then read the final result, which tells whether the server completed it.
 * ScratchDatabase creates and drops its database through short-lived connections to "postgres",
 * since a database cannot be dropped from a connection to itself.
 */
#include "support/scratch_database.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qv::bench {

namespace {

// An empty variable counts as unset, so a blank host or port fails here instead of falling back to
// libpq's default.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) throw std::runtime_error(std::string(name) + " is not set: run eval \"$(scripts/pg-local start DIR)\" first");
    return v;
}

}  // namespace

Server Server::from_environment() {
    // The order must match the fields of Server: all are strings, so a swapped pair would still
    // compile. The first one missing is the one named.
    return Server{env("QV_PG_HOST"), env("QV_PG_PORT"), env("QV_PG_USER"), env("QV_PG_PASSWORD"), env("QV_PG_TEMPLATE")};
}

PgConn pg_connect(const Server& s, const std::string& db) {
    // The arrays pair up by index, and the null key ends the list. The final 0 makes libpq take
    // `db` as a plain name, not as a connection string.
    const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
    const char* vals[] = {s.host.c_str(), s.port.c_str(), db.c_str(), s.user.c_str(), s.password.c_str(), nullptr};
    PgConn c(PQconnectdbParams(keys, vals, 0));
    if (PQstatus(c.get()) != CONNECTION_OK) throw std::runtime_error(std::string("connect: ") + PQerrorMessage(c.get()));
    return c;
}

PgResult exec(PGconn* c, const std::string& sql) {
    PgResult r(PQexec(c, sql.c_str()));
    auto st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
        throw std::runtime_error(std::string("SQL failed: ") + PQresultErrorMessage(r.get()) + " in: " + sql.substr(0, 200));
    return r;
}

std::string scalar(PGconn* c, const std::string& sql) {
    PgResult r = exec(c, sql);
    return PQntuples(r.get()) ? PQgetvalue(r.get(), 0, 0) : "";
}

ScratchDatabase::ScratchDatabase(const Server& s, std::string name) : server_(s), name_(std::move(name)) {
    PgConn admin = pg_connect(s, "postgres");
    // The name goes in unquoted, so it must be a plain lower-case identifier: the server folds
    // Run1 to run1, while connect() asks for Run1 exactly. DROP and CREATE are separate calls
    // because neither may run in the implicit transaction that one string holding both would form.
    exec(admin.get(), "DROP DATABASE IF EXISTS " + name_);
    exec(admin.get(), "CREATE DATABASE " + name_ + " TEMPLATE " + s.template_db);
}

ScratchDatabase::~ScratchDatabase() {
    try {
        PgConn admin = pg_connect(server_, "postgres");
        // FORCE fails for a role that may not end the autovacuum worker which a bulk load starts
        // there; a plain drop stops that worker itself.
        if (PgResult r(PQexec(admin.get(), ("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)").c_str()));
            PQresultStatus(r.get()) != PGRES_COMMAND_OK)
            exec(admin.get(), "DROP DATABASE IF EXISTS " + name_);
    } catch (...) {
        // A database left behind goes with the throwaway cluster.
    }
}

Json ScratchDatabase::section() const {
    return {{"host", server_.host}, {"port", server_.port}, {"database", name_}, {"user", server_.user},
            {"password", server_.password}};
}

std::string copy_out(PGconn* c, const std::string& sql) {
    PgResult r(PQexec(c, sql.c_str()));
    if (PQresultStatus(r.get()) != PGRES_COPY_OUT) throw std::runtime_error(std::string("COPY TO: ") + PQerrorMessage(c));
    std::string out;
    char* line = nullptr;
    int n;
    // A positive n is the length of one row in a buffer that libpq allocated. Zero or less ends
    // the loop on success and failure alike, so the result read afterwards decides.
    while ((n = PQgetCopyData(c, &line, 0)) > 0) {
        out.append(line, static_cast<std::size_t>(n));
        PQfreemem(line);
    }
    PgResult end(PQgetResult(c));
    if (PQresultStatus(end.get()) != PGRES_COMMAND_OK) throw std::runtime_error(std::string("COPY TO: ") + PQerrorMessage(c));
    return out;
}

void copy_in(PGconn* c, const std::string& sql, const std::string& data) {
    PgResult r(PQexec(c, sql.c_str()));
    if (PQresultStatus(r.get()) != PGRES_COPY_IN) throw std::runtime_error(std::string("COPY FROM: ") + PQerrorMessage(c));
    constexpr std::size_t kChunk = 1 << 20;
    // Chunks need not end at a row boundary: 2.5 MiB goes as 1, 1 and 0.5 MiB. Empty data sends no
    // chunk, and the COPY ends without rows.
    for (std::size_t pos = 0; pos < data.size(); pos += kChunk) {
        std::size_t n = std::min(kChunk, data.size() - pos);
        if (PQputCopyData(c, data.data() + pos, static_cast<int>(n)) != 1)
            throw std::runtime_error(std::string("COPY FROM: ") + PQerrorMessage(c));
    }
    if (PQputCopyEnd(c, nullptr) != 1) throw std::runtime_error(std::string("COPY FROM: ") + PQerrorMessage(c));
    PgResult end(PQgetResult(c));
    if (PQresultStatus(end.get()) != PGRES_COMMAND_OK) throw std::runtime_error(std::string("COPY FROM: ") + PQerrorMessage(c));
}

void copy_out_to_file(PGconn* c, const std::string& sql, const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!out) throw std::runtime_error("cannot write " + path);
    PgResult r(PQexec(c, sql.c_str()));
    if (PQresultStatus(r.get()) != PGRES_COPY_OUT) throw std::runtime_error(std::string("COPY TO: ") + PQerrorMessage(c));
    char* line = nullptr;
    int n;
    while ((n = PQgetCopyData(c, &line, 0)) > 0) {
        const bool written = std::fwrite(line, 1, static_cast<std::size_t>(n), out.get()) == static_cast<std::size_t>(n);
        PQfreemem(line);
        if (!written) throw std::runtime_error("cannot write " + path);
    }
    PgResult end(PQgetResult(c));
    if (PQresultStatus(end.get()) != PGRES_COMMAND_OK) throw std::runtime_error(std::string("COPY TO: ") + PQerrorMessage(c));
    // fwrite may have only filled the buffer, and unique_ptr discards what fclose returns, so
    // without this flush a disk that fills at the last bytes would go unnoticed.
    if (std::fflush(out.get()) != 0) throw std::runtime_error("cannot write " + path);
}

void copy_in_from_file(PGconn* c, const std::string& sql, const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!in) throw std::runtime_error("cannot read " + path);
    PgResult r(PQexec(c, sql.c_str()));
    if (PQresultStatus(r.get()) != PGRES_COPY_IN) throw std::runtime_error(std::string("COPY FROM: ") + PQerrorMessage(c));
    std::vector<char> chunk(1 << 20);
    std::size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), in.get())) > 0)
        if (PQputCopyData(c, chunk.data(), static_cast<int>(n)) != 1)
            throw std::runtime_error(std::string("COPY FROM: ") + PQerrorMessage(c));
    // fread returns 0 at the end of the file and on an error. The check comes before PQputCopyEnd,
    // so a partly read file is not completed as if whole.
    if (std::ferror(in.get())) throw std::runtime_error("cannot read " + path);
    if (PQputCopyEnd(c, nullptr) != 1) throw std::runtime_error(std::string("COPY FROM: ") + PQerrorMessage(c));
    PgResult end(PQgetResult(c));
    if (PQresultStatus(end.get()) != PGRES_COMMAND_OK) throw std::runtime_error(std::string("COPY FROM: ") + PQerrorMessage(c));
}

// The aggregate returns one row even when no column matches, so row 0 can be read; its NULL then
// comes out as "".
std::string event_columns(PGconn* c) {
    PgResult cols = exec(c,
                         "SELECT string_agg(quote_ident(column_name), ', ' ORDER BY ordinal_position) FROM "
                         "information_schema.columns WHERE table_name = 'velmar_events' AND column_name <> 'id'");
    return PQgetvalue(cols.get(), 0, 0);
}

}  // namespace qv::bench

#pragma once
// libpq plumbing of the benchmarks that run the collector: the throwaway cluster's settings from
// the environment (as scripts/pg-local prints them), connections, statements that throw on
// failure, and a database cloned from the schema template for the length of a run.

#include <libpq-fe.h>

#include <memory>
#include <string>

#include "quorvelmar/json.h"

namespace qv::bench {

struct PgDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
    void operator()(PGresult* r) const { PQclear(r); }
};
using PgConn = std::unique_ptr<PGconn, PgDeleter>;
using PgResult = std::unique_ptr<PGresult, PgDeleter>;

struct Server {
    std::string host, port, user, password, template_db;
    // QV_PG_HOST, QV_PG_PORT, QV_PG_USER, QV_PG_PASSWORD, QV_PG_TEMPLATE; throws naming a missing one.
    static Server from_environment();
};

PgConn pg_connect(const Server& s, const std::string& db);
// Throws with the server's message unless the statement succeeds.
PgResult exec(PGconn* c, const std::string& sql);
// The first column of the first row; "" when there is no row.
std::string scalar(PGconn* c, const std::string& sql);

// COPY ... TO STDOUT into a text; COPY ... FROM STDIN from one (text format). Throw on failure.
std::string copy_out(PGconn* c, const std::string& sql);
void copy_in(PGconn* c, const std::string& sql, const std::string& data);
// The same through a file, for data that would not fit in memory.
void copy_out_to_file(PGconn* c, const std::string& sql, const std::string& path);
void copy_in_from_file(PGconn* c, const std::string& sql, const std::string& path);
// The column list of velmar_events without id, quoted, as COPY takes it.
std::string event_columns(PGconn* c);

// Created (after dropping a leftover of the same name) from the template; dropped when it goes.
class ScratchDatabase {
public:
    ScratchDatabase(const Server& s, std::string name);
    ~ScratchDatabase();
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;

    const std::string& name() const { return name_; }
    PgConn connect() const { return pg_connect(server_, name_); }
    // The collector's "database" settings for it.
    Json section() const;

private:
    Server server_;
    std::string name_;
};

}  // namespace qv::bench

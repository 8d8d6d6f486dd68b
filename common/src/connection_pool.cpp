/*
 * Runs SQL through libpq and lends a bounded number of connections. query and execute go through
 * run, which opens a transaction when none is open; it then lasts until commit or rollback. The
 * pool counts loans in lent_ and keeps spare connections in idle_, both under pool_lock_. borrow
 * takes a place first and then tests or opens the connection outside the lock; give_back rolls
 * back unfinished work before a connection is kept for the next borrower.
 */
#include "connection_pool.h"

#include <poll.h>

#include <cstdlib>
#include <string_view>

#include "pg_values.h"

namespace qv {

// ---- PgConnection -----------------------------------------------------------------------------

PgResultPtr PgConnection::exec_plain(const char* sql) {
    // PQexec accepts several statements in one string and returns the last result, which the batch
    // insert uses for its TRUNCATE and RELEASE. No transaction is opened here, so BEGIN and COMMIT
    // can pass through.
    PgResultPtr res(PQexec(conn_.get(), sql));
    if (!res) throw_connection_error(conn_.get());
    auto st = PQresultStatus(res.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw_result_error(res.get());
    return res;
}

bool PgConnection::in_transaction() const {
    // Everything but idle counts, so an aborted transaction gives true as well; a closed
    // connection gives false.
    return conn_ && PQtransactionStatus(conn_.get()) != PQTRANS_IDLE;
}

void PgConnection::begin() {
    if (!conn_) throw DatabaseError("connection is closed");
    if (PQtransactionStatus(conn_.get()) == PQTRANS_IDLE) exec_plain("BEGIN");
}

PgResultPtr PgConnection::run(const std::string& sql, const Params& params) {
    begin();
    // bound owns the arrays libpq reads, so it must live until the call returns. Without lengths
    // and formats the parameters travel as text, and the final 0 asks for text results.
    BoundParams bound(params);
    PgResultPtr res(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(params.size()),
                                 bound.types.data(), bound.values.data(), nullptr, nullptr, 0));
    if (!res) throw_connection_error(conn_.get());
    auto st = PQresultStatus(res.get());
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return res;
    if (st == PGRES_COPY_IN) {
        // A COPY FROM STDIN sent as a plain statement: end it so the connection stays usable.
        PQputCopyEnd(conn_.get(), "COPY FROM STDIN is not supported through query/execute");
        // libpq takes no new command until PQgetResult has returned null.
        while (PgResultPtr r{PQgetResult(conn_.get())}) {
        }
        throw DatabaseError("COPY FROM STDIN is not supported through query/execute");
    }
    if (st == PGRES_COPY_OUT) {
        // The copied rows have to be read to their end and freed before the final results can be
        // fetched.
        char* buf = nullptr;
        while (PQgetCopyData(conn_.get(), &buf, 0) > 0) PQfreemem(buf);
        while (PgResultPtr r{PQgetResult(conn_.get())}) {
        }
        throw DatabaseError("COPY TO STDOUT is not supported through query/execute");
    }
    throw_result_error(res.get());
}

Rows PgConnection::query(const std::string& sql, const Params& params) {
    PgResultPtr res = run(sql, params);
    return rows_from_result(res.get());
}

long PgConnection::execute(const std::string& sql, const Params& params) {
    PgResultPtr res = run(sql, params);
    const char* n = PQcmdTuples(res.get());
    // Commands that affect no rows by nature, such as CREATE TABLE, give an empty count, which
    // reads as 0.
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
    // A zero timeout makes this a check for waiting input that never blocks the borrower.
    if (::poll(&p, 1, 0) > 0) {
        // An idle connection gets input only when the server has something to say on its own:
        // a termination notice or end of file.
        if (PQconsumeInput(conn_.get()) == 0) return false;
        while (PGnotify* n = PQnotifies(conn_.get())) PQfreemem(n);
    }
    // The status is read again because consuming the input may have revealed a closed link. A
    // connection still inside a transaction is refused too.
    return PQstatus(conn_.get()) == CONNECTION_OK && PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
}

// ---- ConnectionPool ---------------------------------------------------------------------------

ConnectionPool::ConnectionPool(ConnectionSettings settings, std::size_t min_size, std::size_t max_size)
    : settings_(std::move(settings)), max_size_(max_size) {
    // A failed open throws out of the constructor, so with min_size above 0 a pool exists only
    // once the server has accepted that many connections.
    for (std::size_t i = 0; i < min_size; ++i) idle_.push_back(open());
}

ConnectionPool::~ConnectionPool() { close_all(); }

PgConnPtr ConnectionPool::open() const {
    const std::string timeout = std::to_string(settings_.connect_timeout_seconds);
    // keys and vals are parallel and end at the null key: a new setting needs an entry at the same
    // position in both.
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
    if (PQstatus(c.get()) != CONNECTION_OK) throw_connection_error(c.get());
    // Server notices ("... does not exist, skipping") are not errors; keep them off stderr.
    PQsetNoticeProcessor(c.get(), [](void*, const char*) {}, nullptr);
    // No session time zone: local times the database fills in (the catalogue's created_at) and
    // reads back are in the server's own TimeZone for every program on every host.
    return c;
}

std::unique_ptr<Connection> ConnectionPool::borrow() {
    PgConnPtr conn;
    {
        std::unique_lock lock(pool_lock_);
        // The limit is on loans, not on idle connections: with max_size_ 2 and both lent, a third
        // caller sleeps until one comes back or the pool closes.
        returned_.wait(lock, [&] { return closed_ || lent_ < max_size_; });
        if (closed_) throw DatabaseError("connection pool is closed");
        // Counting the loan before the lock is released keeps other callers from passing max_size_
        // while this one is still opening its connection.
        ++lent_;
        if (!idle_.empty()) {
            conn = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    try {
        auto pg = std::make_unique<PgConnection>(std::move(conn));
        // When idle_ was empty, conn is null and usable() returns false, so a new connection and a
        // lost one take the same path.
        if (!pg->usable()) {
            // Never opened yet, or its server link was lost (a server restart): open a fresh one.
            pg->release().reset();
            pg = std::make_unique<PgConnection>(open());
        }
        return pg;
    } catch (...) {
        // The place taken above is returned and one waiter woken; otherwise each failed open would
        // shrink the pool for good.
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
                // Nothing may leave a noexcept function, so a connection that cannot roll back is
                // dropped instead of kept.
                keep = false;
            }
        }
        if (keep && PQstatus(pg->raw()) == CONNECTION_OK && !pg->in_transaction()) raw = pg->release();
    }
    // A connection not moved into raw is destroyed here, before the lock is taken.
    conn.reset();
    // Declared outside the locked block so that a connection returned after close_all is closed
    // once the lock is free.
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
    // Swapped out under the lock and destroyed after it, so closing does not hold up other
    // threads. Connections still lent are left alone until give_back.
    std::vector<PgConnPtr> closing;
    {
        std::lock_guard lock(pool_lock_);
        if (closed_) return false;
        closed_ = true;
        closing.swap(idle_);
        // Every waiter has to wake, since each one must see closed_ and throw.
        returned_.notify_all();
    }
    return true;
}

}  // namespace qv

#pragma once
// Internals of the database manager: the libpq connection behind qv::Connection and the pool that
// lends it. Not part of the library's public interface.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pg_result.h"
#include "quorvelmar/database.h"

namespace qv {

struct ConnectionSettings {
    std::string host, port, dbname, user, password;
    int connect_timeout_seconds = 30;
};

// One libpq connection. The first statement after a commit or rollback opens a transaction.
class PgConnection final : public Connection {
public:
    explicit PgConnection(PgConnPtr conn) : conn_(std::move(conn)) {}

    Rows query(const std::string& sql, const Params& params = {}) override;
    long execute(const std::string& sql, const Params& params = {}) override;
    void commit() override;
    void rollback() override;

    // Runs one statement with bound parameters inside the open transaction; the result is
    // COMMAND_OK or TUPLES_OK, anything else throws DatabaseError.
    PgResultPtr run(const std::string& sql, const Params& params);
    // Opens a transaction unless one is open already.
    void begin();
    // Runs plain SQL (no parameters, one or more statements) as it is, without opening a
    // transaction; the last result is COMMAND_OK or TUPLES_OK, anything else throws DatabaseError.
    PgResultPtr exec_plain(const char* sql);

    // False once the server link is known to be lost. Reading pending input (a server that shut
    // down sends a termination notice to idle clients) makes a lost link known without a round trip.
    bool usable();
    bool in_transaction() const;
    PGconn* raw() const { return conn_.get(); }
    PgConnPtr release() { return std::move(conn_); }

private:
    PgConnPtr conn_;
};

// Lends at most `max_size` connections at once and keeps between `min_size` and `max_size` open.
// Only borrow and return take the lock; connecting, probing and rolling back happen outside it.
class ConnectionPool {
public:
    // Opens `min_size` connections now; throws DatabaseError when one cannot be opened.
    ConnectionPool(ConnectionSettings settings, std::size_t min_size, std::size_t max_size);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // Waits while `max_size` connections are lent. A pooled connection whose link was lost is
    // replaced by a new one. Throws DatabaseError when the pool is closed or no connection opens.
    std::unique_ptr<Connection> borrow();
    // Rolls back an open transaction first; a connection that cannot be rolled back, or one
    // returned after close_all, is closed instead of pooled.
    void give_back(std::unique_ptr<Connection> conn) noexcept;

    std::size_t idle_count() const;
    std::size_t max_size() const { return max_size_; }
    // Closes the idle connections now and every lent one when it comes back; later borrows fail.
    // Returns false when the pool was already closed.
    bool close_all() noexcept;

private:
    PgConnPtr open() const;

    const ConnectionSettings settings_;
    const std::size_t max_size_;
    mutable std::mutex pool_lock_;
    std::condition_variable returned_;
    std::vector<PgConnPtr> idle_;
    std::size_t lent_ = 0;
    bool closed_ = false;
};

}  // namespace qv

#pragma once
// libpq handles as owning pointers, and the one way a libpq failure becomes the text of a
// DatabaseError. Internal to the database layer.

#include <libpq-fe.h>

#include <memory>
#include <string>

namespace qv {

struct PgConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnDeleter>;

struct PgResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using PgResultPtr = std::unique_ptr<PGresult, PgResultDeleter>;

// libpq's message (of a result or of a connection) without its trailing line break;
// "unknown database error" when libpq has none.
std::string pg_error_text(const char* message);

// Throw DatabaseError with the connection's or the result's message.
[[noreturn]] void throw_connection_error(const PGconn* conn);
[[noreturn]] void throw_result_error(const PGresult* result);

// The SQLSTATE of a failed result ("" when it carries none).
std::string result_sqlstate(const PGresult* result);

}  // namespace qv

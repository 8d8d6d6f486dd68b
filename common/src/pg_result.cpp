/*
 * Turns libpq failures into DatabaseError, with the message trimmed and, for results, the SQLSTATE
 * attached.
 */
#include "pg_result.h"

#include "quorvelmar/database.h"

namespace qv {

std::string pg_error_text(const char* message) {
    std::string s = message ? message : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s.empty() ? "unknown database error" : s;
}

void throw_connection_error(const PGconn* conn) { throw DatabaseError(pg_error_text(PQerrorMessage(conn))); }

void throw_result_error(const PGresult* result) {
    throw DatabaseError(pg_error_text(PQresultErrorMessage(result)), result_sqlstate(result));
}

std::string result_sqlstate(const PGresult* result) {
    // libpq returns null for a field the result lacks, and a std::string must not be built from
    // null.
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    return state ? state : "";
}

}  // namespace qv

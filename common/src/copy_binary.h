#pragma once
// COPY in PostgreSQL's binary format: the column types of a target are read once from the
// catalogue, and each value is written as its column's binary form. The server then parses no
// text: no escapes, no number or date parsing. A value that has no exact binary form for its
// column (a text in an integer column that is no integer, a type this encoder does not know)
// makes the batch go as text COPY instead, where the server decides as it always has.
// Internal to the database layer.

#include <libpq-fe.h>

#include <string>
#include <vector>

#include "quorvelmar/value.h"

namespace qv {

// The type OIDs of `columns` (names as in the table) of the table `quoted_table`, in that
// order; 0 for a column the table lacks. One catalogue query.
std::vector<Oid> column_types(PGconn* conn, const std::string& quoted_table, const std::vector<std::string>& columns);

// True when every column type has a binary form here.
bool binary_types_supported(const std::vector<Oid>& types);

// The 19-byte header and the trailer of a binary COPY stream.
void append_binary_header(std::string& out);
void append_binary_trailer(std::string& out);

// One row: the field count, then each field's length and bytes (-1 for null). False, with `out`
// restored to its size before the call, when a value has no exact binary form for its column.
bool append_binary_row(std::string& out, const std::vector<const Value*>& row, const std::vector<Oid>& types);

}  // namespace qv

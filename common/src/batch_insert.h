#pragma once
// The batch insert of records keyed by column, as two strategies inside the connection's open
// transaction:
//  - copy_batch: COPY (text format) in statements of at most kCopyRows rows under one savepoint;
//    a unique violation (a key stored earlier, or repeated within the call) undoes all of them
//    and reports a conflict, any other error throws;
//  - pipelined_batch: multi-row INSERT ... ON CONFLICT (key) DO NOTHING statements in libpq's
//    pipeline mode, the fallback that skips the rows whose key is stored.
// insert_batch runs the first and, on a conflict, the second. No statement carries more than a
// few thousand rows, so none runs long under a statement_timeout. Internal to the database layer.

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "connection_pool.h"

namespace qv {

// Rows per COPY statement.
inline constexpr std::size_t kCopyRows = 5000;

// The records of one call in one column order: the union of their keys, in order of first
// appearance; a key a record lacks is null in its row.
class BatchRows {
public:
    // Throws DatabaseError when the records have no keys at all.
    explicit BatchRows(const std::vector<Map>& data);

    std::size_t size() const { return data_.size(); }
    std::size_t width() const { return columns_.size(); }
    // The columns quoted, comma-separated.
    const std::string& column_list() const { return column_list_; }
    // Row `i`'s values in column order, nullptr for absent; valid until the next call.
    const std::vector<const Value*>& row(std::size_t i);

private:
    const std::vector<Map>& data_;
    std::vector<std::string> columns_;
    std::string column_list_;
    std::unordered_map<std::string_view, std::size_t> index_;
    std::vector<const Value*> slots_;
};

// Where a batch goes: the quoted table and the quoted conflict key of the fallback.
struct BatchTarget {
    std::string table;
    std::string conflict_key;
};

enum class CopyOutcome { stored, conflict };

CopyOutcome copy_batch(PgConnection& conn, const BatchTarget& target, BatchRows& rows);
// `statement_rows`: rows per INSERT statement (bounded further by the protocol's parameter limit).
// Returns the rows inserted.
long pipelined_batch(PgConnection& conn, const BatchTarget& target, BatchRows& rows, std::size_t statement_rows);

// Both strategies in the open transaction (begun here when none is); returns the rows inserted
// (records whose key was stored already, or repeated within the call, are not counted).
long insert_batch(PgConnection& conn, const BatchTarget& target, BatchRows& rows, std::size_t statement_rows);

// A name, or a schema-qualified "schema.table", quoted part by part.
std::string quote_identifier(std::string_view name);
std::string quote_table(std::string_view name);

}  // namespace qv

#pragma once
// The batch insert of records keyed by column inside the connection's open transaction, in
// chunks of a few thousand rows (so that no statement runs long under a statement_timeout), each
// under a savepoint:
//  - COPY straight into the table, in PostgreSQL's binary format where every value of the chunk
//    has one, else as text;
//  - when that meets a unique violation (a key stored earlier, or repeated within the call), the
//    chunk alone is undone and goes by the same COPY into a temporary table without keys, then
//    INSERT ... SELECT ... ON CONFLICT (key) DO NOTHING, which skips exactly the rows whose key is
//    stored and counts those it inserted.
// Any other error throws. Internal to the database layer.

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
    const std::vector<std::string>& columns() const { return columns_; }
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

// In the open transaction (begun here when none is); returns the rows inserted (records whose
// key was stored already, or repeated within the call, are not counted). `statement_rows`: rows
// per COPY statement, 0 for kCopyRows.
long insert_batch(PgConnection& conn, const BatchTarget& target, BatchRows& rows, std::size_t statement_rows = 0);

// A name, or a schema-qualified "schema.table", quoted part by part.
std::string quote_identifier(std::string_view name);
std::string quote_table(std::string_view name);

}  // namespace qv

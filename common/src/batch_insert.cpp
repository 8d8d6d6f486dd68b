#include "batch_insert.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <unordered_set>

#include "copy_binary.h"
#include "pg_values.h"

namespace qv {

namespace {

// Bytes of COPY data collected before they are handed to libpq.
constexpr std::size_t kCopyPiece = 256 * 1024;
constexpr std::string_view kUniqueViolation = "23505";

// COPY ... FROM STDIN on a connection inside its open transaction. A COPY left unfinished (a
// failure while encoding) is ended with an error so that the connection stays usable.
class CopyIn {
public:
    CopyIn(PGconn* c, const std::string& sql) : c_(c) {
        PgResultPtr r(PQexec(c_, sql.c_str()));
        if (!r) throw_connection_error(c_);
        if (PQresultStatus(r.get()) != PGRES_COPY_IN) throw_result_error(r.get());
        active_ = true;
    }
    ~CopyIn() {
        if (active_) {
            PQputCopyEnd(c_, "batch insert abandoned");
            while (PgResultPtr r{PQgetResult(c_)}) {
            }
        }
    }
    CopyIn(const CopyIn&) = delete;
    CopyIn& operator=(const CopyIn&) = delete;

    // Sends and clears `data`.
    void put(std::string& data) {
        if (!data.empty() && PQputCopyData(c_, data.data(), static_cast<int>(data.size())) != 1)
            throw_connection_error(c_);
        data.clear();
    }

    // Ends the data; returns the COPY's result (COMMAND_OK or the server's error).
    PgResultPtr finish() {
        active_ = false;
        if (PQputCopyEnd(c_, nullptr) != 1) throw_connection_error(c_);
        PgResultPtr result(PQgetResult(c_));
        if (!result) throw_connection_error(c_);
        while (PgResultPtr more{PQgetResult(c_)}) {
        }
        return result;
    }

private:
    PGconn* c_;
    bool active_ = false;
};

}  // namespace

std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string quote_table(std::string_view name) {
    auto dot = name.find('.');
    if (dot == std::string_view::npos) return quote_identifier(name);
    return quote_identifier(name.substr(0, dot)) + "." + quote_identifier(name.substr(dot + 1));
}

// ---- BatchRows --------------------------------------------------------------------------------

BatchRows::BatchRows(const std::vector<Map>& data) : data_(data) {
    std::unordered_set<std::string_view> seen;
    for (const Map& record : data)
        for (const auto& entry : record)
            if (seen.insert(entry.first).second) columns_.push_back(entry.first);
    if (columns_.empty()) throw DatabaseError("the records have no columns to insert");
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        index_.emplace(columns_[i], i);
        if (i) column_list_ += ", ";
        column_list_ += quote_identifier(columns_[i]);
    }
    slots_.resize(columns_.size());
}

const std::vector<const Value*>& BatchRows::row(std::size_t i) {
    std::fill(slots_.begin(), slots_.end(), nullptr);
    std::size_t position = 0;
    for (const auto& [key, value] : data_[i]) {
        // Records of one batch mostly share one key order: try the same position first.
        const std::size_t at = (position < columns_.size() && columns_[position] == key) ? position : index_.at(key);
        slots_[at] = &value;
        ++position;
    }
    return slots_;
}

// ---- the strategies ---------------------------------------------------------------------------

namespace {

enum class CopyResult { stored, conflict, not_binary };

// Rows [start, end) into `table` in one COPY statement, binary when `types` is given. A unique
// violation or a value without a binary form leaves the statement undone for the caller's
// savepoint to roll back.
CopyResult copy_rows(PgConnection& conn, const std::string& table, BatchRows& rows, const std::vector<Oid>* types,
                     std::size_t start, std::size_t end) {
    const std::string sql =
        "COPY " + table + " (" + rows.column_list() + ") FROM STDIN" + (types ? " (FORMAT binary)" : "");
    std::string piece;
    piece.reserve(kCopyPiece + 64 * 1024);
    CopyIn copy(conn.raw(), sql);
    if (types) append_binary_header(piece);
    for (std::size_t i = start; i < end; ++i) {
        if (types) {
            if (!append_binary_row(piece, rows.row(i), *types)) return CopyResult::not_binary;
        } else {
            bool first = true;
            for (const Value* v : rows.row(i)) {
                if (!first) piece.push_back('\t');
                first = false;
                append_copy_value(piece, v);
            }
            piece.push_back('\n');
        }
        if (piece.size() >= kCopyPiece) copy.put(piece);
    }
    if (types) append_binary_trailer(piece);
    copy.put(piece);
    PgResultPtr result = copy.finish();
    if (PQresultStatus(result.get()) == PGRES_COMMAND_OK) return CopyResult::stored;
    if (result_sqlstate(result.get()) != kUniqueViolation) throw_result_error(result.get());
    return CopyResult::conflict;
}

// Rows [start, end) by one COPY, binary when `types` allow it and as text when a value has no
// binary form; `savepoint` is set just before and undoes a statement given up.
CopyResult copy_chunk(PgConnection& conn, const std::string& table, BatchRows& rows, const std::vector<Oid>& types,
                      std::size_t start, std::size_t end, const char* savepoint) {
    if (binary_types_supported(types)) {
        const CopyResult r = copy_rows(conn, table, rows, &types, start, end);
        if (r != CopyResult::not_binary) return r;
        conn.exec_plain(("ROLLBACK TO SAVEPOINT " + std::string(savepoint)).c_str());
    }
    return copy_rows(conn, table, rows, nullptr, start, end);
}

// The staging table of a call that met a stored key: the call's columns with the table's types,
// no key and no constraint; each chunk that conflicts passes through it.
class Stage {
public:
    static constexpr const char* kName = "qv_batch_stage";

    Stage(PgConnection& conn, const BatchTarget& target, BatchRows& rows) : conn_(conn) {
        conn.exec_plain(("CREATE TEMP TABLE " + std::string(kName) + " AS SELECT " + rows.column_list() + " FROM " +
                         target.table + " WITH NO DATA")
                            .c_str());
        types_ = column_types(conn.raw(), kName, rows.columns());
        move_ = "INSERT INTO " + target.table + " (" + rows.column_list() + ") SELECT " + rows.column_list() +
                " FROM " + kName + " ON CONFLICT (" + target.conflict_key + ") DO NOTHING";
    }

    // Rows [start, end) through the stage; returns the rows inserted.
    long insert(BatchRows& rows, std::size_t start, std::size_t end) {
        conn_.exec_plain("SAVEPOINT qv_batch_stage_rows");
        copy_chunk(conn_, kName, rows, types_, start, end, "qv_batch_stage_rows");  // no key: no conflict
        PgResultPtr inserted = conn_.exec_plain(move_.c_str());
        const char* n = PQcmdTuples(inserted.get());
        conn_.exec_plain(("TRUNCATE " + std::string(kName) + "; RELEASE SAVEPOINT qv_batch_stage_rows").c_str());
        return (n && *n) ? std::atol(n) : 0;
    }

    void drop() { conn_.exec_plain(("DROP TABLE " + std::string(kName)).c_str()); }

private:
    PgConnection& conn_;
    std::vector<Oid> types_;
    std::string move_;
};

}  // namespace

long insert_batch(PgConnection& conn, const BatchTarget& target, BatchRows& rows, std::size_t statement_rows) {
    if (rows.size() == 0) return 0;
    if (statement_rows == 0) statement_rows = kCopyRows;
    conn.begin();
    const std::vector<Oid> types = column_types(conn.raw(), target.table, rows.columns());
    std::optional<Stage> stage;
    long inserted = 0;
    for (std::size_t start = 0; start < rows.size(); start += statement_rows) {
        const std::size_t end = std::min(rows.size(), start + statement_rows);
        conn.exec_plain("SAVEPOINT qv_batch_chunk");
        if (copy_chunk(conn, target.table, rows, types, start, end, "qv_batch_chunk") == CopyResult::stored) {
            inserted += static_cast<long>(end - start);
        } else {
            // A stored or repeated key: only this chunk is undone and goes through the stage.
            conn.exec_plain("ROLLBACK TO SAVEPOINT qv_batch_chunk");
            if (!stage) stage.emplace(conn, target, rows);
            inserted += stage->insert(rows, start, end);
        }
        conn.exec_plain("RELEASE SAVEPOINT qv_batch_chunk");
    }
    if (stage) stage->drop();
    return inserted;
}

}  // namespace qv

#include "batch_insert.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <unordered_set>

#include "pg_values.h"

namespace qv {

namespace {

// The protocol's limit on the parameters of one statement.
constexpr std::size_t kMaxStatementParams = 65535;
// Statements sent ahead of the one whose result is read; keeps the server busy while the
// client encodes the next chunk.
constexpr std::size_t kPipelineWindow = 4;
// Bytes of COPY data collected before they are handed to libpq.
constexpr std::size_t kCopyPiece = 256 * 1024;
constexpr std::string_view kUniqueViolation = "23505";

// "INSERT INTO t (cols) VALUES ($1, ...), (...) ON CONFLICT (key) DO NOTHING" for `rows` rows.
std::string multi_row_insert(const BatchTarget& target, const std::string& column_list, std::size_t columns,
                             std::size_t rows) {
    std::string sql = "INSERT INTO " + target.table + " (" + column_list + ") VALUES ";
    sql.reserve(sql.size() + rows * columns * 7 + 64);
    std::size_t n = 0;
    char buf[24];
    for (std::size_t r = 0; r < rows; ++r) {
        sql += r ? ", (" : "(";
        for (std::size_t c = 0; c < columns; ++c) {
            if (c) sql += ", ";
            sql.push_back('$');
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, ++n);
            sql.append(buf, end);
        }
        sql.push_back(')');
    }
    sql += " ON CONFLICT (" + target.conflict_key + ") DO NOTHING";
    return sql;
}

// Sends multi-row inserts in libpq's pipeline mode inside the connection's open transaction.
// Parameters go as untyped text, so the server reads each as the type of its column.
class PipelinedInsert {
public:
    PipelinedInsert(PgConnection& conn, const BatchTarget& target, std::string column_list, std::size_t columns)
        : conn_(conn), c_(conn.raw()), target_(target), column_list_(std::move(column_list)), columns_(columns) {
        conn_.begin();
        if (PQenterPipelineMode(c_) != 1) fail_connection();
    }

    // Leaves pipeline mode when a failure cut the run short; the lease then rolls back.
    ~PipelinedInsert() {
        if (PQpipelineStatus(c_) != PQ_PIPELINE_OFF) {
            try {
                finish();
            } catch (...) {
                // Already failing; the first error is the one that travels.
            }
        }
    }
    PipelinedInsert(const PipelinedInsert&) = delete;
    PipelinedInsert& operator=(const PipelinedInsert&) = delete;

    // One statement over `rows` rows; `values` holds rows * columns parameters, nullptr for null.
    void send(std::size_t rows, const std::vector<const char*>& values) {
        const int n = static_cast<int>(rows * columns_);
        if (rows != prepared_rows_) {
            // The unnamed statement is parsed once per row count and reused by later sends.
            if (PQsendPrepare(c_, "", multi_row_insert(target_, column_list_, columns_, rows).c_str(), n, nullptr) != 1)
                fail_connection();
            prepared_rows_ = rows;
            ++pending_;
        }
        if (PQsendQueryPrepared(c_, "", n, values.data(), nullptr, nullptr, 0) != 1) fail_connection();
        ++pending_;
        if (pending_ > kPipelineWindow) {
            if (PQsendFlushRequest(c_) != 1) fail_connection();
            while (pending_ > kPipelineWindow / 2) read_one();
        }
        if (error_) finish();
    }

    // Rows the statements inserted so far (a key stored already inserts none).
    long inserted() const { return inserted_; }

    // Waits for every sent statement; throws the first statement error.
    void finish() {
        if (PQpipelineStatus(c_) == PQ_PIPELINE_OFF) return;
        if (PQpipelineSync(c_) != 1) fail_connection();
        while (pending_ > 0) read_one();
        // The sync point's own result closes the run.
        for (;;) {
            PgResultPtr r(PQgetResult(c_));
            if (!r) {
                if (PQstatus(c_) != CONNECTION_OK) fail_connection();
                continue;
            }
            if (PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) break;
        }
        if (PQexitPipelineMode(c_) != 1) fail_connection();
        if (error_) throw DatabaseError(*error_, error_state_);
    }

private:
    void read_one() {
        PgResultPtr r(PQgetResult(c_));
        if (!r) fail_connection();
        auto st = PQresultStatus(r.get());
        if (st == PGRES_FATAL_ERROR && !error_) {
            error_ = pg_error_text(PQresultErrorMessage(r.get()));
            error_state_ = result_sqlstate(r.get());
        } else if (st == PGRES_COMMAND_OK) {
            inserted_ += std::atol(PQcmdTuples(r.get()));  // "" for the statement's preparation
        }
        // Each statement's results end with a null result.
        while (PgResultPtr more{PQgetResult(c_)}) {
        }
        --pending_;
    }

    [[noreturn]] void fail_connection() {
        std::string err = pg_error_text(PQerrorMessage(c_));
        if (error_) throw DatabaseError(*error_, error_state_);
        throw DatabaseError(err);
    }

    PgConnection& conn_;
    PGconn* c_;
    const BatchTarget& target_;
    std::string column_list_;
    std::size_t columns_;
    std::size_t prepared_rows_ = 0;
    std::size_t pending_ = 0;
    long inserted_ = 0;
    std::optional<std::string> error_;
    std::string error_state_;
};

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

CopyOutcome copy_batch(PgConnection& conn, const BatchTarget& target, BatchRows& rows) {
    conn.begin();
    conn.exec_plain("SAVEPOINT qv_batch_copy");
    const std::string sql = "COPY " + target.table + " (" + rows.column_list() + ") FROM STDIN";
    std::string piece;
    piece.reserve(kCopyPiece + 64 * 1024);
    for (std::size_t start = 0; start < rows.size(); start += kCopyRows) {
        const std::size_t end = std::min(rows.size(), start + kCopyRows);
        CopyIn copy(conn.raw(), sql);
        for (std::size_t i = start; i < end; ++i) {
            bool first = true;
            for (const Value* v : rows.row(i)) {
                if (!first) piece.push_back('\t');
                first = false;
                append_copy_value(piece, v);
            }
            piece.push_back('\n');
            if (piece.size() >= kCopyPiece) copy.put(piece);
        }
        copy.put(piece);
        PgResultPtr result = copy.finish();
        if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
            if (result_sqlstate(result.get()) != kUniqueViolation) throw_result_error(result.get());
            conn.exec_plain("ROLLBACK TO SAVEPOINT qv_batch_copy; RELEASE SAVEPOINT qv_batch_copy");
            return CopyOutcome::conflict;
        }
    }
    conn.exec_plain("RELEASE SAVEPOINT qv_batch_copy");
    return CopyOutcome::stored;
}

long pipelined_batch(PgConnection& conn, const BatchTarget& target, BatchRows& rows, std::size_t statement_rows) {
    const std::size_t width = rows.width();
    statement_rows = std::max<std::size_t>(1, std::min(statement_rows, kMaxStatementParams / width));
    std::vector<std::string> converted(statement_rows * width);
    std::vector<const char*> values;
    values.reserve(statement_rows * width);
    PipelinedInsert insert(conn, target, rows.column_list(), width);
    for (std::size_t start = 0; start < rows.size(); start += statement_rows) {
        const std::size_t end = std::min(rows.size(), start + statement_rows);
        values.clear();
        std::size_t k = 0;
        for (std::size_t i = start; i < end; ++i) {
            for (const Value* v : rows.row(i)) {
                if (!v || v->is_null()) {
                    values.push_back(nullptr);
                } else if (v->is_text()) {
                    values.push_back(v->as_text().c_str());
                } else {
                    converted[k] = *sql_text(*v);
                    values.push_back(converted[k].c_str());
                }
                ++k;
            }
        }
        insert.send(end - start, values);
    }
    insert.finish();
    return insert.inserted();
}

long insert_batch(PgConnection& conn, const BatchTarget& target, BatchRows& rows, std::size_t statement_rows) {
    if (rows.size() == 0) return 0;
    if (copy_batch(conn, target, rows) == CopyOutcome::conflict) return pipelined_batch(conn, target, rows, statement_rows);
    return static_cast<long>(rows.size());
}

}  // namespace qv

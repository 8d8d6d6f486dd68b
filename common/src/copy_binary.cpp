/*
 * Encodes rows as a PostgreSQL binary COPY stream and looks up the column types that the encoding
 * depends on. The type OIDs come from the catalogue, are checked for support, and then steer
 * put_value, which picks one layout for each value. Multi-byte numbers go out big-endian through
 * put_be, and a 4-byte length stands before each field's bytes. The functions append to a string
 * the caller owns: header first, then rows, then trailer. A value that does not fit is reported by
 * a false return, while a failed catalogue query throws.
 */
#include "copy_binary.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include "pg_result.h"
#include "pg_values.h"

namespace qv {

namespace {

// pg_type OIDs (fixed in every PostgreSQL release).
constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kJson = 114, kFloat8 = 701,
              kBpchar = 1042, kVarchar = 1043, kTimestamp = 1114, kTimestampTz = 1184, kJsonb = 3802;
// Microseconds from the Unix epoch to PostgreSQL's, 2000-01-01.
constexpr std::int64_t kPgEpochMicros = 946684800LL * 1000000;

// Fills the buffer from its end, lowest byte first, so the highest byte is sent first: v = 258
// with bytes = 2 gives 01 02. `bytes` must not exceed 8, the size of the buffer.
void put_be(std::string& out, std::uint64_t v, int bytes) {
    char buf[8];
    for (int i = bytes - 1; i >= 0; --i) {
        buf[i] = static_cast<char>(v & 0xff);
        v >>= 8;
    }
    out.append(buf, static_cast<std::size_t>(bytes));
}

void put_field(std::string& out, std::string_view bytes) {
    put_be(out, static_cast<std::uint32_t>(bytes.size()), 4);
    out.append(bytes);
}

// The range is checked before anything is written, so a refused number leaves `out` as it was:
// 40000 for an int2 column returns false. Negative numbers pass through the unsigned casts as
// two's complement, so -1 as int2 becomes ff ff.
bool put_integer(std::string& out, long long v, Oid type) {
    if (type == kInt2) {
        if (v < std::numeric_limits<std::int16_t>::min() || v > std::numeric_limits<std::int16_t>::max()) return false;
        put_be(out, 2, 4);
        put_be(out, static_cast<std::uint16_t>(v), 2);
    } else if (type == kInt4) {
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return false;
        put_be(out, 4, 4);
        put_be(out, static_cast<std::uint32_t>(v), 4);
    } else {
        put_be(out, 8, 4);
        put_be(out, static_cast<std::uint64_t>(v), 8);
    }
    return true;
}

bool is_integer_type(Oid t) { return t == kInt2 || t == kInt4 || t == kInt8; }
bool is_text_type(Oid t) { return t == kText || t == kVarchar || t == kBpchar || t == kJson; }

bool put_value(std::string& out, const Value& v, Oid type) {
    if (is_text_type(type)) {
        if (v.is_text()) {
            put_field(out, v.as_text());
            return true;
        }
        std::optional<std::string> text = sql_text(v);
        if (!text) return false;
        put_field(out, *text);
        return true;
    }
    if (type == kJsonb) {
        std::optional<std::string> text = v.is_text() ? std::optional<std::string>(v.as_text().str()) : sql_text(v);
        if (!text) return false;
        // The length counts the version byte too: the text {} is announced as 3 bytes.
        put_be(out, static_cast<std::uint32_t>(text->size() + 1), 4);
        out.push_back('\x01');  // jsonb's binary format version
        out += *text;
        return true;
    }
    if (is_integer_type(type)) {
        if (v.is_int()) return put_integer(out, v.as_int(), type);
        if (v.is_text()) {
            const std::string_view s = v.as_text();
            long long parsed = 0;
            auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
            // The whole text has to be the number. "12a" stops early, a number beyond long long
            // sets ec, and " 5" or "+5" is refused because from_chars skips neither blanks nor a
            // plus sign.
            if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return false;
            return put_integer(out, parsed, type);
        }
        return false;
    }
    if (type == kTimestampTz && v.is_instant()) {
        put_be(out, 8, 4);
        // Times before 2000 come out negative and are sent as two's complement; one second after
        // that epoch is sent as 1000000.
        put_be(out, static_cast<std::uint64_t>(v.as_instant().micros - kPgEpochMicros), 8);
        return true;
    }
    if (type == kTimestamp && v.is_local_time()) {
        put_be(out, 8, 4);
        put_be(out, static_cast<std::uint64_t>(v.as_local_time().micros - kPgEpochMicros), 8);
        return true;
    }
    if (type == kBool && v.is_bool()) {
        put_be(out, 1, 4);
        out.push_back(v.as_bool() ? '\x01' : '\x00');
        return true;
    }
    if (type == kFloat8 && v.is_number()) {
        const double d = v.as_real();
        std::uint64_t bits = 0;
        std::memcpy(&bits, &d, sizeof bits);
        put_be(out, 8, 4);
        put_be(out, bits, 8);
        return true;
    }
    return false;
}

}  // namespace

std::vector<Oid> column_types(PGconn* conn, const std::string& quoted_table, const std::vector<std::string>& columns) {
    const char* sql =
        "SELECT a.attname, a.atttypid FROM pg_attribute a "
        "WHERE a.attrelid = $1::regclass AND a.attnum > 0 AND NOT a.attisdropped";
    // The table name is bound as text and cast to regclass, so the server resolves its quoting and
    // schema, and an unknown table fails the query.
    const char* params[] = {quoted_table.c_str()};
    PgResultPtr r(PQexecParams(conn, sql, 1, nullptr, params, nullptr, nullptr, 0));
    if (!r) throw_connection_error(conn);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) throw_result_error(r.get());
    std::vector<Oid> types(columns.size(), 0);
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        const std::string_view name = PQgetvalue(r.get(), i, 0);
        // There is no break on a match, so a name listed twice gets its type in both places. Names
        // that match nothing keep 0, which binary_types_supported refuses.
        for (std::size_t c = 0; c < columns.size(); ++c)
            if (columns[c] == name) types[c] = static_cast<Oid>(std::strtoul(PQgetvalue(r.get(), i, 1), nullptr, 10));
    }
    return types;
}

bool binary_types_supported(const std::vector<Oid>& types) {
    for (Oid t : types)
        if (!(is_text_type(t) || is_integer_type(t) || t == kJsonb || t == kTimestampTz || t == kTimestamp ||
              t == kBool || t == kFloat8))
            return false;
    return true;
}

void append_binary_header(std::string& out) {
    static constexpr char kSignature[] = "PGCOPY\n\377\r\n";
    // The eleventh byte is the literal's own terminating zero, which belongs to the signature.
    out.append(kSignature, 11);
    put_be(out, 0, 4);  // flags
    put_be(out, 0, 4);  // header extension length
}

// The trailer is a field count of -1, standing where the next row's count would be.
void append_binary_trailer(std::string& out) { put_be(out, 0xffff, 2); }

// `types` needs at least as many entries as `row`, in the same column order.
bool append_binary_row(std::string& out, const std::vector<const Value*>& row, const std::vector<Oid>& types) {
    const std::size_t start = out.size();
    put_be(out, static_cast<std::uint16_t>(row.size()), 2);
    for (std::size_t c = 0; c < row.size(); ++c) {
        const Value* v = row[c];
        if (!v || v->is_null()) {
            // A null is only this length, with no bytes after it; an empty text has length 0
            // instead.
            put_be(out, 0xffffffffU, 4);
        } else if (!put_value(out, *v, types[c])) {
            // Drops the field count and the fields already written for this row; earlier rows in
            // `out` stay.
            out.resize(start);
            return false;
        }
    }
    return true;
}

}  // namespace qv

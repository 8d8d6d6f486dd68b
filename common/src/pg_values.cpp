/*
 * Converts between PostgreSQL's text formats and Value, in both directions. For results, the
 * column's type OID picks a reader, arrays recurse into their elements, and text a reader cannot
 * parse is kept as text instead of failing the row. For parameters, each value becomes a text and
 * a type OID in parallel arrays for libpq. COPY lines have an escaping of their own. Array
 * literals written here and arrays read here use the same quoting rules.
 */
#include "pg_values.h"

#include <charconv>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "quorvelmar/json.h"
#include "quorvelmar/time_format.h"

namespace qv {

namespace {


// Type OIDs of pg_type that results are converted from and parameters are bound as.
constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kOid = 26,
              kFloat4 = 700, kFloat8 = 701, kBoolArray = 1000, kInt2Array = 1005, kInt4Array = 1007,
              kTextArray = 1009, kVarcharArray = 1015, kInt8Array = 1016, kFloat4Array = 1021,
              kFloat8Array = 1022, kTimestamp = 1114, kTimestampArray = 1115, kTimestamptz = 1184,
              kTimestamptzArray = 1185, kNumericArray = 1231, kNumeric = 1700;

// ---- reading result texts -------------------------------------------------------------------

bool read_digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
    // Reads exactly `n` digits, with no sign or blank allowed. `pos` and `out` change only on
    // success.
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
}

// "YYYY-MM-DD HH:MM:SS[.ffffff]" (DateStyle ISO) as micros of the civil fields, and the position
// after it. Years beyond four digits and BC dates are not read.
bool read_civil(std::string_view s, std::int64_t& micros, std::size_t& pos) {
    CivilTime c;
    pos = 0;
    if (!read_digits(s, pos, 4, c.year) || pos >= s.size() || s[pos++] != '-') return false;
    if (!read_digits(s, pos, 2, c.month) || pos >= s.size() || s[pos++] != '-') return false;
    if (!read_digits(s, pos, 2, c.day) || pos >= s.size() || (s[pos] != ' ' && s[pos] != 'T')) return false;
    ++pos;
    if (!read_digits(s, pos, 2, c.hour) || pos >= s.size() || s[pos++] != ':') return false;
    if (!read_digits(s, pos, 2, c.minute) || pos >= s.size() || s[pos++] != ':') return false;
    if (!read_digits(s, pos, 2, c.second)) return false;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int digits = 0, frac = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits after the sixth are passed over without rounding, which also keeps `frac`
            // within an int however long the fraction is.
            if (digits < 6) frac = frac * 10 + (s[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) return false;
        // Scales a short fraction up to micros: ".5" reads as 5 with one digit and becomes 500000.
        for (int d = digits; d < 6; ++d) frac *= 10;
        c.micros = frac;
    }
    micros = micros_from_civil(c);
    return true;
}

std::optional<Value> read_timestamp(std::string_view s) {
    std::int64_t micros = 0;
    std::size_t pos = 0;
    // The text must end right after the time. Forms such as "infinity" fail here, and convert_text
    // then keeps them as text.
    if (!read_civil(s, micros, pos) || pos != s.size()) return std::nullopt;
    return Value(LocalTime{micros});
}

// The zone suffix is "+HH", "+HH:MM" or "+HH:MM:SS" (or "-").
std::optional<Value> read_timestamptz(std::string_view s) {
    std::int64_t micros = 0;
    std::size_t pos = 0;
    if (!read_civil(s, micros, pos) || pos >= s.size()) return std::nullopt;
    char sign = s[pos++];
    if (sign != '+' && sign != '-') return std::nullopt;
    int hh = 0, mm = 0, ss = 0;
    if (!read_digits(s, pos, 2, hh)) return std::nullopt;
    if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!read_digits(s, pos, 2, mm)) return std::nullopt;
        if (pos < s.size() && s[pos] == ':') {
            ++pos;
            if (!read_digits(s, pos, 2, ss)) return std::nullopt;
        }
    }
    if (pos != s.size()) return std::nullopt;
    // Local time is UTC plus the offset, so a positive offset is subtracted: "12:00:00+05:30" has
    // an offset of 19800 s and becomes 06:30:00 UTC.
    std::int64_t offset = (static_cast<std::int64_t>(hh) * 3600 + std::int64_t{mm} * 60 + ss) * 1'000'000;
    return Value(Instant{sign == '+' ? micros - offset : micros + offset});
}

// Returns 0 for a type that is not a known array; is_array_type relies on that, so a new array
// type needs only a case here.
Oid element_type(Oid array_type) {
    switch (array_type) {
        case kBoolArray: return kBool;
        case kInt2Array: return kInt2;
        case kInt4Array: return kInt4;
        case kInt8Array: return kInt8;
        case kFloat4Array: return kFloat4;
        case kFloat8Array: return kFloat8;
        case kNumericArray: return kNumeric;
        case kTimestampArray: return kTimestamp;
        case kTimestamptzArray: return kTimestamptz;
        case kTextArray:
        case kVarcharArray: return kText;
        default: return 0;
    }
}

bool is_array_type(Oid t) { return element_type(t) != 0; }

// Declared ahead because ArrayReader and convert_text call each other.
Value convert_text(std::string_view s, Oid type);

// Array output: "{a,\"b c\",NULL,{x,y}}", optionally led by dimension bounds "[0:1]=".
class ArrayReader {
public:
    ArrayReader(std::string_view s, Oid elem) : s_(s), elem_(elem) {}

    std::optional<List> read() {
        if (!s_.empty() && s_[0] == '[') {
            std::size_t eq = s_.find('=');
            if (eq == std::string_view::npos) return std::nullopt;
            // The bounds are skipped, not kept: "[0:1]={a,b}" gives the same list as "{a,b}".
            pos_ = eq + 1;
        }
        List out;
        // Anything left after the closing brace makes the whole array unreadable, so no partial
        // list is returned.
        if (!read_list(out) || pos_ != s_.size()) return std::nullopt;
        return out;
    }

private:
    // Reads one brace level, starting at '{' and leaving `pos_` after its '}'. A nested level is a
    // recursive call on the same `pos_`, so the outer loop goes on where the inner one stopped.
    bool read_list(List& out) {
        if (pos_ >= s_.size() || s_[pos_] != '{') return false;
        ++pos_;
        // "{}" must be caught here, or the loop below would read it as one empty element.
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return true;
        }
        while (pos_ < s_.size()) {
            if (s_[pos_] == '{') {
                List inner;
                if (!read_list(inner)) return false;
                out.emplace_back(std::move(inner));
            } else if (s_[pos_] == '"') {
                ++pos_;
                std::string item;
                while (pos_ < s_.size() && s_[pos_] != '"') {
                    // A backslash is dropped and the character after it taken literally, so an
                    // escaped quote does not end the element.
                    if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) ++pos_;
                    item.push_back(s_[pos_++]);
                }
                if (pos_ >= s_.size()) return false;
                ++pos_;
                out.push_back(convert_text(item, elem_));
            } else {
                std::size_t start = pos_;
                while (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != '}') ++pos_;
                std::string_view item = s_.substr(start, pos_ - start);
                // Only the unquoted word is a null; the quoted branch above keeps "NULL" as text.
                if (item == "NULL") out.emplace_back(nullptr);
                else out.push_back(convert_text(item, elem_));
            }
            if (pos_ >= s_.size()) return false;
            if (s_[pos_] == '}') {
                ++pos_;
                return true;
            }
            if (s_[pos_] != ',') return false;
            ++pos_;
        }
        return false;
    }

    std::string_view s_;
    Oid elem_;
    std::size_t pos_ = 0;
};

Value convert_text(std::string_view s, Oid type) {
    switch (type) {
        case kBool: return Value(s == "t" || s == "true");
        case kInt2:
        case kInt4:
        case kInt8:
        case kOid: {
            std::string tmp(s);
            char* end = nullptr;
            long long v = std::strtoll(tmp.c_str(), &end, 10);
            // The whole text must have been consumed for the number to count; otherwise the text
            // itself is returned.
            if (end && *end == '\0' && !tmp.empty()) return Value(v);
            return Value(tmp);
        }
        case kFloat4:
        case kFloat8:
        case kNumeric: {
            std::string tmp(s);
            char* end = nullptr;
            // Numeric is read as a double too, so digits beyond a double's precision are rounded.
            double v = std::strtod(tmp.c_str(), &end);
            if (end && *end == '\0' && !tmp.empty()) return Value(v);
            return Value(tmp);
        }
        case kTimestamp:
            if (auto v = read_timestamp(s)) return *v;
            return Value(s);
        case kTimestamptz:
            if (auto v = read_timestamptz(s)) return *v;
            return Value(s);
        default:
            if (is_array_type(type)) {
                if (auto l = ArrayReader(s, element_type(type)).read()) return Value(std::move(*l));
            }
            // text, varchar, name, json, jsonb and everything else: the server's text
            return Value(s);
    }
}

// ---- binding parameters ---------------------------------------------------------------------

// Integers bind as int4 when they fit (as a literal would), else int8. Texts, maps and nulls are
// left untyped so that the server reads them as the type of their place (a json column, an
// integer column fed from a numeric text).
Oid param_type(const Value& v) {
    if (v.is_bool()) return kBool;
    if (v.is_int()) return (v.as_int() >= INT_MIN && v.as_int() <= INT_MAX) ? kInt4 : kInt8;
    if (v.is_real()) return kFloat8;
    if (v.is_instant()) return kTimestamptz;
    if (v.is_local_time()) return kTimestamp;
    // Lists are bound as text[] whatever their elements are, since text_array_literal writes every
    // element as text.
    if (v.is_list()) return kTextArray;
    return 0;
}

void append_array_element(std::string& out, const Value& v) {
    if (v.is_null()) {
        out += "NULL";
        return;
    }
    if (v.is_list()) {
        // A nested list is written without quotes, so that the server reads its braces as a
        // further dimension and not as text.
        out += text_array_literal(v.as_list());
        return;
    }
    // Dereferencing is valid because sql_text is empty only for null, which has been handled
    // above.
    std::string text = *sql_text(v);
    // Quotes are put around every scalar, so empty text, commas, braces and the word NULL stay
    // plain elements. Inside them, only the quote and the backslash need a backslash.
    out.push_back('"');
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

}  // namespace

// ---- values -------------------------------------------------------------------------------------

std::optional<std::string> sql_text(const Value& v) {
    // No value means SQL NULL, which is different from an empty text; callers must keep the two
    // apart.
    if (v.is_null()) return std::nullopt;
    if (v.is_bool()) return std::string(v.as_bool() ? "true" : "false");
    if (v.is_int()) return std::to_string(v.as_int());
    if (v.is_real()) return format_real(v.as_real());
    if (v.is_text()) return v.as_text();
    if (v.is_instant()) return format_iso_utc(v.as_instant());
    if (v.is_local_time()) return format_iso_local(v.as_local_time());
    if (v.is_list()) return text_array_literal(v.as_list());
    // What is left after the tests above, such as a map, is sent as JSON text.
    return to_json_text(to_json(v));
}

// The numbers 1 and 2, a null and the text "x,y" give {"1","2",NULL,"x,y"}. An empty list gives
// {}.
std::string text_array_literal(const List& items) {
    std::string out = "{";
    bool first = true;
    for (const Value& item : items) {
        if (!first) out.push_back(',');
        first = false;
        append_array_element(out, item);
    }
    out.push_back('}');
    return out;
}

Rows rows_from_result(const PGresult* res) {
    const int nrows = PQntuples(res);
    const int ncols = PQnfields(res);
    std::vector<std::string> names;
    std::vector<Oid> types;
    // Names and types are per column, so they are read once and reused for every row.
    for (int j = 0; j < ncols; ++j) {
        names.emplace_back(PQfname(res, j));
        types.push_back(PQftype(res, j));
    }
    Rows rows;
    rows.reserve(static_cast<std::size_t>(nrows));
    for (int i = 0; i < nrows; ++i) {
        Map row;
        row.reserve(static_cast<std::size_t>(ncols));
        for (int j = 0; j < ncols; ++j) {
            // Stays null unless the cell has a value. The null test is needed because libpq
            // returns an empty string for a null cell, just as for an empty text.
            Value v;
            if (!PQgetisnull(res, i, j))
                v = convert_text(std::string_view(PQgetvalue(res, i, j), static_cast<std::size_t>(PQgetlength(res, i, j))),
                                 types[static_cast<std::size_t>(j)]);
            // Duplicate labels keep the last value, as a name-keyed row can hold only one.
            row.set(names[static_cast<std::size_t>(j)], std::move(v));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

BoundParams::BoundParams(const Params& params) {
    // `texts`, `types` and `values` run in parallel: index i describes parameter i + 1 of the
    // statement.
    texts.reserve(params.size());
    for (const Value& v : params) {
        texts.push_back(sql_text(v));
        types.push_back(param_type(v));
    }
    // The pointers lead into `texts`, so they are taken after the last push and hold only while
    // `texts` is neither changed nor moved. A null pointer is how libpq is told of SQL NULL.
    for (const auto& t : texts) values.push_back(t ? t->c_str() : nullptr);
}

// ---- COPY text --------------------------------------------------------------------------------

void append_copy_text(std::string& out, std::string_view s) {
    // Start of the stretch not yet copied. Plain characters are appended in whole runs, and only
    // the four special ones interrupt a run: a tab would otherwise end the column and a line break
    // the row.
    std::size_t from = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char* escaped;
        switch (s[i]) {
            case '\\': escaped = "\\\\"; break;
            case '\t': escaped = "\\t"; break;
            case '\n': escaped = "\\n"; break;
            case '\r': escaped = "\\r"; break;
            // Continues the for loop, leaving the character in the current run.
            default: continue;
        }
        out.append(s.data() + from, i - from);
        out += escaped;
        from = i + 1;
    }
    // Appends the run after the last escape, or the whole text if nothing was escaped.
    out.append(s.data() + from, s.size() - from);
}

void append_copy_value(std::string& out, const Value* v) {
    if (!v || v->is_null()) {
        // The null marker is written unescaped. A text that happens to be \N goes through
        // append_copy_text, which doubles its backslash, so the two stay distinct.
        out += "\\N";
    } else if (v->is_text()) {
        append_copy_text(out, v->as_text());
    } else if (v->is_int()) {
        // The longest 64-bit integer takes 20 characters with its sign, so to_chars cannot run out
        // of room.
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v->as_int());
        out.append(buf, end);
    } else {
        // Other types can yield special characters, for example the backslashes of an array
        // literal, so their text is escaped as well.
        append_copy_text(out, *sql_text(*v));
    }
}

}  // namespace qv

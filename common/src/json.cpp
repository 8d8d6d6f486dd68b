/*
 * Reads and writes JSON text and converts between Json and the program's Value type. Writing goes
 * through recursive functions, compact or indented, that share the same scalar and string writers;
 * strings come out as pure ASCII, with a fast path that tests sixteen bytes at a time. Reading
 * first checks the nesting depth and only then runs the parser. The remaining helpers look up
 * paths and interpret single values as truth, number or text.
 */
#include "quorvelmar/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <array>

#include <fmt/format.h>

#include "quorvelmar/text.h"
#include "quorvelmar/time_format.h"

namespace qv {

namespace {

// Filled at compile time: true for 0x20 to 0x7e except the quote and the backslash. It must accept
// exactly the bytes that plain_lanes accepts, because plain_run_end uses both on the same chunk.
constexpr auto kPlainJsonByte = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x7f; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return t;
}();

// Sixteen bytes as signed lanes (bytes from 0x80 are negative); SSE2 or NEON where there is one.
using Lanes = std::int8_t __attribute__((vector_size(16)));

// A vector comparison sets a matching lane to all ones and the others to zero, so one non-zero bit
// in either half means a match.
bool any_lane(Lanes m) {
    std::uint64_t a, b;
    std::memcpy(&a, &m, 8);
    std::memcpy(&b, reinterpret_cast<const char*>(&m) + 8, 8);
    return (a | b) != 0;
}

// True when none of the sixteen bytes is a control, non-ASCII, quote or backslash byte.
bool plain_lanes(Lanes v) { return !any_lane((v < 0x20) | (v == 0x7f) | (v == '"') | (v == '\\')); }

// The next sixteen bytes of `s` from `pos`; a shorter rest is padded with a plain byte.
Lanes load_lanes(std::string_view s, std::size_t pos) {
    Lanes v;
    // `pos` must not be past the end. The direct copy is made only when sixteen bytes are really
    // there, so nothing beyond the text is read.
    if (s.size() - pos >= 16) {
        std::memcpy(&v, s.data() + pos, 16);
    } else {
        char buf[16];
        std::memset(buf, 'a', sizeof buf);
        std::memcpy(buf, s.data() + pos, s.size() - pos);
        std::memcpy(&v, buf, 16);
    }
    return v;
}

// The end of the run of bytes from `pos` that a JSON string holds as they are (no control,
// non-ASCII, quote or backslash byte), sixteen bytes at a time.
std::size_t plain_run_end(std::string_view s, std::size_t pos) {
    // For 20 plain bytes `pos` goes 0, 16, 32: the padding of the last chunk counts as plain, so
    // the overshoot is cut back to 20 below.
    while (pos < s.size()) {
        const Lanes v = load_lanes(s, pos);
        if (!plain_lanes(v)) break;
        pos += 16;
    }
    // Past this line the current chunk is known to hold a byte that is not plain, and padding
    // never is one. The byte loop that follows therefore ends inside the text without a bounds
    // check.
    if (pos >= s.size()) return s.size();
    while (kPlainJsonByte[static_cast<unsigned char>(s[pos])]) ++pos;  // stops in this chunk
    return pos;
}

// Texts of 4 to 16 bytes, most names and values, are checked and copied as two overlapping words.
// Returns false, writing nothing, when the text needs escaping or has another length.
bool write_short_plain(char*& out, std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    // For n = 10 the first word covers bytes 0 to 7 and the second bytes 2 to 9. The shared bytes
    // are written twice with the same values, so no loop over the length is needed.
    if (n >= 8 && n <= 16) {
        Lanes v;
        std::memcpy(&v, p, 8);
        std::memcpy(reinterpret_cast<char*>(&v) + 8, p + n - 8, 8);
        if (!plain_lanes(v)) return false;
        std::memcpy(out, &v, 8);
        std::memcpy(out + n - 8, reinterpret_cast<const char*>(&v) + 8, 8);
    } else if (n >= 4 && n < 8) {
        Lanes v{};
        std::memcpy(&v, p, 4);
        std::memcpy(reinterpret_cast<char*>(&v) + 4, p + n - 4, 4);
        // The unused half is filled with a plain byte, as zero bytes would count as control
        // characters and reject every text of this length.
        std::memset(reinterpret_cast<char*>(&v) + 8, 'a', 8);
        if (!plain_lanes(v)) return false;
        std::memcpy(out, &v, 4);
        std::memcpy(out + n - 4, reinterpret_cast<const char*>(&v) + 4, 4);
    } else {
        return false;
    }
    out += n;
    return true;
}

}  // namespace

// `out` must have room for the worst case, which append_json_string gets from json_string_bound.
// Returns the position after the closing quote and writes no terminating NUL.
char* write_json_string(char* out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    *out++ = '"';
    if (write_short_plain(out, s)) {
        *out++ = '"';
        return out;
    }
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t run = plain_run_end(s, pos);
        std::memcpy(out, s.data() + pos, run - pos);
        out += run - pos;
        pos = run;
        if (pos == s.size()) break;
        auto c = static_cast<unsigned char>(s[pos]);
        // These two are escaped by a backslash and themselves; everything else that stops a run is
        // decoded as a code point.
        if (c == '"' || c == '\\') {
            *out++ = '\\';
            *out++ = static_cast<char>(c);
            ++pos;
            continue;
        }
        // decode_utf8 moves `pos` past the whole character, which is why the branches below do not
        // advance it.
        char32_t cp = decode_utf8(s, pos);
        char short_escape = 0;
        switch (cp) {
            case '\b': short_escape = 'b'; break;
            case '\t': short_escape = 't'; break;
            case '\n': short_escape = 'n'; break;
            case '\f': short_escape = 'f'; break;
            case '\r': short_escape = 'r'; break;
            default: break;
        }
        if (short_escape != 0) {
            *out++ = '\\';
            *out++ = short_escape;
            continue;
        }
        auto unit = [&out](unsigned u) {
            *out++ = '\\';
            *out++ = 'u';
            *out++ = kHex[(u >> 12) & 0xf];
            *out++ = kHex[(u >> 8) & 0xf];
            *out++ = kHex[(u >> 4) & 0xf];
            *out++ = kHex[u & 0xf];
        };
        if (cp >= 0x10000) {
            unsigned v = static_cast<unsigned>(cp) - 0x10000;
            unit(0xd800 + (v >> 10));
            unit(0xdc00 + (v & 0x3ff));
        } else {
            unit(static_cast<unsigned>(cp));
        }
    }
    *out++ = '"';
    return out;
}

// `s` must not point into `out`, since growing `out` may move its buffer.
void append_json_string(std::string& out, std::string_view s) {
    if (plain_run_end(s, 0) == s.size()) {  // nothing to escape: no room for the worst case needed
        out.push_back('"');
        out.append(s);
        out.push_back('"');
        return;
    }
    const std::size_t at = out.size();
    // Grows to the worst case, writes in place and then shrinks to what was used, so the writer
    // needs no checks for space.
    out.resize(at + json_string_bound(s.size()));
    char* end = write_json_string(out.data() + at, s);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

namespace {

void write_scalar(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
        case Json::value_t::number_float: out += format_real(v.get<double>()); break;
        case Json::value_t::string: append_json_string(out, v.get_ref<const std::string&>()); break;
        // Binary and discarded values have no JSON text and come out as null.
        default: out += "null"; break;
    }
}

// Puts a space after each comma and colon, so [1,2] is written as [1, 2]. Calls itself once per
// nesting level.
void write_compact(std::string& out, const Json& v) {
    if (v.is_object()) {
        out.push_back('{');
        bool first = true;
        for (const auto& [k, item] : v.items()) {
            if (!first) out += ", ";
            first = false;
            append_json_string(out, k);
            out += ": ";
            write_compact(out, item);
        }
        out.push_back('}');
    } else if (v.is_array()) {
        out.push_back('[');
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ", ";
            first = false;
            write_compact(out, item);
        }
        out.push_back(']');
    } else {
        write_scalar(out, v);
    }
}

// `depth` is the level of the container being written: its items go on lines of depth + 1 and the
// closing bracket returns to `depth`. With indent 2, the 1 in {"a": [1]} stands after four spaces.
// The opening bracket stays on the current line, behind its key.
void write_indented(std::string& out, const Json& v, int indent, int depth) {
    auto newline = [&](int d) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(d), ' ');
    };
    if (v.is_object()) {
        // Without this an empty container would be spread over two lines.
        if (v.empty()) { out += "{}"; return; }
        out.push_back('{');
        bool first = true;
        for (const auto& [k, item] : v.items()) {
            if (!first) out.push_back(',');
            first = false;
            newline(depth + 1);
            append_json_string(out, k);
            out += ": ";
            write_indented(out, item, indent, depth + 1);
        }
        newline(depth);
        out.push_back('}');
    } else if (v.is_array()) {
        if (v.empty()) { out += "[]"; return; }
        out.push_back('[');
        bool first = true;
        for (const auto& item : v) {
            if (!first) out.push_back(',');
            first = false;
            newline(depth + 1);
            write_indented(out, item, indent, depth + 1);
        }
        newline(depth);
        out.push_back(']');
    } else {
        write_scalar(out, v);
    }
}

}  // namespace

namespace {

// Offset of the bracket that opens level kMaxJsonDepth + 1, or npos. Brackets inside strings do
// not count; for a text that is not JSON the answer does not matter, the parser refuses it anyway.
std::size_t too_deep_at(std::string_view text) {
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
            case '"':
                // Skips to the closing quote. A backslash also skips the byte after it, so an
                // escaped quote does not end the string.
                for (++i; i < text.size() && text[i] != '"'; ++i)
                    if (text[i] == '\\') ++i;
                break;
            case '[':
            case '{':
                if (++depth > kMaxJsonDepth) return i;
                break;
            case ']':
            // May go below zero on unbalanced input, which does no harm because the parser rejects
            // such text.
            case '}': --depth; break;
            default: break;
        }
    }
    return std::string_view::npos;
}

}  // namespace

// The writers and from_json recurse once per level, so the depth limit also bounds their stack use
// for parsed documents. Both kinds of failure throw Json::parse_error, so a caller needs only one
// handler.
Json parse_json(std::string_view text) {
    // The offset counts from 0 while the byte position in a parse error counts from 1, hence the +
    // 1. 101 is the library's id for syntax errors.
    if (std::size_t at = too_deep_at(text); at != std::string_view::npos)
        throw Json::parse_error::create(
            101, at + 1, fmt::format("syntax error: nested deeper than {} levels", kMaxJsonDepth), nullptr);
    return Json::parse(text.begin(), text.end());
}

// Null, false, zero and empty strings, arrays or objects are false. Strings are judged by length
// alone, so "0" and "false" are true; NaN is true as well because it differs from 0.0.
bool is_truthy(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return v.get<bool>();
        case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return v.get<double>() != 0.0;
        case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !v.empty();
        default: return true;
    }
}

// Accepts numbers, booleans as 1 or 0, and strings that hold a number with optional white space
// around it.
std::optional<double> read_number(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    if (!v.is_string()) return std::nullopt;
    std::string_view s = trim(v.get_ref<const std::string&>());
    // std::from_chars does not accept a leading plus sign.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double d = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    // The whole string must be used up, so "12px" is refused. "inf" and "nan" parse without an
    // error and are turned away by the finite check.
    if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
    return d;
}

// Steps through objects only; an array on the way gives nullptr. An empty path returns `root`
// itself. A key that holds null is found and differs from a missing key. The pointer refers into
// `root` and is valid only while that stays unchanged.
const Json* json_find(const Json& root, std::initializer_list<std::string_view> path) {
    const Json* cur = &root;
    for (std::string_view key : path) {
        if (!cur->is_object()) return nullptr;
        auto it = cur->find(std::string(key));
        if (it == cur->end()) return nullptr;
        cur = &*it;
    }
    return cur;
}

// A value of another type is treated like a missing one and gives `fallback`; an empty string is a
// real value and is returned.
std::string json_text_or(const Json& root, std::initializer_list<std::string_view> path,
                         std::string_view fallback) {
    const Json* v = json_find(root, path);
    if (v && v->is_string()) return v->get<std::string>();
    return std::string(fallback);
}

// Instants and local times become ISO text, so from_json gives them back as text and not as times.
// A map is what remains once the other kinds are ruled out, so a new kind of Value needs its own
// test before the end.
Json to_json(const Value& v) {
    if (v.is_null()) return nullptr;
    if (v.is_bool()) return v.as_bool();
    if (v.is_int()) return v.as_int();
    if (v.is_real()) return v.as_real();
    if (v.is_text()) return std::string(v.as_text());
    if (v.is_instant()) return format_iso_utc(v.as_instant());
    if (v.is_local_time()) return format_iso_local(v.as_local_time());
    if (v.is_list()) {
        Json a = Json::array();
        for (const auto& item : v.as_list()) a.push_back(to_json(item));
        return a;
    }
    Json o = Json::object();
    for (const auto& [k, item] : v.as_map()) o[k] = to_json(item);
    return o;
}

Value from_json(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return Value();
        case Json::value_t::boolean: return Value(v.get<bool>());
        case Json::value_t::number_integer: return Value(v.get<std::int64_t>());
        case Json::value_t::number_unsigned: {
            auto u = v.get<std::uint64_t>();
            // Value holds signed 64-bit integers. 9223372036854775807 still fits;
            // 9223372036854775808 becomes a real and may lose its last digits.
            if (u > static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<double>(u));
            return Value(static_cast<std::int64_t>(u));
        }
        case Json::value_t::number_float: return Value(v.get<double>());
        case Json::value_t::string: return Value(v.get<std::string>());
        case Json::value_t::array: {
            List l;
            l.reserve(v.size());
            for (const auto& item : v) l.push_back(from_json(item));
            return Value(std::move(l));
        }
        case Json::value_t::object: {
            Map m;
            for (const auto& [k, item] : v.items()) m.set(k, from_json(item));
            return Value(std::move(m));
        }
        // Binary and discarded values become null, as they do in write_scalar.
        default: return Value();
    }
}

std::string to_json_text(const Json& v) {
    std::string out;
    write_compact(out, v);
    return out;
}

std::string to_json_text_indented(const Json& v, int indent) {
    std::string out;
    write_indented(out, v, indent, 0);
    return out;
}

// Whole numbers keep a ".0", so a real remains recognisable as a real when the text is read again.
std::string format_real(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    char buf[64];
    // Shortest round-trip digits: positional for 1e-4 <= |d| < 1e16, scientific otherwise.
    double a = std::fabs(d);
    std::to_chars_result r;
    // Zero is excluded because it lies below 1e-4 and would otherwise be written in scientific
    // form instead of "0.0".
    if (a != 0.0 && (a < 1e-4 || a >= 1e16)) {
        r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
        std::string_view sv(buf, static_cast<std::size_t>(r.ptr - buf));
        std::size_t e = sv.find('e');
        int exponent = 0;
        // std::from_chars reads a minus sign but not a plus sign, so only the plus is skipped.
        std::from_chars(sv.data() + e + 1 + (sv[e + 1] == '+' ? 1 : 0), sv.data() + sv.size(), exponent);
        // The exponent has a sign and at least two digits: "1e+20", "5e-05".
        return fmt::format("{}e{}{:02}", sv.substr(0, e), exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
    }
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    // Shortest fixed form may still be long; prefer the shortest round-trip general form.
    auto g = std::to_chars(buf, buf + sizeof buf, d);
    std::string shortest(buf, g.ptr);
    // The general form picks whichever notation is shorter. 100000 would become "1e+05", so the
    // fixed "100000" is kept and gets its ".0" below; 0.5 is the same in both.
    if (shortest.find('e') == std::string::npos) s = shortest;
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

// Integers are printed exactly and reals through format_real. A string is returned without quotes
// or escapes, so a number held as text keeps its own spelling; other kinds become compact JSON.
std::string format_json_number(const Json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
    if (v.is_number_float()) return format_real(v.get<double>());
    if (v.is_string()) return v.get<std::string>();
    return to_json_text(v);
}

}  // namespace qv

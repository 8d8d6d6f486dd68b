#pragma once
// JSON: configuration objects that keep the file's member order, the truth rule of configuration
// values, and the one writer whose layouts the stored texts, log details and backups use.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quorvelmar/value.h"

namespace qv {

using Json = nlohmann::ordered_json;

// Arrays and objects nested deeper than this are refused: every JSON text comes from outside, and
// the writers, comparisons and copies of a value recurse once per level.
inline constexpr int kMaxJsonDepth = 256;

// Parses a JSON text; duplicate member names keep the last value. Throws Json::parse_error, also
// for a text nested deeper than kMaxJsonDepth (checked before anything is built).
Json parse_json(std::string_view text);

// Truth of a configuration value: on unless false, null, 0, "", [] or {}.
bool is_truthy(const Json& v);
// A number, or a text that reads as a (finite) number; nullopt otherwise.
std::optional<double> read_number(const Json& v);

// Member `path[0]`.`path[1]`... of nested objects; nullptr where any step is absent or not an object.
const Json* json_find(const Json& root, std::initializer_list<std::string_view> path);
// The text at `path`, or `fallback` when absent or not a text.
std::string json_text_or(const Json& root, std::initializer_list<std::string_view> path,
                         std::string_view fallback);

// Conversions between the record value type and JSON. Instants and local times become their ISO
// texts (instants with "+00:00").
Json to_json(const Value& v);
Value from_json(const Json& v);

// One line: ", " between members and items, ": " after names, every character outside space..tilde
// escaped ("\u" + four lower-case hex digits, surrogate pairs beyond the BMP; \" \\ \b \t \n \f \r
// short), "/" unescaped. Invalid UTF-8 bytes are written as U+FFFD.
std::string to_json_text(const Json& v);
// Appends `s` as one quoted JSON string with the escaping of to_json_text.
void append_json_string(std::string& out, std::string_view s);
// The same into a buffer with room for json_string_bound(s.size()) bytes; returns the end.
char* write_json_string(char* out, std::string_view s);
// Every byte takes at most six ("\u00XX"; a four-byte character takes twelve), plus the quotes.
constexpr std::size_t json_string_bound(std::size_t bytes) { return 6 * bytes + 2; }
// Indented: each item and member on its own line, `indent` spaces per level, "," at line ends,
// ": " after names, same escaping; empty arrays and objects as "[]" and "{}"; no final newline.
std::string to_json_text_indented(const Json& v, int indent = 2);

// Shortest text that reads back as the same double, with ".0" on whole numbers ("0.5", "10.0",
// "1e+20"); "inf"/"nan" spelled as "Infinity"/"NaN".
std::string format_real(double d);
// A JSON number as the configuration file wrote it: integers without a fraction ("10"), reals
// in their shortest form ("0.5"); anything else in its compact JSON text.
std::string format_json_number(const Json& v);

}  // namespace qv

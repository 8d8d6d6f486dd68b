#pragma once
// Converters from the texts of an audit event to record values. Pure functions of their input:
// they never throw and never log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvelmar/value.h"

namespace qv::audit {

// ISO 8601 date-time: YYYY-MM-DD, YYYYMMDD or a week date (YYYY-Www[-D], YYYYWww[D]); optionally
// "T" or a blank and HH[:MM[:SS]] or HHMM[SS], seconds with a fraction after "." or "," of any
// length (truncated to microseconds); optionally a UTC offset +HH[:MM[:SS]] / +HHMM[SS] or "Z".
// No offset means UTC. nullopt for anything else; `error` then gets the reason.
std::optional<Instant> parse_iso_timestamp(std::string_view text, std::string* error = nullptr);

// Dotted IPv4 (no leading zeros) or an RFC 4291 IPv6 text form with an optional "%zone".
bool is_ip_address(std::string_view text);

// Decimal integer with optional sign, surrounding white space and single "_" between digits.
// nullopt when malformed or outside the 64-bit range.
std::optional<std::int64_t> parse_decimal_integer(std::string_view text);
// The same, nullopt outside the 32-bit signed range (an integer column).
std::optional<std::int32_t> parse_decimal_int32(std::string_view text);
// A text of the ASCII digits 0-9 only, within the 32-bit signed range.
std::optional<std::int32_t> parse_digits_int32(std::string_view text);

// The part after the first ");" of an object name such as "(vol1);/a/b.txt", or the whole name.
// nullopt for an empty name; may return an empty text ("x);").
std::optional<std::string_view> extract_file_path(std::string_view name);
// Lower-case extension (Unicode mapping) of the path of `name`; the empty text when its last
// component has none; nullopt when the name or its path is empty.
std::optional<std::string> extract_file_extension(std::string_view name);
// The extension of a whole path text, without cutting at ");" first. Never nullopt: "" when none.
std::string path_extension(std::string_view path);

}  // namespace qv::audit

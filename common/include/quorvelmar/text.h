#pragma once
// Unicode text helpers, one implementation for the reader, the pattern cache, the feed parser and
// the catalogue's normal form. All texts are UTF-8.

#include <string>
#include <string_view>

namespace qv {

// Full Unicode lower-case mapping (ICU root locale; "İ" becomes "i̇"). ASCII takes a fast path.
// Invalid UTF-8 sequences are kept as U+FFFD.
std::string to_lower(std::string_view text);
// Removes leading and trailing white space (every Unicode space character, and the ASCII
// separators \t \n \v \f \r \x1c-\x1f).
std::string_view trim(std::string_view text);
bool is_space_code_point(char32_t c);

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing beyond U+10FFFF).
bool is_valid_utf8(std::string_view text);
// Decodes one code point at `pos`, advancing it; invalid bytes give U+FFFD and advance by one.
char32_t decode_utf8(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);

std::string to_upper_ascii(std::string_view text);
bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
// The last component of a path (all of it without a slash), as the audit lines name a file.
std::string base_name(const std::string& path);

// `text` with CR and LF written as "\r" and "\n", the other C0 controls and DEL as "\xNN"
// (lower-case hex): outside text placed into a line of a log or an alert.
std::string escape_controls(std::string_view text);

// The most bytes an outside text takes in one log line or system-log row.
inline constexpr std::size_t kMaxLogTextBytes = 4096;
// `text` fit for one log line: escape_controls(text), and a result longer than kMaxLogTextBytes is cut
// at a character boundary and ends with " … [cut: N bytes]", N the size of `text`; the whole stays
// within kMaxLogTextBytes. A result is its own result: applying it twice changes nothing.
std::string log_safe_text(std::string_view text);
// True when log_safe_text(text) is `text` itself.
bool is_log_safe(std::string_view text);

// `text` with every occurrence of `secret`, as it is and percent-encoded (each byte outside
// A-Z a-z 0-9 - . _ ~ as %XX, upper- or lower-case hex, and also with every byte encoded), replaced
// by "***". An empty secret changes nothing.
std::string redact_secret(std::string text, std::string_view secret);

}  // namespace qv

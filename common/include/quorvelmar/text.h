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

}  // namespace qv

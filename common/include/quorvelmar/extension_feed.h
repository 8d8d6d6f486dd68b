#pragma once
// The text format of the ransomware extension feed: decoding a downloaded body, its line breaks,
// the force-update marker and the entries. Pure functions; the updater adds logging and retries.
//
// A feed is: an optional first line "##force-update##", then 4 header lines that are skipped
// whatever they hold, then one extension per line ("*.lock", "LOCK", ...), with "#" comments
// and blank lines allowed.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr std::string_view FORCE_UPDATE_MARKER = "##force-update##";
inline constexpr std::size_t FEED_HEADER_LINES = 4;

// The body as UTF-8, decoded by the charset that `content_type` declares (UTF-8 when it declares
// none or one that is not known). Bytes that do not decode become U+FFFD.
std::string decode_feed_body(std::string_view body, std::string_view content_type);

// Splits at LF, CR, CR LF, VT, FF, FS, GS, RS, NEL, U+2028 and U+2029. A break at the very end
// opens no further line; "" gives no lines. The views point into `text`.
std::vector<std::string_view> split_feed_lines(std::string_view text);

struct FeedContent {
    bool force_update = false;
    // Without the marker line (the remaining lines joined with LF), else the text unchanged.
    std::string content;
};
// Detects the marker on the first line (trimmed, exact case) and removes that line.
FeedContent strip_force_update_marker(std::string_view text);

// The entries after the header lines, in feed order, repeats kept: each line trimmed, comments
// and blank lines skipped, one leading "*." removed, lower-cased.
std::vector<std::string> parse_feed_entries(std::string_view content);

// The header lines that look like entries: a pattern shape ("*.lock", "wncry", "*readme*"), no
// blanks, not a comment, and none of the ":", "=" or "/" of a header's date, version or address.
// A feed published without its header loses its first entries; the updater names them in one
// WARNING. Trimmed, in feed order.
std::vector<std::string> entry_like_header_lines(std::string_view content);

}  // namespace qv

/*
 * Turns a downloaded feed body into clean UTF-8 text and then into list entries. decode_feed_body
 * comes first, since the other functions work on UTF-8; the marker on the first line can then be
 * stripped and the remaining content parsed. The first FEED_HEADER_LINES lines are a header:
 * parse_feed_entries skips them by position, and entry_like_header_lines reports those that look
 * like entries lost that way. All of them share split_feed_lines, so they agree on what a line is.
 */
#include "quorvelmar/extension_feed.h"

#include <memory>
#include <optional>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include "quorvelmar/text.h"

namespace qv {

namespace {

// The charset parameter of a Content-Type header, lower-cased and unquoted; nullopt when absent.
std::optional<std::string> declared_charset(std::string_view content_type) {
    // Starting at the first semicolon skips the media type itself. For `text/plain;
    // charset="ISO-8859-1"` the result is `iso-8859-1`.
    std::size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        std::size_t next = content_type.find(';', pos + 1);
        std::string_view param = trim(content_type.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1));
        // Moved on before the checks below, so that each `continue` goes to the next parameter and
        // not round the same one.
        pos = next;
        std::size_t eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name = to_lower(trim(param.substr(0, eq)));
        if (name != "charset") continue;
        std::string_view value = trim(param.substr(eq + 1));
        while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
        // An empty value counts as no charset at all, which sends the body down the UTF-8 path.
        if (value.empty()) return std::nullopt;
        return to_lower(value);
    }
    return std::nullopt;
}

bool is_utf8_name(std::string_view charset) { return charset == "utf-8" || charset == "utf8"; }

std::string decode_utf8_replacing(std::string_view body) {
    // Valid text is copied whole; only a body with bad bytes is rebuilt one code point at a time,
    // with decode_utf8 moving `pos` forward.
    if (is_valid_utf8(body)) return std::string(body);
    std::string out;
    out.reserve(body.size());
    std::size_t pos = 0;
    while (pos < body.size()) append_utf8(out, decode_utf8(body, pos));
    return out;
}

// Writes U+FFFD for every byte sequence the converter cannot map (ICU's own default substitute
// is U+001A for some single-byte charsets).
void substitute_replacement_character(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                                      UConverterCallbackReason reason, UErrorCode* err) {
    // The other reasons (reset, close, clone) are notices about the converter's life and not
    // unmappable input, so nothing may be written for them. For the three handled here, clearing
    // the error is what lets ICU carry on with the conversion.
    if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
    *err = U_ZERO_ERROR;
    static const UChar replacement = 0xFFFD;
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, err);
}

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

// nullopt when ICU does not know the charset.
std::optional<std::string> decode_with_icu(std::string_view body, const std::string& charset) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(charset.c_str(), &status));
    if (U_FAILURE(status) || !conv) return std::nullopt;
    ucnv_setToUCallBack(conv.get(), substitute_replacement_character, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;

    // ICU counts in int32_t. The cap keeps the cast below in range and refuses very large bodies
    // before anything is converted.
    if (body.size() > static_cast<std::size_t>(INT32_MAX / 2)) return std::nullopt;
    const auto length = static_cast<int32_t>(body.size());
    status = U_ZERO_ERROR;
    // Measuring pass: with no target buffer ICU returns the number of UTF-16 units needed and
    // reports a buffer overflow, which is the expected outcome here.
    int32_t units = ucnv_toUChars(conv.get(), nullptr, 0, body.data(), length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    // One unit more than measured, for the terminating NUL that ICU writes; the resize after the
    // conversion takes it off again.
    std::u16string utf16(static_cast<std::size_t>(units) + 1, u'\0');
    status = U_ZERO_ERROR;
    // The same bytes are converted again from the start, so no shift state may remain from the
    // measuring pass.
    ucnv_resetToUnicode(conv.get());
    ucnv_toUChars(conv.get(), reinterpret_cast<UChar*>(utf16.data()), units + 1, body.data(), length, &status);
    if (U_FAILURE(status)) return std::nullopt;
    utf16.resize(static_cast<std::size_t>(units));

    int32_t bytes = 0;
    status = U_ZERO_ERROR;
    // Measures again, now in UTF-8 bytes. Unpaired surrogates become U+FFFD too, so they cannot
    // make the conversion fail.
    u_strToUTF8WithSub(nullptr, 0, &bytes, reinterpret_cast<const UChar*>(utf16.data()), units, 0xFFFD, nullptr, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::string out(static_cast<std::size_t>(bytes), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), bytes, nullptr, reinterpret_cast<const UChar*>(utf16.data()), units, 0xFFFD, nullptr,
                       &status);
    // The buffer has exactly `bytes` bytes and no room for a NUL, so the "not terminated" status
    // is normal; std::string keeps its own terminator.
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
    return out;
}

// Length of the line break that starts at `pos`, 0 when none does.
std::size_t line_break_at(std::string_view text, std::size_t pos) {
    // Needs `pos` < text.size(). The multi-byte breaks are compared byte by byte, and a sequence
    // cut off by the end of the text is not a break.
    const auto c = static_cast<unsigned char>(text[pos]);
    switch (c) {
        case '\n': case '\v': case '\f': case 0x1c: case 0x1d: case 0x1e:
            return 1;
        case '\r':
            // CR LF is one break of two bytes; otherwise every Windows line end would add an empty
            // line.
            return pos + 1 < text.size() && text[pos + 1] == '\n' ? 2 : 1;
        case 0xc2:  // NEL, U+0085
            return pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0x85 ? 2 : 0;
        case 0xe2:  // U+2028, U+2029
            if (pos + 2 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0x80) {
                const auto b = static_cast<unsigned char>(text[pos + 2]);
                if (b == 0xa8 || b == 0xa9) return 3;
            }
            return 0;
        default:
            return 0;
    }
}

}  // namespace

// A declared charset other than UTF-8 goes through ICU. When ICU does not know it or the
// conversion fails, the body is read as UTF-8 after all, so the caller gets text in each case.
std::string decode_feed_body(std::string_view body, std::string_view content_type) {
    std::optional<std::string> charset = declared_charset(content_type);
    if (charset && !is_utf8_name(*charset)) {
        if (auto decoded = decode_with_icu(body, *charset)) return std::move(*decoded);
    }
    return decode_utf8_replacing(body);
}

// The views point into `text`, which must outlive them. Empty lines are kept, but a final break
// adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_feed_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t brk = line_break_at(text, pos);
        if (brk == 0) {
            ++pos;
            continue;
        }
        lines.push_back(text.substr(start, pos - start));
        pos += brk;
        start = pos;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Without the marker the text comes back byte for byte. With it, the remaining lines are joined by
// '\n', so other line breaks are normalised and a final one is lost.
FeedContent strip_force_update_marker(std::string_view text) {
    std::vector<std::string_view> lines = split_feed_lines(text);
    if (lines.empty() || trim(lines.front()) != FORCE_UPDATE_MARKER) return {false, std::string(text)};
    FeedContent out{true, {}};
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (i > 1) out.content.push_back('\n');
        out.content.append(lines[i]);
    }
    return out;
}

// Looks for entries that stand where the header should be. Comments, lines with ':', '=' or '/'
// and lines with inner white space pass as header text: "Version: 3" is ignored, while "example"
// is returned.
std::vector<std::string> entry_like_header_lines(std::string_view content) {
    const std::vector<std::string_view> lines = split_feed_lines(content);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < FEED_HEADER_LINES && i < lines.size(); ++i) {
        const std::string_view line = trim(lines[i]);
        if (line.empty() || line.front() == '#') continue;
        if (line.find_first_of(":=/") != std::string_view::npos) continue;
        bool blank = false;
        // The loop has no step of its own: decode_utf8 advances `pos` by a whole code point, so
        // non-ASCII spaces are recognised as well.
        for (std::size_t pos = 0; pos < line.size() && !blank;) blank = is_space_code_point(decode_utf8(line, pos));
        if (!blank) out.emplace_back(line);
    }
    return out;
}

// Header lines are skipped by count, whatever they contain. Order and duplicates are kept, and
// "*.ABC" becomes "abc".
std::vector<std::string> parse_feed_entries(std::string_view content) {
    std::vector<std::string_view> lines = split_feed_lines(content);
    std::vector<std::string> entries;
    for (std::size_t i = FEED_HEADER_LINES; i < lines.size(); ++i) {
        std::string_view line = trim(lines[i]);
        if (line.empty() || line.front() == '#') continue;
        if (starts_with(line, "*.")) line.remove_prefix(2);
        // A line of just "*." has nothing left after the prefix is removed.
        if (line.empty()) continue;
        entries.push_back(to_lower(line));
    }
    return entries;
}

}  // namespace qv

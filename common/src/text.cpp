/*
 * Decodes, checks, lowercases, trims, escapes and redacts byte strings that are expected to hold
 * UTF-8 but may not. decode_utf8 is the base: validation, sanitizing and trimming walk the text
 * through it, and it turns each malformed byte into U+FFFD instead of failing. Lowercasing uses
 * ICU once a non-ASCII byte appears. The log helpers work on bytes instead, so that invalid input
 * still gets a bounded line without control bytes. The only shared state is one ICU case map,
 * opened on first use.
 */
#include "quorvelmar/text.h"

#include <memory>

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

namespace qv {

namespace {

struct CaseMapDeleter {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// The static is initialized once, even when several threads make the first call, and keeps
// ownership; callers borrow the pointer and must not close it.
const UCaseMap* root_case_map() {
    static const std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UCaseMap, CaseMapDeleter> m(ucasemap_open("", 0, &status));
        return m;
    }();
    return map.get();
}

// Decoding and re-encoding replaces each undecodable byte with the three bytes of U+FFFD, so the
// result can be longer than the input.
std::string sanitize_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) append_utf8(out, decode_utf8(text, pos));
    return out;
}

}  // namespace

// Needs pos < s.size(), since the first byte is read unchecked. A valid sequence moves pos past
// all its bytes; a malformed one moves it by one byte and yields U+FFFD, so loops always progress
// and resynchronize at the next byte. For example, E2 82 AC gives 0x2, then 0x82, then 0x20AC, and
// pos grows by 3.
char32_t decode_utf8(std::string_view s, std::size_t& pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = byte(pos);
    if (c < 0x80) { ++pos; return c; }
    int len = 0;
    char32_t cp = 0;
    // C0 and C1 are left out because they could only start overlong forms of ASCII, which is why
    // two-byte results need no range check below. Leads above F4 would exceed U+10FFFF.
    if (c >= 0xc2 && c <= 0xdf) { len = 2; cp = c & 0x1f; }
    else if (c >= 0xe0 && c <= 0xef) { len = 3; cp = c & 0x0f; }
    else if (c >= 0xf0 && c <= 0xf4) { len = 4; cp = c & 0x07; }
    else { ++pos; return 0xfffd; }
    if (pos + static_cast<std::size_t>(len) > s.size()) { ++pos; return 0xfffd; }
    for (int i = 1; i < len; ++i) {
        unsigned char cc = byte(pos + static_cast<std::size_t>(i));
        if ((cc & 0xc0) != 0x80) { ++pos; return 0xfffd; }
        cp = (cp << 6) | (cc & 0x3f);
    }
    // Rejects overlong forms, surrogates and values past U+10FFFF. E0 80 80, for instance, has the
    // right shape but decodes to 0.
    bool bad = (len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff));
    if (bad) { ++pos; return 0xfffd; }
    pos += static_cast<std::size_t>(len);
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

// Text that really contains U+FFFD is valid, yet decodes to the same value as an error. The two
// are told apart by the three bytes consumed and their content.
bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[pos]);
        if (c < 0x80) { ++pos; continue; }
        std::size_t before = pos;
        char32_t cp = decode_utf8(text, pos);
        if (cp == 0xfffd && !(pos - before == 3 && text.compare(before, 3, "\xef\xbf\xbd") == 0)) return false;
    }
    return true;
}

// Pure ASCII is lowered in place without ICU. Other text is made valid UTF-8 first, so malformed
// bytes come back as U+FFFD.
std::string to_lower(std::string_view text) {
    bool ascii = true;
    for (char ch : text) {
        if (static_cast<unsigned char>(ch) >= 0x80) { ascii = false; break; }
    }
    if (ascii) {
        std::string out(text);
        for (char& ch : out)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        return out;
    }
    std::string src = is_valid_utf8(text) ? std::string(text) : sanitize_utf8(text);
    // Lowercasing can lengthen text: U+0130 takes two bytes and becomes "i" plus U+0307, three
    // bytes. The slack usually spares the second attempt.
    std::string out(src.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = ucasemap_utf8ToLower(root_case_map(), out.data(), static_cast<int32_t>(out.size()), src.data(),
                                         static_cast<int32_t>(src.size()), &status);
        // On overflow ICU still reports the full length needed, so the second attempt gets a
        // buffer that is large enough.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n) + 1, '\0');
            continue;
        }
        // If ICU fails, the caller gets the valid but unlowered text rather than an exception.
        if (U_FAILURE(status)) return src;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return src;
}

// Zero-width characters such as U+200B and U+FEFF are not counted as space; the range in the
// default branch ends just before U+200B.
bool is_space_code_point(char32_t c) {
    switch (c) {
        case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d:
        case 0x1c: case 0x1d: case 0x1e: case 0x1f: case 0x20:
        case 0x85: case 0xa0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200a;
    }
}

// Returns a view into the caller's storage, so that storage must outlive the result. Malformed
// bytes decode to U+FFFD, which is not a space, so trimming stops at them.
std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t pos = begin;
        char32_t cp = decode_utf8(text, pos);
        if (!is_space_code_point(cp)) break;
        begin = pos;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the previous code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80 && end - start < 4) --start;
        std::size_t pos = start;
        char32_t cp = decode_utf8(text, pos);
        // The decoded sequence must end exactly at end; otherwise the tail is broken and stays.
        // With 61 E3 80 80, start moves back to 1, U+3000 is decoded up to 4 and dropped, then "a"
        // stops the loop.
        if (pos != end || !is_space_code_point(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// Bytes outside a-z are untouched, so multibyte characters survive and the length stays the same.
std::string to_upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& ch : out)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
// The size check must come first: without it the subtraction would wrap and substr would throw for
// a short text.
bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

namespace {

// Bytes from 0x80 up pass, which keeps non-ASCII text readable in the log.
bool needs_log_escape(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Bytes one input byte takes in a log line: 2 for "\r" and "\n", 4 for "\xNN", else 1.
std::size_t escaped_size(unsigned char c) {
    // Must agree with append_escaped, because log_safe_text measures with this function and writes
    // with that one.
    if (!needs_log_escape(c)) return 1;
    return c == '\r' || c == '\n' ? 2 : 4;
}

void append_escaped(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (!needs_log_escape(c)) {
        out.push_back(static_cast<char>(c));
    } else if (c == '\r' || c == '\n') {
        out.push_back('\\');
        out.push_back(c == '\r' ? 'r' : 'n');
    } else {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
}

// Length of the UTF-8 sequence at `pos` as its first byte announces it and continuation bytes
// follow; 1 otherwise, so that a control byte is never swallowed into a character.
std::size_t sequence_length(std::string_view text, std::size_t pos) {
    auto c = static_cast<unsigned char>(text[pos]);
    // Only the shape is tested here, more loosely than in decode_utf8: overlong forms and
    // surrogates also count as one sequence.
    std::size_t n = c >= 0xf0 && c < 0xf8 ? 4 : c >= 0xe0 && c < 0xf0 ? 3 : c >= 0xc0 && c < 0xe0 ? 2 : 1;
    if (pos + n > text.size()) return 1;
    for (std::size_t i = 1; i < n; ++i)
        if ((static_cast<unsigned char>(text[pos + i]) & 0xc0) != 0x80) return 1;
    return n;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Size of the occurrence of `secret` at `at`, each of its bytes written as itself or as %XX; 0 for none.
std::size_t secret_at(std::string_view text, std::size_t at, std::string_view secret) {
    std::size_t pos = at;
    for (char want : secret) {
        // Plain and encoded bytes may be mixed within one occurrence. For the secret "a/b", the
        // text "a%2Fb" matches and gives 5; hex digits may be in either case.
        if (pos < text.size() && text[pos] == want) {
            ++pos;
        } else if (pos + 2 < text.size() && text[pos] == '%' && hex_value(text[pos + 1]) >= 0 &&
                   hex_value(text[pos + 2]) >= 0 &&
                   static_cast<char>(hex_value(text[pos + 1]) * 16 + hex_value(text[pos + 2])) == want) {
            pos += 3;
        } else {
            return 0;
        }
    }
    return pos - at;
}

}  // namespace

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) append_escaped(out, static_cast<unsigned char>(c));
    return out;
}

bool is_log_safe(std::string_view text) {
    if (text.size() > kMaxLogTextBytes) return false;
    for (char c : text)
        if (needs_log_escape(static_cast<unsigned char>(c))) return false;
    return true;
}

// Returns the text unchanged if it is already fit, escaped if the escaped form fits, and otherwise
// a cut, escaped prefix with a note giving the original byte count.
std::string log_safe_text(std::string_view text) {
    if (is_log_safe(text)) return std::string(text);
    std::size_t full = 0;
    for (char c : text) full += escaped_size(static_cast<unsigned char>(c));
    if (full <= kMaxLogTextBytes) return escape_controls(text);
    const std::string note = " … [cut: " + std::to_string(text.size()) + " bytes]";
    // The limit must exceed the note's length, or this unsigned subtraction would wrap.
    const std::size_t budget = kMaxLogTextBytes - note.size();
    std::string out;
    out.reserve(kMaxLogTextBytes);
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto c = static_cast<unsigned char>(text[pos]);
        std::size_t n = sequence_length(text, pos);
        std::size_t need = n == 1 ? escaped_size(c) : n;
        // Whole units are taken or none, so the cut never splits a character or an escape.
        if (out.size() + need > budget) break;
        if (n == 1) append_escaped(out, c);
        else out.append(text.substr(pos, n));
        pos += n;
    }
    out += note;
    return out;
}

// Replaces each non-overlapping occurrence, plain or percent-encoded, with "***". With the secret
// "ab", "k=ab&x=%61b" becomes "k=***&x=***".
std::string redact_secret(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // A match can begin only with the secret's first byte or a percent sign, so other
        // positions skip the full comparison.
        if (text[at] != secret.front() && text[at] != '%') continue;
        std::size_t n = secret_at(text, at, secret);
        if (n == 0) continue;
        out.append(text, copied, at - copied);
        out += "***";
        copied = at + n;
        // The loop's increment then lands on the first byte after the match.
        at = copied - 1;
    }
    if (copied == 0) return text;
    out.append(text, copied, std::string::npos);
    return out;
}

// A path ending in a slash gives an empty name.
std::string base_name(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace qv

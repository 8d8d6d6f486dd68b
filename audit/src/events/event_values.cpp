/*
 * Parses the text values found in audit events: ISO timestamps, IP addresses, integers and file
 * paths. The timestamp parsers share one cursor, `pos`: the date part advances it, the clock part
 * continues from there, and a text is accepted only when the cursor ends exactly at its end.
 * Malformed input is reported through an empty optional or false, not by throwing. The integer
 * parsers differ in what they allow, so they are not interchangeable.
 */
#include "quorvelmar/audit/events/event_values.h"

#include <limits>

#include <fmt/format.h>

#include "quorvelmar/text.h"
#include "quorvelmar/time_format.h"

namespace qv::audit {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads exactly `n` ASCII digits at `pos`.
bool read_digits(std::string_view s, std::size_t& pos, int n, int& out) {
    if (pos + static_cast<std::size_t>(n) > s.size()) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
        char c = s[pos + static_cast<std::size_t>(i)];
        if (!is_digit(c)) return false;
        v = v * 10 + (c - '0');
    }
    // Position and result change only on success, so a caller can try an optional part and carry
    // on from the same place when it is missing.
    pos += static_cast<std::size_t>(n);
    out = v;
    return true;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be 1 to 12, since it indexes the table.
int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// ISO weekday of a day count since 1970-01-01 (a Thursday): Monday 1 .. Sunday 7.
int iso_weekday(std::int64_t days) {
    // Day 0 gives (0 + 3) % 7 = 3, hence 4, Thursday. Before 1970 the remainder can be negative:
    // day -4 gives -1, corrected to 6, hence 7, Sunday.
    std::int64_t w = (days + 3) % 7;  // 0 = Monday
    if (w < 0) w += 7;
    return static_cast<int>(w) + 1;
}

struct Date {
    std::int64_t days = 0;  // since 1970-01-01
};

// The ISO week date -> day count; false when the week does not exist in that year.
bool week_date(int year, int week, int weekday, Date& out) {
    if (weekday < 1 || weekday > 7 || week < 1 || week > 53) return false;
    std::int64_t jan1 = days_from_civil(year, 1, 1);
    if (week == 53) {
        int first = iso_weekday(jan1);  // a year has 53 weeks when it starts on Thursday, or on Wednesday in a leap year
        if (!(first == 4 || (first == 3 && is_leap(year)))) return false;
    }
    // January 4 lies in ISO week 1 by definition. In 2020 it was a Saturday (6), so going back 5
    // days puts the Monday of week 1 on 2019-12-30.
    std::int64_t jan4 = days_from_civil(year, 1, 4);
    std::int64_t week1_monday = jan4 - (iso_weekday(jan4) - 1);
    out.days = week1_monday + (week - 1) * 7 + (weekday - 1);
    // A week date can spill into a neighbouring year: 9999-W52-6 falls on the first day of year
    // 10000 and is refused.
    CivilTime c = civil_from_micros(out.days * 86400LL * 1000000LL);
    return c.year >= 1 && c.year <= 9999;
}

// Takes YYYY-MM-DD, YYYYMMDD, YYYY-Www[-D] and YYYYWww[D], and leaves `pos` just after the date.
// Without a weekday, a week date means its Monday.
bool parse_date(std::string_view s, std::size_t& pos, Date& out) {
    int year = 0, month = 0, day = 0;
    if (!read_digits(s, pos, 4, year) || year < 1) return false;
    bool extended = pos < s.size() && s[pos] == '-';
    if (extended) ++pos;
    if (pos < s.size() && s[pos] == 'W') {
        ++pos;
        int week = 0, weekday = 1;
        if (!read_digits(s, pos, 2, week)) return false;
        if (extended) {
            // The hyphen is consumed only when a digit follows. Otherwise it stays for
            // parse_timestamp_text, which refuses it because only 'T' or a blank may follow a
            // date.
            if (pos + 1 < s.size() && s[pos] == '-' && is_digit(s[pos + 1])) {
                ++pos;
                read_digits(s, pos, 1, weekday);
            }
        } else if (pos < s.size() && is_digit(s[pos])) {
            read_digits(s, pos, 1, weekday);
        }
        return week_date(year, week, weekday, out);
    }
    if (!read_digits(s, pos, 2, month)) return false;
    if (extended) {
        // The first hyphen commits the date to the extended form, so a mix such as 2024-0115 fails
        // here.
        if (pos >= s.size() || s[pos] != '-') return false;
        ++pos;
    }
    if (!read_digits(s, pos, 2, day)) return false;
    // The month is tested before days_in_month is called, because the short-circuit protects the
    // table lookup.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
    out.days = days_from_civil(year, month, day);
    return true;
}

struct Clock {
    int hour = 0, minute = 0, second = 0, micros = 0;
};

// HH[:MM[:SS]] or HH[MM[SS]]; a fraction only after seconds and only when `fraction` is allowed.
bool parse_clock(std::string_view s, std::size_t& pos, bool fraction, Clock& out) {
    if (!read_digits(s, pos, 2, out.hour)) return false;
    bool extended = pos < s.size() && s[pos] == ':';
    // Reads one more two-digit part in the style set by the first separator, moving `pos` only
    // when the whole part is there.
    auto next_part = [&](int& v) {
        if (extended) {
            if (pos >= s.size() || s[pos] != ':') return false;
            std::size_t p = pos + 1;
            if (!read_digits(s, p, 2, v)) return false;
            pos = p;
            return true;
        }
        return read_digits(s, pos, 2, v);
    };
    bool have_seconds = false;
    if (next_part(out.minute)) have_seconds = next_part(out.second);
    else if (extended) return false;  // a ":" that is not followed by two digits
    // Catches a colon that did not lead to a part, as in "12:30:" or "12:30:5", and a fourth part
    // after the seconds.
    if (extended && pos < s.size() && s[pos] == ':') return false;
    if (have_seconds && fraction && pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        std::size_t start = pos;
        int value = 0;
        while (pos < s.size() && is_digit(s[pos])) {
            // Digits after the sixth are read but dropped, so ".1234567" gives 123456
            // microseconds. Shorter fractions are padded below: ".5" becomes 500000.
            if (pos - start < 6) value = value * 10 + (s[pos] - '0');
            ++pos;
        }
        std::size_t n = pos - start;
        if (n == 0) return false;
        for (std::size_t i = n; i < 6; ++i) value *= 10;
        out.micros = value;
    }
    // The ranges also apply when an offset is parsed, so an offset stays below 24 hours. Second 60
    // is refused.
    return out.hour <= 23 && out.minute <= 59 && out.second <= 59;
}

// A date alone means midnight, and a time without an offset is taken as UTC. `out` is written only
// on success.
bool parse_timestamp_text(std::string_view s, Instant& out) {
    std::size_t pos = 0;
    Date date;
    if (!parse_date(s, pos, date)) return false;
    Clock clock;
    std::int64_t offset_micros = 0;
    if (pos < s.size()) {
        if (s[pos] != 'T' && s[pos] != ' ') return false;
        ++pos;
        if (!parse_clock(s, pos, true, clock)) return false;
        if (pos < s.size()) {
            char sign = s[pos];
            if (sign != '+' && sign != '-') return false;
            ++pos;
            Clock off;
            if (!parse_clock(s, pos, false, off)) return false;
            offset_micros = ((off.hour * 60LL + off.minute) * 60LL + off.second) * 1000000LL;
            if (sign == '-') offset_micros = -offset_micros;
        }
        if (pos != s.size()) return false;
    }
    std::int64_t seconds = date.days * 86400LL + clock.hour * 3600LL + clock.minute * 60LL + clock.second;
    // The offset is subtracted to reach UTC: 12:00+02:00 becomes 10:00.
    out.micros = seconds * 1000000LL + clock.micros - offset_micros;
    return true;
}

bool is_ipv4(std::string_view s) {
    int parts = 0;
    std::size_t pos = 0;
    for (;;) {
        std::size_t start = pos;
        int value = 0;
        while (pos < s.size() && is_digit(s[pos]) && pos - start < 4) value = value * 10 + (s[pos++] - '0');
        std::size_t n = pos - start;
        // The scan stops after four digits, enough to detect an overlong part without overflowing
        // `value`. Leading zeros are refused, so "0" passes but "01" does not.
        if (n == 0 || n > 3 || value > 255 || (n > 1 && s[start] == '0')) return false;
        ++parts;
        if (pos == s.size()) return parts == 4;
        if (s[pos] != '.' || parts == 4) return false;
        ++pos;
    }
}

bool is_ipv6(std::string_view s) {
    std::size_t percent = s.find('%');
    if (percent != std::string_view::npos) {
        std::string_view zone = s.substr(percent + 1);
        if (zone.empty() || zone.find('%') != std::string_view::npos) return false;
        s = s.substr(0, percent);
    }
    if (s.empty()) return false;
    // Split on ":" into parts; an IPv4 tail counts as two groups.
    std::string_view parts[10];
    std::size_t count = 0, pos = 0;
    for (;;) {
        std::size_t colon = s.find(':', pos);
        // Keeps the split inside the fixed array; the stricter limit on groups comes after the
        // dotted tail has been counted.
        if (count == 10) return false;
        if (colon == std::string_view::npos) {
            parts[count++] = s.substr(pos);
            break;
        }
        parts[count++] = s.substr(pos, colon - pos);
        pos = colon + 1;
    }
    if (count < 3) return false;
    std::size_t groups = count;
    if (parts[count - 1].find('.') != std::string_view::npos) {
        if (!is_ipv4(parts[count - 1])) return false;
        groups = count + 1;  // the dotted tail stands for two groups
    }
    if (groups > 9) return false;
    // "::" is an empty part strictly inside; empty ends belong to a leading or trailing "::".
    std::size_t skip = SIZE_MAX;
    for (std::size_t i = 1; i + 1 < count; ++i) {
        if (parts[i].empty()) {
            if (skip != SIZE_MAX) return false;
            skip = i;
        }
    }
    std::size_t hex_end = parts[count - 1].find('.') != std::string_view::npos ? count - 1 : count;
    if (skip != SIZE_MAX) {
        // Counts the groups before and after the "::". For "1::2" the parts are "1", "" and "2",
        // so `skip` is 1 and both counts are 1. For "::1" the empty first part brings `hi` down to
        // 0.
        std::size_t hi = skip, lo = groups - skip - 1;
        if (parts[0].empty()) {
            // An empty first part is valid only when "::" opens the text, so ":1::2" is refused.
            // The check on the last part mirrors this.
            if (--hi != 0) return false;
        }
        if (parts[count - 1].empty()) {
            if (--lo != 0) return false;
        }
        if (8 < hi + lo + 1) return false;  // "::" must stand for at least one group
    } else {
        if (groups != 8 || parts[0].empty() || parts[count - 1].empty()) return false;
    }
    // The dotted tail is left out because is_ipv4 has already checked it.
    for (std::size_t i = 0; i < hex_end; ++i) {
        std::string_view p = parts[i];
        if (p.empty()) {
            bool allowed = (i == skip) || (skip != SIZE_MAX && ((i == 0 && skip == 1) || (i == count - 1 && skip == count - 2)));
            if (!allowed) return false;
            continue;
        }
        if (p.size() > 4) return false;
        for (char c : p)
            if (!is_hex(c)) return false;
    }
    return true;
}

}  // namespace

std::optional<Instant> parse_iso_timestamp(std::string_view text, std::string* error) {
    std::string replaced;
    std::string_view s = text;
    if (!s.empty() && s.back() == 'Z') {
        // `replaced` is declared outside this block because `s` views it until the end of the
        // function. Only an upper-case 'Z' is recognised, and the error message quotes the text
        // after the replacement.
        replaced.assign(s.substr(0, s.size() - 1));
        replaced += "+00:00";
        s = replaced;
    }
    Instant t;
    if (parse_timestamp_text(s, t)) return t;
    if (error) *error = fmt::format("Invalid isoformat string: '{}'", s);
    return std::nullopt;
}

bool is_ip_address(std::string_view text) {
    // The slash is refused first because is_ipv6 accepts any zone text without a second '%', which
    // would let a prefix length through after a zone.
    if (text.empty() || text.find('/') != std::string_view::npos) return false;
    return is_ipv4(text) || is_ipv6(text);
}

std::optional<std::int64_t> parse_decimal_integer(std::string_view text) {
    std::string_view s = trim(text);
    if (s.empty()) return std::nullopt;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Requiring a digit at both ends leaves underscores only between digits: "1_000" is 1000,
    // while "_1", "1_" and, through the loop, "1__0" are refused.
    if (s.empty() || !is_digit(s.front()) || !is_digit(s.back())) return std::nullopt;
    // Accumulate as a negative number so that INT64_MIN fits.
    std::int64_t value = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    bool previous_underscore = false;
    for (char c : s) {
        if (c == '_') {
            if (previous_underscore) return std::nullopt;
            previous_underscore = true;
            continue;
        }
        if (!is_digit(c)) return std::nullopt;
        previous_underscore = false;
        int d = c - '0';
        // Tests before multiplying, since signed overflow is undefined. Division truncates toward
        // zero, which gives the exact bound: after -922337203685477580 a digit 8 still fits and a
        // 9 does not.
        if (value < (kMin + d) / 10) return std::nullopt;
        value = value * 10 - d;
    }
    if (!negative) {
        // The magnitude of INT64_MIN has no positive counterpart, so it is valid only with a minus
        // sign.
        if (value == kMin) return std::nullopt;
        value = -value;
    }
    return value;
}

std::optional<std::int32_t> parse_decimal_int32(std::string_view text) {
    auto v = parse_decimal_integer(text);
    if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

// Unlike parse_decimal_int32, this takes digits alone: no sign, blanks or underscores.
std::optional<std::int32_t> parse_digits_int32(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    bool overflow = false;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        // The sum stops growing once it passes the 32-bit limit, so a digit run of any length
        // cannot overflow it.
        if (!overflow) value = value * 10 + (c - '0');
        overflow = overflow || value > std::numeric_limits<std::int32_t>::max();
    }
    if (overflow) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// Drops everything up to and including the first ");", so "(x);/a/b" gives "/a/b". Without that
// marker the whole name is the path; with nothing after it the result is an empty view, not
// nullopt.
std::optional<std::string_view> extract_file_path(std::string_view name) {
    if (name.empty()) return std::nullopt;
    std::size_t cut = name.find(");");
    if (cut == std::string_view::npos) return name;
    return name.substr(cut + 2);
}

// Walks back from the end to the last component that is neither empty nor ".", so "/a/b.TXT/./"
// yields "txt".
std::string path_extension(std::string_view path) {
    std::string_view component;
    std::size_t end = path.size();
    while (end > 0) {
        std::size_t slash = path.rfind('/', end - 1);
        std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
        std::string_view c = path.substr(start, end - start);
        if (!c.empty() && c != ".") {
            component = c;
            break;
        }
        if (slash == std::string_view::npos) break;
        end = slash;
    }
    std::size_t dot = component.rfind('.');
    // A leading dot or a trailing one does not start an extension: ".profile" and "name." both
    // give an empty string.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == component.size()) return {};
    return to_lower(component.substr(dot + 1));
}

// Separates two cases: nullopt means there is no path at all, an empty string means the path has
// no extension.
std::optional<std::string> extract_file_extension(std::string_view name) {
    auto path = extract_file_path(name);
    if (!path || path->empty()) return std::nullopt;
    return path_extension(*path);
}

}  // namespace qv::audit

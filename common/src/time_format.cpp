/*
 * Converts between microsecond counts and calendar fields, and prints the fields in several
 * layouts. An Instant counts from 1970-01-01 UTC, while a LocalTime packs local wall-clock fields
 * into the same kind of count as though they were UTC. Only to_local and from_local consult the
 * system time zone; the formatters just split the count they are given with civil_from_micros.
 */
#include "quorvelmar/time_format.h"

#include <ctime>

#include <fmt/format.h>

namespace qv {

namespace {
constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// Rounds toward negative infinity, where plain division rounds toward zero. One microsecond before
// 1970 thus falls on day -1, not day 0, and remainders stay non-negative.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

// Howard Hinnant's civil-calendar algorithms.
std::int64_t days_from_civil(int y, int m, int d) {
    // Years are counted from March, which puts the leap day at the end; January and February
    // belong to the previous year.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * static_cast<unsigned>(m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The offset makes 1970-01-01 day 0: era 4 contributes 584388 and doe is 135080, which add up
    // to 719468.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilTime civil_from_micros(std::int64_t micros) {
    std::int64_t days = floor_div(micros, kMicrosPerDay);
    std::int64_t rem = micros - days * kMicrosPerDay;
    std::int64_t z = days + 719468;
    // Subtracting 146096 first makes the truncating division round down for negative days.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so 10 and 11 are January and February, and the year is raised
    // by one for them below.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    CivilTime c;
    c.year = static_cast<int>(y + (m <= 2));
    c.month = static_cast<int>(m);
    c.day = static_cast<int>(d);
    std::int64_t secs = rem / kMicrosPerSecond;
    c.micros = static_cast<int>(rem % kMicrosPerSecond);
    c.hour = static_cast<int>(secs / 3600);
    c.minute = static_cast<int>(secs / 60 % 60);
    c.second = static_cast<int>(secs % 60);
    return c;
}

// Inverts civil_from_micros without any time zone. Fields are not range-checked; a second of 60
// simply carries into the next minute.
std::int64_t micros_from_civil(const CivilTime& c) {
    std::int64_t days = days_from_civil(c.year, c.month, c.day);
    const std::int64_t secs = days * 86400 + std::int64_t{c.hour} * 3600 + std::int64_t{c.minute} * 60 + c.second;
    return secs * kMicrosPerSecond + c.micros;
}

LocalTime to_local(Instant t) {
    // Flooring keeps the fraction within 0 to 999999 even before 1970: -1 microsecond becomes
    // second -1 plus 999999.
    std::time_t secs = static_cast<std::time_t>(floor_div(t.micros, kMicrosPerSecond));
    std::int64_t frac = t.micros - static_cast<std::int64_t>(secs) * kMicrosPerSecond;
    std::tm tm{};
    localtime_r(&secs, &tm);
    CivilTime c{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(frac)};
    // The UTC offset is not kept, so two instants in the hour repeated when clocks go back can
    // give the same LocalTime.
    return LocalTime{micros_from_civil(c)};
}

Instant from_local(LocalTime t) {
    CivilTime c = civil_from_micros(t.micros);
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    // A negative flag lets mktime work out whether daylight saving applies at that local time.
    tm.tm_isdst = -1;
    std::time_t secs = mktime(&tm);
    // std::tm has no field below seconds, so the microseconds are added back separately.
    return Instant{static_cast<std::int64_t>(secs) * kMicrosPerSecond + c.micros};
}

std::string format_local_seconds(LocalTime t) {
    CivilTime c = civil_from_micros(t.micros);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string format_local_millis(LocalTime t) {
    CivilTime c = civil_from_micros(t.micros);
    // Milliseconds are truncated, not rounded, so 999999 microseconds print as 999 and never carry
    // into the seconds.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:03}", c.year, c.month, c.day, c.hour, c.minute,
                       c.second, c.micros / 1000);
}

std::string format_local_minutes(LocalTime t) {
    CivilTime c = civil_from_micros(t.micros);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

std::string format_local_compact(LocalTime t) {
    CivilTime c = civil_from_micros(t.micros);
    return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string format_iso_local(LocalTime t) {
    CivilTime c = civil_from_micros(t.micros);
    std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
    // A fraction appears only when it is non-zero, always with six digits: 5 microseconds print as
    // ".000005".
    if (c.micros != 0) s += fmt::format(".{:06}", c.micros);
    return s;
}

// The instant's count is already UTC, so it can be printed as if it were local and labelled with a
// zero offset.
std::string format_iso_utc(Instant t) { return format_iso_local(LocalTime{t.micros}) + "+00:00"; }

}  // namespace qv

#pragma once
// Calendar conversions and the time texts the system writes.

#include <optional>
#include <string>
#include <string_view>

#include "quorvelmar/value.h"

namespace qv {

struct CivilTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    int micros = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(int year, int month, int day);
CivilTime civil_from_micros(std::int64_t micros_since_epoch);
std::int64_t micros_from_civil(const CivilTime& c);

// Local time of an instant in the process's time zone (TZ), and the instant of a local time.
LocalTime to_local(Instant t);
Instant from_local(LocalTime t);

// "YYYY-MM-DD HH:MM:SS"
std::string format_local_seconds(LocalTime t);
// "YYYY-MM-DD HH:MM:SS,mmm" (milliseconds truncated)
std::string format_local_millis(LocalTime t);
// "YYYY-MM-DD HH:MM"
std::string format_local_minutes(LocalTime t);
// "YYYYMMDD_HHMMSS"
std::string format_local_compact(LocalTime t);
// "YYYY-MM-DDTHH:MM:SS" plus ".ffffff" only when the microseconds are not zero.
std::string format_iso_local(LocalTime t);
// The same for the UTC fields of an instant, followed by "+00:00".
std::string format_iso_utc(Instant t);

}  // namespace qv

/*
 * Checks the conversion between microseconds since the epoch and civil time, the text formats for
 * local time and UTC, and the clock that tests can set by hand. Most tests build their instants
 * from civil fields, so they rely on micros_from_civil, which the first test checks against its
 * inverse.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "quorvelmar/clock.h"
#include "quorvelmar/time_format.h"

namespace qv {
namespace {

TEST(TimeFormat, CivilRoundTripAcrossLeapYearsAndBeforeTheEpoch) {
    // Negative values need rounding down, not towards zero: -1 is the last microsecond of 1969,
    // and -86400000001 lies one microsecond before 31 December 1969. The largest value is the last
    // microsecond of 2099.
    for (std::int64_t micros : {0LL, 951782400123456LL, -1LL, -86400000001LL, 4102444799999999LL}) {
        EXPECT_EQ(micros_from_civil(civil_from_micros(micros)), micros) << micros;
    }
    CivilTime c = civil_from_micros(951782400123456LL);  // 2000-02-29T00:00:00.123456
    EXPECT_EQ(c.year, 2000);
    EXPECT_EQ(c.month, 2);
    EXPECT_EQ(c.day, 29);
    EXPECT_EQ(c.micros, 123456);
}

TEST(TimeFormat, Texts) {
    // The 123999 µs show that milliseconds are cut, not rounded: 123, not 124.
    LocalTime t{micros_from_civil({2024, 3, 1, 9, 5, 7, 123999})};
    EXPECT_EQ(format_local_seconds(t), "2024-03-01 09:05:07");
    EXPECT_EQ(format_local_millis(t), "2024-03-01 09:05:07,123");
    EXPECT_EQ(format_local_minutes(t), "2024-03-01 09:05");
    EXPECT_EQ(format_local_compact(t), "20240301_090507");
    EXPECT_EQ(format_iso_local(t), "2024-03-01T09:05:07.123999");
    // With zero microseconds the fraction is left out altogether.
    EXPECT_EQ(format_iso_local(LocalTime{micros_from_civil({2024, 3, 1, 9, 5, 7, 0})}), "2024-03-01T09:05:07");
    EXPECT_EQ(format_iso_utc(Instant{micros_from_civil({2024, 3, 1, 9, 5, 7, 5})}), "2024-03-01T09:05:07.000005+00:00");
}

TEST(TimeFormat, LocalConversionFollowsTheZone) {
    // TZ holds for the whole process and takes effect with tzset, so the test removes it again at
    // the end. Berlin is one hour ahead of UTC in January and two in July.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    Instant winter{micros_from_civil({2024, 1, 15, 12, 0, 0, 0})};
    EXPECT_EQ(format_local_seconds(to_local(winter)), "2024-01-15 13:00:00");
    EXPECT_EQ(from_local(to_local(winter)), winter);
    Instant summer{micros_from_civil({2024, 7, 15, 12, 0, 0, 250})};
    EXPECT_EQ(format_iso_local(to_local(summer)), "2024-07-15T14:00:00.000250");
    unsetenv("TZ");
    tzset();
}

TEST(Clock, ManualClockDrivesNow) {
    auto clock = std::make_shared<ManualClock>(Instant{1'000'000});
    {
        ScopedClock scope(clock);
        EXPECT_EQ(now_utc().micros, 1'000'000);
        // From 1 s on by 1.5 s gives 2.5 s.
        clock->advance_seconds(1.5);
        EXPECT_DOUBLE_EQ(now_seconds(), 2.5);
    }
    // The end of the scope brings the real clock back; the bound is a moment in September 2020.
    EXPECT_GT(now_utc().micros, 1'600'000'000'000'000LL);
}

}  // namespace
}  // namespace qv

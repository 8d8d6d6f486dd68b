#include "quorvelmar/rate_limiter.h"

#include <gtest/gtest.h>

#include <memory>

#include "quorvelmar/clock.h"

namespace {

using qv::RateLimiter;
using Verdict = RateLimiter::Verdict;

constexpr std::int64_t kStartMicros = 1709640429LL * 1'000'000;
constexpr std::int64_t kMinute = 60'000'000;

class RateLimiterTest : public ::testing::Test {
protected:
    void at(std::int64_t micros_after_start) { clock->set(qv::Instant{kStartMicros + micros_after_start}); }

    std::shared_ptr<qv::ManualClock> clock = std::make_shared<qv::ManualClock>(qv::Instant{kStartMicros});
    qv::ScopedClock scoped_clock{clock};
};

TEST_F(RateLimiterTest, RepeatWindowPerKeyEndsAfterTheWindow) {
    RateLimiter limiter(5, 20);
    EXPECT_EQ(limiter.check("a"), Verdict::allowed);  // checking alone records nothing
    EXPECT_EQ(limiter.check("a"), Verdict::allowed);
    limiter.record("a");
    struct Case {
        std::int64_t micros;
        const char* key;
        Verdict verdict;
    };
    for (const Case& c : {Case{1, "a", Verdict::repeat}, Case{5 * kMinute - 1, "a", Verdict::repeat},
                          Case{5 * kMinute - 1, "b", Verdict::allowed},
                          Case{5 * kMinute, "a", Verdict::allowed}}) {  // exactly the window: no longer later
        SCOPED_TRACE(c.micros);
        at(c.micros);
        EXPECT_EQ(limiter.check(c.key), c.verdict);
    }
    EXPECT_EQ(limiter.hourly_count(), 1);
}

TEST_F(RateLimiterTest, FractionalAndZeroWindows) {
    RateLimiter half(0.5, 20);
    half.record("k");
    at(29'999'999);
    EXPECT_EQ(half.check("k"), Verdict::repeat);
    at(30'000'000);
    EXPECT_EQ(half.check("k"), Verdict::allowed);

    RateLimiter none(0, 20);
    none.record("k");
    EXPECT_EQ(none.check("k"), Verdict::allowed);  // recorded at now, not later than now − 0
}

TEST_F(RateLimiterTest, TimesArePrunedOnlyWhenTheirKeyIsChecked) {
    RateLimiter limiter(5, 20);
    limiter.record("a");
    limiter.record("b");
    at(10 * kMinute);
    limiter.record("a");
    EXPECT_EQ(limiter.history().at("a").size(), 2u);
    EXPECT_EQ(limiter.check("a"), Verdict::repeat);  // the new time remains
    EXPECT_EQ(limiter.history().at("a").size(), 1u);
    EXPECT_EQ(limiter.history().at("b").size(), 1u);  // not checked: kept
    EXPECT_EQ(limiter.check("b"), Verdict::allowed);
    EXPECT_TRUE(limiter.history().at("b").empty());  // the key stays, without times
}

TEST_F(RateLimiterTest, HourlyCapComesBeforeTheKeyAndItsWindowStartsAtConstruction) {
    at(-30 * kMinute);
    RateLimiter limiter(0, 3);
    at(0);
    for (const char* key : {"a", "b", "c"}) {
        EXPECT_EQ(limiter.check(key), Verdict::allowed);
        limiter.record(key);
    }
    EXPECT_EQ(limiter.check("d"), Verdict::hourly_cap);
    at(30 * kMinute);  // exactly one hour after construction: the same window
    EXPECT_EQ(limiter.check("d"), Verdict::hourly_cap);
    at(30 * kMinute + 1);
    EXPECT_EQ(limiter.check("d"), Verdict::allowed);
    EXPECT_EQ(limiter.hourly_count(), 0);
    limiter.record("d");
    // The new window began at that check, not on the hour of the old one.
    at(90 * kMinute);
    limiter.record("e");
    limiter.record("f");
    EXPECT_EQ(limiter.check("g"), Verdict::hourly_cap);
    at(90 * kMinute + 1);  // exactly one hour after that check
    EXPECT_EQ(limiter.check("g"), Verdict::hourly_cap);
    at(90 * kMinute + 2);
    EXPECT_EQ(limiter.check("g"), Verdict::allowed);

    RateLimiter closed(5, 0);
    EXPECT_EQ(closed.check("any"), Verdict::hourly_cap);
}

TEST_F(RateLimiterTest, GiveBackUndoesOneRecordInItsOwnWindowOnly) {
    RateLimiter limiter(5, 2);
    auto first = limiter.record("a");
    at(kMinute);
    auto second = limiter.record("a");
    auto other = limiter.record("b");
    EXPECT_EQ(limiter.check("c"), Verdict::hourly_cap);

    limiter.give_back(second);  // the earlier time of "a" still holds the window
    EXPECT_EQ(limiter.hourly_count(), 2);
    EXPECT_EQ(limiter.history().at("a").size(), 1u);
    EXPECT_EQ(limiter.history().at("a").front().micros, first.at.micros);
    limiter.give_back(first);
    EXPECT_EQ(limiter.check("a"), Verdict::allowed);
    EXPECT_EQ(limiter.hourly_count(), 1);

    at(61 * kMinute + 1);
    EXPECT_EQ(limiter.check("x"), Verdict::allowed);  // a new window
    limiter.record("x");
    limiter.give_back(other);  // counted in the old window: the new count stays
    EXPECT_EQ(limiter.hourly_count(), 1);
    EXPECT_EQ(limiter.history().count("b"), 0u);
}

}  // namespace

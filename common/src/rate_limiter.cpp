/*
 * Limits how often something may pass, by a cap per hour and by a window in which the same key
 * counts as a repeat. check() gives a verdict without counting anything, record() counts and hands
 * out a ticket, and give_back() undoes that one record by its ticket. The hour starts anew only in
 * check(), not in record().
 */
#include "quorvelmar/rate_limiter.h"

#include <algorithm>
#include <cmath>

#include "quorvelmar/clock.h"

namespace qv {

namespace {

constexpr std::int64_t kMicrosPerMinute = 60'000'000;
constexpr std::int64_t kMicrosPerHour = 60 * kMicrosPerMinute;

}  // namespace

RateLimiter::RateLimiter(double window_minutes, double max_per_hour)
    : window_minutes_(window_minutes), max_per_hour_(max_per_hour), last_hour_reset_(now_local()) {}

RateLimiter::Verdict RateLimiter::check(const std::string& key) {
    const LocalTime now = now_local();
    if (now.micros - last_hour_reset_.micros > kMicrosPerHour) {
        hourly_count_ = 0;
        last_hour_reset_ = now;
    }
    if (static_cast<double>(hourly_count_) >= max_per_hour_) return Verdict::hourly_cap;

    if (auto it = history_.find(key); it != history_.end()) {
        // A window of 5 minutes puts the cutoff 300,000,000 microseconds back; a time exactly at
        // the cutoff has already expired.
        const std::int64_t cutoff = now.micros - std::llround(window_minutes_ * kMicrosPerMinute);
        auto& times = it->second;
        times.erase(std::remove_if(times.begin(), times.end(), [&](LocalTime t) { return t.micros <= cutoff; }),
                    times.end());
        if (!times.empty()) return Verdict::repeat;
    }
    return Verdict::allowed;
}

RateLimiter::Ticket RateLimiter::record(const std::string& key) {
    const LocalTime now = now_local();
    ++hourly_count_;
    history_[key].push_back(now);
    return Ticket{key, now, last_hour_reset_};
}

void RateLimiter::give_back(const Ticket& ticket) {
    // After a reset the count no longer includes this ticket, so lowering it would free a place in
    // the wrong hour.
    if (ticket.window_start == last_hour_reset_ && hourly_count_ > 0) --hourly_count_;
    if (auto it = history_.find(ticket.key); it != history_.end()) {
        auto& times = it->second;
        if (auto t = std::find(times.begin(), times.end(), ticket.at); t != times.end()) times.erase(t);
        if (times.empty()) history_.erase(it);
    }
}

BandedRateLimiter::BandedRateLimiter(double window_minutes, double max_per_hour) {
    for (int i = 0; i <= static_cast<int>(Severity::critical); ++i) bands_.emplace_back(window_minutes, max_per_hour);
}

}  // namespace qv

#pragma once
// RateLimiter: the two gates that thin repeated alerts — an hourly cap and a per-key repeat
// window — on the installed clock (clock.h), so tests move time by hand. Logs nothing; its owner
// turns a verdict into a line. REQUIRES: external synchronization (the alerter's lock).
//
// The hourly window begins at construction and anew at the first check made more than one hour
// after its start: neither aligned to clock hours nor sliding. A key is refused while its history
// holds a time later than now − window; a key's times are pruned only when that key is checked,
// and keys stay for the limiter's life.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "quorvelmar/finding.h"
#include "quorvelmar/value.h"

namespace qv {

class RateLimiter {
public:
    enum class Verdict { allowed, hourly_cap, repeat };

    // What one record() counted, so that an alert dropped later can give it back.
    struct Ticket {
        std::string key;
        LocalTime at;
        LocalTime window_start;  // the hourly window it was counted in
    };

    RateLimiter(double window_minutes, double max_per_hour);

    // The cap first, then the key's window. Starts a new hourly window and prunes the key's times
    // even when it then refuses.
    Verdict check(const std::string& key);
    // Counts one alert for the hourly cap and puts now into the key's history.
    Ticket record(const std::string& key);
    // Undoes one record(): its time leaves the key's history (a key left without times leaves the
    // map), and its count leaves the cap if its hourly window is still the current one (a new
    // window starts from zero anyway).
    void give_back(const Ticket& ticket);

    std::int64_t hourly_count() const { return hourly_count_; }
    double window_minutes() const { return window_minutes_; }
    double max_per_hour() const { return max_per_hour_; }
    // Local times of the recorded alerts per key.
    const std::map<std::string, std::vector<LocalTime>>& history() const { return history_; }

private:
    double window_minutes_;
    double max_per_hour_;
    std::map<std::string, std::vector<LocalTime>> history_;
    std::int64_t hourly_count_ = 0;
    LocalTime last_hour_reset_;
};

// The same two gates once per severity band: a storm of one severity uses up its own band's cap
// only, so a critical finding is never refused because lower ones came first.
// REQUIRES: external synchronization.
class BandedRateLimiter {
public:
    BandedRateLimiter(double window_minutes, double max_per_hour);
    RateLimiter& band(Severity severity) { return bands_[static_cast<std::size_t>(severity)]; }
    const RateLimiter& band(Severity severity) const { return bands_[static_cast<std::size_t>(severity)]; }

private:
    std::vector<RateLimiter> bands_;
};

}  // namespace qv

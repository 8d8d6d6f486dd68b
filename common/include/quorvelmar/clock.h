#pragma once
// The one seam for "now": every time window (cache age, alert windows, hourly cap, intervals)
// reads the clock installed here. Tests install a ManualClock.

#include <atomic>
#include <memory>

#include "quorvelmar/value.h"

namespace qv {

class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
};

// The current instant, local wall-clock time and Unix seconds, from the installed clock.
Instant now_utc();
LocalTime now_local();
double now_seconds();

// Installs `clock` for the whole process; nullptr restores the system clock.
void set_clock(std::shared_ptr<const Clock> clock);

// A clock that stands still until told otherwise. Safe to move from another thread.
class ManualClock : public Clock {
public:
    explicit ManualClock(Instant start);
    Instant now() const override;
    void set(Instant t);
    void advance_seconds(double seconds);

private:
    std::atomic<std::int64_t> micros_;
};

// Installs a clock for the lifetime of the object and restores the system clock afterwards.
class ScopedClock {
public:
    explicit ScopedClock(std::shared_ptr<const Clock> clock) { set_clock(std::move(clock)); }
    ~ScopedClock() { set_clock(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace qv

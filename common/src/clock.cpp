/*
 * Gives the program its current time through one process-wide clock that can be replaced. now_utc
 * loads the installed clock atomically and asks it, and now_local and now_seconds build on that
 * reading, so a replacement reaches all three.
 */
#include "quorvelmar/clock.h"

#include <chrono>

#include "quorvelmar/time_format.h"

namespace qv {

namespace {

class SystemClock : public Clock {
public:
    Instant now() const override {
        auto d = std::chrono::system_clock::now().time_since_epoch();
        return Instant{std::chrono::duration_cast<std::chrono::microseconds>(d).count()};
    }
};

std::atomic<std::shared_ptr<const Clock>>& installed() {
    static std::atomic<std::shared_ptr<const Clock>> clock{std::make_shared<SystemClock>()};
    return clock;
}

}  // namespace

Instant now_utc() { return installed().load()->now(); }
LocalTime now_local() { return to_local(now_utc()); }
double now_seconds() { return static_cast<double>(now_utc().micros) / 1e6; }

void set_clock(std::shared_ptr<const Clock> clock) {
    // A null pointer brings back a system clock, so installed() always has a clock for now_utc to
    // call.
    installed().store(clock ? std::move(clock) : std::make_shared<SystemClock>());
}

ManualClock::ManualClock(Instant start) : micros_(start.micros) {}
Instant ManualClock::now() const { return Instant{micros_.load()}; }
void ManualClock::set(Instant t) { micros_.store(t.micros); }
// The product is cut to whole microseconds: 1.5 adds 1500000, and a negative number moves the
// clock back.
void ManualClock::advance_seconds(double seconds) { micros_.fetch_add(static_cast<std::int64_t>(seconds * 1e6)); }

}  // namespace qv

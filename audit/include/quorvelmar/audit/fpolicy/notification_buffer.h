#pragma once
// The bounded buffer between an fpolicy source's node connections and the collector's cycle.
//
// Nothing is dropped: try_push refuses once `capacity` notifications are held (the connection then
// stops reading and keeps the notification), which turns the back pressure on; it stays on until
// the buffer has drained below half. Taken notifications still count against the capacity until
// the cycle releases them (stored) or gives them back (not stored: taken again next time, first).
//
// Thread-safe: connections push from their threads, the cycle takes from its own.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "quorvelmar/audit/events/event_fields.h"

namespace qv::audit::fpolicy {

struct BufferedNotification {
    AuditEventRecord record;
    std::int64_t arrival_ns = 0;  // steady clock, for the arrival-to-stored latency
    std::vector<ThreatRecord> threats;  // what the listener's record hook found in it
};

class NotificationBuffer {
public:
    explicit NotificationBuffer(std::size_t capacity);

    // False when the buffer is full; `item` is then left as it was.
    bool try_push(BufferedNotification& item);
    // Pushes even when full: for the one notification a connection read but could not buffer
    // before it ended.
    void push_over_capacity(BufferedNotification item);
    // Up to `max` of the oldest notifications not already taken.
    std::vector<BufferedNotification> take(std::size_t max);
    // `count` taken notifications were stored.
    void release(std::size_t count);
    // Taken notifications that were not stored go back to the front, in their order.
    void give_back(std::vector<BufferedNotification> items);

    std::size_t capacity() const;
    // A new bound (a reload): what is held stays, above it too; the back pressure follows the new bound.
    void set_capacity(std::size_t capacity);
    // Held, taken or not.
    std::size_t size() const;
    bool half_full() const;
    // On from the moment the buffer was full until it held less than half.
    bool back_pressure() const;
    std::uint64_t back_pressure_episodes() const;
    // Waits up to `timeout_ms` for the buffer to be half full; true when it is.
    bool wait_half_full(int timeout_ms) const;

private:
    void update_pressure_locked();

    std::size_t capacity_;
    mutable std::mutex mutex_;
    mutable std::condition_variable half_full_;
    std::deque<BufferedNotification> items_;
    std::size_t taken_ = 0;
    bool pressure_ = false;
    std::uint64_t episodes_ = 0;
};

}  // namespace qv::audit::fpolicy

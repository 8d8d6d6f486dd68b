/*
 * A bounded queue between the threads that push notifications and a consumer that takes them in
 * batches, with one mutex over all state. Items taken still count against the capacity until
 * release() or give_back() settles them, so a slow consumer holds back the producers too.
 */
#include "quorvelmar/audit/fpolicy/notification_buffer.h"

#include <algorithm>
#include <chrono>

namespace qv::audit::fpolicy {

// At least 2, so that capacity_ / 2 is never 0; with 0 the test `held < capacity_ / 2` could not
// succeed and pressure would never end.
NotificationBuffer::NotificationBuffer(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 2)) {}

// The caller holds mutex_. Two thresholds stop the flag from flickering: with capacity 100 it sets
// at 100 and clears only at 49, and the whole stretch counts as one episode.
void NotificationBuffer::update_pressure_locked() {
    const std::size_t held = items_.size() + taken_;
    if (!pressure_ && held >= capacity_) {
        pressure_ = true;
        ++episodes_;
    } else if (pressure_ && held < capacity_ / 2) {
        pressure_ = false;
    }
}

bool NotificationBuffer::try_push(BufferedNotification& item) {
    std::lock_guard lock(mutex_);
    // A refused `item` has not been moved from, so the caller still has it and can try again.
    if (items_.size() + taken_ >= capacity_) {
        update_pressure_locked();
        return false;
    }
    items_.push_back(std::move(item));
    update_pressure_locked();
    if ((items_.size() + taken_) * 2 >= capacity_) half_full_.notify_all();
    return true;
}

// Never refuses, so the count held may go above capacity_.
void NotificationBuffer::push_over_capacity(BufferedNotification item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    update_pressure_locked();
    half_full_.notify_all();
}

std::vector<BufferedNotification> NotificationBuffer::take(std::size_t max) {
    std::lock_guard lock(mutex_);
    const std::size_t n = std::min(max, items_.size());
    std::vector<BufferedNotification> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(std::move(items_.front()));
        items_.pop_front();
    }
    taken_ += n;
    return out;
}

void NotificationBuffer::release(std::size_t count) {
    std::lock_guard lock(mutex_);
    // Capped at taken_, because the unsigned count would wrap if more were released than taken.
    taken_ -= std::min(count, taken_);
    update_pressure_locked();
}

void NotificationBuffer::give_back(std::vector<BufferedNotification> items) {
    std::lock_guard lock(mutex_);
    taken_ -= std::min(items.size(), taken_);
    // Pushed from last to first, so the batch regains its order ahead of newer items: [a, b] given
    // back before [c] makes a, b, c.
    for (auto it = items.rbegin(); it != items.rend(); ++it) items_.push_front(std::move(*it));
    update_pressure_locked();
}

std::size_t NotificationBuffer::size() const {
    std::lock_guard lock(mutex_);
    return items_.size() + taken_;
}

bool NotificationBuffer::half_full() const {
    std::lock_guard lock(mutex_);
    return (items_.size() + taken_) * 2 >= capacity_;
}

std::size_t NotificationBuffer::capacity() const {
    std::lock_guard lock(mutex_);
    return capacity_;
}

void NotificationBuffer::set_capacity(std::size_t capacity) {
    std::lock_guard lock(mutex_);
    capacity_ = std::max<std::size_t>(capacity, 2);
    update_pressure_locked();
    if ((items_.size() + taken_) * 2 >= capacity_) half_full_.notify_all();
}

bool NotificationBuffer::back_pressure() const {
    std::lock_guard lock(mutex_);
    return pressure_;
}

std::uint64_t NotificationBuffer::back_pressure_episodes() const {
    std::lock_guard lock(mutex_);
    return episodes_;
}

// Returns at once if the buffer is already half full, and false if the time runs out first.
bool NotificationBuffer::wait_half_full(int timeout_ms) const {
    std::unique_lock lock(mutex_);
    return half_full_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [&] { return (items_.size() + taken_) * 2 >= capacity_; });
}

}  // namespace qv::audit::fpolicy

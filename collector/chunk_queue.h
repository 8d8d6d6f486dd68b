#pragma once
// ChunkQueue: the parts of one file's read, handed from its reading thread to the cycle's thread.
// Bounded: push() waits while `capacity` parts wait to be taken, so what a long file holds in
// memory is a few parts, not the file. The reader close()s it when its read ends, after which
// pop() returns nullopt once the parts are taken; the cycle cancel()s it when it gives the file
// up, after which push() throws ChunkQueueCancelled and the parts waiting are dropped.
//
// One thread pushes, one pops; either may close or cancel.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace qv::collector {

struct ChunkQueueCancelled : std::runtime_error {
    ChunkQueueCancelled() : std::runtime_error("the read's parts are no longer taken") {}
};

template <typename T>
class ChunkQueue {
public:
    explicit ChunkQueue(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
    ChunkQueue(const ChunkQueue&) = delete;
    ChunkQueue& operator=(const ChunkQueue&) = delete;

    void push(T item) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return cancelled_ || items_.size() < capacity_; });
        if (cancelled_) throw ChunkQueueCancelled();
        items_.push_back(std::move(item));
        changed_.notify_all();
    }

    // The next part; nullopt once the queue is closed (or cancelled) and empty.
    std::optional<T> pop() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || cancelled_ || !items_.empty(); });
        if (cancelled_ || items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        changed_.notify_all();
        return item;
    }

    // The same, running `idle` every `slice` while it waits for a part.
    template <typename Idle>
    std::optional<T> pop(Idle&& idle, std::chrono::milliseconds slice) {
        std::unique_lock lock(mutex_);
        while (!changed_.wait_for(lock, slice, [&] { return closed_ || cancelled_ || !items_.empty(); })) {
            lock.unlock();
            idle();
            lock.lock();
        }
        if (cancelled_ || items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        changed_.notify_all();
        return item;
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

    void cancel() {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        items_.clear();
        changed_.notify_all();
    }

private:
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<T> items_;
    bool closed_ = false;
    bool cancelled_ = false;
};

}  // namespace qv::collector

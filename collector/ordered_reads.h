#pragma once
// OrderedReads: runs job(0) ... job(n-1) on a pool of threads and hands the results back in index
// order. A job starts only while it is at most `window` places ahead of the result being taken,
// so at most `window` finished results wait beyond the one in use: memory grows with the pool,
// not with the number of jobs. With one thread nothing runs in the background: take(i) runs
// job(i) on the caller's thread, which is the plain sequence.
//
// take() is called by one thread, for 0, 1, 2, ... in order; a job's exception is rethrown by
// the take() of its index. The destructor waits for the jobs that have started and drops the rest.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qv::collector {

template <typename Result>
class OrderedReads {
public:
    OrderedReads(std::size_t jobs, int threads, std::function<Result(std::size_t)> job)
        : job_(std::move(job)), slots_(jobs), window_(threads > 1 ? static_cast<std::size_t>(threads) : 0) {
        if (window_ == 0) return;
        const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(threads), jobs);
        for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
    }

    ~OrderedReads() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (auto& t : workers_) t.join();
    }

    OrderedReads(const OrderedReads&) = delete;
    OrderedReads& operator=(const OrderedReads&) = delete;

    Result take(std::size_t index) {
        if (window_ == 0) return job_(index);
        std::unique_lock lock(mutex_);
        taking_ = index;
        changed_.notify_all();
        changed_.wait(lock, [&] { return slots_[index].done; });
        Slot slot = std::move(slots_[index]);
        slots_[index] = Slot{};
        lock.unlock();
        if (slot.error) std::rethrow_exception(slot.error);
        return std::move(*slot.result);
    }

private:
    struct Slot {
        bool done = false;
        std::optional<Result> result;
        std::exception_ptr error;
    };

    void work() {
        for (;;) {
            std::size_t index;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || next_ >= slots_.size() || next_ <= taking_ + window_; });
                if (stopping_ || next_ >= slots_.size()) return;
                index = next_++;
            }
            Slot slot;
            try {
                slot.result.emplace(job_(index));
            } catch (...) {
                slot.error = std::current_exception();
            }
            slot.done = true;
            {
                std::lock_guard lock(mutex_);
                slots_[index] = std::move(slot);
            }
            changed_.notify_all();
        }
    }

    std::function<Result(std::size_t)> job_;
    std::vector<Slot> slots_;
    const std::size_t window_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t next_ = 0;
    std::size_t taking_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace qv::collector

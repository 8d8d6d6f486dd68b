/*
 * Delivers findings to one output from a worker thread, so a push does not wait for a send.
 * push_all appends items and, when the queue is full, drops the oldest waiting one; deliver sends
 * a batch from the front with the lock released, then removes, requeues or drops it according to
 * the result. One mutex guards the queue, the counters and the retry times, and one condition
 * variable announces new items, finished sends and the stop. The destructor grants a grace period
 * for emptying the queue, then cancels a send still running and joins the thread.
 */
#include "quorvelmar/outputs/delivery_queue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "quorvelmar/logging.h"

namespace qv::outputs {

namespace {

const log::Logger& logger() { return log::get_logger("AL"); }

using SteadyClock = std::chrono::steady_clock;
constexpr std::size_t kMaxBatch = 500;

}  // namespace

struct DeliveryQueue::State {
    std::string name;
    std::unique_ptr<Output> output;
    std::size_t capacity;
    DeliveryTiming timing;

    struct Item {
        Finding finding;
        DropHook on_drop;
        SteadyClock::time_point queued_at;
        int unknown_outcomes = 0;
        // Set once a send has failed without being rejected. Such an item does not wait for the
        // batch window again and does not join a batch started by another item.
        bool tried = false;
    };

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::deque<Item> items;       // oldest first
    // These items stay in the deque while the lock is released for the send, so others must leave
    // the first in_flight entries alone.
    std::size_t in_flight = 0;    // items at the front being sent
    bool stopping = false;
    SteadyClock::time_point stop_deadline;
    SteadyClock::time_point gate;  // no attempt before (the back-off of the last failure)
    std::chrono::milliseconds backoff{0};
    std::size_t unreported_drops = 0;
    std::optional<SteadyClock::time_point> last_drop_report;
    QueueStats stats;
    std::atomic<bool> cancel{false};
    std::thread thread;

    // REQUIRES: lock held.
    void drop(Item& item, const char* reason) {
        // The hook runs with the lock held, so it must not call back into push, stats or
        // wait_until_idle, which take the same lock. The item itself stays in the deque; the
        // caller removes it.
        if (item.on_drop) item.on_drop();
        ++stats.dropped;
        ++stats.dropped_by_reason[reason];
    }

    // REQUIRES: lock held.
    void report_drops(SteadyClock::time_point now, bool force) {
        if (unreported_drops == 0) return;
        // The first drop is reported at once; later ones are counted until the interval has passed
        // and then share one line.
        if (!force && last_drop_report && now - *last_drop_report < timing.drop_report_interval) return;
        logger().warning("⚠️ {} alert queue full ({}): dropped the {} oldest alerts", name, capacity, unreported_drops);
        unreported_drops = 0;
        last_drop_report = now;
    }

    // Waits until `until` or a change; drop reports keep their own time. REQUIRES: lock held.
    void wait(std::unique_lock<std::mutex>& guard, std::optional<SteadyClock::time_point> until) {
        // Wakes for a report that is due even if no item arrives. The caller loops and tests
        // everything again, so an early wake-up does no harm.
        if (unreported_drops && last_drop_report) {
            const auto report_at = *last_drop_report + timing.drop_report_interval;
            until = until ? std::min(*until, report_at) : report_at;
        }
        if (until) changed.wait_until(guard, *until);
        else changed.wait(guard);
    }

    // An exception leaving a thread would end the process. Unwinding has released deliver's lock
    // by the time the handler takes it, and emptying the queue lets a waiting destructor or
    // wait_until_idle return.
    void run() {
        try {
            deliver();
        } catch (const std::exception& e) {
            logger().error("❌ {} alert delivery ended: {}", name, e.what());
            std::lock_guard guard(lock);
            in_flight = 0;
            for (Item& item : items) drop(item, "stopped");
            items.clear();
            changed.notify_all();
        }
    }

    void deliver() {
        std::unique_lock guard(lock);
        for (;;) {
            auto now = SteadyClock::now();
            report_drops(now, false);
            if (stopping && (items.empty() || now >= stop_deadline)) break;
            if (items.empty()) {
                wait(guard, std::nullopt);
                continue;
            }
            // Once stopping, neither the back-off nor the batch window is waited for, so the grace
            // goes into sending.
            if (!stopping && now < gate) {
                wait(guard, gate);
                continue;
            }
            // A batch gathers what came within the window of its oldest finding.
            const auto window = output->batch_window();
            if (!stopping && window.count() > 0 && !items.front().tried && now < items.front().queued_at + window) {
                wait(guard, items.front().queued_at + window);
                continue;
            }
            // Without a window, findings go out one at a time. With a window of 2 s and items
            // queued at 0, 1 and 3 s, count becomes 2: the third came too late for the first one's
            // batch.
            std::size_t count = 1;
            if (window.count() > 0)
                while (count < items.size() && count < kMaxBatch && !items[count].tried &&
                       items[count].queued_at <= items.front().queued_at + window)
                    ++count;
            std::vector<Finding> batch;
            batch.reserve(count);
            // Copied, not moved, because the originals are needed again if the send fails.
            for (std::size_t i = 0; i < count; ++i) batch.push_back(items[i].finding);

            SendContext context;
            context.timeout = timing.request_timeout;
            context.cancel = &cancel;
            // Fixed before the send: if the stop comes while a send is running, its failure still
            // leaves room for one more attempt within the grace.
            const bool last_try = stopping;
            // No request may outlast the grace: with a 10 s timeout and 3 s left it gets 3 s. Less
            // than a millisecond would round down to 0, so the minimum is 1.
            if (stopping)
                context.timeout = std::max(std::chrono::milliseconds(1),
                                           std::min(context.timeout, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                         stop_deadline - now)));
            in_flight = count;
            guard.unlock();
            SendResult result;
            try {
                result = output->send(batch, context);
            } catch (const std::exception& e) {
                // An exception counts as a rejection, so the batch is dropped rather than retried.
                result = SendResult::fail(SendResult::rejected, e.what());
            }
            guard.lock();
            in_flight = 0;
            // Read again because the send may have taken long; the back-off counts from its end.
            now = SteadyClock::now();

            if (result.kind == SendResult::delivered) {
                stats.delivered += count;
                items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(count));
                backoff = std::chrono::milliseconds(0);
                gate = now;
            } else if (result.kind == SendResult::rejected) {
                // The gate and the back-off stay as they were: a refusal concerns these findings
                // and does not delay the next ones.
                logger().error("❌ {}: alert not accepted, dropped: {}", name, result.error);
                for (std::size_t i = 0; i < count; ++i) drop(items[i], "rejected");
                items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(count));
            } else if (last_try) {
                break;  // still failing at the end: the rest of the grace would only repeat that
            } else {
                std::vector<Item> again;
                for (std::size_t i = 0; i < count; ++i) {
                    Item& item = items[i];
                    item.tried = true;
                    // An unknown outcome may mean the alert arrived, so these retries are limited
                    // to avoid repeats. With a limit of 2, the first and second unknown outcomes
                    // requeue the item and the third drops it. Other failures have no such limit.
                    if (result.kind == SendResult::unknown && ++item.unknown_outcomes > timing.max_unknown_retries) {
                        logger().error("❌ {}: no answer to {} attempts, alert dropped (it may have arrived): {}", name,
                                       item.unknown_outcomes, item.finding.reason);
                        drop(item, "unknown_outcome");
                    } else {
                        ++stats.retried;
                        again.push_back(std::move(item));
                    }
                }
                items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(count));
                // Behind the others: one finding the peer cannot take never holds the rest up.
                for (Item& item : again) items.push_back(std::move(item));
                if (result.retry_after) {
                    // The peer's own delay is used, up to max_retry_after, and leaves the doubling
                    // untouched.
                    gate = now + std::min(*result.retry_after, timing.max_retry_after);
                } else {
                    // Doubles up to the maximum: with first_retry 1 s and max_retry 10 s the waits
                    // are 1, 2, 4, 8, 10, 10 s. A delivery resets it.
                    backoff = backoff.count() == 0 ? timing.first_retry : std::min(backoff * 2, timing.max_retry);
                    gate = now + backoff;
                }
            }
            changed.notify_all();
        }
        // Forced, since no later pass would report the drops still counted.
        report_drops(SteadyClock::now(), true);
        if (!items.empty()) logger().warning("⚠️ {} output stopped with {} undelivered alerts", name, items.size());
        for (Item& item : items) drop(item, "stopped");
        items.clear();
        changed.notify_all();
    }
};

DeliveryQueue::DeliveryQueue(std::string name, std::unique_ptr<Output> output, std::size_t capacity,
                             DeliveryTiming timing)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.name = std::move(name);
    s.output = std::move(output);
    // At least 1, because push_all drops the oldest waiting item when full and with a capacity of
    // 0 there might be none.
    s.capacity = std::max<std::size_t>(capacity, 1);
    s.timing = timing;
    s.gate = SteadyClock::now();
    // Started last, as the worker reads the fields set above without further handshake.
    s.thread = std::thread([&s] { s.run(); });
}

DeliveryQueue::~DeliveryQueue() {
    State& s = *state_;
    {
        std::unique_lock guard(s.lock);
        s.stopping = true;
        s.stop_deadline = SteadyClock::now() + s.timing.stop_grace;
        s.changed.notify_all();
        // A request still in progress at the end of the grace is cut short.
        if (!s.changed.wait_until(guard, s.stop_deadline, [&] { return s.items.empty(); })) s.cancel = true;
    }
    // Joined after the lock is released, since the worker needs it to finish.
    s.thread.join();
}

void DeliveryQueue::push(Finding finding, DropHook on_drop) {
    std::vector<Pending> one;
    one.push_back(Pending{std::move(finding), std::move(on_drop)});
    push_all(std::move(one));
}

void DeliveryQueue::push_all(std::vector<Pending> findings) {
    if (findings.empty()) return;
    State& s = *state_;
    std::lock_guard guard(s.lock);
    for (Pending& p : findings) {
        // Only waiting items count towards the capacity: with a capacity of 100 and 3 in flight
        // the deque may hold 103, and the one to drop is at index 3.
        if (s.items.size() - s.in_flight >= s.capacity) {
            auto oldest = s.items.begin() + static_cast<std::ptrdiff_t>(s.in_flight);
            s.drop(*oldest, "queue_full");
            s.items.erase(oldest);
            ++s.unreported_drops;
            s.report_drops(SteadyClock::now(), false);
        }
        s.items.push_back(State::Item{std::move(p.finding), std::move(p.on_drop), SteadyClock::now()});
        ++s.stats.queued;
    }
    s.changed.notify_all();
}

QueueStats DeliveryQueue::stats() const {
    std::lock_guard guard(state_->lock);
    return state_->stats;
}

bool DeliveryQueue::wait_until_idle(std::chrono::milliseconds timeout) const {
    const State& s = *state_;
    std::unique_lock guard(s.lock);
    // True means nothing is left to send, which includes findings that were dropped; false means
    // the timeout came first.
    return s.changed.wait_for(guard, timeout, [&] { return s.items.empty() && s.in_flight == 0; });
}

const std::string& DeliveryQueue::name() const { return state_->name; }
// Handed out without the lock, so the worker may be inside send on the same object while the
// caller uses it.
Output& DeliveryQueue::output() { return *state_->output; }
const DeliveryTiming& DeliveryQueue::timing() const { return state_->timing; }

}  // namespace qv::outputs

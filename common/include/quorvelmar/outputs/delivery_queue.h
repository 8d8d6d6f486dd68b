#pragma once
// DeliveryQueue: one output's bounded queue and its delivery thread.
//
// push() returns at once. The thread sends the oldest finding (or, for an output with a batch
// window, all findings gathered during the window of the oldest) and acts on the outcome:
//   delivered  gone; the back-off starts again from its first step
//   transient  tried again after the back-off (first_retry doubling up to max_retry, or the
//              peer's Retry-After up to max_retry_after); meanwhile it goes behind the findings
//              queued after it, so that none of them waits longer than that one back-off
//   unknown    (sent, no answer) tried again like a transient failure at most max_unknown_retries
//              times, then dropped with one ERROR: the peer may well have it
//   rejected   dropped with one ERROR
// A full queue drops its oldest waiting finding, with one WARNING a minute at most. Destruction
// gives the thread up to stop_grace to send what is queued (back-offs cut short, a request in
// progress cut at the end of the grace), then logs one WARNING with the number left.
// Every drop calls the finding's drop hook (its rate-limit count given back) and is counted by
// reason: "queue_full", "rejected", "unknown_outcome", "stopped". Thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorvelmar/outputs/output.h"

namespace qv::outputs {

// The pace of delivery. The defaults are the product's; tests shorten them.
struct DeliveryTiming {
    std::chrono::milliseconds first_retry{2'000};            // doubles per failed attempt. Default: 2 s
    std::chrono::milliseconds max_retry{300'000};            // Default: 5 min
    std::chrono::milliseconds max_retry_after{3'600'000};    // cap on a peer's Retry-After. Default: 1 h
    std::chrono::milliseconds request_timeout{10'000};       // one attempt. Default: 10 s
    std::chrono::milliseconds stop_grace{5'000};             // Default: 5 s
    std::chrono::milliseconds drop_report_interval{60'000};  // Default: 1 min
    int max_unknown_retries = 2;                             // Default: 2
};

struct QueueStats {
    std::uint64_t queued = 0, delivered = 0, retried = 0, dropped = 0;
    std::map<std::string, std::uint64_t> dropped_by_reason;
};

class DeliveryQueue {
public:
    using DropHook = std::function<void()>;

    DeliveryQueue(std::string name, std::unique_ptr<Output> output, std::size_t capacity, DeliveryTiming timing = {});
    ~DeliveryQueue();
    DeliveryQueue(const DeliveryQueue&) = delete;
    DeliveryQueue& operator=(const DeliveryQueue&) = delete;

    struct Pending {
        Finding finding;
        DropHook on_drop;
    };
    void push(Finding finding, DropHook on_drop = {});
    // One batch's findings at once: the thread sees them together, so a failed first one goes
    // behind the rest of its batch whatever the timing.
    void push_all(std::vector<Pending> findings);
    QueueStats stats() const;
    // Until nothing is queued or being sent; false when `timeout` passes first.
    bool wait_until_idle(std::chrono::milliseconds timeout) const;

    const std::string& name() const;
    Output& output();
    const DeliveryTiming& timing() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qv::outputs

// DeliveryQueue with a channel of the test's own that answers each finding as scripted: the order
// of attempts around a back-off, the limits on unknown outcomes, Retry-After, the queue's bound,
// batching and the flush at stop. Times are judged by order and by lower bounds (a back-off is
// never shorter than configured), or by bounds far wider than any load makes them.

#include "quorvelmar/outputs/delivery_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using qv::Finding;
using qv::outputs::DeliveryQueue;
using qv::outputs::DeliveryTiming;
using qv::outputs::Output;
using qv::outputs::SendContext;
using qv::outputs::SendResult;
using SteadyClock = std::chrono::steady_clock;

// The reason doubles as the key, so findings with different reasons have different keys, and the
// script and the checks can tell findings apart by reason alone.
Finding finding(const std::string& reason) {
    Finding f;
    f.rule = "test_rule";
    f.reason = reason;
    f.key = reason;
    return f;
}

// What the channel saw, shared between the test and the queue's thread.
struct Script {
    // One call of send(). The time is taken on entry, before the scripted answer runs, so the gap
    // between two attempts includes however long the earlier answer took.
    struct Attempt {
        std::vector<std::string> reasons;  // the batch
        SteadyClock::time_point at;
    };
    // The outcome of the n-th attempt (0-based) of a finding, by its reason; delivered when unset.
    std::function<SendResult(const std::string& reason, int attempt, const SendContext&)> answer;
    // Returned by the output's batch_window(). Like the answer, it is set before the queue is
    // built, because the lock does not cover either of them.
    std::chrono::milliseconds window{0};

    // Guards attempts, tries and delivered, which the queue's thread writes inside send(). It is
    // mutable so that the const readers below can take it.
    mutable std::mutex lock;
    std::condition_variable changed;
    std::vector<Attempt> attempts;
    // Attempts started so far, by reason. The count goes up before the answer is asked for, so an
    // attempt still in flight is already included.
    std::map<std::string, int> tries;
    std::vector<std::string> delivered;

    // Flattens the batches into one list in sending order; a finding that was retried appears once
    // for each attempt.
    std::vector<std::string> order() const {
        std::lock_guard guard(lock);
        std::vector<std::string> out;
        for (const Attempt& a : attempts)
            for (const std::string& r : a.reasons) out.push_back(r);
        return out;
    }
    int tries_of(const std::string& reason) const {
        std::lock_guard guard(lock);
        auto it = tries.find(reason);
        return it == tries.end() ? 0 : it->second;
    }
    std::vector<SteadyClock::time_point> times_of(const std::string& reason) const {
        std::lock_guard guard(lock);
        std::vector<SteadyClock::time_point> out;
        for (const Attempt& a : attempts)
            for (const std::string& r : a.reasons)
                if (r == reason) out.push_back(a.at);
        return out;
    }
    // True once at least n attempts have started, false at the time-out. An attempt is recorded
    // before its answer is produced, so this can return while the peer is still holding the call;
    // several tests use that to act while a send is in flight. Attempts recorded before the wait
    // begins count too, since the predicate is checked first.
    bool wait_for_attempts(std::size_t n, std::chrono::milliseconds timeout = 30s) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, timeout, [&] { return attempts.size() >= n; });
    }
};

// Runs in the queue's thread and shares the Script with the test, which can therefore still read
// the results after the queue and this output are destroyed.
class ScriptedOutput : public Output {
public:
    explicit ScriptedOutput(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    std::string_view type() const override { return "scripted"; }
    std::chrono::milliseconds batch_window() const override { return script_->window; }

    // Records the attempt, wakes waiting tests, then asks the script for the outcome. The first
    // finding of the batch decides for the whole batch, and its reason is the one passed to the
    // answer.
    SendResult send(const std::vector<Finding>& batch, const SendContext& context) override {
        Script::Attempt attempt{{}, SteadyClock::now()};
        int first_try = 0;
        {
            std::lock_guard guard(script_->lock);
            for (const Finding& f : batch) attempt.reasons.push_back(f.reason);
            // The post-increment yields the count before this attempt, so the answer sees 0 on the
            // first try and 1 on the first retry. The loop below starts at 1 because the front
            // finding is counted here.
            first_try = script_->tries[batch.front().reason]++;
            for (std::size_t i = 1; i < batch.size(); ++i) ++script_->tries[batch[i].reason];
            script_->attempts.push_back(attempt);
        }
        script_->changed.notify_all();
        // Called with the lock released: an answer may block for a long time, and the test must
        // still be able to read the script and see this attempt meanwhile.
        SendResult result = script_->answer ? script_->answer(batch.front().reason, first_try, context) : SendResult::ok();
        if (result.kind == SendResult::delivered) {
            std::lock_guard guard(script_->lock);
            for (const Finding& f : batch) script_->delivered.push_back(f.reason);
        }
        return result;
    }

private:
    std::shared_ptr<Script> script_;
};

// A peer that never answers: the attempt lasts until its time-out or until it is cancelled.
SendResult never_answer(const SendContext& context) {
    // Cancellation is polled every 5 ms, so a cancelled attempt ends soon after the flag is set,
    // whatever the time-out. The cancel pointer may be null, in which case the time-out alone ends
    // the loop. Both ways out report an unknown outcome, since the finding may have reached the
    // peer.
    const auto until = SteadyClock::now() + context.timeout;
    while (SteadyClock::now() < until && !(context.cancel && context.cancel->load())) std::this_thread::sleep_for(5ms);
    return SendResult::fail(SendResult::unknown, "no answer");
}

// Short waits that keep the tests fast. Tests that need a longer back-off, request or grace change
// the returned copy before they build the queue.
DeliveryTiming quick() {
    DeliveryTiming t;
    t.first_retry = 200ms;
    t.max_retry = 400ms;
    t.max_retry_after = 1'000ms;
    t.request_timeout = 2'000ms;
    t.stop_grace = 5'000ms;
    return t;
}

struct Counted {
    // Shared with the hooks by value, so a hook stays valid however long the queue keeps it. The
    // counter is atomic because the test may read it while the queue's thread is still running.
    std::shared_ptr<std::atomic<int>> drops = std::make_shared<std::atomic<int>>(0);
    DeliveryQueue::DropHook hook() const {
        return [d = drops] { ++*d; };
    }
};

// Queued as one batch, as the dispatcher queues a batch's findings: the thread sees them all at
// once, so the order of attempts does not depend on how fast it took the first.
void push_together(DeliveryQueue& queue, std::initializer_list<const char*> reasons) {
    std::vector<DeliveryQueue::Pending> batch;
    for (const char* r : reasons) batch.push_back({finding(r), {}});
    queue.push_all(std::move(batch));
}

std::size_t error_lines(const qv::test::LogCapture& logs, const std::string& fragment) {
    std::size_t n = 0;
    for (const auto& r : logs.records_of("AL"))
        if (r.level == qv::log::ERROR && r.message.find(fragment) != std::string::npos) ++n;
    return n;
}

TEST(DeliveryQueue, AlertInBackOffGoesBehindTheOthersAndKeepsItsOwnBackOff) {
    auto script = std::make_shared<Script>();
    // A fails on attempts 0 and 1 and succeeds on attempt 2, which makes three attempts for A and
    // six in all.
    script->answer = [](const std::string& reason, int attempt, const SendContext&) {
        if (reason == "A" && attempt < 2) return SendResult::fail(SendResult::transient, "503");
        return SendResult::ok();
    };
    const DeliveryTiming timing = quick();
    DeliveryQueue queue("test", std::make_unique<ScriptedOutput>(script), 100, timing);
    push_together(queue, {"A", "B", "C", "D"});
    ASSERT_TRUE(queue.wait_until_idle(30s));

    // B, C and D go out after A's first back-off, before A is tried again; A then gets through.
    EXPECT_EQ(script->order(), (std::vector<std::string>{"A", "B", "C", "D", "A", "A"}));
    EXPECT_EQ(script->delivered, (std::vector<std::string>{"B", "C", "D", "A"}));
    const auto a = script->times_of("A");
    ASSERT_EQ(a.size(), 3u);
    EXPECT_GE(script->times_of("B").front() - a[0], timing.first_retry);  // the peer's back-off is kept
    EXPECT_GE(a[2] - a[1], timing.first_retry);
    const auto stats = queue.stats();
    // Queued counts findings, not attempts: six sends, but four queued, with A's two repeats
    // appearing under retried.
    EXPECT_EQ(stats.queued, 4u);
    EXPECT_EQ(stats.delivered, 4u);
    EXPECT_EQ(stats.retried, 2u);
    EXPECT_EQ(stats.dropped, 0u);
}

// One batch's findings arrive together: a first one that fails at once still goes behind the
// rest of its batch, however fast the thread was (it could not see the rest before).
TEST(DeliveryQueue, FailedFirstOfABatchGoesBehindTheRestOfIt) {
    auto script = std::make_shared<Script>();
    script->answer = [](const std::string& reason, int attempt, const SendContext&) {
        return reason == "r0" && attempt == 0 ? SendResult::fail(SendResult::transient, "502") : SendResult::ok();
    };
    DeliveryQueue queue("test", std::make_unique<ScriptedOutput>(script), 100, quick());
    for (int round = 0; round < 20; ++round) {
        // The queue is idle here, so its thread is not touching the script. Clearing tries makes
        // r0 start again at attempt 0; without that it would fail in the first round only, and the
        // later rounds would check nothing about the order.
        script->attempts.clear();
        script->tries.clear();
        std::vector<DeliveryQueue::Pending> batch;
        std::vector<std::string> expected;
        for (int i = 0; i < 12; ++i) {
            batch.push_back({finding(fmt::format("r{}", i)), {}});
            if (i > 0) expected.push_back(fmt::format("r{}", i));
        }
        // The expected order is r0, then r1 to r11, then r0 again: 13 attempts for 12 findings.
        expected.insert(expected.begin(), "r0");
        expected.push_back("r0");
        queue.push_all(std::move(batch));
        ASSERT_TRUE(queue.wait_until_idle(30s));
        EXPECT_EQ(script->order(), expected) << "round " << round;
    }
}

TEST(DeliveryQueue, PeerDownForEveryAlertBacksOffLongerEachTime) {
    auto script = std::make_shared<Script>();
    std::atomic<int> failures{0};
    // Failures are counted over all findings, not by reason. Attempts 1 to 3 (A, B, A) fail, the
    // fourth delivers B and the fifth delivers A.
    script->answer = [&](const std::string&, int, const SendContext&) {
        return ++failures <= 3 ? SendResult::fail(SendResult::transient, "connection refused") : SendResult::ok();
    };
    DeliveryTiming timing = quick();
    // The 400 ms limit of quick() would cut the third wait, which has to reach 800 ms.
    timing.max_retry = 10s;
    DeliveryQueue queue("test", std::make_unique<ScriptedOutput>(script), 100, timing);
    push_together(queue, {"A", "B"});
    ASSERT_TRUE(queue.wait_until_idle(30s));
    EXPECT_EQ(script->order(), (std::vector<std::string>{"A", "B", "A", "B", "A"}));
    std::vector<SteadyClock::time_point> at;
    for (const auto& attempt : script->attempts) at.push_back(attempt.at);
    // 200 ms, 400 ms, 800 ms between failed attempts, then a delivery resets nothing more.
    EXPECT_GE(at[1] - at[0], 200ms);
    EXPECT_GE(at[2] - at[1], 400ms);
    EXPECT_GE(at[3] - at[2], 800ms);
    EXPECT_EQ(script->delivered, (std::vector<std::string>{"B", "A"}));
}

TEST(DeliveryQueue, OutcomesThatEndAnAlert) {
    struct Case {
        const char* name;
        SendResult::Kind kind;
        // The count includes the first attempt, so 3 means one attempt and two retries.
        int attempts;        // of the failing alert
        const char* reason;  // of its drop
        const char* error;   // the one ERROR line
    };
    for (const Case& c : {Case{"unknown outcome: tried twice more", SendResult::unknown, 3, "unknown_outcome",
                               "no answer to 3 attempts, alert dropped (it may have arrived): A"},
                          Case{"rejected: never again", SendResult::rejected, 1, "rejected", "alert not accepted"}}) {
        SCOPED_TRACE(c.name);
        qv::test::LogCapture logs;
        auto script = std::make_shared<Script>();
        script->answer = [&](const std::string& reason, int, const SendContext&) {
            return reason == "A" ? SendResult::fail(c.kind, "peer said no") : SendResult::ok();
        };
        Counted counted;
        {
            // The inner scope destroys the queue, and so ends its thread, before the script, the
            // drop counter and the log are read.
            DeliveryQueue queue("test", std::make_unique<ScriptedOutput>(script), 100, quick());
            queue.push(finding("A"), counted.hook());
            queue.push(finding("B"), counted.hook());
            queue.push(finding("C"), counted.hook());
            ASSERT_TRUE(queue.wait_until_idle(30s));
            const auto stats = queue.stats();
            EXPECT_EQ(stats.delivered, 2u);
            EXPECT_EQ(stats.dropped, 1u);
            EXPECT_EQ(stats.dropped_by_reason.at(c.reason), 1u);
        }
        EXPECT_EQ(script->tries_of("A"), c.attempts);
        EXPECT_EQ(script->delivered, (std::vector<std::string>{"B", "C"}));
        // B and C carry the same hook, so a count of 1 also shows that a delivery does not call
        // it.
        EXPECT_EQ(*counted.drops, 1);
        EXPECT_EQ(error_lines(logs, c.error), 1u);
        EXPECT_EQ(error_lines(logs, ""), 1u);
    }
}

TEST(DeliveryQueue, RetryAfterOfThePeerIsWaitedUpToItsCap) {
    struct Case {
        std::chrono::milliseconds asked;
        std::chrono::milliseconds least_wait;
    };
    // 600 ms is waited in full (beyond the 200 ms back-off); an hour is cut to the 1 s cap.
    for (const Case& c : {Case{600ms, 600ms}, Case{3'600'000ms, 1'000ms}}) {
        SCOPED_TRACE(c.asked.count());
        auto script = std::make_shared<Script>();
        script->answer = [&](const std::string&, int attempt, const SendContext&) {
            // The third argument is the wait the peer asks for, as a Retry-After would give it.
            return attempt == 0 ? SendResult::fail(SendResult::transient, "429", c.asked) : SendResult::ok();
        };
        DeliveryQueue queue("test", std::make_unique<ScriptedOutput>(script), 100, quick());
        queue.push(finding("A"));
        // The 60 s limit is what checks the cap from above: if the full hour were waited, the
        // queue would not be idle in time and this would fail.
        ASSERT_TRUE(queue.wait_until_idle(60s));
        const auto a = script->times_of("A");
        ASSERT_EQ(a.size(), 2u);
        EXPECT_GE(a[1] - a[0], c.least_wait);
    }
}

TEST(DeliveryQueue, FullQueueDropsItsOldestWaitingAlerts) {
    qv::test::LogCapture logs;
    auto script = std::make_shared<Script>();
    std::mutex gate_lock;
    std::condition_variable gate_changed;
    bool open = false;
    // Holds each send until the gate opens. The gate's variables are declared before the queue, so
    // they outlive the thread that waits on them.
    script->answer = [&](const std::string&, int, const SendContext&) {
        std::unique_lock guard(gate_lock);
        gate_changed.wait(guard, [&] { return open; });
        return SendResult::ok();
    };
    Counted counted;
    {
        DeliveryQueue queue("test", std::make_unique<ScriptedOutput>(script), 3, quick());
        queue.push(finding("F0"), counted.hook());
        ASSERT_TRUE(script->wait_for_attempts(1));  // F0 in flight does not count against the bound
        // With F0 in flight and a bound of 3, F1 to F3 fill the queue; then F4 pushes out F1, F5
        // pushes out F2 and F6 pushes out F3.
        for (int i = 1; i <= 6; ++i) queue.push(finding(fmt::format("F{}", i)), counted.hook());
        // Read straight after the last push with the gate still closed, so the drop hooks must
        // have run by the time push() returns.
        EXPECT_EQ(*counted.drops, 3);
        {
            std::lock_guard guard(gate_lock);
            open = true;
        }
        gate_changed.notify_all();
        ASSERT_TRUE(queue.wait_until_idle(30s));
        const auto stats = queue.stats();
        // Dropped findings count as queued too: 4 delivered and 3 dropped make 7.
        EXPECT_EQ(stats.queued, 7u);
        EXPECT_EQ(stats.delivered, 4u);
        EXPECT_EQ(stats.dropped_by_reason.at("queue_full"), 3u);
    }
    EXPECT_EQ(script->delivered, (std::vector<std::string>{"F0", "F4", "F5", "F6"}));
    // The first drop is told at once; the others, at most a minute later, are told at the stop.
    std::vector<std::string> warnings;
    for (const auto& r : logs.records_of("AL"))
        if (r.level == qv::log::WARNING) warnings.push_back(r.message);
    // The first warning is for F1 alone; the second sums up F2 and F3 and is written when the
    // queue is destroyed, which is why the log is read after the inner scope.
    EXPECT_EQ(warnings, (std::vector<std::string>{"⚠️ test alert queue full (3): dropped the 1 oldest alerts",
                                                  "⚠️ test alert queue full (3): dropped the 2 oldest alerts"}));
}

TEST(DeliveryQueue, BatchWindowGathersWhatCameDuringIt) {
    auto script = std::make_shared<Script>();
    // Wide enough for three separate pushes to fall within one window even on a loaded machine.
    script->window = 1'500ms;
    {
        DeliveryQueue queue("test", std::make_unique<ScriptedOutput>(script), 100, quick());
        for (const char* r : {"A", "B", "C"}) queue.push(finding(r));
        ASSERT_TRUE(script->wait_for_attempts(1));
        queue.push(finding("D"));  // after the window's send: the next batch
        ASSERT_TRUE(queue.wait_until_idle(30s));
    }
    ASSERT_EQ(script->attempts.size(), 2u);
    EXPECT_EQ(script->attempts[0].reasons, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(script->attempts[1].reasons, (std::vector<std::string>{"D"}));
    // D is pushed after the first send was recorded, so its own window starts later than that time
    // and the full 1.5 s must lie between the two sends.
    EXPECT_GE(script->attempts[1].at - script->attempts[0].at, 1'500ms);
}

TEST(DeliveryQueue, StopDeliversWhatIsQueuedAndCutsBackOffsShort) {
    auto script = std::make_shared<Script>();
    script->answer = [](const std::string& reason, int attempt, const SendContext&) {
        // Slows each send a little, so that the stop, which comes right after the first attempt
        // starts, finds most of the ten findings still waiting.
        std::this_thread::sleep_for(10ms);
        if (reason == "F0" && attempt == 0) return SendResult::fail(SendResult::transient, "503");
        return SendResult::ok();
    };
    DeliveryTiming timing = quick();
    timing.first_retry = std::chrono::hours(1);  // only the stop can end this back-off
    timing.max_retry = std::chrono::hours(1);
    const auto start = SteadyClock::now();
    {
        DeliveryQueue queue("test", std::make_unique<ScriptedOutput>(script), 100, timing);
        for (int i = 0; i < 10; ++i) queue.push(finding(fmt::format("F{}", i)));
        // Leaving the scope right after this stops the queue while F0 is in flight or in its
        // one-hour back-off. Eleven sends of about 10 ms then remain far below the 5 s grace.
        ASSERT_TRUE(script->wait_for_attempts(1));
    }
    EXPECT_LT(SteadyClock::now() - start, 60s);
    EXPECT_EQ(script->delivered.size(), 10u);
    // The second attempt proves that the stop cut the back-off short and retried F0 instead of
    // dropping it.
    EXPECT_EQ(script->tries_of("F0"), 2);
}

TEST(DeliveryQueue, StopAgainstAPeerThatNeverAnswersEndsAtTheGrace) {
    qv::test::LogCapture logs;
    auto script = std::make_shared<Script>();
    script->answer = [](const std::string&, int, const SendContext& context) { return never_answer(context); };
    DeliveryTiming timing = quick();
    // Far longer than the test may take, so only the cancel flag, raised once the grace is over,
    // can end the attempt in time.
    timing.request_timeout = std::chrono::minutes(10);
    timing.stop_grace = 300ms;
    Counted counted;
    auto start = SteadyClock::now();
    {
        DeliveryQueue queue("test", std::make_unique<ScriptedOutput>(script), 100, timing);
        for (int i = 0; i < 3; ++i) queue.push(finding(fmt::format("F{}", i)), counted.hook());
        ASSERT_TRUE(script->wait_for_attempts(1));
        // Restarted here so that the limit below measures the queue's destruction and not the wait
        // for the first attempt.
        start = SteadyClock::now();
    }
    EXPECT_LT(SteadyClock::now() - start, 60s);  // far below the 10-minute request
    // F0, cancelled in flight, counts as undelivered along with F1 and F2, which were still
    // waiting; the hook runs once for each.
    EXPECT_EQ(*counted.drops, 3);
    EXPECT_TRUE(logs.contains("AL", qv::log::WARNING, "⚠️ test output stopped with 3 undelivered alerts"));
}

}  // namespace

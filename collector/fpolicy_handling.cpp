#include <algorithm>
#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "fpolicy_metrics.h"
#include "fpolicy_source.h"
#include "monitor.h"
#include "source_locks.h"
#include "quorvelmar/audit/audit_processor.h"
#include "quorvelmar/clock.h"
#include "quorvelmar/process.h"

namespace qv::collector {

namespace {

// A batch large enough to keep the store's COPY efficient, small enough to keep a turn short.
constexpr std::size_t kMaxBatch = 50'000;
// The pause between checks whether an fpolicy source is due (its buffer half full).
constexpr double kPauseSlice = 0.02;

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void QuorVelmarMonitor::_start_fpolicy_sources() {
    for (const audit::fpolicy::FpolicySourceSettings& settings : settings_->fpolicy_sources) {
        auto source = std::make_unique<FpolicySource>(settings, fpolicy_metrics_.get());
        source->start();  // a port that cannot be bound fails the start-up
        fpolicy_sources_.push_back(std::move(source));
    }
}

bool QuorVelmarMonitor::_holds_fpolicy_lock(const FpolicySource& source, double now_steady) {
    if (!source_locks_) return true;
    double& retry = fpolicy_lock_retry_[source.name()];
    if (now_steady < retry) return false;
    try {
        if (source_locks_->hold(source.name())) return true;
        logger_.warning("⚠️ Source {} is read by another collector (it holds the source's lock): skipped until it stops",
                        source.name());
    } catch (const std::exception& e) {
        logger_.error("❌ Failed to process source {}: {}", source.name(), e.what());
    }
    // Its buffer fills meanwhile and holds the node back; asked again after its interval.
    retry = now_steady + std::max(1.0, source.settings().interval_seconds);
    return false;
}

bool QuorVelmarMonitor::_handle_fpolicy_batch(FpolicySource& source) {
    audit::fpolicy::NotificationBuffer& buffer = source.buffer();
    std::vector<audit::fpolicy::BufferedNotification> taken = buffer.take(std::min(kMaxBatch, buffer.capacity()));
    if (taken.empty()) return true;
    std::vector<Map> events;
    std::vector<Map> threats;
    events.reserve(taken.size());
    for (audit::fpolicy::BufferedNotification& n : taken) {
        const Map& event = events.emplace_back(std::move(n.record));
        for (Map& threat : processor_->threat_rules().detect_threats(event)) {
            threat.set("event_unique_id", event.get("unique_id"));  // the store links the finding by it
            threats.push_back(std::move(threat));
        }
    }
    bool stored = false;
    try {
        stored = _process_batch(source.name(), events, threats);
    } catch (const std::exception& e) {
        logger_.error("❌ Failed to process source {}: {}", source.name(), e.what());
    }
    if (!stored) {
        // Back to the buffer, classified or not: classifying a record again leaves it as it is.
        for (std::size_t i = 0; i < taken.size() && i < events.size(); ++i) taken[i].record = std::move(events[i]);
        buffer.give_back(std::move(taken));
        return false;
    }
    if (fpolicy_metrics_) {
        const std::int64_t now = steady_ns();
        for (const auto& n : taken) fpolicy_metrics_->observe_latency(source.name(), static_cast<double>(now - n.arrival_ns) / 1e9);
    }
    buffer.release(taken.size());
    return true;
}

void QuorVelmarMonitor::_run_due_fpolicy_sources() {
    for (const std::unique_ptr<FpolicySource>& source : fpolicy_sources_) {
        const double started = steady_seconds();
        if (!source->due(started) || !_holds_fpolicy_lock(*source, started)) continue;
        // A few batches at most, so that one busy source does not hold the others back.
        bool stored = true;
        for (int i = 0; i < 4 && stored && source->buffer().size() > 0; ++i) stored = _handle_fpolicy_batch(*source);
        source->ran(started, stored);  // the interval counts from the batch's start
        if (fpolicy_metrics_)
            fpolicy_metrics_->observe(source->name(), source->listener().connections(), source->buffer().size(),
                                      source->buffer().back_pressure_episodes());
    }
}

void QuorVelmarMonitor::_pause(double seconds) {
    if (fpolicy_sources_.empty()) {
        if (seconds > 0) _sleep(seconds);
        return;
    }
    const double until = steady_seconds() + std::max(seconds, 0.0);
    for (;;) {
        _run_due_fpolicy_sources();
        if (_stopping()) return;
        const double left = until - steady_seconds();
        if (left <= 0) return;
        signals_->wait_for(std::min(left, kPauseSlice), process::StopSignal::Wake::on_stop,
                           [this](int signo) { _report_signal(signo); });
    }
}

void QuorVelmarMonitor::_stop_fpolicy_sources() {
    if (fpolicy_sources_.empty()) return;
    _log_subsection("FPOLICY SOURCES");
    for (const std::unique_ptr<FpolicySource>& source : fpolicy_sources_) source->stop();
    for (const std::unique_ptr<FpolicySource>& source : fpolicy_sources_) {
        std::size_t before = source->buffer().size();
        fpolicy_lock_retry_.erase(source->name());  // asked once more: the other may have stopped
        if (before > 0 && db_ && source_locks_ && !_holds_fpolicy_lock(*source, steady_seconds())) {
            logger_.warning("⚠️ FPolicy {}: {} buffered notifications not stored at the stop: another collector holds the "
                            "source's lock",
                            source->name(), before);
            continue;
        }
        while (source->buffer().size() > 0) {
            if (!db_ || !processor_ || !_handle_fpolicy_batch(*source)) {
                logger_.error("❌ FPolicy {}: {} buffered notifications could not be stored at the stop", source->name(),
                              source->buffer().size());
                break;
            }
        }
        logger_.info("✅ FPolicy {}: stopped, {} buffered notifications stored", source->name(),
                     before - source->buffer().size());
    }
    fpolicy_sources_.clear();
}

}  // namespace qv::collector

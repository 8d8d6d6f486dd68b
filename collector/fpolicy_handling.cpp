#include <algorithm>
#include <chrono>
#include <exception>
#include <set>

#include <fmt/format.h>

#include "collector_metrics.h"
#include "fpolicy_metrics.h"
#include "fpolicy_source.h"
#include "monitor.h"
#include "source_locks.h"
#include "store_lanes.h"
#include "quorvelmar/audit/audit_processor.h"
#include "quorvelmar/audit/events/unix_id_columns.h"
#include "quorvelmar/audit/rules/behaviour_rules.h"
#include "quorvelmar/clock.h"
#include "quorvelmar/process.h"

namespace qv::collector {

namespace {

// A batch large enough to keep the store's COPY efficient, small enough that several are judged
// and stored at once before the buffer (which counts them until they commit) is full.
constexpr std::size_t kMaxBatch = 12'500;
// The pause between checks whether an fpolicy source is due (its buffer half full).
constexpr double kPauseSlice = 0.02;

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A notification's own rules on its connection's thread (they are const and keep no state), so
// the collector's thread only judges the batch's behaviour.
audit::fpolicy::FpolicyListener::RecordHook own_rules(const audit::ThreatRules& rules) {
    return [&rules](audit::fpolicy::BufferedNotification& n) {
        for (Map& threat : rules.detect_threats(n.record)) {
            threat.set("event_unique_id", n.record.get("unique_id"));  // the store links the finding by it
            n.threats.push_back(std::move(threat));
        }
    };
}

}  // namespace

void QuorVelmarMonitor::_start_fpolicy_sources() {
    for (const audit::fpolicy::FpolicySourceSettings& settings : settings_->fpolicy_sources) {
        auto source = std::make_unique<FpolicySource>(settings, fpolicy_metrics_.get(), own_rules(processor_->threat_rules()));
        source->start();  // a port that cannot be bound fails the start-up
        fpolicy_sources_.push_back(std::move(source));
    }
    if (!fpolicy_sources_.empty()) fpolicy_lanes_ = std::make_unique<StoreLanes>(_fpolicy_store_connections());
}

// The stores of the fpolicy sources' batches at once, each on its own connection, beside the
// judging of the next batch on the cycle's thread: processing.store_connections.
std::size_t QuorVelmarMonitor::_fpolicy_store_connections() const { return settings_->store.connections_for(1); }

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

void QuorVelmarMonitor::_judge_fpolicy_batch(FpolicySource& source, FpolicyBatch& batch) {
    // Judged once, without a checkpoint of the windows: a batch whose store fails is kept and
    // stored again as it is, so the rules never see it twice.
    for (auto& finding : behaviour_->evaluate(batch.events)) batch.threats.push_back(std::move(finding));
    _apply_detection_policy(batch.threats);
    if (finding_keys_) key_behaviour_findings(batch.threats, source.name());
    audit::drop_missing_unix_ids(batch.events, unix_id_columns_);
}

bool QuorVelmarMonitor::_next_fpolicy_batch(FpolicySource& source) {
    std::shared_ptr<FpolicyBatch> batch = source.take_unstored();
    if (!batch) {
        audit::fpolicy::NotificationBuffer& buffer = source.buffer();
        std::vector<audit::fpolicy::BufferedNotification> taken = buffer.take(std::min(kMaxBatch, buffer.capacity()));
        if (taken.empty()) return false;
        batch = std::make_shared<FpolicyBatch>();
        batch->seq = source.next_seq();
        batch->events.reserve(taken.size());
        batch->arrivals_ns.reserve(taken.size());
        for (audit::fpolicy::BufferedNotification& n : taken) {
            batch->events.push_back(std::move(n.record));
            batch->arrivals_ns.push_back(n.arrival_ns);
            for (Map& threat : n.threats) batch->threats.push_back(std::move(threat));
        }
        _judge_fpolicy_batch(source, *batch);
    }
    if (!batch->classified) {
        try {
            _classify_events(batch->events);  // needs a connection: fails while the database is away
            batch->classified = true;
        } catch (const std::exception& e) {
            const std::string message = fmt::format("Failed to process source {}: {}", source.name(), e.what());
            logger_.error("❌ {}", message);
            _send_source_error(message, "Source: " + source.name(), e.what());
            source.keep_unstored(std::move(batch));
            source.store_ended(false, steady_seconds());
            return false;
        }
    }
    logger_.info("📄 {}: {} new events, {} threats", source.name(), batch->events.size(), batch->threats.size());
    auto store = [this, batch] {
        batch->stored = db_->store_batch(batch->events, batch->threats, {}, &batch->finding_ids);
    };
    auto finish = [this, batch, src = &source](std::exception_ptr error) {
        if (!_after_store(src->name(), batch->events, batch->threats, batch->stored, batch->finding_ids, error)) {
            src->keep_unstored(batch);
            src->store_ended(false, steady_seconds());
            return;
        }
        src->store_ended(true, steady_seconds());
        _dispatch_batch_findings(src->name(), batch->events, batch->threats, batch->finding_ids, nullptr);
        const std::int64_t now = steady_ns();
        if (fpolicy_metrics_)
            for (std::int64_t arrival : batch->arrivals_ns)
                fpolicy_metrics_->observe_latency(src->name(), static_cast<double>(now - arrival) / 1e9);
        for (const Map& e : batch->events)
            if (const Value* t = e.find("time_created"); t != nullptr && t->is_instant()) src->saw_stored(t->as_instant());
        if (metrics_ && src->newest_stored())
            metrics_->set_lag(src->name(), static_cast<double>(now_utc().micros - src->newest_stored()->micros) / 1e6);
        src->buffer().release(batch->events.size());
    };
    // A source's batches go round its lanes: stores of consecutive batches run at once, each
    // in its own transaction (a notification in two of them is stored once by its key).
    const std::string lane = fmt::format("{}#{}", source.name(), batch->seq % fpolicy_lanes_->connections());
    fpolicy_lanes_->submit(lane, std::move(store), std::move(finish));
    return true;
}

void QuorVelmarMonitor::_reload_fpolicy_sources() {
    const std::vector<audit::fpolicy::FpolicySourceSettings>& wanted = settings_->fpolicy_sources;
    auto find = [&](const std::string& name) {
        return std::find_if(fpolicy_sources_.begin(), fpolicy_sources_.end(),
                            [&](const std::unique_ptr<FpolicySource>& s) { return s->name() == name; });
    };
    for (const std::unique_ptr<FpolicySource>& source : fpolicy_sources_) {
        if (source->retired() || std::any_of(wanted.begin(), wanted.end(), [&](const auto& w) { return w.name == source->name(); }))
            continue;
        source->retire();
        logger_.info("🔄 FPolicy {}: removed from the configuration: listener stopped, {} buffered notifications still "
                     "to store",
                     source->name(), source->buffer().size());
    }
    for (const audit::fpolicy::FpolicySourceSettings& settings : wanted) {
        auto it = find(settings.name);
        if (it == fpolicy_sources_.end()) {
            auto source = std::make_unique<FpolicySource>(settings, fpolicy_metrics_.get(), own_rules(processor_->threat_rules()));
            try {
                source->start();
            } catch (const std::exception& e) {
                logger_.error("❌ FPolicy {}: added, but not started: {}", settings.name, e.what());
                continue;
            }
            logger_.info("🔄 FPolicy {}: added", settings.name);
            fpolicy_sources_.push_back(std::move(source));
            continue;
        }
        try {
            if ((*it)->reconfigure(settings))
                logger_.info("🔄 FPolicy {}: settings changed: listener restarted on {}, {} buffered notifications kept",
                             settings.name, settings.listen, (*it)->buffer().size());
        } catch (const std::exception& e) {
            logger_.error("❌ FPolicy {}: the changed settings cannot be applied: {}", settings.name, e.what());
        }
    }
    if (fpolicy_lanes_ && fpolicy_lanes_->connections() != _fpolicy_store_connections()) {
        fpolicy_lanes_->drain();  // the stores in flight end on the lanes they started on
        fpolicy_lanes_.reset();
        logger_.info("🔄 FPolicy sources: {} stores at once", _fpolicy_store_connections());
    }
    if (!fpolicy_sources_.empty() && !fpolicy_lanes_) fpolicy_lanes_ = std::make_unique<StoreLanes>(_fpolicy_store_connections());
}

void QuorVelmarMonitor::_run_due_fpolicy_sources() {
    if (fpolicy_lanes_) fpolicy_lanes_->finish_ready();
    // A removed source goes once what it buffered is stored (its last store's finish has run).
    const std::size_t removed = std::erase_if(fpolicy_sources_, [this](const std::unique_ptr<FpolicySource>& s) {
        if (!s->retired() || s->buffer().size() > 0) return false;
        logger_.info("✅ FPolicy {}: removed, its buffered notifications stored", s->name());
        return true;
    });
    if (removed > 0 && source_locks_) {
        // Its lock, held while it drained, goes with it.
        std::set<std::string> kept;
        for (const SourceSettings& s : settings_->sources) kept.insert(s.name);
        for (const std::unique_ptr<FpolicySource>& s : fpolicy_sources_) kept.insert(s->name());
        source_locks_->keep_only(kept);
    }
    for (const std::unique_ptr<FpolicySource>& source : fpolicy_sources_) {
        const double started = steady_seconds();
        if (source->tls_files_changed(started)) {
            try {
                source->restart();
                logger_.info("🔐 FPolicy {}: TLS files changed: listener restarted with them", source->name());
            } catch (const std::exception& e) {
                logger_.error("❌ FPolicy {}: the changed TLS files cannot be used, the listener keeps the previous ones: {}",
                              source->name(), e.what());
            }
        }
        if (!source->due(started) || !_holds_fpolicy_lock(*source, started)) continue;
        // A few batches at most, so that one busy source does not hold the others back.
        // While stores fail, one batch per run is tried again.
        for (int i = 0; i < 4; ++i)
            if (!_next_fpolicy_batch(*source) || source->last_store_failed()) break;
        source->ran(started);  // the interval counts from the run's start
        if (fpolicy_metrics_)
            fpolicy_metrics_->observe(source->name(), source->listener().connections(), source->buffer().size(),
                                      source->buffer().back_pressure_episodes());
    }
}

void QuorVelmarMonitor::_fpolicy_turn() {
    if (fpolicy_sources_.empty() || in_fpolicy_turn_) return;
    in_fpolicy_turn_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{in_fpolicy_turn_};
    try {
        _run_due_fpolicy_sources();
    } catch (const std::exception& e) {
        // Not the file source's failure: its part goes on.
        logger_.error("❌ FPolicy sources: {}", e.what());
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
    if (fpolicy_lanes_) fpolicy_lanes_->drain();
    for (const std::unique_ptr<FpolicySource>& source : fpolicy_sources_) {
        const std::size_t before = source->buffer().size();
        fpolicy_lock_retry_.erase(source->name());  // asked once more: the other may have stopped
        if (before > 0 && db_ && !_holds_fpolicy_lock(*source, steady_seconds())) {
            logger_.warning("⚠️ FPolicy {}: {} buffered notifications not stored at the stop: another collector holds the "
                            "source's lock",
                            source->name(), before);
            continue;
        }
        // Each batch stored before the next is judged: one failure ends the source's drain.
        while (source->buffer().size() > 0) {
            const bool submitted = db_ && processor_ && _next_fpolicy_batch(*source);
            if (fpolicy_lanes_) fpolicy_lanes_->drain();
            if (!submitted || source->last_store_failed()) {
                logger_.error("❌ FPolicy {}: {} buffered notifications could not be stored at the stop", source->name(),
                              source->buffer().size());
                break;
            }
        }
        logger_.info("✅ FPolicy {}: stopped, {} buffered notifications stored", source->name(),
                     before - source->buffer().size());
    }
    fpolicy_lanes_.reset();
    fpolicy_sources_.clear();
}

}  // namespace qv::collector

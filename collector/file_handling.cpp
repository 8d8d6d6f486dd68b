#include "monitor.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "audit_paths.h"
#include "collector_metrics.h"
#include "cycle_plan.h"
#include "ordered_reads.h"
#include "store_lanes.h"
#include "quorvelmar/audit/audit_processor.h"
#include "quorvelmar/audit/rules/behaviour_rules.h"
#include "quorvelmar/audit/rules/detection_policy.h"
#include "quorvelmar/audit/events/unix_id_columns.h"
#include "quorvelmar/audit/match/wildcard.h"
#include "quorvelmar/clock.h"
#include "quorvelmar/finding.h"
#include "quorvelmar/response/response_engine.h"
#include "quorvelmar/metrics.h"
#include "quorvelmar/process.h"
#include "quorvelmar/schema_migrations.h"
#include "quorvelmar/text.h"
#include "quorvelmar/time_format.h"

namespace qv::collector {

namespace {


std::string list_item_or_unknown(const Value& list, bool last) {
    if (!list.is_list() || list.as_list().empty()) return "Unknown";
    const Value& item = last ? list.as_list().back() : list.as_list().front();
    return item.is_text() ? item.as_text().str() : "Unknown";
}

// Each file gets its own rate-limit slot: the alerter keys ransomware alerts by file_path.
Map ransomware_threat_alert(const Map& threat) {
    Map alert;
    alert.set("threat_type", threat.get("threat_type"));
    alert.set("file_path", list_item_or_unknown(threat.get("affected_files"), true));
    alert.set("user", list_item_or_unknown(threat.get("affected_users"), false));
    alert.set("host", threat.get("source_system").text_or("Unknown"));
    alert.set("detection_reason", threat.get("detection_reason"));
    return alert;
}

std::string text_of(const Map& m, const char* key) {
    const Value* v = m.find(key);
    return v && v->is_text() ? v->as_text().str() : "";
}

// The Finding of a stored threat for the response engine, its SVM, volume and client from the
// event it names.
Finding finding_of_threat(const Map& threat, const Map* event, const std::string& source) {
    Finding f;
    f.rule = text_of(threat, "detection_rule");
    f.severity = parse_severity(text_of(threat, "severity")).value_or(Severity::medium);
    f.type = text_of(threat, "threat_type");
    f.reason = text_of(threat, "detection_reason");
    f.source = source;
    if (const Value& users = threat.get("affected_users"); users.is_list() && !users.as_list().empty() && users.as_list()[0].is_text())
        f.actor = users.as_list()[0].as_text().str();
    if (const Value& files = threat.get("affected_files"); files.is_list())
        for (const Value& file : files.as_list())
            if (file.is_text() && f.files.size() < Finding::kMaxFiles) f.files.push_back(file.as_text().str());
    if (event) {
        const std::string computer = text_of(*event, "computer_name");
        f.svm = computer.substr(computer.find('/') == std::string::npos ? 0 : computer.find('/') + 1);
        const std::string object = text_of(*event, "object_name");
        if (object.size() > 2 && object.front() == '(' && object.find(");") != std::string::npos)
            f.volume = object.substr(1, object.find(");") - 1);
        f.client_ip = text_of(*event, "user_ip");
        if (f.actor.empty()) {
            const std::string user = text_of(*event, "username"), domain = text_of(*event, "domain_name");
            if (!user.empty()) f.actor = domain.empty() ? user : domain + "\\" + user;
        }
    }
    f.key = f.rule + ":" + f.actor;
    // Learning period: an info-level finding, which no response acts on.
    if (audit::is_learning_finding(threat)) {
        f.severity = Severity::info;
        f.details.set("learning", true);
    }
    return f;
}


}  // namespace

// The key of a behaviour finding: rule, source, actor and the start of its episode, so that one
// episode is stored once however many collectors or runs judge it.
void key_behaviour_findings(std::vector<Map>& threats, const std::string& source) {
    for (Map& threat : threats) {
        if (!audit::is_behaviour_finding(threat)) continue;
        const Value& users = threat.get("affected_users");
        const std::string actor = users.is_list() && !users.as_list().empty() ? to_display_string(users.as_list().front()) : "";
        const Value& raw = threat.get("raw_detection_data");
        const std::string start = raw.is_map() ? to_display_string(raw.as_map().get("first_event_time")) : "";
        threat.set("finding_key", fmt::format("{}|{}|{}|{}", to_display_string(threat.get("detection_rule")), source,
                                              actor, start));
    }
}

namespace {
}  // namespace

std::vector<std::string> QuorVelmarMonitor::_respond(const std::string& name, const std::vector<Map>& events,
                                                    const std::vector<Map>& threats) {
    if (!response_) return {};
    std::vector<Finding> findings;
    for (const Map& threat : threats) {
        const std::string key = text_of(threat, "event_unique_id");
        const Map* event = nullptr;
        for (auto it = events.rbegin(); it != events.rend() && !key.empty(); ++it)
            if (text_of(*it, "unique_id") == key) {
                event = &*it;
                break;
            }
        findings.push_back(finding_of_threat(threat, event, name));
    }
    // Findings of the learning period run no response action.
    std::vector<Finding> acting;
    for (const Finding& f : findings)
        if (!f.details.contains("learning")) acting.push_back(f);
    response_->publish(acting);
    for (std::size_t i = 0, j = 0; i < findings.size() && j < acting.size(); ++i)
        if (!findings[i].details.contains("learning")) findings[i].actions = std::move(acting[j++].actions);
    std::vector<std::string> lines;
    for (const Finding& f : findings) {
        std::string joined;
        for (const std::string& line : f.actions) {
            logger_.warning("   🛡️  {}", line);
            joined += (joined.empty() ? "" : "; ") + line;
        }
        lines.push_back(std::move(joined));
    }
    return lines;
}

void QuorVelmarMonitor::_handle_file(SourcePlan& plan, const FileJob& job, FileOutcome outcome) {
    const log::Logger& reader_log = processor_->logger();
    if (metrics_) {
        if (!job.reads() && !outcome.rewritten) {
            metrics_->add_file_unchanged(plan.name);
        } else {
            metrics_->add_file_read(plan.name);
            if (!outcome.read.well_formed || outcome.read.damaged) metrics_->add_read_failure(plan.name);
        }
    }
    // The source's batch in flight commits, and has its findings, before the next file's lines.
    if (store_lanes_) store_lanes_->wait_lane(plan.name);
    if (job.kind == FileJob::Kind::unchanged && !outcome.rewritten) {
        // Known: no new events, no threats; the lines are those the read would write, apart from
        // its count line: the source's unchanged files share one.
        for (const auto& [level, message] : job.kept.lines) reader_log.log(level, message);
        ++plan.unchanged;
        return;
    }
    if (job.kind == FileJob::Kind::unread_old) {
        reader_log.info("📄 {}: not read, unchanged since before the source's newest stored event", base_name(job.path));
        read_memory_.remember(plan.name, job.kept);
        return;
    }

    audit::AuditEventProcessor::FileRead& read = outcome.read;
    if (read.well_formed && !read.lines.empty()) read.lines.back().message += plan.skipped_note(read.skipped);
    processor_->write_lines(read);
    if (!read.well_formed) return _remember_failed_read(plan, job);
    // What is kept of the read, and its registry row, stored with the read's events.
    std::optional<audit::ReadMemory::Entry> entry = kept_of(outcome, job.watermark);
    std::vector<SourceFileProgress> progress;
    if (entry && file_registry_) progress.push_back(progress_of(plan.name, job.path, *entry));
    // After the commit (or its failure), on this thread: what the next cycle knows of the file.
    auto then = [this, &plan, &job, entry = std::move(entry), identity = outcome.identity](bool stored,
                                                                                        const std::vector<Map>& events) mutable {
        if (!stored) return _remember_failed_read(plan, job);  // read again next cycle
        if (entry) read_memory_.remember(plan.name, std::move(*entry));
        else if (identity) read_memory_.forget(plan.name, *identity);
        for (const Map& e : events)
            if (const Value* t = e.find("time_created"); t != nullptr && t->is_instant())
                if (!plan.newest || t->as_instant().micros > plan.newest->micros) plan.newest = t->as_instant();
    };
    if (read.events.empty() && progress.empty()) return then(true, {});
    auto batch = std::make_shared<PendingBatch>();
    batch->source = plan.name;
    batch->events = std::move(read.events);
    batch->threats = std::move(read.threats);
    batch->progress = std::move(progress);
    // A read that found nothing new stores its progress alone, without the rules.
    if (!batch->events.empty()) _prepare_batch(*batch, store_lanes_ && store_lanes_->connections() > 1);
    auto store = [this, batch] { batch->stored = db_->store_batch(batch->events, batch->threats, batch->progress, &batch->inserted); };
    auto finish = [this, batch, then = std::move(then)](std::exception_ptr error) mutable {
        then(_finish_batch(*batch, error), batch->events);
    };
    if (store_lanes_) return store_lanes_->submit(plan.name, std::move(store), std::move(finish));
    std::exception_ptr error;
    try {
        store();
    } catch (...) {
        error = std::current_exception();
    }
    finish(error);
}

void QuorVelmarMonitor::_remember_failed_read(const SourcePlan& plan, const FileJob& job) {
    // A file with progress is read again from there; one without is read whole at the watermark
    // of this cycle, whatever newer files store meanwhile.
    if (job.identity.inode == 0) return;
    const audit::ReadMemory::Entry* known = read_memory_.find(plan.name, job.identity);
    if (known && known->was_read && !known->failed) return;
    audit::ReadMemory::Entry pending;
    pending.identity = job.identity;
    pending.watermark = job.watermark;
    pending.was_read = false;
    pending.failed = true;
    read_memory_.remember(plan.name, std::move(pending));
}

bool QuorVelmarMonitor::_process_batch(const std::string& source_name, std::vector<Map>& events, std::vector<Map>& threats,
                                       const std::vector<SourceFileProgress>& progress) {
    PendingBatch batch;
    batch.source = source_name;
    batch.events = std::move(events);
    batch.threats = std::move(threats);
    batch.progress = progress;
    try {
        _prepare_batch(batch, false);
    } catch (...) {
        events = std::move(batch.events);
        threats = std::move(batch.threats);
        throw;
    }
    std::exception_ptr error;
    try {
        batch.stored = db_->store_batch(batch.events, batch.threats, batch.progress, &batch.inserted);
    } catch (...) {
        error = std::current_exception();
    }
    const bool stored = _finish_batch(batch, error);
    events = std::move(batch.events);
    threats = std::move(batch.threats);
    return stored;
}

void QuorVelmarMonitor::_prepare_batch(PendingBatch& batch, bool source_windows) {
    batch.windows = source_windows ? behaviour_->checkpoint(batch.source) : behaviour_->checkpoint();
    batch.judged = true;
    for (auto& finding : behaviour_->evaluate(batch.events)) batch.threats.push_back(std::move(finding));
    _apply_detection_policy(batch.threats);
    if (finding_keys_) key_behaviour_findings(batch.threats, batch.source);
    audit::drop_missing_unix_ids(batch.events, unix_id_columns_);

    try {
        _classify_events(batch.events);
    } catch (...) {
        behaviour_->restore(std::move(batch.windows));
        throw;
    }
    logger_.info("📄 {}: {} new events, {} threats", batch.source, batch.events.size(), batch.threats.size());
}

bool QuorVelmarMonitor::_finish_batch(PendingBatch& batch, std::exception_ptr error) {
    const bool stored = _after_store(batch.source, batch.events, batch.threats, batch.stored, batch.inserted, error);
    if (!stored && batch.judged) behaviour_->restore(std::move(batch.windows));  // given again: counted once
    return stored;
}

void QuorVelmarMonitor::_classify_events(std::vector<Map>& events) {
    // One connection for the whole batch, given back before anything is stored; without one the
    // events are left as they were.
    ConnectionLease lease = db_->get_connection();
    events = processor_->process_events_with_ransomware_check(std::move(events), &*lease);
}

bool QuorVelmarMonitor::_store_batch(const std::string& name, const std::vector<Map>& events, std::vector<Map>& threats,
                                     const std::vector<SourceFileProgress>& progress) {
    std::vector<bool> inserted;
    long stored = 0;
    std::exception_ptr error;
    try {
        // Events, findings and the read's progress in one transaction: a failure stores none.
        stored = db_->store_batch(events, threats, progress, &inserted);
    } catch (...) {
        error = std::current_exception();
    }
    return _after_store(name, events, threats, stored, inserted, error);
}

bool QuorVelmarMonitor::_after_store(const std::string& name, const std::vector<Map>& events, std::vector<Map>& threats,
                                     long stored, const std::vector<bool>& inserted, std::exception_ptr error) {
    if (error) {
        std::string what = "unknown error";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        const std::string message = fmt::format("Failed to insert data for {}: {}", name, what);
        logger_.error("❌ {}", message);
        _send_source_error(message, name, what);
        return false;
    }
    // A finding whose episode is stored already (another collector, a run before a restart)
    // is neither counted nor alerted again.
    if (inserted.size() == threats.size()) {
        std::size_t i = 0;
        std::erase_if(threats, [&](const Map&) { return !inserted[i++]; });
    }
    stats_.events_processed += stored;
    stats_.threats_detected += static_cast<std::int64_t>(threats.size());
    if (metrics_) {
        const auto matches = std::count_if(events.begin(), events.end(), [](const Map& e) {
            const Value* pattern = e.find("ransomware_pattern");
            return pattern && !pattern->is_null();
        });
        metrics_->add_stored(name, stored, threats.size(), static_cast<std::size_t>(matches));
    }
    if (!threats.empty()) _report_threats(threats, name, _respond(name, events, threats));
    return true;
}

void QuorVelmarMonitor::_report_threats(const std::vector<Map>& threats, const std::string& name,
                                        const std::vector<std::string>& responses) {
    logger_.warning("🚨 {}: {} THREATS DETECTED!", name, threats.size());
    for (std::size_t i = 0; i < threats.size(); ++i) {
        const Map& threat = threats[i];
        const std::string response = i < responses.size() ? responses[i] : std::string();
        const std::string type = to_display_string(threat.get("threat_type"));
        const std::string reason = to_display_string(threat.get("detection_reason"));
        logger_.warning("   ⚠️  {}: {}", to_upper_ascii(type), reason);
        if (!telegram_alerter_) {
            logger_.warning("⚠️ Telegram alerter not initialized");
        } else if (audit::is_learning_finding(threat)) {
            // Learning period: an info-level finding, below the alerter's level.
            logger_.info("🎓 Learning period: no alert for {}", reason);
        } else if (to_lower(type) == "ransomware" || audit::is_behaviour_finding(threat)) {
            logger_.info("📱 Sending Telegram alert for ransomware: {}", reason);
            try {
                // A declined alert has the alerter's own line; this one only follows a queued alert.
                Map alert = audit::is_behaviour_finding(threat) ? audit::behaviour_alert(threat) : ransomware_threat_alert(threat);
                // What the response did goes with the alert of its finding.
                if (!response.empty())
                    alert.set("detection_reason", to_display_string(alert.get("detection_reason")) + " | 🛡️ " + response);
                if (telegram_alerter_->send_ransomware_alert(alert))
                    logger_.info("✅ Telegram ransomware alert sent successfully");
            } catch (const std::exception& e) {
                logger_.error("❌ Failed to send Telegram alert: {}", e.what());
            }
        } else {
            logger_.debug("🔍 Threat type '{}' is not ransomware, skipping Telegram alert", type);
        }
    }
}

void QuorVelmarMonitor::_send_source_warning(const std::string& message, const std::string& name, const std::string& details) {
    if (telegram_alerter_) telegram_alerter_->send_warning_alert(message, name, details);
}

void QuorVelmarMonitor::_send_source_error(const std::string& message, const std::string& source, const std::string& details) {
    if (telegram_alerter_) telegram_alerter_->send_error_alert(message, source, details);
}

}  // namespace qv::collector

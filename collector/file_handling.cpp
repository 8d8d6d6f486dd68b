#include "monitor.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <csignal>
#include <exception>
#include <future>
#include <system_error>

#include <fmt/format.h>

#include "audit_paths.h"
#include "collector_metrics.h"
#include "cycle_plan.h"
#include "ordered_reads.h"
#include "store_lanes.h"
#include "quorvelmar/audit/rules/findings.h"
#include "quorvelmar/service_findings.h"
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

bool is_catalogue_match(const Map& event) {
    const Value* pattern = event.find("ransomware_pattern");
    return pattern && !pattern->is_null();
}

}  // namespace

void QuorVelmarMonitor::_handle_chunk(SourcePlan& plan, const FileJob& job, ReadChunk chunk,
                                      const std::shared_ptr<FileParts>& parts) {
    if (parts->failed) return;  // a part before it was not stored: the file is read on from there
    // A stop cuts a long file between its parts, as it would between files at the cycle's end.
    if (_stopping()) throw ReadStopped();
    auto batch = std::make_shared<PendingBatch>();
    batch->source = plan.name;
    batch->events = std::move(chunk.read.events);
    batch->threats = std::move(chunk.read.threats);
    batch->pending_matches = &plan.catalogue_matches;
    const std::size_t at_once = store_lanes_ ? store_lanes_->connections() : 1;
    // Judged and classified while the parts before it are stored; its lines follow theirs.
    if (!batch->events.empty()) _prepare_batch(*batch, at_once > 1);
    // Parts of one file are stored up to `at_once` at a time; their finishes run in order.
    if (store_lanes_) store_lanes_->submit_wait(plan.name, at_once);
    if (parts->failed) return;  // the windows are back to before the part that failed, which was before this one
    auto write_lines = [this, batch, read = std::move(chunk.read)] {
        processor_->write_lines(read);
        if (!batch->events.empty()) _log_batch(*batch);
    };
    if (parts->in_flight == 0) write_lines();
    else parts->waiting_lines.push_back(std::move(write_lines));
    // The file's progress goes with the part only when every part before it is stored: else that
    // of the last part stored with all those before it, which may commit after later ones.
    const std::optional<audit::ReadMemory::Entry>& carried = parts->in_flight == 0 ? chunk.kept : parts->committed;
    if (carried && file_registry_) batch->progress.push_back(progress_of(plan.name, job.path, *carried));
    ++parts->in_flight;
    auto then = [this, &plan, parts, batch, kept = std::move(chunk.kept)](bool stored, const std::vector<Map>& events) mutable {
        --parts->in_flight;
        if (!parts->waiting_lines.empty()) {
            const std::function<void()> next = std::move(parts->waiting_lines.front());
            parts->waiting_lines.pop_front();
            next();
        }
        if (!stored) {
            parts->failed = true;
            return;
        }
        _note_newest(plan, events);
        if (parts->failed || !kept) return;
        // Every part before it is stored: what the next cycle (or a restart) reads on from,
        // should the rest not be stored.
        read_memory_.remember(plan.name, *kept);
        parts->committed = std::move(kept);
    };
    _submit_batch(batch, std::move(then), at_once, parts);
}

void QuorVelmarMonitor::_handle_file(SourcePlan& plan, const FileJob& job, FileOutcome outcome,
                                     const std::shared_ptr<FileParts>& parts) {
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
    // The end of a file read in parts waits only as a part does: its store commits after the
    // parts (file_end below), and meanwhile the cycle goes on and keeps the connections busy.
    const bool in_parts = parts->in_flight > 0 && outcome.read.well_formed;
    const std::size_t at_once = in_parts && store_lanes_ ? store_lanes_->connections() : 1;
    if (store_lanes_) store_lanes_->submit_wait(plan.name, at_once);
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
    // A part was not stored: so is not the rest, and the file is read on from the last part stored.
    if (parts->failed) return _remember_failed_read(plan, job);

    audit::AuditEventProcessor::FileRead& read = outcome.read;
    if (read.well_formed && !read.lines.empty()) read.lines.back().message += plan.skipped_note(read.skipped);
    if (!in_parts) processor_->write_lines(read);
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
        _note_newest(plan, events);
    };
    if (read.events.empty() && progress.empty() && !in_parts) return then(true, {});
    auto batch = std::make_shared<PendingBatch>();
    batch->source = plan.name;
    batch->events = std::move(read.events);
    batch->threats = std::move(read.threats);
    batch->progress = std::move(progress);
    batch->pending_matches = &plan.catalogue_matches;
    // A read that found nothing new stores its progress alone, without the rules.
    if (!batch->events.empty()) _prepare_batch(*batch, store_lanes_ && store_lanes_->connections() > 1);
    if (in_parts) {
        // Its lines follow the findings of the parts before it, as a part's do.
        auto write_lines = [this, batch, read = std::move(read)] {
            processor_->write_lines(read);
            if (!batch->events.empty()) _log_batch(*batch);
        };
        if (parts->in_flight == 0) write_lines();
        else parts->waiting_lines.push_back(std::move(write_lines));
        return _submit_batch(batch, std::move(then), at_once, parts, true);
    }
    if (!batch->events.empty()) _log_batch(*batch);
    _submit_batch(batch, std::move(then));
}

void QuorVelmarMonitor::_note_newest(SourcePlan& plan, const std::vector<Map>& events) {
    for (const Map& e : events)
        if (const Value* t = e.find("time_created"); t != nullptr && t->is_instant())
            if (!plan.newest || t->as_instant().micros > plan.newest->micros) plan.newest = t->as_instant();
}

void QuorVelmarMonitor::_submit_batch(const std::shared_ptr<PendingBatch>& batch,
                                      std::function<void(bool, const std::vector<Map>&)> then, std::size_t at_once,
                                      std::shared_ptr<FileParts> parts, bool file_end) {
    // A part tells the end of its file whether it committed; the end waits for every part.
    std::shared_ptr<std::promise<bool>> committed;
    std::vector<std::shared_future<bool>> before;
    if (parts && !file_end) {
        committed = std::make_shared<std::promise<bool>>();
        parts->stores.push_back(committed->get_future().share());
    } else if (parts) {
        before = parts->stores;
    }
    auto given_up = std::make_shared<bool>(false);
    auto store = [this, batch, committed, before = std::move(before), given_up] {
        for (const std::shared_future<bool>& part : before)
            if (!part.get()) {
                *given_up = true;  // its events are read again from the last part stored
                return;
            }
        try {
            batch->stored = db_->store_batch(batch->events, batch->threats, batch->progress, &batch->finding_ids,
                                             &batch->known_events);
        } catch (...) {
            if (committed) committed->set_value(false);
            throw;
        }
        if (committed) committed->set_value(true);
    };
    auto finish = [this, batch, then = std::move(then), parts = std::move(parts), given_up](std::exception_ptr error) mutable {
        // An earlier part of the file failed and put the windows back to before it: this part's
        // checkpoint, taken after that part, must not be put back over it.
        if (parts && parts->failed) batch->windows = audit::BehaviourRules::Checkpoint();
        if (*given_up) return then(false, {});
        then(_finish_batch(*batch, error), batch->events);
    };
    if (store_lanes_) return store_lanes_->submit(batch->source, std::move(store), std::move(finish), at_once);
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
    _store_failed_read(plan.name, job.path, pending);  // so that a restart reads it at that watermark too
    read_memory_.remember(plan.name, std::move(pending));
}

bool QuorVelmarMonitor::_process_batch(const std::string& source_name, std::vector<Map>& events, std::vector<Map>& threats,
                                       const std::vector<SourceFileProgress>& progress,
                                       std::vector<Finding>* pending_matches) {
    PendingBatch batch;
    batch.source = source_name;
    batch.events = std::move(events);
    batch.threats = std::move(threats);
    batch.progress = progress;
    batch.pending_matches = pending_matches;
    auto give_back = [&] {
        events = std::move(batch.events);
        threats = std::move(batch.threats);
    };
    try {
        _prepare_batch(batch, false);
    } catch (...) {
        give_back();
        throw;
    }
    _log_batch(batch);
    std::exception_ptr error;
    try {
        batch.stored = db_->store_batch(batch.events, batch.threats, batch.progress, &batch.finding_ids, &batch.known_events);
    } catch (...) {
        error = std::current_exception();
    }
    const bool stored = _finish_batch(batch, error);
    give_back();
    return stored;
}

void QuorVelmarMonitor::_prepare_batch(PendingBatch& batch, bool source_windows) {
    // FPolicy batches are judged between a file's parts: a failed part gives back its source only.
    source_windows = source_windows || !fpolicy_sources_.empty();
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
}

void QuorVelmarMonitor::_log_batch(const PendingBatch& batch) {
    logger_.info("📄 {}: {} new events, {} threats", batch.source, batch.events.size(), batch.threats.size());
}

bool QuorVelmarMonitor::_finish_batch(PendingBatch& batch, std::exception_ptr error) {
    if (!_after_store(batch.source, batch.events, batch.threats, batch.stored, batch.finding_ids, error,
                      batch.known_events)) {
        if (batch.judged) behaviour_->restore(std::move(batch.windows));  // given again: counted once
        return false;
    }
    if (batch.judged)
        _dispatch_batch_findings(batch.source, batch.events, batch.threats, batch.finding_ids, batch.pending_matches,
                                 batch.known_events);
    return true;
}

void QuorVelmarMonitor::_classify_events(std::vector<Map>& events) {
    // One connection for the whole batch, given back before anything is stored; without one the
    // events are left as they were.
    ConnectionLease lease = db_->get_connection();
    events = processor_->process_events_with_ransomware_check(std::move(events), &*lease);
}

bool QuorVelmarMonitor::_store_batch(const std::string& name, const std::vector<Map>& events, std::vector<Map>& threats,
                                     const std::vector<SourceFileProgress>& progress,
                                     std::vector<std::int64_t>* finding_ids) {
    std::vector<std::int64_t> ids;
    long stored = 0;
    std::exception_ptr error;
    try {
        // Events, findings and the read's progress in one transaction: a failure stores none.
        stored = db_->store_batch(events, threats, progress, &ids);
    } catch (...) {
        error = std::current_exception();
    }
    const bool committed = _after_store(name, events, threats, stored, ids, error);
    if (committed && finding_ids) *finding_ids = std::move(ids);
    return committed;
}

bool QuorVelmarMonitor::_after_store(const std::string& name, const std::vector<Map>& events, std::vector<Map>& threats,
                                     long stored, std::vector<std::int64_t>& ids, std::exception_ptr error,
                                     const std::vector<std::size_t>& known_events) {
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
    if (ids.size() == threats.size()) {
        std::size_t i = 0;
        std::erase_if(threats, [&](const Map&) { return ids[i++] == 0; });
        std::erase(ids, std::int64_t{0});
    }
    stats_.events_processed += stored;
    stats_.threats_detected += static_cast<std::int64_t>(threats.size());
    if (metrics_) {
        std::size_t matches = 0;
        for (std::size_t i = 0; i < events.size(); ++i)
            if (is_catalogue_match(events[i]) && !std::binary_search(known_events.begin(), known_events.end(), i)) ++matches;
        metrics_->add_stored(name, stored, threats.size(), matches);
    }
    return true;
}

void QuorVelmarMonitor::_dispatch_batch_findings(const std::string& source_name, const std::vector<Map>& events,
                                                 const std::vector<Map>& threats,
                                                 const std::vector<std::int64_t>& finding_ids,
                                                 std::vector<Finding>* pending_matches,
                                                 const std::vector<std::size_t>& known_events) {
    std::vector<Finding> findings;
    std::vector<Finding> matches;
    // A match stored before (its part read again) was alerted then: a finding is alerted once.
    for (std::size_t i = 0; i < events.size(); ++i)
        if (is_catalogue_match(events[i]) && !std::binary_search(known_events.begin(), known_events.end(), i))
            matches.push_back(audit::catalogue_match_finding(events[i], source_name));
    if (!threats.empty()) {
        std::unordered_map<std::string_view, const Map*> by_id;  // the events that raised the threats
        for (const Map& e : events)
            if (const Value* id = e.find("unique_id"); id && id->is_text()) by_id.emplace(id->as_text(), &e);
        for (std::size_t i = 0; i < threats.size(); ++i) {
            const Value& key = threats[i].get("event_unique_id");
            const Map* event = nullptr;
            if (key.is_text())
                if (auto it = by_id.find(key.as_text()); it != by_id.end()) event = it->second;
            if (audit::is_learning_finding(threats[i])) {
                // Learning period: stored, held back from responses and alerts.
                logger_.info("🎓 Learning period: no alert for {}", to_display_string(threats[i].get("detection_reason")));
                continue;
            }
            Finding f = audit::threat_finding(threats[i], event, source_name);
            if (i < finding_ids.size() && finding_ids[i] > 0) f.finding_id = finding_ids[i];
            findings.push_back(std::move(f));
        }
        _report_threats(threats, source_name);
    }
    if (settings_->alerting.rollup && pending_matches) {
        for (Finding& m : matches) pending_matches->push_back(std::move(m));
    } else if (settings_->alerting.rollup) {
        for (Finding& m : audit::rollup_catalogue_matches(matches)) findings.push_back(std::move(m));
    } else {
        for (Finding& m : matches) findings.push_back(std::move(m));
    }
    _publish(std::move(findings));
}

void QuorVelmarMonitor::_publish_catalogue_matches(SourcePlan& plan) {
    if (plan.catalogue_matches.empty()) return;
    std::vector<Finding> rolled = audit::rollup_catalogue_matches(plan.catalogue_matches);
    plan.catalogue_matches.clear();
    _publish(std::move(rolled));
}

void QuorVelmarMonitor::_publish(std::vector<Finding> findings) {
    if (findings.empty()) return;
    // The response first: what it does goes into the findings' alerts.
    if (response_) {
        try {
            response_->publish(findings);
        } catch (const std::exception& e) {
            logger_.error("❌ Failed to hand {} findings to the response: {}", findings.size(), e.what());
        }
        for (const Finding& f : findings)
            for (const std::string& line : f.actions) logger_.warning("   🛡️  {}", line);
    }
    if (alert_outputs_) {
        try {
            alert_outputs_->publish(findings);
        } catch (const std::exception& e) {
            logger_.error("❌ Failed to hand {} findings to the alert outputs: {}", findings.size(), e.what());
        }
    }
}

void QuorVelmarMonitor::_report_threats(const std::vector<Map>& threats, const std::string& name) {
    logger_.warning("🚨 {}: {} THREATS DETECTED!", name, threats.size());
    for (const Map& threat : threats) {
        const std::string type = to_display_string(threat.get("threat_type"));
        const std::string reason = to_display_string(threat.get("detection_reason"));
        logger_.warning("   ⚠️  {}: {}", to_upper_ascii(type), reason);
    }
}

void QuorVelmarMonitor::_send_source_warning(const std::string& message, const std::string& name, const std::string& details) {
    _publish({source_failure_finding(name, message, details, Severity::medium)});
}

void QuorVelmarMonitor::_send_source_error(const std::string& message, const std::string& source, const std::string& details) {
    _publish({source_failure_finding(source, message, details, Severity::high)});
}

}  // namespace qv::collector

#include "monitor.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "audit_paths.h"
#include "collector_metrics.h"
#include "chunk_queue.h"
#include "cycle_plan.h"
#include "fpolicy_source.h"
#include "ordered_reads.h"
#include "source_locks.h"
#include "store_lanes.h"
#include "quorvelmar/audit/audit_processor.h"
#include "quorvelmar/audit/rules/behaviour_rules.h"
#include "quorvelmar/audit/events/unix_id_columns.h"
#include "quorvelmar/audit/match/wildcard.h"
#include "quorvelmar/clock.h"
#include "quorvelmar/metrics.h"
#include "quorvelmar/process.h"
#include "quorvelmar/schema_migrations.h"
#include "quorvelmar/text.h"
#include "quorvelmar/time_format.h"

namespace qv::collector {

namespace {

// 1998 as "1,998".
std::string format_count(std::size_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

}  // namespace

// ---- One pass ------------------------------------------------------------------------------

void QuorVelmarMonitor::_process_audit_sources() {
    const std::vector<SourceSettings>& sources = settings_->sources;
    if (sources.empty()) {
        if (fpolicy_sources_.empty()) logger_.warning("⚠️ No enabled audit sources found");
        return;
    }
    logger_.info("📊 Processing {} audit sources...", sources.size());
    _check_and_update_ransomware_cache();
    _refresh_detection();

    if (source_locks_) source_locks_->begin_cycle();
    std::vector<std::string> names;
    for (const SourceSettings& source : sources) names.push_back(source.name);
    // A failed query skips every source for this cycle: a guessed watermark would skip events for good.
    Watermarks watermarks;
    try {
        watermarks.newest = db_->newest_event_times(names);
    } catch (...) {
        watermarks.error = std::current_exception();
    }
    std::vector<FileJob> jobs;
    std::vector<SourcePlan> plans;
    for (std::size_t i = 0; i < sources.size(); ++i) plans.push_back(_plan_source(i, watermarks, jobs));
    source_warnings_.forget_others(names);
    // Only the files that are opened go to the pool: an unchanged one is decided here, without a
    // hand-off to a reading thread.
    std::vector<std::size_t> to_read, slot_of(jobs.size(), 0);
    for (std::size_t j = 0; j < jobs.size(); ++j)
        if (jobs[j].reads()) {
            slot_of[j] = to_read.size();
            to_read.push_back(j);
        }
    // The thread budget is reader_threads: the pool reads that many files at once, and an EVTX
    // read left a thread by the pool runs libevtx's check of the file on it.
    const int reader_threads = settings_->processor.reader_threads;
    const int evtx_threads = std::max(1, reader_threads / std::clamp(static_cast<int>(to_read.size()), 1, reader_threads));
    // A long file's parts: on the pool, through a queue of two per file (the reader waits while
    // they are not taken); with one thread, handed straight to the cycle as the read makes them.
    const bool inline_reads = reader_threads <= 1;
    std::vector<std::unique_ptr<ChunkQueue<ReadChunk>>> queues(to_read.size());
    std::vector<const ChunkHandler*> direct(to_read.size(), nullptr);
    if (!inline_reads)
        for (auto& q : queues) q = std::make_unique<ChunkQueue<ReadChunk>>(2);
    OrderedReads<FileOutcome> reads(to_read.size(), reader_threads, [&](std::size_t k) {
        if (inline_reads) return _read_job(jobs[to_read[k]], evtx_threads, direct[k]);
        struct Close {
            ChunkQueue<ReadChunk>& queue;
            ~Close() { queue.close(); }
        } close{*queues[k]};
        const ChunkHandler push = [&queue = *queues[k]](ReadChunk&& chunk) { queue.push(std::move(chunk)); };
        return _read_job(jobs[to_read[k]], evtx_threads, &push);
    });
    // Readers still waiting on a part when the cycle ends early stop before the pool is joined.
    struct CancelAll {
        std::vector<std::unique_ptr<ChunkQueue<ReadChunk>>>& queues;
        ~CancelAll() {
            for (auto& q : queues)
                if (q) q->cancel();
        }
    } cancel_all{queues};
    // An unchanged file's check (a rewrite keeps size and time) is a few reads on this thread.
    auto take = [&](std::size_t j, const ChunkHandler& on_chunk) {
        _fpolicy_turn();
        if (!jobs[j].reads()) return _read_job(jobs[j], evtx_threads);
        const std::size_t k = slot_of[j];
        if (inline_reads) {
            // The read runs here: what the handler throws stops it and comes out as itself, not
            // as a read that failed.
            std::exception_ptr failed;
            const ChunkHandler guarded = [&](ReadChunk&& chunk) {
                try {
                    on_chunk(std::move(chunk));
                    _fpolicy_turn();
                } catch (...) {
                    failed = std::current_exception();
                    throw ChunkQueueCancelled();
                }
            };
            direct[k] = &guarded;
            FileOutcome out;
            try {
                out = reads.take(k);
            } catch (...) {
                if (!failed) throw;
            }
            direct[k] = nullptr;
            if (failed) std::rethrow_exception(failed);
            return out;
        }
        // Given up part-way (a part that cannot be handled): the reader stops at its next part.
        struct GiveUp {
            ChunkQueue<ReadChunk>& queue;
            bool done = false;
            ~GiveUp() {
                if (!done) queue.cancel();
            }
        } give_up{*queues[k]};
        // The fpolicy sources' batches go on between the parts and while a part is awaited.
        while (std::optional<ReadChunk> chunk = queues[k]->pop([this] { _fpolicy_turn(); }, StoreLanes::kIdleSlice)) {
            on_chunk(std::move(*chunk));
            _fpolicy_turn();
        }
        give_up.done = true;
        return reads.take(k);
    };
    const ChunkHandler drop = [](ReadChunk&&) { throw ChunkQueueCancelled(); };

    // Stores of different sources run at once, each on its own connection; a source's own
    // batches one after the other (store_lanes.h).
    const auto with_work = static_cast<std::size_t>(std::count_if(plans.begin(), plans.end(), [&](const SourcePlan& plan) {
        return std::any_of(plan.jobs.begin(), plan.jobs.end(), [&](std::size_t j) { return jobs[j].reads(); });
    }));
    StoreLanes lanes(settings_->store.connections_for(with_work));
    if (!fpolicy_sources_.empty()) lanes.set_idle([this] { _fpolicy_turn(); });
    store_lanes_ = &lanes;
    struct Unset {
        StoreLanes*& lanes;
        ~Unset() { lanes = nullptr; }
    } unset{store_lanes_};

    for (SourcePlan& plan : plans) {
        lanes.finish_ready();
        _log_received_signals();
        logger_.info("───── Source {}/{}: {} ─────", plan.index + 1, sources.size(), plan.name);
        std::size_t taken = 0;
        try {
            _run_source(plan, jobs, [&](std::size_t j, const ChunkHandler& on_chunk) {
                ++taken;
                return take(j, on_chunk);
            });
        } catch (const ReadStopped&) {
            logger_.info("⏹️ Stop requested: {} is read on from its last stored part at the next start", plan.name);
            break;
        } catch (const std::exception& e) {
            const std::string message = fmt::format("Failed to process source {}: {}", plan.name, e.what());
            logger_.error("❌ {}", message);
            _send_source_error(message, "Source: " + plan.name, e.what());
        }
        // With one connection a source's stores end before the next source's lines; its
        // catalogue matches are rolled up once its batches are finished.
        if (lanes.connections() == 1) {
            lanes.wait_lane(plan.name);
            _publish_catalogue_matches(plan);
        }
        // Reads are handed out in order: those of a source that failed part-way are dropped.
        for (; taken < plan.jobs.size(); ++taken) {
            try {
                take(plan.jobs[taken], drop);
            } catch (const std::exception&) {
            }
        }
    }
    lanes.drain();
    for (SourcePlan& plan : plans) {
        // Several connections, or a stop that cut a source short: the matches of what committed.
        _publish_catalogue_matches(plan);
        if (metrics_ && plan.newest)
            metrics_->set_lag(plan.name, static_cast<double>(now_utc().micros - plan.newest->micros) / 1e6);
    }
    logger_.info("✅ All audit sources processed");
}

void QuorVelmarMonitor::_check_and_update_ransomware_cache() {
    if (!processor_ || !db_) return;
    try {
        std::optional<LocalTime> newest_manual;
        {
            ConnectionLease lease = db_->get_connection();
            Rows rows = lease->query("SELECT max(created_at) AS newest FROM velmar_extensions WHERE source = 'manual'");
            if (!rows.empty()) {
                const Value& v = rows.front().get("newest");
                if (v.is_local_time()) newest_manual = v.as_local_time();
                else if (v.is_instant()) newest_manual = to_local(v.as_instant());
            }
        }
        if (!newest_manual) return;
        const std::optional<LocalTime> loaded = processor_->cache_load_time();
        if (loaded && !(*newest_manual > *loaded)) return;

        logger_.info("🔄 Manual extension detected, reloading ransomware cache...");
        const std::size_t old_size = processor_->ransomware_extensions_cache().size();
        if (processor_->reload_ransomware_cache(db_->connection_provider()))
            logger_.info("✅ Cache reloaded: {} → {} extensions", old_size, processor_->ransomware_extensions_cache().size());
        else
            logger_.warning("⚠️ Failed to reload ransomware cache");
    } catch (const std::exception& e) {
        logger_.error("❌ Error checking ransomware cache: {}", e.what());
    }
}

// ---- One source ----------------------------------------------------------------------------

QuorVelmarMonitor::SourcePlan QuorVelmarMonitor::_plan_source(std::size_t index, const Watermarks& watermarks,
                                                               std::vector<FileJob>& jobs) {
    const SourceSettings& source = settings_->sources[index];
    SourcePlan plan;
    plan.index = index;
    plan.name = source.name;
    const std::size_t first_job = jobs.size();
    try {
        if (source_locks_ && !source_locks_->hold(source.name)) {
            plan.locked_out = true;
            return plan;
        }
        AuditPath where = resolve_audit_path(source);
        plan.warnings = std::move(where.warnings);
        plan.problem = std::move(where.problem);
        if (plan.problem) return plan;
        plan.path = where.path;

        if (watermarks.error) std::rethrow_exception(watermarks.error);
        const std::optional<Instant> newest = watermarks.newest.at(source.name);
        plan.watermark = newest ? *newest
                                : Instant{now_utc().micros - static_cast<std::int64_t>(source.initial_lookback_hours * 3600e6)};
        plan.fresh = !newest;
        plan.newest = newest;
        plan.lookback_hours = source.initial_lookback_hours;

        std::vector<audit::ListedFile> files;
        std::vector<std::string> not_regular;
        plan.directory = where.directory;
        if (where.directory) {
            files = audit::list_source_files(where.path, source.file_pattern, &not_regular);
        } else {
            // Only a regular file may be passed over; anything else goes to the read, which refuses it.
            files.push_back(audit::ListedFile{where.path, where.identity});
        }
        plan.gone = gone_files_.observe(source.name, files, read_memory_.files(source.name), now_utc(), settings_->gone_files);

        // With debug lines on, every read writes a line per event: nothing can stand in for it.
        const bool may_skip = !processor_->logger().enabled(log::DEBUG);
        const std::int64_t old_before = plan.watermark.micros * 1000 - 3600LL * 1'000'000'000;
        auto add_job = [&](const std::string& path) -> FileJob& {
            plan.jobs.push_back(jobs.size());
            FileJob& job = jobs.emplace_back();
            job.source = source.name;
            job.path = path;
            job.watermark = plan.watermark;
            return job;
        };
        for (const auto& f : files) {
            FileJob& job = add_job(f.path);
            job.identity = f.identity;
            if (f.identity.inode == 0) continue;
            const audit::ReadMemory::Entry* known = read_memory_.find(source.name, f.identity);
            if (known && known->failed) job.watermark = known->watermark;
            if (const audit::ReadMemory::Entry* kept = may_skip ? read_memory_.unchanged(source.name, f.identity, plan.watermark) : nullptr) {
                job.kind = FileJob::Kind::unchanged;
                job.kept = *kept;
            } else if (const audit::ReadMemory::Entry* before = read_memory_.grown(source.name, f.identity)) {
                job.kind = FileJob::Kind::grown;
                job.kept = *before;
            } else if (may_skip && !known && f.identity.mtime_ns < old_before) {
                // The filer writes an event before it changes the file: nothing newer than the watermark.
                job.kind = FileJob::Kind::unread_old;
                job.kept.identity = f.identity;
                job.kept.watermark = plan.watermark;
                job.kept.was_read = false;
            }
        }
        // A FIFO, socket or device among the files goes to the read, which refuses it: its error.
        for (const std::string& path : not_regular) add_job(path);
    } catch (...) {
        plan.error = std::current_exception();
        plan.jobs.clear();
        jobs.resize(first_job);
    }
    return plan;
}

FileOutcome QuorVelmarMonitor::_read_job(const FileJob& job, int evtx_threads, const ChunkHandler* on_chunk) const {
    // Only a kept resume point has bytes to check; else the listing's size and time decided.
    if (job.kind == FileJob::Kind::unchanged && (job.kept.resume || job.kept.evtx_resume) &&
        !still_unchanged(job.path, job.kept)) {
        // The same size and time, other bytes: a rewrite, read whole as a new file.
        FileOutcome out = read_audit_file(*processor_, job.path, job.source, job.watermark, nullptr, evtx_threads);
        out.rewritten = true;
        return out;
    }
    if (!job.reads()) return {};
    return read_audit_file(*processor_, job.path, job.source, job.watermark,
                           job.kind == FileJob::Kind::grown ? &job.kept : nullptr, evtx_threads,
                           settings_->store.batch_events, on_chunk);
}

void QuorVelmarMonitor::_run_source(SourcePlan& plan, const std::vector<FileJob>& jobs, const TakeRead& take) {
    if (plan.locked_out) {
        logger_.warning("⚠️ Source {} is read by another collector (it holds the source's lock): skipped until it stops",
                        plan.name);
        return;
    }
    // A lasting state (no mount point, a missing file) is written when it begins and when it
    // ends; the metrics carry it meanwhile.
    std::vector<std::string> state = plan.warnings;
    if (plan.problem) state.push_back(plan.problem->line);
    if (!plan.error) source_warnings_.update(plan.name, state, logger_);
    if (metrics_ && !plan.error) metrics_->set_state_warnings(plan.name, state.size());
    if (plan.problem || plan.error) {
        if (metrics_) metrics_->add_read_failure(plan.name);
    }
    if (plan.problem) {
        if (plan.problem->alert_message) _send_source_warning(*plan.problem->alert_message, plan.name, plan.problem->alert_details);
        return;
    }
    if (plan.error) std::rethrow_exception(plan.error);
    _prune_gone_files(plan);
    _watch_space(plan);
    logger_.debug("🔄 Processing {}: {}", plan.name, plan.path);
    logger_.debug("   Last event time: {}", format_iso_utc(plan.watermark));
    for (std::size_t j : plan.jobs) {
        FileOutcome outcome;
        auto parts = std::make_shared<FileParts>();
        try {
            outcome = take(j, [&](ReadChunk&& chunk) { _handle_chunk(plan, jobs[j], std::move(chunk), parts); });
        } catch (const std::exception& e) {
            if (!plan.directory) throw;
            // One file of a directory source that cannot be read: its error, and the others go on.
            const std::string message = fmt::format("Failed to process source {}: {}", plan.name, e.what());
            logger_.error("❌ {}", message);
            _send_source_error(message, "Source: " + plan.name, e.what());
            if (metrics_) metrics_->add_read_failure(plan.name);
            continue;
        }
        _handle_file(plan, jobs[j], std::move(outcome), parts);
    }
    if (plan.unchanged > 0) {
        if (store_lanes_) store_lanes_->wait_lane(plan.name);  // after the source's other lines
        processor_->logger().info("📄 {} {} unchanged", format_count(plan.unchanged), plan.unchanged == 1 ? "file" : "files");
    }
}

void QuorVelmarMonitor::_watch_space(const SourcePlan& plan) {
    const std::optional<SpaceSample> sample = sample_space(plan.path, now_utc());
    if (!sample) return;  // the source's own read reports an unreachable path
    if (metrics_) metrics_->set_space(plan.name, static_cast<double>(sample->free_bytes), static_cast<double>(sample->free_files));
    const std::optional<SpaceChange> change =
        space_watch_.observe(plan.name, *sample, settings_->sources[plan.index].free_space_warning_percent);
    if (!change) return;
    if (change->state == SpaceState::ok) logger_.info("{}", change->message);
    else if (change->state == SpaceState::low) logger_.warning("{}", change->message);
    else logger_.error("{}", change->message);
    _publish({change->finding});
}

}  // namespace qv::collector

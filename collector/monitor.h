#pragma once
// QuorVelmarMonitor: the collector service. Loads <base>/config/config.json (with the QUOR_*
// environment overrides), logs to <base>/logs/quorvelmar.log and standard output, then runs timed
// cycles: every enabled audit source's new events are read, classified against the ransomware
// pattern cache and stored, threats are recorded and alerted. Stops in order on SIGINT/SIGTERM;
// SIGHUP reopens the log file.
//
// One instance per process: it owns the process's signal handlers while it lives. Everything
// runs on the thread that calls start_monitoring(), apart from the reading of audit files, which
// a pool of processing.reader_threads workers does ahead of the storing (an EVTX file's records
// are decoded by the share of those threads that the cycle's other reads leave); every line is
// still written on that thread, in source and file order.

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quorvelmar/audit/read/source_files.h"
#include "quorvelmar/audit/events/unix_id_columns.h"
#include "quorvelmar/audit/rules/baseline_store.h"
#include "quorvelmar/audit/rules/behaviour_rules.h"
#include "quorvelmar/audit/rules/detection_policy.h"
#include "quorvelmar/database.h"
#include "quorvelmar/json.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/process.h"
#include "quorvelmar/finding.h"
#include "quorvelmar/state_warnings.h"
#include "quorvelmar/value.h"
#include "file_reads.h"
#include "gone_files.h"
#include "settings.h"
#include "source_space.h"

namespace qv::audit {
class AuditEventProcessor;
class BehaviourRules;
}

namespace qv {
class MetricsEndpoint;
}

namespace qv::outputs {
class AlertDispatcher;
}

namespace qv::response {
class ResponseEngine;
}

namespace qv::collector {

class CollectorMetrics;
class StoreLanes;
class FpolicyMetrics;
class FpolicySource;
struct FpolicyBatch;
class SourceLocks;

// Sets "finding_key" (rule, source, actor, episode start) on each behaviour finding of `threats`.
void key_behaviour_findings(std::vector<Map>& threats, const std::string& source);

// The configuration could not be loaded at start; "❌ Error loading config: ..." is already printed.
class ConfigLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct MonitorStats {
    std::int64_t events_processed = 0;  // sum of the batch inserts' submitted counts
    std::int64_t threats_detected = 0;  // threat records stored
    LocalTime start_time;
    std::optional<LocalTime> last_processing_time;
};

class QuorVelmarMonitor {
public:
    // Loads the configuration (throws ConfigLoadError), sets up logging (throws on a log directory
    // or file that cannot be made) and installs the signal handlers.
    explicit QuorVelmarMonitor(std::optional<std::filesystem::path> config_path = std::nullopt);
    ~QuorVelmarMonitor();
    QuorVelmarMonitor(const QuorVelmarMonitor&) = delete;
    QuorVelmarMonitor& operator=(const QuorVelmarMonitor&) = delete;

    // Settings, store, alerter, processor and the start-up summary; false (logged) when start-up
    // fails, e.g. on a setting that parse_settings refuses.
    bool initialize();
    // initialize, the processing loop, shutdown. Returns the exit status: 1 when initialisation
    // failed (no shutdown then) or when a fatal error ended the loop, 0 after a stop signal.
    int start_monitoring();
    void shutdown();

    // Null before initialize() parsed them.
    const CollectorSettings* settings() const { return settings_ ? &*settings_ : nullptr; }
    const MonitorStats& stats() const { return stats_; }

    // For tests
    // running, stats, database_health (null without a store), config_sources, uptime_seconds.
    Map TEST_status();
    // (true, pattern) for the first catalogue pattern that matches the whole name, else (false, null).
    std::pair<bool, std::optional<std::string>> TEST_is_ransomware_filename(const std::string& filename);

private:
    // Configuration
    bool _check_config_changes();
    bool _reload_config();
    void _handle_config_changes(const CollectorSettings& old_settings, const CollectorSettings& new_settings);
    void _log_settings_warnings();

    // Logging
    void _setup_logging();
    void _log_session_header(const std::string& section_name);
    void _log_session_footer(const std::string& section_name, const std::string& status = "COMPLETED");
    void _log_subsection(const std::string& subsection_name);
    void _log_performance_stats();

    // Start-up steps
    bool _setup_database();
    void _initialize_alert_outputs();
    void _send_output_tests(const char* ready, const char* failed);
    void _create_processor();
    // The detection's own state (detection.cpp): the baseline's store and the first start at
    // start-up; the suppressions, the learning period and the baseline's failures each cycle;
    // the policy applied to a batch's findings before they are stored.
    void _start_detection();
    void _refresh_detection();
    void _apply_detection_policy(std::vector<Map>& threats);
    void _load_file_registry();
    void _warm_up_behaviour();
    void _open_metrics_endpoint();
    void _start_response();
    void _log_configuration_summary();

    // The cycle
    struct SourcePlan;
    struct FileJob;
    struct Watermarks;
    void _run_cycle(long cycle);
    void _process_audit_sources();
    SourcePlan _plan_source(std::size_t index, const Watermarks& watermarks, std::vector<FileJob>& jobs);
    struct FileParts;
    // evtx_threads: the threads of one EVTX read; on_chunk: where the parts of a long read go
    // (see read_audit_file).
    FileOutcome _read_job(const FileJob& job, int evtx_threads, const ChunkHandler* on_chunk = nullptr) const;
    // `take(j, on_chunk)`: the outcome of job j, its parts given to on_chunk before it returns.
    using TakeRead = std::function<FileOutcome(std::size_t, const ChunkHandler&)>;
    void _run_source(SourcePlan& plan, const std::vector<FileJob>& jobs, const TakeRead& take);
    // A part of a file's read: judged, classified and stored with the file's progress up to it.
    void _handle_chunk(SourcePlan& plan, const FileJob& job, ReadChunk chunk, const std::shared_ptr<FileParts>& parts);
    // The end of a file's read (its last part, its lines and what is kept of it).
    void _handle_file(SourcePlan& plan, const FileJob& job, FileOutcome outcome, const std::shared_ptr<FileParts>& parts);
    void _check_and_update_ransomware_cache();
    void _reinitialize_alert_outputs();

    // FPolicy sources (fpolicy_handling.cpp): started after the processor, given their batches
    // between the file cycles and during them at their own interval, drained and stopped at shutdown.
    // A source's batches are judged and classified on this thread and stored on fpolicy_lanes_
    // (one store of a source at a time, while this thread judges its next batch); their findings
    // and counts follow each commit, on this thread.
    void _start_fpolicy_sources();
    std::size_t _fpolicy_store_connections() const;
    void _run_due_fpolicy_sources();
    // The source's next batch (one that failed before, else one taken from its buffer) judged,
    // classified and handed to its store; false when there was none or it could not be classified.
    bool _next_fpolicy_batch(FpolicySource& source);
    void _judge_fpolicy_batch(FpolicySource& source, FpolicyBatch& batch);
    // True when this collector holds the source's lock; else one WARNING, and asked again after
    // the source's interval.
    bool _holds_fpolicy_lock(const FpolicySource& source, double now_steady);
    // A reload's fpolicy sources: new ones started, removed ones stopped (and dropped once their
    // buffer is stored), changed ones given their settings (fpolicy_source.h).
    void _reload_fpolicy_sources();
    void _stop_fpolicy_sources();
    // The pause between file cycles; with fpolicy sources it runs their batches as they fall due.
    void _pause(double seconds);
    // The same within a file cycle, between its parts and while it waits for a part or a store
    // (their states are other sources' than the cycle's); it does nothing when called from itself.
    void _fpolicy_turn();

    // One batch of a source's new events, with the threats its events' own rules raised: the
    // behaviour rules, classification, one transaction for events and findings, then the findings
    // reported. `events` become the classified records. False when the store failed (the
    // behaviour windows are then as before the batch, so a batch given again counts once).
    // `progress`: the registry rows of the files the batch comes from, stored in its transaction.
    bool _process_batch(const std::string& source_name, std::vector<Map>& events, std::vector<Map>& threats,
                        const std::vector<SourceFileProgress>& progress = {},
                        std::vector<Finding>* pending_matches = nullptr);
    // A file's batch between its read and its commit (file_handling.cpp): judged and classified
    // on this thread, stored on one of the cycle's store lanes, finished back on this thread.
    struct PendingBatch {
        std::string source;
        std::vector<Map> events;
        std::vector<Map> threats;
        std::vector<SourceFileProgress> progress;
        std::vector<Finding>* pending_matches = nullptr;  // as _process_batch's
        audit::BehaviourRules::Checkpoint windows;
        bool judged = false;  // the rules saw the events: windows holds what they held before
        long stored = 0;
        std::vector<std::int64_t> finding_ids;  // per threat: its threat_detections id, 0 when stored before
        // Events with a catalogue mark or a threat that were stored before (a part read again):
        // their findings went out when they were first stored.
        std::vector<std::size_t> known_events;
    };
    // The behaviour rules, the detection policy and classification; `source_windows`: checkpoint
    // the source's windows only (batches of other sources are in flight). Throws as
    // _classify_events, the windows then restored.
    void _prepare_batch(PendingBatch& batch, bool source_windows);
    // Its line ("📄 source: N new events, T threats"), written once the batch before it finished.
    void _log_batch(const PendingBatch& batch);
    // The batch to the store (on the source's lane), then `then(committed, its events)` on this thread.
    // `at_once`: how many of the source's stores may run at once; `parts`: the file's, for a part,
    // or with `file_end` for the end of a file read in parts, which commits only after every part
    // did and is given up unstored (`then(false, {})`, no error) when one did not.
    void _submit_batch(const std::shared_ptr<PendingBatch>& batch, std::function<void(bool, const std::vector<Map>&)> then,
                       std::size_t at_once = 1, std::shared_ptr<FileParts> parts = nullptr, bool file_end = false);
    // The newest event time of a committed batch, for the lag metric.
    void _note_newest(SourcePlan& plan, const std::vector<Map>& events);
    // After the store, on this thread: its counts and findings, or its error (the windows restored).
    bool _finish_batch(PendingBatch& batch, std::exception_ptr error);
    // What follows a store: the findings stored before dropped, the counts, or the error's line
    // and alert. True when it committed. `known_events`: as PendingBatch's.
    bool _after_store(const std::string& name, const std::vector<Map>& events, std::vector<Map>& threats, long stored,
                      std::vector<std::int64_t>& finding_ids, std::exception_ptr error,
                      const std::vector<std::size_t>& known_events = {});

    // Per-file steps
    void _classify_events(std::vector<Map>& events);
    // Stores the batch; true when it committed, with `finding_ids` (when given) the
    // threat_detections ids.
    bool _store_batch(const std::string& source_name, const std::vector<Map>& events, std::vector<Map>& threats,
                      const std::vector<SourceFileProgress>& progress, std::vector<std::int64_t>* finding_ids = nullptr);
    void _remember_failed_read(const SourcePlan& plan, const FileJob& job);
    // The file registry (file_registry.cpp): a failed read's watermark stored at once, before the
    // source's later batches; the rows of files gone for good deleted on the source's lane, and
    // forgotten once that commits.
    void _store_failed_read(const std::string& source, const std::string& path, const audit::ReadMemory::Entry& entry);
    void _prune_gone_files(const SourcePlan& plan);
    // Rows of the registry alone, stored on the source's lane; `then` on this thread with whether
    // they committed.
    void _store_progress(const std::string& source, std::vector<SourceFileProgress> rows, std::function<void(bool)> then);
    void _report_threats(const std::vector<Map>& threats, const std::string& source_name);
    // The findings of a committed batch: its threats now, its catalogue matches now or (rolled
    // up) at the end of the source's pass.
    // `pending_matches`: where catalogue matches wait to be rolled up at the end of the pass;
    // null: rolled up within the batch. The matches of `known_events` (as PendingBatch's) went
    // out when they were first stored.
    void _dispatch_batch_findings(const std::string& source_name, const std::vector<Map>& events,
                                  const std::vector<Map>& threats, const std::vector<std::int64_t>& finding_ids,
                                  std::vector<Finding>* pending_matches, const std::vector<std::size_t>& known_events = {});
    void _publish_catalogue_matches(SourcePlan& plan);
    void _publish(std::vector<Finding> findings);
    void _send_source_warning(const std::string& message, const std::string& source_name, const std::string& details);
    // The room on the source's mount: its metrics, and its line and alert when its state changed.
    void _watch_space(const SourcePlan& plan);
    void _send_source_error(const std::string& message, const std::string& source, const std::string& details);

    // Signals: the handler only records the signal; these write its line on this thread, and a
    // SIGHUP reopens the log file.
    void _log_received_signals();
    void _report_signal(int signo);
    bool _stopping() const;
    void _sleep(double seconds);

    std::filesystem::path base_dir_;
    std::filesystem::path config_path_;
    Json config_;  // the document as loaded; settings_ is parsed from it
    std::optional<CollectorSettings> settings_;
    const log::Logger& logger_;
    std::unique_ptr<QuorVelmarDB> db_;
    std::unique_ptr<audit::AuditEventProcessor> processor_;
    std::unique_ptr<audit::BaselineStore> baseline_store_;  // before behaviour_, which uses it
    std::unique_ptr<audit::BehaviourRules> behaviour_;  // state carried from cycle to cycle
    audit::DetectionPolicy detection_policy_;
    bool learning_ = false;  // the learning period lasted at the last cycle
    bool detection_tables_ = false;  // the database has the tables of migration 0006
    audit::UnixIdColumns unix_id_columns_;              // which of them velmar_events has
    // The alert outputs: where the findings of committed batches go after the response (response_).
    std::shared_ptr<outputs::AlertDispatcher> alert_outputs_;
    std::unique_ptr<MetricsEndpoint> metrics_endpoint_;   // null while metrics.listen is off
    std::unique_ptr<CollectorMetrics> metrics_;           // on the endpoint's registry
    SpaceWatch space_watch_;                              // the room on each source's mount
    std::unique_ptr<FpolicyMetrics> fpolicy_metrics_;     // on the endpoint's registry
    std::vector<std::unique_ptr<FpolicySource>> fpolicy_sources_;
    std::unique_ptr<StoreLanes> fpolicy_lanes_;  // the fpolicy sources' stores, null without them
    std::unique_ptr<response::ResponseEngine> response_;  // null without a response section
    std::atomic<bool> running_{false};
    std::optional<process::StopSignal> signals_;
    double config_last_modified_ = 0;
    audit::ReadMemory read_memory_;
    GoneFiles gone_files_;  // which files of read_memory_ are gone for good
    StateWarnings source_warnings_;  // per source: written when they begin and end
    StoreLanes* store_lanes_ = nullptr;  // the running cycle's (store_lanes.h), null between cycles
    bool file_registry_ = false;  // the database has velmar_source_files: progress is stored there
    std::unique_ptr<SourceLocks> source_locks_;  // one collector per source
    std::map<std::string, double> fpolicy_lock_retry_;  // per fpolicy source not held: when to ask again
    bool in_fpolicy_turn_ = false;  // _fpolicy_turn is running
    bool finding_keys_ = false;   // threat_detections has finding_key: behaviour findings carry theirs
    MonitorStats stats_;
};

}  // namespace qv::collector

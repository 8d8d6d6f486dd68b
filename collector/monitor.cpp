#include "monitor.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "audit_paths.h"
#include "collector_metrics.h"
#include "ordered_reads.h"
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

// Object members compared regardless of their order, numbers by value (10 equals 10.0).
bool same_json(const Json& a, const Json& b) {
    return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

Json section_or_empty(const Json& root, std::initializer_list<std::string_view> path) {
    const Json* found = json_find(root, path);
    return found ? *found : Json::object();
}

std::vector<std::string> source_names(const CollectorSettings& settings) {
    std::vector<std::string> names;
    for (const SourceSettings& source : settings.sources) names.push_back(source.name);
    return names;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

// ---- Threat alerts -------------------------------------------------------------------------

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

// ---- Statistics ----------------------------------------------------------------------------

// "H:MM:SS", from one day on "N day(s), H:MM:SS"; fractions of a second dropped.
std::string format_uptime(std::int64_t micros) {
    constexpr std::int64_t kDay = 86400LL * 1000000;
    std::int64_t days = micros / kDay;
    std::int64_t rest = micros % kDay;
    if (rest < 0) {
        rest += kDay;
        --days;
    }
    std::int64_t seconds = rest / 1000000;
    std::string clock = fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
    if (days == 0) return clock;
    return fmt::format("{} day{}, {}", days, (days == 1 || days == -1) ? "" : "s", clock);
}

bool alerter_enabled(TelegramAlerter& alerter) { return is_truthy(to_json(alerter.get_status().get("enabled"))); }

}  // namespace

// ---- Construction --------------------------------------------------------------------------

QuorVelmarMonitor::QuorVelmarMonitor(std::optional<std::filesystem::path> config_path)
    : base_dir_(process::program_directory()),
      config_path_(config_path ? *config_path : base_dir_ / "config" / "config.json"),
      logger_(log::get_logger("MA")) {
    try {
        config_ = load_document(config_path_, &config_last_modified_);
    } catch (const std::exception& e) {
        std::string line = std::string("❌ Error loading config: ") + e.what() + "\n";
        [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
        throw ConfigLoadError(e.what());
    }
    _setup_logging();
    stats_.start_time = now_local();
    signals_.emplace();
}

QuorVelmarMonitor::~QuorVelmarMonitor() = default;

// ---- Configuration -------------------------------------------------------------------------

bool QuorVelmarMonitor::_check_config_changes() {
    std::optional<double> modified = modification_time(config_path_);
    return modified && *modified != config_last_modified_;
}

bool QuorVelmarMonitor::_reload_config() {
    try {
        // A failed load keeps the configuration in force and its recorded time: tried again later.
        double modified = 0;
        Json document = load_document(config_path_, &modified);
        CollectorSettings next = parse_settings(document);
        CollectorSettings old = std::move(*settings_);
        config_ = std::move(document);
        settings_ = std::move(next);
        config_last_modified_ = modified;
        _handle_config_changes(old, *settings_);
        _log_settings_warnings();
        logger_.info("🔄 Configuration reloaded successfully");
        return true;
    } catch (const std::exception& e) {
        logger_.error("❌ Failed to reload configuration: {}", e.what());
        return false;
    }
}

void QuorVelmarMonitor::_handle_config_changes(const CollectorSettings& old_settings, const CollectorSettings& new_settings) {
    try {
        if (!same_json(old_settings.telegram, new_settings.telegram)) {
            logger_.info("🔄 Telegram configuration changed, updating alerter...");
            _reinitialize_telegram_alerter();
        }
        if (!same_json(old_settings.interval_value, new_settings.interval_value))
            logger_.info("🔄 Processing interval changed: {}s → {}s", format_json_number(old_settings.interval_value),
                         format_json_number(new_settings.interval_value));
        const std::vector<std::string> names = source_names(new_settings);
        read_memory_.keep_sources(names);
        if (metrics_) metrics_->keep_sources(names);
        if (old_settings.metrics_listen != new_settings.metrics_listen)
            logger_.warning("⚠️ metrics.listen changed: takes effect at the next start");
    } catch (const std::exception& e) {
        logger_.error("❌ Error handling config changes: {}", e.what());
    }
}

void QuorVelmarMonitor::_log_settings_warnings() {
    for (const std::string& line : settings_->warnings) logger_.warning("{}", line);
}

// ---- Logging -------------------------------------------------------------------------------

void QuorVelmarMonitor::_setup_logging() {
    const std::filesystem::path log_dir = base_dir_ / "logs";
    std::filesystem::create_directory(log_dir);
    auto file = std::make_shared<log::FileOutput>((log_dir / "quorvelmar.log").string(), log::WARNING);
    auto console = std::make_shared<log::StreamOutput>(STDOUT_FILENO, log::INFO);
    log::set_threshold(log::DEBUG);
    log::set_outputs({file, console});
}

void QuorVelmarMonitor::_log_session_header(const std::string& section_name) {
    const std::string rule(70, '=');
    logger_.info("{}", rule);
    logger_.info("🔄 SECTION: {}", section_name);
    logger_.info("{}", rule);
}

void QuorVelmarMonitor::_log_session_footer(const std::string& section_name, const std::string& status) {
    const std::string rule(70, '-');
    logger_.info("{}", rule);
    logger_.info("✅ {}: {}", section_name, status);
    logger_.info("{}", rule);
}

void QuorVelmarMonitor::_log_subsection(const std::string& subsection_name) {
    std::string rule;
    for (int i = 0; i < 50; ++i) rule += "─";
    logger_.info("{}", rule);
    logger_.info("📋 {}", subsection_name);
    logger_.info("{}", rule);
}

void QuorVelmarMonitor::_log_performance_stats() {
    const std::int64_t up_micros = now_local().micros - stats_.start_time.micros;
    const double up_seconds = static_cast<double>(up_micros) / 1e6;
    const double rate = static_cast<double>(stats_.events_processed) / std::max(up_seconds, 1.0);
    logger_.info("📈 Stats: {} events | {} threats | {:.1f}/sec | Up: {}", stats_.events_processed,
                 stats_.threats_detected, rate, format_uptime(up_micros));
}

// ---- Start-up ------------------------------------------------------------------------------

bool QuorVelmarMonitor::initialize() {
    try {
        _log_session_header("SYSTEM INITIALIZATION");
        logger_.info("🚀 QUORVELMAR - Starting initialization...");
        settings_ = parse_settings(config_);
        _log_settings_warnings();
        if (!_setup_database()) {
            _log_session_footer("SYSTEM INITIALIZATION", "FAILED");
            return false;
        }
        _initialize_telegram_alerter();
        _log_received_signals();
        _create_processor();
        _open_metrics_endpoint();
        _log_configuration_summary();
        _log_session_footer("SYSTEM INITIALIZATION", "COMPLETED");
        return true;
    } catch (const std::exception& e) {
        logger_.error("❌ Initialization failed: {}", e.what());
        _log_session_footer("SYSTEM INITIALIZATION", "FAILED");
        return false;
    }
}

bool QuorVelmarMonitor::_setup_database() {
    _log_subsection("DATABASE SETUP");
    db_ = create_database(config_);
    logger_.info("✅ Database connection established");
    Map health = db_->health_check();
    if (health.get("status") != Value("healthy")) {
        logger_.error("❌ Database health check failed: {}", to_display_string(Value(health)));
        return false;
    }
    logger_.info("✅ Database health check passed");
    check_schema_at_startup(*db_, logger_);  // throws SchemaError for a database older than needed
    unix_id_columns_ = audit::unix_id_columns_of(table_columns(*db_, "velmar_events"));
    if (!unix_id_columns_.complete()) logger_.warning("⚠️ {}", audit::unix_id_columns_warning(unix_id_columns_));
    return true;
}

void QuorVelmarMonitor::_initialize_telegram_alerter() {
    _log_subsection("TELEGRAM ALERTER");
    try {
        telegram_alerter_ = std::make_shared<TelegramAlerter>(section_or_empty(config_, {"alerting"}));
        if (!alerter_enabled(*telegram_alerter_)) {
            logger_.info("🔇 Telegram Alerter: DISABLED");
        } else if (telegram_alerter_->test_connection()) {
            logger_.info("✅ Telegram Alerter: READY");
        } else {
            logger_.warning("⚠️ Telegram Alerter: CONNECTION FAILED");
        }
    } catch (const std::exception& e) {
        logger_.error("❌ Failed to initialize Telegram alerter: {}", e.what());
    }
}

void QuorVelmarMonitor::_reinitialize_telegram_alerter() {
    try {
        // A fresh alerter: empty rate-limit history, zero hourly count. The processor keeps its own.
        telegram_alerter_ = std::make_shared<TelegramAlerter>(section_or_empty(config_, {"alerting"}));
        if (!alerter_enabled(*telegram_alerter_)) {
            logger_.info("🔇 Telegram Alerter: RELOADED & DISABLED");
        } else if (telegram_alerter_->test_connection()) {
            logger_.info("✅ Telegram Alerter: RELOADED & READY");
        } else {
            logger_.warning("⚠️ Telegram Alerter: RELOADED BUT CONNECTION FAILED");
        }
    } catch (const std::exception& e) {
        logger_.error("❌ Failed to reinitialize Telegram alerter: {}", e.what());
    }
}

void QuorVelmarMonitor::_create_processor() {
    _log_subsection("AUDIT PROCESSOR");
    processor_ = audit::create_processor(config_, telegram_alerter_);
    processor_alerter_ = telegram_alerter_;
    behaviour_ = std::make_unique<audit::BehaviourRules>(audit::BehaviourSettings::from_config(config_));
    logger_.info("🧭 Behavioural rules: {}", behaviour_->settings().summary());
    logger_.info("✅ Audit processor initialized");
}

void QuorVelmarMonitor::_open_metrics_endpoint() {
    if (!settings_->metrics_listen) return;
    metrics_endpoint_ = std::make_unique<MetricsEndpoint>(*settings_->metrics_listen);
    metrics_ = std::make_unique<CollectorMetrics>(metrics_endpoint_->registry());
    metrics_->keep_sources(source_names(*settings_));
    logger_.info("📈 Metrics served on http://{}/metrics", *settings_->metrics_listen);
}

void QuorVelmarMonitor::_log_configuration_summary() {
    _log_subsection("CONFIGURATION SUMMARY");
    const std::vector<std::string> names = source_names(*settings_);
    logger_.info("📊 Monitoring {} audit sources: {}", names.size(), join(names, ", "));
    logger_.info("🔍 Threat detection enabled: {}", join(settings_->enabled_detections, ", "));
}

// ---- The loop ------------------------------------------------------------------------------

int QuorVelmarMonitor::start_monitoring() {
    if (!initialize()) {
        logger_.error("❌ Failed to initialize QuorVelmar");
        return 1;
    }
    // A stop signal that came during start-up is honoured: shut down instead of looping.
    int status = 0;
    running_.store(true);
    _log_received_signals();

    if (!_stopping()) {
        _log_session_header("MONITORING STARTED");
        logger_.info("🎯 QuorVelmar monitoring loop active");
        logger_.info("⏰ Processing interval: {} seconds", format_json_number(settings_->interval_value));
        try {
            long cycle = 0;
            while (!_stopping()) _run_cycle(++cycle);
        } catch (const std::exception& e) {
            // Not a stop that was asked for: the status lets a supervisor restart the collector.
            logger_.error("💥 Fatal error in monitoring loop: {}", e.what());
            status = 1;
        }
    }
    shutdown();
    return status;
}

void QuorVelmarMonitor::_run_cycle(long cycle) {
    const double started = now_seconds();
    if (cycle % 10 == 0 && _check_config_changes()) {
        logger_.info("🔄 Configuration file changed, reloading...");
        _reload_config();
    }
    _log_subsection("PROCESSING CYCLE");
    _process_audit_sources();
    stats_.last_processing_time = now_local();
    if (metrics_) {
        metrics_->observe_cycle(now_seconds() - started, settings_->interval_seconds);
        metrics_->observe_alerters({telegram_alerter_, processor_alerter_});
    }
    if (stats_.events_processed > 0 && stats_.events_processed % 1000 == 0) _log_performance_stats();

    const double pause = settings_->interval_seconds - (now_seconds() - started);
    _log_received_signals();
    if (pause > 0) _sleep(pause);
}

void QuorVelmarMonitor::_sleep(double seconds) {
    // Woken by a signal, its line is written at once; the sleep then runs to its end.
    signals_->wait_for(seconds, process::StopSignal::Wake::at_deadline, [this](int signo) { _report_signal(signo); });
}

bool QuorVelmarMonitor::_stopping() const { return !running_.load() || signals_->stop_requested(); }

void QuorVelmarMonitor::_log_received_signals() {
    for (int signo : signals_->take_signals()) _report_signal(signo);
}

void QuorVelmarMonitor::_report_signal(int signo) {
    if (signo != SIGHUP) {
        logger_.info("🛑 Received signal {}, initiating shutdown...", signo);
        return;
    }
    // A log rotation renamed the file: write on in a new one at the same path.
    if (!signals_->take_reopen_request()) return;
    try {
        log::reopen_files();
    } catch (const std::exception& e) {
        logger_.error("❌ Cannot reopen the log file: {}", e.what());
    }
}

// ---- One pass ------------------------------------------------------------------------------

// A cycle runs in three steps: every source is planned in list order (its path, its watermark,
// its files and which of them must be read), the reads start on the pool, and then each source's
// files are taken in order, their lines written and their events classified and stored.
struct QuorVelmarMonitor::FileJob {
    enum class Kind { read, grown, unchanged, unread_old };
    std::string source;
    std::string path;
    Instant watermark;
    Kind kind = Kind::read;
    audit::ReadMemory::Entry kept;  // for grown, unchanged and unread_old
    bool reads() const { return kind == Kind::read || kind == Kind::grown; }  // the file is opened and read
};

struct QuorVelmarMonitor::SourcePlan {
    std::size_t index = 0;
    std::string name;
    std::string path;
    std::vector<std::string> warnings;
    std::optional<AuditPath::Problem> problem;
    std::exception_ptr error;
    bool directory = false;  // an audit_dir source: a file that cannot be read fails alone
    Instant watermark;
    // No stored event yet: the watermark is the start of the first window, and what a read skips
    // is older than that window rather than stored.
    bool fresh = false;
    double lookback_hours = 1;
    // The newest stored event: the watermark query's answer, then what this cycle stored (the
    // lag metric's, without a second query).
    std::optional<Instant> newest;
    std::vector<std::size_t> jobs;

    // The count line's ending: for a new source, why its events were skipped.
    std::string skipped_note(std::size_t skipped) const {
        if (!fresh || skipped == 0) return "";
        return fmt::format(" (older than the source's first window of {} h)", format_real_short(lookback_hours));
    }
    static std::string format_real_short(double hours) {
        return hours == static_cast<double>(static_cast<long long>(hours)) ? std::to_string(static_cast<long long>(hours))
                                                                            : fmt::format("{}", hours);
    }
};

void QuorVelmarMonitor::_process_audit_sources() {
    const std::vector<SourceSettings>& sources = settings_->sources;
    if (sources.empty()) {
        logger_.warning("⚠️ No enabled audit sources found");
        return;
    }
    logger_.info("📊 Processing {} audit sources...", sources.size());
    _check_and_update_ransomware_cache();

    std::vector<FileJob> jobs;
    std::vector<SourcePlan> plans;
    for (std::size_t i = 0; i < sources.size(); ++i) plans.push_back(_plan_source(i, jobs));
    // The thread budget is reader_threads: the pool reads that many files at once, and an EVTX
    // read left a thread by the pool runs libevtx's check of the file on it.
    const auto to_read = static_cast<int>(std::count_if(jobs.begin(), jobs.end(), [](const FileJob& job) { return job.reads(); }));
    const int evtx_threads = std::max(1, settings_->reader_threads / std::clamp(to_read, 1, settings_->reader_threads));
    OrderedReads<FileOutcome> reads(jobs.size(), settings_->reader_threads,
                                    [&](std::size_t j) { return _read_job(jobs[j], evtx_threads); });

    for (SourcePlan& plan : plans) {
        _log_received_signals();
        logger_.info("───── Source {}/{}: {} ─────", plan.index + 1, sources.size(), plan.name);
        std::size_t taken = 0;
        try {
            _run_source(plan, jobs, [&](std::size_t j) {
                ++taken;
                return reads.take(j);
            });
        } catch (const std::exception& e) {
            const std::string message = fmt::format("Failed to process source {}: {}", plan.name, e.what());
            logger_.error("❌ {}", message);
            _send_source_error(message, "Source: " + plan.name, e.what());
        }
        if (metrics_ && plan.newest)
            metrics_->set_lag(plan.name, static_cast<double>(now_utc().micros - plan.newest->micros) / 1e6);
        // Reads are handed out in order: those of a source that failed part-way are dropped.
        for (; taken < plan.jobs.size(); ++taken) {
            try {
                reads.take(plan.jobs[taken]);
            } catch (const std::exception&) {
            }
        }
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

QuorVelmarMonitor::SourcePlan QuorVelmarMonitor::_plan_source(std::size_t index, std::vector<FileJob>& jobs) {
    const SourceSettings& source = settings_->sources[index];
    SourcePlan plan;
    plan.index = index;
    plan.name = source.name;
    const std::size_t first_job = jobs.size();
    try {
        AuditPath where = resolve_audit_path(source);
        plan.warnings = std::move(where.warnings);
        plan.problem = std::move(where.problem);
        if (plan.problem) return plan;
        plan.path = where.path;

        // A failed query skips the source for this cycle: a guessed watermark would skip events for good.
        const std::optional<Instant> newest = db_->newest_event_time(source.name);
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
        std::vector<std::string> present;
        for (const auto& f : files) present.push_back(f.path);
        read_memory_.keep_only(source.name, present);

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
            if (may_skip && f.identity.inode != 0) {
                if (const audit::ReadMemory::Entry* kept = read_memory_.unchanged(source.name, f.path, f.identity, plan.watermark)) {
                    job.kind = FileJob::Kind::unchanged;
                    job.kept = *kept;
                } else if (const audit::ReadMemory::Entry* before = read_memory_.grown(source.name, f.path, f.identity, plan.watermark)) {
                    job.kind = FileJob::Kind::grown;
                    job.kept = *before;
                } else if (!read_memory_.knows(source.name, f.path) && f.identity.mtime_ns < old_before) {
                    // The filer writes an event before it changes the file: nothing newer than the watermark.
                    job.kind = FileJob::Kind::unread_old;
                    job.kept = audit::ReadMemory::Entry{f.identity, plan.watermark, false, 0, {}, std::nullopt,
                                                         audit::AuditEventProcessor::kNoDialect, std::nullopt};
                }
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

FileOutcome QuorVelmarMonitor::_read_job(const FileJob& job, int evtx_threads) const {
    if (!job.reads()) return {};
    return read_audit_file(*processor_, job.path, job.source, job.watermark,
                           job.kind == FileJob::Kind::grown ? &job.kept : nullptr, evtx_threads);
}

void QuorVelmarMonitor::_run_source(SourcePlan& plan, const std::vector<FileJob>& jobs,
                                    const std::function<FileOutcome(std::size_t)>& take) {
    for (const std::string& line : plan.warnings) logger_.warning("{}", line);
    if (plan.problem || plan.error) {
        if (metrics_) metrics_->add_read_failure(plan.name);
    }
    if (plan.problem) {
        logger_.warning("{}", plan.problem->line);
        if (plan.problem->alert_message) _send_source_warning(*plan.problem->alert_message, plan.name, plan.problem->alert_details);
        return;
    }
    if (plan.error) std::rethrow_exception(plan.error);
    logger_.debug("🔄 Processing {}: {}", plan.name, plan.path);
    logger_.debug("   Last event time: {}", format_iso_utc(plan.watermark));
    for (std::size_t j : plan.jobs) {
        FileOutcome outcome;
        try {
            outcome = take(j);
        } catch (const std::exception& e) {
            if (!plan.directory) throw;
            // One file of a directory source that cannot be read: its error, and the others go on.
            const std::string message = fmt::format("Failed to process source {}: {}", plan.name, e.what());
            logger_.error("❌ {}", message);
            _send_source_error(message, "Source: " + plan.name, e.what());
            if (metrics_) metrics_->add_read_failure(plan.name);
            continue;
        }
        _handle_file(plan, jobs[j], std::move(outcome));
    }
}

void QuorVelmarMonitor::_handle_file(SourcePlan& plan, const FileJob& job, FileOutcome outcome) {
    const log::Logger& reader_log = processor_->logger();
    if (metrics_) {
        if (!job.reads()) {
            metrics_->add_file_unchanged(plan.name);
        } else {
            metrics_->add_file_read(plan.name);
            if (!outcome.read.well_formed) metrics_->add_read_failure(plan.name);
        }
    }
    if (job.kind == FileJob::Kind::unchanged) {
        // Known: no new events, no threats; the lines are those the read would write.
        for (const auto& [level, message] : job.kept.lines) reader_log.log(level, message);
        if (job.kept.was_read)
            reader_log.info("📄 {}: 0 new | {} skipped{}", base_name(job.path), job.kept.readable,
                            plan.skipped_note(job.kept.readable));
        else reader_log.info("📄 {}: not read, unchanged since before the source's newest stored event", base_name(job.path));
        return;
    }
    if (job.kind == FileJob::Kind::unread_old) {
        reader_log.info("📄 {}: not read, unchanged since before the source's newest stored event", base_name(job.path));
        read_memory_.remember(plan.name, job.path, job.kept);
        return;
    }

    audit::AuditEventProcessor::FileRead& read = outcome.read;
    if (read.well_formed && !read.lines.empty()) read.lines.back().message += plan.skipped_note(read.skipped);
    processor_->write_lines(read);
    auto remember = [&] {
        if (auto entry = kept_of(outcome, plan.watermark)) read_memory_.remember(plan.name, job.path, std::move(*entry));
        else read_memory_.forget(plan.name, job.path);
    };
    if (!read.well_formed) return read_memory_.forget(plan.name, job.path);
    if (read.events.empty()) return remember();
    auto windows = behaviour_->checkpoint();
    for (auto& finding : behaviour_->evaluate(read.events)) read.threats.push_back(std::move(finding));
    audit::drop_missing_unix_ids(read.events, unix_id_columns_);

    std::vector<Map> events = _classify_events(std::move(read.events));
    logger_.info("📄 {}: {} new events, {} threats", plan.name, events.size(), read.threats.size());
    if (_store_batch(plan.name, events, read.threats)) {
        remember();
        for (const Map& e : events)
            if (const Value* t = e.find("time_created"); t != nullptr && t->is_instant())
                if (!plan.newest || t->as_instant().micros > plan.newest->micros) plan.newest = t->as_instant();
    } else {
        read_memory_.forget(plan.name, job.path);
        behaviour_->restore(std::move(windows));  // read again next cycle: counted once
    }
}

std::vector<Map> QuorVelmarMonitor::_classify_events(std::vector<Map> events) {
    // One connection for the whole batch, given back before anything is stored.
    ConnectionLease lease = db_->get_connection();
    return processor_->process_events_with_ransomware_check(std::move(events), &*lease);
}

bool QuorVelmarMonitor::_store_batch(const std::string& name, const std::vector<Map>& events, std::vector<Map>& threats) {
    try {
        // Events and findings in one transaction: a failure stores neither.
        const long stored = db_->store_batch(events, threats);
        stats_.events_processed += stored;
        stats_.threats_detected += static_cast<std::int64_t>(threats.size());
        if (metrics_) {
            const auto matches = std::count_if(events.begin(), events.end(), [](const Map& e) {
                const Value* pattern = e.find("ransomware_pattern");
                return pattern && !pattern->is_null();
            });
            metrics_->add_stored(name, stored, threats.size(), static_cast<std::size_t>(matches));
        }
    } catch (const std::exception& e) {
        const std::string message = fmt::format("Failed to insert data for {}: {}", name, e.what());
        logger_.error("❌ {}", message);
        _send_source_error(message, name, e.what());
        return false;
    }
    if (!threats.empty()) _report_threats(threats, name);
    return true;
}

void QuorVelmarMonitor::_report_threats(const std::vector<Map>& threats, const std::string& name) {
    logger_.warning("🚨 {}: {} THREATS DETECTED!", name, threats.size());
    for (const Map& threat : threats) {
        const std::string type = to_display_string(threat.get("threat_type"));
        const std::string reason = to_display_string(threat.get("detection_reason"));
        logger_.warning("   ⚠️  {}: {}", to_upper_ascii(type), reason);
        if (!telegram_alerter_) {
            logger_.warning("⚠️ Telegram alerter not initialized");
        } else if (to_lower(type) == "ransomware" || audit::is_behaviour_finding(threat)) {
            logger_.info("📱 Sending Telegram alert for ransomware: {}", reason);
            try {
                // A declined alert has the alerter's own line; this one only follows a queued alert.
                if (telegram_alerter_->send_ransomware_alert(audit::is_behaviour_finding(threat) ? audit::behaviour_alert(threat)
                                                                                              : ransomware_threat_alert(threat)))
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

// ---- Shutdown and status -------------------------------------------------------------------

void QuorVelmarMonitor::shutdown() {
    _log_received_signals();
    _log_session_header("SYSTEM SHUTDOWN");
    _log_subsection("FINAL STATISTICS");
    _log_performance_stats();
    if (db_) {
        _log_subsection("DATABASE CLEANUP");
        try {
            db_->close();
            logger_.info("✅ Database connections closed");
        } catch (const std::exception& e) {
            logger_.error("❌ Error closing database: {}", e.what());
        }
    }
    // The alerters' delivery threads end here (up to their stop grace), so their lines come
    // before the last ones. The processor holds the one it was made with.
    processor_.reset();
    processor_alerter_.reset();
    telegram_alerter_.reset();
    _log_received_signals();
    _log_session_footer("SYSTEM SHUTDOWN", "COMPLETED");
    logger_.info("🏁 QuorVelmar shutdown complete");
}

Map QuorVelmarMonitor::get_status() {
    Map stats;
    stats.set("events_processed", stats_.events_processed);
    stats.set("threats_detected", stats_.threats_detected);
    stats.set("start_time", stats_.start_time);
    stats.set("last_processing_time", stats_.last_processing_time ? Value(*stats_.last_processing_time) : Value());

    Map status;
    status.set("running", !_stopping());
    status.set("stats", std::move(stats));
    status.set("database_health", db_ ? Value(db_->health_check()) : Value());
    auto sources = config_.find("audit_sources");
    status.set("config_sources", sources != config_.end() && sources->is_array() ? static_cast<long>(sources->size()) : 0L);
    status.set("uptime_seconds", static_cast<double>(now_local().micros - stats_.start_time.micros) / 1e6);
    return status;
}

std::pair<bool, std::optional<std::string>> QuorVelmarMonitor::is_ransomware_filename(const std::string& filename) {
    std::vector<std::string> patterns;
    if (processor_)
        for (const std::string& p : processor_->ransomware_extensions_cache()) patterns.push_back(p);
    if (patterns.empty() && db_) {
        try {
            ConnectionLease lease = db_->get_connection();
            for (const Map& row : lease->query("SELECT extension FROM velmar_extensions")) {
                const Value& v = row.get("extension");
                if (v.is_text() && !v.as_text().empty()) patterns.push_back(v.as_text());
            }
        } catch (const std::exception& e) {
            logger_.warning("⚠️ Failed to load ransomware extensions from DB: {}", e.what());
            patterns.clear();
        }
    }
    for (const std::string& pattern : patterns)
        if (audit::wildcard_match(pattern, filename)) return {true, pattern};
    return {false, std::nullopt};
}

}  // namespace qv::collector

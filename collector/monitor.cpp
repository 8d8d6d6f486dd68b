/*
 * Runs the collector service from loading its configuration to an orderly shutdown. The
 * constructor loads the configuration, then sets up logging and signal handling; start_monitoring
 * calls initialize, which builds the parts in order of dependence, and then repeats _run_cycle
 * until a stop signal or an exception. A cycle may first reload a changed configuration file, then
 * processes the audit sources, updates the metrics and waits out the interval. Settings, database,
 * alert outputs and file progress are members shared by these steps, all used on the monitoring
 * thread. shutdown takes the parts down so that the last buffered events can still be stored.
 */
#include "monitor.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <exception>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "audit_paths.h"
#include "collector_metrics.h"
#include "fpolicy_metrics.h"
#include "fpolicy_source.h"
#include "ordered_reads.h"
#include "source_locks.h"
#include "store_lanes.h"
#include "quorvelmar/audit/audit_processor.h"
#include "quorvelmar/audit/rules/behaviour_rules.h"
#include "quorvelmar/audit/events/unix_id_columns.h"
#include "quorvelmar/audit/match/wildcard.h"
#include "quorvelmar/clock.h"
#include "quorvelmar/listen_check.h"
#include "quorvelmar/metrics.h"
#include "quorvelmar/outputs/dispatcher.h"
#include "quorvelmar/service_findings.h"
#include "quorvelmar/process.h"
#include "quorvelmar/response/response_engine.h"
#include "quorvelmar/schema_migrations.h"
#include "quorvelmar/text.h"
#include "quorvelmar/time_format.h"

namespace qv::collector {

using outputs::OutputSettings;

namespace {

// Object members compared regardless of their order, numbers by value (10 equals 10.0).
bool same_json(const Json& a, const Json& b) {
    // nlohmann::json keeps object members sorted by key, so {"a":1,"b":2} and {"b":2,"a":1} are
    // equal after the trip through text. The order of array elements still counts.
    return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

std::vector<std::string> source_names(const CollectorSettings& settings) {
    std::vector<std::string> names;
    for (const SourceSettings& source : settings.sources) names.push_back(source.name);
    return names;
}

// The file sources' names, then the fpolicy sources'.
std::vector<std::string> metric_source_names(const CollectorSettings& settings) {
    std::vector<std::string> names = source_names(settings);
    for (const auto& source : settings.fpolicy_sources) names.push_back(source.name);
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

// ---- Statistics ----------------------------------------------------------------------------

// "H:MM:SS", from one day on "N day(s), H:MM:SS"; fractions of a second dropped.
std::string format_uptime(std::int64_t micros) {
    constexpr std::int64_t kDay = 86400LL * 1000000;
    std::int64_t days = micros / kDay;
    std::int64_t rest = micros % kDay;
    // Division truncates toward zero, so a clock set back gives a negative remainder. Moving one
    // day over keeps the time part positive: -1 second becomes -1 day and 86399 seconds, written
    // "-1 day, 23:59:59".
    if (rest < 0) {
        rest += kDay;
        --days;
    }
    std::int64_t seconds = rest / 1000000;
    // Hours are not padded, minutes and seconds are: 3725 seconds give "1:02:05", and 90061
    // seconds leave 3661 here after the day is taken off, for "1 day, 1:01:01".
    std::string clock = fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
    if (days == 0) return clock;
    return fmt::format("{} day{}, {}", days, (days == 1 || days == -1) ? "" : "s", clock);
}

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
        // Logging is set up only after the configuration has loaded, so this line goes straight to
        // standard output.
        [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
        throw ConfigLoadError(e.what());
    }
    _setup_logging();
    stats_.start_time = now_local();
    // Done last, so a constructor that throws above has not yet taken over the process's signal
    // handling.
    signals_.emplace();
}

// Defined here, where the types that monitor.h only declares are complete: unique_ptr needs the
// full type to delete what it owns.
QuorVelmarMonitor::~QuorVelmarMonitor() = default;

// ---- Configuration -------------------------------------------------------------------------

bool QuorVelmarMonitor::_check_config_changes() {
    // The time is compared for difference, not for being later, so putting back an older file
    // counts as a change too. When no time can be had, the answer is no change.
    std::optional<double> modified = modification_time(config_path_);
    return modified && *modified != config_last_modified_;
}

bool QuorVelmarMonitor::_reload_config() {
    try {
        // A failed load keeps the configuration in force and its recorded time: tried again later.
        double modified = 0;
        Json document = load_document(config_path_, &modified);
        CollectorSettings next = parse_settings(document);
        // From here members change, so loading and parsing, which can refuse the document, have
        // both run above on locals. settings_ must already hold a value, which initialize gives it
        // before the first cycle. The old settings are kept aside for the comparison.
        CollectorSettings old = std::move(*settings_);
        config_ = std::move(document);
        settings_ = std::move(next);
        config_last_modified_ = modified;
        // Called with the new settings in place, because steps it starts, such as
        // _reinitialize_alert_outputs, read settings_ and not the arguments.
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
        if (!same_json(old_settings.alerting_section, new_settings.alerting_section)) {
            if (!same_json(old_settings.telegram, new_settings.telegram))
                logger_.info("🔄 Telegram configuration changed, updating alerter...");
            else
                logger_.info("🔄 Alert outputs changed, updating them...");
            _reinitialize_alert_outputs();
        }
        // A log line is all that is needed: _run_cycle reads the interval from settings_ in each
        // cycle, so the new value holds from the cycle that reloaded.
        if (!same_json(old_settings.interval_value, new_settings.interval_value))
            logger_.info("🔄 Processing interval changed: {}s → {}s", format_json_number(old_settings.interval_value),
                         format_json_number(new_settings.interval_value));
        const std::vector<std::string> names = source_names(new_settings);
        read_memory_.keep_sources(names);
        gone_files_.keep_sources(names);
        space_watch_.keep_sources(names);
        if (source_locks_) {
            const std::vector<std::string> locked = metric_source_names(new_settings);  // fpolicy sources hold theirs too
            source_locks_->keep_only(std::set<std::string>(locked.begin(), locked.end()));
        }
        if (metrics_) metrics_->keep_sources(metric_source_names(new_settings));
        _reload_fpolicy_sources();
        // The endpoint is opened once, in initialize, and not rebuilt here; the response engine
        // below is likewise created only there. Hence a warning in place of a change.
        if (old_settings.metrics_listen != new_settings.metrics_listen)
            logger_.warning("⚠️ metrics.listen changed: takes effect at the next start");
        if (!same_json(old_settings.response_section, new_settings.response_section))
            logger_.warning("⚠️ response changed: takes effect at the next start");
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
    // The rule character takes several bytes in UTF-8, so the string constructor that repeats one
    // char cannot build this line.
    for (int i = 0; i < 50; ++i) rule += "─";
    logger_.info("{}", rule);
    logger_.info("📋 {}", subsection_name);
    logger_.info("{}", rule);
}

void QuorVelmarMonitor::_log_performance_stats() {
    const std::int64_t up_micros = now_local().micros - stats_.start_time.micros;
    const double up_seconds = static_cast<double>(up_micros) / 1e6;
    // At least one second is assumed, which avoids a division by zero and an inflated rate just
    // after the start: 500 events in 0.2 seconds show as 500.0/sec, 3000 in 120 seconds as
    // 25.0/sec.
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
        // The order matters: the response engine copies alert_outputs_ and takes the database's
        // connection provider, and the behaviour warm-up needs the rules made by _create_processor
        // and the finding_keys_ flag set by _load_file_registry. A step moved ahead of what it
        // needs would work with null or default values.
        _initialize_alert_outputs();
        _start_response();
        _log_received_signals();
        _create_processor();
        _load_file_registry();
        _warm_up_behaviour();
        _open_metrics_endpoint();
        _start_fpolicy_sources();
        _log_configuration_summary();
        _log_session_footer("SYSTEM INITIALIZATION", "COMPLETED");
        // Only a start that succeeded says so to the chat.
        _send_output_tests("✅ Telegram Alerter: READY", "⚠️ Telegram Alerter: CONNECTION FAILED");
        return true;
    } catch (const std::exception& e) {
        logger_.error("❌ Initialization failed: {}", e.what());
        _log_session_footer("SYSTEM INITIALIZATION", "FAILED");
        return false;
    }
}

bool QuorVelmarMonitor::_setup_database() {
    _log_subsection("DATABASE SETUP");
    db_ = create_database(settings_->database);
    logger_.info("✅ Database connection established");
    Map health = db_->health_check();
    if (health.get("status") != Value("healthy")) {
        logger_.error("❌ Database health check failed: {}", to_display_string(Value(health)));
        return false;
    }
    logger_.info("✅ Database health check passed");
    check_schema_at_startup(*db_, logger_);  // throws SchemaError for a database older than needed
    source_locks_ = std::make_unique<SourceLocks>(*db_);
    unix_id_columns_ = audit::unix_id_columns_of(table_columns(*db_, "velmar_events"));
    if (!unix_id_columns_.complete()) logger_.warning("⚠️ {}", audit::unix_id_columns_warning(unix_id_columns_));
    return true;
}

void QuorVelmarMonitor::_initialize_alert_outputs() {
    _log_subsection("ALERT OUTPUTS");
    // A failure here is logged and alert_outputs_ stays null; the start goes on without alerts,
    // which is why later steps test the pointer.
    try {
        alert_outputs_ = std::make_shared<outputs::AlertDispatcher>(settings_->alerting);
        const auto& telegram = settings_->alerting.outputs;
        const bool original = !telegram.empty() && telegram.front().original_telegram;
        if (original && !telegram.front().telegram.enabled) logger_.info("🔇 Telegram Alerter: DISABLED");
        else if (original && !telegram.front().telegram.configured())
            logger_.warning("⚠️ Telegram alerter enabled but missing bot_token or chat_id");
        const std::vector<std::string> names = alert_outputs_->names();
        if (names.empty()) logger_.info("🔇 No alert output configured");
        else logger_.info("📣 Alert outputs: {}", join(names, ", "));
    } catch (const std::exception& e) {
        logger_.error("❌ Failed to initialize alert outputs: {}", e.what());
    }
}

void QuorVelmarMonitor::_send_output_tests(const char* ready, const char* failed) {
    if (!alert_outputs_) return;
    // Telegram alone has a test message of its own: the others stay quiet at a start.
    for (const OutputSettings& o : settings_->alerting.outputs) {
        if (o.type != outputs::OutputType::telegram || !o.telegram.configured()) continue;
        const auto results = alert_outputs_->send_test(outputs::AlertDispatcher::test_finding(), o.name);
        const bool ok = !results.empty() && results.front().second.kind == outputs::SendResult::delivered;
        if (ok) logger_.info("{}", ready);
        else logger_.warning("{}", failed);
    }
}

void QuorVelmarMonitor::_reinitialize_alert_outputs() {
    // The new dispatcher is built before the pointer is assigned, so if its construction throws,
    // the outputs in use remain.
    try {
        // Fresh outputs: empty rate-limit history, zero hourly counts. The old ones deliver what
        // they hold as they end.
        alert_outputs_ = std::make_shared<outputs::AlertDispatcher>(settings_->alerting);
        const auto& list = settings_->alerting.outputs;
        if (!list.empty() && list.front().original_telegram && !list.front().telegram.enabled)
            logger_.info("🔇 Telegram Alerter: RELOADED & DISABLED");
        _send_output_tests("✅ Telegram Alerter: RELOADED & READY", "⚠️ Telegram Alerter: RELOADED BUT CONNECTION FAILED");
    } catch (const std::exception& e) {
        logger_.error("❌ Failed to reinitialize alert outputs: {}", e.what());
    }
}

void QuorVelmarMonitor::_start_response() {
    if (!settings_->response) return;
    _log_subsection("AUTOMATIC RESPONSE");
    try {
        // The worker's failures alert through the outputs made at start (its own copy: a reload
        // replaces alert_outputs_ on this thread).
        response_ = std::make_unique<response::ResponseEngine>(
            *settings_->response, db_->connection_provider(),
            [alerts = alert_outputs_](const std::string& message, const std::string& details) {
                // The copy is null when the alert outputs failed to start, so there is nowhere to
                // publish. Otherwise it keeps those outputs alive for as long as the engine holds
                // this callback, even after a reload has replaced alert_outputs_.
                if (!alerts) return;
                std::vector<Finding> failure{source_failure_finding("Response", message, details, Severity::high)};
                alerts->publish(failure);
            });
    } catch (const std::exception& e) {
        logger_.error("❌ Automatic response disabled: {}", e.what());
    }
}

void QuorVelmarMonitor::_create_processor() {
    _log_subsection("AUDIT PROCESSOR");
    processor_ = audit::create_processor(settings_->processor);
    // Must come before the next line: it prepares baseline_store_, whose raw pointer
    // BehaviourRules receives. The store is declared ahead of behaviour_ in the class, so it is
    // also destroyed after it.
    _start_detection();
    behaviour_ = std::make_unique<audit::BehaviourRules>(settings_->behaviour, baseline_store_.get());
    logger_.info("🧭 Behavioural rules: {}", behaviour_->settings().summary());
    logger_.info("✅ Audit processor initialized");
}

void QuorVelmarMonitor::_load_file_registry() {
    std::vector<SourceFileProgress> rows;
    {
        ConnectionLease lease = db_->get_connection();
        file_registry_ = has_source_file_registry(*lease);
    }
    const std::vector<std::string> finding_columns = table_columns(*db_, "threat_detections");
    // Set before the early return below, because _warm_up_behaviour relies on it even when the
    // registry table is absent.
    finding_keys_ = std::find(finding_columns.begin(), finding_columns.end(), "finding_key") != finding_columns.end();
    if (!file_registry_) {
        logger_.warning("⚠️ The database has no velmar_source_files table: progress per file is kept in memory only");
        return;
    }
    rows = load_source_file_registry(*db_);
    for (const SourceFileProgress& row : rows) {
        audit::ReadMemory::Entry entry = entry_of(row);
        // Reads entry.identity, so it has to come before the entry is moved into read_memory_.
        gone_files_.seen_as(row.source, entry.identity, row.name);
        read_memory_.remember(row.source, std::move(entry));
    }
    logger_.info("📚 Progress of {} files loaded", rows.size());
}

void QuorVelmarMonitor::_warm_up_behaviour() {
    const double window = behaviour_ ? behaviour_->longest_window_seconds() : 0;
    if (window <= 0) return;
    // Twice the longest window: the whole window of an episode that may still be running, and the
    // stretch below its threshold that re-arms it.
    const auto span = static_cast<std::int64_t>(2 * window * 1e6);
    constexpr long kMaxEvents = 200000;
    std::string columns;
    for (std::string_view field : audit::kEventFields) {
        if (!columns.empty()) columns += ", ";
        // A column the table lacks would make the query fail, so NULL stands in under the field's
        // name and the loop that fills the records can ask for every field alike. raw_event_data
        // is replaced in the same way, without being read from the table.
        const bool absent = field == "raw_event_data" || (field == "unix_uid" && !unix_id_columns_.uid) ||
                            (field == "unix_gid" && !unix_id_columns_.gid);
        columns += absent ? fmt::format("NULL AS {}", field) : std::string(field);
    }
    for (const SourceSettings& source : settings_->sources) {
        try {
            // The span is anchored at the newest stored event, not at the present time, so events
            // from before a long stop are still found. A source with nothing stored is skipped.
            const std::optional<Instant> newest = db_->newest_event_time(source.name);
            if (!newest) continue;
            // Counted in microseconds back from the newest event: with a longest window of 600
            // seconds, span is 1,200,000,000 and the query covers the 20 minutes before that
            // event.
            const Instant from{newest->micros - span};
            Rows rows;
            Rows known;
            {
                ConnectionLease lease = db_->get_connection();
                // Source and times are bound as parameters. Ordering by time and then id gives the
                // rules the events in a fixed order.
                rows = lease->query(fmt::format("SELECT {} FROM velmar_events WHERE source_system = $1 AND time_created "
                                                ">= $2 AND time_created <= $3 ORDER BY time_created, id LIMIT {}",
                                                columns, kMaxEvents),
                                    {Value(source.name), Value(from), Value(*newest)});
                // Episodes already reported: their rule and actor, still inside the span.
                known = lease->query(
                    "SELECT detection_rule, affected_users[1] AS actor FROM threat_detections WHERE source_system = $1 "
                    "AND attack_vector = 'behaviour' AND (raw_detection_data->>'last_event_time') >= $2",
                    {Value(source.name), Value(format_iso_utc(from))});
                // Both statements only read, so the transaction is ended without a commit before
                // the lease returns the connection.
                lease->rollback();
            }
            std::vector<audit::AuditEventRecord> events;
            events.reserve(rows.size());
            for (Map& row : rows) {
                audit::AuditEventRecord record;
                record.reserve(audit::kEventFields.size());
                for (std::string_view field : audit::kEventFields) record.set(field, row.get(field));
                events.push_back(std::move(record));
            }
            // The findings that come back are those the stored events raise while the windows
            // fill; the ones already in threat_detections are removed below so that a restart does
            // not store them again.
            std::vector<audit::ThreatRecord> findings = behaviour_->warm_up(events);
            auto reported = [&](const audit::ThreatRecord& f) {
                const Value& users = f.get("affected_users");
                // The first affected user is the actor, matching affected_users[1] in the query
                // above, since PostgreSQL arrays count from 1 by default and lists here from 0. An
                // empty list gives a null actor.
                const Value actor = users.is_list() && !users.as_list().empty() ? users.as_list().front() : Value();
                for (const Map& k : known)
                    if (k.get("detection_rule") == f.get("detection_rule") && k.get("actor") == actor) return true;
                return false;
            };
            std::erase_if(findings, reported);
            logger_.info("🧭 Behaviour windows of {} rebuilt from {} stored events", source.name, events.size());
            if (!findings.empty()) {
                // Raised by events stored before, never stored themselves (the rules changed): now.
                if (finding_keys_) key_behaviour_findings(findings, source.name);
                // The event and progress lists are empty because those events are in the table
                // already; only the findings are written.
                _store_batch(source.name, {}, findings, {});
            }
        } catch (const std::exception& e) {
            logger_.warning("⚠️ Behaviour windows of {} start empty: {}", source.name, e.what());
        }
    }
}

void QuorVelmarMonitor::_open_metrics_endpoint() {
    // Without metrics.listen metrics_ stays null, which _run_cycle and _handle_config_changes test
    // for. An exception in the steps below reaches initialize and fails the start.
    if (!settings_->metrics_listen) return;
    check_listen_bindable(*settings_->metrics_listen, "serve metrics");  // a clear line for a port in use
    metrics_endpoint_ = std::make_unique<MetricsEndpoint>(*settings_->metrics_listen);
    // Both metrics objects are built on the endpoint's registry, so the endpoint has to exist
    // first; declared ahead of them in the class, it is also destroyed after them.
    metrics_ = std::make_unique<CollectorMetrics>(metrics_endpoint_->registry());
    fpolicy_metrics_ = std::make_unique<FpolicyMetrics>(metrics_endpoint_->registry());
    metrics_->keep_sources(metric_source_names(*settings_));
    logger_.info("📈 Metrics served on http://{}/metrics", *settings_->metrics_listen);
}

void QuorVelmarMonitor::_log_configuration_summary() {
    _log_subsection("CONFIGURATION SUMMARY");
    const std::vector<std::string> names = source_names(*settings_);
    // The count and the names cover the file sources only; fpolicy sources are not part of
    // source_names.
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
    // _stopping() is true while running_ is false, so the flag has to be set before the first test
    // or the loop would not run at all.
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
    // Looked at in every tenth cycle, so with a 30 second interval an edit can take about 300
    // seconds to be noticed. The reload comes before the sources are processed, so new settings
    // apply to this whole cycle.
    if (cycle % 10 == 0 && _check_config_changes()) {
        logger_.info("🔄 Configuration file changed, reloading...");
        _reload_config();
    }
    _log_subsection("PROCESSING CYCLE");
    _process_audit_sources();
    stats_.last_processing_time = now_local();
    if (metrics_) {
        metrics_->observe_cycle(now_seconds() - started, settings_->interval_seconds);
        if (alert_outputs_) metrics_->observe_outputs(alert_outputs_.get(), alert_outputs_->report());
    }
    if (stats_.events_processed > 0 && stats_.events_processed % 1000 == 0) _log_performance_stats();

    // The work done counts towards the interval: with 60 seconds configured and 12 spent, 48
    // remain. A cycle longer than the interval gives a negative pause.
    const double pause = settings_->interval_seconds - (now_seconds() - started);
    _log_received_signals();
    _pause(pause);
}

void QuorVelmarMonitor::_sleep(double seconds) {
    // A signal's line is written as it arrives; a stop ends the sleep at once.
    signals_->wait_for(seconds, process::StopSignal::Wake::on_stop, [this](int signo) { _report_signal(signo); });
}

bool QuorVelmarMonitor::_stopping() const { return !running_.load() || signals_->stop_requested(); }

void QuorVelmarMonitor::_log_received_signals() {
    for (int signo : signals_->take_signals()) _report_signal(signo);
}

void QuorVelmarMonitor::_report_signal(int signo) {
    // A signal other than SIGHUP is taken as a stop. Only its line is written here; the loop ends
    // because _stopping() asks signals_ itself.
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

// ---- Shutdown and status -------------------------------------------------------------------

void QuorVelmarMonitor::shutdown() {
    // The steps run from users to what they use: the fpolicy batches need the database, the
    // response and the alert outputs, and the response needs the database. Closing the database
    // earlier would leave the buffered events nowhere to go.
    _log_received_signals();
    _log_session_header("SYSTEM SHUTDOWN");
    // What the fpolicy sources buffered is stored (and responded to) first, and counted below.
    _stop_fpolicy_sources();
    _log_subsection("FINAL STATISTICS");
    _log_performance_stats();
    // The response worker records in the database: it stops first (a request in flight is cut short).
    response_.reset();
    if (db_) {
        _log_subsection("DATABASE CLEANUP");
        try {
            db_->close();
            logger_.info("✅ Database connections closed");
        } catch (const std::exception& e) {
            logger_.error("❌ Error closing database: {}", e.what());
        }
    }
    // The outputs' delivery threads end here (up to their stop grace), so their lines come
    // before the last ones.
    processor_.reset();
    // The response's copy of the outputs was held by the engine released above, so this can drop
    // the last reference and let the delivery threads end.
    alert_outputs_.reset();
    // Signals that came while the steps above ran get their line before the closing footer.
    _log_received_signals();
    _log_session_footer("SYSTEM SHUTDOWN", "COMPLETED");
    logger_.info("🏁 QuorVelmar shutdown complete");
}

Map QuorVelmarMonitor::TEST_status() {
    Map stats;
    stats.set("events_processed", stats_.events_processed);
    stats.set("threats_detected", stats_.threats_detected);
    stats.set("start_time", stats_.start_time);
    stats.set("last_processing_time", stats_.last_processing_time ? Value(*stats_.last_processing_time) : Value());

    Map status;
    status.set("running", !_stopping());
    status.set("stats", std::move(stats));
    status.set("database_health", db_ ? Value(db_->health_check()) : Value());
    // Counted in the loaded document and not in settings_, so the figure is there before
    // initialize has parsed anything; a missing or non-array section counts as 0.
    auto sources = config_.find("audit_sources");
    status.set("config_sources", sources != config_.end() && sources->is_array() ? static_cast<long>(sources->size()) : 0L);
    status.set("uptime_seconds", static_cast<double>(now_local().micros - stats_.start_time.micros) / 1e6);
    return status;
}

std::pair<bool, std::optional<std::string>> QuorVelmarMonitor::TEST_is_ransomware_filename(const std::string& filename) {
    std::vector<std::string> patterns;
    if (processor_)
        for (const std::string& p : processor_->ransomware_extensions_cache()) patterns.push_back(p);
    // The processor's cached patterns are preferred; the table is asked only when that list is
    // empty, for instance before the processor exists.
    if (patterns.empty() && db_) {
        try {
            ConnectionLease lease = db_->get_connection();
            for (const Map& row : lease->query("SELECT extension FROM velmar_extensions")) {
                const Value& v = row.get("extension");
                if (v.is_text() && !v.as_text().empty()) patterns.push_back(v.as_text());
            }
        } catch (const std::exception& e) {
            logger_.warning("⚠️ Failed to load ransomware extensions from DB: {}", e.what());
            // Drops what was read before the error, so that a partial list is not matched against.
            patterns.clear();
        }
    }
    for (const std::string& pattern : patterns)
        if (audit::wildcard_match(pattern, filename)) return {true, pattern};
    return {false, std::nullopt};
}

}  // namespace qv::collector

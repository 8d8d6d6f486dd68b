/*
 * Runs the core as one loop around shared state in s_. The constructor loads the configuration and
 * builds logging, alerter, database, metrics and partitions in an order where later steps use
 * earlier ones. run() starts the updater, then repeats a health cycle and a sleep until a stop
 * signal, and shuts down. A cycle first takes over a changed configuration file, then checks the
 * database and Grafana, and hands the two states to the log, the alerter and the gauges. A reload
 * swaps in the new settings and rebuilds only the parts that need it; the updater does its work on
 * a thread of its own.
 */
#include "core_service.h"

#include "quorvelmar/service_findings.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "quorvelmar/clock.h"
#include "quorvelmar/config.h"
#include "quorvelmar/listen_check.h"
#include "quorvelmar/logging_utils.h"
#include "quorvelmar/process.h"
#include "quorvelmar/schema_migrations.h"
#include "quorvelmar/text.h"
#include "quorvelmar/time_format.h"

namespace qv {

namespace {

namespace fs = std::filesystem;

constexpr double kGrafanaTimeoutSeconds = 10.0;
const char* const kSeparator = "==================================";

// ---- texts ----

std::string to_upper_text(const std::string& s) {
    // The root locale keeps the result independent of the host's language, for example "i" becomes
    // "I" even on a Turkish system.
    std::string out;
    icu::UnicodeString::fromUTF8(s).toUpper(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

std::string health_text(const Map& health) { return to_json_text(to_json(Value(health))); }

std::optional<std::string> member_text(const Map& m, std::string_view key) {
    const Value* v = m.find(key);
    // An absent member and a null one both count as no text, so callers can supply their fallback
    // with value_or.
    if (!v || v->is_null()) return std::nullopt;
    return v->is_text() ? v->as_text() : to_display_string(*v);
}

// An outside text kept for lines, rows and alerts, which show at most kMaxLogTextBytes of it: a
// longer one is cut (at a character boundary) as it arrives, so a huge answer costs no more work
// than a small one; what is kept is still long enough to be shown as cut.
std::string bounded_text(std::string text) {
    constexpr std::size_t kKept = 2 * kMaxLogTextBytes;
    if (text.size() <= kKept) return text;
    // text[end] is the first byte to be dropped. While it is a UTF-8 continuation byte (10xxxxxx)
    // the cut would split a character, so it moves back to that character's first byte. A
    // three-byte character starting at kKept - 1 is dropped whole and kKept - 1 bytes stay.
    std::size_t end = kKept;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

// timespec is a C struct without a comparison of its own; both parts count, so two writes within
// one second still differ where the file system records nanoseconds.
bool operator==(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether two updater settings differ in more than what a running updater takes over (the
// switch, the interval and the time-out).
bool settings_beyond_overrides_changed(UpdaterSettings a, UpdaterSettings b) {
    // Works on copies and gives the ignored fields the same values on both sides, so the final
    // comparison sees only the rest. Intervals of 30 and 60 both become 0 and do not count as a
    // change. A field added to UpdaterSettings counts as a change, and so restarts the updater,
    // unless it is levelled here too.
    for (UpdaterSettings* s : {&a, &b}) {
        s->enabled = true;
        s->check_interval_minutes = 0;
        s->timeout_seconds = 0;
        s->warnings.clear();
    }
    return a != b;
}

// Modification time of `path`; nullopt when the file does not exist. Other failures throw.
std::optional<timespec> modification_time(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // ENOTDIR means that a parent in the path is not a directory, which also leaves no such
        // file. Other errors, such as a denied access, throw so that they are not mistaken for a
        // missing file.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "cannot read the modification time of " + path);
    }
    return st.st_mtim;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Start-up

QuorVelmarCoreService::QuorVelmarCoreService(std::optional<std::string> config_path_arg,
                                             std::optional<std::string> app_dir_arg, std::shared_ptr<HttpClient> http)
    : logger_(log::get_logger("CR")), http_(std::move(http)) {
    // The order matters. The path comes before the settings, and the settings before everything
    // built from them. Logging is up before the steps that log, and the database is open before
    // the log sink and the partitions, which both hold a reference to it.
    locate_configuration(std::move(config_path_arg), std::move(app_dir_arg));
    load_configuration();
    set_up_logging();
    note_reload_schedule();
    create_alerter();
    open_database();
    open_metrics_endpoint();
    attach_log_sink();
    prepare_partitions();
    reset_health_memory();
    derive_health_interval();
    apply_grafana_settings();
}

// The program itself ends without destroying the service (see main); this serves tests. The
// updater goes first: its thread logs into the sink, which writes through `db`.
QuorVelmarCoreService::~QuorVelmarCoreService() {
    s_.ransomware_updater.reset();
    if (s_.db_log_handler) log::remove_output(s_.db_log_handler);
}

void QuorVelmarCoreService::locate_configuration(std::optional<std::string> explicit_path,
                                                 std::optional<std::string> explicit_app_dir) {
    CoreFiles files = locate_core_files(explicit_path, explicit_app_dir);
    s_.app_dir = std::move(files.app_dir);
    s_.config_path = std::move(files.config_path);
}

void QuorVelmarCoreService::load_configuration() {
    const Json config = load_json_config(s_.config_path);
    s_.settings = parse_core_settings(config, SettingsStage::start_up);
}

void QuorVelmarCoreService::set_up_logging() {
    configure_logging(s_.settings.startup_logging_level, log_dir());
    logger_.info("Starting QuorVelmar core services");
}

void QuorVelmarCoreService::note_reload_schedule() {
    std::optional<timespec> mtime = modification_time(s_.config_path);
    // The file was loaded a moment ago, so a missing one has vanished since; without its time
    // there is nothing to compare later checks with.
    if (!mtime) throw std::runtime_error("Config file disappeared during start-up: " + s_.config_path);
    s_.config_mtime = *mtime;
    s_.config_reload_interval = s_.settings.config_reload_seconds;
    // Zero stands for no check so far, so the first cycle does not wait for a previous one.
    s_.last_config_check = 0;
}

void QuorVelmarCoreService::create_alerter() {
    outputs::AlertDispatcher::Options options;
    options.http = http_;
    s_.alert_outputs = std::make_unique<outputs::AlertDispatcher>(
        outputs::parse_alerting_settings(&s_.settings.alerting_section), options);
}

void QuorVelmarCoreService::open_database() {
    s_.db = std::make_unique<QuorVelmarDB>(s_.settings.database);
    try {
        check_schema_at_startup(*s_.db, logger_);
    } catch (const SchemaError& e) {
        // Logged before it is thrown on, so the reason is in the log even though the constructor
        // fails. Other exceptions pass through without a line from here.
        logger_.error("{}", e.what());
        throw;
    }
}

void QuorVelmarCoreService::open_metrics_endpoint() {
    if (!s_.settings.metrics_listen) return;
    check_listen_bindable(*s_.settings.metrics_listen, "serve metrics");  // a clear line for a port in use
    s_.metrics_endpoint = std::make_unique<MetricsEndpoint>(*s_.settings.metrics_listen);
    // The gauges register on the endpoint's registry, so the endpoint has to exist first and must
    // outlive them.
    s_.metrics = std::make_unique<CoreMetrics>(s_.metrics_endpoint->registry());
    logger_.info("Metrics served on http://{}/metrics", *s_.settings.metrics_listen);
}

// The partitions of the next intervals at start, then once an hour from the health cycle.
void QuorVelmarCoreService::prepare_partitions() {
    s_.partitions = std::make_unique<PartitionMaintenance>(*s_.db, s_.settings.partition_interval, logger_);
    s_.partitions->run(now_utc());
}

void QuorVelmarCoreService::attach_log_sink() {
    s_.db_log_handler = std::make_shared<DatabaseLogHandler>(*s_.db);
    // From here on log lines also go to the database. Earlier start-up lines do not, as the sink
    // needs an open connection.
    log::add_output(s_.db_log_handler);
    s_.db->insert_system_log("INFO", "Core", "Service started");
}

void QuorVelmarCoreService::reset_health_memory() {
    s_.last_health_state = {};
    // Remembers which switch position the updater was started with; switch_updater() compares
    // later configurations with this and not with the previous settings.
    s_.ransomware_enabled = s_.settings.updater.enabled;
}

void QuorVelmarCoreService::derive_health_interval() {
    // The warnings were collected while parsing, before logging was set up, and are written here,
    // where both the log and the database sink receive them.
    for (const std::string& warning : s_.settings.health_interval_warnings) logger_.warning("{}", warning);
    for (const std::string& line : s_.settings.unknown_keys) logger_.warning("{}", line);
    // Without a usable interval in the configuration the start falls back to 60 seconds; a reload
    // keeps the running interval instead.
    s_.health_interval = s_.settings.health_interval.value_or(60.0);
    s_.grafana_health_interval = s_.health_interval;
}

void QuorVelmarCoreService::apply_grafana_settings() {
    // Forgets the time of the last check so that new settings do not wait out the old interval.
    // Until the next request the state is a placeholder, "UNKNOWN" or "DISABLED", neither of which
    // raises an alert.
    s_.last_grafana_check = 0;
    bool on = s_.settings.grafana.enabled.on;
    s_.last_grafana_state = on ? "UNKNOWN" : "DISABLED";
    s_.last_grafana_status = on ? "unknown" : "DISABLED";
}

std::string QuorVelmarCoreService::log_dir() const { return (fs::path(s_.app_dir) / "logs").string(); }

// ---------------------------------------------------------------------------------------------
// Loop

void QuorVelmarCoreService::run() {
    initialise_services();
    running_ = true;
    {
        process::StopSignal signals;
        auto report = [&](int signo) { report_signal(signals, signo); };
        while (running_.load() && !signals.stop_requested()) {
            perform_health_checks();
            // Reports the signals that came in during the checks, before the sleep begins. A stop
            // among them clears running_.
            for (int signo : signals.take_signals()) report(signo);
            // A signal is reported as it arrives and a stop ends the sleep at once; the wait
            // saturates, so no interval wraps round into a short one.
            signals.wait_for(std::max(s_.health_interval, kMinHealthIntervalSeconds), process::StopSignal::Wake::on_stop,
                             report);
        }
    }
    shutdown();
}

void QuorVelmarCoreService::report_signal(process::StopSignal& signals, int signo) {
    // SIGHUP is the one signal that does not end the service; any other one reported here clears
    // running_, which the loop tests before its next cycle.
    if (signo != SIGHUP) {
        logger_.info("Received signal {}, shutting down", signo);
        running_ = false;
        return;
    }
    // A log rotation moved the file away: write on in a new one at the same path.
    if (!signals.take_reopen_request()) return;
    try {
        // A failure to reopen is logged and the service carries on, since losing a log file is no
        // reason to stop the checks.
        log::reopen_files();
    } catch (const std::exception& e) {
        logger_.error("Cannot reopen the log file: {}", e.what());
    }
}

void QuorVelmarCoreService::perform_health_checks() {
    // Comes first so that the rest of the cycle already works with the new settings, and with the
    // new alerter if it was replaced.
    maybe_reload_config();
    if (s_.partitions) s_.partitions->run(now_utc());
    logger_.info("{}", kSeparator);

    Map health = s_.db->health_check();
    std::string db_state = "OK";
    std::string db_status = "OK";
    if (health.get("status") != Value("healthy")) {
        db_state = "ERROR";
        db_status = "ERROR (" + member_text(health, "error").value_or("unknown") + ")";
        logger_.error("Database health check failed: {}", health_text(health));
    }

    std::optional<std::int64_t> patterns;
    // The count comes from the updater, so without one there is no number: the log shows "N/A" and
    // the gauge's series is removed.
    if (s_.ransomware_updater) patterns = s_.ransomware_updater->get_total_extensions_count();
    std::string extensions = patterns ? std::to_string(*patterns) : "N/A";

    auto [grafana_state, grafana_status] = check_grafana_health();
    // Unlike the alerts, this row is written in each cycle that finds WARN or ERROR, also when the
    // state is a remembered one and no request was made.
    if (grafana_state == "WARN" || grafana_state == "ERROR")
        s_.db->insert_system_log(grafana_state == "ERROR" ? "ERROR" : "WARNING", "Grafana", "Grafana health " + grafana_state,
                                 grafana_status);

    logger_.info("Database : {} | Grafana : {} | Extension : {}", db_status, to_upper_text(grafana_status), extensions);
    handle_health_alerts(db_state, grafana_state, health);
    update_metrics(db_state, grafana_state, patterns);
}

void QuorVelmarCoreService::update_metrics(const std::string& db_state, const std::string& grafana_state,
                                           std::optional<std::int64_t> patterns) {
    // No metrics object exists when no metrics address is configured at start-up; the rest of the
    // cycle does not depend on it.
    if (!s_.metrics) return;
    s_.metrics->set_health_state("database", db_state);
    s_.metrics->set_health_state("grafana", grafana_state);
    s_.metrics->set_catalogue_size(patterns);
    if (s_.partitions) s_.metrics->set_events_outside_partitions(s_.partitions->rows_outside_partitions());
    s_.metrics->set_updater_failures(s_.ransomware_updater ? std::optional<int>(s_.ransomware_updater->consecutive_failures.load())
                                                           : std::nullopt);
    if (s_.ransomware_updater) {
        // There is no time until an update has succeeded, and the gauge is then left alone.
        // Microseconds become seconds: 1,500,000 gives 1.5.
        if (std::optional<LocalTime> done = s_.ransomware_updater->last_update())
            s_.metrics->set_updater_last_success(static_cast<double>(from_local(*done).micros) / 1e6);
    }
}

std::pair<std::string, std::string> QuorVelmarCoreService::check_grafana_health() {
    const CoreSettings::Grafana& grafana = s_.settings.grafana;
    // A missing or empty address counts as switched off, even with the switch on. The remembered
    // state is overwritten as well, so no old result remains.
    if (!grafana.enabled.on || !grafana.healthcheck_url || grafana.healthcheck_url->empty()) {
        s_.last_grafana_state = "DISABLED";
        s_.last_grafana_status = "DISABLED";
        return {s_.last_grafana_state, s_.last_grafana_status};
    }
    double now = now_seconds();
    // Within the interval the last result is returned without a request. The time is noted before
    // the request, so a failing or slow Grafana is also asked only once per interval, counted from
    // the start of the attempt.
    if (now - s_.last_grafana_check < s_.grafana_health_interval) return {s_.last_grafana_state, s_.last_grafana_status};
    s_.last_grafana_check = now;

    HttpOptions options;
    options.connect_timeout_seconds = kGrafanaTimeoutSeconds;
    options.read_timeout_seconds = kGrafanaTimeoutSeconds;
    options.timeout_seconds = 0;  // the read time-out bounds each wait, as for the feed
    options.follow_redirects = true;

    std::string state, status;
    try {
        HttpResponse response = http_->get(*grafana.healthcheck_url, options);
        // Only 200 is read further; any other code, 204 included, becomes ERROR with a status such
        // as "HTTP 204".
        if (response.status == 200) {
            Json body;
            bool is_json = true;
            try {
                body = parse_json(response.body);
            } catch (const Json::exception&) {
                is_json = false;
            }
            if (!is_json) {
                // A 200 whose body is not JSON, such as a login page, gets the status "200". That
                // is not "ok", so the state becomes WARN.
                status = "200";
            } else if (!body.is_object()) {
                status = to_json_text(body);
            } else if (const Json* st = json_find(body, {"status"}); !st) {
                // An object without a status member counts as healthy, because the server answered
                // 200 and reported nothing else.
                status = "ok";
            } else {
                // A status that is not a string is shown as JSON text: the number 1 becomes "1"
                // and leads to WARN.
                status = st->is_string() ? st->get<std::string>() : to_json_text(*st);
            }
            status = bounded_text(std::move(status));
            // The case of the answer does not matter: "OK", "Ok" and "ok" all give OK, and any
            // other text gives WARN.
            state = to_lower(status) == "ok" ? "OK" : "WARN";
        } else {
            state = "ERROR";
            status = "HTTP " + std::to_string(response.status);
        }
    } catch (const std::exception& e) {
        // A failed connection or a time-out is a result of the check, not a failure of the cycle,
        // so it ends here as ERROR with the exception's text.
        state = "ERROR";
        status = bounded_text(e.what());
    }
    s_.last_grafana_state = state;
    s_.last_grafana_status = status;
    return {state, status};
}

void QuorVelmarCoreService::handle_health_alerts(const std::string& db_state, const std::string& grafana_state,
                                                 const Map& db_details) {
    std::vector<Finding> findings;
    // A finding is made on the change into a bad state, not while it lasts. For the database, OK,
    // ERROR, ERROR, OK, ERROR gives findings at the second and the fifth cycle.
    if (db_state != s_.last_health_state.db && db_state == "ERROR")
        findings.push_back(health_finding("Database", member_text(db_details, "error").value_or("Database health check failed"),
                                          health_text(db_details), Severity::high));
    s_.last_health_state.db = db_state;
    // Grafana has two bad states, so a move from WARN to ERROR or back is a change too and raises
    // another finding.
    if (grafana_state != s_.last_health_state.grafana && (grafana_state == "WARN" || grafana_state == "ERROR"))
        findings.push_back(health_finding("Grafana", "Grafana health " + grafana_state, s_.last_grafana_status,
                                          Severity::medium));
    // The states are remembered even when there is no alerter to publish to.
    s_.last_health_state.grafana = grafana_state;
    if (s_.alert_outputs && !findings.empty()) s_.alert_outputs->publish(findings);
}

void QuorVelmarCoreService::shutdown() {
    // The updater stops while the sink is still attached, so what it logs on the way out can reach
    // the database. The sink then goes before the final row and the final log line.
    stop_updater();
    log::remove_output(s_.db_log_handler);
    s_.db->insert_system_log("INFO", "Core", "Service stopped");
    logger_.info("QuorVelmar core services stopped");
}

// ---------------------------------------------------------------------------------------------
// Updater control

void QuorVelmarCoreService::initialise_services() {
    if (s_.ransomware_enabled.on) start_updater();
}

void QuorVelmarCoreService::start_updater() {
    // Reads the settings and not the remembered switch, so callers must have put the new settings
    // in place first.
    if (!s_.settings.updater.enabled.on) return;
    ConnectionProvider provider = s_.db->connection_provider();
    // Makes this a restart when an updater is running: the old one is stopped and released before
    // the new one is built, and the log table gets a stop row followed by a start row.
    stop_updater();
    s_.ransomware_updater = std::make_unique<RansomwareUpdater>(std::move(provider), s_.settings.feed,
                                                              "backups/ransomware_extensions", nullptr, http_);
    // Set before the thread starts, so that its first cycle already runs with the configured
    // interval and time-out.
    apply_updater_overrides(s_.settings.updater);
    s_.ransomware_updater->start_auto_update();
    s_.db->insert_system_log("INFO", "RansomwareUpdater", "Service started");
}

void QuorVelmarCoreService::stop_updater() {
    if (!s_.ransomware_updater) return;
    s_.ransomware_updater->stop_auto_update();
    s_.ransomware_updater.reset();  // a thread still in its cycle runs on detached until the cycle ends
    s_.db->insert_system_log("INFO", "RansomwareUpdater", "Service stopped");
}

void QuorVelmarCoreService::apply_updater_overrides(const CoreSettings::Updater& settings) {
    // Needs an existing updater. A value is taken over, an unreadable one is logged and leaves the
    // current setting, and an absent one leaves it without a word.
    if (settings.interval_minutes.value) s_.ransomware_updater->check_interval_minutes = *settings.interval_minutes.value;
    else if (settings.interval_minutes.unreadable) logger_.warning("Invalid ransomware auto-update interval value");
    if (settings.timeout_seconds.value) s_.ransomware_updater->timeout_seconds = *settings.timeout_seconds.value;
    else if (settings.timeout_seconds.unreadable) logger_.warning("Invalid ransomware auto-update timeout value");
}

// ---------------------------------------------------------------------------------------------
// Reload

void QuorVelmarCoreService::maybe_reload_config() {
    double now = now_seconds();
    if (now - s_.last_config_check < s_.config_reload_interval) return;
    // Noted before the attempt, so a configuration that fails to load is tried again after the
    // reload interval and not in each health cycle.
    s_.last_config_check = now;
    try {
        reload_if_changed();
    } catch (const std::exception& e) {
        // A failed reload does not end the loop; the service goes on and reports the error in the
        // log and in the database.
        report_failed_reload(e.what());
    }
}

void QuorVelmarCoreService::report_failed_reload(const std::string& error) {
    logger_.error("Failed to reload config: {}", error);
    s_.db->insert_system_log("ERROR", "Core", "Config reload failed", error);
}

// Everything that can fail (the file, its settings, the log file) is done before anything changes.
void QuorVelmarCoreService::reload_if_changed() {
    // The time is read before the content. If the file is written again in between, the older time
    // is the one remembered, so the next check sees a difference and loads it once more.
    std::optional<timespec> mtime = modification_time(s_.config_path);
    if (!mtime) {
        logger_.warning("Config file missing during reload check: {}", s_.config_path);
        return;
    }
    // Any difference counts, also an older time, as when a backup copy is put back in place.
    if (*mtime == s_.config_mtime) return;
    logger_.info("Detected config change, reloading {}", s_.config_path);
    CoreSettings fresh = parse_core_settings(load_json_config(s_.config_path), SettingsStage::reload);
    LogOutputs outputs = make_log_outputs(fresh.logging_level, log_dir());
    // The new time is stored only in here. A file that fails to parse keeps differing from the
    // stored time and is reported at each check until it is corrected.
    apply_reload(std::move(fresh), *mtime, std::move(outputs));
}

void QuorVelmarCoreService::apply_reload(CoreSettings fresh, const timespec& mtime, LogOutputs outputs) {
    CoreSettings previous = std::move(s_.settings);
    // The new settings go in before the steps below, because start_updater(), replace_alerter()
    // and apply_grafana_settings() read them from s_. The old ones are kept for the comparisons.
    s_.settings = std::move(fresh);
    const CoreSettings& now = s_.settings;
    s_.config_mtime = mtime;
    s_.db->insert_system_log("INFO", "Core", "Config reloaded", to_json_text(now.core_section));

    install_log_outputs(outputs);
    log::add_output(s_.db_log_handler);

    s_.config_reload_interval = now.config_reload_seconds;

    for (const std::string& warning : now.health_interval_warnings) logger_.warning("{}", warning);
    // Without a usable value the running interval stays: a service on 30 seconds remains there and
    // does not fall back to the start-up default.
    if (now.health_interval) s_.health_interval = *now.health_interval;
    s_.grafana_health_interval = s_.health_interval;

    apply_grafana_settings();
    if (now.grafana.enabled != previous.grafana.enabled)
        s_.db->insert_system_log("INFO", "Grafana",
                                 std::string("Grafana health check ") + (now.grafana.enabled.on ? "enabled" : "disabled") +
                                     " via config reload",
                                 to_json_text(now.grafana_section));

    // Tells whether the switch changed. If it did, an updater started there already has all the
    // new settings, and the block below must not restart it.
    bool switched = switch_updater(now);
    replace_alerter();
    // An updater that simply went on running is restarted only for settings it reads when it is
    // made; a new interval or time-out is handed to it in place.
    if (s_.ransomware_updater && !switched) {
        if (settings_beyond_overrides_changed(now.feed, previous.feed)) {
            // The updater reads the rest of its section when it is made: a new one applies them.
            logger_.info("Ransomware updater settings changed via config reload; restarting");
            start_updater();
        } else {
            apply_updater_overrides(now.updater);
        }
    }
    logger_.info("Config reload complete");
}

bool QuorVelmarCoreService::switch_updater(const CoreSettings& fresh) {
    const Switch& wanted = fresh.updater.enabled;
    // An unchanged switch is left to the caller, which decides between a restart and an update in
    // place.
    if (wanted == s_.ransomware_enabled) return false;
    if (wanted.on) {
        logger_.info("Ransomware updater enabled via config reload; starting");
        start_updater();
        s_.db->insert_system_log("INFO", "RansomwareUpdater", "Enabled via config reload", to_json_text(fresh.updater_section));
    } else {
        logger_.info("Ransomware updater disabled via config reload; stopping");
        stop_updater();
        s_.db->insert_system_log("INFO", "RansomwareUpdater", "Disabled via config reload", to_json_text(fresh.updater_section));
    }
    // Recorded after the start or stop has gone through, so an exception on the way leaves the old
    // position and a later reload sees the difference again.
    s_.ransomware_enabled = wanted;
    return true;
}

void QuorVelmarCoreService::replace_alerter() {
    try {
        // A problem found while parsing takes the same path as one found while building: a
        // warning, and the rest of the reload goes on.
        if (s_.settings.alerting_problem) throw std::runtime_error(*s_.settings.alerting_problem);
        outputs::AlertDispatcher::Options options;
        options.http = http_;
        // The new alerter is complete before it is assigned, so if building it throws, the
        // previous one stays in use.
        s_.alert_outputs = std::make_unique<outputs::AlertDispatcher>(
            outputs::parse_alerting_settings(&s_.settings.alerting_section), options);
        logger_.info("Telegram alerter reloaded");
    } catch (const std::exception& e) {
        logger_.warning("Failed to reload Telegram alerter: {}", e.what());
    }
}

}  // namespace qv

#include "core_service.h"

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
#include "quorvelmar/logging_utils.h"
#include "quorvelmar/text.h"

namespace qv {

namespace {

namespace fs = std::filesystem;

constexpr double kMinHealthInterval = 5.0;
constexpr double kGrafanaTimeoutSeconds = 10.0;
const char* const kSeparator = "==================================";

// Sections the core reads itself; each must be an object when present.
constexpr std::string_view kCoreSections[] = {"core", "logging", "alerting", "grafana", "ransomware_auto_update"};
constexpr std::string_view kReloadSections[] = {"core", "grafana", "ransomware_auto_update"};

// ---- configuration values ----

const Json& empty_object() {
    static const Json e = Json::object();
    return e;
}

// The section `name`, or an empty object when absent (callers have checked it is an object).
const Json& section_of(const Json& config, std::string_view name) {
    const Json* s = json_find(config, {name});
    return s && s->is_object() ? *s : empty_object();
}

// A member that is present and not null.
const Json* present(const Json& section, std::string_view key) {
    const Json* v = json_find(section, {key});
    return v && !v->is_null() ? v : nullptr;
}

Json member_or(const Json& section, std::string_view key, const Json& fallback) {
    const Json* v = json_find(section, {key});
    return v ? *v : fallback;
}

void require_object_sections(const Json& config, std::span<const std::string_view> names) {
    if (!config.is_object()) throw std::runtime_error("Config is not a JSON object");
    for (std::string_view name : names) {
        const Json* s = json_find(config, {name});
        if (s && !s->is_object()) throw std::runtime_error("Config section '" + std::string(name) + "' is not an object");
    }
}

// A number of seconds from `key`, nullopt when absent or null; a value that does not read as a
// number throws.
std::optional<double> seconds_setting(const Json& section, std::string_view key, const std::string& label) {
    const Json* v = present(section, key);
    if (!v) return std::nullopt;
    if (std::optional<double> n = read_number(*v)) return n;
    throw std::runtime_error("Invalid " + label + " value: " + to_json_text(*v));
}

double reload_interval_of(const Json& config) {
    return seconds_setting(section_of(config, "core"), "config_reload_minutes", "core.config_reload_minutes").value_or(1.0) *
           60.0;
}

// Equality of two setting values, numbers and booleans compared as numbers (true equals 1, false 0).
bool same_setting(const Json& a, const Json& b) {
    auto numeric = [](const Json& v) { return v.is_boolean() || v.is_number(); };
    if (numeric(a) && numeric(b)) return read_number(a) == read_number(b);
    return a == b;
}

std::string level_name_setting(const Json* v) { return v && v->is_string() ? v->get<std::string>() : "INFO"; }

// ---- texts ----

std::string to_upper_text(const std::string& s) {
    std::string out;
    icu::UnicodeString::fromUTF8(s).toUpper(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

std::string health_text(const Map& health) { return to_json_text(to_json(Value(health))); }

std::optional<std::string> member_text(const Map& m, std::string_view key) {
    const Value* v = m.find(key);
    if (!v || v->is_null()) return std::nullopt;
    return v->is_text() ? v->as_text() : to_display_string(*v);
}

bool operator==(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Modification time of `path`; nullopt when the file does not exist. Other failures throw.
std::optional<timespec> modification_time(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "cannot read the modification time of " + path);
    }
    return st.st_mtim;
}

// ---- signals ----

std::atomic<int> g_pending_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void record_signal(int signo) { g_pending_signal.store(signo, std::memory_order_relaxed); }

// Installs the SIGINT/SIGTERM handler, which only records the signal, and a thread that reports a
// recorded signal at once and clears the service's running flag. The handler stays installed
// after the reporter ends, so a late signal no longer kills the process during shutdown.
class SignalReporter {
public:
    SignalReporter(std::atomic<bool>& running, const log::Logger& logger) : running_(running), logger_(logger) {
        struct sigaction sa {};
        sa.sa_handler = record_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGTERM, &sa, nullptr);
        thread_ = std::thread([this] { watch(); });
    }
    ~SignalReporter() {
        stop_.store(true);
        thread_.join();
    }
    SignalReporter(const SignalReporter&) = delete;
    SignalReporter& operator=(const SignalReporter&) = delete;

private:
    void watch() {
        while (!stop_.load()) {
            if (int signo = g_pending_signal.exchange(0)) {
                logger_.info("Received signal {}, shutting down", signo);
                running_.store(false);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::atomic<bool>& running_;
    const log::Logger& logger_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

// What a changed file will set, worked out before anything is changed.
struct QuorVelmarCoreService::ReloadPlan {
    LogOutputs outputs;
    double reload_interval = 60;
    std::optional<double> health_interval;
    bool invalid_minutes = false;
};

// ---------------------------------------------------------------------------------------------
// Start-up

QuorVelmarCoreService::QuorVelmarCoreService(std::optional<std::string> config_path_arg,
                                             std::optional<std::string> app_dir_arg, std::shared_ptr<HttpClient> http)
    : logger(log::get_logger("CR")), http_(std::move(http)) {
    locate_configuration(std::move(config_path_arg), std::move(app_dir_arg));
    load_configuration();
    set_up_logging();
    note_reload_schedule();
    create_alerter();
    open_database();
    attach_log_sink();
    reset_health_memory();
    derive_health_interval();
    apply_grafana_settings();
}

// The program itself ends without destroying the service (see main); this serves tests. The
// updater goes first: its thread logs into the sink, which writes through `db`.
QuorVelmarCoreService::~QuorVelmarCoreService() {
    ransomware_updater.reset();
    if (db_log_handler) log::remove_output(db_log_handler);
}

void QuorVelmarCoreService::locate_configuration(std::optional<std::string> explicit_path,
                                                 std::optional<std::string> explicit_app_dir) {
    fs::path exe_dir = fs::canonical("/proc/self/exe").parent_path();
    app_dir = explicit_app_dir ? fs::weakly_canonical(fs::absolute(*explicit_app_dir)).string() : exe_dir.string();
    if (explicit_path) {
        config_path = *explicit_path;
    } else {
        fs::path in_app = fs::path(app_dir) / "config" / "core_config.json";
        fs::path in_exe = exe_dir / "config" / "core_config.json";
        config_path = (fs::exists(in_app) || !fs::exists(in_exe) ? in_app : in_exe).string();
    }
    running = false;
    ransomware_updater.reset();
}

void QuorVelmarCoreService::load_configuration() {
    config = load_json_config(config_path);
    require_object_sections(config, kCoreSections);
}

void QuorVelmarCoreService::set_up_logging() {
    const Json& core = section_of(config, "core");
    std::string level = "INFO";
    if (const Json* v = json_find(core, {"logging_level"})) {
        level = level_name_setting(v);
    } else if (const Json* old = json_find(config, {"logging", "level"}); old && old->is_string() && !old->empty()) {
        level = old->get<std::string>();
    }
    configure_logging(level, log_dir());
    logger.info("Starting QuorVelmar core services");
}

void QuorVelmarCoreService::note_reload_schedule() {
    std::optional<timespec> mtime = modification_time(config_path);
    if (!mtime) throw std::runtime_error("Config file disappeared during start-up: " + config_path);
    config_mtime = *mtime;
    config_reload_interval = reload_interval_of(config);
    last_config_check = 0;
}

void QuorVelmarCoreService::create_alerter() {
    telegram_alerter = std::make_unique<TelegramAlerter>(section_of(config, "alerting"), http_);
}

void QuorVelmarCoreService::open_database() { db = std::make_unique<QuorVelmarDB>(config); }

void QuorVelmarCoreService::attach_log_sink() {
    db_log_handler = std::make_shared<DatabaseLogHandler>(*db);
    log::add_output(db_log_handler);
    db->insert_system_log("INFO", "Core", "Service started");
}

void QuorVelmarCoreService::reset_health_memory() {
    last_health_state = {};
    ransomware_enabled = member_or(section_of(config, "ransomware_auto_update"), "enabled", true);
}

void QuorVelmarCoreService::derive_health_interval() {
    const Json& core = section_of(config, "core");
    const Json* seconds = present(core, "health_check_interval_seconds");
    const Json* minutes = present(core, "health_check_interval_minutes");
    if (seconds && minutes) logger.warning("Both health_check_interval_minutes and _seconds provided; using minutes value");

    std::optional<double> interval;
    if (minutes) {
        if (std::optional<double> m = read_number(*minutes)) {
            interval = *m * 60.0;
        } else {
            logger.warning("Invalid core.health_check_interval_minutes value; falling back to seconds");
            seconds = nullptr;
        }
    }
    if (!interval && seconds) interval = seconds_setting(core, "health_check_interval_seconds", "core.health_check_interval_seconds");
    if (!interval)
        interval = seconds_setting(section_of(config, "database"), "health_check_interval_seconds",
                                   "database.health_check_interval_seconds")
                       .value_or(60.0);
    health_interval = std::max(*interval, kMinHealthInterval);
    grafana_health_interval = health_interval;
}

void QuorVelmarCoreService::apply_grafana_settings() {
    const Json& grafana = section_of(config, "grafana");
    grafana_enabled = member_or(grafana, "enabled", false);
    const Json* url = json_find(grafana, {"healthcheck_url"});
    grafana_health_url = url && url->is_string() ? std::optional<std::string>(url->get<std::string>()) : std::nullopt;
    last_grafana_check = 0;
    bool on = is_truthy(grafana_enabled);
    last_grafana_state = on ? "UNKNOWN" : "DISABLED";
    last_grafana_status = on ? "unknown" : "DISABLED";
}

std::string QuorVelmarCoreService::log_dir() const { return (fs::path(app_dir) / "logs").string(); }

// ---------------------------------------------------------------------------------------------
// Loop

void QuorVelmarCoreService::run() {
    initialise_services();
    running = true;
    {
        SignalReporter signals(running, logger);
        while (running.load()) {
            perform_health_checks();
            sleep_health_interval();
        }
    }
    shutdown();
}

void QuorVelmarCoreService::sleep_health_interval() const {
    // sleep_for resumes after a signal handler ran, so a signal does not cut the sleep short.
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(health_interval, kMinHealthInterval)));
}

void QuorVelmarCoreService::perform_health_checks() {
    _maybe_reload_config();
    logger.info("{}", kSeparator);

    Map health = db->health_check();
    std::string db_state = "OK";
    std::string db_status = "OK";
    if (health.get("status") != Value("healthy")) {
        db_state = "ERROR";
        db_status = "ERROR (" + member_text(health, "error").value_or("unknown") + ")";
        logger.error("Database health check failed: {}", health_text(health));
    }

    std::string extensions = ransomware_updater ? std::to_string(ransomware_updater->get_total_extensions_count()) : "N/A";

    auto [grafana_state, grafana_status] = _check_grafana_health();
    if (grafana_state == "WARN" || grafana_state == "ERROR")
        db->insert_system_log(grafana_state == "ERROR" ? "ERROR" : "WARNING", "Grafana", "Grafana health " + grafana_state,
                              grafana_status);

    logger.info("Database : {} | Grafana : {} | Extension : {}", db_status, to_upper_text(grafana_status), extensions);
    _handle_health_alerts(db_state, grafana_state, health);
}

std::pair<std::string, std::string> QuorVelmarCoreService::_check_grafana_health() {
    if (!is_truthy(grafana_enabled) || !grafana_health_url || grafana_health_url->empty()) {
        last_grafana_state = "DISABLED";
        last_grafana_status = "DISABLED";
        return {last_grafana_state, last_grafana_status};
    }
    double now = now_seconds();
    if (now - last_grafana_check < grafana_health_interval) return {last_grafana_state, last_grafana_status};
    last_grafana_check = now;

    HttpOptions options;
    options.connect_timeout_seconds = kGrafanaTimeoutSeconds;
    options.read_timeout_seconds = kGrafanaTimeoutSeconds;
    options.timeout_seconds = 0;  // the read time-out bounds each wait, as for the feed
    options.follow_redirects = true;

    std::string state, status;
    try {
        HttpResponse response = http_->get(*grafana_health_url, options);
        if (response.status == 200) {
            Json body;
            bool is_json = true;
            try {
                body = parse_json(response.body);
            } catch (const Json::exception&) {
                is_json = false;
            }
            if (!is_json) {
                status = "200";
            } else if (!body.is_object()) {
                status = to_json_text(body);
            } else if (const Json* s = json_find(body, {"status"}); !s) {
                status = "ok";
            } else {
                status = s->is_string() ? s->get<std::string>() : to_json_text(*s);
            }
            state = to_lower(status) == "ok" ? "OK" : "WARN";
        } else {
            state = "ERROR";
            status = "HTTP " + std::to_string(response.status);
        }
    } catch (const std::exception& e) {
        state = "ERROR";
        status = e.what();
    }
    last_grafana_state = state;
    last_grafana_status = status;
    return {state, status};
}

void QuorVelmarCoreService::_handle_health_alerts(const std::string& db_state, const std::string& grafana_state,
                                                  const Map& db_details) {
    bool alerts_on = telegram_alerter && is_truthy(to_json(telegram_alerter->get_status().get("enabled")));
    if (alerts_on) {
        if (db_state != last_health_state.db && db_state == "ERROR")
            telegram_alerter->send_error_alert(member_text(db_details, "error").value_or("Database health check failed"),
                                               "Database", health_text(db_details));
    }
    last_health_state.db = db_state;
    if (alerts_on) {
        if (grafana_state != last_health_state.grafana && (grafana_state == "WARN" || grafana_state == "ERROR"))
            telegram_alerter->send_warning_alert("Grafana health " + grafana_state, "Grafana", last_grafana_status);
    }
    last_health_state.grafana = grafana_state;
}

void QuorVelmarCoreService::shutdown() {
    _stop_ransomware_updater();
    log::remove_output(db_log_handler);
    db->insert_system_log("INFO", "Core", "Service stopped");
    logger.info("QuorVelmar core services stopped");
}

// ---------------------------------------------------------------------------------------------
// Updater control

void QuorVelmarCoreService::initialise_services() {
    if (is_truthy(ransomware_enabled)) _start_ransomware_updater();
}

void QuorVelmarCoreService::_start_ransomware_updater() {
    const Json& section = section_of(config, "ransomware_auto_update");
    if (!is_truthy(member_or(section, "enabled", true))) return;
    ConnectionProvider provider = db->connection_provider();
    _stop_ransomware_updater();
    ransomware_updater = std::make_unique<RansomwareUpdater>(std::move(provider), section, "backups/ransomware_extensions", nullptr, http_);
    apply_updater_overrides(section);
    ransomware_updater->start_auto_update();
    db->insert_system_log("INFO", "RansomwareUpdater", "Service started");
}

void QuorVelmarCoreService::_stop_ransomware_updater() {
    if (!ransomware_updater) return;
    ransomware_updater->stop_auto_update();
    ransomware_updater.reset();  // a thread still in its cycle runs on detached until the cycle ends
    db->insert_system_log("INFO", "RansomwareUpdater", "Service stopped");
}

void QuorVelmarCoreService::apply_updater_overrides(const Json& section) {
    const Json* preferred = json_find(section, {"health_check_interval_minutes"});
    const Json* interval = preferred && is_truthy(*preferred) ? preferred : json_find(section, {"check_interval_minutes"});
    if (interval && !interval->is_null()) {
        if (std::optional<double> minutes = read_number(*interval)) ransomware_updater->check_interval_minutes = *minutes;
        else logger.warning("Invalid ransomware auto-update interval value");
    }
    if (const Json* timeout = present(section, "timeout_seconds")) {
        if (std::optional<double> seconds = read_number(*timeout)) ransomware_updater->timeout_seconds = *seconds;
        else logger.warning("Invalid ransomware auto-update timeout value");
    }
}

// ---------------------------------------------------------------------------------------------
// Reload

void QuorVelmarCoreService::_maybe_reload_config() {
    double now = now_seconds();
    if (now - last_config_check < config_reload_interval) return;
    last_config_check = now;
    try {
        reload_if_changed();
    } catch (const std::exception& e) {
        report_failed_reload(e.what());
    }
}

void QuorVelmarCoreService::report_failed_reload(const std::string& error) {
    logger.error("Failed to reload config: {}", error);
    db->insert_system_log("ERROR", "Core", "Config reload failed", error);
}

void QuorVelmarCoreService::reload_if_changed() {
    std::optional<timespec> mtime = modification_time(config_path);
    if (!mtime) {
        logger.warning("Config file missing during reload check: {}", config_path);
        return;
    }
    if (*mtime == config_mtime) return;
    logger.info("Detected config change, reloading {}", config_path);
    Json fresh = load_json_config(config_path);
    ReloadPlan plan = plan_reload(fresh);
    apply_reload(std::move(fresh), *mtime, std::move(plan));
}

QuorVelmarCoreService::ReloadPlan QuorVelmarCoreService::plan_reload(const Json& fresh) const {
    require_object_sections(fresh, kReloadSections);
    const Json& core = section_of(fresh, "core");
    ReloadPlan plan;
    plan.reload_interval = reload_interval_of(fresh);
    if (const Json* minutes = present(core, "health_check_interval_minutes")) {
        if (std::optional<double> m = read_number(*minutes)) plan.health_interval = *m * 60.0;
        else plan.invalid_minutes = true;
    } else {
        plan.health_interval = seconds_setting(core, "health_check_interval_seconds", "core.health_check_interval_seconds");
    }
    if (plan.health_interval) plan.health_interval = std::max(*plan.health_interval, kMinHealthInterval);
    plan.outputs = make_log_outputs(level_name_setting(json_find(core, {"logging_level"})), log_dir());
    return plan;
}

void QuorVelmarCoreService::apply_reload(Json fresh, const timespec& mtime, ReloadPlan plan) {
    config = std::move(fresh);
    config_mtime = mtime;
    db->insert_system_log("INFO", "Core", "Config reloaded", to_json_text(section_of(config, "core")));

    install_log_outputs(plan.outputs);
    log::add_output(db_log_handler);

    config_reload_interval = plan.reload_interval;

    if (plan.invalid_minutes) logger.warning("Invalid core.health_check_interval_minutes; keeping previous interval");
    if (plan.health_interval) health_interval = *plan.health_interval;
    grafana_health_interval = health_interval;

    Json was_enabled = grafana_enabled;
    apply_grafana_settings();
    if (!same_setting(grafana_enabled, was_enabled))
        db->insert_system_log("INFO", "Grafana",
                              std::string("Grafana health check ") + (is_truthy(grafana_enabled) ? "enabled" : "disabled") +
                                  " via config reload",
                              to_json_text(section_of(config, "grafana")));

    const Json& updater_section = section_of(config, "ransomware_auto_update");
    switch_updater(updater_section);
    replace_alerter();
    if (ransomware_updater) {
        ransomware_updater->apply_settings(updater_section);  // every setting, feed_urls included
        apply_updater_overrides(updater_section);
    }
    logger.info("Config reload complete");
}

void QuorVelmarCoreService::switch_updater(const Json& section) {
    Json wanted = member_or(section, "enabled", true);
    if (same_setting(wanted, ransomware_enabled)) return;
    if (is_truthy(wanted)) {
        logger.info("Ransomware updater enabled via config reload; starting");
        _start_ransomware_updater();
        db->insert_system_log("INFO", "RansomwareUpdater", "Enabled via config reload", to_json_text(section));
    } else {
        logger.info("Ransomware updater disabled via config reload; stopping");
        _stop_ransomware_updater();
        db->insert_system_log("INFO", "RansomwareUpdater", "Disabled via config reload", to_json_text(section));
    }
    ransomware_enabled = std::move(wanted);
}

void QuorVelmarCoreService::replace_alerter() {
    try {
        const Json* alerting = json_find(config, {"alerting"});
        if (alerting && !alerting->is_object()) throw std::runtime_error("the alerting section is not an object");
        telegram_alerter = std::make_unique<TelegramAlerter>(alerting ? *alerting : empty_object(), http_);
        logger.info("Telegram alerter reloaded");
    } catch (const std::exception& e) {
        logger.warning("Failed to reload Telegram alerter: {}", e.what());
    }
}

}  // namespace qv

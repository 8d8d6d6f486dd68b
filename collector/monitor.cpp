#include "monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "quorvelmar/audit/audit_processor.h"
#include "quorvelmar/audit/behaviour_rules.h"
#include "quorvelmar/audit/unix_id_columns.h"
#include "quorvelmar/audit/wildcard.h"
#include "quorvelmar/clock.h"
#include "quorvelmar/process.h"
#include "quorvelmar/text.h"
#include "quorvelmar/time_format.h"

namespace qv::collector {

namespace {

// ---- Configuration -------------------------------------------------------------------------

struct Override {
    const char* variable;
    std::vector<std::string> path;
};

const std::vector<Override>& env_overrides() {
    static const std::vector<Override> table = {
        {"QUOR_DB_HOST", {"database", "host"}},
        {"QUOR_DB_NAME", {"database", "database"}},
        {"QUOR_DB_USER", {"database", "user"}},
        {"QUOR_DB_PASSWORD", {"database", "password"}},
        {"QUOR_DB_PORT", {"database", "port"}},
        {"QUOR_TELEGRAM_TOKEN", {"alerting", "telegram", "bot_token"}},
        {"QUOR_TELEGRAM_CHAT_ID", {"alerting", "telegram", "chat_id"}},
    };
    return table;
}

double modification_time(const struct stat& st) {
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Object members compared regardless of their order, numbers by value (10 equals 10.0).
bool same_json(const Json& a, const Json& b) {
    return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

Json section_or_empty(const Json& root, std::initializer_list<std::string_view> path) {
    const Json* found = json_find(root, path);
    return found ? *found : Json::object();
}

Json interval_setting(const Json& config) {
    const Json* v = json_find(config, {"processing", "schedule_interval_seconds"});
    return v ? *v : Json(10);
}

// A source entry's setting that must be text when it is set at all; "" when absent or empty.
std::string text_setting(const Json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !is_truthy(*it)) return "";
    if (!it->is_string()) throw std::runtime_error(fmt::format("'{}' is not a text: {}", key, to_json_text(*it)));
    return it->get<std::string>();
}

std::string source_name_of(const Json& source) {
    auto it = source.find("name");
    if (it == source.end() || !it->is_string()) throw std::runtime_error("audit source without a 'name'");
    return it->get<std::string>();
}

// The entries of audit_sources whose `enabled` counts as true, in list order.
std::vector<Json> enabled_sources(const Json& config) {
    std::vector<Json> out;
    auto it = config.find("audit_sources");
    if (it == config.end() || it->is_null()) return out;
    if (!it->is_array()) throw std::runtime_error("'audit_sources' is not a list");
    for (const Json& source : *it) {
        if (!source.is_object()) throw std::runtime_error("an entry of 'audit_sources' is not a map: " + to_json_text(source));
        auto enabled = source.find("enabled");
        if (enabled == source.end() || is_truthy(*enabled)) out.push_back(source);
    }
    return out;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

// ---- Paths ---------------------------------------------------------------------------------

// True when the path exists; false when it, or a directory on the way, is missing, when a part
// of the way is no directory, or when symbolic links loop. Any other failure is an error.
bool path_exists(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
    throw std::system_error(errno, std::generic_category(), "cannot examine " + path);
}

// A mount point's parent lies on another device or is the same file (the root). A symbolic link
// never is one; a path that cannot be examined counts as none.
bool is_mount_point(const std::string& path) {
    struct stat self, parent;
    if (::lstat(path.c_str(), &self) != 0 || S_ISLNK(self.st_mode)) return false;
    if (::lstat((path + "/..").c_str(), &parent) != 0) return false;
    return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

std::string join_path(const std::string& directory, const std::string& relative) {
    if (!directory.empty() && directory.back() == '/') return directory + relative;
    return directory + "/" + relative;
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
        config_ = _load_config();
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

Json QuorVelmarMonitor::_load_config() {
    const std::string path = config_path_.string();
    // The time is taken before the read: a change made meanwhile shows as a newer time next check.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    std::string text;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    bool failed = std::ferror(file);
    std::fclose(file);
    if (failed) throw std::runtime_error("cannot read " + path);

    Json config = parse_json(text);
    if (!config.is_object()) throw std::runtime_error("the configuration is not a JSON object");
    _apply_env_overrides(config);
    config_last_modified_ = modification_time(st);
    return config;
}

Json& QuorVelmarMonitor::_apply_env_overrides(Json& config) {
    for (const Override& o : env_overrides()) {
        const char* value = std::getenv(o.variable);
        if (!value || !*value) continue;
        Json* node = &config;
        for (std::size_t i = 0; i + 1 < o.path.size(); ++i) {
            if (!node->contains(o.path[i])) (*node)[o.path[i]] = Json::object();
            node = &(*node)[o.path[i]];
            if (!node->is_object())
                throw std::runtime_error(fmt::format("cannot apply {}: '{}' is not a map", o.variable, o.path[i]));
        }
        (*node)[o.path.back()] = std::string(value);
    }
    return config;
}

bool QuorVelmarMonitor::_check_config_changes() {
    struct stat st;
    if (::stat(config_path_.c_str(), &st) != 0) return false;
    return modification_time(st) != config_last_modified_;
}

bool QuorVelmarMonitor::_reload_config() {
    try {
        Json old_config = config_;
        // A failed load keeps the configuration in force and its recorded time: tried again later.
        config_ = _load_config();
        _handle_config_changes(old_config, config_);
        logger_.info("🔄 Configuration reloaded successfully");
        return true;
    } catch (const std::exception& e) {
        logger_.error("❌ Failed to reload configuration: {}", e.what());
        return false;
    }
}

void QuorVelmarMonitor::_handle_config_changes(const Json& old_config, const Json& new_config) {
    try {
        if (!same_json(section_or_empty(old_config, {"alerting", "telegram"}),
                       section_or_empty(new_config, {"alerting", "telegram"}))) {
            logger_.info("🔄 Telegram configuration changed, updating alerter...");
            _reinitialize_telegram_alerter();
        }
        Json old_interval = interval_setting(old_config);
        Json new_interval = interval_setting(new_config);
        if (!same_json(old_interval, new_interval))
            logger_.info("🔄 Processing interval changed: {}s → {}s", format_json_number(old_interval),
                         format_json_number(new_interval));
    } catch (const std::exception& e) {
        logger_.error("❌ Error handling config changes: {}", e.what());
    }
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
        if (!_setup_database()) {
            _log_session_footer("SYSTEM INITIALIZATION", "FAILED");
            return false;
        }
        _initialize_telegram_alerter();
        _log_received_signals();
        _create_processor();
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
    {
        ConnectionLease lease = db_->get_connection();
        unix_id_columns_ = audit::find_unix_id_columns(*lease);
    }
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
    behaviour_ = std::make_unique<audit::BehaviourRules>(audit::BehaviourSettings::from_config(config_));
    logger_.info("🧭 Behavioural rules: {}", behaviour_->settings().summary());
    logger_.info("✅ Audit processor initialized");
}

void QuorVelmarMonitor::_log_configuration_summary() {
    _log_subsection("CONFIGURATION SUMMARY");
    std::vector<std::string> names;
    for (const Json& source : enabled_sources(config_)) names.push_back(source_name_of(source));
    logger_.info("📊 Monitoring {} audit sources: {}", names.size(), join(names, ", "));

    std::vector<std::string> detections;
    if (auto it = config_.find("threat_detection"); it != config_.end() && !it->is_null()) {
        if (!it->is_object()) throw std::runtime_error("'threat_detection' is not a map");
        for (const auto& [key, value] : it->items())
            if (starts_with(key, "enable_") && is_truthy(value)) detections.push_back(key);
    }
    logger_.info("🔍 Threat detection enabled: {}", join(detections, ", "));
}

// ---- The loop ------------------------------------------------------------------------------

int QuorVelmarMonitor::start_monitoring() {
    if (!initialize()) {
        logger_.error("❌ Failed to initialize QuorVelmar");
        return 1;
    }
    // A stop signal that came during start-up is honoured: shut down instead of looping.
    running_.store(true);
    _log_received_signals();

    if (!_stopping()) {
        _log_session_header("MONITORING STARTED");
        logger_.info("🎯 QuorVelmar monitoring loop active");
        logger_.info("⏰ Processing interval: {} seconds", format_json_number(interval_setting(config_)));
        try {
            long cycle = 0;
            while (!_stopping()) _run_cycle(++cycle);
        } catch (const std::exception& e) {
            logger_.error("💥 Fatal error in monitoring loop: {}", e.what());
        }
    }
    shutdown();
    return 0;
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
    if (stats_.events_processed > 0 && stats_.events_processed % 1000 == 0) _log_performance_stats();

    const double pause = _interval_seconds() - (now_seconds() - started);
    _log_received_signals();
    if (pause > 0) _sleep(pause);
}

double QuorVelmarMonitor::_interval_seconds() const {
    Json interval = interval_setting(config_);
    if (!interval.is_number())
        throw std::runtime_error("processing.schedule_interval_seconds is not a number: " + to_json_text(interval));
    return interval.get<double>();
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

void QuorVelmarMonitor::_process_audit_sources() {
    const std::vector<Json> sources = enabled_sources(config_);
    if (sources.empty()) {
        logger_.warning("⚠️ No enabled audit sources found");
        return;
    }
    logger_.info("📊 Processing {} audit sources...", sources.size());
    _check_and_update_ransomware_cache();

    for (std::size_t i = 0; i < sources.size(); ++i) {
        _log_received_signals();
        const std::string name = source_name_of(sources[i]);
        logger_.info("───── Source {}/{}: {} ─────", i + 1, sources.size(), name);
        try {
            _process_single_source(sources[i]);
        } catch (const std::exception& e) {
            const std::string message = fmt::format("Failed to process source {}: {}", name, e.what());
            logger_.error("❌ {}", message);
            _send_source_error(message, "Source: " + name, e.what());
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
        const std::optional<LocalTime> loaded = processor_->_cache_load_time();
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

void QuorVelmarMonitor::_process_single_source(const Json& source) {
    const std::string name = source_name_of(source);
    const std::optional<std::string> audit_path = _resolve_audit_path(source, name);
    if (!audit_path) return;

    const Instant watermark = db_->get_last_event_time(name);
    logger_.debug("🔄 Processing {}: {}", name, *audit_path);
    logger_.debug("   Last event time: {}", format_iso_utc(watermark));

    auto [events, threats] = processor_->parse_audit_file(*audit_path, name, watermark);
    if (events.empty()) return;
    for (auto& finding : behaviour_->evaluate(events)) threats.push_back(std::move(finding));
    audit::drop_missing_unix_ids(events, unix_id_columns_);

    events = _classify_events(std::move(events));
    logger_.info("📄 {}: {} new events, {} threats", name, events.size(), threats.size());
    _store_batch(name, events, threats);
}

std::optional<std::string> QuorVelmarMonitor::_resolve_audit_path(const Json& source, const std::string& name) {
    const std::string audit_file = text_setting(source, "audit_file");
    if (audit_file.empty()) {
        logger_.warning("⚠️ Source {} missing 'audit_file' setting", name);
        return std::nullopt;
    }

    std::string audit_path = audit_file;
    if (audit_file.front() != '/') {
        std::string target = text_setting(source, "target");
        if (target.empty()) {
            auto mount = source.find("mount");
            if (mount != source.end() && is_truthy(*mount)) {
                if (!mount->is_object()) throw std::runtime_error("'mount' is not a map: " + to_json_text(*mount));
                target = text_setting(*mount, "target");
            }
        }
        if (target.empty()) {
            const std::string message =
                fmt::format("Relative audit_file '{}' for {} but no mount target provided", audit_file, name);
            logger_.warning("⚠️ {}", message);
            _send_source_warning(message, name, "Configure mount.target or provide absolute path");
            return std::nullopt;
        }
        if (!path_exists(target)) {
            const std::string message = "Mount target does not exist: " + target;
            logger_.warning("⚠️ {}", message);
            _send_source_warning(message, name, "Collector cannot access audit logs");
            return std::nullopt;
        }
        if (!is_mount_point(target))
            logger_.warning("⚠️ Mount target {} is reachable but not reported as a mounted filesystem", target);
        audit_path = join_path(target, audit_file);
    }

    if (!path_exists(audit_path)) {
        const std::string message = "Audit file not found: " + audit_path;
        logger_.warning("⚠️  {}", message);
        _send_source_warning(message, name, "Expected path: " + audit_path);
        return std::nullopt;
    }
    return audit_path;
}

std::vector<Map> QuorVelmarMonitor::_classify_events(std::vector<Map> events) {
    // One connection for the whole batch, given back before anything is stored.
    ConnectionLease lease = db_->get_connection();
    return processor_->process_events_with_ransomware_check(std::move(events), &*lease);
}

void QuorVelmarMonitor::_store_batch(const std::string& name, const std::vector<Map>& events, std::vector<Map>& threats) {
    try {
        // Events and findings in one transaction: a failure stores neither.
        stats_.events_processed += db_->store_batch(events, threats);
        stats_.threats_detected += static_cast<std::int64_t>(threats.size());
    } catch (const std::exception& e) {
        const std::string message = fmt::format("Failed to insert data for {}: {}", name, e.what());
        logger_.error("❌ {}", message);
        _send_source_error(message, name, e.what());
        return;
    }
    if (!threats.empty()) _report_threats(threats, name);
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
                telegram_alerter_->send_ransomware_alert(audit::is_behaviour_finding(threat) ? audit::behaviour_alert(threat)
                                                                                          : ransomware_threat_alert(threat));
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

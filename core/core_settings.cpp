#include "core_settings.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <stdexcept>

#include "quorvelmar/metrics.h"
#include "quorvelmar/process.h"
#include "quorvelmar/settings_reader.h"
#include "quorvelmar/text.h"

namespace qv {

namespace {

constexpr std::string_view kStartUpSections[] = {"core", "logging", "alerting", "grafana", "ransomware_auto_update",
                                                 "metrics"};
constexpr std::string_view kReloadSections[] = {"core", "grafana", "ransomware_auto_update"};

const Json& empty_object() {
    static const Json e = Json::object();
    return e;
}

const Json& section_of(const Json& config, std::string_view name) {
    const Json* s = json_find(config, {name});
    return s && s->is_object() ? *s : empty_object();
}

const Json* present(const Json& section, std::string_view key) {
    const Json* v = json_find(section, {key});
    return v && !v->is_null() ? v : nullptr;
}

void require_object_sections(const Json& config, std::span<const std::string_view> names) {
    if (!config.is_object()) throw std::runtime_error("Config is not a JSON object");
    for (std::string_view name : names) {
        const Json* s = json_find(config, {name});
        if (s && !s->is_object()) throw std::runtime_error("Config section '" + std::string(name) + "' is not an object");
    }
}

// A number or a text that reads as one whole, but infinite or NaN ("inf", "nan", "1e400").
bool non_finite(const Json& v) {
    if (v.is_number_float()) return !std::isfinite(v.get<double>());
    if (!v.is_string()) return false;
    std::string text(trim(v.get_ref<const std::string&>()));
    if (text.empty()) return false;
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && !std::isfinite(d);
}

[[noreturn]] void invalid(const std::string& key, const Json& v) {
    throw std::runtime_error("Invalid " + key + " value: " + to_json_text(v));
}

// `key` of `section`, labelled `label` in errors. Infinity and NaN always throw.
LenientNumber number_setting(const Json& section, std::string_view key, const std::string& label) {
    LenientNumber n;
    const Json* v = present(section, key);
    if (!v) return n;
    if (non_finite(*v)) invalid(label, *v);
    n.value = read_number(*v);
    n.unreadable = !n.value;
    return n;
}

// A number that must read when it is used.
double strict(const LenientNumber& n, const Json& section, std::string_view key, const std::string& label) {
    if (n.unreadable) invalid(label, *json_find(section, {key}));
    return *n.value;
}

Switch switch_setting(const Json& section, std::string_view key, bool fallback) {
    const Json* v = json_find(section, {key});
    if (!v) return Switch{fallback, format_real(fallback ? 1.0 : 0.0)};
    Switch s;
    s.on = is_truthy(*v);
    if (v->is_boolean()) s.written = format_real(v->get<bool>() ? 1.0 : 0.0);
    else if (v->is_number()) s.written = format_real(v->get<double>());
    else s.written = to_json_text(*v);
    return s;
}

void read_health_interval(CoreSettings& s, const Json& config, SettingsStage stage) {
    const Json& core = section_of(config, "core");
    const std::string minutes_key = "core.health_check_interval_minutes";
    const std::string seconds_key = "core.health_check_interval_seconds";
    LenientNumber minutes = number_setting(core, "health_check_interval_minutes", minutes_key);
    LenientNumber seconds = number_setting(core, "health_check_interval_seconds", seconds_key);
    bool minutes_given = minutes.value || minutes.unreadable;
    bool seconds_given = seconds.value || seconds.unreadable;

    std::optional<double> interval;
    if (stage == SettingsStage::start_up) {
        if (minutes_given && seconds_given)
            s.health_interval_warnings.push_back("Both health_check_interval_minutes and _seconds provided; using minutes value");
        if (minutes.value) {
            interval = *minutes.value * 60.0;
        } else if (minutes.unreadable) {
            s.health_interval_warnings.push_back("Invalid core.health_check_interval_minutes value; falling back to seconds");
            seconds_given = false;
        }
        if (!interval && seconds_given) interval = strict(seconds, core, "health_check_interval_seconds", seconds_key);
        if (!interval) {
            const Json& database = section_of(config, "database");
            const std::string key = "database.health_check_interval_seconds";
            LenientNumber fallback = number_setting(database, "health_check_interval_seconds", key);
            interval = fallback.value || fallback.unreadable ? strict(fallback, database, "health_check_interval_seconds", key)
                                                             : 60.0;
        }
    } else if (minutes.unreadable) {
        s.health_interval_warnings.push_back("Invalid core.health_check_interval_minutes; keeping previous interval");
    } else if (minutes.value) {
        interval = *minutes.value * 60.0;
    } else if (seconds_given) {
        interval = strict(seconds, core, "health_check_interval_seconds", seconds_key);
    }
    if (interval) s.health_interval = std::max(*interval, kMinHealthIntervalSeconds);
}

void read_updater(CoreSettings::Updater& u, const Json& section) {
    u.enabled = switch_setting(section, "enabled", true);
    const Json* preferred = json_find(section, {"health_check_interval_minutes"});
    bool use_preferred = preferred && is_truthy(*preferred);
    const char* key = use_preferred ? "health_check_interval_minutes" : "check_interval_minutes";
    u.interval_minutes = number_setting(section, key, std::string("ransomware_auto_update.") + key);
    u.timeout_seconds = number_setting(section, "timeout_seconds", "ransomware_auto_update.timeout_seconds");
}

std::string level_name(const Json* v) { return v && v->is_string() ? v->get<std::string>() : "INFO"; }

}  // namespace

CoreSettings parse_core_settings(const Json& config, SettingsStage stage) {
    require_object_sections(config, stage == SettingsStage::start_up ? std::span<const std::string_view>(kStartUpSections)
                                                                      : std::span<const std::string_view>(kReloadSections));
    CoreSettings s;
    const Json& core = section_of(config, "core");
    s.core_section = core;

    const Json* level = json_find(core, {"logging_level"});
    s.logging_level = level_name(level);
    s.startup_logging_level = s.logging_level;
    if (!level) {
        const Json* old = json_find(config, {"logging", "level"});
        if (old && old->is_string() && !old->empty()) s.startup_logging_level = old->get<std::string>();
    }

    LenientNumber reload = number_setting(core, "config_reload_minutes", "core.config_reload_minutes");
    if (reload.value || reload.unreadable) s.config_reload_seconds = strict(reload, core, "config_reload_minutes", "core.config_reload_minutes") * 60.0;

    read_health_interval(s, config, stage);

    const Json& grafana = section_of(config, "grafana");
    s.grafana_section = grafana;
    s.grafana.enabled = switch_setting(grafana, "enabled", false);
    if (const Json* url = json_find(grafana, {"healthcheck_url"}); url && url->is_string()) s.grafana.healthcheck_url = url->get<std::string>();

    const Json& updater = section_of(config, "ransomware_auto_update");
    s.updater_section = updater;
    read_updater(s.updater, updater);

    if (const Json* alerting = json_find(config, {"alerting"})) {
        s.alerting_section = *alerting;
        if (!alerting->is_object()) s.alerting_problem = "the alerting section is not an object";
    }
    s.database = DatabaseSettings::parse(config);

    if (const Json* listen = present(section_of(config, "metrics"), "listen")) {
        if (!listen->is_string()) invalid("metrics.listen", *listen);
        const std::string& text = listen->get_ref<const std::string&>();
        if (!text.empty()) {
            try {
                check_metrics_listen(text);
            } catch (const std::invalid_argument& e) {
                throw std::runtime_error("Invalid metrics.listen value: " + to_json_text(*listen) + " (" + e.what() + ")");
            }
            s.metrics_listen = text;
        }
    }
    if (const Json* interval = present(section_of(config, "storage"), "partition_interval")) {
        if (!interval->is_string()) invalid("storage.partition_interval", *interval);
        try {
            s.partition_interval = parse_partition_interval(interval->get<std::string>());
        } catch (const std::invalid_argument&) {
            invalid("storage.partition_interval", *interval);
        }
    }
    return s;
}

std::vector<std::string> core_unknown_keys(const Json& config) {
    if (!config.is_object()) return {};
    SettingsReader reader(config);
    SettingsNode root = reader.root();
    root["core"].declare({"logging_level", "config_reload_minutes", "health_check_interval_minutes",
                          "health_check_interval_seconds"});
    root["logging"].declare({"level"});
    root["database"].declare({"host", "port", "database", "user", "password", "health_check_interval_seconds"});
    root["grafana"].declare({"enabled", "healthcheck_url"});
    root["ransomware_auto_update"].declare({"enabled", "feed_urls", "health_check_interval_minutes",
                                            "check_interval_minutes", "timeout_seconds", "max_retries",
                                            "backup_before_update", "backup_keep"});
    root["metrics"].declare({"listen"});
    root["storage"].declare({"partition_interval"});
    // The alerter reads its own section.
    root["alerting"].as_is();
    return reader.unknown_keys();
}

CoreFiles locate_core_files(const std::optional<std::string>& config_path, const std::optional<std::string>& app_dir) {
    namespace fs = std::filesystem;
    const fs::path& exe_dir = process::program_directory();
    CoreFiles f;
    f.app_dir = app_dir ? fs::weakly_canonical(fs::absolute(*app_dir)).string() : exe_dir.string();
    if (config_path) {
        f.config_path = *config_path;
    } else {
        fs::path in_app = fs::path(f.app_dir) / "config" / "core_config.json";
        fs::path in_exe = exe_dir / "config" / "core_config.json";
        f.config_path = (fs::exists(in_app) || !fs::exists(in_exe) ? in_app : in_exe).string();
    }
    return f;
}

}  // namespace qv

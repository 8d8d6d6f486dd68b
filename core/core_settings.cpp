/*
 * Turns a parsed configuration into a CoreSettings and works out the paths of the core's files.
 * parse_core_settings walks the tree through nodes of one SettingsReader and passes sections to
 * the helpers above it, which fill their part of the struct or return a value for it. A bad value
 * ends in one of three ways: an error raised through the node, a warning text kept in the struct
 * for the service to log, or a quiet default. The stage decides which sections are read and how
 * strictly.
 */
#include "core_settings.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "quorvelmar/metrics.h"
#include "quorvelmar/process.h"
#include "quorvelmar/settings_reader.h"
#include "quorvelmar/text.h"

namespace qv {

namespace {

// The value as written; nullptr when absent or null.
const Json* given(const SettingsNode& node) { return node.present() ? node.raw() : nullptr; }

// A section's value as written, for the reload rows: {} when absent or no map.
Json as_written(const SettingsNode& section) {
    const Json* v = section.raw();
    return v && v->is_object() ? *v : Json::object();
}

// A number or a text that reads as one whole, but infinite or NaN ("inf", "nan", "1e400").
bool non_finite(const Json& v) {
    if (v.is_number_float()) return !std::isfinite(v.get<double>());
    if (!v.is_string()) return false;
    std::string text(trim(v.get_ref<const std::string&>()));
    if (text.empty()) return false;
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    // The whole trimmed text must be consumed: "1e400" overflows to infinity and is caught, while
    // "infx" stops early and is left for read_number to judge.
    return end == text.c_str() + text.size() && !std::isfinite(d);
}

// Infinity and NaN always throw; a value that reads as no number is noted, for the caller to
// refuse or warn about.
LenientNumber lenient_number(const SettingsNode& node) {
    LenientNumber n;
    const Json* v = given(node);
    if (!v) return n;
    if (non_finite(*v)) node.fail("not a finite number");
    n.value = read_number(*v);
    // At most one of value and unreadable is set; for an absent or null key both stay unset.
    n.unreadable = !n.value;
    return n;
}

// A number that must read when it is used.
double strict(const LenientNumber& n, const SettingsNode& node) {
    if (n.unreadable) node.fail("not a number");
    // Callers test given_at_all first: for an absent key neither member is set and the dereference
    // below would have nothing to read.
    return *n.value;
}

// True also for a text that is no number, so that the caller can refuse it or warn instead of
// quietly taking a default.
bool given_at_all(const LenientNumber& n) { return n.value || n.unreadable; }

// An absent key takes the fallback, but an explicit null is a value and switches off, even where
// the fallback is on.
Switch switch_setting(const SettingsNode& node, bool fallback) {
    const Json* v = node.raw();
    if (!v) return Switch{fallback, format_real(fallback ? 1.0 : 0.0)};
    Switch s;
    s.on = is_truthy(*v);
    // Numbers and booleans share one form, so replacing true by 1 is no change at a reload; other
    // values keep their JSON text.
    if (v->is_boolean()) s.written = format_real(v->get<bool>() ? 1.0 : 0.0);
    else if (v->is_number()) s.written = format_real(v->get<double>());
    else s.written = to_json_text(*v);
    return s;
}

void read_health_interval(CoreSettings& s, SettingsNode root, SettingsNode core, SettingsStage stage) {
    SettingsNode minutes_key = core["health_check_interval_minutes"];
    SettingsNode seconds_key = core["health_check_interval_seconds"];
    // Both keys are read before one is chosen, so an infinite seconds value is refused even when
    // the minutes win.
    LenientNumber minutes = lenient_number(minutes_key);
    LenientNumber seconds = lenient_number(seconds_key);
    bool seconds_given = given_at_all(seconds);

    std::optional<double> interval;
    if (stage == SettingsStage::start_up) {
        // Makes the key known to the reader even when the fallback is never looked up; otherwise
        // it could be listed as unknown.
        root["database"].declare({"health_check_interval_seconds"});  // read below only when needed
        if (given_at_all(minutes) && seconds_given)
            s.health_interval_warnings.push_back("Both health_check_interval_minutes and _seconds provided; using minutes value");
        if (minutes.value) {
            interval = *minutes.value * 60.0;
        } else if (minutes.unreadable) {
            s.health_interval_warnings.push_back("Invalid core.health_check_interval_minutes value; falling back to seconds");
            seconds_given = false;
        }
        if (!interval && seconds_given) interval = strict(seconds, seconds_key);
        if (!interval) {
            SettingsNode fallback_key = root["database"].map()["health_check_interval_seconds"];
            LenientNumber fallback = lenient_number(fallback_key);
            // An absent or null database key gives 60 seconds, while a text that is no number
            // refuses the file.
            interval = given_at_all(fallback) ? strict(fallback, fallback_key) : 60.0;
        }
    } else if (minutes.unreadable) {
        // The interval stays unset here even if the seconds key holds a good number, because the
        // seconds are not consulted in this branch.
        s.health_interval_warnings.push_back("Invalid core.health_check_interval_minutes; keeping previous interval");
    } else if (minutes.value) {
        interval = *minutes.value * 60.0;
    } else if (seconds_given) {
        interval = strict(seconds, seconds_key);
    }
    // Minutes of 0.05 give 3 seconds and are raised to 5; zero and negative values end at 5 too.
    if (interval) s.health_interval = std::max(*interval, kMinHealthIntervalSeconds);
}

void read_updater(CoreSettings& s, SettingsNode section) {
    s.updater_section = as_written(section);
    s.feed = UpdaterSettings::read(section);
    CoreSettings::Updater& u = s.updater;
    u.enabled = switch_setting(section["enabled"], true);
    const Json* preferred = section["health_check_interval_minutes"].raw();
    // With 0 here and 30 in check_interval_minutes the result is 30. A text such as "often" counts
    // as on, so it is chosen and comes out unreadable.
    const bool use_preferred = preferred && is_truthy(*preferred);
    u.interval_minutes = lenient_number(section[use_preferred ? "health_check_interval_minutes" : "check_interval_minutes"]);
    u.timeout_seconds = lenient_number(section["timeout_seconds"]);
}

// Any text passes through as written; whether it names a real level is not checked here.
std::string level_name(const Json* v) { return v && v->is_string() ? v->get<std::string>() : "INFO"; }

std::optional<std::string> read_metrics_listen(SettingsNode listen) {
    std::optional<std::string> text = listen.optional_text();
    if (!text || text->empty()) return std::nullopt;
    try {
        check_metrics_listen(*text);
    } catch (const std::invalid_argument& e) {
        // Gives the checker's message the key's path, like the other settings errors.
        listen.fail(e.what());
    }
    return text;
}

PartitionInterval read_partition_interval(SettingsNode node) {
    const std::string text = node.choice({"day", "month"}, "day");
    return parse_partition_interval(text);
}

}  // namespace

CoreSettings parse_core_settings(const Json& config, SettingsStage stage) {
    SettingsReader reader(config);
    SettingsNode root = reader.root();
    const bool start = stage == SettingsStage::start_up;
    CoreSettings s;

    SettingsNode core = root["core"].map();
    s.core_section = as_written(core);
    const Json* level = core["logging_level"].raw();
    s.logging_level = level_name(level);
    s.startup_logging_level = s.logging_level;
    if (start) {
        const Json* old = root["logging"].map()["level"].raw();
        // The older key counts only when core.logging_level is absent: a core value of 5 has
        // already become INFO and blocks it.
        if (!level && old && old->is_string() && !old->empty()) s.startup_logging_level = old->get<std::string>();
    }

    SettingsNode reload_key = core["config_reload_minutes"];
    LenientNumber reload = lenient_number(reload_key);
    // Half a minute becomes 30 seconds; unlike the health interval, this one gets no lower bound
    // here.
    if (given_at_all(reload)) s.config_reload_seconds = strict(reload, reload_key) * 60.0;

    read_health_interval(s, root, core, stage);

    SettingsNode grafana = root["grafana"].map();
    s.grafana_section = as_written(grafana);
    s.grafana.enabled = switch_setting(grafana["enabled"], false);
    if (const Json* url = grafana["healthcheck_url"].raw(); url && url->is_string()) s.grafana.healthcheck_url = url->get<std::string>();

    read_updater(s, root["ransomware_auto_update"].map());

    // The outputs read their own keys (quorvelmar/outputs/output_settings.h).
    SettingsNode alerting = root["alerting"];
    // Refuses a section that is no object at start-up; at a reload the same value goes on to set
    // alerting_problem.
    if (start) alerting.map();
    if (alerting.present()) {
        s.alerting_section = alerting.as_is();
        if (!s.alerting_section.is_object()) s.alerting_problem = "the alerting section is not an object";
    } else {
        alerting.as_is();
    }

    // Read at start-up only: a reload does not apply them.
    if (!start) return s;
    s.database = DatabaseSettings::read(root["database"]);
    s.metrics_listen = read_metrics_listen(root["metrics"].map()["listen"]);
    s.partition_interval = read_partition_interval(root["storage"].map()["partition_interval"]);
    // Has to stay after the reads above, since a section first read below this point would have
    // its keys reported as unknown.
    s.unknown_keys = reader.unknown_keys();
    return s;
}

CoreFiles locate_core_files(const std::optional<std::string>& config_path, const std::optional<std::string>& app_dir) {
    namespace fs = std::filesystem;
    const fs::path& exe_dir = process::program_directory();
    CoreFiles f;
    // weakly_canonical resolves links in the part of the path that exists and accepts a missing
    // tail, so the directory need not exist yet.
    f.app_dir = app_dir ? fs::weakly_canonical(fs::absolute(*app_dir)).string() : exe_dir.string();
    if (config_path) {
        // Taken as given: a relative path depends on the working directory, not on app_dir, and
        // existence is not tested.
        f.config_path = *config_path;
    } else {
        fs::path in_app = fs::path(f.app_dir) / "config" / "core_config.json";
        fs::path in_exe = exe_dir / "config" / "core_config.json";
        // The executable's copy wins only when app_dir points elsewhere and has no file of its
        // own; with neither file present the application directory's path is returned.
        f.config_path = (fs::exists(in_app) || !fs::exists(in_exe) ? in_app : in_exe).string();
    }
    return f;
}

}  // namespace qv

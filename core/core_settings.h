#pragma once
// CoreSettings: the core's configuration file as typed values, read in one place
// (parse_core_settings, over SettingsReader) by the start, a reload and --check alike. Start-up and
// every reload parse a fresh struct; a reload compares it with the one in force. The core, grafana
// and updater sections are also kept as written, for the details of the reload rows only; the
// alerting section is kept whole for the outputs, which read their own keys.
//
// Numbers may be JSON numbers or texts that read as decimal numbers (white space around allowed);
// null counts as absent. Infinity and NaN (also as "inf"/"nan" texts or numbers too large for a
// double) are refused for every number here. Errors name the key's path:
// "core.health_check_interval_seconds: not a number (got \"often\")".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelmar/database.h"
#include "quorvelmar/event_partitions.h"
#include "quorvelmar/json.h"
#include "quorvelmar/ransomware_updater.h"
#include "quorvelmar/settings_reader.h"

namespace qv {

// An on/off key. `on` is its truth (false, null, 0, "", [] and {} are off); `written` is the value
// as the file gives it, numbers and booleans by their numeric value (true and 1 both "1.0"), so
// that a reload tells "yes" from true but not 1 from true.
struct Switch {
    bool on = false;
    std::string written = "0.0";
    bool operator==(const Switch&) const = default;
};

// A number key that can be present but unreadable (a text that is no number): the core warns and
// carries on for those keys rather than refusing the file.
struct LenientNumber {
    std::optional<double> value;  // present and readable
    bool unreadable = false;      // present, not null, and no number
    bool operator==(const LenientNumber&) const = default;
};

struct CoreSettings {
    // core.logging_level, default "INFO"; a value that is no text reads as "INFO".
    std::string logging_level = "INFO";
    // At start-up only: core.logging_level when the key is there, else a non-empty text
    // logging.level, else "INFO".
    std::string startup_logging_level = "INFO";
    // core.config_reload_minutes × 60; default 1 minute.
    double config_reload_seconds = 60;
    // The health interval in seconds (never under 5) from core.health_check_interval_minutes
    // (× 60, first), core.health_check_interval_seconds and, at start-up only,
    // database.health_check_interval_seconds (else 60). At a reload none keeps the interval in
    // force. A minutes value that is no number is a warning, a seconds value that is used and is
    // no number an error.
    std::optional<double> health_interval;
    std::vector<std::string> health_interval_warnings;  // for the service to log

    struct Grafana {
        Switch enabled;                              // grafana.enabled, default false
        std::optional<std::string> healthcheck_url;  // grafana.healthcheck_url; none when absent or no text
        bool operator==(const Grafana&) const = default;
    } grafana;

    struct Updater {
        Switch enabled{true, "1.0"};  // ransomware_auto_update.enabled, default true
        // health_check_interval_minutes when it counts as on, else check_interval_minutes; none
        // leaves the updater's own choice.
        LenientNumber interval_minutes;
        LenientNumber timeout_seconds;  // ransomware_auto_update.timeout_seconds
        bool operator==(const Updater&) const = default;
    } updater;
    // ransomware_auto_update as the updater reads it (its own keys and defaults); the three
    // values above override its interval and time-out.
    UpdaterSettings feed;

    // metrics.listen: "HOST:PORT" of the Prometheus endpoint; absent, null or "": no endpoint.
    // Read at start-up only.
    std::optional<std::string> metrics_listen;
    // storage.partition_interval: "day" (default) or "month", the span of one velmar_events
    // partition made ahead of time; start only.
    PartitionInterval partition_interval = PartitionInterval::day;

    DatabaseSettings database;  // the `database` section; start only

    // Sections as written ({} when absent or no map), for the details of the reload rows.
    Json core_section = Json::object();
    Json grafana_section = Json::object();
    Json updater_section = Json::object();
    // The outputs' section (quorvelmar/outputs/output_settings.h); may be no object at a reload
    // (see alerting_problem).
    Json alerting_section = Json::object();

    // At a reload an alerting section that is no object does not refuse the file: the alerter
    // in force stays and this names why.
    std::optional<std::string> alerting_problem;

    // One line per key of the file that no part of the core reads ("unknown key 'grafan' — did
    // you mean 'grafana'?"): warned at start and by --check, never refused. Start-up only.
    std::vector<std::string> unknown_keys;

    bool operator==(const CoreSettings&) const = default;
};

// Start-up reads every section; a reload reads what a reload applies (core, grafana,
// ransomware_auto_update, alerting) and tolerates a bad alerting section.
enum class SettingsStage { start_up, reload };

// Throws SettingsError naming the bad key: "the configuration is not a map", "grafana: not a map
// (got \"on\")", "core.health_check_interval_seconds: not a number (got \"often\")".
CoreSettings parse_core_settings(const Json& config, SettingsStage stage);

inline constexpr double kMinHealthIntervalSeconds = 5.0;

// Where the core's files are: the application directory (the running executable's directory,
// symbolic links resolved, or `app_dir`) and the configuration file (`config_path`, else
// config/core_config.json under the application directory, or beside the executable when only
// that one exists).
struct CoreFiles {
    std::string app_dir;
    std::string config_path;
};
CoreFiles locate_core_files(const std::optional<std::string>& config_path, const std::optional<std::string>& app_dir);

}  // namespace qv

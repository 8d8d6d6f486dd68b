#pragma once
// The collector's configuration: the JSON document as read (with the QUOR_* environment
// overrides applied), and the typed settings parsed from it in one place, each component's
// section by that component's own parse over the same reader.
//
// Errors: load_document() and parse_settings() throw SettingsError; its text names the file or
// the key. A source entry's own path settings that are unusable (a `mount` that is no map, an
// `audit_file` that is no text) do not fail the load: they make that source fail each cycle, with
// its line and alert, while the other sources go on.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvelmar/audit/audit_processor.h"
#include "quorvelmar/audit/rules/behaviour_rules.h"
#include "quorvelmar/audit/rules/detection_policy.h"
#include "quorvelmar/database.h"
#include "quorvelmar/audit/fpolicy/fpolicy_settings.h"
#include "quorvelmar/json.h"
#include "quorvelmar/outputs/output_settings.h"
#include "quorvelmar/settings_reader.h"
#include "quorvelmar/response/response_settings.h"
#include "gone_files.h"
#include "store_lanes.h"

namespace qv::collector {

using SettingsError = qv::SettingsError;

struct SourceSettings {
    std::string name;        // `name`: required for an enabled source, unique among them
    std::string audit_file;  // `audit_file`: absolute, or relative to the mount target. Default: ""
    std::string audit_dir;   // `audit_dir`: a directory of audit files, same rules. Default: ""
    std::string file_pattern = "*.xml";  // `file_pattern`: shell wildcard on file names in audit_dir
    std::string target;      // `target`, else `mount.target`. Default: ""
    double initial_lookback_hours = 1;  // `initial_lookback_hours`: first window of a new source
    // `free_space_warning_percent`: warn when less of the mount is free (0 to 100). Default: 10
    double free_space_warning_percent = 10;
    // Set when one of the entry's path settings is unusable; the source then fails each cycle.
    std::optional<std::string> problem;
};

struct CollectorSettings {
    // processing.schedule_interval_seconds: a finite number of seconds from 0 to one year. Default: 10
    double interval_seconds = 10;
    Json interval_value = 10;  // the number as written, for the log lines
    // processing.log_level, processing.reader_threads and threat_detection's own rules.
    audit::ProcessorSettings processor;
    // threat_detection.behaviour (and its master switch).
    audit::BehaviourSettings behaviour;
    // threat_detection.learning_days and learning_until.
    audit::LearningSettings learning;
    // audit_sources: the entries whose `enabled` counts as true (absent: true), in list order.
    std::vector<SourceSettings> sources;
    // audit_sources entries of "type": "fpolicy" that are enabled (not in `sources`), in list order.
    std::vector<audit::fpolicy::FpolicySourceSettings> fpolicy_sources;
    std::size_t configured_sources = 0;  // every entry of audit_sources, enabled or not
    // threat_detection keys starting with "enable_" whose value counts as true, in file order.
    std::vector<std::string> enabled_detections;
    DatabaseSettings database;  // the `database` section
    // metrics.listen: "HOST:PORT" of the Prometheus endpoint; absent, null or "": no endpoint.
    // Read at start-up only.
    std::optional<std::string> metrics_listen;
    Json telegram = Json::object();  // alerting.telegram as written; compared at a reload
    // alerting: the outputs (quorvelmar/outputs/output_settings.h); a section that is no map is
    // ignored, as it always was.
    outputs::AlertingSettings alerting;
    Json alerting_section = Json::object();  // as written; compared at a reload
    // Settings in the file that are ignored, one line each, the unknown keys last.
    std::vector<std::string> warnings;
    StoreSettings store;  // processing.store_connections
    GoneFileSettings gone_files;  // processing.forget_gone_files_after_seconds
    // response: the automatic response on ONTAP; absent: none. Read at start-up only.
    std::optional<response::ResponseSettings> response;
    Json response_section;  // as written (null when absent); compared at a reload
};

// The longest interval accepted; beyond it the collector could not be stopped in practice, as a
// stop signal does not cut its sleep short.
constexpr double kMaxIntervalSeconds = 365.0 * 24 * 3600;

// Reads and parses the file (load_json_config: "Config not found: …", "Invalid JSON in config: …")
// and applies the QUOR_* overrides. `modified` receives the file's
// modification time, taken before the read (a change made meanwhile shows as newer next check).
Json load_document(const std::filesystem::path& path, double* modified = nullptr);
// The overrides: QUOR_DB_HOST, _NAME, _USER, _PASSWORD, _PORT, QUOR_TELEGRAM_TOKEN, _CHAT_ID;
// an unset or empty variable changes nothing.
void apply_env_overrides(Json& document);
// The modification time of `path` in seconds; nullopt when it cannot be examined.
std::optional<double> modification_time(const std::filesystem::path& path);

CollectorSettings parse_settings(Json document);

}  // namespace qv::collector

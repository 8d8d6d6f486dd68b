/*
 * Turns the JSON configuration file into one CollectorSettings value. load_document() reads the
 * file and lays the environment overrides over it; parse_settings() then takes the finished
 * document and walks it section by section. The walk shares one SettingsReader, which gathers the
 * keys it was told about, so its list of unknown keys is asked for last. A setting that cannot be
 * used ends the parse with an exception, an ignored one adds a line to the warnings, and a bad
 * path setting is stored in its own source.
 */
#include "settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "quorvelmar/audit/rules/detection_policy.h"
#include "quorvelmar/config.h"
#include "quorvelmar/metrics.h"
#include "quorvelmar/settings_reader.h"
#include "quorvelmar/text.h"

namespace qv::collector {

namespace {

struct Override {
    const char* variable;
    // Keys from the document's root down: the last names the setting, those before it name the
    // maps that hold it.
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

// Shared by load_document() and modification_time(), so an unchanged file gives equal numbers from
// both. Near 1.7e9 seconds a double steps by about 0.24 microseconds, so two changes closer
// together than that can look the same.
double seconds_of(const struct stat& st) {
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// A source entry's setting that must be text when it is set at all; "" when absent or empty.
std::string text_setting(const SettingsNode& node) {
    const Json* v = node.raw();
    // The truth test precedes the type test: a value that counts as false is taken as unset even
    // when it is no text, and only the others can fail below.
    if (!v || !is_truthy(*v)) return "";
    if (!v->is_string()) node.fail("not a text");
    return v->get<std::string>();
}

// An empty path does not count as relative, so an entry with neither path set needs no target.
bool relative(const std::string& path) { return !path.empty() && path.front() != '/'; }

// The path settings of one entry; a failure becomes the source's problem, shown each cycle.
void parse_paths(const SettingsNode& entry, SourceSettings& s) {
    try {
        s.audit_file = text_setting(entry["audit_file"]);
        s.audit_dir = text_setting(entry["audit_dir"]);
        // An empty pattern leaves the "*.xml" default of SourceSettings in place.
        if (std::string pattern = text_setting(entry["file_pattern"]); !pattern.empty()) s.file_pattern = pattern;
        // The target is consulted only for the relative path in use.
        const std::string& used = s.audit_file.empty() ? s.audit_dir : s.audit_file;
        // With audit_file "/data/a.xml" and audit_dir "logs" the file is the one in use and is
        // absolute, so the parse stops here and an unusable target or mount does no harm.
        if (!relative(used)) return;
        s.target = text_setting(entry["target"]);
        // The entry's own target wins; mount is looked at only without one.
        if (!s.target.empty()) return;
        SettingsNode mount = entry["mount"];
        if (const Json* m = mount.raw(); m && is_truthy(*m)) {
            if (!m->is_object()) mount.fail("not a map");
            s.target = text_setting(mount["target"]);
        }
    } catch (const SettingsError& e) {
        // Fields read before the failure keep their values and later ones their defaults, so the
        // source must not be used while problem is set.
        s.problem = e.what();
    }
}

// The keys of one audit_sources entry, known whether the entry is on or not.
void declare_source_keys(SettingsNode entry) {
    entry.declare({"name", "enabled", "type", "audit_file", "audit_dir", "file_pattern", "target", "mount",
                   "initial_lookback_hours", "free_space_warning_percent"});
    entry["mount"].declare({"target"});
    // An fpolicy entry's keys (fpolicy_settings.h), known in an entry that is off as well.
    entry.declare({"listen", "svm", "svm_by_vsuuid", "policy_name", "tls", "max_connections", "buffer_events",
                   "interval_seconds", "max_message_bytes", "keep_alive_seconds", "volumes"});
    entry["tls"].declare({"certificate", "key", "client_ca"});
    // The keys inside these two maps are no fixed list, so members() is called in place of
    // declare(). A value that is no object is passed over here without an error.
    for (const char* map : {"svm_by_vsuuid", "volumes"})
        if (const Json* v = entry[map].raw(); v && v->is_object()) entry[map].members();
}

void read_sources(SettingsNode list, CollectorSettings& s) {
    // One set for both kinds of source: an fpolicy entry and a file entry cannot share a name
    // either.
    std::unordered_set<std::string> names;
    const std::vector<SettingsNode> entries = list.items();
    s.configured_sources = entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SettingsNode entry = entries[i];
        entry.map();
        declare_source_keys(entry);
        // Leaves before the name is looked at, so an entry that is off may lack a name or repeat
        // one.
        if (!entry["enabled"].truth(true)) continue;
        if (entry["type"].present() && audit::fpolicy::is_fpolicy_entry(entry)) {
            audit::fpolicy::FpolicySourceSettings source = audit::fpolicy::parse_fpolicy_source(entry);
            if (!names.insert(source.name).second)
                throw SettingsError(fmt::format("duplicate audit source name '{}' (audit_sources[{}].name)", source.name, i));
            s.fpolicy_sources.push_back(std::move(source));
            continue;
        }
        SourceSettings source;
        const Json* name = entry["name"].raw();
        if (!name || !name->is_string())
            throw SettingsError(fmt::format("audit source without a 'name' (audit_sources[{}])", i));
        source.name = name->get<std::string>();
        // Sources share their watermark by name: a second one would skip the first one's events.
        if (!names.insert(source.name).second)
            throw SettingsError(fmt::format("duplicate audit source name '{}' (audit_sources[{}].name)", source.name, i));
        // The upper bound is 876000 hours, a hundred years of 365 days.
        source.initial_lookback_hours = entry["initial_lookback_hours"].number(1, 0, 24.0 * 365 * 100);
        source.free_space_warning_percent = entry["free_space_warning_percent"].number(10, 0, 100);
        parse_paths(entry, source);
        // Only a warning, as parse_paths() already prefers audit_file. If audit_file itself failed
        // to parse, both fields are still empty and no warning is added.
        if (!source.audit_file.empty() && !source.audit_dir.empty())
            s.warnings.push_back(fmt::format("⚠️ Source {} sets both 'audit_file' and 'audit_dir': audit_dir {} is ignored",
                                             source.name, source.audit_dir));
        s.sources.push_back(std::move(source));
    }
}

std::optional<std::string> read_metrics_listen(SettingsNode metrics) {
    std::optional<std::string> text = metrics.map()["listen"].optional_text();
    if (!text || text->empty()) return std::nullopt;
    try {
        // Checked while parsing, so a malformed address is reported with its key and the value as
        // written.
        check_metrics_listen(*text);
    } catch (const std::invalid_argument& e) {
        throw SettingsError("invalid metrics.listen " + to_json_text(Json(*text)) + ": " + e.what());
    }
    return text;
}

}  // namespace

std::optional<double> modification_time(const std::filesystem::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return seconds_of(st);
}

Json load_document(const std::filesystem::path& file, double* modified) {
    const std::string path = file.string();
    struct stat st;
    const bool examined = ::stat(path.c_str(), &st) == 0;
    // Saved at once, because the read below may overwrite errno.
    const int stat_error = errno;
    // Runs even when stat failed, so that its own message is the one shown; the stat error is
    // thrown only if this read succeeds.
    Json document = load_json_config(path);  // names a missing file and bad JSON as the core does
    if (!examined) throw std::system_error(stat_error, std::generic_category(), "cannot read " + path);
    if (!document.is_object()) throw std::runtime_error("the configuration is not a JSON object");
    apply_env_overrides(document);
    // Written only on success: after an exception the caller's value is unchanged.
    if (modified) *modified = seconds_of(st);
    return document;
}

// Values go in as text, so a port from the environment is the string "5432" where the file may
// hold a number.
void apply_env_overrides(Json& document) {
    for (const Override& o : env_overrides()) {
        const char* value = std::getenv(o.variable);
        if (!value || !*value) continue;
        Json* node = &document;
        // Stops one key short of the end. For alerting, telegram, bot_token it steps through the
        // first two, creating those that are absent, and the token is then set in the second.
        for (std::size_t i = 0; i + 1 < o.path.size(); ++i) {
            if (!node->contains(o.path[i])) (*node)[o.path[i]] = Json::object();
            node = &(*node)[o.path[i]];
            // An existing value that is no map, null included, is refused and not replaced.
            if (!node->is_object())
                throw std::runtime_error(fmt::format("cannot apply {}: '{}' is not a map", o.variable, o.path[i]));
        }
        (*node)[o.path.back()] = std::string(value);
    }
}

CollectorSettings parse_settings(Json document) {
    CollectorSettings s;
    SettingsReader reader(document);
    SettingsNode root = reader.root();

    SettingsNode interval = root["processing"].map()["schedule_interval_seconds"];
    s.interval_seconds = interval.number(10, 0, kMaxIntervalSeconds);
    // Keeps the number's written form; when the key is absent the default 10 stays.
    if (interval.present()) s.interval_value = *interval.raw();
    s.processor = audit::ProcessorSettings::read(root);
    s.store = StoreSettings::read(root);
    s.gone_files = GoneFileSettings::read(root);
    s.behaviour = audit::BehaviourSettings::read(root["threat_detection"]);
    read_sources(root["audit_sources"], s);

    SettingsNode threat_detection = root["threat_detection"];
    for (const std::string& key : threat_detection.keys())
        if (starts_with(key, "enable_") && threat_detection[key].truth(false)) s.enabled_detections.push_back(key);
    s.metrics_listen = read_metrics_listen(root["metrics"]);
    s.database = DatabaseSettings::read(root["database"]);

    // The learning period: its own parse (detection_policy.h) over the keys declared here.
    threat_detection.declare({"learning_days", "learning_until"});
    // This parse reads the document directly, past the reader, which is why its keys are declared
    // above. Its exception is turned into a SettingsError so callers see one type for a bad
    // setting.
    try {
        s.learning = audit::LearningSettings::from_config(document);
    } catch (const std::invalid_argument& e) {
        throw SettingsError(e.what());
    }

    // The automatic response reads its own keys (response_settings.h); they count as known here.
    s.response_section = root["response"].as_is();
    try {
        s.response = response::parse_response_settings(document);
    } catch (const response::ResponseSettingsError& e) {
        throw SettingsError(e.what());
    }

    // Read by its own component from the document, whole (quorvelmar/outputs/output_settings.h).
    if (Json alerting = root["alerting"].as_is(); alerting.is_object()) {
        if (alerting.contains("telegram")) s.telegram = alerting["telegram"];
        s.alerting_section = alerting;
        try {
            s.alerting = outputs::parse_alerting_settings(&alerting);
        } catch (const outputs::OutputSettingsError& e) {
            throw SettingsError(e.what());
        }
    }

    // Tested on the filtered lists, so a file whose entries are all off gets this warning too.
    if (s.sources.empty() && s.fpolicy_sources.empty())
        s.warnings.push_back("⚠️ No audit source is enabled: nothing will be read");
    for (const std::string& pattern : s.behaviour.canary_files.patterns)
        if (pattern.find_first_of("/*?[") == std::string::npos)
            s.warnings.push_back(fmt::format("⚠️ threat_detection.behaviour.canary_files: '{}' can match no path (paths "
                                             "start with '/'; '*/{}' matches the name in any folder)",
                                             pattern, pattern));

    // Every section is read above this line: what is left is unknown.
    for (std::string& line : reader.unknown_keys()) s.warnings.push_back(std::move(line));
    return s;
}

}  // namespace qv::collector

#include "settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "quorvelmar/metrics.h"
#include "quorvelmar/settings_reader.h"
#include "quorvelmar/text.h"

namespace qv::collector {

namespace {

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

double seconds_of(const struct stat& st) {
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// A source entry's setting that must be text when it is set at all; "" when absent or empty.
std::string text_setting(const Json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !is_truthy(*it)) return "";
    if (!it->is_string()) throw std::runtime_error(fmt::format("'{}' is not a text: {}", key, to_json_text(*it)));
    return it->get<std::string>();
}

bool relative(const std::string& path) { return !path.empty() && path.front() != '/'; }

// The path settings of one entry; a failure becomes the source's problem, shown each cycle.
void parse_paths(const Json& entry, SourceSettings& s) {
    try {
        s.audit_file = text_setting(entry, "audit_file");
        s.audit_dir = text_setting(entry, "audit_dir");
        if (std::string pattern = text_setting(entry, "file_pattern"); !pattern.empty()) s.file_pattern = pattern;
        // The target is consulted only for the relative path in use.
        const std::string& used = s.audit_file.empty() ? s.audit_dir : s.audit_file;
        if (!relative(used)) return;
        s.target = text_setting(entry, "target");
        if (!s.target.empty()) return;
        auto mount = entry.find("mount");
        if (mount != entry.end() && is_truthy(*mount)) {
            if (!mount->is_object()) throw std::runtime_error("'mount' is not a map: " + to_json_text(*mount));
            s.target = text_setting(*mount, "target");
        }
    } catch (const std::exception& e) {
        s.problem = e.what();
    }
}

double parse_interval(const Json& document, Json& as_written) {
    const Json* v = json_find(document, {"processing", "schedule_interval_seconds"});
    if (!v) return 10;
    const std::string key = "processing.schedule_interval_seconds";
    if (!v->is_number()) throw SettingsError(fmt::format("{} is not a number: {}", key, to_json_text(*v)));
    const double seconds = v->get<double>();
    if (!std::isfinite(seconds) || seconds < 0 || seconds > kMaxIntervalSeconds)
        throw SettingsError(fmt::format("{} must be between 0 and {} seconds: {}", key,
                                        static_cast<long long>(kMaxIntervalSeconds), format_json_number(*v)));
    as_written = *v;
    return seconds;
}

int parse_reader_threads(const Json& document) {
    const Json* v = json_find(document, {"processing", "reader_threads"});
    if (!v) return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    if (!v->is_number_integer() || v->get<long long>() < 1 || v->get<long long>() > 64)
        throw SettingsError("processing.reader_threads must be a whole number from 1 to 64: " + to_json_text(*v));
    return static_cast<int>(v->get<long long>());
}

double parse_lookback(const Json& entry, std::size_t index) {
    auto it = entry.find("initial_lookback_hours");
    if (it == entry.end() || it->is_null()) return 1;
    if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() < 0 ||
        it->get<double>() > 24.0 * 365 * 100)
        throw SettingsError(fmt::format("audit_sources[{}].initial_lookback_hours must be a number of hours from 0 "
                                        "to 876000: {}",
                                        index, to_json_text(*it)));
    return it->get<double>();
}

// An entry of "type" "fpolicy" into s.fpolicy_sources; false for a file source.
bool parse_fpolicy_entry(const Json& document, std::size_t index, std::unordered_set<std::string>& names,
                         CollectorSettings& s) {
    try {
        SettingsReader reader(document);
        const SettingsNode entry = reader.root()["audit_sources"].items().at(index);
        if (!audit::fpolicy::is_fpolicy_entry(entry)) return false;
        audit::fpolicy::FpolicySourceSettings source = audit::fpolicy::parse_fpolicy_source(entry);
        if (!names.insert(source.name).second)
            throw SettingsError(fmt::format("duplicate audit source name '{}' (audit_sources[{}].name)", source.name, index));
        s.fpolicy_sources.push_back(std::move(source));
        return true;
    } catch (const qv::SettingsError& e) {
        throw SettingsError(e.what());
    }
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
    if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    std::string text;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    bool failed = std::ferror(f);
    std::fclose(f);
    if (failed) throw std::runtime_error("cannot read " + path);

    Json document = parse_json(text);
    if (!document.is_object()) throw std::runtime_error("the configuration is not a JSON object");
    apply_env_overrides(document);
    if (modified) *modified = seconds_of(st);
    return document;
}

void apply_env_overrides(Json& document) {
    for (const Override& o : env_overrides()) {
        const char* value = std::getenv(o.variable);
        if (!value || !*value) continue;
        Json* node = &document;
        for (std::size_t i = 0; i + 1 < o.path.size(); ++i) {
            if (!node->contains(o.path[i])) (*node)[o.path[i]] = Json::object();
            node = &(*node)[o.path[i]];
            if (!node->is_object())
                throw std::runtime_error(fmt::format("cannot apply {}: '{}' is not a map", o.variable, o.path[i]));
        }
        (*node)[o.path.back()] = std::string(value);
    }
}

CollectorSettings parse_settings(Json document) {
    CollectorSettings s;
    s.interval_seconds = parse_interval(document, s.interval_value);
    s.reader_threads = parse_reader_threads(document);

    auto list = document.find("audit_sources");
    if (list != document.end() && !list->is_null()) {
        if (!list->is_array()) throw SettingsError("'audit_sources' is not a list");
        s.configured_sources = list->size();
        std::unordered_set<std::string> names;
        for (std::size_t i = 0; i < list->size(); ++i) {
            const Json& entry = (*list)[i];
            if (!entry.is_object())
                throw SettingsError("an entry of 'audit_sources' is not a map: " + to_json_text(entry));
            auto enabled = entry.find("enabled");
            if (enabled != entry.end() && !is_truthy(*enabled)) continue;
            if (auto type = entry.find("type"); type != entry.end() && !type->is_null()) {
                if (parse_fpolicy_entry(document, i, names, s)) continue;
            }
            SourceSettings source;
            auto name = entry.find("name");
            if (name == entry.end() || !name->is_string())
                throw SettingsError(fmt::format("audit source without a 'name' (audit_sources[{}])", i));
            source.name = name->get<std::string>();
            // Sources share their watermark by name: a second one would skip the first one's events.
            if (!names.insert(source.name).second)
                throw SettingsError(fmt::format("duplicate audit source name '{}' (audit_sources[{}].name)", source.name, i));
            source.initial_lookback_hours = parse_lookback(entry, i);
            parse_paths(entry, source);
            if (!source.audit_file.empty() && !source.audit_dir.empty())
                s.warnings.push_back(fmt::format("⚠️ Source {} sets both 'audit_file' and 'audit_dir': audit_dir {} is ignored",
                                                 source.name, source.audit_dir));
            s.sources.push_back(std::move(source));
        }
    }

    if (auto it = document.find("threat_detection"); it != document.end() && !it->is_null()) {
        if (!it->is_object()) throw SettingsError("'threat_detection' is not a map");
        for (const auto& [key, value] : it->items())
            if (starts_with(key, "enable_") && is_truthy(value)) s.enabled_detections.push_back(key);
    }
    if (const Json* telegram = json_find(document, {"alerting", "telegram"})) s.telegram = *telegram;
    if (const Json* alerting = json_find(document, {"alerting"}); alerting && alerting->is_object()) {
        s.alerting_section = *alerting;
        try {
            s.alerting = outputs::parse_alerting_settings(alerting);
        } catch (const outputs::OutputSettingsError& e) {
            throw SettingsError(e.what());
        }
    }
    try {
        s.response = response::parse_response_settings(document);
    } catch (const response::ResponseSettingsError& e) {
        throw SettingsError(e.what());
    }
    if (auto it = document.find("metrics"); it != document.end() && !it->is_null()) {
        if (!it->is_object()) throw SettingsError("'metrics' is not a map");
        if (auto listen = it->find("listen"); listen != it->end() && !listen->is_null()) {
            if (!listen->is_string()) throw SettingsError("metrics.listen is not a text: " + to_json_text(*listen));
            const std::string& text = listen->get_ref<const std::string&>();
            if (!text.empty()) {
                try {
                    check_metrics_listen(text);
                } catch (const std::invalid_argument& e) {
                    throw SettingsError("invalid metrics.listen " + to_json_text(*listen) + ": " + e.what());
                }
                s.metrics_listen = text;
            }
        }
    }
    s.document = std::move(document);
    return s;
}

}  // namespace qv::collector

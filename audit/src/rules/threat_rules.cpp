/*
 * Turns one audit event into findings by comparing its extension, its rename paths and its file
 * path with configured lists. ThreatSettings reads those lists from the configuration, and the
 * ThreatRules constructor turns them into a hash set and ready-made patterns. detect_threats then
 * picks the fields out of the event, runs the detectors in a fixed order and joins their results.
 * The detectors keep nothing between events, so a finding rests on a single event.
 */
#include "quorvelmar/audit/rules/threat_rules.h"

#include "threat_record.h"

#include <stdexcept>

#include <fmt/format.h>

#include "quorvelmar/audit/events/event_intent.h"
#include "quorvelmar/audit/events/event_values.h"

namespace qv::audit {

namespace {

bool is_nonempty_text(const Value& v) { return v.is_text() && !v.as_text().empty(); }

// The cast matters where char is signed: byte 0xC3 would be negative there and pass as ASCII.
bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// A value that is not text is never a member. The comparison is exact, so "LOCKY" does not match
// an entry "locky".
bool is_member(const std::unordered_set<std::string>& set, const Value& v) {
    return v.is_text() && set.count(v.as_text()) != 0;
}

ThreatRecord make_threat(const AuditEventRecord& record, const char* type, const char* severity, double confidence,
                         const char* rule, std::string reason, List affected_files, const char* vector,
                         Map raw) {
    // A placeholder user ("-", "~") names nobody: as absent.
    const auto user = named_field(record, event_field_index("username"));
    // affected_users has one element in every case: the name, or a null Value when the event names
    // no user.
    return threat_record(type, severity, confidence, rule, std::move(reason), std::move(affected_files),
                         List{user ? Value(std::string(*user)) : Value()}, record.get("source_system"), vector,
                         std::move(raw));
}

}  // namespace

ThreatSettings ThreatSettings::read(SettingsNode threat_detection) {
    ThreatSettings s;
    threat_detection.map();
    s.enabled = threat_detection["enable_ransomware_detection"].truth(true);
    SettingsNode extensions = threat_detection["file_extension_monitoring"];
    // An absent key passes this check; a value that is there but is not a list goes to fail().
    if (extensions.present() && !extensions.raw()->is_array()) extensions.fail("not a list");
    // Entries that are not strings are skipped: ["locky", 7] gives just "locky". Patterns have no
    // such filter and go through text().
    for (SettingsNode e : extensions.items())
        if (e.raw()->is_string()) s.extensions.push_back(e.raw()->get<std::string>());
    for (SettingsNode p : threat_detection["suspicious_patterns"].items()) s.patterns.push_back(p.text());
    return s;
}

// Wraps the section in a document under its usual key, so that read() gets a node reached by the
// same key as in a whole configuration.
ThreatSettings ThreatSettings::parse(const Json& section) {
    const Json document = {{"threat_detection", section}};
    SettingsReader reader(document);
    return read(reader.root()["threat_detection"]);
}

ThreatRules::ThreatRules(const ThreatSettings& settings) : enabled_(settings.enabled) {
    extensions_.insert(settings.extensions.begin(), settings.extensions.end());
    // Patterns are built once here and not per event. They keep the configured order, which
    // decides the one reported when several match.
    for (const std::string& p : settings.patterns) patterns_.emplace_back(p);
}

std::vector<ThreatRecord> ThreatRules::detect_threats(const AuditEventRecord& record) const {
    std::vector<ThreatRecord> threats;
    // The switch turns off every detector, the filename patterns included, not just the ransomware
    // checks.
    if (!enabled_) return threats;
    const Value& file_path = record_field(record, event_field_index("file_path"));
    const Value& file_extension = record_field(record, event_field_index("file_extension"));
    // What the findings call event_type is the event's action_type field.
    const Value& event_type = record_field(record, event_field_index("action_type"));
    for (auto& t : detect_ransomware_indicators(record, file_path, file_extension, event_type))
        threats.push_back(std::move(t));
    for (auto& t : detect_bulk_operations(record)) threats.push_back(std::move(t));
    if (auto t = detect_suspicious_patterns(record, file_path)) threats.push_back(std::move(*t));
    return threats;
}

std::vector<ThreatRecord> ThreatRules::detect_ransomware_indicators(const AuditEventRecord& record,
                                                                    const Value& file_path,
                                                                    const Value& file_extension,
                                                                    const Value& event_type) const {
    std::vector<ThreatRecord> threats;
    // The field is compared as it stands, and the message adds the dot, so entries are written
    // without one: "locky" is reported as ".locky".
    if (is_member(extensions_, file_extension)) {
        Map raw;
        raw.push_back("extension", file_extension);
        raw.push_back("event_type", event_type);
        raw.push_back("event_id", record.get("event_id"));
        threats.push_back(make_threat(record, "ransomware", "high", 0.8, "suspicious_file_extension",
                                      fmt::format("File with suspicious extension: .{}", file_extension.as_text()),
                                      List{file_path}, "file_encryption", std::move(raw)));
    }

    // This check is separate from the one above, so one rename event can yield two findings,
    // "high" for its extension and "critical" for the rename.
    const Value& old_path = record_field(record, event_field_index("old_path"));
    const Value& new_path = record_field(record, event_field_index("new_path"));
    if (event_type.is_text() && event_type.as_text() == "file_rename" && is_nonempty_text(old_path) &&
        is_nonempty_text(new_path)) {
        std::string old_ext = path_extension(old_path.as_text());
        std::string new_ext = path_extension(new_path.as_text());
        // The extension must change. With "locky" listed, a.docx to a.locky is a finding, but
        // a.locky to b.locky is not.
        if (extensions_.count(new_ext) != 0 && old_ext != new_ext) {
            Map raw;
            raw.push_back("old_path", old_path);
            raw.push_back("new_path", new_path);
            raw.push_back("old_extension", old_ext);
            raw.push_back("new_extension", new_ext);
            threats.push_back(make_threat(record, "ransomware", "critical", 0.9, "file_encryption_rename",
                                          fmt::format("File renamed to suspicious extension: {} -> {}", old_ext,
                                                      new_ext),
                                          List{old_path, new_path}, "file_encryption", std::move(raw)));
        }
    }
    return threats;
}

std::vector<ThreatRecord> ThreatRules::detect_bulk_operations(const AuditEventRecord& /*record*/) const { return {}; }

// Stops at the first pattern that matches, so an event gives at most one finding of this kind,
// however many patterns fit.
std::optional<ThreatRecord> ThreatRules::detect_suspicious_patterns(const AuditEventRecord& record,
                                                                    const Value& file_path) const {
    if (!is_nonempty_text(file_path)) return std::nullopt;
    // Most paths are ASCII: then PCRE2 need not check the subject's UTF-8 once per pattern.
    const std::string_view path = file_path.as_text();
    // ASCII text is valid UTF-8 by definition, which is what search_valid_utf8 relies on. A single
    // byte of 0x80 or above sends the path to search() instead.
    const bool ascii = is_ascii(path);
    for (const RegexPattern& p : patterns_) {
        if (!(ascii ? p.search_valid_utf8(path) : p.search(path))) continue;
        Map raw;
        raw.push_back("pattern", p.pattern());
        raw.push_back("file_path", file_path);
        return make_threat(record, "suspicious_activity", "medium", 0.6, "suspicious_filename_pattern",
                           fmt::format("Suspicious filename pattern detected: {}", p.pattern()), List{file_path},
                           "suspicious_naming", std::move(raw));
    }
    return std::nullopt;
}

}  // namespace qv::audit

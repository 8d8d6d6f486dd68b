#pragma once
// The threat rules applied to each new audit event: a suspicious extension (high), a rename to a
// suspicious extension (critical), and a suspicious name pattern (medium). Built once from the
// `threat_detection` configuration section; each event is judged alone.

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "quorvelmar/audit/events/event_fields.h"
#include "quorvelmar/audit/match/regex_pattern.h"
#include "quorvelmar/json.h"
#include "quorvelmar/settings_reader.h"
#include "quorvelmar/value.h"

namespace qv::audit {

// The keys of `threat_detection` these rules read.
struct ThreatSettings {
    // enable_ransomware_detection: master switch, by the truth of configuration values. Default: true
    bool enabled = true;
    // file_extension_monitoring: extensions as the reader writes them ("crypted"); entries that are
    // no text are left out, as they can never equal an extension. Default: []
    std::vector<std::string> extensions;
    // suspicious_patterns: regular expressions searched in file paths. Default: []
    std::vector<std::string> patterns;

    // Throws SettingsError naming the key of a value that cannot be used.
    static ThreatSettings read(SettingsNode threat_detection);
    // The same over a bare `threat_detection` value (null: absent).
    static ThreatSettings parse(const Json& section);
};

class ThreatRules {
public:
    // Throws std::invalid_argument for a pattern that does not compile, naming it.
    explicit ThreatRules(const ThreatSettings& settings);

    bool enabled() const { return enabled_; }
    const std::unordered_set<std::string>& suspicious_extensions() const { return extensions_; }
    const std::vector<RegexPattern>& suspicious_patterns() const { return patterns_; }

    // Every rule in order: the indicators (extension, then rename), bulk operations, the pattern
    // rule. Nothing when the switch is off.
    std::vector<ThreatRecord> detect_threats(const AuditEventRecord& record) const;
    std::vector<ThreatRecord> detect_ransomware_indicators(const AuditEventRecord& record, const Value& file_path,
                                                           const Value& file_extension,
                                                           const Value& event_type) const;
    // A placeholder rule: yields nothing for any event.
    std::vector<ThreatRecord> detect_bulk_operations(const AuditEventRecord& record) const;
    std::optional<ThreatRecord> detect_suspicious_patterns(const AuditEventRecord& record,
                                                           const Value& file_path) const;

private:
    bool enabled_ = true;
    std::unordered_set<std::string> extensions_;
    std::vector<RegexPattern> patterns_;
};

}  // namespace qv::audit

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
#include "quorvelmar/value.h"

namespace qv::audit {

class ThreatRules {
public:
    // `section`: the `threat_detection` section; null means absent. Keys:
    //   enable_ransomware_detection  master switch, by the truth of configuration values. Default: true
    //   file_extension_monitoring    extensions as the reader writes them ("crypted"). Default: []
    //   suspicious_patterns          regular expressions searched in file paths. Default: []
    // Throws std::invalid_argument for a section, list or pattern that cannot be used, naming it.
    explicit ThreatRules(const Json& section);

    bool enabled() const { return enabled_; }
    // The section as configured; an empty object when absent.
    const Json& threat_config() const { return config_; }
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
    Json config_;
    bool enabled_ = true;
    std::unordered_set<std::string> extensions_;
    std::vector<RegexPattern> patterns_;
};

}  // namespace qv::audit

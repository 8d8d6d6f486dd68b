/*
 * Builds a threat finding as a list of named fields, taking the reason, lists and raw data by
 * value and moving them in, so a caller can hand over its own without a copy.
 */
#pragma once
// A threat finding, its fields in the order of kThreatFields: one builder for every rule.

#include <string>
#include <utility>

#include "quorvelmar/audit/events/event_fields.h"

namespace qv::audit {

inline ThreatRecord threat_record(const char* type, const char* severity, double confidence, const char* rule,
                                  std::string reason, List files, List users, const Value& source,
                                  const char* vector, Map raw) {
    ThreatRecord t;
    // The size comes from kThreatFields, so a field added there needs its push here, at the same
    // position.
    t.reserve(kThreatFields.size());
    t.push_back("threat_type", type);
    t.push_back("severity", severity);
    t.push_back("confidence_score", confidence);
    t.push_back("detection_rule", rule);
    t.push_back("detection_reason", std::move(reason));
    t.push_back("affected_files", std::move(files));
    t.push_back("affected_users", std::move(users));
    t.push_back("source_system", source);
    t.push_back("attack_vector", vector);
    t.push_back("raw_detection_data", std::move(raw));
    return t;
}

}  // namespace qv::audit

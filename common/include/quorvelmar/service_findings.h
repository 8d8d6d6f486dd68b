#pragma once
// The findings that are about the system itself rather than audit events, each built here only:
// a source that fails (collector) and a health change (core). Both are of type "health".

#include <string>

#include "quorvelmar/finding.h"

namespace qv {

// rule "source_failure": `message` as the reason, `details` under details.details; high for an
// error, medium for a warning. Key: the rule and the first 50 characters of the message.
Finding source_failure_finding(const std::string& source, const std::string& message, const std::string& details,
                               Severity severity);
// rule "health", source "core"; `component` ("Database", "Grafana") under details.component.
Finding health_finding(const std::string& component, const std::string& message, const std::string& details,
                       Severity severity);

}  // namespace qv

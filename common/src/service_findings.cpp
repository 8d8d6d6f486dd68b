/*
 * Builds findings of type "health" from a message, stamped with the current UTC time. Both public
 * functions go through service_finding and differ in the rule and the source: one passes on the
 * caller's source, the other sets "core" and puts the component into the details.
 */
#include "quorvelmar/service_findings.h"

#include "quorvelmar/clock.h"
#include "quorvelmar/text.h"

namespace qv {

namespace {

// The first `n` code points of a UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t count = 0; count < n && pos < text.size(); ++count) decode_utf8(text, pos);
    return text.substr(0, pos);
}

Finding service_finding(const char* rule, const std::string& source, const std::string& message,
                        const std::string& details, Severity severity) {
    Finding f;
    f.rule = rule;
    f.severity = severity;
    f.type = "health";
    f.reason = message;
    f.source = source;
    f.last_event = now_utc();
    // Messages of one rule that differ only after their first 50 characters get the same key, and
    // the source plays no part in it.
    f.key = std::string(rule) + ":" + first_chars(message, 50);
    if (!details.empty()) f.details.set("details", details);
    return f;
}

}  // namespace

Finding source_failure_finding(const std::string& source, const std::string& message, const std::string& details,
                               Severity severity) {
    return service_finding("source_failure", source, message, details, severity);
}

Finding health_finding(const std::string& component, const std::string& message, const std::string& details,
                       Severity severity) {
    Finding f = service_finding("health", "core", message, details, severity);
    f.details.set("component", component);
    return f;
}

}  // namespace qv

/*
 * Drops threat findings that the configuration suppresses and marks others as found during a
 * learning period. LearningSettings::from_config reads the threat_detection section into an
 * optional end of learning, given either directly or as a number of days after the first start.
 * DetectionPolicy::apply first erases every finding that matches a suppression; then, while
 * learning lasts, it writes a flag and the end time into the raw_detection_data map of findings
 * from counting rules. is_learning_finding reads that flag back from the same map.
 */
#include "quorvelmar/audit/rules/detection_policy.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "quorvelmar/audit/events/event_values.h"
#include "quorvelmar/text.h"
#include "quorvelmar/time_format.h"

namespace qv::audit {

namespace {

const Map* raw_data(const ThreatRecord& finding) {
    const Value* raw = finding.find("raw_detection_data");
    return raw != nullptr && raw->is_map() ? &raw->as_map() : nullptr;
}

std::optional<Instant> parse_until(const std::string& text) {
    int y = 0, m = 0, d = 0;
    char tail = 0;
    // The trailing %c must find nothing, so a result of 3 means a bare date with no text after the
    // day. The end is the midnight UTC that follows: 2024-05-10 gives 2024-05-11T00:00:00, which
    // keeps the whole of the 10th inside the period because learning() tests with a strict
    // less-than.
    if (text.size() == 10 && std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) == 3 && m >= 1 && m <= 12 &&
        d >= 1 && d <= 31)
        return Instant{(days_from_civil(y, m, d) + 1) * 86400LL * 1000000};
    return parse_iso_timestamp(text);
}

}  // namespace

std::optional<Instant> LearningSettings::end(std::optional<Instant> first_start) const {
    // A fixed end wins over a number of days. Days count from the first start, so without one
    // there is no end and learning is off. 1.5 days adds 129,600,000,000 microseconds.
    if (learning_until) return learning_until;
    if (!learning_days || !first_start) return std::nullopt;
    return Instant{first_start->micros + static_cast<std::int64_t>(std::llround(*learning_days * 86400e6))};
}

LearningSettings LearningSettings::from_config(const Json& config) {
    LearningSettings s;
    const Json* td = config.is_object() ? json_find(config, {"threat_detection"}) : nullptr;
    if (td == nullptr || !td->is_object()) return s;
    if (auto it = td->find("learning_days"); it != td->end() && !it->is_null()) {
        // A missing or null setting stays unset, but a wrong type or range throws instead of being
        // ignored. Zero is accepted and puts the end at the first start itself.
        if (!it->is_number() || it->get<double>() < 0 || it->get<double>() > 3660)
            throw std::invalid_argument("threat_detection.learning_days must be a number of days from 0 to 3660");
        s.learning_days = it->get<double>();
    }
    if (auto it = td->find("learning_until"); it != td->end() && !it->is_null()) {
        std::optional<Instant> until;
        if (it->is_string()) until = parse_until(it->get<std::string>());
        if (!until)
            throw std::invalid_argument(
                "threat_detection.learning_until must be a date (YYYY-MM-DD) or an ISO date-time with its zone");
        s.learning_until = until;
    }
    return s;
}

bool is_counting_rule(std::string_view rule) {
    for (std::string_view r : {"mass_change", "extension_storm", "rename_storm", "ransom_note", "mass_delete",
                               "access_denied_storm", "baseline"})
        if (rule == r) return true;
    return false;
}

bool is_learning_finding(const ThreatRecord& finding) {
    const Map* raw = raw_data(finding);
    const Value* v = raw ? raw->find("learning") : nullptr;
    // Only a boolean true counts; a text value or a missing map reads as not learning.
    return v != nullptr && v->is_bool() && v->as_bool();
}

std::string finding_actor(const ThreatRecord& finding) {
    const Value* users = finding.find("affected_users");
    if (users == nullptr || !users->is_list() || users->as_list().empty() || !users->as_list().front().is_text()) return {};
    return std::string(users->as_list().front().as_text());
}

bool suppresses(const Suppression& s, const ThreatRecord& finding) {
    const Value* rule = finding.find("detection_rule");
    if (rule == nullptr || !rule->is_text() || rule->as_text() != s.rule) return false;
    if (s.scope == "actor") return !s.value.empty() && finding_actor(finding) == s.value;
    const Value* files = finding.find("affected_files");
    const List empty;
    const List& list = files != nullptr && files->is_list() ? files->as_list() : empty;
    if (s.scope == "extension") {
        const std::string want = to_lower(s.value);
        // An extension recorded in the raw data decides alone; the file list is consulted only
        // when there is none.
        if (const Map* raw = raw_data(finding))
            if (const Value* ext = raw->find("extension"); ext != nullptr && ext->is_text())
                return to_lower(ext->as_text()) == want;
        // all_of is true for an empty list, so without this check a finding that names no files
        // would be suppressed.
        if (list.empty()) return false;
        return std::all_of(list.begin(), list.end(),
                           [&](const Value& f) { return f.is_text() && path_extension(f.as_text()) == want; });
    }
    if (s.scope == "path-prefix") {
        if (s.value.empty() || list.empty()) return false;
        return std::all_of(list.begin(), list.end(),
                           [&](const Value& f) { return f.is_text() && starts_with(f.as_text(), s.value); });
    }
    // An unknown scope matches nothing, so the finding is kept.
    return false;
}

bool DetectionPolicy::learning(Instant now) const {
    const std::optional<Instant> end = learning_.end(first_start_);
    return end && now.micros < end->micros;
}

std::size_t DetectionPolicy::apply(std::vector<ThreatRecord>& findings, Instant now) const {
    const std::size_t before = findings.size();
    if (!suppressions_.empty()) {
        findings.erase(std::remove_if(findings.begin(), findings.end(),
                                      [&](const ThreatRecord& f) {
                                          return std::any_of(suppressions_.begin(), suppressions_.end(),
                                                             [&](const Suppression& s) { return suppresses(s, f); });
                                      }),
                       findings.end());
    }
    if (learning(now)) {
        // This has a value because learning() has just computed the same end and returned true;
        // the dereference below relies on that.
        const std::optional<Instant> end = learning_.end(first_start_);
        for (ThreatRecord& f : findings) {
            const Value* rule = f.find("detection_rule");
            if (rule == nullptr || !rule->is_text() || !is_counting_rule(rule->as_text())) continue;
            Value* raw = f.find("raw_detection_data");
            if (raw == nullptr || !raw->is_map()) continue;
            // The flag goes into a copy that then replaces the whole value, so the other raw keys
            // survive.
            Map marked = raw->as_map();
            marked.set("learning", true);
            marked.set("learning_until", format_iso_utc(*end));
            *raw = Value(std::move(marked));
        }
    }
    // Counts erased findings only; marked ones stay in the vector.
    return before - findings.size();
}

}  // namespace qv::audit

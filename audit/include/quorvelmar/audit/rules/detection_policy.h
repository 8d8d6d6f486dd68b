#pragma once
// What a site has taught the detection, applied to each batch's findings before they are stored:
//  - the learning period (threat_detection.learning_days from the first collector start recorded
//    in the database, or threat_detection.learning_until): findings of the counting rules are
//    still stored with their severity, marked "learning": true in raw_detection_data, so that
//    outputs and responses hold them back (is_learning_finding); canary and catalogue findings
//    are never marked;
//  - suppressions (an operator's dismissals): a finding of the suppression's rule whose actor,
//    extension or every file's path prefix is the suppression's value is dropped.
//
// Pure: the collector loads the suppressions and the first start (suppression_store.h) once per
// cycle and hands them in. Used by one thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelmar/audit/events/event_fields.h"
#include "quorvelmar/json.h"
#include "quorvelmar/value.h"

namespace qv::audit {

struct LearningSettings {
    // threat_detection.learning_days: days from the first start. Default: none (no learning period).
    std::optional<double> learning_days;
    // threat_detection.learning_until: "YYYY-MM-DD" (learning through that day, UTC) or an ISO
    // date-time with its zone; overrides learning_days. Default: none.
    std::optional<Instant> learning_until;

    bool any() const { return learning_days || learning_until; }
    // The end of the learning period; nullopt when there is none (or it cannot be known yet).
    std::optional<Instant> end(std::optional<Instant> first_start) const;
    // Throws std::invalid_argument naming the key of a bad value.
    static LearningSettings from_config(const Json& config);
};

struct Suppression {
    std::int64_t id = 0;
    std::string rule;
    std::string scope;  // "actor", "extension", "path-prefix"
    std::string value;
    std::optional<std::int64_t> finding_id;
    std::string created_by;
    std::optional<Instant> created_at;
    std::string reason;
    std::optional<Instant> expires_at;  // never when null
};

// True for the rules whose findings a learning period marks (the behaviour rules that count).
bool is_counting_rule(std::string_view rule);
// True when the finding carries "learning": true in its raw_detection_data.
bool is_learning_finding(const ThreatRecord& finding);
// The actor of a finding (its first affected user), "" when none.
std::string finding_actor(const ThreatRecord& finding);
// True when `s` covers `finding`: same rule, and its actor, its extension (raw_detection_data's
// "extension", else the one extension of all its files) or every file under the path prefix.
bool suppresses(const Suppression& s, const ThreatRecord& finding);

class DetectionPolicy {
public:
    explicit DetectionPolicy(LearningSettings learning = {}) : learning_(std::move(learning)) {}

    const LearningSettings& learning_settings() const { return learning_; }
    void set_first_start(std::optional<Instant> first_start) { first_start_ = first_start; }
    const std::optional<Instant>& first_start() const { return first_start_; }
    void set_suppressions(std::vector<Suppression> suppressions) { suppressions_ = std::move(suppressions); }
    const std::vector<Suppression>& suppressions() const { return suppressions_; }

    // True while the learning period lasts at `now`.
    bool learning(Instant now) const;
    // Drops the suppressed findings and marks the counting rules' findings while learning; returns
    // how many were dropped.
    std::size_t apply(std::vector<ThreatRecord>& findings, Instant now) const;

private:
    LearningSettings learning_;
    std::optional<Instant> first_start_;
    std::vector<Suppression> suppressions_;
};

}  // namespace qv::audit

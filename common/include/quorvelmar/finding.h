#pragma once
// Finding: the one record every alert and every response action starts from. A catalogue match,
// a name rule, a behaviour rule, a source failure or a health change of the core becomes one
// Finding, built in one place per kind; every output renders its message from it and the response
// actions read their targets from it. Findings are handed on only after the transaction that
// stores their batch (and their threat_detections rows) has committed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelmar/value.h"

namespace qv {

// Ordered: a filter "min_severity: high" passes high and critical.
enum class Severity { info = 0, low = 1, medium = 2, high = 3, critical = 4 };

// "info", "low", "medium", "high", "critical".
std::string_view severity_name(Severity severity);
// The name above, case-insensitively; nullopt for anything else.
std::optional<Severity> parse_severity(std::string_view text);

struct Finding {
    static constexpr std::size_t kMaxFiles = 20;  // files kept in `files`; file_count counts them all

    std::string rule;      // detection rule: "catalogue_match", "extension_storm", "source_failure", "health", ...
    Severity severity = Severity::medium;
    std::string type;      // "ransomware", "canary", "suspicious_activity", "health"
    std::string reason;    // one line, as the threat_detections row's detection_reason
    std::string source;    // audit source name; "core" for the core's health findings
    std::string svm;       // from Computer: "cluster/svm" gives "svm"; empty when unknown
    std::string volume;    // from ObjectName "(vol);/path"; empty when unknown
    std::string actor;     // as the behaviour rules name it ("CORP\eve", "uid:1001", a SID); empty when unknown
    std::string client_ip;
    std::vector<std::string> files;  // at most kMaxFiles
    std::int64_t file_count = 0;
    std::int64_t event_count = 0;
    std::optional<Instant> first_event;
    std::optional<Instant> last_event;
    std::optional<std::int64_t> finding_id;  // threat_detections.id once stored
    // Rate limiting and de-duplication: one episode of one rule for one actor has one key.
    std::string key;
    // What responses did about it, one line each ("Snapshot quorvelmar_… of vol1 taken").
    std::vector<std::string> actions;
    // Extra facts for outputs that carry them (the baseline's figures, "learning").
    Map details;
};

// Where findings go after their batch committed: the response actions, then the alert outputs.
// publish() is called on the collector's thread, in source order; it must return at once (queue
// the work, never wait on a peer). A sink may add lines to a finding's `actions` for the sinks
// after it. Implementations must be safe to call from several threads.
class FindingSink {
public:
    virtual ~FindingSink() = default;
    virtual void publish(std::vector<Finding>& findings) = 0;
};

}  // namespace qv

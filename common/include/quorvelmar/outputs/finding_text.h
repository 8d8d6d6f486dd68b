#pragma once
// The words every output uses for a finding: its title by type and severity, and its facts as
// labelled lines. Pure functions; the channels add their own markup and limits.

#include <string>
#include <utility>
#include <vector>

#include "quorvelmar/finding.h"

namespace qv::outputs {

// "RANSOMWARE — CRITICAL", "CANARY FILE TOUCHED — CRITICAL", "SUSPICIOUS ACTIVITY — MEDIUM",
// "QUORVELMAR ERROR — HIGH" (health at high and above), "QUORVELMAR WARNING — MEDIUM".
std::string finding_title(const Finding& finding);
// "🛡️", "🐤", "🔎", "🚨" or "⚠️".
std::string finding_emoji(const Finding& finding);
// The time a finding is about: its last event, else its first, else now (local, to the second).
std::string finding_time(const Finding& finding);

struct FactLine {
    std::string emoji;
    std::string label;
    std::string value;
};
// Time, Rule, Reason, Source, SVM, Volume, Actor, Client IP, Files ("name, name, … (N in all)"),
// Finding id, Details, one "Action" per action line; empty facts left out. A health finding has
// "Error" (high and above) or "Warning" for its reason, and its component as Source.
std::vector<FactLine> finding_facts(const Finding& finding, std::size_t max_files = 5);
// The subject of a mail about `findings`: "[QuorVelmar] CRITICAL extension_storm: <reason>", or
// for several "[QuorVelmar] 3 findings, highest CRITICAL (extension_storm, canary_files)".
std::string findings_subject(const std::vector<Finding>& findings);
// 0–10 for CEF: info 1, low 3, medium 5, high 8, critical 10.
int severity_score(Severity severity);

}  // namespace qv::outputs

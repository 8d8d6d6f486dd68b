#pragma once
// The findings of audit events, each kind built here only: catalogue matches (one per matched
// event, and their roll-up per actor), and the threat records of the name rules and the
// behaviour rules. The facts come from the event that raised the finding:
//   svm        from Computer (computer_name): "cluster/svm" gives "svm"
//   volume     from ObjectName "(vol);/path" gives "vol"
//   actor      as the behaviour rules name it (event_actor: "CORP\eve", a SID, "uid:1001")
//   client_ip  user_ip
// Pure functions: no logging, no throwing on odd input (an unknown fact stays empty).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelmar/audit/events/event_fields.h"
#include "quorvelmar/finding.h"

namespace qv::audit {

// Matches of one actor in one roll-up from which it is critical.
inline constexpr std::size_t kCriticalCatalogueMatches = 10;
// Patterns named in a roll-up's reason.
inline constexpr std::size_t kRollupPatternsNamed = 10;

std::string svm_of(std::string_view computer_name);
std::string volume_of(std::string_view object_name);

// One classified event whose name matched `ransomware_pattern`: rule "catalogue_match", high,
// type "ransomware", reason "Catalogue pattern {pattern}: {file}", key per file.
Finding catalogue_match_finding(const AuditEventRecord& event, const std::string& source);
// The matches of one batch, one finding per (source, actor) in order of first appearance:
// "37 files renamed to catalogue patterns by CORP\eve: *.wncry, *.locky" (up to 10 patterns),
// critical from kCriticalCatalogueMatches files on. An actor with a single match keeps it as is.
std::vector<Finding> rollup_catalogue_matches(const std::vector<Finding>& matches);

// A threat record (name rule or behaviour rule). `event`: the event that raised it, or null.
Finding threat_finding(const ThreatRecord& threat, const AuditEventRecord* event, const std::string& source);

}  // namespace qv::audit

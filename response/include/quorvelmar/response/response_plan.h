#pragma once
// What the response policies ask for one finding: pure functions, no I/O. The engine then applies
// the hourly cap, the dismissals and the one-per-(target, episode) rule, which need memory.

#include <string>
#include <vector>

#include "quorvelmar/finding.h"
#include "quorvelmar/response/response_settings.h"
#include "quorvelmar/value.h"

namespace qv::response {

struct PlannedAction {
    ActionKind kind = ActionKind::snapshot;
    std::string cluster, svm;
    std::string volume;         // snapshot; the export policy's volume of an NFS block
    std::string target;         // volume (snapshot), actor (SMB block, sessions) or client IP (NFS block)
    std::string snapshot_name;  // snapshot only
    double block_minutes = 0;   // block_user only; 0: until undone by hand

    // One line for the finding's `actions`: "Snapshot quorvelmar_… of vol1 requested",
    // "CORP\eve blocked for 60 min (requested)"; in a dry run "… planned (dry run)".
    std::string describe(bool dry_run) const;
};

struct ResponsePlan {
    std::vector<PlannedAction> actions;
    std::vector<std::string> refused;  // lines for actions the safety rules refused ("… not blocked: never_block")
};

// "quorvelmar_<rule>_<UTC yyyymmdd_HHMMSS>"; characters of the rule outside [A-Za-z0-9_-] become "_".
std::string snapshot_name(const std::string& rule, Instant at);
// The finding's volume and those of its files' "(vol);…" names, each once, in order.
std::vector<std::string> volumes_of(const Finding& finding);
// An SMB actor "DOMAIN\user" (a backslash with text on both sides).
bool is_smb_actor(const std::string& actor);
// An NFS actor "uid:N".
bool is_nfs_actor(const std::string& actor);
// In `never_block` (exact or wildcard, case-insensitive), or the cluster's own ONTAP user
// (with or without a domain).
bool protected_actor(const ResponseSettings& settings, const ClusterSettings& cluster, const std::string& actor);

ResponsePlan plan_response(const ResponseSettings& settings, const Finding& finding, Instant now);

}  // namespace qv::response

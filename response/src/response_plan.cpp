/*
 * Works out which response actions one finding calls for and why others are refused, without
 * carrying anything out: the result is just the returned plan. plan_response joins the kinds and
 * the block length of the matching policies, finds the cluster for the finding's source, then adds
 * snapshots, the block and the session close in that order. Whether an actor can be blocked is
 * judged from its spelling alone, by is_smb_actor and is_nfs_actor.
 */
#include "quorvelmar/response/response_plan.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "quorvelmar/audit/match/wildcard.h"
#include "quorvelmar/text.h"
#include "quorvelmar/time_format.h"

namespace qv::response {

namespace {

// An empty list or an unset minimum sets no condition, so a policy with none of them matches every
// finding. A severity equal to the minimum matches.
bool policy_matches(const PolicySettings& p, const Finding& f) {
    if (!p.rules.empty() && std::find(p.rules.begin(), p.rules.end(), f.rule) == p.rules.end()) return false;
    if (!p.types.empty() && std::find(p.types.begin(), p.types.end(), f.type) == p.types.end()) return false;
    if (p.min_severity && f.severity < *p.min_severity) return false;
    return true;
}

std::string minutes_text(double minutes) {
    if (minutes <= 0) return "until undone by hand";
    if (minutes == static_cast<double>(static_cast<long long>(minutes))) return fmt::format("for {} min", static_cast<long long>(minutes));
    return fmt::format("for {:.2g} min", minutes);
}

std::string user_part(const std::string& actor) {
    const auto slash = actor.rfind('\\');
    return slash == std::string::npos ? actor : actor.substr(slash + 1);
}

}  // namespace

std::string PlannedAction::describe(bool dry_run) const {
    const std::string how = dry_run ? "planned (dry run)" : "requested";
    const std::string state = dry_run ? "planned, dry run" : "requested";
    switch (kind) {
    case ActionKind::snapshot:
        return fmt::format("Snapshot {} of {} {}", snapshot_name, volume, how);
    case ActionKind::block_user:
        if (is_smb_actor(target)) return fmt::format("{} blocked {} ({})", target, minutes_text(block_minutes), state);
        return fmt::format("NFS client {} blocked on {} {} ({})", target, volume, minutes_text(block_minutes), state);
    case ActionKind::close_sessions:
        return fmt::format("SMB sessions of {} closed ({})", target, state);
    }
    return "";
}

// The rule "mass rename" at 2024-03-01 10:00:05 gives quorvelmar_mass_rename_20240301_100005; two
// calls for one rule within the same second give the same name.
std::string snapshot_name(const std::string& rule, Instant at) {
    std::string clean;
    // The cast is needed because std::isalnum is undefined for a negative char, which a non-ASCII
    // byte can be.
    for (char c : rule) clean.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ? c : '_');
    const CivilTime t = civil_from_micros(at.micros);
    return fmt::format("quorvelmar_{}_{:04}{:02}{:02}_{:02}{:02}{:02}", clean, t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// The finding's own volume comes first and the rest follow in order of first appearance, which
// matters because plan_response takes the front one for an NFS block.
std::vector<std::string> volumes_of(const Finding& finding) {
    std::vector<std::string> out;
    auto add = [&](const std::string& v) {
        if (!v.empty() && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    };
    add(finding.volume);
    for (const std::string& file : finding.files) {
        // "(vol1);/a.txt" has its ");" at index 5, so the four characters from index 1 give vol1;
        // a path without this prefix adds nothing.
        if (file.size() < 3 || file.front() != '(') continue;
        const auto close = file.find(");");
        if (close != std::string::npos) add(file.substr(1, close - 1));
    }
    return out;
}

bool is_smb_actor(const std::string& actor) {
    const auto slash = actor.find('\\');
    return slash != std::string::npos && slash > 0 && slash + 1 < actor.size();
}

// The length check demands at least one digit: for a bare "uid:" all_of would run over nothing and
// return true.
bool is_nfs_actor(const std::string& actor) {
    return actor.size() > 4 && actor.compare(0, 4, "uid:") == 0 &&
           std::all_of(actor.begin() + 4, actor.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool protected_actor(const ResponseSettings& settings, const ClusterSettings& cluster, const std::string& actor) {
    const std::string lower = to_lower(actor);
    for (const std::string& pattern : settings.never_block)
        if (audit::wildcard_match(to_lower(pattern), lower)) return true;
    const std::string own = to_lower(cluster.user);
    // The domain is left out of the comparison: with the cluster user admin, CORP\Admin is
    // protected too.
    return lower == own || to_lower(user_part(actor)) == to_lower(user_part(cluster.user));
}

ResponsePlan plan_response(const ResponseSettings& settings, const Finding& finding, Instant now) {
    ResponsePlan plan;
    std::set<ActionKind> kinds;
    double block_minutes = -1;  // the longest of the matching policies; 0 (by hand) is longest
    for (const PolicySettings& p : settings.policies) {
        if (!policy_matches(p, finding)) continue;
        kinds.insert(p.actions.begin(), p.actions.end());
        if (std::find(p.actions.begin(), p.actions.end(), ActionKind::block_user) != p.actions.end()) {
            // Zero, once seen, stays: 30, 0 and 60 give 0, while 30 and 60 give 60. The start
            // value -1 lets any first length win.
            if (p.block_minutes == 0 || block_minutes == 0) block_minutes = 0;
            else block_minutes = std::max(block_minutes, p.block_minutes);
        }
    }
    // No match leaves an empty plan without a refusal, unlike the exits below.
    if (kinds.empty()) return plan;
    const ClusterSettings* cluster = settings.cluster_for(finding.source);
    if (!cluster) {
        plan.refused.push_back(fmt::format("No response: source {} has no cluster in response.sources", finding.source));
        return plan;
    }
    const std::vector<std::string> volumes = volumes_of(finding);
    auto base = [&](ActionKind kind) {
        PlannedAction a;
        a.kind = kind;
        a.cluster = cluster->name;
        a.svm = finding.svm;
        return a;
    };
    if (finding.svm.empty()) {
        plan.refused.push_back("No response: the finding names no SVM");
        return plan;
    }
    // Snapshots are added before the actor is looked at, so a finding with no actor or a protected
    // one still gets them.
    if (kinds.count(ActionKind::snapshot)) {
        if (volumes.empty()) plan.refused.push_back("No snapshot: the finding names no volume");
        for (const std::string& v : volumes) {
            PlannedAction a = base(ActionKind::snapshot);
            a.volume = a.target = v;
            a.snapshot_name = snapshot_name(finding.rule, now);
            plan.actions.push_back(std::move(a));
        }
    }
    const bool wants_block = kinds.count(ActionKind::block_user) != 0;
    const bool wants_close = kinds.count(ActionKind::close_sessions) != 0;
    if (!wants_block && !wants_close) return plan;
    const std::string& actor = finding.actor;
    if (actor.empty()) {
        plan.refused.push_back("Nobody blocked: the finding names no actor");
        return plan;
    }
    // Leaving here drops the session close as well as the block.
    if (protected_actor(settings, *cluster, actor)) {
        plan.refused.push_back(fmt::format("{} not blocked: protected (never_block or the collector's own ONTAP user)", actor));
        return plan;
    }
    if (wants_block) {
        PlannedAction a = base(ActionKind::block_user);
        a.block_minutes = block_minutes;
        // An SMB actor is blocked by name; a uid:N actor is blocked by its client address, on the
        // first volume only.
        if (is_smb_actor(actor)) {
            a.target = actor;
            plan.actions.push_back(std::move(a));
        } else if (is_nfs_actor(actor) && !finding.client_ip.empty() && !volumes.empty()) {
            a.target = finding.client_ip;
            a.volume = volumes.front();
            plan.actions.push_back(std::move(a));
        } else {
            plan.refused.push_back(fmt::format("{} not blocked: neither DOMAIN\\user nor uid:N with a client address and volume", actor));
        }
    }
    if (wants_close && is_smb_actor(actor)) {
        PlannedAction a = base(ActionKind::close_sessions);
        a.target = actor;
        plan.actions.push_back(std::move(a));
    }
    return plan;
}

}  // namespace qv::response

#pragma once
// The `response` section of the collector's configuration, typed. Absent (or null): no response
// at all. Parsed once, by the one parse that start-up, a reload and `--check` share; the password
// itself is not read here (see read_cluster_password), so a parse never touches a secret.
//
// Errors: parse_response_settings throws ResponseSettingsError naming the key path
// ("response.clusters[0].address: not an https:// address").

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvelmar/finding.h"
#include "quorvelmar/json.h"

namespace qv::response {

class ResponseSettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class ActionKind { snapshot, block_user, close_sessions };
// "snapshot", "block_user", "close_sessions".
std::string_view action_name(ActionKind kind);
std::optional<ActionKind> parse_action(std::string_view text);

struct ClusterSettings {
    std::string name;           // `name`: required, unique
    std::string address;        // `address`: "https://host[:port]", no path; required
    std::string user;           // `user`: required
    std::string password_file;  // `password_file`: a file whose first line is the password
    std::string password_env;   // `password_env`: or the name of an environment variable
    std::string ca_file;        // `ca_file`: CA bundle to trust. Default: the system's
    bool verify_tls = true;     // `verify_tls`. Default: true
    double timeout_seconds = 20;  // `timeout_seconds`: one request, 1 to 300. Default: 20
};

struct PolicySettings {
    // A finding matches when every filter that is set matches: its rule is one of `rules`, its
    // type one of `types`, its severity at least `min_severity`. A policy with no filter matches all.
    std::vector<std::string> rules;   // `rules`. Default: any
    std::vector<std::string> types;   // `types`. Default: any
    std::optional<Severity> min_severity;  // `min_severity`. Default: any
    std::vector<ActionKind> actions;  // `actions`: required, not empty
    double block_minutes = 60;        // `block_minutes`: 0 = until undone by hand. Default: 60
};

struct ResponseSettings {
    std::vector<ClusterSettings> clusters;      // `clusters`: at least one
    std::map<std::string, std::string> sources;  // `sources`: source name -> cluster name. Default: the one cluster
    std::vector<PolicySettings> policies;       // `policies`. Default: none (nothing is done)
    std::vector<std::string> never_block;       // `never_block`: actors, wildcards allowed ("CORP\svc_*")
    bool dry_run = true;                        // `dry_run`: record and log only. Default: true
    int max_actions_per_hour = 20;              // `max_actions_per_hour`: 0 to 10000. Default: 20
    double snapshot_keep_hours = 72;            // `snapshot_keep_hours`: the snapshot's expiry. Default: 72
    double snapshot_min_interval_minutes = 30;  // `snapshot_min_interval_minutes`: per volume. Default: 30
    int dismiss_days = 7;                       // `dismiss_days`: of `catalogue response dismiss`. Default: 7
    int max_attempts = 4;                       // `max_attempts`: tries of a failing request. Default: 4
    double retry_seconds = 30;                  // `retry_seconds`: first back-off, doubled each time. Default: 30
    double poll_seconds = 2;                    // `poll_seconds`: jobs, undos and dismissals are looked at. Default: 2

    // The cluster of an audit source: its `sources` entry, else the only cluster; null when neither.
    const ClusterSettings* cluster_for(const std::string& source) const;
    const ClusterSettings* cluster_named(const std::string& name) const;
};

// nullopt when `document` has no `response` section (absent or null).
std::optional<ResponseSettings> parse_response_settings(const Json& document);

// The cluster's password from its file or variable. Throws ResponseSettingsError naming the
// setting (never the password) when neither gives one.
std::string read_cluster_password(const ClusterSettings& cluster);

}  // namespace qv::response

/*
 * Reads the "response" section of the configuration into ResponseSettings and refuses it at the
 * first fault with a ResponseSettingsError that names the key. The small readers at the top fetch
 * one value each, check its type and fill in a default where one is allowed; parse_cluster and
 * parse_policy build list entries from them, and parse_response_settings puts the whole together.
 * Passwords are not read then: the settings keep only the name of a file or variable, which
 * read_cluster_password looks up when called.
 */
#include "quorvelmar/response/response_settings.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>

#include <fmt/format.h>

namespace qv::response {

namespace {

// The position is the numeric value of the ActionKind, in both directions: action_name indexes
// with it and parse_action casts the index back. Reordering either list alone would swap the names
// of the actions.
constexpr std::string_view kActionNames[] = {"snapshot", "block_user", "close_sessions"};

[[noreturn]] void fail(const std::string& key, const std::string& what) { throw ResponseSettingsError(key + ": " + what); }

// A key set to null counts as absent, so it gets the fallback too. The pointer leads into map and
// must not outlive it.
const Json* member(const Json& map, const char* key) {
    auto it = map.find(key);
    return it == map.end() || it->is_null() ? nullptr : &*it;
}

// A missing optional text comes back as an empty one, so callers can't tell the two apart;
// parse_cluster relies on this for the password pair.
std::string text_of(const Json& map, const char* key, const std::string& path, bool required = false) {
    const Json* v = member(map, key);
    if (!v) {
        if (required) fail(path + "." + key, "required");
        return "";
    }
    if (!v->is_string()) fail(path + "." + key, "not a text: " + to_json_text(*v));
    if (required && v->get_ref<const std::string&>().empty()) fail(path + "." + key, "must not be empty");
    return v->get<std::string>();
}

double number_of(const Json& map, const char* key, const std::string& path, double fallback, double min, double max) {
    const Json* v = member(map, key);
    if (!v) return fallback;
    // NaN would pass both range comparisons, as each is false for it, hence the isfinite check.
    // Both bounds are allowed values.
    if (!v->is_number() || !std::isfinite(v->get<double>()) || v->get<double>() < min || v->get<double>() > max)
        fail(path + "." + key, fmt::format("must be a number from {} to {}: {}", min, max, to_json_text(*v)));
    return v->get<double>();
}

int whole_of(const Json& map, const char* key, const std::string& path, int fallback, int min, int max) {
    const Json* v = member(map, key);
    if (!v) return fallback;
    // 20.0 is refused as well as 20.5, because the JSON type must be an integer, not just the
    // value.
    if (!v->is_number_integer() || v->get<long long>() < min || v->get<long long>() > max)
        fail(path + "." + key, fmt::format("must be a whole number from {} to {}: {}", min, max, to_json_text(*v)));
    return static_cast<int>(v->get<long long>());
}

bool flag_of(const Json& map, const char* key, const std::string& path, bool fallback) {
    const Json* v = member(map, key);
    if (!v) return fallback;
    if (!v->is_boolean()) fail(path + "." + key, "not true or false: " + to_json_text(*v));
    return v->get<bool>();
}

std::vector<std::string> texts_of(const Json& map, const char* key, const std::string& path) {
    const Json* v = member(map, key);
    if (!v) return {};
    if (!v->is_array()) fail(path + "." + key, "not a list");
    std::vector<std::string> out;
    for (std::size_t i = 0; i < v->size(); ++i) {
        if (!(*v)[i].is_string()) fail(fmt::format("{}.{}[{}]", path, key, i), "not a text");
        out.push_back((*v)[i].get<std::string>());
    }
    return out;
}

// "https://host[:port]" and nothing else: the client appends /api/... to it and never goes elsewhere.
void check_address(const std::string& address, const std::string& key) {
    constexpr std::string_view scheme = "https://";
    if (address.compare(0, scheme.size(), scheme) != 0) fail(key, "not an https:// address: " + address);
    const std::string rest = address.substr(scheme.size());
    if (rest.empty()) fail(key, "has no host");
    for (char c : rest)
        if (c == '/' || c == '?' || c == '#' || c == '@' || c == ' ' || static_cast<unsigned char>(c) < 0x20)
            fail(key, "must be https://host[:port] without path, user or query: " + address);
}

ClusterSettings parse_cluster(const Json& entry, const std::string& path) {
    if (!entry.is_object()) fail(path, "not a map");
    ClusterSettings c;
    c.name = text_of(entry, "name", path, true);
    c.address = text_of(entry, "address", path, true);
    check_address(c.address, path + ".address");
    c.user = text_of(entry, "user", path, true);
    c.password_file = text_of(entry, "password_file", path);
    c.password_env = text_of(entry, "password_env", path);
    // Equal emptiness means both are given or neither is; both cases are refused, so
    // read_cluster_password has one source to read.
    if (c.password_file.empty() == c.password_env.empty()) fail(path, "needs exactly one of 'password_file' and 'password_env'");
    c.ca_file = text_of(entry, "ca_file", path);
    c.verify_tls = flag_of(entry, "verify_tls", path, true);
    c.timeout_seconds = number_of(entry, "timeout_seconds", path, 20, 1, 300);
    return c;
}

PolicySettings parse_policy(const Json& entry, const std::string& path) {
    if (!entry.is_object()) fail(path, "not a map");
    PolicySettings p;
    p.rules = texts_of(entry, "rules", path);
    p.types = texts_of(entry, "types", path);
    if (const Json* v = member(entry, "min_severity")) {
        if (!v->is_string() || !parse_severity(v->get<std::string>()))
            fail(path + ".min_severity", "not one of info, low, medium, high, critical: " + to_json_text(*v));
        p.min_severity = parse_severity(v->get<std::string>());
    }
    const std::vector<std::string> actions = texts_of(entry, "actions", path);
    // texts_of returns an empty list for a missing key, a null and [], so this one check refuses
    // all three.
    if (actions.empty()) fail(path + ".actions", "required: a list of snapshot, block_user, close_sessions");
    for (std::size_t i = 0; i < actions.size(); ++i) {
        auto kind = parse_action(actions[i]);
        if (!kind) fail(fmt::format("{}.actions[{}]", path, i), "not one of snapshot, block_user, close_sessions: " + actions[i]);
        // Repeated actions are kept here; plan_response collects them in a set, so they count
        // once.
        p.actions.push_back(*kind);
    }
    // 0 stands for a block that lasts until undone by hand; the upper bound 525600 is 365 days in
    // minutes.
    p.block_minutes = number_of(entry, "block_minutes", path, 60, 0, 525600);
    return p;
}

}  // namespace

std::string_view action_name(ActionKind kind) { return kActionNames[static_cast<std::size_t>(kind)]; }

std::optional<ActionKind> parse_action(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kActionNames); ++i)
        if (text == kActionNames[i]) return static_cast<ActionKind>(i);
    return std::nullopt;
}

// The first match is the only one, since parsing refuses duplicate names. The pointer leads into
// clusters and may no longer be valid once that vector changes.
const ClusterSettings* ResponseSettings::cluster_named(const std::string& name) const {
    for (const ClusterSettings& c : clusters)
        if (c.name == name) return &c;
    return nullptr;
}

// An explicit entry in sources wins. Without one a single cluster serves every source, but with
// two or more the answer is null and plan_response refuses the response.
const ClusterSettings* ResponseSettings::cluster_for(const std::string& source) const {
    if (auto it = sources.find(source); it != sources.end()) return cluster_named(it->second);
    return clusters.size() == 1 ? &clusters.front() : nullptr;
}

// nullopt means the response section is absent or null; a faulty one throws instead.
std::optional<ResponseSettings> parse_response_settings(const Json& document) {
    const Json* section = member(document, "response");
    if (!section) return std::nullopt;
    const std::string path = "response";
    if (!section->is_object()) fail(path, "not a map");
    ResponseSettings s;

    const Json* clusters = member(*section, "clusters");
    if (!clusters || !clusters->is_array() || clusters->empty()) fail(path + ".clusters", "required: a list of at least one cluster");
    // The names gathered here also check the sources below, so the clusters have to be parsed
    // first.
    std::set<std::string> names;
    for (std::size_t i = 0; i < clusters->size(); ++i) {
        const std::string key = fmt::format("{}.clusters[{}]", path, i);
        s.clusters.push_back(parse_cluster((*clusters)[i], key));
        if (!names.insert(s.clusters.back().name).second) fail(key + ".name", "duplicate cluster name " + s.clusters.back().name);
    }
    if (const Json* sources = member(*section, "sources")) {
        if (!sources->is_object()) fail(path + ".sources", "not a map of source name to cluster name");
        for (const auto& [source, cluster] : sources->items()) {
            const std::string key = path + ".sources." + source;
            if (!cluster.is_string()) fail(key, "not a text");
            if (!names.count(cluster.get<std::string>())) fail(key, "no cluster named " + cluster.get<std::string>());
            s.sources[source] = cluster.get<std::string>();
        }
    }
    if (const Json* policies = member(*section, "policies")) {
        if (!policies->is_array()) fail(path + ".policies", "not a list");
        for (std::size_t i = 0; i < policies->size(); ++i)
            s.policies.push_back(parse_policy((*policies)[i], fmt::format("{}.policies[{}]", path, i)));
    }
    s.never_block = texts_of(*section, "never_block", path);
    // A section that doesn't mention dry_run counts as a dry run; real use needs an explicit
    // false.
    s.dry_run = flag_of(*section, "dry_run", path, true);
    s.max_actions_per_hour = whole_of(*section, "max_actions_per_hour", path, 20, 0, 10000);
    s.snapshot_keep_hours = number_of(*section, "snapshot_keep_hours", path, 72, 0.01, 24.0 * 365 * 10);
    s.snapshot_min_interval_minutes = number_of(*section, "snapshot_min_interval_minutes", path, 30, 0, 525600);
    s.dismiss_days = whole_of(*section, "dismiss_days", path, 7, 1, 3650);
    s.max_attempts = whole_of(*section, "max_attempts", path, 4, 1, 20);
    s.retry_seconds = number_of(*section, "retry_seconds", path, 30, 0.1, 86400);
    s.poll_seconds = number_of(*section, "poll_seconds", path, 2, 0.1, 300);
    return s;
}

// Only the first line of the file counts. It is opened in binary, so the "\r" of a Windows line
// end is cut here: "abc\r\nxyz" gives abc. An unset or empty variable, an unreadable file and an
// empty first line all throw.
std::string read_cluster_password(const ClusterSettings& cluster) {
    const std::string key = "response.clusters." + cluster.name;
    std::string password;
    if (!cluster.password_env.empty()) {
        const char* value = std::getenv(cluster.password_env.c_str());
        if (!value || !*value) throw ResponseSettingsError(key + ".password_env: the variable " + cluster.password_env + " is not set");
        password = value;
    } else {
        std::ifstream in(cluster.password_file, std::ios::binary);
        if (!in) throw ResponseSettingsError(key + ".password_file: cannot read " + cluster.password_file);
        std::getline(in, password);
        if (!password.empty() && password.back() == '\r') password.pop_back();
        if (password.empty()) throw ResponseSettingsError(key + ".password_file: " + cluster.password_file + " holds no password");
    }
    return password;
}

}  // namespace qv::response

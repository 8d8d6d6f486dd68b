/*
 * Checks one cluster with up to three GET requests, each needing the answer before it: cluster
 * version, then the account's role, then that role's privileges. The outcome is split by how far
 * it got. A failure up to the version request fills the problem text, while an OntapError in the
 * role lookup only leaves the snapshot permission unknown, with a note.
 */
#include "quorvelmar/response/cluster_check.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "quorvelmar/response/ontap_client.h"

namespace qv::response {

namespace {

// A role grants snapshot creation through a REST path or a CLI command directory covering it.
bool grants_snapshots(const Json& privilege) {
    // A missing path or access becomes "", which matches nothing. Paths are compared whole, not by
    // prefix: "volume" with "all" grants, "volume" with "readonly" does not.
    const std::string path = json_text_or(privilege, {"path"}, "");
    const std::string access = json_text_or(privilege, {"access"}, "");
    static const char* paths[] = {"/api", "/api/storage", "/api/storage/volumes", "/api/storage/volumes/*/snapshots",
                                  "volume", "volume snapshot", "volume snapshot create"};
    const bool covers = std::find(std::begin(paths), std::end(paths), path) != std::end(paths);
    return covers && (access == "all" || access == "read_create" || access == "read_create_modify" || access == "create");
}

}  // namespace

ClusterCheck check_cluster(const ClusterSettings& cluster) {
    ClusterCheck out;
    try {
        // A missing password throws here, before any request, and ends up in `problem` through the
        // outer catch.
        OntapClient client(cluster, read_cluster_password(cluster));
        const Json info = client.get("/api/cluster?fields=version,name");
        out.version = json_text_or(info, {"version", "full"}, "");
        try {
            const Json accounts = client.get(fmt::format("/api/security/accounts?name={}&fields=role,owner",
                                                         OntapClient::escape(cluster.user)));
            const Json* records = accounts.is_object() && accounts.contains("records") ? &accounts["records"] : nullptr;
            if (!records || !records->is_array() || records->empty()) {
                out.note = "the account " + cluster.user + " was not found";
                // `may_snapshot` stays nullopt, so the caller sees unknown rather than refused;
                // the version is kept.
                return out;
            }
            const std::string role = json_text_or((*records)[0], {"role", "name"}, "");
            if (role == "admin") {
                out.may_snapshot = true;
                return out;
            }
            const Json roles = client.get(fmt::format("/api/security/roles?name={}&fields=privileges", OntapClient::escape(role)));
            // One granting privilege in any returned record is enough; later ones cannot turn it
            // back to false.
            bool may = false;
            if (roles.is_object() && roles.contains("records") && roles["records"].is_array())
                for (const Json& r : roles["records"])
                    if (auto p = r.find("privileges"); p != r.end() && p->is_array())
                        for (const Json& privilege : *p) may = may || grants_snapshots(privilege);
            out.may_snapshot = may;
        } catch (const OntapError& e) {
            // `problem` stays empty because the cluster did answer.
            out.note = std::string("its role could not be read: ") + e.what();
        }
    } catch (const std::exception& e) {
        out.problem = e.what();
    }
    return out;
}

}  // namespace qv::response

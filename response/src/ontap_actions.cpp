/*
 * Turns response decisions into ONTAP REST calls: snapshots, name mappings that deny an SMB user,
 * export rules that deny an NFS client, and closed SMB sessions. Both deny calls look for an
 * identical entry before adding one and return a JSON record of it. That record is the contract
 * with undo: its kind picks the branch, and the entry is searched for again by content before it
 * is deleted. Requests go through client_, whose OntapError passes up to the caller except where a
 * status such as 404 or 409 has a meaning here.
 */
#include "quorvelmar/response/ontap_actions.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "quorvelmar/time_format.h"

namespace qv::response {

namespace {

// Returns a reference into body, or to a static empty array when there is no usable list. The
// caller must keep body in a named variable: a temporary would be gone before a loop reads it.
const Json& records_of(const Json& body) {
    static const Json empty = Json::array();
    if (!body.is_object()) return empty;
    auto it = body.find("records");
    return it != body.end() && it->is_array() ? *it : empty;
}

std::string text_at(const Json& record, std::initializer_list<std::string_view> path) { return json_text_or(record, path, ""); }

long long index_of(const Json& record) {
    auto it = record.find("index");
    return it != record.end() && it->is_number_integer() ? it->get<long long>() : -1;
}

bool is_never(const Json& list) { return list.is_array() && list.size() == 1 && list[0] == "never"; }

// A never-rule for exactly this one client: what deny_nfs_client adds.
bool is_client_block(const Json& rule, const std::string& client) {
    // A rule that lists other clients as well is no match, so undo does not delete a rule that
    // covers more than the blocked address.
    auto clients = rule.find("clients");
    if (clients == rule.end() || !clients->is_array() || clients->size() != 1) return false;
    return text_at((*clients)[0], {"match"}) == client && is_never(rule.value("ro_rule", Json())) &&
           is_never(rule.value("rw_rule", Json()));
}

// The pattern is compared in its escaped form, so callers pass the result of name_mapping_pattern
// or a stored pattern, not the bare actor.
bool is_deny_mapping(const Json& mapping, const std::string& pattern) {
    return text_at(mapping, {"pattern"}) == pattern && text_at(mapping, {"replacement"}) == " ";
}

}  // namespace

std::string name_mapping_pattern(const std::string& actor) {
    std::string out;
    for (char c : actor) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// Looks a volume up once per SVM and name, then answers from volumes_ without a request; the
// returned reference points into that map. A failed lookup throws and is not cached, so a later
// call asks again.
const OntapVolume& OntapActions::volume(const std::string& svm, const std::string& name) {
    const auto key = std::make_pair(svm, name);
    if (auto it = volumes_.find(key); it != volumes_.end()) return it->second;
    const Json body = client_.get(fmt::format("/api/storage/volumes?name={}&svm.name={}&fields=uuid,name,svm",
                                              OntapClient::escape(name), OntapClient::escape(svm)));
    const Json& records = records_of(body);
    if (records.empty() || text_at(records[0], {"uuid"}).empty())
        throw OntapError(fmt::format("ONTAP {}: no volume {} on SVM {}", client_.cluster().name, name, svm), 404);
    OntapVolume v{text_at(records[0], {"uuid"}), name, svm, text_at(records[0], {"svm", "uuid"})};
    return volumes_.emplace(key, std::move(v)).first->second;
}

// Returns the uuid of the job ONTAP started, or an empty string when the reply names none;
// execute_snapshot takes the empty string as a snapshot already taken.
std::string OntapActions::create_snapshot(const OntapVolume& volume, const std::string& name, const std::string& comment,
                                          Instant expiry) {
    const Json body = {{"name", name}, {"comment", comment}, {"expiry_time", format_iso_utc(expiry)}};
    const OntapReply reply = client_.post(fmt::format("/api/storage/volumes/{}/snapshots", OntapClient::escape(volume.uuid)), body);
    return reply.body.is_object() ? text_at(reply.body, {"job", "uuid"}) : "";
}

bool OntapActions::snapshot_exists(const OntapVolume& volume, const std::string& name) {
    const Json body = client_.get(fmt::format("/api/storage/volumes/{}/snapshots?name={}&fields=name",
                                              OntapClient::escape(volume.uuid), OntapClient::escape(name)));
    const Json& records = records_of(body);
    return std::any_of(records.begin(), records.end(), [&](const Json& r) { return text_at(r, {"name"}) == name; });
}

// Folds ONTAP's job states into four: success and failure are final, gone means the record no
// longer exists, and any other state counts as running, so the caller looks again.
OntapJob OntapActions::job(const std::string& uuid) {
    Json body;
    try {
        body = client_.get(fmt::format("/api/cluster/jobs/{}?fields=state,message,code", OntapClient::escape(uuid)));
    } catch (const OntapError& e) {
        // ONTAP deletes a job's record some minutes after it ended.
        if (e.status() == 404) return {JobState::gone, ""};
        throw;
    }
    const std::string state = text_at(body, {"state"});
    const std::string message = text_at(body, {"message"});
    if (state == "success") return {JobState::success, message};
    if (state == "failure") return {JobState::failure, message.empty() ? "the job failed" : message};
    return {JobState::running, message};
}

Json OntapActions::name_mappings(const std::string& svm) {
    return client_.get(fmt::format("/api/name-services/name-mappings?svm.name={}&direction=win_unix&fields=index,pattern,"
                                   "replacement,svm",
                                   OntapClient::escape(svm)));
}

// Returns the matching mapping if it is already there and otherwise adds one at a free index.
// Looking first keeps a repeated call, for instance after a lost answer, from adding a second one.
Json OntapActions::deny_smb_user(const std::string& svm, const std::string& actor) {
    const std::string pattern = name_mapping_pattern(actor);
    auto added = [&](const Json& mapping) {
        return Json{{"kind", "name_mapping"}, {"svm", svm},           {"svm_uuid", text_at(mapping, {"svm", "uuid"})},
                    {"direction", "win_unix"}, {"index", index_of(mapping)}, {"pattern", pattern}};
    };
    // Index collisions (409) mean someone added a mapping meanwhile: look again, a few times.
    for (int attempt = 0;; ++attempt) {
        const Json body = name_mappings(svm);
        std::set<long long> taken;
        for (const Json& m : records_of(body)) {
            if (is_deny_mapping(m, pattern)) return added(m);
            taken.insert(index_of(m));
        }
        // The lowest free index is used, so gaps are filled: with 1, 2 and 4 taken, it is 3.
        long long index = 1;
        while (taken.count(index)) ++index;
        try {
            client_.post("/api/name-services/name-mappings", Json{{"svm", {{"name", svm}}},
                                                                   {"index", index},
                                                                   {"direction", "win_unix"},
                                                                   {"pattern", pattern},
                                                                   {"replacement", " "}});
        } catch (const OntapError& e) {
            // attempt runs from 0 to 4, which makes five tries; a fifth 409 and any other error go
            // to the caller.
            if (e.status() == 409 && attempt < 4) continue;
            throw;
        }
        // Read back: the record carries the SVM's uuid that the undo's DELETE needs.
        const Json after = name_mappings(svm);
        for (const Json& m : records_of(after))
            if (is_deny_mapping(m, pattern)) return added(m);
        // The mapping was posted but is not in the list: this record has no svm_uuid, so undo
        // depends on the uuid in the mapping it finds.
        Json record = added(Json{{"index", index}});
        return record;
    }
}

Json OntapActions::export_rules(long long policy_id) {
    return client_.get(fmt::format("/api/protocols/nfs/export-policies/{}/rules?fields=index,clients,ro_rule,rw_rule", policy_id));
}

// The rule goes into the volume's export policy, so it also applies to other volumes that use the
// same policy. The policy is read anew on each call.
Json OntapActions::deny_nfs_client(const OntapVolume& volume, const std::string& client_ip) {
    const Json v = client_.get(fmt::format("/api/storage/volumes/{}?fields=nas.export_policy", OntapClient::escape(volume.uuid)));
    const Json* policy = json_find(v, {"nas", "export_policy"});
    auto id = policy ? policy->find("id") : Json::const_iterator();
    // policy is tested first: without it, id is a default-built iterator that must not be compared
    // or read.
    if (!policy || id == policy->end() || !id->is_number_integer())
        throw OntapError(fmt::format("ONTAP {}: volume {} has no export policy", client_.cluster().name, volume.name), 404);
    const long long policy_id = id->get<long long>();
    Json added = {{"kind", "export_rule"}, {"policy_id", policy_id}, {"policy", text_at(*policy, {"name"})},
                  {"index", 1},           {"client", client_ip},    {"volume", volume.name}};
    const Json existing = export_rules(policy_id);
    for (const Json& rule : records_of(existing))
        if (is_client_block(rule, client_ip)) {
            added["index"] = index_of(rule);
            return added;
        }
    // ONTAP evaluates rules in index order, so the block has to stand at 1, ahead of a rule that
    // would let the client in.
    client_.post(fmt::format("/api/protocols/nfs/export-policies/{}/rules", policy_id),
                 Json{{"clients", Json::array({{{"match", client_ip}}})},
                      {"ro_rule", Json::array({"never"})},
                      {"rw_rule", Json::array({"never"})},
                      {"index", 1}});
    return added;
}

// Lists the user's sessions and deletes them one by one, returning how many are closed; one that
// ended by itself counts too. An error other than 404 stops the loop, and a later call lists the
// sessions anew.
int OntapActions::close_sessions(const std::string& svm, const std::string& actor) {
    const Json body = client_.get(fmt::format("/api/protocols/cifs/sessions?svm.name={}&user={}&fields=*",
                                              OntapClient::escape(svm), OntapClient::escape(actor)));
    int closed = 0;
    for (const Json& s : records_of(body)) {
        auto part = [&](std::initializer_list<std::string_view> path) {
            const Json* v = json_find(s, path);
            if (!v && path.size() == 1) {
                auto it = s.find(std::string(*path.begin()));
                v = it != s.end() ? &*it : nullptr;
            }
            if (!v) return std::string();
            return v->is_string() ? v->get<std::string>() : v->dump();
        };
        const std::string node = part({"node", "uuid"}), svm_uuid = part({"svm", "uuid"});
        const std::string identifier = part({"identifier"}), connection = part({"connection_id"});
        if (node.empty() || svm_uuid.empty() || identifier.empty() || connection.empty()) continue;
        try {
            client_.remove(fmt::format("/api/protocols/cifs/sessions/{}/{}/{}/{}", OntapClient::escape(node),
                                       OntapClient::escape(svm_uuid), OntapClient::escape(identifier),
                                       OntapClient::escape(connection)));
        } catch (const OntapError& e) {
            if (e.status() != 404) throw;  // ended meanwhile
        }
        ++closed;
    }
    return closed;
}

// Takes the record returned by a deny call and answers "removed" or "already gone". The engine
// compares the answer with "removed", so the wording is part of the interface.
std::string OntapActions::undo(const Json& added) {
    const std::string kind = text_at(added, {"kind"});
    if (kind == "name_mapping") {
        const std::string pattern = text_at(added, {"pattern"});
        const std::string svm = text_at(added, {"svm"});
        const long long recorded = index_of(added);
        const Json* found = nullptr;
        const Json body = name_mappings(svm);
        for (const Json& m : records_of(body)) {
            if (!is_deny_mapping(m, pattern)) continue;
            // The first match is kept until one with the recorded index turns up. With 3 recorded
            // and matches at 2 and 3, the one at 3 is removed; with a single match now at 5, that
            // one is.
            if (!found || index_of(m) == recorded) found = &m;
            if (index_of(m) == recorded) break;
        }
        if (!found) return "already gone";
        std::string svm_uuid = text_at(*found, {"svm", "uuid"});
        if (svm_uuid.empty()) svm_uuid = text_at(added, {"svm_uuid"});
        client_.remove(fmt::format("/api/name-services/name-mappings/{}/win_unix/{}", OntapClient::escape(svm_uuid),
                                   index_of(*found)));
        return "removed";
    }
    if (kind == "export_rule") {
        const long long policy_id = added.value("policy_id", -1LL);
        const std::string client = text_at(added, {"client"});
        const long long recorded = index_of(added);
        // The recorded policy is searched, not the volume's present one: the volume may have been
        // given another policy since.
        const Json body = export_rules(policy_id);
        const Json* found = nullptr;
        for (const Json& r : records_of(body)) {
            if (!is_client_block(r, client)) continue;
            if (!found || index_of(r) == recorded) found = &r;
            if (index_of(r) == recorded) break;
        }
        if (!found) return "already gone";
        client_.remove(fmt::format("/api/protocols/nfs/export-policies/{}/rules/{}", policy_id, index_of(*found)));
        return "removed";
    }
    throw OntapError("nothing to undo: unknown record " + to_json_text(added), 400);
}

}  // namespace qv::response

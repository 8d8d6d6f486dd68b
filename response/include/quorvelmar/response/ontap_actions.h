#pragma once
// The REST steps of the response actions on one cluster, each a few calls of OntapClient:
// look a volume up (its uuid kept for the next time), take a Snapshot copy, follow a job, deny an
// SMB user through a name mapping, cut an NFS client off through an export-policy rule, close a
// user's SMB sessions, and undo a block from the record that adding it returned.
//
// They throw OntapError and log nothing; the engine records, logs and retries. Adding a block
// that exists already (the same deny mapping, the same never-rule for the client) adopts it, so
// a request repeated after a restart adds nothing twice. Used by one thread at a time.

#include <map>
#include <string>
#include <utility>

#include "quorvelmar/json.h"
#include "quorvelmar/response/ontap_client.h"
#include "quorvelmar/value.h"

namespace qv::response {

struct OntapVolume {
    std::string uuid, name, svm, svm_uuid;
};

enum class JobState { running, success, failure, gone };
struct OntapJob {
    JobState state = JobState::running;
    std::string message;  // ONTAP's message of a job that ended
};

// The name pattern of a deny mapping for `actor` ("CORP\eve" -> "CORP\\eve"): ONTAP reads the
// pattern as a regular expression, so every character that means something there is escaped.
std::string name_mapping_pattern(const std::string& actor);

class OntapActions {
public:
    explicit OntapActions(OntapClient& client) : client_(client) {}

    // Throws OntapError with status 404 when the SVM has no such volume.
    const OntapVolume& volume(const std::string& svm, const std::string& name);

    // POST …/snapshots; the job's uuid, "" when ONTAP answered without a job (done at once).
    std::string create_snapshot(const OntapVolume& volume, const std::string& name, const std::string& comment,
                                Instant expiry);
    bool snapshot_exists(const OntapVolume& volume, const std::string& name);
    OntapJob job(const std::string& uuid);

    // What was added, as the undo needs it:
    //   {"kind": "name_mapping", "svm", "svm_uuid", "direction": "win_unix", "index", "pattern"}
    //   {"kind": "export_rule", "policy_id", "policy", "index", "client"}
    Json deny_smb_user(const std::string& svm, const std::string& actor);
    Json deny_nfs_client(const OntapVolume& volume, const std::string& client_ip);
    // Closes every SMB session of `actor` on the SVM; returns how many there were.
    int close_sessions(const std::string& svm, const std::string& actor);

    // Deletes exactly the mapping or rule `added` describes, at its recorded index when it is still
    // there, else wherever it moved (found by its pattern or client). "removed" or "already gone".
    std::string undo(const Json& added);

private:
    Json name_mappings(const std::string& svm);
    Json export_rules(long long policy_id);

    OntapClient& client_;
    std::map<std::pair<std::string, std::string>, OntapVolume> volumes_;  // (svm, name)
};

}  // namespace qv::response

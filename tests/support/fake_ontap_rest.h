#pragma once
// A fake ONTAP REST API on 127.0.0.1 over TLS, written from the documented shapes: volumes and
// their Snapshot copies (created through a 202 job that stays `running` for a set number of polls
// and then ends in `success` or `failure`), SMB name mappings (409 when the index is taken),
// export-policy rules (an insert at an index shifts the later ones), SMB sessions, and
// /api/cluster, and the account and role of kUser. Basic authentication is checked (401 otherwise). Faults can be set per method and
// path prefix (any status, a number of times), and the whole server can stop answering.
//
// Its certificate is signed by a CA that the test run makes with openssl (once per process);
// ca_file() is what a client must trust.
//
//   qv::test::FakeOntapRest ontap;
//   ontap.add_volume("svm1", "vol1");
//   ... client at ontap.address() with ca_file ontap.ca_file(), user "quorvelmar", ontap.password() ...
//   EXPECT_EQ(ontap.snapshots("vol1").size(), 1u);

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_http_server.h"

namespace qv::test {

struct OntapRule {
    int index;
    std::string client;
    std::string ro, rw;
};

struct OntapMapping {
    int index;
    std::string pattern, replacement;
};

class FakeOntapRest {
public:
    FakeOntapRest();
    ~FakeOntapRest();
    FakeOntapRest(const FakeOntapRest&) = delete;
    FakeOntapRest& operator=(const FakeOntapRest&) = delete;

    std::string address() const;  // "https://127.0.0.1:PORT"
    static std::string ca_file();
    // A second CA's file, which did not sign the server's certificate.
    static std::string other_ca_file();
    static constexpr const char* kUser = "quorvelmar";
    static std::string password() { return "s3cret-Pa55"; }

    // State. A volume gets export policy `policy_id` (default 100 + its number).
    void add_volume(const std::string& svm, const std::string& name, int policy_id = 0);
    void add_name_mapping(const std::string& svm, int index, const std::string& pattern, const std::string& replacement);
    void add_export_rule(int policy_id, int index, const std::string& client, const std::string& ro, const std::string& rw);
    void add_session(const std::string& svm, const std::string& user);
    // The role of kUser and its privileges, (REST path, access). Default: "quorvelmar_response" with
    // /api/storage/volumes readonly and /api/storage/volumes/*/snapshots read_create.
    void set_role(const std::string& name, std::vector<std::pair<std::string, std::string>> privileges);
    // Snapshot jobs answer `running` this many times, then end; failing ones end in `failure`.
    void set_job_running_polls(int polls);
    void set_jobs_fail(bool fail);
    // The next `times` requests of `method` whose path starts with `prefix` answer `status`.
    void fail(const std::string& method, const std::string& prefix, int status, int times = 1);
    // Every request is held until the server stops (or this is turned off).
    void set_never_answers(bool never);

    std::vector<std::string> snapshots(const std::string& volume) const;  // names
    std::vector<OntapMapping> name_mappings(const std::string& svm) const;
    std::vector<OntapRule> export_rules(int policy_id) const;
    int sessions(const std::string& svm) const;
    int policy_of(const std::string& volume) const;
    std::vector<RecordedRequest> requests() const;
    // Requests whose method is `method` and whose path starts with `prefix`.
    std::size_t count(const std::string& method, const std::string& prefix) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::test

/*
 * Imitates part of the ONTAP REST interface over HTTPS, keeping volumes, snapshot jobs, name
 * mappings, export rules and sessions in memory. A request is recorded, possibly held, checked for
 * its credentials, matched against injected faults and then passed to route(), which reads or
 * changes that state. One mutex covers this whole path as well as the setup and query methods, so
 * tests see requests take effect one at a time. The certificates are made with the openssl command
 * on first use and shared by all instances in the process.
 */
#include "support/fake_ontap_rest.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include "quorvelmar/json.h"

namespace qv::test {

namespace {

namespace fs = std::filesystem;

// Owns the temporary directory that holds the keys and certificates, and so is not copyable: a
// copy's destructor would delete files still in use by the other.
struct Certificates {
    fs::path dir, ca, other_ca, cert, key;
    Certificates();
    Certificates(const Certificates&) = delete;
    Certificates& operator=(const Certificates&) = delete;
    ~Certificates() {
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing, as an exception
        // leaving a destructor would end the process.
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

// Needs a shell and the openssl program on the PATH. The output is discarded, so the command text
// in the exception is the clue to rerun it by hand.
void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("fake ONTAP: failed: " + command);
}

// A CA and a server certificate for 127.0.0.1 signed by it, plus an unrelated CA; once per process.
Certificates::Certificates() {
        Certificates& c = *this;
        // The process id keeps test programs that run in parallel from overwriting each other's
        // files.
        c.dir = fs::temp_directory_path() / fmt::format("qv-fake-ontap-{}", ::getpid());
        fs::create_directories(c.dir);
        c.ca = c.dir / "ca.pem";
        c.other_ca = c.dir / "other-ca.pem";
        c.cert = c.dir / "server.pem";
        c.key = c.dir / "server.key";
        const std::string d = c.dir.string();
        // With -nodes the keys are stored unencrypted, so openssl does not stop to ask for a
        // passphrase and the server can load its key without one.
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        run(fmt::format("openssl req -x509 {} -keyout {}/ca.key -out {}/ca.pem -days 3 -subj '/CN=QuorVelmar test CA'", ec, d, d));
        run(fmt::format("openssl req -x509 {} -keyout {}/other.key -out {}/other-ca.pem -days 3 -subj '/CN=Other CA'", ec, d, d));
        run(fmt::format("openssl req {} -keyout {}/server.key -out {}/server.csr -subj '/CN=127.0.0.1'", ec, d, d));
        // Clients check an IP address against the subjectAltName entries, so the address in the
        // common name would not be enough. The file has to exist before the signing command reads
        // it.
        std::FILE* f = std::fopen((c.dir / "ext.cnf").c_str(), "w");
        if (!f) throw std::runtime_error("fake ONTAP: cannot write ext.cnf");
        std::fputs("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n", f);
        std::fclose(f);
        run(fmt::format("openssl x509 -req -in {0}/server.csr -CA {0}/ca.pem -CAkey {0}/ca.key -CAcreateserial -out "
                        "{0}/server.pem -days 2 -extfile {0}/ext.cnf",
                        d));
}

// A function-local static is built once, even when several threads arrive together, and is
// destroyed at normal process exit, which removes the directory.
const Certificates& certificates() {
    static const Certificates made;
    return made;
}

struct Volume {
    std::string svm, name, uuid;
    int policy_id;
    std::vector<std::string> snapshots;
};

// Both polls_left and fails are copied from the settings when the job is made, so changing the
// settings later leaves running jobs as they were.
struct Job {
    std::string volume_uuid, snapshot;
    int polls_left;
    bool fails;
};

struct Mapping {
    std::string svm;
    OntapMapping m;
};

// The identifiers are kept as text, so the segments of a DELETE path can be compared directly.
struct Session {
    std::string svm, user, node, identifier, connection;
};

// A fault whose times has reached 0 stays in the list but no longer matches.
struct Fault {
    std::string method, prefix;
    int status, times;
};

// Packs up to three bytes into 24 bits and emits four 6-bit digits, with "=" for the missing
// bytes. The single byte "A" (0x41) gives n = 0x410000, the digits 16 and 16, and so "QQ==".
std::string base64(const std::string& in) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        unsigned n = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
        out.push_back(digits[(n >> 18) & 63]);
        out.push_back(digits[(n >> 12) & 63]);
        out.push_back(i + 1 < in.size() ? digits[(n >> 6) & 63] : '=');
        out.push_back(i + 2 < in.size() ? digits[n & 63] : '=');
    }
    return out;
}

// Derived from the name alone, so no table is needed: the DELETE routes recompute it and compare
// it with the path segment.
std::string svm_uuid(const std::string& svm) { return "svm-uuid-" + svm; }

Json error_body(const std::string& message, const std::string& code) {
    return {{"error", {{"message", message}, {"code", code}}}};
}

// Starts at 1 to skip the leading slash: "/api/cluster" gives "api" and "cluster". A trailing
// slash adds an empty last segment, which makes the path one segment longer and so changes which
// route it can match.
std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 1;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

}  // namespace

// Every member below the port is shared between the worker threads and the test's thread, and is
// accessed under the mutex. The server, thread and port are set up by the constructor.
struct FakeOntapRest::Impl {
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool never = false;
    std::vector<RecordedRequest> requests;
    std::vector<Volume> volumes;
    std::map<std::string, Job> jobs;
    std::vector<Mapping> mappings;
    std::map<int, std::vector<OntapRule>> rules;
    std::vector<Session> sessions;
    std::vector<Fault> faults;
    std::string role = "quorvelmar_response";
    std::vector<std::pair<std::string, std::string>> role_privileges = {
        {"/api/storage/volumes", "readonly"}, {"/api/storage/volumes/*/snapshots", "read_create"}};
    int job_polls = 1;
    bool jobs_fail = false;
    // Jobs and sessions draw from this one counter, so their numbers depend on the order in which
    // both were created.
    int next_id = 1;

    // The pointer leads into the vector, so it is valid only while the mutex is held and no volume
    // is added.
    Volume* volume_by_uuid(const std::string& uuid) {
        for (Volume& v : volumes)
            if (v.uuid == uuid) return &v;
        return nullptr;
    }

    struct Answer {
        int status;
        Json body;
    };

    // Called by serve() with the mutex held, so it reads and changes the state directly and must
    // not call the public methods, which lock the same mutex. The first matching route answers; a
    // known path with an unsupported method falls through to the final 404.
    Answer route(const httplib::Request& req) {
        const std::string& m = req.method;
        const std::vector<std::string> p = split(req.path);
        // A missing parameter reads as "", which the filters below then compare like any other
        // value.
        auto param = [&](const char* name) { return req.has_param(name) ? req.get_param_value(name) : std::string(); };
        Json body;
        // A request without a body leaves the value null; malformed JSON is refused before any
        // route can change state.
        if (!req.body.empty()) {
            try {
                body = Json::parse(req.body);
            } catch (const std::exception&) {
                return {400, error_body("invalid JSON", "262179")};
            }
        }
        // "*" stands for exactly one segment, and the number of segments must agree, so a
        // collection and its items cannot be confused. For "/api/storage/volumes/x" the four-part
        // pattern matches and p[3] is "x".
        auto is = [&](std::initializer_list<const char*> parts) {
            if (p.size() != parts.size()) return false;
            std::size_t i = 0;
            for (const char* part : parts) {
                if (std::string(part) != "*" && p[i] != part) return false;
                ++i;
            }
            return true;
        };
        if (m == "GET" && is({"api", "cluster"}))
            return {200, {{"name", "fake-cluster"}, {"uuid", "cluster-uuid"}, {"version", {{"full", "NetApp Release 9.14.1"}, {"generation", 9}, {"major", 14}, {"minor", 1}}}}};
        if (m == "GET" && is({"api", "security", "accounts"})) {
            Json records = Json::array();
            // Another account name gives status 200 with no records, not a 404, as do the other
            // filtered lists below.
            if (param("name") == kUser) records.push_back({{"name", kUser}, {"role", {{"name", role}}}, {"owner", {{"name", "fake-cluster"}}}});
            return {200, {{"records", records}, {"num_records", records.size()}}};
        }
        if (m == "GET" && is({"api", "security", "roles"})) {
            Json privileges = Json::array();
            for (const auto& [path, access] : role_privileges) privileges.push_back({{"path", path}, {"access", access}});
            Json records = Json::array();
            if (param("name") == role) records.push_back({{"name", role}, {"privileges", privileges}});
            return {200, {{"records", records}, {"num_records", records.size()}}};
        }
        if (m == "GET" && is({"api", "storage", "volumes"})) {
            Json records = Json::array();
            // Name and SVM must both match, so volumes of the same name on two SVMs are told
            // apart.
            for (const Volume& v : volumes)
                if (v.name == param("name") && v.svm == param("svm.name"))
                    records.push_back({{"uuid", v.uuid}, {"name", v.name}, {"svm", {{"name", v.svm}, {"uuid", svm_uuid(v.svm)}}}});
            return {200, {{"records", records}, {"num_records", records.size()}}};
        }
        if (m == "GET" && is({"api", "storage", "volumes", "*"})) {
            Volume* v = volume_by_uuid(p[3]);
            if (!v) return {404, error_body("volume not found", "917927")};
            // The policy name is the same for every volume; just the id differs.
            return {200, {{"uuid", v->uuid}, {"name", v->name}, {"nas", {{"export_policy", {{"id", v->policy_id}, {"name", "default"}}}}}}};
        }
        if (is({"api", "storage", "volumes", "*", "snapshots"})) {
            Volume* v = volume_by_uuid(p[3]);
            if (!v) return {404, error_body("volume not found", "917927")};
            if (m == "GET") {
                Json records = Json::array();
                // Unlike the volume list, this one treats a missing name as no filter and returns
                // all snapshots.
                for (const std::string& s : v->snapshots)
                    if (param("name").empty() || s == param("name")) records.push_back({{"name", s}});
                return {200, {{"records", records}, {"num_records", records.size()}}};
            }
            if (m == "POST") {
                if (!body.contains("name")) return {400, error_body("name is required", "2")};
                // The first id drawn from a fresh counter gives "job-0001". Nothing is added to
                // the volume yet: the snapshot appears when a poll finds the job finished.
                const std::string uuid = fmt::format("job-{:04}", next_id++);
                jobs[uuid] = Job{v->uuid, body["name"].get<std::string>(), job_polls, jobs_fail};
                return {202, {{"job", {{"uuid", uuid}, {"_links", {{"self", {{"href", "/api/cluster/jobs/" + uuid}}}}}}}}};
            }
        }
        if (m == "GET" && is({"api", "cluster", "jobs", "*"})) {
            auto it = jobs.find(p[3]);
            if (it == jobs.end()) return {404, error_body("job not found", "4")};
            Job& j = it->second;
            // Progress is driven by polling, not by time. With polls_left at 1, the first GET
            // answers "running" and the second gives the outcome.
            if (j.polls_left > 0) {
                --j.polls_left;
                return {200, {{"uuid", p[3]}, {"state", "running"}, {"message", "Creating snapshot"}}};
            }
            // A failed job is still a successful request: the status is 200 and the failure is in
            // the state field. Its snapshot is not added.
            if (j.fails) return {200, {{"uuid", p[3]}, {"state", "failure"}, {"message", "Snapshot creation failed: no space"}, {"code", 1638555}}};
            // The job stays in the map after it ends, so it may be polled again; the search keeps
            // a repeat, or a second job for the same name, from adding the snapshot twice.
            if (Volume* v = volume_by_uuid(j.volume_uuid);
                v && std::find(v->snapshots.begin(), v->snapshots.end(), j.snapshot) == v->snapshots.end())
                v->snapshots.push_back(j.snapshot);
            return {200, {{"uuid", p[3]}, {"state", "success"}, {"message", "success"}}};
        }
        if (is({"api", "name-services", "name-mappings"})) {
            if (m == "GET") {
                Json records = Json::array();
                for (const Mapping& x : mappings)
                    if (x.svm == param("svm.name"))
                        records.push_back({{"svm", {{"name", x.svm}, {"uuid", svm_uuid(x.svm)}}}, {"direction", "win_unix"},
                                           {"index", x.m.index}, {"pattern", x.m.pattern}, {"replacement", x.m.replacement}});
                return {200, {{"records", records}, {"num_records", records.size()}}};
            }
            if (m == "POST") {
                const std::string svm = json_text_or(body, {"svm", "name"}, "");
                const int index = body.value("index", 0);
                // An index is unique within its SVM. A taken one is refused with 409, whereas
                // export rules make room by moving the others up.
                for (const Mapping& x : mappings)
                    if (x.svm == svm && x.m.index == index) return {409, error_body("duplicate entry", "65798185")};
                mappings.push_back({svm, {index, body.value("pattern", ""), body.value("replacement", "")}});
                return {201, Json::object()};
            }
        }
        if (m == "DELETE" && is({"api", "name-services", "name-mappings", "*", "win_unix", "*"})) {
            // The index is compared as text, so "07" does not match mapping 7. Erasing invalidates
            // the iterator, which is why the function returns straight away.
            for (auto it = mappings.begin(); it != mappings.end(); ++it)
                if (svm_uuid(it->svm) == p[3] && std::to_string(it->m.index) == p[5]) {
                    mappings.erase(it);
                    return {200, Json::object()};
                }
            return {404, error_body("entry doesn't exist", "4")};
        }
        if (is({"api", "protocols", "nfs", "export-policies", "*", "rules"})) {
            // Indexing the map creates an empty list for a policy not seen before, so an unknown
            // policy has no rules instead of giving a 404.
            std::vector<OntapRule>& list = rules[std::atoi(p[4].c_str())];
            if (m == "GET") {
                Json records = Json::array();
                for (const OntapRule& r : list)
                    records.push_back({{"index", r.index}, {"clients", Json::array({{{"match", r.client}}})},
                                       {"ro_rule", Json::array({r.ro})}, {"rw_rule", Json::array({r.rw})}});
                return {200, {{"records", records}, {"num_records", records.size()}}};
            }
            if (m == "POST") {
                // Without an index the rule goes to the end: a list of three gets 4. With one, the
                // rules at or above it move up first, so inserting at 2 into 1, 2, 3 leaves the
                // old 2 and 3 at 3 and 4.
                const int index = body.value("index", static_cast<int>(list.size()) + 1);
                for (OntapRule& r : list)
                    if (r.index >= index) ++r.index;
                list.push_back({index, json_text_or(body["clients"][0], {"match"}, ""), body["ro_rule"][0].get<std::string>(),
                                body["rw_rule"][0].get<std::string>()});
                // The new rule was appended at the back, so sorting restores the index order in
                // which GET and export_rules() return the list.
                std::sort(list.begin(), list.end(), [](const OntapRule& a, const OntapRule& b) { return a.index < b.index; });
                return {201, Json::object()};
            }
        }
        if (m == "DELETE" && is({"api", "protocols", "nfs", "export-policies", "*", "rules", "*"})) {
            std::vector<OntapRule>& list = rules[std::atoi(p[4].c_str())];
            const int index = std::atoi(p[6].c_str());
            auto it = std::find_if(list.begin(), list.end(), [&](const OntapRule& r) { return r.index == index; });
            if (it == list.end()) return {404, error_body("rule not found", "4")};
            list.erase(it);
            // Closes the gap: deleting 2 from 1, 2, 3 turns the old 3 into 2. An index read before
            // a change may therefore name another rule afterwards.
            for (OntapRule& r : list)
                if (r.index > index) --r.index;
            return {200, Json::object()};
        }
        if (m == "GET" && is({"api", "protocols", "cifs", "sessions"})) {
            Json records = Json::array();
            // The SVM and the user must both match exactly, including the letter case of the user.
            for (const Session& s : sessions)
                if (s.svm == param("svm.name") && s.user == param("user"))
                    records.push_back({{"node", {{"uuid", s.node}}}, {"svm", {{"uuid", svm_uuid(s.svm)}, {"name", s.svm}}},
                                       {"identifier", std::atoll(s.identifier.c_str())}, {"connection_id", std::atoll(s.connection.c_str())},
                                       {"user", s.user}, {"client_ip", "10.0.0.5"}});
            return {200, {{"records", records}, {"num_records", records.size()}}};
        }
        if (m == "DELETE" && is({"api", "protocols", "cifs", "sessions", "*", "*", "*", "*"})) {
            // All four path segments have to match, in the order node, SVM uuid, identifier,
            // connection. Deleting the same session again finds nothing and gives a 404.
            for (auto it = sessions.begin(); it != sessions.end(); ++it)
                if (it->node == p[4] && svm_uuid(it->svm) == p[5] && it->identifier == p[6] && it->connection == p[7]) {
                    sessions.erase(it);
                    return {200, Json::object()};
                }
            return {404, error_body("session not found", "4")};
        }
        return {404, error_body("API not found", "3")};
    }

    // Holds the mutex from recording to the finished answer, except while waiting below, so
    // requests do not interleave in the state.
    void serve(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.path = req.path;
        if (auto q = req.target.find('?'); q != std::string::npos) rec.query = req.target.substr(q + 1);
        for (const auto& [key, value] : req.headers) rec.headers.emplace_back(key, value);
        rec.body = req.body;
        rec.received = std::chrono::steady_clock::now();

        std::unique_lock lock(mutex);
        // Recorded before the credentials and faults are looked at, so rejected, failed and held
        // requests appear in requests() and count() as well.
        requests.push_back(rec);
        changed.notify_all();
        if (never) {
            // The wait gives up the mutex, so the test can still use the other methods meanwhile.
            // If set_never_answers(false) ends it, the request goes on to a normal answer; at
            // shutdown it gets an empty 503.
            changed.wait(lock, [&] { return stopping || !never; });
            if (stopping) {
                res.status = 503;
                return;
            }
        }
        // Status 0 means undecided: it is still 0 after the fault loop only if no fault applied,
        // and then route() is called.
        Answer answer{0, nullptr};
        const std::string expected = "Basic " + base64(std::string(kUser) + ":" + password());
        if (req.get_header_value("Authorization") != expected) {
            answer = {401, error_body("Authentication failed", "6")};
        } else {
            // Takes the first matching fault with uses left and spends one. A GET fault on
            // "/api/cluster" with times 2 spoils the next two such requests, and those to
            // "/api/cluster/jobs/..." count too, since it matches by prefix. Requests with wrong
            // credentials do not use up faults, and a faulted request leaves the modelled state
            // unchanged.
            for (Fault& f : faults)
                if (f.times > 0 && f.method == req.method && req.path.rfind(f.prefix, 0) == 0) {
                    --f.times;
                    answer = {f.status, error_body(fmt::format("injected fault {}", f.status), std::to_string(f.status))};
                    break;
                }
            if (answer.status == 0) answer = route(req);
        }
        res.status = answer.status;
        if (!answer.body.is_null()) res.set_content(answer.body.dump(), "application/hal+json");
    }
};

FakeOntapRest::FakeOntapRest() : impl_(std::make_unique<Impl>()) {
    // The first instance in the process pays for making the certificates here, and a failing
    // openssl command throws from this constructor.
    const Certificates& c = certificates();
    Impl& s = *impl_;
    s.server = std::make_unique<httplib::SSLServer>(c.cert.c_str(), c.key.c_str());
    if (!s.server->is_valid()) throw std::runtime_error("fake ONTAP: the TLS server cannot start");
    s.server->set_keep_alive_timeout(1);
    s.server->set_read_timeout(2, 0);
    s.server->set_write_timeout(2, 0);
    auto serve = [&s](const httplib::Request& req, httplib::Response& res) { s.serve(req, res); };
    s.server->Get(".*", serve);
    s.server->Post(".*", serve);
    s.server->Delete(".*", serve);
    s.server->Patch(".*", serve);
    s.port = s.server->bind_to_any_port("127.0.0.1");
    if (s.port <= 0) throw std::runtime_error("fake ONTAP: cannot bind 127.0.0.1");
    // The port is already bound at this point. The constructor then waits for the accept loop to
    // run, because a stop() issued earlier would have no effect.
    s.thread = std::thread([&s] { s.server->listen_after_bind(); });
    while (!s.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Requests held by set_never_answers() must be woken before the join, since the server thread
// waits for its workers. Setting the flag under the mutex ensures that none of them misses it.
FakeOntapRest::~FakeOntapRest() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

// Uses the numeric address because the certificate is issued for that IP and not for a host name.
std::string FakeOntapRest::address() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
std::string FakeOntapRest::ca_file() { return certificates().ca.string(); }
// This CA did not sign the server's certificate, so a client that trusts just this one has to
// refuse the connection.
std::string FakeOntapRest::other_ca_file() { return certificates().other_ca.string(); }

// A policy_id of 0 asks for a generated one, 100 plus the volume's position: 101 for the first
// volume, 102 for the second.
void FakeOntapRest::add_volume(const std::string& svm, const std::string& name, int policy_id) {
    std::lock_guard lock(impl_->mutex);
    const int n = static_cast<int>(impl_->volumes.size()) + 1;
    impl_->volumes.push_back({svm, name, fmt::format("vol-uuid-{}-{}", svm, name), policy_id ? policy_id : 100 + n, {}});
}

// Adds without the duplicate check that a POST goes through, so a test can also set up two
// mappings with the same index.
void FakeOntapRest::add_name_mapping(const std::string& svm, int index, const std::string& pattern, const std::string& replacement) {
    std::lock_guard lock(impl_->mutex);
    impl_->mappings.push_back({svm, {index, pattern, replacement}});
}

// Moves the rules at or above the index up and sorts, just as the POST route does, so rules set up
// here and rules made by requests are numbered alike.
void FakeOntapRest::add_export_rule(int policy_id, int index, const std::string& client, const std::string& ro, const std::string& rw) {
    std::lock_guard lock(impl_->mutex);
    auto& list = impl_->rules[policy_id];
    for (OntapRule& r : list)
        if (r.index >= index) ++r.index;
    list.push_back({index, client, ro, rw});
    std::sort(list.begin(), list.end(), [](const OntapRule& a, const OntapRule& b) { return a.index < b.index; });
}

// If the counter stands at 1, the session gets identifier "1001" and connection "1", so the two
// cannot be mistaken for each other in a path.
void FakeOntapRest::add_session(const std::string& svm, const std::string& user) {
    std::lock_guard lock(impl_->mutex);
    const int n = impl_->next_id++;
    impl_->sessions.push_back({svm, user, "node-uuid-1", std::to_string(1000 + n), std::to_string(n)});
}

// Replaces the name and the whole privilege list; nothing of the default role is kept.
void FakeOntapRest::set_role(const std::string& name, std::vector<std::pair<std::string, std::string>> privileges) {
    std::lock_guard lock(impl_->mutex);
    impl_->role = name;
    impl_->role_privileges = std::move(privileges);
}

// Applies to jobs created from now on. With 0, the first poll already gives the outcome.
void FakeOntapRest::set_job_running_polls(int polls) {
    std::lock_guard lock(impl_->mutex);
    impl_->job_polls = polls;
}

void FakeOntapRest::set_jobs_fail(bool fail) {
    std::lock_guard lock(impl_->mutex);
    impl_->jobs_fail = fail;
}

void FakeOntapRest::fail(const std::string& method, const std::string& prefix, int status, int times) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.push_back({method, prefix, status, times});
}

// Switching it off wakes the held requests, which are then answered from the state as it is at
// that moment.
void FakeOntapRest::set_never_answers(bool never) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->never = never;
    }
    impl_->changed.notify_all();
}

// Gathers from every volume of that name, whatever its SVM. A snapshot is missing here until its
// job has been polled through to success.
std::vector<std::string> FakeOntapRest::snapshots(const std::string& volume) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> out;
    for (const Volume& v : impl_->volumes)
        if (v.name == volume) out.insert(out.end(), v.snapshots.begin(), v.snapshots.end());
    return out;
}

std::vector<OntapMapping> FakeOntapRest::name_mappings(const std::string& svm) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<OntapMapping> out;
    for (const Mapping& m : impl_->mappings)
        if (m.svm == svm) out.push_back(m.m);
    return out;
}

std::vector<OntapRule> FakeOntapRest::export_rules(int policy_id) const {
    std::lock_guard lock(impl_->mutex);
    // Looks the policy up with find() because indexing would insert an entry, which a const method
    // cannot do.
    auto it = impl_->rules.find(policy_id);
    return it == impl_->rules.end() ? std::vector<OntapRule>{} : it->second;
}

int FakeOntapRest::sessions(const std::string& svm) const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<int>(std::count_if(impl_->sessions.begin(), impl_->sessions.end(), [&](const Session& s) { return s.svm == svm; }));
}

// Returns the policy of the first volume of that name. A result of 0 means there is no such
// volume, as add_volume() does not store 0.
int FakeOntapRest::policy_of(const std::string& volume) const {
    std::lock_guard lock(impl_->mutex);
    for (const Volume& v : impl_->volumes)
        if (v.name == volume) return v.policy_id;
    return 0;
}

std::vector<RecordedRequest> FakeOntapRest::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

// Matches the start of the path, without its query, so "/api/storage/volumes" also counts requests
// for single volumes and their snapshots.
std::size_t FakeOntapRest::count(const std::string& method, const std::string& prefix) const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<std::size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(), [&](const RecordedRequest& r) {
        return r.method == method && r.path.rfind(prefix, 0) == 0;
    }));
}

}  // namespace qv::test

#pragma once
// OntapClient: ONTAP's REST API over libcurl, for one cluster. HTTPS only, to the configured
// address only (redirects are not followed, and every path is built here from that address, never
// taken from an answer), HTTP Basic authentication, TLS verification on unless the cluster's
// `verify_tls` is false, a CA file when set, one time-out per request.
//
// The password is held in memory for the requests and appears in no text this class makes: error
// texts name the method, the path, the status and ONTAP's own message, and any occurrence of the
// password in them is masked.
//
// Safe to use from one thread at a time; a request in flight ends within about a second of
// `cancel` turning true (a stopping collector).

#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quorvelmar/json.h"
#include "quorvelmar/response/response_settings.h"

namespace qv::response {

// A request that failed: a transport failure (status 0: connect, TLS, time-out) or an answer
// outside 2xx. transient() tells the failures that may pass on their own (transport, 429, 5xx).
class OntapError : public std::runtime_error {
public:
    OntapError(const std::string& what, long status, std::string code = "")
        : std::runtime_error(what), status_(status), code_(std::move(code)) {}
    long status() const { return status_; }
    const std::string& code() const { return code_; }  // ONTAP's error.code, "" when none
    bool transient() const { return status_ == 0 || status_ == 429 || status_ >= 500; }

private:
    long status_;
    std::string code_;
};

struct OntapReply {
    long status = 0;
    Json body;  // the parsed answer; null when empty or not JSON
};

class OntapClient {
public:
    OntapClient(ClusterSettings cluster, std::string password, const std::atomic<bool>* cancel = nullptr);

    // `path` starts with "/api/" and carries its query, values escaped with escape().
    // Each throws OntapError for a transport failure or a status outside 2xx.
    Json get(const std::string& path);
    OntapReply post(const std::string& path, const Json& body);
    void remove(const std::string& path);

    // One query value or path segment, percent-encoded.
    static std::string escape(std::string_view text);

    const ClusterSettings& cluster() const { return cluster_; }

private:
    OntapReply send(const char* method, const std::string& path, const std::string* body);
    std::string masked(std::string text) const;

    ClusterSettings cluster_;
    std::string password_;
    const std::atomic<bool>* cancel_;
};

}  // namespace qv::response

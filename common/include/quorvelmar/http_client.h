#pragma once
// A small HTTP client over libcurl: GET and JSON POST with connect and read time-outs, redirects
// followed and TLS verification on. A seam for tests: components take an HttpClient, and tests
// point the real client at fake servers on 127.0.0.1.

#include <atomic>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

struct HttpOptions {
    double connect_timeout_seconds = 10;  // Default: 10
    double timeout_seconds = 10;          // whole-request time-out; 0 for none. Default: 10
    bool follow_redirects = true;         // Default: true
    // Longest stretch without receiving data once connected (a read time-out, not a limit on the
    // whole transfer); 0 for none. Whole seconds, at least 1. Default: 0
    double read_timeout_seconds = 0;
    long max_redirects = 10;       // more fail with HttpError. Default: 10
    // Bodies are outside input: a longer (decoded) body fails with HttpError. Default: 32 MiB
    std::size_t max_response_bytes = 32u << 20;
    // When set, the transfer ends with HttpError within about a second of it turning true (a
    // stopping program cutting a request short). Must outlive the call. Default: none
    const std::atomic<bool>* cancel = nullptr;
    // A longer body is cut at max_response_bytes and the answer returned as it came (for a peer
    // whose status is all that counts) instead of failing. Default: false
    bool truncate_long_body = false;
    // Extra request headers, each "Name: value". Default: none
    std::vector<std::string> headers;
    // PEM bundle of the CAs a TLS peer's certificate must chain to. Default: "", the system's
    std::string ca_file;
};

struct HttpResponse {
    long status = 0;  // the HTTP status; 200 for a file that was read
    std::string body;
    std::string content_type;  // the Content-Type header, "" when absent
    // The final answer's headers in order, names as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    bool body_truncated = false;  // see HttpOptions::truncate_long_body

    // The first value of the header of that name (case-insensitive); nullopt when absent.
    std::optional<std::string> header(std::string_view name) const;
};

// A transport failure (resolve, connect, TLS, time-out, too many redirects, a malformed address, an
// oversized body). Its text never carries the request's address, so secrets in a URL path stay
// out of logs.
class HttpError : public std::runtime_error {
public:
    explicit HttpError(const std::string& what, bool timed_out = false, bool request_sent = false)
        : std::runtime_error(what), timed_out_(timed_out), request_sent_(request_sent) {}
    bool timed_out() const { return timed_out_; }
    // The request had gone out when the failure came: the peer may have acted on it.
    bool request_sent() const { return request_sent_; }

private:
    bool timed_out_;
    bool request_sent_;
};

// Implementations are safe to use from several threads at once.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Any status is returned as it came; only transport failures throw HttpError.
    virtual HttpResponse get(const std::string& url, const HttpOptions& options) = 0;
    // Sends `json_body` with Content-Type: application/json.
    virtual HttpResponse post_json(const std::string& url, const std::string& json_body, const HttpOptions& options) = 0;
};

// The libcurl client: http, https and file addresses; redirects only to http and https.
std::shared_ptr<HttpClient> make_http_client();

}  // namespace qv

#pragma once
// A small HTTP client over libcurl: GET and JSON POST with connect and read time-outs, redirects
// followed and TLS verification on. A seam for tests: components take an HttpClient, and tests
// point the real client at fake servers on 127.0.0.1.

#include <memory>
#include <stdexcept>
#include <string>

namespace qv {

struct HttpOptions {
    double connect_timeout_seconds = 10;  // Default: 10
    double timeout_seconds = 10;          // whole-request time-out. Default: 10
    bool follow_redirects = true;         // Default: true
};

struct HttpResponse {
    long status = 0;
    std::string body;
    std::string content_type;  // the Content-Type header, "" when absent
};

// A transport failure (resolve, connect, TLS, time-out). Its text never carries the request's
// address, so secrets in a URL path stay out of logs.
class HttpError : public std::runtime_error {
public:
    explicit HttpError(const std::string& what, bool timed_out = false)
        : std::runtime_error(what), timed_out_(timed_out) {}
    bool timed_out() const { return timed_out_; }

private:
    bool timed_out_;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Any status is returned as it came; only transport failures throw HttpError.
    virtual HttpResponse get(const std::string& url, const HttpOptions& options) = 0;
    virtual HttpResponse post_json(const std::string& url, const std::string& json_body, const HttpOptions& options) = 0;
};

// The libcurl client (http, https and file addresses).
std::shared_ptr<HttpClient> make_http_client();

}  // namespace qv

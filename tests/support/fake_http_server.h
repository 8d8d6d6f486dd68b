#pragma once
// A fake HTTP server on 127.0.0.1 for tests that stand in for outside services (Bot API, Grafana,
// the pattern feed). It listens on a free port from construction to destruction, records every
// request and answers per path as the test sets. Unset paths answer 404.
//
//   qv::test::FakeHttpServer server;
//   server.set_response("/feed.json", qv::test::FakeResponse::json(R"({"patterns": []})"));
//   ... code under test fetches server.url() + "/feed.json" ...
//   EXPECT_EQ(server.requests_to("/feed.json").size(), 1u);

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::test {

struct RecordedRequest {
    std::string method;
    std::string path;   // without the query
    std::string query;  // the raw text after "?", "" when none
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::steady_clock::time_point received;

    // First value of the header of that name (case-insensitive); "" when absent.
    std::string header(std::string_view name) const;
};

struct FakeResponse {
    int status = 200;
    std::string body;
    std::string content_type = "text/plain";  // "": none with an empty body (httplib adds text/plain to others)
    std::vector<std::pair<std::string, std::string>> headers;  // extra ones, e.g. Location
    // Held before answering. The wait ends early when the server stops, so a "never answers"
    // response cannot hold up a test's teardown.
    std::chrono::milliseconds delay{0};

    static FakeResponse json(std::string body, int status = 200);
    static FakeResponse text(std::string body, int status = 200);
    static FakeResponse redirect(std::string location, int status = 302);
    // Holds the request open until the server stops (for time-out tests).
    static FakeResponse never_answers();
};

// Computes the answer to one request. Called on the server's worker threads, possibly several at
// once: a handler that keeps state must guard it.
using FakeHandler = std::function<FakeResponse(const RecordedRequest&)>;

// Answers with each response in turn, then keeps repeating the last (e.g. 404, then 200 for good).
FakeHandler answer_sequence(std::vector<FakeResponse> answers);

class FakeHttpServer {
public:
    enum class Transport { plain, tls };
    // Binds 127.0.0.1 on a free port and starts serving; throws std::runtime_error if it cannot.
    // Over TLS it presents the certificate of test_certificates() (signed by its `ca`).
    explicit FakeHttpServer(Transport transport = Transport::plain);
    // Stops serving (ending any held answers) and joins the server thread.
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    std::string url() const;  // "http://127.0.0.1:PORT" ("https://" over TLS)
    int port() const;

    // Answer for requests to exactly `path` (any method); replaces an earlier setting.
    void set_response(const std::string& path, FakeResponse response);
    void set_handler(const std::string& path, FakeHandler handler);
    // Answer for paths that have none of their own (default: 404 "not found").
    void set_fallback(FakeHandler handler);

    // Copies of the recorded requests, oldest first.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(const std::string& path) const;
    std::size_t request_count() const;
    void clear_requests();
    // Waits until at least `count` requests have arrived; false when `timeout` passes first.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::test

/*
 * Runs an HTTP or HTTPS server on a background thread and answers from handlers that a test can
 * change at any time. Each request is recorded and its handler looked up under one mutex, then the
 * handler runs without that mutex and its answer may be held for a delay. The same condition
 * variable announces new requests to waiting tests and shutdown to held answers. Destruction must
 * release those held answers before it joins the thread.
 */
#include "support/fake_http_server.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <cctype>

#include "support/test_certificates.h"

namespace qv::test {

namespace {

// The length check comes first because std::equal() takes no end for b and would read past a
// shorter one. The casts matter because std::tolower() is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

FakeResponse not_found(const RecordedRequest&) { return FakeResponse::text("not found", 404); }

}  // namespace

// An absent header and one with an empty value both give "", so callers that must tell them apart
// search headers themselves.
std::string RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return "";
}

FakeResponse FakeResponse::json(std::string body, int status) {
    FakeResponse r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = "application/json";
    return r;
}

FakeResponse FakeResponse::text(std::string body, int status) {
    FakeResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

FakeResponse FakeResponse::redirect(std::string location, int status) {
    FakeResponse r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

// The day-long delay is cut short by the stopping flag; the 504 is what then goes out, if the
// client is still connected.
FakeResponse FakeResponse::never_answers() {
    FakeResponse r;
    r.status = 504;
    r.delay = std::chrono::hours(24);
    return r;
}

FakeHandler answer_sequence(std::vector<FakeResponse> answers) {
    // With no answers, size() - 1 in the returned handler would wrap around and index far outside
    // the vector.
    if (answers.empty()) throw std::invalid_argument("answer_sequence needs at least one answer");
    struct Sequence {
        std::mutex mutex;
        std::vector<FakeResponse> answers;
        std::size_t next = 0;
    };
    // Handlers are copied for each request, and a mutex cannot be copied. Sharing the state by
    // pointer also makes all copies advance one counter.
    auto seq = std::make_shared<Sequence>();
    seq->answers = std::move(answers);
    return [seq](const RecordedRequest&) {
        std::lock_guard lock(seq->mutex);
        // The index stops at the last answer: with two answers, next values 0, 1, 2, 3 select 0,
        // 1, 1, 1. The result is copied out while the lock is still held.
        const FakeResponse& r = seq->answers[std::min(seq->next, seq->answers.size() - 1)];
        ++seq->next;
        return r;
    };
}

// The mutex guards handlers, fallback, requests and stopping. The port is written before the
// server thread starts and needs no lock after that.
struct FakeHttpServer::Impl {
    std::unique_ptr<httplib::Server> owned;
    // Bound to *owned, so owned has to be declared first: members are initialised in declaration
    // order.
    httplib::Server& server;
    bool tls = false;
    explicit Impl(bool with_tls)
        : owned(with_tls ? std::make_unique<httplib::SSLServer>(test_certificates().server_cert.c_str(),
                                                                test_certificates().server_key.c_str())
                         : std::make_unique<httplib::Server>()),
          server(*owned),
          tls(with_tls) {
        if (!server.is_valid()) throw std::runtime_error("fake HTTP server: cannot load the test certificate");
    }
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;  // a request arrived, or the server is stopping
    std::map<std::string, FakeHandler> handlers;
    FakeHandler fallback = not_found;
    std::vector<RecordedRequest> requests;
    bool stopping = false;

    void serve(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.path = req.path;
        // Taken from the raw target, so the query stays undecoded: "/a?x=%20" records "x=%20".
        if (auto q = req.target.find('?'); q != std::string::npos) rec.query = req.target.substr(q + 1);
        for (const auto& [key, value] : req.headers) rec.headers.emplace_back(key, value);
        rec.body = req.body;
        rec.received = std::chrono::steady_clock::now();

        FakeHandler handler;
        {
            // Recording and lookup share one lock, and the handler is copied out. It can then run
            // unlocked, may itself call the server's setters, and survives being replaced
            // meanwhile.
            std::lock_guard lock(mutex);
            requests.push_back(rec);
            auto it = handlers.find(rec.path);
            handler = it != handlers.end() ? it->second : fallback;
        }
        changed.notify_all();

        // Runs after the request was recorded and announced, so wait_for_requests() can return
        // while this answer is still being computed or held.
        FakeResponse answer = handler(rec);
        if (answer.delay.count() > 0) {
            std::unique_lock lock(mutex);
            // Newly arrived requests wake this wait too; the predicate sends it back to sleep
            // until the delay is over or the server stops.
            changed.wait_for(lock, answer.delay, [&] { return stopping; });
        }
        res.status = answer.status;
        for (const auto& [key, value] : answer.headers) res.set_header(key, value);
        if (answer.content_type.empty())
            res.body = std::move(answer.body);
        else
            res.set_content(answer.body, answer.content_type.c_str());
    }
};

FakeHttpServer::FakeHttpServer(Transport transport) : impl_(std::make_unique<Impl>(transport == Transport::tls)) {
    Impl& s = *impl_;
    // Short idle limits so that stopping never waits long on a client's open connection.
    s.server.set_keep_alive_timeout(1);
    s.server.set_read_timeout(2, 0);
    s.server.set_write_timeout(2, 0);
    auto serve = [&s](const httplib::Request& req, httplib::Response& res) { s.serve(req, res); };
    const std::string any = ".*";
    s.server.Get(any, serve);
    s.server.Post(any, serve);
    s.server.Put(any, serve);
    s.server.Patch(any, serve);
    s.server.Delete(any, serve);
    s.server.Options(any, serve);

    // Binding on the calling thread means that the port is known, and a failure can be thrown,
    // before any thread exists.
    s.port = s.server.bind_to_any_port("127.0.0.1");
    if (s.port <= 0) throw std::runtime_error("fake HTTP server: cannot bind 127.0.0.1");
    s.thread = std::thread([&s] { s.server.listen_after_bind(); });
    // stop() only takes effect once the accept loop runs.
    while (!s.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The flag is set under the mutex so that a held answer cannot miss it between testing the flag
// and going to sleep. Held answers have to be woken before the join, because the server thread
// finishes only after its workers do.
FakeHttpServer::~FakeHttpServer() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeHttpServer::url() const {
    return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

int FakeHttpServer::port() const { return impl_->port; }

// Stored as a handler that returns a copy each time, so one setting serves any number of requests.
void FakeHttpServer::set_response(const std::string& path, FakeResponse response) {
    set_handler(path, [response = std::move(response)](const RecordedRequest&) { return response; });
}

void FakeHttpServer::set_handler(const std::string& path, FakeHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handlers[path] = std::move(handler);
}

void FakeHttpServer::set_fallback(FakeHandler handler) {
    std::lock_guard lock(impl_->mutex);
    // Calling an empty std::function throws, so an empty handler restores the default 404 instead.
    impl_->fallback = handler ? std::move(handler) : FakeHandler(not_found);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

// Compares the path without its query, so "/feed.json?v=2" is found under "/feed.json".
std::vector<RecordedRequest> FakeHttpServer::requests_to(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->requests)
        if (r.path == path) out.push_back(r);
    return out;
}

std::size_t FakeHttpServer::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests.size();
}

void FakeHttpServer::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
}

// The count is the total since construction or the last clear_requests(), not the number of new
// arrivals: with 2 recorded, waiting for one more means passing 3. Returns at once if the total is
// already reached.
bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

}  // namespace qv::test

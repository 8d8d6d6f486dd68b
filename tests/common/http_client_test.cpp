#include "quorvelmar/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <unistd.h>

#include "support/fake_http_server.h"

namespace {

using qv::HttpError;
using qv::HttpOptions;
using qv::test::FakeHttpServer;
using qv::test::FakeResponse;
using Clock = std::chrono::steady_clock;

class HttpClientTest : public ::testing::Test {
protected:
    FakeHttpServer server;
    std::shared_ptr<qv::HttpClient> http = qv::make_http_client();
    HttpOptions options;

    // The failure of `call`, which must throw HttpError.
    template <typename F>
    HttpError failure(F call) {
        try {
            call();
        } catch (const HttpError& e) {
            return e;
        }
        ADD_FAILURE() << "expected HttpError";
        return HttpError("none");
    }
};

TEST_F(HttpClientTest, GetReturnsStatusBodyAndContentType) {
    server.set_response("/health", FakeResponse::json(R"({"status": "ok"})"));
    auto r = http->get(server.url() + "/health?x=1", options);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status": "ok"})");
    EXPECT_EQ(r.content_type, "application/json");

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/health");
    EXPECT_EQ(seen[0].query, "x=1");
    EXPECT_EQ(seen[0].body, "");
}

TEST_F(HttpClientTest, PostSendsJsonBodyAndContentType) {
    server.set_response("/send", FakeResponse::json(R"({"ok": true})"));
    const std::string body = R"({"chat_id": 42, "text": "h\u00e9llo ✅"})" + std::string(3000, ' ');
    auto r = http->post_json(server.url() + "/send", body, options);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok": true})");

    auto seen = server.requests_to("/send");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, body);
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("Expect"), "");  // a large body is sent at once, without waiting for 100
}

TEST_F(HttpClientTest, AnyStatusIsPassedThroughWithoutThrowing) {
    for (int status : {201, 204, 400, 401, 404, 429, 500, 503}) {
        SCOPED_TRACE(status);
        server.set_response("/s", FakeResponse::text(status == 204 ? "" : "answer " + std::to_string(status), status));
        auto r = http->get(server.url() + "/s", options);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.body, status == 204 ? "" : "answer " + std::to_string(status));
        auto p = http->post_json(server.url() + "/s", "{}", options);
        EXPECT_EQ(p.status, status);
    }
    server.set_response("/bare", [] {
        FakeResponse r = FakeResponse::text("", 200);
        r.content_type = "";
        return r;
    }());
    EXPECT_EQ(http->get(server.url() + "/bare", options).content_type, "");
}

TEST_F(HttpClientTest, RedirectsAreFollowedUpToTheLimit) {
    server.set_response("/old", FakeResponse::redirect("/new"));
    server.set_response("/new", FakeResponse::text("moved here"));
    auto r = http->get(server.url() + "/old", options);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "moved here");
    EXPECT_EQ(server.requests_to("/new").size(), 1u);

    HttpOptions no_follow = options;
    no_follow.follow_redirects = false;
    EXPECT_EQ(http->get(server.url() + "/old", no_follow).status, 302);

    server.set_response("/loop", FakeResponse::redirect("/loop"));
    HttpOptions few = options;
    few.max_redirects = 3;
    server.clear_requests();
    HttpError e = failure([&] { http->get(server.url() + "/loop", few); });
    EXPECT_FALSE(e.timed_out());
    EXPECT_EQ(server.request_count(), 4u);  // the first request and three redirects
}

TEST_F(HttpClientTest, RedirectToALocalFileIsRefused) {
    char path[] = "/tmp/qv-http-secretXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "local", 5), 5);
    close(fd);
    server.set_response("/to-file", FakeResponse::redirect(std::string("file://") + path));

    HttpError e = failure([&] { http->get(server.url() + "/to-file", options); });
    EXPECT_EQ(std::string(e.what()).find("qv-http-secret"), std::string::npos) << e.what();

    // A file address asked for directly is read.
    auto r = http->get(std::string("file://") + path, options);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "local");
    std::remove(path);
}

TEST_F(HttpClientTest, SilentServerTimesOutPromptly) {
    server.set_response("/hang", FakeResponse::never_answers());
    HttpOptions quick = options;
    quick.timeout_seconds = 0.5;
    auto start = Clock::now();
    HttpError e = failure([&] { http->post_json(server.url() + "/hang", "{}", quick); });
    EXPECT_TRUE(e.timed_out()) << e.what();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

    // A read time-out alone, without a limit on the whole request.
    HttpOptions stall = options;
    stall.timeout_seconds = 0;
    stall.read_timeout_seconds = 1;
    start = Clock::now();
    e = failure([&] { http->get(server.url() + "/hang", stall); });
    EXPECT_TRUE(e.timed_out()) << e.what();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
}

TEST_F(HttpClientTest, ErrorTextsNeverCarryTheAddress) {
    const std::string secret = "bot123456:AAE-secret_Token";
    server.set_response("/" + secret + "/hang", FakeResponse::never_answers());
    HttpOptions quick = options;
    quick.timeout_seconds = 0.3;

    int closed_port;
    {
        FakeHttpServer gone;
        closed_port = gone.port();
    }
    const std::string refused_url = "http://127.0.0.1:" + std::to_string(closed_port) + "/" + secret + "/sendMessage";
    const std::string hang_url = server.url() + "/" + secret + "/hang";
    const std::string user_url = "http://user:pa55word@127.0.0.1:" + std::to_string(closed_port) + "/" + secret;

    for (const std::string& url : {refused_url, hang_url, user_url, "ftp://127.0.0.1/" + secret, "http://[::1/" + secret}) {
        SCOPED_TRACE(url);
        HttpError e = failure([&] { http->post_json(url, "{}", quick); });
        const std::string text = e.what();
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
        EXPECT_EQ(text.find("pa55word"), std::string::npos) << text;
        EXPECT_EQ(text.find("://"), std::string::npos) << text;
    }
}

TEST_F(HttpClientTest, OversizedBodyIsRefused) {
    server.set_response("/big", FakeResponse::text(std::string(5000, 'x')));
    HttpOptions small = options;
    small.max_response_bytes = 4096;
    HttpError e = failure([&] { http->get(server.url() + "/big", small); });
    EXPECT_NE(std::string(e.what()).find("4096"), std::string::npos) << e.what();

    small.max_response_bytes = 5000;
    EXPECT_EQ(http->get(server.url() + "/big", small).body.size(), 5000u);
}

TEST_F(HttpClientTest, TwoThreadsRequestAtOnce) {
    FakeResponse slow = FakeResponse::text("slow");
    slow.delay = std::chrono::milliseconds(300);
    server.set_response("/slow", slow);
    auto one = std::async(std::launch::async, [&] { return http->get(server.url() + "/slow", options); });
    auto two = std::async(std::launch::async, [&] { return http->post_json(server.url() + "/slow", "{}", options); });
    EXPECT_EQ(one.get().body, "slow");
    EXPECT_EQ(two.get().body, "slow");
    EXPECT_EQ(server.request_count(), 2u);
}

}  // namespace

// The webhook output against the fake HTTP server of the tests on 127.0.0.1, through the settings
// parse, the dispatcher and its queue: the signature checked over the exact body received, the
// custom headers, the three payload shapes, and the answers that must be retried (429 with
// Retry-After, 5xx), refused (4xx) or given up (never answering) without holding other outputs.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorvelmar/json.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/outputs/dispatcher.h"
#include "quorvelmar/outputs/output_settings.h"
#include "support/fake_http_server.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/rsyslog_receiver.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace qv::outputs {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeResponse;

constexpr auto kWait = 30s;
constexpr const char* kSecret = "hm4c-s3cret-v4lue";
// Incoming-webhook addresses carry their credential in the path (Slack, Teams): never logged.
constexpr const char* kPathToken = "Xq7PathT0ken";
const std::string kHookPath = std::string("/services/T01/B02/") + kPathToken;

// 2026-03-04T05:06:07.123456Z and a second later.
constexpr std::int64_t kFirstMicros = 1772600767123456;

Finding storm_finding() {
    Finding f;
    f.rule = "extension_storm";
    f.severity = Severity::critical;
    f.type = "ransomware";
    f.reason = "37 files renamed to *.wncry by <CORP\\eve> & co \"quoted\"";
    f.source = "svm1";
    f.svm = "vs1";
    f.volume = "vol1";
    f.actor = "<CORP\\eve> & co";
    f.client_ip = "10.0.0.5";
    f.files = {"/d/a.wncry", "/d/ü.wncry"};
    f.file_count = 37;
    f.event_count = 74;
    f.first_event = Instant{kFirstMicros};
    f.last_event = Instant{kFirstMicros + 1'000'000};
    f.finding_id = 42;
    f.key = "extension_storm:CORP\\eve";
    return f;
}

Finding bare_finding(std::string reason) {
    Finding f;
    f.rule = "source_failure";
    f.severity = Severity::high;
    f.type = "health";
    f.reason = std::move(reason);
    f.source = "svm2";
    f.key = "source_failure:" + f.reason;
    return f;
}

// The HMAC-SHA256 of `body` under `secret` as lower-case hex, by the EVP MAC interface.
std::string hmac_hex(const std::string& secret, const std::string& body) {
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
                   reinterpret_cast<const unsigned char*>(body.data()), body.size(), out, sizeof out, &length))
        throw std::runtime_error("EVP_Q_mac failed");
    std::string hex;
    for (std::size_t i = 0; i < length; ++i) hex += fmt::format("{:02x}", out[i]);
    return hex;
}

struct WebhookPeer {
    test::TempDir dir{"qv-webhook-test"};
    test::LogCapture logs;
    std::unique_ptr<AlertDispatcher> dispatcher;

    static Json entry(const std::string& name, const std::string& url, Json extra = Json::object()) {
        Json e = {{"type", "webhook"}, {"name", name}, {"url", url}, {"min_severity", "info"}};
        for (const auto& [k, v] : extra.items()) e[k] = v;
        return e;
    }
    void start(Json entries, std::chrono::milliseconds request_timeout = 5s) {
        test::write_file(dir.path() / "hook-secret", std::string(kSecret) + "\n");
        for (Json& e : entries)
            if (e.contains("secret_file")) e["secret_file"] = (dir.path() / "hook-secret").string();
        const Json alerting = {{"outputs", entries}};
        AlertDispatcher::Options options;
        options.timing.first_retry = 100ms;
        options.timing.max_retry = 200ms;
        options.timing.request_timeout = request_timeout;
        options.timing.stop_grace = 1s;
        dispatcher = std::make_unique<AlertDispatcher>(parse_alerting_settings(&alerting), options);
    }
    void publish(std::vector<Finding> findings) { dispatcher->publish(findings); }
    QueueStats stats(std::size_t i = 0) const { return dispatcher->report().at(i).queue; }
    std::size_t errors() const {
        std::size_t n = 0;
        for (const log::Record& r : logs.records_of("AL")) n += r.level >= log::ERROR;
        return n;
    }
};

TEST(WebhookPeer, JsonDocumentSignedOverTheExactBody) {
    FakeHttpServer server;
    server.set_response(kHookPath, FakeResponse::json(R"({"ok":true})"));
    WebhookPeer peer;
    peer.start(Json::array({WebhookPeer::entry("soar", server.url() + kHookPath,
                                               {{"secret_file", "set by start"},
                                                {"headers", {{"X-Team", "soc"}, {"Authorization", "Bearer tok-123"}}}})}));
    peer.publish({storm_finding(), bare_finding("audit directory unreadable")});
    ASSERT_TRUE(server.wait_for_requests(2, kWait));
    const std::vector<test::RecordedRequest> requests = server.requests_to(kHookPath);
    ASSERT_EQ(requests.size(), 2u);
    for (const test::RecordedRequest& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("X-Team"), "soc");
        EXPECT_EQ(r.header("Authorization"), "Bearer tok-123");
        EXPECT_EQ(r.header("X-QuorVelmar-Signature"), "sha256=" + hmac_hex(kSecret, r.body));
        // The secret file's line break is not part of the key.
        EXPECT_NE(r.header("X-QuorVelmar-Signature"), "sha256=" + hmac_hex(std::string(kSecret) + "\n", r.body));
        for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(kSecret), std::string::npos) << name;
    }

    const Json doc = Json::parse(requests[0].body);
    const Finding f = storm_finding();
    EXPECT_EQ(doc.at("schema"), "quorvelmar.finding/1");
    EXPECT_EQ(doc.at("rule"), "extension_storm");
    EXPECT_EQ(doc.at("severity"), "critical");
    EXPECT_EQ(doc.at("type"), "ransomware");
    EXPECT_EQ(doc.at("reason"), f.reason);
    EXPECT_EQ(doc.at("source"), "svm1");
    EXPECT_EQ(doc.at("svm"), "vs1");
    EXPECT_EQ(doc.at("volume"), "vol1");
    EXPECT_EQ(doc.at("actor"), f.actor);
    EXPECT_EQ(doc.at("client_ip"), "10.0.0.5");
    EXPECT_EQ(doc.at("files"), Json::array({"/d/a.wncry", "/d/ü.wncry"}));
    EXPECT_EQ(doc.at("file_count"), 37);
    EXPECT_EQ(doc.at("event_count"), 74);
    EXPECT_EQ(doc.at("finding_id"), 42);
    ASSERT_TRUE(doc.at("first_event").is_string());
    EXPECT_EQ(doc.at("first_event").get<std::string>().rfind("2026-03-04T05:06:07", 0), 0u) << doc.at("first_event");
    EXPECT_EQ(doc.at("last_event").get<std::string>().rfind("2026-03-04T05:06:08", 0), 0u) << doc.at("last_event");

    // Every field is present for a finding that knows little: "" texts, null times and id, [] lists.
    const Json bare = Json::parse(requests[1].body);
    for (const char* key : {"svm", "volume", "actor", "client_ip"}) EXPECT_EQ(bare.at(key), "") << key;
    for (const char* key : {"first_event", "last_event", "finding_id"}) EXPECT_TRUE(bare.at(key).is_null()) << key;
    EXPECT_EQ(bare.at("files"), Json::array());
    EXPECT_EQ(bare.at("severity"), "high");

    ASSERT_TRUE(peer.dispatcher->wait_until_idle(kWait));
    EXPECT_EQ(peer.stats().delivered, 2u);
    EXPECT_FALSE(peer.logs.any_contains(kSecret));
}

TEST(WebhookPeer, SlackAndTeamsPayloads) {
    FakeHttpServer server;
    server.set_fallback([](const test::RecordedRequest&) { return FakeResponse::text("ok"); });
    WebhookPeer peer;
    peer.start(Json::array({WebhookPeer::entry("slack", server.url() + "/slack", {{"format", "slack"}}),
                            WebhookPeer::entry("teams", server.url() + "/teams", {{"format", "teams"}})}));
    peer.publish({storm_finding()});
    ASSERT_TRUE(server.wait_for_requests(2, kWait));

    const auto slack = server.requests_to("/slack");
    ASSERT_EQ(slack.size(), 1u);
    const Json s = Json::parse(slack[0].body);
    ASSERT_TRUE(s.is_object());
    ASSERT_EQ(s.size(), 1u) << s.dump();
    const std::string text = s.at("text").get<std::string>();
    EXPECT_NE(text.find("*RANSOMWARE — CRITICAL*"), std::string::npos) << text;
    EXPECT_NE(text.find("*Rule:* extension_storm"), std::string::npos) << text;
    // Slack's control characters in outside text are escaped, so "<…>" cannot become a link.
    EXPECT_NE(text.find("*Actor:* &lt;CORP\\eve&gt; &amp; co"), std::string::npos) << text;
    EXPECT_EQ(text.find("<CORP"), std::string::npos) << text;

    const auto teams = server.requests_to("/teams");
    ASSERT_EQ(teams.size(), 1u);
    const Json t = Json::parse(teams[0].body);
    EXPECT_EQ(t.at("@type"), "MessageCard");
    EXPECT_EQ(t.at("@context"), "https://schema.org/extensions");
    EXPECT_EQ(t.at("summary"), "RANSOMWARE — CRITICAL");
    EXPECT_NE(t.at("title").get<std::string>().find("RANSOMWARE — CRITICAL"), std::string::npos);
    ASSERT_TRUE(t.at("sections").is_array());
    const Json& facts = t.at("sections").at(0).at("facts");
    ASSERT_TRUE(facts.is_array());
    auto fact = [&](const std::string& name) -> std::string {
        for (const Json& f : facts)
            if (f.at("name") == name) return f.at("value").get<std::string>();
        return "(absent)";
    };
    EXPECT_EQ(fact("Rule"), "extension_storm");
    EXPECT_EQ(fact("Actor"), "<CORP\\eve> & co");
    EXPECT_EQ(fact("Client IP"), "10.0.0.5");
    EXPECT_EQ(fact("Finding"), "42");
}

// 429 with Retry-After: the next attempt waits the peer's time, not the queue's own (100 ms here),
// in seconds or as an HTTP date. Only lower bounds: a loaded machine can only be later.
TEST(WebhookPeer, TooManyRequestsWaitsForRetryAfter) {
    // The Retry-After value, made when the 429 is answered.
    struct Case {
        const char* name;
        std::function<std::string()> retry_after;
        std::chrono::milliseconds at_least;
    };
    const auto in_three_seconds = [] {
        char date[64];
        const std::time_t at = std::time(nullptr) + 3;
        std::tm utc{};
        gmtime_r(&at, &utc);
        std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
        return std::string(date);
    };
    // A date has whole seconds on both sides: 3 s ahead is at least 1 s of wait even on a slow machine.
    const std::vector<Case> cases = {{"seconds", [] { return std::string("2"); }, 1900ms},
                                     {"HTTP date", in_three_seconds, 1000ms}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server;
        auto answered = std::make_shared<std::atomic<int>>(0);
        server.set_handler("/hook", [&c, answered](const test::RecordedRequest&) {
            if (answered->fetch_add(1) > 0) return FakeResponse::json("{}");
            FakeResponse busy = FakeResponse::json(R"({"error":"slow down"})", 429);
            busy.headers.emplace_back("Retry-After", c.retry_after());
            return busy;
        });
        WebhookPeer peer;
        peer.start(Json::array({WebhookPeer::entry("hook", server.url() + "/hook")}));
        peer.publish({storm_finding()});
        ASSERT_TRUE(server.wait_for_requests(2, kWait));
        ASSERT_TRUE(peer.dispatcher->wait_until_idle(kWait));
        const auto requests = server.requests_to("/hook");
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_GE(requests[1].received - requests[0].received, c.at_least);
        EXPECT_EQ(requests[1].body, requests[0].body);
        EXPECT_EQ(peer.stats().delivered, 1u);
        EXPECT_EQ(peer.stats().retried, 1u);
    }
}

// A Retry-After of no wait (0, a date gone by) does not make the queue hammer the peer: its own
// back-off (100 ms, then 200 ms here) still spaces the attempts.
TEST(WebhookPeer, RetryAfterOfNoWaitKeepsTheBackOff) {
    for (const char* value : {"0", "Thu, 01 Jan 1970 00:00:00 GMT"}) {
        SCOPED_TRACE(value);
        FakeHttpServer server;
        FakeResponse busy = FakeResponse::text("slow down", 429);
        busy.headers.emplace_back("Retry-After", value);
        server.set_handler("/hook", test::answer_sequence({busy, busy, busy, FakeResponse::json("{}")}));
        WebhookPeer peer;
        peer.start(Json::array({WebhookPeer::entry("hook", server.url() + "/hook")}));
        peer.publish({storm_finding()});
        ASSERT_TRUE(test::wait_until([&] { return peer.stats().delivered == 1; }, kWait));
        const auto requests = server.requests_to("/hook");
        ASSERT_EQ(requests.size(), 4u);
        for (std::size_t i = 1; i < requests.size(); ++i)
            EXPECT_GE(requests[i].received - requests[i - 1].received, 90ms) << "attempt " << i;
    }
}

// 5xx answers are tried again with the same document; a 4xx answer is final: one attempt, one
// ERROR, counted as rejected. Neither shows the address's credential.
// An https webhook behind a private CA: given as `ca_file` it is trusted; a webhook whose
// ca_file is some other CA never sends the document (the handshake fails, the attempt is retried).
TEST(WebhookPeer, HttpsVerifiedAgainstItsCaFile) {
    FakeHttpServer server(FakeHttpServer::Transport::tls);
    server.set_response(kHookPath, FakeResponse::json("{}"));
    const test::TestCertificates& pki = test::test_certificates();
    WebhookPeer peer;
    peer.start(Json::array({WebhookPeer::entry("trusted", server.url() + kHookPath, {{"ca_file", pki.ca.string()}}),
                            WebhookPeer::entry("wrong_ca", server.url() + kHookPath, {{"ca_file", pki.other_ca.string()}})}));
    peer.publish({storm_finding()});
    ASSERT_TRUE(test::wait_until([&] { return peer.stats(0).delivered == 1 && peer.stats(1).retried >= 2; }, kWait))
        << ::testing::PrintToString(peer.logs.lines("AL"));
    EXPECT_EQ(peer.stats(1).delivered, 0u);
    const auto received = server.requests_to(kHookPath);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(Json::parse(received[0].body).at("rule"), "extension_storm");
}

TEST(WebhookPeer, ServerErrorsRetriedClientErrorsDropped) {
    FakeHttpServer server;
    server.set_handler(kHookPath, test::answer_sequence({FakeResponse::text("down", 500), FakeResponse::text("busy", 503),
                                                         FakeResponse::text("bad gateway", 502), FakeResponse::json("{}")}));
    server.set_response("/gone", FakeResponse::text("no such hook", 404));
    WebhookPeer peer;
    peer.start(Json::array({WebhookPeer::entry("flaky", server.url() + kHookPath, {{"secret_file", "set by start"}}),
                            WebhookPeer::entry("gone", server.url() + "/gone")}));
    peer.publish({storm_finding()});
    ASSERT_TRUE(test::wait_until([&] { return peer.stats(0).delivered == 1 && peer.stats(1).dropped == 1; }, kWait));
    const auto flaky = server.requests_to(kHookPath);
    ASSERT_EQ(flaky.size(), 4u);
    for (const auto& r : flaky) {
        EXPECT_EQ(r.body, flaky[0].body);
        EXPECT_EQ(r.header("X-QuorVelmar-Signature"), flaky[0].header("X-QuorVelmar-Signature"));
    }
    EXPECT_EQ(peer.stats(0).retried, 3u);
    EXPECT_EQ(server.requests_to("/gone").size(), 1u);
    EXPECT_EQ(peer.stats(1).dropped_by_reason["rejected"], 1u);
    EXPECT_EQ(peer.stats(1).retried, 0u);
    // The dropped one is the only ERROR; the retried failures are warnings.
    EXPECT_EQ(peer.errors(), 1u) << ::testing::PrintToString(peer.logs.lines("AL"));
    EXPECT_FALSE(peer.logs.any_contains(kPathToken));
}

// A peer that takes the request and never answers: each attempt ends at the request time-out, the
// outcome is unknown, so it is tried at most twice more and then dropped with one ERROR. The other
// outputs deliver meanwhile, unhindered.
TEST(WebhookPeer, NeverAnsweringPeerHoldsNoOtherOutput) {
    FakeHttpServer stuck;
    stuck.set_response(kHookPath, FakeResponse::never_answers());
    FakeHttpServer good;
    good.set_response("/hook", FakeResponse::text("ok"));
    test::RsyslogReceiver siem(test::RsyslogReceiver::tcp);
    WebhookPeer peer;
    peer.start(Json::array({WebhookPeer::entry("stuck", stuck.url() + kHookPath),
                            WebhookPeer::entry("good", good.url() + "/hook", {{"format", "slack"}}),
                            {{"type", "syslog"}, {"name", "siem"}, {"address", siem.address()}, {"transport", "tcp"},
                             {"min_severity", "info"}}}),
               1500ms);
    std::vector<Finding> findings;
    for (int i = 0; i < 3; ++i) findings.push_back(bare_finding("failure " + std::to_string(i)));
    peer.publish(findings);
    // All three reach the other peers while the stuck one is still trying.
    ASSERT_TRUE(good.wait_for_requests(3, kWait));
    ASSERT_TRUE(siem.wait_for_messages(3, kWait));
    EXPECT_LT(peer.stats(0).dropped, 3u);

    ASSERT_TRUE(test::wait_until([&] { return peer.stats(0).dropped == 3; }, 90s)) << peer.stats(0).dropped;
    EXPECT_EQ(peer.stats(0).dropped_by_reason["unknown_outcome"], 3u);
    EXPECT_EQ(peer.stats(0).delivered, 0u);
    EXPECT_EQ(stuck.request_count(), 9u) << "each finding: one attempt and two more";
    EXPECT_EQ(peer.stats(1).delivered, 3u);
    EXPECT_EQ(peer.stats(2).delivered, 3u);
    std::size_t drop_errors = 0;
    for (const log::Record& r : peer.logs.records_of("AL")) {
        if (r.level < log::ERROR) continue;
        ++drop_errors;
        EXPECT_NE(r.message.find("stuck"), std::string::npos) << r.message;
    }
    EXPECT_EQ(drop_errors, 3u) << ::testing::PrintToString(peer.logs.lines("AL"));
    EXPECT_FALSE(peer.logs.any_contains(kPathToken));
}

}  // namespace
}  // namespace qv::outputs

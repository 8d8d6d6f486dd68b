// The collector's Prometheus endpoint, scraped from the real program after its cycles: the
// per-source counters and lag against what the database and the fake Bot API saw, the cycle
// series, and the start refused for an address it cannot serve.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <regex>

#include "collector/collector_sandbox.h"
#include "quorvelmar/clock.h"
#include "quorvelmar/http_client.h"
#include "quorvelmar/time_format.h"
#include "support/fake_http_server.h"
#include "support/test_database.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::CollectorSandbox;
using test::FakeResponse;

constexpr const char* kBotPath = "/bot4242:TEST-TOKEN/sendMessage";
constexpr const char* kCycleEnd = "✅ All audit sources processed";

int free_port() {
    test::FakeHttpServer gone;
    return gone.port();
}

HttpResponse scrape(int port, const std::string& path = "/metrics") {
    HttpOptions options;
    options.connect_timeout_seconds = 5;
    options.read_timeout_seconds = 5;
    return make_http_client()->get("http://127.0.0.1:" + std::to_string(port) + path, options);
}

// The value of the sample `series` (name and labels as the text format writes them).
std::optional<double> sample(const std::string& body, const std::string& series) {
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
    return std::nullopt;
}

std::string utc_text(Instant t) {
    CivilTime c = civil_from_micros(t.micros);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", c.year, c.month, c.day, c.hour, c.minute, c.second,
                       c.micros);
}

// An ONTAP audit file of read events on `objects`, one second apart, the last at `last`.
std::string audit_file(const std::vector<std::string>& objects, Instant last) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<Events xmlns=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog\">\n";
    for (std::size_t i = 0; i < objects.size(); ++i) {
        Instant t{last.micros - static_cast<std::int64_t>(objects.size() - 1 - i) * 1'000'000};
        out += "<Event><System><Provider Name=\"NetApp-Security-Auditing\"/><EventID>4663</EventID>"
               "<EventName>Read Object</EventName><Version>101.3</Version><Source>CIFS</Source><Level>0</Level>"
               "<TimeCreated SystemTime=\"" +
               utc_text(t) +
               "\"/><Channel>Security</Channel><Computer>svm1</Computer></System><EventData>"
               "<Data Name=\"SubjectIP\">10.0.0.5</Data><Data Name=\"SubjectUserName\">alice</Data>"
               "<Data Name=\"ObjectName\">" +
               objects[i] + "</Data><Data Name=\"HandleID\">" + fmt::format("h{:04}", i) +
               "</Data></EventData></Event>\n";
    }
    return out + "</Events>\n";
}

// The Bot API: the connection test and every alert answered 200, except the first alert (500,
// tried again) and any alert about "refuse" (400, given up). Counts its answers by status.
class Bot {
public:
    Bot() {
        server_.set_handler(kBotPath, [this](const test::RecordedRequest& r) {
            std::lock_guard guard(lock_);
            int status = 200;
            if (r.body.find("refuse") != std::string::npos) status = 400;
            else if (requests_++ == 1) status = 500;  // 0 is the connection test
            ++answered_[status];
            return FakeResponse::json(status == 200 ? R"({"ok": true, "result": {}})" : R"({"ok": false})", status);
        });
    }
    std::string url() const { return server_.url(); }
    int answered(int status) {
        std::lock_guard guard(lock_);
        return answered_[status];
    }
    std::size_t total() const { return server_.requests_to(kBotPath).size(); }

private:
    test::FakeHttpServer server_;
    std::mutex lock_;
    int requests_ = 0;
    std::map<int, int> answered_;
};

Json config(const test::TestDatabase& db, const std::string& bot_url, double interval, int port) {
    return Json{{"processing", {{"schedule_interval_seconds", interval}, {"log_level", "INFO"}}},
                {"audit_sources", Json::array()},
                {"database", db.database_section()},
                {"alerting",
                 {{"telegram",
                   {{"enabled", true}, {"bot_token", "4242:TEST-TOKEN"}, {"chat_id", "42"}, {"api_base_url", bot_url}}}}},
                {"metrics", {{"listen", "127.0.0.1:" + std::to_string(port)}}}};
}

TEST(CollectorMetricsE2E, ScrapedAfterCyclesTheSeriesAgreeWithWhatWasStoredAndSent) {
    test::TestDatabase db;
    db.query("INSERT INTO velmar_extensions (extension, source) VALUES ('*.locked', 'manual')");
    Bot bot;
    CollectorSandbox collector;
    const int port = free_port();

    std::vector<std::string> objects;
    for (int i = 0; i < 20; ++i) objects.push_back(fmt::format("(vol1);/share/alpha/file_{:02}.docx", i));
    objects.push_back("(vol1);/share/alpha/report.docx.locked");
    objects.push_back("(vol1);/share/alpha/refuse.locked");
    const Instant newest{now_utc().micros - 120'000'000};
    CollectorSandbox::write_text(collector.dir() / "audit/alpha.xml", audit_file(objects, newest));
    // Malformed (an open end would be a file still being written, not a failure).
    CollectorSandbox::write_text(collector.dir() / "audit/beta.xml", "<Events><Event><System></Event></Events>");

    Json c = config(db, bot.url(), 0.5, port);
    c["audit_sources"] = Json::array({
        Json{{"name", "alpha"}, {"audit_file", (collector.dir() / "audit/alpha.xml").string()}},
        Json{{"name", "beta"}, {"audit_file", (collector.dir() / "audit/beta.xml").string()}},
        Json{{"name", "gamma"}, {"audit_file", (collector.dir() / "audit/missing.xml").string()}},
    });
    c["threat_detection"] = Json{{"file_extension_monitoring", {"locked"}}};
    collector.write_config(c);
    collector.start();
    ASSERT_TRUE(collector.wait_for("📈 Metrics served on http://127.0.0.1:" + std::to_string(port) + "/metrics", 30s))
        << collector.stdout_text();
    // Delivery is done once the retried alert went through and the refused one was answered.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while ((bot.answered(500) < 1 || bot.answered(400) < 1 || bot.answered(200) < 2) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    ASSERT_GE(bot.answered(500), 1) << collector.stdout_text();
    ASSERT_GE(bot.answered(400), 1) << collector.stdout_text();
    // Nothing more arrives (a retry comes 2 s after a failure); then a cycle takes the counts.
    for (std::size_t seen = bot.total();;) {
        std::this_thread::sleep_for(3s);
        if (bot.total() == seen) break;
        seen = bot.total();
    }
    const std::size_t cycles = collector.count(kCycleEnd);
    ASSERT_TRUE(collector.wait_for(kCycleEnd, 20s, cycles + 2)) << collector.stdout_text();

    const HttpResponse r = scrape(port);
    ASSERT_EQ(r.status, 200);
    const std::string& body = r.body;
    const double scraped_at = static_cast<double>(now_utc().micros) / 1e6;
    auto value = [&](const std::string& series) {
        std::optional<double> v = sample(body, series);
        EXPECT_TRUE(v) << series << " missing in\n" << body;
        return v.value_or(-1);
    };

    EXPECT_EQ(value(R"(quorvelmar_source_events_stored_total{source="alpha"})"), 22);
    EXPECT_EQ(db.count("velmar_events"), 22);
    EXPECT_EQ(value(R"(quorvelmar_source_catalogue_matches_total{source="alpha"})"), 2);
    EXPECT_EQ(value(R"(quorvelmar_source_threats_total{source="alpha"})"),
              std::stod(db.scalar("SELECT count(*) FROM threat_detections").value()));
    EXPECT_GE(value(R"(quorvelmar_source_threats_total{source="alpha"})"), 2);
    // Read once, then unchanged in every later cycle.
    EXPECT_EQ(value(R"(quorvelmar_source_files_read_total{source="alpha"})"), 1);
    EXPECT_GE(value(R"(quorvelmar_source_files_skipped_unchanged_total{source="alpha"})"), 2);
    EXPECT_EQ(value(R"(quorvelmar_source_read_failures_total{source="alpha"})"), 0);
    // The malformed file and the missing one fail every cycle; neither stores anything.
    const double cycles_seen = value("quorvelmar_cycle_duration_seconds_count");
    EXPECT_GE(cycles_seen, 3);
    for (const char* failing : {"beta", "gamma"}) {
        SCOPED_TRACE(failing);
        const double failures = value(fmt::format(R"(quorvelmar_source_read_failures_total{{source="{}"}})", failing));
        EXPECT_GE(failures, cycles_seen - 1);
        EXPECT_LE(failures, cycles_seen + 1);
        EXPECT_EQ(value(fmt::format(R"(quorvelmar_source_events_stored_total{{source="{}"}})", failing)), 0);
        EXPECT_FALSE(sample(body, fmt::format(R"(quorvelmar_source_lag_seconds{{source="{}"}})", failing)));
    }
    EXPECT_GE(value(R"(quorvelmar_source_files_read_total{source="beta"})"), cycles_seen - 1);
    // The missing file is a lasting state: logged when it began, carried by the gauge meanwhile.
    EXPECT_EQ(value(R"(quorvelmar_source_state_warnings{source="gamma"})"), 1);
    EXPECT_EQ(value(R"(quorvelmar_source_state_warnings{source="alpha"})"), 0);

    // Lag: now minus the newest event, measured at the end of the last pass (at most a few
    // cycles before the scrape).
    const double lag = value(R"(quorvelmar_source_lag_seconds{source="alpha"})");
    const double expected_lag = scraped_at - static_cast<double>(newest.micros) / 1e6;
    EXPECT_LE(lag, expected_lag + 1);
    EXPECT_GE(lag, expected_lag - 10);

    // Every alert queued was delivered or given up; the failed attempt was tried again.
    const std::string of = R"({output="telegram"})";
    EXPECT_EQ(value("quorvelmar_alerts_delivered_total" + of), bot.answered(200) - 1);  // not the connection test
    EXPECT_EQ(value("quorvelmar_alerts_retried_total" + of), bot.answered(500));
    EXPECT_EQ(value("quorvelmar_alerts_dropped_total" + of), bot.answered(400));
    EXPECT_EQ(value("quorvelmar_alerts_queued_total" + of),
              value("quorvelmar_alerts_delivered_total" + of) + value("quorvelmar_alerts_dropped_total" + of));
    EXPECT_EQ(value(R"(quorvelmar_alerts_refused_total{output="telegram",reason="rejected"})"), bot.answered(400));

    EXPECT_EQ(value("quorvelmar_cycle_overran"), 0);
    EXPECT_NE(body.find("# TYPE quorvelmar_cycle_duration_seconds histogram"), std::string::npos);
    EXPECT_NE(body.find("# TYPE quorvelmar_source_events_stored_total counter"), std::string::npos);
    EXPECT_EQ(scrape(port, "/").status, 404);

    collector.send_signal(SIGTERM);
    EXPECT_EQ(collector.wait_exit(20s), 0);
}

TEST(CollectorMetricsE2E, ACycleLongerThanTheIntervalIsMarkedOverrun) {
    test::TestDatabase db;
    Bot bot;
    CollectorSandbox collector;
    const int port = free_port();
    Json c = config(db, bot.url(), 0, port);  // any cycle is longer than no time at all
    c["alerting"]["telegram"]["enabled"] = false;
    collector.write_config(c);
    collector.start();
    ASSERT_TRUE(collector.wait_for("⚠️ No enabled audit sources found", 30s, 3)) << collector.stdout_text();
    const HttpResponse r = scrape(port);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(sample(r.body, "quorvelmar_cycle_overran"), 1.0) << r.body;
    EXPECT_GE(sample(r.body, "quorvelmar_cycle_duration_seconds_count").value_or(0), 2) << r.body;
    EXPECT_EQ(r.body.find("quorvelmar_alerts_queued_total{"), std::string::npos) << r.body;  // no output, no series
    // No source, no per-source series.
    EXPECT_EQ(r.body.find("quorvelmar_source_events_stored_total{"), std::string::npos) << r.body;
}

TEST(CollectorMetricsE2E, AnAddressItCannotServeStopsTheStart) {
    test::TestDatabase db;
    test::FakeHttpServer busy;  // holds its port
    const std::vector<std::pair<Json, std::string>> cases = {
        {"nowhere", "invalid metrics.listen \"nowhere\""},
        {9720, "metrics.listen: not a text (got 9720)"},
        {"127.0.0.1:" + std::to_string(busy.port()), "127.0.0.1:" + std::to_string(busy.port())},
    };
    for (const auto& [listen, expected] : cases) {
        SCOPED_TRACE(listen.dump());
        CollectorSandbox collector;
        Json c = config(db, busy.url(), 1, 1);
        c["alerting"]["telegram"]["enabled"] = false;
        c["metrics"]["listen"] = listen;
        collector.write_config(c);
        EXPECT_EQ(collector.run({}), 1);
        const std::string out = collector.stdout_text();
        EXPECT_NE(out.find("❌ Initialization failed: "), std::string::npos) << out;
        EXPECT_NE(out.find(expected), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace qv

// Alert delivery through the real programs: the collector's batches and its stop while the Bot API
// never answers or fails for a while, and the core's health alerts on the same path. Real
// PostgreSQL, fake Bot API and Grafana on 127.0.0.1.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/core_process.h"
#include "quorvelmar/clock.h"
#include "quorvelmar/json.h"
#include "quorvelmar/time_format.h"
#include "support/collector_process.h"
#include "support/fake_http_server.h"
#include "support/files.h"
#include "support/test_database.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::Json;
using qv::test::count_of;
using qv::test::wait_until;
using qv::test::write_file;
using qv::test::CollectorProcess;
using qv::test::FakeResponse;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kToken = "4242:TEST-TOKEN";
constexpr const char* kBotPath = "/bot4242:TEST-TOKEN/sendMessage";

// An ONTAP audit file with one read event per object name, one second apart from `start` on.
std::string audit_file(const std::vector<std::string>& objects, qv::Instant start) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<Events xmlns=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog\">\n";
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const qv::CivilTime c = qv::civil_from_micros(start.micros + static_cast<std::int64_t>(i) * 1'000'000);
        out += "<Event><System><Provider Name=\"NetApp-Security-Auditing\"/><EventID>4663</EventID>"
               "<EventName>Read Object</EventName><Version>101.3</Version><Source>CIFS</Source><Level>0</Level>";
        out += fmt::format("<TimeCreated SystemTime=\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z\"/>", c.year, c.month,
                           c.day, c.hour, c.minute, c.second, c.micros);
        out += "<Channel>Security</Channel><Computer>svm1</Computer></System><EventData>"
               "<Data Name=\"SubjectIP\">10.0.0.5</Data><Data Name=\"SubjectUserName\">alice</Data>";
        out += "<Data Name=\"ObjectName\">" + objects[i] + "</Data>";
        out += fmt::format("<Data Name=\"HandleID\">h{:06}</Data></EventData></Event>\n", i);
    }
    return out + "</Events>\n";
}

class AlertDeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = qv::test::make_collector_home("qv-alert-delivery-e2e");
        db_.query("INSERT INTO velmar_extensions (extension, source, description) VALUES ('*.locky', 'manual', 'test')");
    }
    void TearDown() override {
        qv::test::leave_collector_home(base_, HasFailure());
    }

    // One source, `file`, read every `interval` seconds; at most `cap` alerts an hour.
    void write_config(double interval, int cap, const Json& threat_detection = nullptr, bool rollup = true) const {
        Json c = {{"processing", {{"schedule_interval_seconds", interval}}},
                        {"audit_sources", {{{"name", "filer"}, {"enabled", true}, {"audit_file", file().string()},
                                           {"free_space_warning_percent", 0}}}},  // not the disk's room
                        {"database", db_.database_section()},
                        {"alerting",
                         {{"telegram",
                           {{"enabled", true},
                            {"bot_token", kToken},
                            {"chat_id", "42"},
                            {"max_alerts_per_hour", cap},
                            {"api_base_url", bot_.url()}}}}}};
        if (!rollup) c["alerting"]["rollup"] = false;
        if (!threat_detection.is_null()) c["threat_detection"] = threat_detection;
        write_file(base_ / "config" / "config.json", qv::to_json_text_indented(c));
    }
    fs::path file() const { return base_ / "audit" / "filer.xml"; }

    // One clean event, then `matches` catalogue matches after it; the same times in every version.
    std::string events(int matches) const { return audit_file(objects(matches), start_); }
    static std::vector<std::string> objects(int matches) {
        std::vector<std::string> out = {"(vol1);/share/clean.docx"};
        for (int i = 0; i < matches; ++i) out.push_back(fmt::format("(vol1);/share/doc_{:03}.locky", i));
        return out;
    }

    long stored() const { return std::stol(db_.scalar("SELECT count(*) FROM velmar_events").value_or("0")); }

    std::vector<std::string> ransomware_files_sent() const {
        std::vector<std::string> out;
        for (const auto& r : bot_.requests_to(kBotPath)) {
            const std::string text = Json::parse(r.body).value("text", "");
            const auto at = text.find("📁 Files: `");
            if (at == std::string::npos) continue;
            const auto from = at + std::string("📁 Files: `").size();
            out.push_back(text.substr(from, text.find('`', from) - from));
        }
        return out;
    }

    fs::path base_;
    const qv::Instant start_{qv::now_utc().micros - 10 * 60'000'000LL};
    qv::test::TestDatabase db_;
    qv::test::FakeHttpServer bot_;
};

TEST_F(AlertDeliveryTest, SilentBotApiHoldsNeitherTheBatchNorTheStop) {
    bot_.set_response(kBotPath, FakeResponse::never_answers());
    const double interval = 2;
    write_config(interval, 100);
    write_file(file(), events(0));
    CollectorProcess collector(base_, {"TZ=UTC"});
    // The start-up test message waits out its 10-second time-out, as before.
    ASSERT_TRUE(collector.wait_for("⚠️ Telegram Alerter: CONNECTION FAILED", 30s)) << collector.output();
    ASSERT_TRUE(wait_until([&] { return stored() == 1; }, 20s)) << collector.output();

    const int matches = 30;  // each held the cycle for 10 s when sent on it
    write_file(file(), events(matches));
    const auto written = SteadyClock::now();
    ASSERT_TRUE(wait_until([&] { return stored() == 1 + matches; }, 60s)) << collector.output();
    const auto took = SteadyClock::now() - written;
    EXPECT_LT(took, std::chrono::duration<double>(interval + 3)) << "the batch waited for the alerts";
    // One actor's matches of the cycle: one alert, queued at once.
    ASSERT_TRUE(collector.wait_for("📨 catalogue_match alert queued for telegram: 30 files renamed to catalogue patterns by alice: *.locky", 10s));
    EXPECT_EQ(db_.scalar("SELECT count(*) FROM velmar_events WHERE result = 'RANSOMWARE'"), std::to_string(matches));

    // A stop during the outage: the current cycle, then at most the 5-second grace.
    const auto signalled = SteadyClock::now();
    collector.signal(SIGTERM);
    EXPECT_EQ(collector.wait_exit(30s), 0) << collector.output();
    EXPECT_LT(SteadyClock::now() - signalled, std::chrono::duration<double>(interval + 5 + 3)) << collector.output();
    const std::string out = collector.output();
    EXPECT_EQ(count_of(out, "📨 catalogue_match alert queued for telegram"), 1u) << out;
    EXPECT_EQ(count_of(out, "⚠️ telegram output stopped with 1 undelivered alerts"), 1u) << out;
    EXPECT_NE(out.find("🏁 QuorVelmar shutdown complete"), std::string::npos) << out;
    // The alerter ends within the shutdown: its line before the last ones.
    EXPECT_LT(out.find("undelivered alerts"), out.find("✅ SYSTEM SHUTDOWN: COMPLETED")) << out;
    EXPECT_TRUE(ransomware_files_sent().size() <= 2) << "one attempt at a time waits on the silent API";
}

// An alert refused by the hourly cap of its severity band has its line and is not queued.
TEST_F(AlertDeliveryTest, DeclinedAlertsAreNotReportedAsSent) {
    bot_.set_response(kBotPath, FakeResponse::json(R"({"ok": true, "result": {}})"));
    // Threat findings (a suspicious extension), not catalogue matches: these are the monitor's alerts.
    write_config(0.5, 3, Json{{"file_extension_monitoring", {"crypted"}}});
    const int matches = 5;
    std::vector<std::string> names;
    for (int i = 0; i < matches; ++i) names.push_back(fmt::format("(vol1);/share/doc_{:03}.crypted", i));
    write_file(file(), audit_file(names, start_));
    CollectorProcess collector(base_);
    ASSERT_TRUE(wait_until([&] { return stored() == matches; }, 30s)) << collector.output();
    ASSERT_TRUE(wait_until([&] { return ransomware_files_sent().size() >= 3u; }, 20s)) << collector.output();
    collector.signal(SIGTERM);
    EXPECT_EQ(collector.wait_exit(30s), 0);
    const std::string out = collector.output();
    EXPECT_EQ(count_of(out, "📨 suspicious_file_extension alert queued for telegram"), 3u) << out;
    EXPECT_EQ(count_of(out, "⚠️ Hourly alert limit reached (3) for high alerts on telegram"), 2u) << out;
    EXPECT_EQ(ransomware_files_sent().size(), 3u);
}

TEST_F(AlertDeliveryTest, BotApiThatFailsForAWhileGetsEveryAlertOnceInOrder) {
    // The start-up test message takes the first failure, the first two alerts the next two. A
    // failed alert waits its back-off behind the others: the ones after it go first.
    const FakeResponse down = FakeResponse::json(R"({"ok":false,"error_code":502})", 502);
    bot_.set_handler(kBotPath, qv::test::answer_sequence({down, down, down, FakeResponse::json(R"({"ok": true})")}));
    write_config(1, 100, nullptr, false);
    const int matches = 12;
    write_file(file(), events(matches));
    CollectorProcess collector(base_, {"TZ=UTC"});
    ASSERT_TRUE(wait_until([&] { return stored() == 1 + matches; }, 30s)) << collector.output();
    ASSERT_TRUE(wait_until([&] { return ransomware_files_sent().size() >= 2u + matches; }, 30s)) << collector.output();

    std::vector<std::string> expected;
    for (int i = 0; i < matches; ++i) expected.push_back(fmt::format("/share/doc_{:03}.locky", i));
    expected.push_back("/share/doc_000.locky");  // tried again after the others
    expected.push_back("/share/doc_001.locky");
    EXPECT_EQ(ransomware_files_sent(), expected);
    collector.signal(SIGTERM);
    EXPECT_EQ(collector.wait_exit(30s), 0);
    const std::string out = collector.output();
    EXPECT_EQ(count_of(out, "✅ Telegram API response: 200"), static_cast<std::size_t>(matches)) << out;
    EXPECT_EQ(count_of(out, "❌ Telegram API error: 502"), 3u) << out;
    EXPECT_EQ(out.find("undelivered"), std::string::npos) << out;
}

TEST(CoreAlertDelivery, HealthAlertsWaitNeitherTheCycleNorTheStop) {
    qv::test::TestDatabase db;
    qv::test::FakeHttpServer grafana, bot;
    grafana.set_response("/api/health", FakeResponse::json(R"({"database": "ok", "status": "degraded"})"));
    bot.set_fallback([](const qv::test::RecordedRequest&) { return FakeResponse::never_answers(); });
    Json c = db.config();
    c["core"] = {{"logging_level", "INFO"}, {"health_check_interval_seconds", 5}};
    c["alerting"] = {{"telegram", {{"enabled", true}, {"bot_token", "TOKEN"}, {"chat_id", 42}, {"api_base_url", bot.url()}}}};
    c["grafana"] = {{"enabled", true}, {"healthcheck_url", grafana.url() + "/api/health"}};
    qv::test::CoreProcess core;
    core.write_config(c);
    core.start();

    // The first cycle alerts on the change into WARN; the second follows after the interval
    // alone (it came 10 s later when the alert was sent on the cycle).
    ASSERT_TRUE(core.wait_for(qv::test::kStatusLine, 20s)) << core.stderr_text();
    const auto first = SteadyClock::now();
    ASSERT_TRUE(core.wait_for(qv::test::kStatusLine, 20s, 2)) << core.stderr_text();
    EXPECT_LT(SteadyClock::now() - first, 9s) << core.stderr_text();
    ASSERT_TRUE(bot.wait_for_requests(1, 5s));
    EXPECT_NE(bot.requests_to("/botTOKEN/sendMessage")[0].body.find("Grafana health WARN"), std::string::npos);

    const auto signalled = SteadyClock::now();
    core.send_signal(SIGTERM);
    EXPECT_EQ(core.wait_exit(30s), 0) << core.stderr_text();
    EXPECT_LT(SteadyClock::now() - signalled, 5s + 5s + 3s) << "the sleep, then at most the grace";
    EXPECT_EQ(core.count("⚠️ telegram output stopped with 1 undelivered alerts"), 1u) << core.stderr_text();
}

}  // namespace

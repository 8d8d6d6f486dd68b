// The first hour of a new user, with the shipped settings (config/config.json, changed only where a
// user must: paths, database, bot, a canary): 60 catalogue matches by one actor, then an encryption
// run and a canary touch. Every critical finding that alerts reaches the Bot API once, whatever
// came before it; with the roll-up off the per-file alerts use up their own band's cap only.
// The real collector and PostgreSQL, a fake Bot API on 127.0.0.1.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvelmar/clock.h"
#include "quorvelmar/http_client.h"
#include "quorvelmar/json.h"
#include "support/behaviour_traces.h"
#include "support/collector_process.h"
#include "support/fake_http_server.h"
#include "support/files.h"
#include "support/ontap_generator.h"
#include "support/test_database.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::Instant;
using qv::Json;
using qv::bench::TraceEvent;
using qv::test::CollectorProcess;
using qv::test::count_of;
using qv::test::read_file;
using qv::test::wait_until;

constexpr const char* kBotPath = "/bot4242:NEWCOMER/sendMessage";
const Instant kStart{(qv::now_utc().micros / 1000000 - 1800) * 1000000};
constexpr const char* kRollup = "60 files renamed to catalogue patterns by CORP\\eve: *.locky";

Instant at(double seconds) { return Instant{kStart.micros + static_cast<std::int64_t>(seconds * 1e6)}; }

int free_port() {
    qv::test::FakeHttpServer gone;
    return gone.port();
}

struct Scenario {
    const char* name;
    bool learning_over;  // false: the shipped learning period is still running
    bool rollup;
};

class NewcomerAlerts : public ::testing::TestWithParam<Scenario> {
protected:
    void SetUp() override {
        base_ = qv::test::make_collector_home("qv-newcomer-e2e");
        fs::create_directories(base_ / "audit");
        bot_.set_response(kBotPath, qv::test::FakeResponse::json(R"({"ok": true, "result": {}})"));
        db_.query("INSERT INTO velmar_extensions (extension, source, description) VALUES ('*.locky', 'manual', 'test')");
    }
    void TearDown() override {
        qv::test::leave_collector_home(base_, HasFailure());
    }

    // The shipped file with what a new user fills in.
    void write_config(const Scenario& s) {
        Json c = qv::parse_json(read_file(fs::path(QV_SOURCE_DIR) / "config" / "config.json"));
        c["audit_sources"][0]["audit_dir"] = (base_ / "audit").string();
        c["database"] = db_.database_section();
        c["metrics"]["listen"] = "127.0.0.1:" + std::to_string(port_);
        Json& tg = c["alerting"]["telegram"];
        tg["enabled"] = true;
        tg["bot_token"] = "4242:NEWCOMER";
        tg["chat_id"] = "42";
        tg["api_base_url"] = bot_.url();
        c["threat_detection"]["behaviour"]["canary_files"] = Json::array({"/finance/.canary/*"});
        if (s.learning_over) c["threat_detection"]["learning_until"] = "2020-01-01";
        if (!s.rollup) c["alerting"]["rollup"] = false;
        fs::create_directories(base_ / "config");
        std::ofstream(base_ / "config" / "config.json") << qv::to_json_text_indented(c);
    }

    // Two rotated files: eve's 60 catalogue matches, then mallory's encryption run and trent's
    // canary touch.
    void write_audit_files() {
        std::vector<TraceEvent> matches;
        for (int i = 0; i < 60; ++i) {
            TraceEvent e;
            e.time = at(i);
            e.kind = TraceEvent::Kind::read;
            e.user = "eve";
            e.path = "/share/eve/report_" + std::to_string(i) + ".docx.locky";
            matches.push_back(e);
        }
        qv::bench::write_trace_file((base_ / "audit" / "audit_svm1_2026_01.xml").string(), matches);
        const auto attack = qv::bench::merge_traces(
            {qv::bench::encryption_run(at(120.25), "mallory"),
             qv::bench::canary_touch(at(300.25), "trent", "/finance/.canary/budget.xlsx")});
        qv::bench::write_trace_file((base_ / "audit" / "audit_svm1_2026_02.xml").string(), attack);
        events_ = 60 + static_cast<long>(attack.size());
    }

    long count(const std::string& sql) const { return std::stol(db_.scalar(sql).value_or("0")); }

    std::vector<std::string> alerts() const {
        std::vector<std::string> out;
        for (const auto& r : bot_.requests_to(kBotPath)) {
            const std::string text = qv::parse_json(r.body).value("text", "");
            if (text.find("Telegram alerting is working") == std::string::npos) out.push_back(text);
        }
        return out;
    }
    std::size_t alerts_with(const std::string& fragment) const {
        const auto all = alerts();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const std::string& t) { return t.find(fragment) != std::string::npos; }));
    }
    std::optional<double> metric(const std::string& series) const {
        qv::HttpOptions options;
        options.timeout_seconds = 10;
        const auto r = qv::make_http_client()->get("http://127.0.0.1:" + std::to_string(port_) + "/metrics", options);
        for (std::size_t at = r.body.find(series); at != std::string::npos; at = r.body.find(series, at + 1))
            if (at == 0 || r.body[at - 1] == '\n') return std::stod(r.body.substr(at + series.size() + 1));
        return std::nullopt;
    }

    fs::path base_;
    int port_ = free_port();
    long events_ = 0;
    qv::test::TestDatabase db_;
    qv::test::FakeHttpServer bot_;
};

TEST_P(NewcomerAlerts, EveryCriticalFindingIsDeliveredOnce) {
    const Scenario& s = GetParam();
    write_config(s);
    write_audit_files();
    CollectorProcess collector(base_);
    ASSERT_TRUE(wait_until([&] { return count("SELECT count(*) FROM velmar_events") == events_; }, 120s))
        << collector.output();
    // A whole cycle more: nothing found or sent again.
    ASSERT_TRUE(collector.wait_for("✅ All audit sources processed", 60s, 2)) << collector.output();
    const std::optional<double> refused = metric(R"(quorvelmar_alerts_refused_total{output="telegram",reason="hourly_cap"})");
    ASSERT_EQ(collector.stop(), 0) << collector.output();
    const std::string out = collector.output();

    // The findings the rules made, as stored.
    std::map<std::string, std::string> reason_of;  // rule -> reason
    std::map<std::string, std::string> severity_of;
    for (const auto& row : db_.query("SELECT detection_rule, detection_reason, severity FROM threat_detections")) {
        reason_of[*row[0]] = *row[1];
        severity_of[*row[0]] = *row[2];
    }
    for (const char* rule : {"extension_storm", "rename_storm", "mass_change", "ransom_note", "canary_files"})
        ASSERT_TRUE(reason_of.count(rule)) << rule << "\n" << out;
    EXPECT_EQ(count("SELECT count(*) FROM velmar_events WHERE result = 'RANSOMWARE'"), 60);

    const std::vector<std::string> sent = alerts();
    EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), sent.size()) << "an alert was sent twice";
    EXPECT_EQ(count_of(out, "for critical alerts on telegram"), 0u) << out;

    // The critical findings: the canary always; the extension storm once the learning period is
    // over (until then the counting rules are stored but held back, with their line).
    EXPECT_EQ(severity_of["canary_files"], "critical");
    EXPECT_EQ(severity_of["extension_storm"], "critical");
    EXPECT_EQ(alerts_with(reason_of["canary_files"]), 1u) << out;
    EXPECT_EQ(alerts_with(reason_of["extension_storm"]), s.learning_over ? 1u : 0u) << out;
    for (const char* rule : {"extension_storm", "rename_storm", "mass_change", "ransom_note"})
        EXPECT_EQ(count_of(out, "🎓 Learning period: no alert for " + reason_of[rule]), s.learning_over ? 0u : 1u) << rule;

    if (s.rollup) {
        // One alert for eve's 60 files, critical, and no cap reached anywhere.
        EXPECT_EQ(alerts_with(kRollup), 1u) << out;
        EXPECT_EQ(alerts_with("🛡️ *RANSOMWARE — CRITICAL*\n\n🕐 Time: "), s.learning_over ? 2u : 1u);
        EXPECT_EQ(alerts_with("Catalogue pattern *.locky: "), 0u);
        EXPECT_EQ(count_of(out, "Hourly alert limit reached"), 0u) << out;
        for (const char* rule : {"rename_storm", "mass_change", "ransom_note"})
            EXPECT_EQ(alerts_with(reason_of[rule]), s.learning_over ? 1u : 0u) << rule;
        EXPECT_EQ(refused.value_or(0), 0);
    } else {
        // Per-file alerts fill the high band's 20; the high behaviour findings after them are
        // refused with them, counted; the critical ones are not touched.
        EXPECT_EQ(alerts_with("Catalogue pattern *.locky: "), 20u);
        EXPECT_EQ(alerts_with(kRollup), 0u);
        for (const char* rule : {"rename_storm", "mass_change", "ransom_note"}) EXPECT_EQ(alerts_with(reason_of[rule]), 0u);
        EXPECT_GE(count_of(out, "⚠️ Hourly alert limit reached (20) for high alerts on telegram"), 1u) << out;
        const long high = count("SELECT count(*) FROM threat_detections WHERE severity = 'high'");
        EXPECT_GE(high, 3);  // rename storm, mass change, ransom note (and the baseline's)
        EXPECT_EQ(refused, std::optional<double>(40 + high));
    }
}

INSTANTIATE_TEST_SUITE_P(Shipped, NewcomerAlerts,
                         ::testing::Values(Scenario{"LearningPeriod", false, true},
                                           Scenario{"AfterLearning", true, true},
                                           Scenario{"AfterLearningRollupOff", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

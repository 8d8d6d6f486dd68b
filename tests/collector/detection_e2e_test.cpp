// The real collector with a learning period and operators' dismissals: findings of the learning
// period are stored marked "learning" without an alert; a suppression written into the database
// holds back its rule for its actor from the next cycle on, and nobody else's.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorvelmar/clock.h"
#include "quorvelmar/json.h"
#include "support/behaviour_traces.h"
#include "support/collector_process.h"
#include "support/files.h"
#include "support/fake_http_server.h"
#include "support/ontap_generator.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::Instant;
using qv::Json;
using qv::bench::TraceEvent;
using qv::test::wait_until;

// The part after "/bot" must equal the bot_token in write_config, since answers and recorded
// requests are looked up by this path.
constexpr const char* kBotPath = "/bot4242:TEST-TOKEN/sendMessage";
// Half an hour ago, cut to a whole second by the integer division. The bursts start at most 121 s
// later, so their events lie in the past.
const Instant kStart{(qv::now_utc().micros / 1000000 - 1800) * 1000000};

class DetectionE2e : public ::testing::Test {
protected:
    void SetUp() override {
        bot_.set_response(kBotPath, qv::test::FakeResponse::json(R"({"ok": true, "result": {}})"));
        fs::copy_file(fs::path(QV_BIN_DIR) / "collector", home() / "collector");
    }
    fs::path home() const { return tmp_.path(); }
    fs::path audit_file() const { return home() / "audit" / "svm1.xml"; }

    // The behaviour rule needs 40 changes within 60 s, which the 50 overwrites in 10 s of
    // write_trace exceed for each user.
    void write_config(const Json& threat_detection_extra) const {
        Json td{{"enable_ransomware_detection", true},
                {"behaviour", {{"mass_change", {{"count", 40}, {"window_seconds", 60}}}}}};
        // Keys are replaced whole: an extra "behaviour" would take the place of the mass_change
        // limits above and not be merged with them.
        for (const auto& [k, v] : threat_detection_extra.items()) td[k] = v;
        const Json config{
            {"processing", {{"schedule_interval_seconds", 0.2}}},
            {"audit_sources", Json::array({Json{{"name", "svm1"}, {"enabled", true}, {"audit_file", audit_file().string()}}})},
            {"threat_detection", td},
            {"database", db_.database_section()},
            {"alerting",
             {{"telegram",
               {{"enabled", true}, {"bot_token", "4242:TEST-TOKEN"}, {"chat_id", "42"}, {"api_base_url", bot_.url()}}}}}};
        fs::create_directories(home() / "config");
        std::ofstream(home() / "config" / "config.json") << qv::to_json_text_indented(config);
    }
    // 50 overwrites in 10 s by each user, from `offset` seconds after the start.
    void write_trace(const std::vector<std::string>& users, double offset) const {
        // Each user gets a run of their own, starting one second after the previous user's: with
        // offset 120, "eve" begins at 120 s and "bob" at 121 s. The runs are then merged into one
        // trace.
        std::vector<std::vector<TraceEvent>> runs;
        for (std::size_t u = 0; u < users.size(); ++u)
            runs.push_back(qv::bench::overwrite_run(Instant{kStart.micros + static_cast<std::int64_t>((offset + u) * 1e6)},
                                                    users[u], 50, 10));
        fs::create_directories(audit_file().parent_path());
        // The collector looks at the audit file every 0.2 s, so the trace is written under another
        // name and renamed into place. A second call replaces the file: the earlier events are no
        // longer in it.
        const fs::path part = audit_file().string() + ".tmp";
        qv::bench::write_trace_file(part.string(), qv::bench::merge_traces(runs));
        fs::rename(part, audit_file());
    }
    // A query without a value counts as 0, so it can be polled before there is anything to find.
    long count(const std::string& sql) const { return std::stol(db_.scalar(sql).value_or("0")); }
    std::size_t ransomware_alerts() const {
        std::size_t n = 0;
        // Requests whose text lacks this marker, or that have no text at all, are not counted, so
        // other messages to the same path do not disturb the number.
        for (const auto& r : bot_.requests_to(kBotPath))
            if (Json::parse(r.body).value("text", "").find("RANSOMWARE — ") != std::string::npos) ++n;
        return n;
    }

    qv::test::TempDir tmp_{"qv-detection-e2e"};
    qv::test::TestDatabase db_;
    qv::test::FakeHttpServer bot_;
};

// The stored row is awaited first: it proves that the finding was made, so the missing alert means
// that it was held back and not that nothing was detected yet.
TEST_F(DetectionE2e, LearningFindingsAreStoredMarkedAndNotAlerted) {
    write_config(Json{{"learning_days", 14}});
    write_trace({"eve"}, 0);
    qv::test::CollectorProcess collector(home());
    ASSERT_TRUE(wait_until([&] { return count("SELECT count(*) FROM threat_detections") == 1; })) << collector.output();
    EXPECT_EQ(count("SELECT count(*) FROM threat_detections WHERE severity = 'high' AND "
                    "(raw_detection_data->>'learning') = 'true'"),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM velmar_detection_state WHERE name = 'first_start'"), 1);
    // An alert that must not come cannot be waited for, so the test allows about five intervals of
    // 0.2 s for a wrong one to arrive.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(ransomware_alerts(), 0u) << collector.output();
    EXPECT_NE(collector.output().find("🎓 Learning period until"), std::string::npos) << collector.output();
    ASSERT_EQ(collector.stop(), 0) << collector.output();
}

// The same user causes the same burst before and after the dismissal, and a second user causes one
// beside it, so the test shows both that the suppression works and that it reaches nobody else.
TEST_F(DetectionE2e, ADismissalHoldsBackItsRuleForItsActorFromTheNextCycle) {
    write_config(Json::object());
    write_trace({"eve"}, 0);
    qv::test::CollectorProcess collector(home());
    ASSERT_TRUE(wait_until([&] { return count("SELECT count(*) FROM threat_detections") == 1; })) << collector.output();
    // The first alert must have arrived before the dismissal is written. Otherwise the final count
    // of 2 could not be split into one alert from before and one from after. Exactly one finding
    // is stored at this point, so the INSERT ... SELECT below adds exactly one suppression.
    ASSERT_TRUE(wait_until([&] { return ransomware_alerts() == 1; }, 10s)) << collector.output();
    // The operator's dismissal, as `catalogue finding dismiss` writes it, while the collector runs.
    db_.query("INSERT INTO velmar_suppressions (rule, scope, value, finding_id, created_by) "
              "SELECT 'mass_change', 'actor', 'CORP\\eve', id, 'alice' FROM threat_detections");
    std::this_thread::sleep_for(1s);  // a few cycles
    // The new bursts start 120 s after the first, beyond the 60 s window, so eve's new events
    // cannot be counted together with her old ones.
    write_trace({"eve", "bob"}, 120);
    ASSERT_TRUE(wait_until([&] { return count("SELECT count(*) FROM threat_detections") == 2; })) << collector.output();
    // The row count reaches 2 with the first new finding, whoever caused it. The pause gives a
    // wrongly stored one for the other user time to show before the counts by user are taken.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(count("SELECT count(*) FROM threat_detections WHERE affected_users[1] = 'CORP\\bob'"), 1);
    // This one row is the finding from before the dismissal; her second burst must not add
    // another.
    EXPECT_EQ(count("SELECT count(*) FROM threat_detections WHERE affected_users[1] = 'CORP\\eve'"), 1);
    // One alert for eve's first burst and one for bob's.
    EXPECT_EQ(ransomware_alerts(), 2u);
    EXPECT_NE(collector.output().find("🤫 1 finding(s) suppressed"), std::string::npos) << collector.output();
    ASSERT_EQ(collector.stop(), 0) << collector.output();
}

}  // namespace

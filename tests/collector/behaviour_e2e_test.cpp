// The real collector with the shipped behavioural rules over generated ONTAP files: an encryption
// run and a canary touch mixed into office traffic, split over two files read in two cycles; and a
// database whose velmar_events lacks the NFS user columns.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "quorvelmar/text.h"
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorvelmar/clock.h"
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
using qv::test::count_of;
using qv::test::read_file;
using qv::test::wait_until;
using qv::test::CollectorProcess;
using qv::bench::TraceEvent;

constexpr const char* kBotPath = "/bot4242:TEST-TOKEN/sendMessage";
// The traces begin 30 minutes ago, on a whole second: a source without stored events starts with
// the last hour.
const Instant kStart{(qv::now_utc().micros / 1000000 - 1800) * 1000000};

Instant at(double seconds) { return Instant{kStart.micros + static_cast<std::int64_t>(seconds * 1e6)}; }

// Written beside the target and renamed over it, so the collector never reads half a file.
void write_trace(const fs::path& target, const std::vector<TraceEvent>& events) {
    fs::create_directories(target.parent_path());
    const fs::path tmp = target.string() + ".tmp";
    qv::bench::write_trace_file(tmp.string(), events);
    fs::rename(tmp, target);
}

class BehaviourE2e : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = qv::test::make_collector_home("qv-behaviour-e2e");
        bot_.set_response(kBotPath, qv::test::FakeResponse::json(R"({"ok": true, "result": {}})"));
    }
    void TearDown() override {
        qv::test::leave_collector_home(base_, HasFailure());
    }

    // The shipped configuration's behaviour section, with a canary, over one source; `change`
    // may alter the section.
    void write_config(const std::function<void(Json&)>& change = {}) const {
        const Json shipped = qv::parse_json(read_file(fs::path(QV_SOURCE_DIR) / "config" / "config.json"));
        Json behaviour = shipped.at("threat_detection").at("behaviour");
        behaviour["canary_files"] = Json::array({"/finance/.canary/*"});
        behaviour.erase("baseline");  // its own tests: here the fixed rules alone
        if (change) change(behaviour);
        const Json config{
            {"processing", {{"schedule_interval_seconds", 0.2}}},
            {"audit_sources", Json::array({Json{{"name", "svm1"}, {"enabled", true}, {"audit_file", audit_file().string()}}})},
            {"threat_detection", {{"enable_ransomware_detection", true}, {"behaviour", behaviour}}},
            {"database", db_.database_section()},
            {"alerting",
             {{"telegram",
               {{"enabled", true}, {"bot_token", "4242:TEST-TOKEN"}, {"chat_id", "42"}, {"api_base_url", bot_.url()}}}}}};
        fs::create_directories(base_ / "config");
        std::ofstream(base_ / "config" / "config.json") << qv::to_json_text_indented(config);
    }
    fs::path audit_file() const { return base_ / "audit" / "svm1.xml"; }

    long count(const std::string& sql) const { return std::stol(db_.scalar(sql).value_or("0")); }
    long stored() const { return count("SELECT count(*) FROM velmar_events"); }

    std::vector<std::string> ransomware_alerts() const {
        std::vector<std::string> out;
        for (const auto& r : bot_.requests_to(kBotPath)) {
            const std::string text = Json::parse(r.body).value("text", "");
            if (text.find("*RANSOMWARE — ") != std::string::npos || text.find("*CANARY FILE TOUCHED — ") != std::string::npos)
                out.push_back(text);
        }
        return out;
    }

    fs::path base_;
    qv::test::TestDatabase db_;
    qv::test::FakeHttpServer bot_;
};

TEST_F(BehaviourE2e, AttackOverTwoFilesRaisesEachFindingOnceAndAlertsOnce) {
    const auto office = qv::bench::office_users(kStart, 300, 200);
    const auto encryption = qv::bench::encryption_run(at(60.25), "mallory");
    const auto canary = qv::bench::canary_touch(at(200.25), "trent", "/finance/.canary/budget.xlsx");
    const auto all = qv::bench::merge_traces({office, encryption, canary});
    // The first file ends after the encryption run's 100th rename: the extension and rename storms
    // are found in the first cycle and its episode goes on in the second file without a second finding; mass
    // change and ransom note reach their thresholds in the second file, counting the first file's
    // events still in their windows.
    std::size_t cut = 0;
    for (std::size_t renames = 0; cut < all.size() && renames < 100; ++cut)
        if (all[cut].kind == TraceEvent::Kind::rename && all[cut].user == "mallory") ++renames;
    while (cut < all.size() && all[cut].time == all[cut - 1].time) ++cut;  // the watermark keeps only newer events
    const std::vector<TraceEvent> first(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cut));
    const std::vector<TraceEvent> second(all.begin() + static_cast<std::ptrdiff_t>(cut), all.end());

    write_config();
    write_trace(audit_file(), first);
    CollectorProcess collector(base_);
    ASSERT_TRUE(wait_until([&] { return stored() == static_cast<long>(first.size()); })) << collector.output();
    ASSERT_TRUE(wait_until([&] { return ransomware_alerts().size() == 2; }, 10s)) << collector.output();
    EXPECT_EQ(count("SELECT count(*) FROM threat_detections WHERE detection_rule = 'extension_storm'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM threat_detections WHERE detection_rule = 'rename_storm'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM threat_detections"), 2);
    write_trace(audit_file(), second);
    ASSERT_TRUE(wait_until([&] { return stored() == static_cast<long>(all.size()); })) << collector.output();
    ASSERT_TRUE(wait_until([&] { return ransomware_alerts().size() >= 5; }, 10s)) << collector.output();
    std::this_thread::sleep_for(1s);  // a few more cycles: nothing more may come
    ASSERT_EQ(collector.stop(), 0) << collector.output();

    const auto rows = db_.query(
        "SELECT detection_rule, threat_type, severity, confidence_score::text, detection_reason, "
        "array_to_string(affected_users, ','), attack_vector, source_system, "
        "raw_detection_data->>'count', cardinality(affected_files) FROM threat_detections ORDER BY id");
    ASSERT_EQ(rows.size(), 5u) << collector.output();
    using Row = std::vector<std::optional<std::string>>;
    const std::vector<Row> expected = {
        {"extension_storm", "ransomware", "critical", "0.9", "25 renames to .zzqx by CORP\\mallory in 120 s",
         "CORP\\mallory", "behaviour", "svm1", "25", "20"},
        {"rename_storm", "ransomware", "high", "0.9", "50 renames to 1 new extension by CORP\\mallory in 60 s",
         "CORP\\mallory", "behaviour", "svm1", "50", "20"},
        {"mass_change", "ransomware", "high", "0.9", "300 file changes by CORP\\mallory in 60 s", "CORP\\mallory",
         "behaviour", "svm1", "300", "20"},
        {"ransom_note", "ransomware", "high", "0.9", "README_RESTORE.txt written in 10 folders by CORP\\mallory in 300 s",
         "CORP\\mallory", "behaviour", "svm1", "10", "10"},
        {"canary_files", "canary", "critical", "1", "Canary file touched: /finance/.canary/budget.xlsx",
         "CORP\\trent", "behaviour", "svm1", std::nullopt, "1"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(rows[i], expected[i]) << "row " << i;
    // Each finding points at the stored event that raised it.
    EXPECT_EQ(count("SELECT count(*) FROM threat_detections t JOIN velmar_events e ON e.id = t.audit_event_id "
                    "WHERE e.action_type IN ('file_rename', 'file_access')"),
              5);

    // One alert per finding, its reason on the template's reason line.
    const auto alerts = ransomware_alerts();
    ASSERT_EQ(alerts.size(), 5u);
    for (std::size_t i = 0; i < alerts.size(); ++i) {
        EXPECT_EQ(count_of(alerts[i], *expected[i][4]), 1u) << alerts[i];
        EXPECT_NE(alerts[i].find("👤 Actor: `" + *expected[i][5] + "`"), std::string::npos) << alerts[i];
        EXPECT_NE(alerts[i].find(" — " + qv::to_upper_ascii(*expected[i][2]) + "*"), std::string::npos) << alerts[i];
        EXPECT_NE(alerts[i].find("🖥️ SVM: `"), std::string::npos) << alerts[i];
    }

    const std::string out = collector.output();
    EXPECT_EQ(count_of(out, "🧭 Behavioural rules: mass_change, extension_storm, rename_storm, ransom_note, mass_delete, "
                            "access_denied_storm, canary_files (1 pattern)"),
              1u);
    // The NFS users of the office traffic are stored with their ids.
    EXPECT_GT(count("SELECT count(*) FROM velmar_events WHERE unix_uid = 2004 AND unix_gid = 2004 AND username IS NULL"), 0);
    EXPECT_EQ(count_of(out, "unix_uid/unix_gid"), 0u);
}

TEST_F(BehaviourE2e, SettingOfTheWrongTypeStopsTheStartNamingIt) {
    write_config([](Json& b) { b["mass_change"]["count"] = "300"; });
    write_trace(audit_file(), qv::bench::office_users(kStart, 10, 2));
    CollectorProcess collector(base_);
    ASSERT_EQ(collector.wait_exit(20s), 1) << collector.output();
    EXPECT_EQ(count_of(collector.output(), "❌ Initialization failed: threat_detection.behaviour.mass_change.count: not a "
                                           "whole number from 1 to 1000000000 (got \"300\")"),
              1u)
        << collector.output();
    EXPECT_EQ(stored(), 0);
}

// A table without the NFS user columns, or without one of them: the events are stored over two
// cycles, the ids only where their column exists, with one WARNING at start.
class UnixIdColumnsE2e : public BehaviourE2e, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnixIdColumnsE2e, MissingColumnsKeepTheCollectorWorkingWithOneWarning) {
    const std::string drop = GetParam();
    db_.query("ALTER TABLE velmar_events " + drop);
    const bool uid_kept = drop.find("unix_uid") == std::string::npos;
    const auto trace = qv::bench::office_users(kStart, 120, 20);
    const std::size_t half = trace.size() / 2;
    write_config();
    write_trace(audit_file(), std::vector<TraceEvent>(trace.begin(), trace.begin() + static_cast<std::ptrdiff_t>(half)));
    CollectorProcess collector(base_);
    ASSERT_TRUE(wait_until([&] { return stored() == static_cast<long>(half); })) << collector.output();
    write_trace(audit_file(), std::vector<TraceEvent>(trace.begin() + static_cast<std::ptrdiff_t>(half), trace.end()));
    ASSERT_TRUE(wait_until([&] { return stored() == static_cast<long>(trace.size()); })) << collector.output();
    ASSERT_EQ(collector.stop(), 0) << collector.output();

    const std::string warning =
        uid_kept ? "⚠️ velmar_events has no unix_gid column: NFS group ids are not stored. Add it with ALTER TABLE "
                   "velmar_events ADD COLUMN IF NOT EXISTS unix_gid integer"
                 : "⚠️ velmar_events has no unix_uid/unix_gid columns: NFS user ids are not stored. Add them with "
                   "ALTER TABLE velmar_events ADD COLUMN IF NOT EXISTS unix_uid integer, ADD COLUMN IF NOT EXISTS "
                   "unix_gid integer";
    const std::string out = collector.output();
    EXPECT_EQ(count_of(out, warning), 1u) << out;
    EXPECT_EQ(count_of(read_file(base_ / "logs" / "quorvelmar.log"), warning), 1u);
    EXPECT_EQ(count_of(out, "Failed to insert"), 0u);
    if (uid_kept) {
        EXPECT_GT(count("SELECT count(unix_uid) FROM velmar_events"), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, UnixIdColumnsE2e,
                         ::testing::Values("DROP COLUMN unix_uid, DROP COLUMN unix_gid", "DROP COLUMN unix_gid"));

}  // namespace

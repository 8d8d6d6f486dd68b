// The automatic response through the real collector, a real PostgreSQL and the fake ONTAP REST
// server: a mass rename gives one snapshot of the attacked volume, one block of the actor and one
// alert naming both; the block is undone on schedule, also when the collector restarted between
// block and undo; a dry run records `planned` and calls nothing; without a response section the
// collector runs on a database that lacks the response tables.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorvelmar/clock.h"
#include "quorvelmar/json.h"
#include "support/behaviour_traces.h"
#include "support/collector_process.h"
#include "support/fake_http_server.h"
#include "support/fake_ontap_rest.h"
#include "support/files.h"
#include "support/test_database.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::Instant;
using qv::Json;
using qv::test::CollectorProcess;
using qv::test::FakeOntapRest;
using qv::test::wait_until;

// The path repeats the bot token that write_config puts in the config. Change both together, or
// alerts() looks at a path that the collector does not call.
constexpr const char* kBotPath = "/bot4242:TEST-TOKEN/sendMessage";
// Half an hour ago, cut to a whole second by the integer division: 1700000000123456 µs becomes
// 1700000000 s, less 1800 is 1699998200 s, and the last factor turns that back into microseconds.
const Instant kStart{(qv::now_utc().micros / 1000000 - 1800) * 1000000};

// Each test gets its own home directory, database, bot and ONTAP server. SetUp prepares the audit
// trace and the password file; the test must call write_config before it starts a CollectorProcess
// on base_, because the config carries the addresses of the fakes.
class ResponseE2e : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = qv::test::make_collector_home("qv-response-e2e");
        bot_.set_response(kBotPath, qv::test::FakeResponse::json(R"({"ok": true, "result": {}})"));
        ontap_.add_volume("svm1", "vol1");
        // Nothing in the trace of SetUp should lead to vol2; it exists so that a snapshot of the
        // wrong volume would show.
        ontap_.add_volume("svm1", "vol2");
        // The newline is there on purpose: the password read from the file has to match without
        // it.
        qv::test::write_file(base_ / "ontap.pw", FakeOntapRest::password() + "\n");
        // 60 renames to one new extension by CORP\mallory in 30 s: one extension storm.
        qv::bench::write_trace_file((base_ / "svm1.xml").string(), qv::bench::encryption_run(kStart, "mallory", 60, 30, 1));
    }
    void TearDown() override {
        qv::test::leave_collector_home(base_, HasFailure());
    }

    void write_config(const Json& response) const {
        // The extension storm starts at 25 renames within 120 s, so the 60 renames in 30 s from
        // SetUp cross it well inside one window.
        Json config{
            {"processing", {{"schedule_interval_seconds", 0.2}}},
            {"audit_sources", Json::array({Json{{"name", "svm1"}, {"enabled", true}, {"audit_file", (base_ / "svm1.xml").string()}}})},
            {"threat_detection",
             {{"enable_ransomware_detection", true}, {"behaviour", {{"extension_storm", {{"count", 25}, {"window_seconds", 120}}}}}}},
            {"database", db_.database_section()},
            {"alerting",
             {{"telegram",
               {{"enabled", true}, {"bot_token", "4242:TEST-TOKEN"}, {"chat_id", "42"}, {"api_base_url", bot_.url()}}}}}};
        // A null response leaves the key out of the file altogether, so the collector sees a
        // config without the section and not one with a null in it.
        if (!response.is_null()) config["response"] = response;
        qv::test::write_file(base_ / "config" / "config.json", qv::to_json_text_indented(config));
    }
    // One cluster and one policy with both actions. block_minutes is a double so that a test can
    // ask for a block of seconds: 0.25 is 15 s.
    Json response(bool dry_run, double block_minutes) const {
        return {{"clusters", {{{"name", "c1"},
                               {"address", ontap_.address()},
                               {"user", FakeOntapRest::kUser},
                               {"password_file", (base_ / "ontap.pw").string()},
                               {"ca_file", FakeOntapRest::ca_file()},
                               {"timeout_seconds", 5}}}},
                {"policies", {{{"rules", {"extension_storm"}}, {"actions", {"snapshot", "block_user"}}, {"block_minutes", block_minutes}}}},
                {"dry_run", dry_run},
                {"poll_seconds", 0.2}};
    }

    // A query without a value counts as 0, so the wait loops can go on polling instead of failing
    // in stol.
    long count(const std::string& sql) const { return std::stol(db_.scalar(sql).value_or("0")); }
    // The four backslashes in the literal are two in the string: the mapping's pattern is a
    // regular expression, in which CORP\mallory needs its backslash escaped. The replacement of
    // one space is what makes the mapping a denial.
    bool blocked() const {
        for (const auto& m : ontap_.name_mappings("svm1"))
            if (m.replacement == " " && m.pattern == "CORP\\\\mallory") return true;
        return false;
    }
    std::vector<std::string> alerts() const {
        std::vector<std::string> out;
        // A request without a text gives an empty string, so it stays visible in the list and
        // matches none of the searches.
        for (const auto& r : bot_.requests_to(kBotPath)) out.push_back(Json::parse(r.body).value("text", ""));
        return out;
    }

    fs::path base_;
    qv::test::TestDatabase db_;
    qv::test::FakeHttpServer bot_;
    FakeOntapRest ontap_;
};

TEST_F(ResponseE2e, MassRenameGivesOneSnapshotOneBlockOneAlertAndTheUndoSurvivesARestart) {
    write_config(response(false, 0.25));  // undone 15 s after the block
    {
        // The inner scope ends the first collector before the second one starts on the same home
        // and database.
        CollectorProcess collector(base_);
        // Two rows are done once both the snapshot and the block went through. Waiting for the
        // rows, and not for a fixed time, leaves most of the 15 s for stopping the collector
        // before the undo is due.
        ASSERT_TRUE(wait_until([&] { return count("SELECT count(*) FROM velmar_response_actions WHERE state = 'done'") == 2; }, 30s))
            << collector.output();
        ASSERT_TRUE(blocked());
        ASSERT_EQ(collector.stop(), 0) << collector.output();
    }
    // One snapshot, of the attacked volume, named for the rule; one block.
    const auto snapshots = ontap_.snapshots("vol1");
    // An ASSERT, because the next line indexes the first element.
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0].rfind("quorvelmar_extension_storm_", 0), 0u) << snapshots[0];
    EXPECT_TRUE(ontap_.snapshots("vol2").empty());
    EXPECT_EQ(count("SELECT count(*) FROM velmar_response_actions"), 2);
    // Two backslashes in the literal are one in the SQL, so the target is stored as the plain
    // actor name, unlike the escaped pattern that blocked() looks for.
    EXPECT_EQ(count("SELECT count(*) FROM velmar_response_actions WHERE action = 'block_user' AND target = 'CORP\\mallory'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM threat_detections WHERE detection_rule = 'extension_storm'"), 1);

    // The bot may receive other messages too, so the count of one is taken over those that mention
    // the snapshot.
    std::vector<std::string> storm_alerts;
    for (const std::string& a : alerts())
        if (a.find("Snapshot quorvelmar_extension_storm_") != std::string::npos) storm_alerts.push_back(a);
    ASSERT_EQ(storm_alerts.size(), 1u);
    EXPECT_NE(storm_alerts[0].find("of vol1 requested"), std::string::npos) << storm_alerts[0];
    EXPECT_NE(storm_alerts[0].find("mallory blocked for"), std::string::npos) << storm_alerts[0];

    // Stopped before the undo was due; the restarted collector undoes it from the table.
    EXPECT_EQ(count("SELECT count(*) FROM velmar_response_actions WHERE state = 'undone'"), 0);
    CollectorProcess again(base_);
    // The 40 s cover the start of the collector and what is left of the 15 s block.
    ASSERT_TRUE(wait_until([&] { return count("SELECT count(*) FROM velmar_response_actions WHERE state = 'undone'") == 1; }, 40s))
        << again.output();
    EXPECT_FALSE(blocked());
    ASSERT_EQ(again.stop(), 0) << again.output();
    EXPECT_EQ(ontap_.snapshots("vol1").size(), 1u);  // the events were stored: nothing found twice
}

TEST_F(ResponseE2e, DryRunRecordsPlannedAndCallsNothing) {
    write_config(response(true, 60));
    CollectorProcess collector(base_);
    ASSERT_TRUE(wait_until([&] { return count("SELECT count(*) FROM velmar_response_actions WHERE state = 'planned'") == 2; }, 30s))
        << collector.output();
    ASSERT_TRUE(collector.wait_for("🧪 Response dry run", 10s, 2)) << collector.output();
    ASSERT_EQ(collector.stop(), 0) << collector.output();
    // Checked after the collector has stopped, so a late request would be counted as well. Not
    // even a lookup may reach ONTAP in a dry run.
    EXPECT_TRUE(ontap_.requests().empty());
    EXPECT_EQ(count("SELECT count(*) FROM velmar_response_actions WHERE state <> 'planned'"), 0);
}

TEST_F(ResponseE2e, NeverBlockKeepsTheActorButTheSnapshotIsTaken) {
    Json r = response(false, 60);
    // The string is corp\MALL*, in another case than the actor CORP\mallory, so the match has to
    // ignore case and honour the wildcard.
    r["never_block"] = Json::array({"corp\\MALL*"});
    write_config(r);
    CollectorProcess collector(base_);
    ASSERT_TRUE(wait_until([&] { return count("SELECT count(*) FROM velmar_response_actions WHERE state = 'done'") == 1; }, 30s))
        << collector.output();
    ASSERT_TRUE(collector.wait_for("not blocked: protected", 10s)) << collector.output();
    ASSERT_EQ(collector.stop(), 0) << collector.output();
    EXPECT_EQ(count("SELECT count(*) FROM velmar_response_actions WHERE action = 'snapshot'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM velmar_response_actions WHERE action <> 'snapshot'"), 0);
    EXPECT_FALSE(blocked());
    // blocked() sees just the mappings that exist now. The request count also rules out a block
    // that was made and then taken back.
    EXPECT_EQ(ontap_.count("POST", "/api/name-services"), 0u);
}

TEST_F(ResponseE2e, AStormOfFindingsStaysWithinTheHourlyCap) {
    std::vector<std::vector<qv::bench::TraceEvent>> runs;
    // 30 actors, each with 30 renames in 20 s and starting one second apart. Every actor crosses
    // the threshold of 25 alone, so 30 separate findings come out.
    for (int i = 0; i < 30; ++i)
        runs.push_back(qv::bench::encryption_run(Instant{kStart.micros + i * 1'000'000LL}, "user" + std::to_string(i), 30, 20, 1));
    // Replaces the trace that SetUp wrote, so mallory does not appear in this test.
    qv::bench::write_trace_file((base_ / "svm1.xml").string(), qv::bench::merge_traces(runs));
    Json r = response(false, 60);
    // 30 findings with two actions each ask for up to 60 actions; the cap lets 5 through.
    r["max_actions_per_hour"] = 5;
    write_config(r);
    CollectorProcess collector(base_);
    ASSERT_TRUE(wait_until([&] { return count("SELECT count(*) FROM threat_detections") == 30; }, 30s)) << collector.output();
    ASSERT_TRUE(wait_until([&] { return count("SELECT count(*) FROM velmar_response_actions WHERE state = 'done'") == 5; }, 30s))
        << collector.output();
    ASSERT_EQ(collector.stop(), 0) << collector.output();
    // Actions beyond the cap leave no row behind, in any state.
    EXPECT_EQ(count("SELECT count(*) FROM velmar_response_actions"), 5);
    // First and last position are equal when the text occurs once, but also when it is absent,
    // since both are then npos. The check after this one rules out the second case.
    EXPECT_EQ(collector.output().find("actions in the last hour"), collector.output().rfind("actions in the last hour"))
        << "the cap's WARNING more than once";
    EXPECT_NE(collector.output().find("actions in the last hour"), std::string::npos);
}

TEST_F(ResponseE2e, WithoutAResponseSectionTheTablesAreNotNeeded) {
    // With the tables gone, any query of the response code against them would fail, so a normal
    // run shows that none is made.
    db_.query("DROP TABLE velmar_response_actions; DROP TABLE velmar_response_dismissals");
    write_config(nullptr);
    CollectorProcess collector(base_);
    ASSERT_TRUE(wait_until([&] { return count("SELECT count(*) FROM threat_detections") == 1; }, 30s)) << collector.output();
    ASSERT_EQ(collector.stop(), 0) << collector.output();
    EXPECT_EQ(collector.output().find("Response"), std::string::npos) << collector.output();
    EXPECT_TRUE(ontap_.requests().empty());
}

}  // namespace

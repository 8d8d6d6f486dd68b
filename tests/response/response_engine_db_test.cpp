// The response engine against the fake ONTAP server and a real PostgreSQL: what it does for a
// finding, the undo on schedule (also across a restart), dry run, the hourly cap, dismissals,
// and failures that back off and end in `failed` with an alert.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "quorvelmar/database.h"
#include "quorvelmar/response/response_engine.h"
#include "support/fake_ontap_rest.h"
#include "support/files.h"
#include "support/test_database.h"

namespace {

using namespace std::chrono_literals;
using namespace qv::response;
using qv::Json;
using qv::test::FakeOntapRest;
using qv::test::wait_until;

// The engine works on its own in the background, so the tests publish findings and then poll the
// table. Each test holds the engine in a local pointer, which is destroyed before the members
// below; the alert callback and the database connections depend on that order.
class ResponseEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("QV_TEST_ONTAP_PW", FakeOntapRest::password().c_str(), 1);
        // The engine writes through db_ while the tests read the same database through tdb_, so
        // they see what was really committed.
        db_ = qv::create_database(qv::DatabaseSettings::parse(tdb_.config()));
        ontap_.add_volume("svm1", "vol1");
    }

    // The short times keep the tests quick: a retry after 0.2 s, a poll every 0.1 s and three
    // attempts before an action is given up. block_minutes of 0 means a block without a scheduled
    // undo.
    ResponseSettings settings(bool dry_run, double block_minutes = 60) const {
        Json s = {{"clusters", {{{"name", "c1"},
                                 {"address", ontap_.address()},
                                 {"user", FakeOntapRest::kUser},
                                 {"password_env", "QV_TEST_ONTAP_PW"},
                                 {"ca_file", FakeOntapRest::ca_file()},
                                 {"timeout_seconds", 3}}}},
                  {"policies", {{{"rules", {"extension_storm"}},
                                 {"actions", {"snapshot", "block_user", "close_sessions"}},
                                 {"block_minutes", block_minutes}}}},
                  {"never_block", {"CORP\\svc_*"}},
                  {"dry_run", dry_run},
                  {"max_actions_per_hour", 20},
                  {"retry_seconds", 0.2},
                  {"max_attempts", 3},
                  {"poll_seconds", 0.1}};
        // The section is present, so the optional holds a value; a setting that is refused throws
        // before the dereference.
        return *parse_response_settings(Json{{"response", s}});
    }

    // The callback joins message and detail into one string. It takes the lock because the engine
    // can report a failure while the test thread reads the list.
    std::unique_ptr<ResponseEngine> engine(const ResponseSettings& s) {
        return std::make_unique<ResponseEngine>(s, db_->connection_provider(), [this](const std::string& m, const std::string& d) {
            std::lock_guard lock(alerts_mutex_);
            alerts_.push_back(m + " | " + d);
        });
    }

    // The key holds nothing but rule and actor, so two findings for one actor count as the same
    // episode. A test that wants a new episode has to change the key or the actor.
    static qv::Finding storm(const std::string& actor, std::int64_t id = 41) {
        qv::Finding f;
        f.rule = "extension_storm";
        f.severity = qv::Severity::critical;
        f.type = "ransomware";
        f.source = "filer";
        f.svm = "svm1";
        f.volume = "vol1";
        f.actor = actor;
        f.finding_id = id;
        f.key = "extension_storm:" + actor;
        return f;
    }

    // The condition goes into the SQL as it is, so "true" counts every row of the table.
    long rows(const std::string& where) const {
        return std::stol(tdb_.scalar("SELECT count(*) FROM velmar_response_actions WHERE " + where).value_or("0"));
    }
    // Waits for exactly n rows. If a count can pass n between two polls, the wait may miss it and
    // run into the timeout.
    bool wait_rows(const std::string& where, long n, std::chrono::milliseconds timeout = 20s) const {
        return wait_until([&] { return rows(where) == n; }, timeout);
    }
    std::vector<std::string> alerts() {
        // Returns a copy, so the caller can look at the list after the lock is released.
        std::lock_guard lock(alerts_mutex_);
        return alerts_;
    }
    // Looks for a denial of any actor, which is enough because the tests that use it block a
    // single one.
    bool deny_mapping_present() const {
        for (const auto& m : ontap_.name_mappings("svm1"))
            if (m.replacement == " ") return true;
        return false;
    }

    qv::test::TestDatabase tdb_;
    std::unique_ptr<qv::QuorVelmarDB> db_;
    FakeOntapRest ontap_;
    std::mutex alerts_mutex_;
    std::vector<std::string> alerts_;
};

TEST_F(ResponseEngineTest, SnapshotBlockAndSessionsThenTheUndoOnSchedule) {
    ontap_.set_job_running_polls(2);
    ontap_.add_session("svm1", "CORP\\eve");
    auto e = engine(settings(false, 0.03));  // undone about two seconds after the block
    std::vector<qv::Finding> batch{storm("CORP\\eve")};
    e->publish(batch);
    // publish writes the descriptions into the finding before it returns, while the ONTAP calls
    // follow later. That is why the texts say "requested", and why the results below need a wait.
    ASSERT_EQ(batch[0].actions.size(), 3u);
    EXPECT_EQ(batch[0].actions[0].rfind("Snapshot quorvelmar_extension_storm_", 0), 0u) << batch[0].actions[0];
    EXPECT_NE(batch[0].actions[0].find(" of vol1 requested"), std::string::npos);
    EXPECT_NE(batch[0].actions[1].find("CORP\\eve blocked for"), std::string::npos) << batch[0].actions[1];

    ASSERT_TRUE(wait_rows("action = 'snapshot' AND state = 'done'", 1)) << tdb_.scalar("SELECT string_agg(state || ' ' || coalesce(error, ''), '; ') FROM velmar_response_actions").value_or("");
    ASSERT_EQ(ontap_.snapshots("vol1").size(), 1u);
    EXPECT_EQ(tdb_.scalar("SELECT finding_id FROM velmar_response_actions WHERE action = 'snapshot'"), "41");
    EXPECT_EQ(ontap_.sessions("svm1"), 0);
    ASSERT_TRUE(wait_rows("action = 'block_user' AND state = 'undone'", 1)) << tdb_.scalar("SELECT string_agg(state, ',') FROM velmar_response_actions").value_or("");
    EXPECT_FALSE(deny_mapping_present());
    // One DELETE in all: the undo ran once and was not repeated by later polls.
    EXPECT_EQ(ontap_.count("DELETE", "/api/name-services/name-mappings/svm-uuid-svm1/win_unix/"), 1u);

    // The same episode again: nothing more.
    std::vector<qv::Finding> again{storm("CORP\\eve")};
    e->publish(again);
    // An empty list is how publish shows that it took no action for an episode it already knows.
    EXPECT_TRUE(again[0].actions.empty());
    EXPECT_EQ(rows("true"), 3);
    EXPECT_TRUE(alerts().empty());
}

TEST_F(ResponseEngineTest, ARestartBetweenBlockAndUndoStillUndoes) {
    // A block of 12 s: long enough that a slow machine still stops the first engine before it is due.
    {
        auto e = engine(settings(false, 0.2));
        std::vector<qv::Finding> batch{storm("CORP\\eve")};
        e->publish(batch);
        ASSERT_TRUE(wait_rows("action = 'block_user' AND state = 'done'", 1));
        ASSERT_TRUE(deny_mapping_present());
    }  // stopped before the undo is due
    // Guards the rest of the test: stopping the engine must not undo the block itself, and the
    // undo must not have run already, or the second engine would have nothing to prove.
    EXPECT_EQ(rows("state = 'undone'"), 0);
    auto e = engine(settings(false, 0.2));
    // Longer than the default 20 s, because up to 12 s may pass before the undo is even due.
    ASSERT_TRUE(wait_rows("action = 'block_user' AND state = 'undone'", 1, 60s));
    EXPECT_FALSE(deny_mapping_present());
    // The new engine remembers the episode from the table.
    std::vector<qv::Finding> again{storm("CORP\\eve")};
    e->publish(again);
    EXPECT_TRUE(again[0].actions.empty());
}

TEST_F(ResponseEngineTest, DryRunRecordsPlannedAndCallsNothing) {
    auto e = engine(settings(true));
    std::vector<qv::Finding> batch{storm("CORP\\eve")};
    e->publish(batch);
    EXPECT_NE(batch[0].actions[0].find("planned (dry run)"), std::string::npos);
    ASSERT_TRUE(wait_rows("state = 'planned'", 3));
    // Destroys the engine first, so no background work can send a request after the check.
    e.reset();
    EXPECT_TRUE(ontap_.requests().empty());
}

TEST_F(ResponseEngineTest, NeverBlockIsHonouredAndAStormStaysUnderTheCap) {
    // With no scheduled undo the deny mappings stay in place, which the sum further down relies
    // on.
    auto e = engine(settings(false, 0));
    std::vector<qv::Finding> batch{storm("CORP\\svc_backup")};
    e->publish(batch);
    // Three actions are configured, but a protected actor keeps his sessions too. One refusal text
    // stands for both the block and the closing of sessions.
    ASSERT_EQ(batch[0].actions.size(), 2u);  // the snapshot and the refusal
    EXPECT_NE(batch[0].actions[0].find("not blocked"), std::string::npos) << batch[0].actions[0];
    ASSERT_TRUE(wait_rows("action = 'snapshot' AND state = 'done'", 1));
    EXPECT_EQ(rows("action <> 'snapshot'"), 0);

    std::vector<qv::Finding> storm500;
    // 500 different actors give 500 different keys, so what holds them back is the cap and not the
    // memory of known episodes.
    for (int i = 0; i < 500; ++i) storm500.push_back(storm("CORP\\user" + std::to_string(i), 100 + i));
    e->publish(storm500);
    // The snapshot taken for svc_backup counts towards the 20, so the storm gets the remaining 19.
    ASSERT_TRUE(wait_until([&] { return rows("state IN ('done', 'failed')") == 20; }, 30s));
    EXPECT_EQ(rows("true"), 20);
    // Each finished block leaves one mapping and each snapshot one entry, while closing sessions
    // leaves neither. If 9 of the 20 rows are close_sessions, mappings and snapshots must add up
    // to 11.
    EXPECT_EQ(ontap_.name_mappings("svm1").size() + ontap_.snapshots("vol1").size(), 20u - static_cast<unsigned>(rows("action = 'close_sessions'")));
    EXPECT_NE(storm500.back().actions.back().find("actions per hour reached"), std::string::npos) << storm500.back().actions.back();
}

TEST_F(ResponseEngineTest, DismissUndoesTheFindingsActionsAndSuppressesTheRuleForTheActor) {
    // No undo is scheduled here, so the one seen below can come only from the request in the
    // store.
    auto e = engine(settings(false, 0));
    std::vector<qv::Finding> batch{storm("CORP\\eve", 77)};
    e->publish(batch);
    ASSERT_TRUE(wait_rows("action = 'block_user' AND state = 'done'", 1));
    // A second store on the same database, separate from the engine. The engine learns of the undo
    // and the dismissal through the tables alone.
    ResponseStore store(db_->connection_provider());
    // Of the three actions just the block can be taken back, hence one entry.
    EXPECT_EQ(store.request_undo_of_finding(77, {"extension_storm", "CORP\\eve"}).size(), 1u);
    store.dismiss(77, "extension_storm", "CORP\\eve", 7);
    ASSERT_TRUE(wait_rows("action = 'block_user' AND state = 'undone'", 1));
    EXPECT_FALSE(deny_mapping_present());
    // Within ten polls the engine has read the dismissal: a new episode of the rule does nothing.
    qv::Finding next = storm("corp\\EVE", 78);
    // A new key, so that silence about a known episode cannot be mistaken for the dismissal. The
    // actor's other spelling shows that the dismissal ignores case.
    next.key = "extension_storm:CORP\\eve:2";
    ASSERT_TRUE(wait_until([&] {
        std::vector<qv::Finding> b{next};
        // Every try needs a key of its own: a repeated one would leave the actions empty, and the
        // loop would wait for "dismissed" in vain.
        b[0].key += std::to_string(std::rand());
        e->publish(b);
        return !b[0].actions.empty() && b[0].actions[0].find("dismissed") != std::string::npos;
    }, 10s));
}

TEST_F(ResponseEngineTest, FailuresBackOffThenFailWithAnAlert) {
    // Two 503s, then the name mapping goes through: retried, done.
    ontap_.fail("POST", "/api/name-services/name-mappings", 503, 2);
    // Here the request is accepted and the job behind it fails, so the error has to come from the
    // job's result and not from an HTTP status.
    ontap_.set_jobs_fail(true);
    ontap_.set_job_running_polls(0);
    auto e = engine(settings(false, 0));
    std::vector<qv::Finding> batch{storm("CORP\\eve")};
    e->publish(batch);
    // attempts counts the failed tries: two 503s and then a success leave 2, one short of the
    // limit of 3.
    ASSERT_TRUE(wait_rows("action = 'block_user' AND state = 'done' AND attempts = 2", 1));
    ASSERT_TRUE(wait_rows("action = 'snapshot' AND state = 'failed'", 1));
    EXPECT_NE(tdb_.scalar("SELECT error FROM velmar_response_actions WHERE action = 'snapshot'").value_or("").find("no space"),
              std::string::npos);
    // The alert may come a moment after the row turns to failed, so it gets a wait of its own.
    ASSERT_TRUE(wait_until([&] { return !alerts().empty(); }, 5s));
    EXPECT_NE(alerts()[0].find("snapshot"), std::string::npos) << alerts()[0];

    // 401 is not retried; nothing anywhere holds the password.
    ontap_.fail("POST", "/api/name-services/name-mappings", 401, 5);
    std::vector<qv::Finding> other{storm("CORP\\bob")};
    e->publish(other);
    ASSERT_TRUE(wait_rows("target = 'CORP\\bob' AND state = 'failed' AND attempts = 1", 1));
    // error and undo_data can be NULL, and in SQL joining text with NULL gives NULL. Without
    // coalesce such a row would match nothing, and a password in its other columns would go
    // unnoticed.
    EXPECT_EQ(rows("request::text || coalesce(error, '') || coalesce(undo_data::text, '') LIKE '%" + FakeOntapRest::password() + "%'"), 0);
}

}  // namespace

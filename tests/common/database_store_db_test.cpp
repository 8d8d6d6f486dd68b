// The collector's store against the throwaway PostgreSQL: events and threat findings in one
// transaction with the findings linked to their events, a backlog under a short statement_timeout,
// and lock waits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "quorvelmar/database.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/source_file_registry.h"
#include "support/log_capture.h"
#include "support/test_database.h"

namespace qv {
namespace {

using ::testing::HasSubstr;

constexpr std::int64_t kBase = 1'709'280'000'000'000LL;  // 2024-03-01T08:00:00Z

// A record the size of a reader's (about 1 KB of COPY text).
Map event(const std::string& uid, std::int64_t micros, const std::string& user = "alice") {
    Map m;
    m.set("unique_id", uid);
    m.set("time_created", Instant{micros});
    m.set("event_id", 4663);
    m.set("source_system", "filer-a");
    m.set("username", user);
    m.set("object_name", "(vol1);/departments/finance/reports/2024/quarterly/" + uid + ".xlsx");
    m.set("file_path", "/departments/finance/reports/2024/quarterly/" + uid + ".xlsx");
    m.set("file_extension", "xlsx");
    m.set("result", "CLEAN");
    m.set("raw_event_data", R"({"event_id": "4663", "system_time": "2024-03-01T08:00:00.000000000Z", )"
                            R"("computer": "filer-a", "subject_user": "CORP\\alice", "subject_sid": )"
                            R"("S-1-5-21-3623811015-3361044348-30300820-1013", "object_server": "Security", )"
                            R"("object_type": "File", "handle_id": "00000000000412;00;00000040;0f3c6a01", )"
                            R"("access_list": "%%4416 %%4417 %%4418", "access_mask": "0x7", "process": "smb"})");
    return m;
}

Map threat(const std::string& rule, const Value& event_key) {
    Map t{{"threat_type", "ransomware"}, {"severity", "high"}, {"confidence_score", 0.9},
          {"detection_rule", rule},      {"source_system", "filer-a"}};
    if (!event_key.is_null()) t.set("event_unique_id", event_key);
    return t;
}

class StoreTest : public ::testing::Test {
protected:
    test::TestDatabase tdb;
    QuorVelmarDB db{qv::DatabaseSettings::parse(tdb.config())};
};

// audit_event_id is the id of the stored event with the finding's key: one of this batch, or one an
// earlier cycle stored (the batch then takes the conflict-rule path); null without a key or when
// no event has it.
TEST_F(StoreTest, FindingsAreLinkedToTheirStoredEvents) {
    ASSERT_EQ(db.TEST_execute_batch_insert("velmar_events", {event("earlier", kBase)}), 1);
    const std::string earlier_id = *tdb.scalar("SELECT id FROM velmar_events WHERE unique_id = 'earlier'");

    struct Case {
        const char* name;
        std::vector<Map> events;
    };
    for (const Case& c : {Case{"new events only (COPY)", {event("a", kBase + 1), event("b", kBase + 2)}},
                          Case{"with a stored key (staged)", {event("a", kBase + 1), event("earlier", kBase),
                                                              event("b", kBase + 2)}}}) {
        SCOPED_TRACE(c.name);
        tdb.query("DELETE FROM velmar_events WHERE unique_id <> 'earlier'");
        tdb.query("TRUNCATE threat_detections");
        const std::vector<Map> threats = {threat("on a", "a"), threat("on earlier", "earlier"), threat("on b", "b"),
                                          threat("no key", Value()), threat("not stored", "never-read")};
        EXPECT_EQ(db.store_batch(c.events, threats), 2);  // the rows inserted: "earlier" is not again

        auto linked = [&](const char* rule) {
            return tdb.scalar(std::string("SELECT e.unique_id FROM threat_detections t JOIN velmar_events e "
                                          "ON e.id = t.audit_event_id WHERE t.detection_rule = '") + rule + "'");
        };
        EXPECT_EQ(linked("on a"), "a");
        EXPECT_EQ(linked("on b"), "b");
        EXPECT_EQ(tdb.scalar("SELECT audit_event_id FROM threat_detections WHERE detection_rule = 'on earlier'"),
                  earlier_id);
        EXPECT_EQ(tdb.scalar("SELECT count(*) FROM threat_detections WHERE audit_event_id IS NULL"), "2");
        EXPECT_EQ(tdb.count("threat_detections"), 5);
        EXPECT_EQ(tdb.count("velmar_events"), 3);
    }
}

// A batch stored again (a part read again after a failure or a kill): no row twice, the findings
// without a key that its events had are not stored again (one of another rule is), and the
// matches whose rows were stored with their mark are told apart from one stored unmarked.
TEST_F(StoreTest, ABatchStoredAgainStoresNoFindingTwiceAndNamesItsKnownMatches) {
    auto marked = [](Map e) {
        e.set("ransomware_pattern", "*.locky");
        return e;
    };
    const std::vector<Map> first = {event("a", kBase), marked(event("b", kBase + 1)), event("c", kBase + 2)};
    const std::vector<Map> first_threats = {threat("name rule", "a"), threat("name rule", "b")};
    std::vector<std::int64_t> ids;
    std::vector<std::size_t> known;
    ASSERT_EQ(db.store_batch(first, first_threats, {}, &ids, &known), 3);
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_THAT(known, ::testing::IsEmpty());

    // Again, with a new event, "c" now marked and a finding of another rule on "a".
    const std::vector<Map> again = {event("a", kBase), marked(event("b", kBase + 1)), marked(event("c", kBase + 2)),
                                    marked(event("d", kBase + 3))};
    const std::vector<Map> again_threats = {threat("name rule", "a"), threat("name rule", "b"), threat("other rule", "a"),
                                            threat("name rule", "d")};
    ASSERT_EQ(db.store_batch(again, again_threats, {}, &ids, &known), 1);
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[0], 0);
    EXPECT_EQ(ids[1], 0);
    EXPECT_GT(ids[2], 0);
    EXPECT_GT(ids[3], 0);
    EXPECT_THAT(known, ::testing::ElementsAre(1u));  // "b"; "c" was stored unmarked, "d" is new
    EXPECT_EQ(tdb.count("threat_detections"), 4);
    EXPECT_EQ(tdb.scalar("SELECT count(DISTINCT (audit_event_id, detection_rule)) FROM threat_detections"), "4");
    EXPECT_EQ(tdb.count("velmar_events"), 4);
}

// A finding the database refuses undoes the events of its batch too: the next cycle reads them again.
TEST_F(StoreTest, AFailedFindingStoresNothing) {
    Map bad = threat("bad", "a");
    bad.set("confidence_score", "not a number");
    test::LogCapture log;
    EXPECT_THROW(db.store_batch({event("a", kBase), event("b", kBase + 1)}, {threat("good", "a"), bad}),
                 DatabaseError);
    EXPECT_EQ(tdb.count("velmar_events"), 0);
    EXPECT_EQ(tdb.count("threat_detections"), 0);
    const auto errors = log.messages("DB");
    ASSERT_FALSE(errors.empty());
    EXPECT_THAT(errors.back(), HasSubstr("Batch insert failed: "));
}

// A backlog larger than one statement could carry under a 1-second statement_timeout goes in,
// on either path: COPY in bounded statements, or through the staging table in bounded chunks.
TEST_F(StoreTest, ABacklogIsStoredUnderAOneSecondStatementTimeout) {
    tdb.query("ALTER DATABASE " + tdb.name() + " SET statement_timeout = '1s'");
    QuorVelmarDB limited(qv::DatabaseSettings::parse(tdb.config()));
    ASSERT_EQ(limited.execute_query("SHOW statement_timeout").front().get("statement_timeout"), Value("1s"));

    constexpr int kBacklog = 100'000;
    std::vector<Map> backlog;
    backlog.reserve(kBacklog);
    for (int i = 0; i < kBacklog; ++i) {
        std::string key = "k";
        key += std::to_string(i);
        backlog.push_back(event(key, kBase + i));
    }

    struct Case {
        const char* name;
        bool one_stored_before;  // a stored key sends the call through the staging table
    };
    for (const Case& c : {Case{"COPY", false}, Case{"staged", true}}) {
        SCOPED_TRACE(c.name);
        tdb.query("TRUNCATE velmar_events");
        if (c.one_stored_before) {
            ASSERT_EQ(limited.TEST_execute_batch_insert("velmar_events", {backlog[kBacklog / 2]}), 1);
        }
        test::LogCapture log;
        EXPECT_EQ(limited.store_batch(backlog, {threat("last", "k99999")}), kBacklog - (c.one_stored_before ? 1 : 0));
        EXPECT_EQ(tdb.count("velmar_events"), kBacklog);
        EXPECT_EQ(tdb.scalar("SELECT e.unique_id FROM threat_detections t JOIN velmar_events e ON e.id = t.audit_event_id"),
                  "k99999");
        tdb.query("TRUNCATE threat_detections");
    }
}

// A statement that waits on a lock for more than 10 s logs one WARNING naming the table and the
// wait, and goes on once the lock is released.
TEST_F(StoreTest, ALockWaitOverTenSecondsIsLoggedOnceAndWaitedOut) {
    ASSERT_EQ(db.TEST_execute_batch_insert("velmar_events", {event("stored", kBase)}), 1);
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Case> cases = {
        {"watermark", [&] { EXPECT_EQ(db.newest_event_time("filer-a"), Instant{kBase}); }},
        {"store", [&] { EXPECT_EQ(db.store_batch({event("later", kBase - 1)}, {threat("t", "later")}), 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuorVelmarDB holder(qv::DatabaseSettings::parse(tdb.config()));
        std::promise<void> locked;
        std::thread hold([&] {
            ConnectionLease lease = holder.get_connection();
            lease->execute("LOCK TABLE velmar_events IN ACCESS EXCLUSIVE MODE");
            locked.set_value();
            std::this_thread::sleep_for(std::chrono::seconds(12));
            lease->rollback();
        });
        locked.get_future().wait();
        test::LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        c.run();
        const auto waited = std::chrono::steady_clock::now() - start;
        hold.join();
        EXPECT_GE(waited, std::chrono::seconds(11));
        std::vector<std::string> warnings;
        for (const log::Record& r : log.records_of("DB"))
            if (r.level == log::WARNING) warnings.push_back(r.message);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_THAT(warnings[0], HasSubstr("lock on velmar_events"));
        EXPECT_THAT(warnings[0], HasSubstr("10s"));
        for (const log::Record& r : log.records_of("DB")) EXPECT_LT(r.level, log::ERROR) << r.message;
    }
    EXPECT_EQ(tdb.scalar("SELECT e.unique_id FROM threat_detections t JOIN velmar_events e ON e.id = t.audit_event_id"),
              "later");
}

// Two collectors storing one episode at the same moment (the race the source lock keeps away):
// both batches commit with their events, the finding is stored once, and only one store gets its
// id, so only one is counted and alerted.
TEST_F(StoreTest, TwoStoresOfOneEpisodeAtOnceStoreOneFinding) {
    auto keyed = [](const std::string& event_key) {
        Map t = threat("extension_storm", event_key);
        t.set("finding_key", "extension_storm|filer-a|mallory|2024-03-01T08:00:00Z");
        return t;
    };
    // Both stores wait at the finding's insert, behind a lock on threat_detections, so both are
    // in flight when it is released.
    QuorVelmarDB holder(qv::DatabaseSettings::parse(tdb.config()));
    ConnectionLease lease = holder.get_connection();
    lease->execute("LOCK TABLE threat_detections IN EXCLUSIVE MODE");
    QuorVelmarDB other(qv::DatabaseSettings::parse(tdb.config()));
    std::vector<std::int64_t> ids_a, ids_b;
    auto a = std::async(std::launch::async, [&] {
        return db.store_batch({event("a1", kBase), event("a2", kBase + 1)}, {keyed("a2")}, {}, &ids_a);
    });
    auto b = std::async(std::launch::async, [&] {
        return other.store_batch({event("b1", kBase + 2), event("b2", kBase + 3)}, {keyed("b2")}, {}, &ids_b);
    });
    const auto waiting = [&] {
        return tdb.scalar("SELECT count(*) FROM pg_locks WHERE relation = 'threat_detections'::regclass AND NOT granted");
    };
    for (int i = 0; i < 600 && waiting() != "2"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(waiting(), "2");
    lease->rollback();
    EXPECT_EQ(a.get(), 2);
    EXPECT_EQ(b.get(), 2);
    EXPECT_EQ(tdb.count("velmar_events"), 4);
    EXPECT_EQ(tdb.count("threat_detections"), 1);
    ASSERT_EQ(ids_a.size(), 1u);
    ASSERT_EQ(ids_b.size(), 1u);
    EXPECT_EQ((ids_a[0] > 0) + (ids_b[0] > 0), 1) << ids_a[0] << " " << ids_b[0];
    EXPECT_EQ(tdb.scalar("SELECT id FROM threat_detections"), std::to_string(std::max(ids_a[0], ids_b[0])));
}

}  // namespace
}  // namespace qv

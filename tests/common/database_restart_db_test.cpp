// The database manager while its server is stopped and after it comes back, on a cluster of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorvelmar/clock.h"
#include "dashboard_stats.h"
#include "quorvelmar/database.h"
#include "support/test_database.h"

namespace qv {
namespace {

using ::testing::HasSubstr;

// Stops the cluster for its lifetime; starts it again however the scope ends.
class ServerDown {
public:
    explicit ServerDown(const test::TestDatabase& db) : db_(db) { db_.stop_server(); }
    ~ServerDown() {
        try {
            db_.start_server();
        } catch (...) {
            // Nothing else can be done here; the following checks will fail loudly.
        }
    }
    ServerDown(const ServerDown&) = delete;
    ServerDown& operator=(const ServerDown&) = delete;

private:
    const test::TestDatabase& db_;
};

Map event(const std::string& uid, std::int64_t micros) {
    return Map{{"unique_id", uid}, {"time_created", Instant{micros}}, {"source_system", "filer-a"}};
}

TEST(DatabaseServerRestart, DownIsReportedAndThePoolRecovers) {
    test::TestDatabase tdb(test::Cluster::own);
    QuorVelmarDB db(qv::DatabaseSettings::parse(tdb.config()));
    ASSERT_EQ(db.TEST_execute_batch_insert("velmar_events", {event("a", 1'000'000)}), 1);
    {
        std::vector<ConnectionLease> warm;  // several pooled connections, all lost with the server
        for (int i = 0; i < 4; ++i) warm.push_back(db.get_connection());
    }
    ScopedClock clock(std::make_shared<ManualClock>(Instant{7'200'000'000LL}));
    {
        ServerDown down(tdb);
        Map h = db.health_check();
        EXPECT_EQ(h.get("status"), Value("unhealthy"));
        ASSERT_TRUE(h.get("error").is_text());
        EXPECT_FALSE(h.get("error").as_text().empty());
        EXPECT_NO_THROW(db.insert_system_log("ERROR", "Core", "while down"));
        EXPECT_THROW(db.newest_event_time("filer-a"), DatabaseError);
        EXPECT_TRUE(tools::dashboard_stats(db).empty());
        EXPECT_THROW(db.execute_query("SELECT 1"), DatabaseError);
        EXPECT_THROW(db.TEST_execute_batch_insert("velmar_events", {event("b", 2'000'000)}), DatabaseError);
    }
    // Every connection the pool held died with the server; each is replaced when next lent.
    Map h = db.health_check();
    EXPECT_EQ(h.get("status"), Value("healthy")) << to_display_string(h.get("error"));
    std::vector<ConnectionLease> leases;
    for (int i = 0; i < 5; ++i) {
        leases.push_back(db.get_connection());
        EXPECT_EQ(leases.back()->query("SELECT 1 AS one")[0].get("one"), Value(1));
    }
    leases.clear();
    EXPECT_EQ(db.TEST_execute_batch_insert("velmar_events", {event("c", 3'000'000)}), 1);
    EXPECT_EQ(db.newest_event_time("filer-a"), Instant{3'000'000});
    EXPECT_EQ(tdb.count("velmar_events"), 2);
}

}  // namespace
}  // namespace qv

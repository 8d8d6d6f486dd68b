// The pattern catalogue against the real velmar_extensions table: manual changes, reads, the
// feed merge as one transaction, the advisory lock that serialises changes between processes,
// and failures, which it throws.

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvelmar/clock.h"
#include "quorvelmar/database.h"
#include "quorvelmar/pattern_catalogue.h"
#include "quorvelmar/time_format.h"
#include "support/test_database.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr std::int64_t kStart = 1'767'323'045'000'000LL;  // 2026-01-02T03:04:05Z

class CatalogueDb : public ::testing::Test {
protected:
    explicit CatalogueDb(test::Cluster cluster = test::Cluster::shared) : db(cluster) {}

    // extension|source|description, in insertion order.
    Strings rows() const {
        Strings out;
        for (const auto& r : db.query("SELECT extension, source, description FROM velmar_extensions ORDER BY id"))
            out.push_back(r[0].value_or("NULL") + "|" + r[1].value_or("NULL") + "|" + r[2].value_or("NULL"));
        return out;
    }
    long count(const std::string& where) const {
        return std::stol(*db.scalar("SELECT COUNT(*) FROM velmar_extensions WHERE " + where));
    }

    test::TestDatabase db;
    QuorVelmarDB manager{qv::DatabaseSettings::parse(db.config())};
    PatternCatalogue catalogue{manager.connection_provider()};
};

TEST_F(CatalogueDb, ManualAddTestsBothSources) {
    ScopedClock fixed(std::make_shared<ManualClock>(Instant{kStart}));
    const std::string when = "Manually added " + format_local_minutes(now_local());
    struct Case {
        const char* argument;
        bool added;
    };
    const std::vector<Case> cases = {
        {"LOCK", true}, {".lock", false}, {" *.Lock ", false}, {"..lock", false}, {"file.lock", true}, {"*lock", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(catalogue.add(PatternCatalogue::manual_pattern(c.argument)), c.added) << c.argument;
    EXPECT_EQ(rows(), (Strings{"*.lock|manual|" + when, "*.file.lock|manual|" + when, "*.*lock|manual|" + when}));

    // A description is kept; an empty one is replaced.
    EXPECT_TRUE(catalogue.add("*.given", std::string("Seen at a customer")));
    EXPECT_TRUE(catalogue.add("*.blank", std::string("")));
    EXPECT_EQ(rows()[3], "*.given|manual|Seen at a customer");
    EXPECT_EQ(rows()[4], "*.blank|manual|" + when);

    // A pattern that exists only as a remote row is not added by hand.
    db.query("INSERT INTO velmar_extensions (extension, source) VALUES ('*.feed', 'remote')");
    EXPECT_FALSE(catalogue.add("*.feed"));
    EXPECT_EQ(count("extension = '*.feed'"), 1);
    EXPECT_EQ(catalogue.sources_of("*.feed"), Strings{"remote"});
    EXPECT_TRUE(catalogue.sources_of("*.absent").empty());
}

TEST_F(CatalogueDb, RemoveAndClear) {
    db.query("INSERT INTO velmar_extensions (extension, source) VALUES "
             "('*.lock', 'manual'), ('*.lock', 'remote'), ('*.locked', 'remote'), ('*.enc', 'remote')");
    EXPECT_EQ(catalogue.sources_of("*.lock"), (Strings{"manual", "remote"}));
    EXPECT_EQ(catalogue.remove("*.lock"), 2);  // every source
    EXPECT_EQ(count("extension = '*.lock'"), 0);
    EXPECT_EQ(count("TRUE"), 2);
    EXPECT_EQ(catalogue.remove("*.nothing"), 0);
    EXPECT_EQ(catalogue.clear(), 2);
    EXPECT_EQ(catalogue.clear(), 0);
    EXPECT_EQ(catalogue.count(), 0);
}

TEST_F(CatalogueDb, ListingSearchAndCounts) {
    db.query("INSERT INTO velmar_extensions (extension, source, description, created_at) VALUES "
             "('*.lock', 'manual', 'hand', '2026-01-02 03:04:05.5'),"
             "('*.LOCKED', 'remote', NULL, '2026-01-02 03:04:06'),"
             "('*.enc', 'remote', 'feed', '2026-01-02 03:04:07'),"
             "('*.x_y', 'imported', NULL, '2026-01-02 03:04:08')");

    std::vector<Map> all = catalogue.entries();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], (Map{{"extension", "*.lock"}, {"source", "manual"}, {"description", "hand"},
                           {"created_at", LocalTime{micros_from_civil({2026, 1, 2, 3, 4, 5, 500000})}}}));
    EXPECT_TRUE(all[1].get("description").is_null());

    auto extensions_of = [](const std::vector<Map>& entries) {
        Strings out;
        for (const auto& e : entries) out.push_back(e.get("extension").as_text());
        return out;
    };
    std::vector<Map> found = catalogue.search("  LOCK ");
    EXPECT_EQ(extensions_of(found), (Strings{"*.lock", "*.LOCKED"}));
    EXPECT_EQ(found[0].get("created_at"), Value("2026-01-02T03:04:05.500000"));
    EXPECT_EQ(found[1].get("created_at"), Value("2026-01-02T03:04:06"));
    EXPECT_EQ(catalogue.search("").size(), 4u);
    EXPECT_EQ(extensions_of(catalogue.search("l_ck")), (Strings{"*.lock", "*.LOCKED"}));  // "_" is a wildcard
    EXPECT_EQ(extensions_of(catalogue.search("x\\_")), Strings{"*.x_y"});                // "\" escapes it
    EXPECT_TRUE(catalogue.search("zzz").empty());

    EXPECT_EQ(catalogue.count("remote"), 2);
    EXPECT_EQ(catalogue.count("manual"), 1);
    EXPECT_EQ(catalogue.count(), 4);
    Map by_source = catalogue.count_by_source();
    EXPECT_EQ(by_source.size(), 3u);
    EXPECT_EQ(by_source.get("remote"), Value(2));
    EXPECT_EQ(by_source.get("manual"), Value(1));
    EXPECT_EQ(by_source.get("imported"), Value(1));
    EXPECT_EQ(catalogue.newest_by_source().get("remote"), Value(LocalTime{micros_from_civil({2026, 1, 2, 3, 4, 7, 0})}));

    std::optional<Map> latest = catalogue.latest();
    ASSERT_TRUE(latest);
    EXPECT_EQ(*latest, (Map{{"extension", "*.x_y"}, {"source", "imported"}, {"created_at", "2026-01-02T03:04:08"}}));
    db.query("DELETE FROM velmar_extensions");
    EXPECT_FALSE(catalogue.latest());
}

TEST_F(CatalogueDb, MergeAddsWhatTheRemoteRowsLackAndReplacesInOneTransaction) {
    db.query("INSERT INTO velmar_extensions (extension, source) VALUES ('*.a', 'remote'), ('*.keep', 'manual')");
    int backups = 0;
    auto result = catalogue.merge_remote({"*.a", "*.b", "*.b", "*.keep"}, false, "Auto", [&](Connection&) { ++backups; });
    EXPECT_EQ(result.added, 3);  // repeats kept; a manual row does not stand in for a remote one
    EXPECT_EQ(result.removed, 0);
    EXPECT_EQ(backups, 1);
    result = catalogue.merge_remote({"*.a", "*.b"}, false, "Auto", [&](Connection&) { ++backups; });
    EXPECT_EQ(result.added, 0);
    EXPECT_EQ(backups, 1) << "no new rows: no backup";

    // An insert that fails takes the deletion of the remote rows back with it.
    db.query("CREATE FUNCTION refuse_boom() RETURNS trigger LANGUAGE plpgsql AS "
             "$$ BEGIN IF NEW.extension = '*.boom' THEN RAISE EXCEPTION 'boom refused'; END IF; RETURN NEW; END $$;"
             "CREATE TRIGGER refuse_boom BEFORE INSERT ON velmar_extensions FOR EACH ROW EXECUTE FUNCTION refuse_boom()");
    EXPECT_THROW(catalogue.merge_remote({"*.new", "*.boom"}, true, "Auto"), DatabaseError);
    EXPECT_EQ(count("source = 'remote'"), 4);
    // So does a backup that fails.
    EXPECT_THROW(catalogue.merge_remote({"*.new"}, true, "Auto", [](Connection&) { throw std::runtime_error("disk full"); }),
                 std::runtime_error);
    EXPECT_EQ(count("source = 'remote'"), 4);

    result = catalogue.merge_remote({"*.new"}, true, "Auto");
    EXPECT_EQ(result.removed, 4);
    EXPECT_EQ(result.added, 1);
    EXPECT_EQ(rows(), (Strings{"*.keep|manual|NULL", "*.new|remote|Auto"}));
}

// Another process holds the catalogue lock (here: a transaction of the test's own): every
// change waits for it, reads do not.
TEST_F(CatalogueDb, ChangesWaitForTheAdvisoryLockOfAnyProcess) {
    ConnectionLease holder = manager.get_connection();
    holder->query("SELECT pg_advisory_xact_lock($1::bigint)", {Value(PatternCatalogue::LOCK_KEY)});

    auto add = std::async(std::launch::async, [&] { return catalogue.add("*.manual"); });
    auto merge = std::async(std::launch::async, [&] { return catalogue.merge_remote({"*.lock", "*.enc"}, false, "Auto"); });
    auto read = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(200ms);  // after the others are queued
        return PatternCatalogue(manager.connection_provider()).count();
    });
    EXPECT_EQ(read.get(), 0) << "a read answers while the lock is held";
    EXPECT_EQ(add.wait_for(700ms), std::future_status::timeout);
    EXPECT_EQ(merge.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(count("TRUE"), 0);

    holder->rollback();
    EXPECT_TRUE(add.get());
    EXPECT_EQ(merge.get().added, 2);
    EXPECT_EQ(count("source = 'manual'"), 1);
    EXPECT_EQ(count("source = 'remote'"), 2);
}

// Two merges of the same feed at once (the core's cycle and `catalogue update`): serialised by
// the lock, the second finds the first's rows, and each reports what it inserted.
TEST_F(CatalogueDb, ConcurrentMergesInsertEachPatternOnce) {
    Strings feed;
    for (int i = 0; i < 500; ++i) feed.push_back("*.p" + std::to_string(i));
    ConnectionLease holder = manager.get_connection();
    holder->query("SELECT pg_advisory_xact_lock($1::bigint)", {Value(PatternCatalogue::LOCK_KEY)});
    auto merge = [&] { return PatternCatalogue(manager.connection_provider()).merge_remote(feed, false, "Auto").added; };
    auto first = std::async(std::launch::async, merge);
    auto second = std::async(std::launch::async, merge);
    std::this_thread::sleep_for(300ms);
    holder->rollback();
    const long a = first.get(), b = second.get();
    EXPECT_EQ(a + b, 500);
    EXPECT_TRUE(a == 0 || b == 0) << a << " and " << b;
    EXPECT_EQ(count("source = 'remote'"), 500);
}

class CatalogueDbOwnCluster : public CatalogueDb {
protected:
    CatalogueDbOwnCluster() : CatalogueDb(test::Cluster::own) {}
};

TEST_F(CatalogueDbOwnCluster, EveryOperationThrowsWhenTheDatabaseIsGone) {
    db.stop_server();
    struct Restart {
        const test::TestDatabase& db;
        ~Restart() { db.start_server(); }
    } restart{db};
    EXPECT_THROW(catalogue.count(), DatabaseError);
    EXPECT_THROW(catalogue.count("remote"), DatabaseError);
    EXPECT_THROW(catalogue.count_by_source(), DatabaseError);
    EXPECT_THROW(catalogue.newest_by_source(), DatabaseError);
    EXPECT_THROW(catalogue.entries(), DatabaseError);
    EXPECT_THROW(catalogue.search("lock"), DatabaseError);
    EXPECT_THROW(catalogue.latest(), DatabaseError);
    EXPECT_THROW(catalogue.sources_of("*.lock"), DatabaseError);
    EXPECT_THROW(catalogue.add("*.lock"), DatabaseError);
    EXPECT_THROW(catalogue.remove("*.lock"), DatabaseError);
    EXPECT_THROW(catalogue.clear(), DatabaseError);
    EXPECT_THROW(catalogue.merge_remote({"*.a"}, true, "Auto"), DatabaseError);
}

}  // namespace
}  // namespace qv

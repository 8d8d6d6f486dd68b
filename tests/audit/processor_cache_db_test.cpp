// The processor as the feed updater sees it: a pattern-cache target over the real catalogue.

#include <gtest/gtest.h>

#include "quorvelmar/audit/audit_processor.h"
#include "quorvelmar/database.h"
#include "support/test_database.h"

namespace qv::audit {
namespace {

// The reload goes through the PatternCacheTarget reference and the classification through the
// processor itself, so a match shows that both work on the same cache.
TEST(ProcessorAsCacheTarget, ReloadsTheCatalogueAndClassifiesWithIt) {
    test::TestDatabase tdb;
    QuorVelmarDB db(qv::DatabaseSettings::parse(tdb.config()));
    AuditEventProcessor processor(ProcessorSettings::parse(Json::object()));
    PatternCacheTarget& target = processor;
    EXPECT_EQ(target.ransomware_cache_size(), 0u);

    // The stored "*.WNCRY" must match a lower-case name and is reported below as "*.wncry", so the
    // pattern is lower-cased between the row and the event.
    tdb.query("INSERT INTO velmar_extensions (extension, source) VALUES ('*.locky', 'remote'), ('*.WNCRY', 'manual')");
    ASSERT_TRUE(target.reload_ransomware_cache(db.connection_provider()));
    EXPECT_EQ(target.ransomware_cache_size(), 2u);
    EXPECT_TRUE(processor.cache_last_updated().has_value());

    std::vector<Map> events{Map{{"object_name", "(vol1);/share/q3.xlsx.wncry"}, {"result", "CLEAN"}},
                            Map{{"object_name", "(vol1);/share/q3.xlsx"}, {"result", "CLEAN"}}};
    // The processor gets a plain pointer to the connection, so the lease has to outlive the call.
    ConnectionLease lease = db.get_connection();
    events = processor.process_events_with_ransomware_check(std::move(events), &*lease);
    EXPECT_EQ(events[0].get("result"), Value("RANSOMWARE"));
    EXPECT_EQ(events[0].get("ransomware_pattern"), Value("*.wncry"));
    EXPECT_EQ(events[1].get("result"), Value("CLEAN"));
    EXPECT_FALSE(events[1].contains("ransomware_pattern"));

    // Once the store is closed its provider cannot lend a connection, which the reload reports as
    // false instead of throwing.
    db.close();
    EXPECT_FALSE(target.reload_ransomware_cache(db.connection_provider()));
    EXPECT_EQ(target.ransomware_cache_size(), 2u);  // a failed reload keeps what was loaded
}

}  // namespace
}  // namespace qv::audit

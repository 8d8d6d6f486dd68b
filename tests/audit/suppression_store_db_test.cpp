// Suppressions as every collector of a database sees them: written once, honoured by all, until
// they expire or are removed; and the first start, recorded once.

#include <gtest/gtest.h>

#include "quorvelmar/audit/rules/suppression_store.h"
#include "quorvelmar/database.h"
#include "support/test_database.h"

namespace qv::audit {
namespace {

// Builds a finding by hand with a single affected user, which is what an "actor" suppression is
// compared with in this test.
ThreatRecord mass_change_of(const char* actor) {
    ThreatRecord f;
    f.push_back("detection_rule", "mass_change");
    f.push_back("affected_files", List{"/x"});
    f.push_back("affected_users", List{Value(actor)});
    f.push_back("raw_detection_data", Map{});
    return f;
}

// One store writes two suppressions and two others read them back and apply them, each over its
// own connection, so whatever they honour must have come through the database.
TEST(SuppressionStore, WrittenByOneHonouredByEveryCollector) {
    test::TestDatabase tdb;
    QuorVelmarDB writer(qv::DatabaseSettings::parse(tdb.config())), collector_a(qv::DatabaseSettings::parse(tdb.config())), collector_b(qv::DatabaseSettings::parse(tdb.config()));
    Suppression s;
    s.rule = "mass_change";
    s.scope = "actor";
    s.value = "CORP\\svc_backup";
    s.created_by = "alice";
    s.reason = "nightly backup";
    s.finding_id = 42;
    // Differs from the first suppression in its value and its expiry alone.
    Suppression expired = s;
    expired.value = "CORP\\old";
    // One microsecond after the epoch, long past for the database, though still ahead of the
    // Instant{0} passed to apply() below. The entry must therefore be left out by
    // active_suppressions, as apply() at that time would not see it as expired.
    expired.expires_at = Instant{1};
    std::int64_t id = 0;
    {
        ConnectionLease lease = writer.get_connection();
        id = add_suppression(*lease, s);
        add_suppression(*lease, expired);
        // Other connections cannot see the rows until the transaction is committed.
        lease->commit();
    }
    for (QuorVelmarDB* db : {&collector_a, &collector_b}) {
        ConnectionLease lease = db->get_connection();
        DetectionPolicy policy;
        policy.set_suppressions(active_suppressions(*lease));
        ASSERT_EQ(policy.suppressions().size(), 1u);
        const Suppression& got = policy.suppressions()[0];
        EXPECT_EQ(got.id, id);
        EXPECT_EQ(got.created_by, "alice");
        EXPECT_EQ(got.reason, "nightly backup");
        EXPECT_EQ(got.finding_id, 42);
        EXPECT_TRUE(got.created_at.has_value());
        std::vector<ThreatRecord> batch = {mass_change_of("CORP\\svc_backup"), mass_change_of("CORP\\old")};
        // The return value counts the findings dropped, and the batch itself is shortened in place
        // from two to one.
        EXPECT_EQ(policy.apply(batch, Instant{0}), 1u);
        ASSERT_EQ(batch.size(), 1u);
        EXPECT_EQ(batch[0].get("affected_users"), Value(List{"CORP\\old"}));  // its suppression expired
    }
    ConnectionLease lease = writer.get_connection();
    // The expired entry is still stored; it is merely not active.
    EXPECT_EQ(all_suppressions(*lease).size(), 2u);
    EXPECT_TRUE(remove_suppression(*lease, id));
    // A second removal finds no such row and says so with false.
    EXPECT_FALSE(remove_suppression(*lease, id));
    EXPECT_TRUE(active_suppressions(*lease).empty());

    // Committed before the other collector asks, so that its call finds the stored instant and
    // returns that one instead of recording its own.
    const Instant first = record_first_start(*lease);
    lease->commit();
    ConnectionLease other = collector_b.get_connection();
    EXPECT_EQ(record_first_start(*other).micros, first.micros);  // recorded once
}

}  // namespace
}  // namespace qv::audit

// The REST steps of the actions against the fake ONTAP server: the snapshot job to its end, the
// deny mapping at a free index (and past a 409), the export rule for a client, closing sessions,
// and undos that find their mapping or rule again after its index moved.

#include <gtest/gtest.h>

#include "quorvelmar/clock.h"
#include "quorvelmar/response/ontap_actions.h"
#include "support/fake_ontap_rest.h"

namespace {

using namespace qv::response;
using qv::test::FakeOntapRest;

class OntapActionsTest : public ::testing::Test {
protected:
    OntapActionsTest() : client_(cluster(), FakeOntapRest::password()), actions_(client_) {
        ontap_.add_volume("svm1", "vol1", 7);
    }
    ClusterSettings cluster() const {
        ClusterSettings c;
        c.name = "c1";
        c.address = ontap_.address();
        c.user = FakeOntapRest::kUser;
        c.ca_file = FakeOntapRest::ca_file();
        c.timeout_seconds = 5;
        return c;
    }

    FakeOntapRest ontap_;
    OntapClient client_;
    OntapActions actions_;
};

TEST_F(OntapActionsTest, SnapshotJobRunsToSuccessAndTheVolumeIsLookedUpOnce) {
    ontap_.set_job_running_polls(2);
    const OntapVolume& v = actions_.volume("svm1", "vol1");
    EXPECT_EQ(v.uuid, "vol-uuid-svm1-vol1");
    const std::string job = actions_.create_snapshot(v, "quorvelmar_x_20240101_000000", "why", qv::now_utc());
    ASSERT_FALSE(job.empty());
    EXPECT_EQ(actions_.job(job).state, JobState::running);
    EXPECT_EQ(actions_.job(job).state, JobState::running);
    EXPECT_EQ(actions_.job(job).state, JobState::success);
    EXPECT_TRUE(actions_.snapshot_exists(actions_.volume("svm1", "vol1"), "quorvelmar_x_20240101_000000"));
    EXPECT_EQ(ontap_.count("GET", "/api/storage/volumes"), 2u);  // one lookup, one snapshot listing
    EXPECT_EQ(actions_.job("job-none").state, JobState::gone);

    const auto posted = ontap_.requests();
    auto it = std::find_if(posted.begin(), posted.end(), [](const auto& r) { return r.method == "POST"; });
    ASSERT_NE(it, posted.end());
    const qv::Json body = qv::Json::parse(it->body);
    EXPECT_EQ(body["comment"], "why");
    EXPECT_TRUE(body.contains("expiry_time"));
}

TEST_F(OntapActionsTest, FailingJobAndUnknownVolume) {
    ontap_.set_jobs_fail(true);
    ontap_.set_job_running_polls(0);
    const std::string job = actions_.create_snapshot(actions_.volume("svm1", "vol1"), "s", "", qv::now_utc());
    const OntapJob j = actions_.job(job);
    EXPECT_EQ(j.state, JobState::failure);
    EXPECT_NE(j.message.find("no space"), std::string::npos);
    try {
        actions_.volume("svm1", "nope");
        FAIL();
    } catch (const OntapError& e) {
        EXPECT_EQ(e.status(), 404);
    }
}

TEST_F(OntapActionsTest, DenyMappingTakesAFreeIndexPastA409AndItsUndoFollowsAMove) {
    ontap_.add_name_mapping("svm1", 1, "CORP\\\\(.+)", "\\1");
    ontap_.add_name_mapping("svm1", 2, "CORP\\\\bob", "bob");
    // Someone takes index 3 between the listing and the POST.
    ontap_.fail("POST", "/api/name-services/name-mappings", 409);
    const qv::Json added = actions_.deny_smb_user("svm1", "CORP\\eve");
    EXPECT_EQ(added["kind"], "name_mapping");
    EXPECT_EQ(added["pattern"], "CORP\\\\eve");
    EXPECT_EQ(added["index"], 3);
    EXPECT_EQ(added["svm_uuid"], "svm-uuid-svm1");
    EXPECT_EQ(ontap_.count("POST", "/api/name-services/name-mappings"), 2u);
    // Asked again (a restart), it adopts the mapping instead of adding a second.
    EXPECT_EQ(actions_.deny_smb_user("svm1", "CORP\\eve")["index"], 3);
    EXPECT_EQ(ontap_.name_mappings("svm1").size(), 3u);

    // The operator renumbers: ours now sits at 5; the undo deletes exactly it.
    qv::test::FakeOntapRest& o = ontap_;
    o.add_name_mapping("svm1", 4, "CORP\\\\eve", "eve");  // same pattern, not a deny: kept
    qv::Json moved = added;
    moved["index"] = 9;
    EXPECT_EQ(actions_.undo(moved), "removed");
    const auto left = ontap_.name_mappings("svm1");
    ASSERT_EQ(left.size(), 3u);
    for (const auto& m : left) EXPECT_NE(m.replacement, " ");
    EXPECT_EQ(actions_.undo(added), "already gone");
}

TEST_F(OntapActionsTest, NfsClientRuleGoesFirstAndItsUndoFindsItAfterAShift) {
    ontap_.add_export_rule(7, 1, "0.0.0.0/0", "sys", "sys");
    const qv::Json added = actions_.deny_nfs_client(actions_.volume("svm1", "vol1"), "10.0.0.7");
    EXPECT_EQ(added["policy_id"], 7);
    auto rules = ontap_.export_rules(7);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].client, "10.0.0.7");
    EXPECT_EQ(rules[0].ro, "never");
    EXPECT_EQ(rules[1].client, "0.0.0.0/0");

    ontap_.add_export_rule(7, 1, "10.9.9.9", "sys", "sys");  // ours moves to 2
    EXPECT_EQ(actions_.undo(added), "removed");
    rules = ontap_.export_rules(7);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].client, "10.9.9.9");
    EXPECT_EQ(rules[1].client, "0.0.0.0/0");
}

TEST_F(OntapActionsTest, ClosesEverySessionOfTheUser) {
    ontap_.add_session("svm1", "CORP\\eve");
    ontap_.add_session("svm1", "CORP\\eve");
    ontap_.add_session("svm1", "CORP\\bob");
    EXPECT_EQ(actions_.close_sessions("svm1", "CORP\\eve"), 2);
    EXPECT_EQ(ontap_.sessions("svm1"), 1);
    EXPECT_EQ(actions_.close_sessions("svm1", "CORP\\eve"), 0);
}

TEST(NameMappingPattern, EscapesWhatARegularExpressionReads) {
    EXPECT_EQ(name_mapping_pattern("CORP\\eve"), "CORP\\\\eve");
    EXPECT_EQ(name_mapping_pattern("CORP\\j.doe$"), "CORP\\\\j\\.doe\\$");
}

}  // namespace

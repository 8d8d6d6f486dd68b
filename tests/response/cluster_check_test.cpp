// The response part of `collector --check` against the fake ONTAP server: the version, whether the
// role lets the user create snapshots, and failures reported as problems without the password.

#include <cstdlib>

#include <gtest/gtest.h>

#include "quorvelmar/response/cluster_check.h"
#include "support/fake_ontap_rest.h"

namespace {

using namespace qv::response;
using qv::test::FakeOntapRest;

// Also sets QV_TEST_CHECK_PW to the right password on each call, which undoes any earlier override
// in the process.
ClusterSettings cluster_of(const FakeOntapRest& ontap) {
    ::setenv("QV_TEST_CHECK_PW", FakeOntapRest::password().c_str(), 1);
    ClusterSettings c;
    c.name = "c1";
    c.address = ontap.address();
    c.user = FakeOntapRest::kUser;
    c.password_env = "QV_TEST_CHECK_PW";
    c.ca_file = FakeOntapRest::ca_file();
    c.timeout_seconds = 5;
    return c;
}

TEST(ClusterCheck, VersionAndTheSnapshotPrivilegeOfTheRole) {
    FakeOntapRest ontap;
    ClusterCheck c = check_cluster(cluster_of(ontap));
    EXPECT_EQ(c.problem, "");
    EXPECT_EQ(c.version, "NetApp Release 9.14.1");
    EXPECT_EQ(c.may_snapshot, true);

    // Read-only access to the snapshots path is not enough to create one, so the answer turns to
    // false.
    ontap.set_role("readers", {{"/api/storage/volumes", "readonly"}, {"/api/storage/volumes/*/snapshots", "readonly"}});
    c = check_cluster(cluster_of(ontap));
    EXPECT_EQ(c.may_snapshot, false);
    // The privilege can also be given as a command name instead of an API path, and must be
    // recognised in that form too.
    ontap.set_role("qv_cli", {{"volume snapshot create", "all"}});
    EXPECT_EQ(check_cluster(cluster_of(ontap)).may_snapshot, true);
    // Covers all three checks above, since the fake server has lived through them.
    EXPECT_TRUE(ontap.count("POST", "/") == 0 && ontap.count("DELETE", "/") == 0) << "the check changed something";
}

TEST(ClusterCheck, FailuresAreProblemsWithoutThePassword) {
    FakeOntapRest ontap;
    // Must come before the wrong password is set, because cluster_of would overwrite it with the
    // right one.
    ClusterSettings c = cluster_of(ontap);
    ::setenv("QV_TEST_CHECK_PW", "not-the-password", 1);
    c.password_env = "QV_TEST_CHECK_PW";
    ClusterCheck r = check_cluster(c);
    EXPECT_NE(r.problem.find("401"), std::string::npos) << r.problem;
    EXPECT_EQ(r.problem.find("not-the-password"), std::string::npos);

    // Restores the right password, leaving the other CA as the only thing wrong.
    c = cluster_of(ontap);
    c.ca_file = FakeOntapRest::other_ca_file();
    EXPECT_FALSE(check_cluster(c).problem.empty());
    c.password_env = "QV_TEST_CHECK_UNSET";
    ::unsetenv("QV_TEST_CHECK_UNSET");
    // The other CA is still set here, yet the problem must name password_env.
    EXPECT_NE(check_cluster(c).problem.find("password_env"), std::string::npos);
}

}  // namespace

// The `response` section: defaults, the key path of every refusal, the password from its file or
// variable, and the pure decisions of the policies (never_block, the own user, targets).

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "quorvelmar/response/response_plan.h"
#include "quorvelmar/response/response_settings.h"
#include "support/temp_dir.h"

namespace {

using namespace qv::response;
using qv::Json;

// The smallest section that is accepted. The tests below change single keys of it, so a refusal
// can be traced to the change.
Json minimal() {
    return Json::parse(R"({"response": {"clusters": [{"name": "c1", "address": "https://10.0.0.1", "user": "qv",
                           "password_env": "QV_PW"}]}})");
}

TEST(ResponseSettings, AbsentSectionMeansNoResponseAndDefaultsAreSafe) {
    // A missing section and a null one both give an empty optional instead of an error, so callers
    // have to test the result before they use it.
    EXPECT_FALSE(parse_response_settings(Json::object()));
    EXPECT_FALSE(parse_response_settings(Json::parse(R"({"response": null})")));
    const auto s = parse_response_settings(minimal());
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->dry_run);
    EXPECT_TRUE(s->clusters[0].verify_tls);
    EXPECT_EQ(s->max_actions_per_hour, 20);
    EXPECT_EQ(s->snapshot_keep_hours, 72);
    EXPECT_EQ(s->snapshot_min_interval_minutes, 30);
    EXPECT_EQ(s->dismiss_days, 7);
    EXPECT_TRUE(s->policies.empty());
    // Without a sources map the single cluster serves every source. The result points into
    // s->clusters, so it is valid only as long as s is.
    EXPECT_EQ(s->cluster_for("any source"), &s->clusters[0]);
}

TEST(ResponseSettings, RefusalsNameTheKey) {
    struct Case {
        const char* patch;  // merged into response
        const char* key;
    };
    const Case cases[] = {
        {R"({"clusters": []})", "response.clusters"},
        {R"({"clusters": [{"name": "c1", "address": "http://10.0.0.1", "user": "qv", "password_env": "X"}]})",
         "response.clusters[0].address"},
        {R"({"clusters": [{"name": "c1", "address": "https://10.0.0.1/api", "user": "qv", "password_env": "X"}]})",
         "response.clusters[0].address"},
        {R"({"clusters": [{"name": "c1", "address": "https://10.0.0.1", "user": "qv"}]})", "response.clusters[0]"},
        {R"({"clusters": [{"name": "c1", "address": "https://h", "user": "qv", "password_env": "X", "verify_tls": "no"}]})",
         "response.clusters[0].verify_tls"},
        {R"({"sources": {"filer": "c9"}})", "response.sources.filer"},
        {R"({"policies": [{"rules": ["x"]}]})", "response.policies[0].actions"},
        {R"({"policies": [{"actions": ["snapshot", "reboot"]}]})", "response.policies[0].actions[1]"},
        {R"({"policies": [{"actions": ["snapshot"], "min_severity": "urgent"}]})", "response.policies[0].min_severity"},
        {R"({"policies": [{"actions": ["block_user"], "block_minutes": -1}]})", "response.policies[0].block_minutes"},
        {R"({"max_actions_per_hour": 2.5})", "response.max_actions_per_hour"},
        {R"({"never_block": ["ok", 3]})", "response.never_block[1]"},
        {R"({"dry_run": "false"})", "response.dry_run"},
    };
    for (const Case& c : cases) {
        Json doc = minimal();
        // update replaces whole keys of the section. A patch with clusters drops the minimal
        // cluster; every other patch keeps it, so the patched key is the one thing left to refuse.
        doc["response"].update(Json::parse(c.patch));
        try {
            parse_response_settings(doc);
            ADD_FAILURE() << "accepted: " << c.patch;
        } catch (const ResponseSettingsError& e) {
            // The message must begin with the key and a colon. The colon keeps a longer path from
            // passing for a shorter one: "response.clusters[0].address:" does not match the case
            // that expects "response.clusters[0]".
            EXPECT_EQ(std::string(e.what()).rfind(std::string(c.key) + ":", 0), 0u) << e.what();
        }
    }
}

TEST(ResponseSettings, PasswordFromFileOrVariableAndNeverInTheError) {
    qv::test::TempDir tmp;
    ClusterSettings c;
    c.name = "c1";
    c.password_file = (tmp.path() / "pw").string();
    // The path is set but the file does not exist yet, which must be an error and not an empty
    // password.
    EXPECT_THROW(read_cluster_password(c), ResponseSettingsError);
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // next line reads it. The trailing newline does not belong to the password.
    std::ofstream(tmp.path() / "pw") << "hunter2\n";
    EXPECT_EQ(read_cluster_password(c), "hunter2");
    // Cleared so that the variable is the only source left; otherwise the file could still answer.
    c.password_file.clear();
    c.password_env = "QV_TEST_RESPONSE_PW";
    ::unsetenv("QV_TEST_RESPONSE_PW");
    // The variable was removed just before, so a value inherited from the shell cannot hide the
    // refusal.
    EXPECT_THROW(read_cluster_password(c), ResponseSettingsError);
    ::setenv("QV_TEST_RESPONSE_PW", "hunter3", 1);
    EXPECT_EQ(read_cluster_password(c), "hunter3");
}

// Two policies that differ in what they match: the first takes one rule at any severity, the
// second any rule at critical severity. The tests below steer a finding into either of them by its
// rule and severity.
ResponseSettings policy_settings() {
    Json doc = minimal();
    doc["response"]["policies"] = Json::parse(
        R"([{"rules": ["extension_storm"], "actions": ["snapshot", "block_user", "close_sessions"], "block_minutes": 30},
            {"min_severity": "critical", "actions": ["snapshot"]}])");
    doc["response"]["never_block"] = Json::parse(R"(["CORP\\svc_*", "CORP\\Admin"])");
    return *parse_response_settings(doc);
}

// The severity is high, so the second policy does not match and the actions come from the first
// one alone.
qv::Finding storm(const std::string& actor) {
    qv::Finding f;
    f.rule = "extension_storm";
    f.severity = qv::Severity::high;
    f.source = "filer";
    f.svm = "svm1";
    f.volume = "vol1";
    f.actor = actor;
    // The prefix "(vol2);" names the volume of the first file, and the second file has none.
    // Together with f.volume this gives two volumes and so two snapshots.
    f.files = {"(vol2);/a/x.locked", "/b/y.locked"};
    return f;
}

TEST(ResponsePlan, PoliciesTargetsAndProtectedActors) {
    const ResponseSettings s = policy_settings();
    // 1700000000 s is 2023-11-14 22:13:20 UTC, which is where the 20231114_221320 at the end of
    // the snapshot name comes from.
    const qv::Instant at{1700000000LL * 1000000};
    struct Case {
        std::string actor;
        std::string client_ip;
        std::vector<ActionKind> kinds;  // beyond the two snapshots
        bool refused;
    };
    // A refusal concerns only the actor, so the two snapshots are expected in every row. An NFS
    // user is blocked by client address and has no sessions to close; without an address there is
    // nothing to block.
    const Case cases[] = {
        {"CORP\\eve", "", {ActionKind::block_user, ActionKind::close_sessions}, false},
        {"corp\\SVC_backup", "", {}, true},  // never_block, case-insensitive wildcard
        {"CORP\\admin", "", {}, true},
        {"QV", "", {}, true},                // the collector's own ONTAP user
        {"OTHER\\qv", "", {}, true},
        {"uid:1001", "10.0.0.7", {ActionKind::block_user}, false},
        {"uid:1001", "", {}, true},          // NFS without a client address
        {"S-1-5-21-1", "", {}, true},
    };
    for (const Case& c : cases) {
        qv::Finding f = storm(c.actor);
        f.client_ip = c.client_ip;
        const ResponsePlan plan = plan_response(s, f, at);
        // Stops the test here if fewer came back, since the next lines index both.
        ASSERT_GE(plan.actions.size(), 2u) << c.actor;
        EXPECT_EQ(plan.actions[0].target, "vol1");
        EXPECT_EQ(plan.actions[1].target, "vol2");
        EXPECT_EQ(plan.actions[0].snapshot_name, "quorvelmar_extension_storm_20231114_221320");
        std::vector<ActionKind> rest;
        // Starts after the two snapshots, so rest holds just what the policy does to the actor.
        for (std::size_t i = 2; i < plan.actions.size(); ++i) rest.push_back(plan.actions[i].kind);
        EXPECT_EQ(rest, c.kinds) << c.actor;
        EXPECT_EQ(!plan.refused.empty(), c.refused) << c.actor;
    }
    qv::Finding nfs = storm("uid:1001");
    nfs.client_ip = "10.0.0.7";
    const ResponsePlan plan = plan_response(s, nfs, at);
    // The target is the client's address and not the uid, and the action carries the volume as
    // well, unlike a block by name.
    EXPECT_EQ(plan.actions[2].target, "10.0.0.7");
    EXPECT_EQ(plan.actions[2].volume, "vol1");
    EXPECT_EQ(plan.actions[2].block_minutes, 30);

    qv::Finding other = storm("CORP\\eve");
    other.rule = "catalogue_match";
    // Another rule at high severity: the first policy asks for a different rule and the second for
    // critical, so nothing is planned.
    EXPECT_TRUE(plan_response(s, other, at).actions.empty());
    other.severity = qv::Severity::critical;
    EXPECT_EQ(plan_response(s, other, at).actions.size(), 2u);  // snapshots only
}

TEST(ResponsePlan, Descriptions) {
    PlannedAction a;
    a.kind = ActionKind::snapshot;
    a.volume = "vol1";
    a.snapshot_name = "quorvelmar_x_1";
    EXPECT_EQ(a.describe(false), "Snapshot quorvelmar_x_1 of vol1 requested");
    // The same object is used again with its snapshot name still set, so the text must follow the
    // kind and not whichever fields are filled.
    a.kind = ActionKind::block_user;
    a.target = "CORP\\eve";
    a.block_minutes = 60;
    EXPECT_EQ(a.describe(true), "CORP\\eve blocked for 60 min (planned, dry run)");
    // 0 is no block of zero length: it means that no undo is scheduled.
    a.block_minutes = 0;
    EXPECT_EQ(a.describe(false), "CORP\\eve blocked until undone by hand (requested)");
}

}  // namespace

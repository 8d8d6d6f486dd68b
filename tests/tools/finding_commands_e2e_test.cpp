// The operator's "not ransomware": `catalogue finding list|dismiss` and `catalogue suppression
// list|remove`, run as built against a fresh database.

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorvelmar/json.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

namespace {

namespace fs = std::filesystem;

// Drives the `catalogue` program from a seeded set of findings through dismissal, listing and
// removal of suppressions, checking both what it prints and what it stores. The fixture writes the
// config file that catalogue() passes on each run, and id_of() finds the generated id of a seeded
// finding. The one test is a single sequence: later counts and the choice of the first suppression
// depend on the dismissals made before them.
struct ToolRun {
    int status = -1;
    std::string out;
};

class FindingCommands : public ::testing::Test {
protected:
    void SetUp() override { std::ofstream(config_) << db_.config().dump(2); }

    // The tool with the test's configuration; standard output and error together.
    ToolRun catalogue(const std::vector<std::string>& args) const {
        // Arguments are put between single quotes without escaping, so a caller must not pass one
        // that contains a single quote. Backslashes and spaces pass through unchanged.
        std::string line = fmt::format("'{}' --config '{}'", (fs::path(QV_BIN_DIR) / "catalogue").string(), config_.string());
        for (const std::string& a : args) line += fmt::format(" '{}'", a);
        ToolRun r;
        FILE* p = ::popen((line + " 2>&1").c_str(), "r");
        // Without a pipe the status stays -1, so a check for any real exit status fails.
        if (p == nullptr) return r;
        char buf[4096];
        // Reads until end of file before the pipe is closed, so the tool can write all its output;
        // the last block may be shorter than the buffer, hence the append by length.
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
        // pclose waits for the shell and returns a wait status, which has to be decoded before it
        // can be compared with an exit code.
        const int st = ::pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
    }
    // Expects one finding per rule, as the test seeds them. The id comes back as text, ready to be
    // used as an argument, and is empty if no finding matches.
    std::string id_of(const std::string& rule) const {
        return db_.scalar(fmt::format("SELECT id FROM threat_detections WHERE detection_rule = '{}'", rule)).value_or("");
    }

    qv::test::TestDatabase db_;
    qv::test::TempDir tmp_{"qv-findings"};
    fs::path config_ = tmp_.path() / "core_config.json";
};

TEST_F(FindingCommands, DismissRecordsASuppressionListsItAndRemovesIt) {
    // Actors inside array literals need four backslashes here: C++ halves them to two, and
    // PostgreSQL's array parser halves them again, leaving CORP\svc_backup. The plain text columns
    // need only two.
    db_.query(
        "INSERT INTO threat_detections (threat_type, severity, detection_rule, detection_reason, affected_files, "
        "affected_users, raw_detection_data) VALUES "
        "('ransomware', 'high', 'mass_change', '300 file changes by CORP\\svc_backup in 60 s', "
        " '{/backup/daily/a.bak,/backup/daily/sub/b.bak}', '{CORP\\\\svc_backup}', '{\"count\": 300}'), "
        "('ransomware', 'high', 'baseline', '600 changes by CORP\\clerk in 10 min', '{/hr/x.docx}', '{CORP\\\\clerk}', "
        " '{\"count\": 600, \"bucket_start\": \"2024-03-04T10:00:00+00:00\"}'), "
        "('ransomware', 'high', 'rename_storm', '50 renames', '{/p/a.zzqx}', '{CORP\\\\eve}', '{\"learning\": true}')");
    const std::string mass = id_of("mass_change"), baseline = id_of("baseline"), storm = id_of("rename_storm");

    ToolRun list = catalogue({"finding", "list"});
    ASSERT_EQ(list.status, 0) << list.out;
    EXPECT_NE(list.out.find("CORP\\svc_backup  new"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("learning"), std::string::npos) << list.out;

    ToolRun dismiss = catalogue({"finding", "dismiss", mass, "--for-days", "7", "--reason", "nightly backup"});
    ASSERT_EQ(dismiss.status, 0) << dismiss.out;
    EXPECT_NE(dismiss.out.find("mass_change no longer raises a finding for actor CORP\\svc_backup (for 7 days"),
              std::string::npos)
        << dismiss.out;
    // The expiry is measured against the database clock a moment after the dismissal, so slightly
    // less than 7 days remain; the range allows an hour for that.
    EXPECT_EQ(db_.query("SELECT rule, scope, value, finding_id::text, reason, "
                        "(expires_at - now() BETWEEN interval '6 days 23 hours' AND interval '7 days')::text, "
                        "(created_by <> '')::text FROM velmar_suppressions"),
              (std::vector<qv::test::SqlRow>{{"mass_change", "actor", "CORP\\svc_backup", mass, "nightly backup", "true", "true"}}));
    EXPECT_NE(catalogue({"finding", "list", "--json"}).out.find("\"dismissed\""), std::string::npos);

    // A path prefix: the folder all the files lie in. A baseline finding raises the actor's level too.
    ASSERT_EQ(catalogue({"finding", "dismiss", mass, "--scope", "path-prefix"}).status, 0);
    // The files are /backup/daily/a.bak and /backup/daily/sub/b.bak, so the deepest folder holding
    // both is /backup/daily/, kept with its closing slash.
    EXPECT_EQ(db_.scalar("SELECT value FROM velmar_suppressions WHERE scope = 'path-prefix'"), "/backup/daily/");
    ToolRun raised = catalogue({"finding", "dismiss", baseline});
    ASSERT_EQ(raised.status, 0) << raised.out;
    // The finding counted 600 changes; the raised level of 750 lies a quarter above that.
    EXPECT_EQ(db_.scalar("SELECT raised_level FROM velmar_actor_baselines WHERE actor = 'CORP\\clerk'"), "750");
    ASSERT_EQ(catalogue({"finding", "dismiss", storm, "--scope", "extension"}).status, 0);
    // The extension is taken from /p/a.zzqx and stored without its dot.
    EXPECT_EQ(db_.scalar("SELECT value FROM velmar_suppressions WHERE scope = 'extension'"), "zzqx");

    ToolRun suppressions = catalogue({"suppression", "list"});
    ASSERT_EQ(suppressions.status, 0) << suppressions.out;
    EXPECT_NE(suppressions.out.find("nightly backup"), std::string::npos) << suppressions.out;
    // The lowest id belongs to the first dismissal, the one for the nightly backup.
    const std::string first = db_.scalar("SELECT min(id) FROM velmar_suppressions").value_or("");
    EXPECT_EQ(catalogue({"suppression", "remove", first}).status, 0);
    // Four dismissals were made above, two of them for the same finding, and one suppression has
    // just been removed, which leaves three.
    EXPECT_EQ(db_.count("velmar_suppressions"), 3);
    EXPECT_EQ(catalogue({"suppression", "remove", first}).status, 1);

    // Mistakes: status 2 for usage, 1 for what cannot be done.
    EXPECT_EQ(catalogue({"finding", "dismiss", "999999"}).status, 1);
    // An unknown scope is a usage error even though the finding exists.
    EXPECT_EQ(catalogue({"finding", "dismiss", mass, "--scope", "user"}).status, 2);
    EXPECT_EQ(catalogue({"finding", "dismiss"}).status, 2);
    EXPECT_EQ(catalogue({"finding", "forget", mass}).status, 2);
    EXPECT_EQ(catalogue({"suppression", "list", "--all", "--json"}).status, 0);
}

}  // namespace

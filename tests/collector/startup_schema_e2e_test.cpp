// The start-up schema check of both real programs: a database whose recorded version is older
// than the programs need is refused (status 1, the message names `catalogue migrate`); one
// without the version table is used as it is, with one WARNING.

#include <gtest/gtest.h>

#include <signal.h>

#include "collector/collector_sandbox.h"
#include "core/core_process.h"
#include "quorvelmar/schema_migrations.h"
#include "support/files.h"
#include "support/test_database.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::count_of;

// Each test alters the version table of a fresh test database, writes a config that points one
// real program at it, then judges the exit status and the text the program printed or logged.
// Where a refusal is expected, the program ends by itself and `run` gives its status. Where it
// should carry on, it is started, awaited until a line shows it is at work, stopped with SIGTERM,
// and the warnings are counted after it has exited.
constexpr const char* kUntrackedWarning = "records no schema version";

Json collector_config(const test::TestDatabase& db) {
    // With an empty source list the collector has nothing to read, yet it still reports in its
    // cycles that no source is enabled; the test that lets it run waits for that line.
    return Json{{"processing", {{"schedule_interval_seconds", 0.2}}},
                {"audit_sources", Json::array()},
                {"database", db.database_section()}};
}

Json core_config(const test::TestDatabase& db) {
    Json c = db.config();
    // The assignment replaces the whole `core` section, so whatever `db.config()` may have put
    // there is gone and this interval is its one entry.
    c["core"] = {{"health_check_interval_seconds", 1}};
    return c;
}

// A database that records only the first migration, as one made before the later ones.
void record_only_the_first_version(const test::TestDatabase& db) {
    // Just the record changes: the tables made by later migrations stay. The row for version 1
    // remains, hence "schema version 1" in the expected messages.
    db.query("DELETE FROM velmar_schema_version WHERE version > 1");
}

void drop_version_table(const test::TestDatabase& db) { db.query("DROP TABLE velmar_schema_version"); }

TEST(StartupSchemaCheck, TheCollectorRefusesAnOlderDatabase) {
    // If the programs needed just version 1, the DELETE would leave an up-to-date database and
    // there would be nothing to refuse.
    ASSERT_GT(required_schema_version(), 1) << "needs a program beyond the first version";
    test::TestDatabase db;
    record_only_the_first_version(db);
    test::CollectorSandbox collector;
    collector.write_config(collector_config(db));
    EXPECT_EQ(collector.run({}), 1);
    const std::string out = collector.stdout_text();
    EXPECT_NE(out.find("❌ Initialization failed: the database's schema version 1 is older than this program needs"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("run `catalogue migrate` first"), std::string::npos) << out;
    // No cycle may have begun: the refusal has to come before any work on the sources.
    EXPECT_EQ(out.find("Processing cycle"), std::string::npos) << out;
    EXPECT_NE(collector.log_file_text().find("catalogue migrate"), std::string::npos);
    // --check refuses it the same way.
    EXPECT_EQ(collector.run({"--check"}), 1);
    // The two streams are joined, so the check holds whichever of them carries the message under
    // `--check`.
    EXPECT_NE((collector.stdout_text() + collector.stderr_text()).find("run `catalogue migrate` first"), std::string::npos)
        << collector.stdout_text() << collector.stderr_text();
}

TEST(StartupSchemaCheck, TheCoreRefusesAnOlderDatabase) {
    test::TestDatabase db;
    record_only_the_first_version(db);
    test::CoreProcess core;
    core.write_config(core_config(db));
    EXPECT_EQ(core.run({}), 1);
    const std::string err = core.stderr_text();
    EXPECT_NE(err.find("the database's schema version 1 is older than this program needs"), std::string::npos) << err;
    EXPECT_NE(err.find("run `catalogue migrate` first"), std::string::npos) << err;
    // The other core test takes this line as the sign of a running core, so its absence shows that
    // start-up stopped before that point.
    EXPECT_EQ(err.find(test::kStatusLine), std::string::npos) << err;
    // --check refuses it the same way.
    EXPECT_EQ(core.run({"--check"}), 1);
    EXPECT_NE(core.stderr_text().find("catalogue migrate"), std::string::npos) << core.stderr_text();
}

TEST(StartupSchemaCheck, TheCollectorUsesADatabaseWithoutVersionsWithOneWarning) {
    test::TestDatabase db;
    drop_version_table(db);
    test::CollectorSandbox collector;
    collector.write_config(collector_config(db));
    collector.start();
    ASSERT_TRUE(collector.wait_for("⚠️ No enabled audit sources found", 20s, 3)) << collector.stdout_text();
    collector.send_signal(SIGTERM);
    EXPECT_EQ(collector.wait_exit(20s), 0);
    // Copied before the `--check` run below, which reports the missing versions itself and must
    // not enter the count.
    const std::string out = collector.stdout_text();
    EXPECT_NE(out.find("✅ SYSTEM INITIALIZATION: COMPLETED"), std::string::npos) << out;
    EXPECT_EQ(count_of(out, kUntrackedWarning), 1u) << out;
    const std::string file = collector.log_file_text();
    EXPECT_EQ(count_of(file, " - WARNING - ⚠️ The database records no schema version"), 1u) << file;
    // The number comes from the program's own requirement, so a new migration needs no change
    // here.
    EXPECT_NE(file.find("`catalogue migrate` brings it up to version " + std::to_string(required_schema_version())),
              std::string::npos)
        << file;
    // Missing versions are a warning for `--check` as well: status 0, in contrast to the older
    // database, which gives 1.
    EXPECT_EQ(collector.run({"--check"}), 0) << collector.stdout_text() << collector.stderr_text();
    EXPECT_NE(collector.stdout_text().find("configuration OK"), std::string::npos) << collector.stdout_text();
    EXPECT_NE(collector.stdout_text().find("records no schema version"), std::string::npos) << collector.stdout_text();
}

TEST(StartupSchemaCheck, TheCoreUsesADatabaseWithoutVersionsWithOneWarning) {
    test::TestDatabase db;
    drop_version_table(db);
    test::CoreProcess core;
    core.write_config(core_config(db));
    core.start();
    ASSERT_TRUE(core.wait_for(test::kStatusLine, 30s, 2)) << core.stderr_text();
    core.send_signal(SIGTERM);
    EXPECT_EQ(core.wait_exit(20s), 0);
    EXPECT_EQ(count_of(core.stderr_text(), kUntrackedWarning), 1u) << core.stderr_text();
    EXPECT_EQ(core.run({"--check"}), 0) << core.stderr_text();
    EXPECT_NE(core.stdout_text().find("configuration OK"), std::string::npos);
}

}  // namespace
}  // namespace qv

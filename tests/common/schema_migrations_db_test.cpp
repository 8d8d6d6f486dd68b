// Schema versions against the throwaway PostgreSQL: the migrations bring an empty database and
// one at version 1 with rows to the catalogue of sql/schema.sql, run again they change nothing,
// a newer database is refused, and the programs' start-up check; `catalogue migrate` itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "quorvelmar/database.h"
#include "quorvelmar/json.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/schema_migrations.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Works from any state the tests leave behind: IF EXISTS passes over tables that were never made,
// as after the dry run or a dropped version table, and CASCADE takes dependent constraints along.
// A table that a later migration creates must be added here, or it would survive into the next
// catalogue dump.
const char* const kDropAll =
    "DROP TABLE IF EXISTS velmar_events, threat_detections, velmar_extensions, velmar_system_logs, "
    "velmar_schema_version CASCADE";

// Reads the file in one go through the stream buffer. A path that cannot be opened gives an empty
// string, not an exception, so a wrong source directory shows up in the SQL that follows and not
// here.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The public schema's catalogue as sorted lines: relations, columns (in their order, with type,
// nullability, default, collation, identity), constraints, indexes, and the recorded versions.
std::string catalogue_dump(const test::TestDatabase& tdb) {
    // The public schema becomes one text, so two databases compare with a plain string equality.
    // System columns (attnum below 1) and dropped columns are left out, but a dropped column still
    // leaves a gap in the attnum values of those after it. The last branch reads
    // velmar_schema_version, so that table must exist when this is called. The applied_at times
    // are not in the dump, since they differ between runs.
    return tdb.scalar(R"sql(
        SELECT string_agg(line, E'\n' ORDER BY line) FROM (
          SELECT format('relation %s kind %s', c.relname, c.relkind) AS line
            FROM pg_class c WHERE c.relnamespace = 'public'::regnamespace
          UNION ALL
          SELECT format('column %s %s %s %s notnull=%s default=%s collation=%s identity=%s', c.relname, a.attnum,
                        a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull,
                        pg_get_expr(d.adbin, d.adrelid), co.collname, a.attidentity)
            FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid
            LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
            LEFT JOIN pg_collation co ON co.oid = a.attcollation AND a.attcollation <> 0
           WHERE c.relnamespace = 'public'::regnamespace AND c.relkind IN ('r', 'p') AND a.attnum > 0
             AND NOT a.attisdropped
          UNION ALL
          SELECT format('constraint %s %s %s', conrelid::regclass, conname, pg_get_constraintdef(oid))
            FROM pg_constraint WHERE connamespace = 'public'::regnamespace
          UNION ALL
          SELECT format('index %s', pg_get_indexdef(i.indexrelid))
            FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid WHERE c.relnamespace = 'public'::regnamespace
          UNION ALL
          SELECT format('version %s %s', version, name) FROM velmar_schema_version
        ) s)sql")
        .value_or("");
}

class SchemaTest : public ::testing::Test {
protected:
    // Installs sql/schema.sql once to take the reference dump, then drops it all again, so a test
    // body starts with none of these tables and builds the state it needs.
    SchemaTest() {
        tdb.query(kDropAll);
        tdb.query(read_file(fs::path(QV_SOURCE_DIR) / "sql" / "schema.sql"));
        fresh_install = catalogue_dump(tdb);
        tdb.query(kDropAll);
    }

    // Must stay declared before db, whose initializer reads the connection settings from it;
    // destruction runs in reverse, so db goes first.
    test::TestDatabase tdb;
    std::string fresh_install;  // the catalogue that sql/schema.sql makes
    QuorVelmarDB db{qv::DatabaseSettings::parse(tdb.config())};
};

// The other tests rely on this numbering: they take entry 0 as version 1 and expect the names
// 0001_initial and 0002_event_unix_ids in messages.
TEST_F(SchemaTest, TheBuiltInMigrationsAreNumberedFromOne) {
    const auto& list = schema_migrations();
    ASSERT_GE(list.size(), 2u);
    // Versions have no gaps: entry 0 is version 1, entry 1 is version 2, so the last version
    // equals the length of the list.
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].version, static_cast<int>(i) + 1);
    EXPECT_EQ(list[0].name, "initial");
    EXPECT_EQ(list[1].name, "event_unix_ids");
    EXPECT_EQ(required_schema_version(), list.back().version);
    // Matches the name and type in the dump's column line, which shows that sql/schema.sql already
    // contains what the second migration adds.
    EXPECT_THAT(fresh_install, HasSubstr(" unix_gid integer "));
}

TEST_F(SchemaTest, AnEmptyDatabaseEndsAsAFreshInstallationAndASecondRunChangesNothing) {
    // None of the tables exist yet, not even the one that records versions, and this counts as
    // version 0.
    const MigrationReport report = migrate_schema(db);
    EXPECT_EQ(report.from_version, 0);
    EXPECT_EQ(report.to_version, required_schema_version());
    EXPECT_EQ(report.applied.size(), schema_migrations().size());
    EXPECT_EQ(catalogue_dump(tdb), fresh_install);

    // The dump lists the version rows as well, so a run that recorded a version again would differ
    // from the reference even if the tables stayed the same.
    const MigrationReport again = migrate_schema(db);
    EXPECT_TRUE(again.applied.empty());
    EXPECT_EQ(again.from_version, required_schema_version());
    EXPECT_EQ(catalogue_dump(tdb), fresh_install);
}

// A database at version 1 with rows (and one made by the schema before versions, which has no
// version table) takes the rest; every row stays.
TEST_F(SchemaTest, AnOlderDatabaseWithRowsEndsAsAFreshInstallationKeepingItsRows) {
    struct Case {
        const char* name;
        bool tracked;
    };
    for (const Case& c : {Case{"at version 1", true}, Case{"before versions", false}}) {
        SCOPED_TRACE(c.name);
        tdb.query(kDropAll);
        // Runs the first migration's SQL directly, without migrate_schema, so the version row has
        // to be added by hand in the tracked case.
        tdb.query(schema_migrations()[0].sql);
        if (c.tracked) tdb.query("INSERT INTO velmar_schema_version (version, name) VALUES (1, 'initial')");
        else tdb.query("DROP TABLE velmar_schema_version");
        tdb.query("INSERT INTO velmar_events (unique_id, source_system, time_created) "
                  "VALUES ('a', 'filer', now()), ('b', 'filer', now())");
        tdb.query("INSERT INTO velmar_extensions (extension, source) VALUES ('*.locked', 'manual')");
        tdb.query("INSERT INTO threat_detections (threat_type, audit_event_id) VALUES ('ransomware', 1)");

        const MigrationReport report = migrate_schema(db);
        // With two migrations, the tracked case starts at 1 and applies one; the untracked case
        // starts at 0 and applies both. In the latter, the first migration's SQL runs again over
        // tables that already hold rows and has to leave them alone.
        EXPECT_EQ(report.from_version, c.tracked ? 1 : 0);
        EXPECT_EQ(report.applied.size(), schema_migrations().size() - (c.tracked ? 1 : 0));
        // Version rows carry their own applied_at; the catalogue is otherwise that of a fresh installation.
        EXPECT_EQ(catalogue_dump(tdb), fresh_install);
        EXPECT_EQ(tdb.scalar("SELECT string_agg(unique_id, ',' ORDER BY id) FROM velmar_events"), "a,b");
        EXPECT_EQ(tdb.count("velmar_extensions"), 1);
        EXPECT_EQ(tdb.count("threat_detections"), 1);
        // The new column stays NULL for both rows inserted earlier: the migration adds it without
        // filling in a value.
        EXPECT_EQ(tdb.scalar("SELECT count(*) FROM velmar_events WHERE unix_uid IS NULL"), "2");
    }
}

TEST_F(SchemaTest, ADatabaseNewerThanTheProgramIsNotMigrated) {
    migrate_schema(db);
    // One above the last built-in version: with a list that ends at 2, the row says 3.
    tdb.query("INSERT INTO velmar_schema_version (version, name) VALUES (" +
              std::to_string(required_schema_version() + 1) + ", 'from the future')");
    // ADD_FAILURE is reached only if nothing was thrown. An exception of another type passes the
    // handler and fails the test as well.
    try {
        migrate_schema(db);
        ADD_FAILURE() << "migrated a newer database";
    } catch (const SchemaError& e) {
        EXPECT_THAT(e.what(), HasSubstr("newer"));
    }
    // Capturing starts after the migrations, so the count of zero concerns the start-up check
    // alone.
    test::LogCapture log;
    EXPECT_NO_THROW(check_schema_at_startup(db, log::get_logger("Main")));  // the programs only add
    EXPECT_EQ(log.size(), 0u);
}

// A failing migration is rolled back as a whole, and the ones before it stay.
TEST_F(SchemaTest, AFailedMigrationLeavesTheEarlierOnesApplied) {
    tdb.query(schema_migrations()[0].sql);
    tdb.query("INSERT INTO velmar_schema_version (version, name) VALUES (1, 'initial')");
    // The recorded version is 1, so migrate_schema goes straight to 0002 and does not recreate the
    // table; its ALTER then has nothing to work on.
    tdb.query("DROP TABLE velmar_events");  // 0002 alters it
    try {
        migrate_schema(db);
        ADD_FAILURE() << "migrated without velmar_events";
    } catch (const SchemaError& e) {
        // The message carries both the migration, as four-digit number and name, and the name of
        // the missing table.
        EXPECT_THAT(e.what(), HasSubstr("0002_event_unix_ids"));
        EXPECT_THAT(e.what(), HasSubstr("velmar_events"));
    }
    // No row for version 2 may remain, or the next run would skip a migration that never took
    // effect.
    EXPECT_EQ(tdb.scalar("SELECT max(version) FROM velmar_schema_version"), "1");
}

// Three states in turn: up to date passes silently, a version behind throws, and a missing version
// table passes with one warning.
TEST_F(SchemaTest, StartupCheck) {
    const std::string required = std::to_string(required_schema_version());
    migrate_schema(db);
    {
        test::LogCapture log;
        EXPECT_NO_THROW(check_schema_at_startup(db, log::get_logger("Main")));
        EXPECT_EQ(log.size(), 0u);
    }
    // Removes the row but leaves the tables as they are, so the check is seen to go by the
    // recorded version and not by the columns present.
    tdb.query("DELETE FROM velmar_schema_version WHERE version = " + required);
    try {
        check_schema_at_startup(db, log::get_logger("Main"));
        ADD_FAILURE() << "an older database was accepted";
    } catch (const SchemaError& e) {
        EXPECT_THAT(e.what(), HasSubstr("`catalogue migrate`"));
        // Names the version found, one below the required one.
        EXPECT_THAT(e.what(), HasSubstr("version " + std::to_string(required_schema_version() - 1)));
    }
    tdb.query("DROP TABLE velmar_schema_version");
    test::LogCapture log;
    EXPECT_NO_THROW(check_schema_at_startup(db, log::get_logger("Main")));
    const auto records = log.records();
    // An ASSERT, since the lines after it index the first record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::WARNING);
    EXPECT_EQ(records[0].logger, "Main");
    EXPECT_THAT(records[0].message, HasSubstr("no velmar_schema_version"));
}

// Compares the columns before and after the second migration; added columns come last in the
// table's order.
TEST_F(SchemaTest, TableColumns) {
    tdb.query(schema_migrations()[0].sql);
    const std::vector<std::string> before = table_columns(db, "velmar_events");
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.front(), "id");
    EXPECT_EQ(std::count(before.begin(), before.end(), "unix_uid"), 0);
    migrate_schema(db);
    const std::vector<std::string> after = table_columns(db, "velmar_events");
    EXPECT_EQ(std::vector<std::string>(after.end() - 2, after.end()), (std::vector<std::string>{"unix_uid", "unix_gid"}));
    EXPECT_TRUE(table_columns(db, "no_such_table").empty());
    // The table name is handled as data: a text with a second statement in it matches no table.
    // The next check would fail if that statement had run.
    EXPECT_TRUE(table_columns(db, "velmar_events; DROP TABLE velmar_events").empty());
    EXPECT_EQ(table_columns(db, "public.velmar_events"), after);
}

// The operator's command: status 0 and what it applied, then "up to date"; status 1 on a newer database.
TEST_F(SchemaTest, CatalogueMigrate) {
    test::TempDir dir;
    const fs::path config = dir.path() / "core_config.json";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the program is started.
    std::ofstream(config) << to_json_text(tdb.config());
    auto run = [&](const std::string& args) {
        // Standard error is joined to standard output, so that messages about refusals are in the
        // returned text too.
        const std::string command =
            (fs::path(QV_BIN_DIR) / "catalogue").string() + " --config " + config.string() + " " + args + " 2>&1";
        FILE* p = ::popen(command.c_str(), "r");
        std::string out;
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        // A program ended by a signal gives -1, which cannot be mistaken for the statuses 0 and 1
        // checked below.
        const int status = ::pclose(p);
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
    };
    auto [dry_status, dry_out] = run("migrate --dry-run");
    EXPECT_EQ(dry_status, 0) << dry_out;
    EXPECT_THAT(dry_out, HasSubstr("would apply 0001_initial\nwould apply 0002_event_unix_ids\n"));
    // to_regclass gives NULL for a table that does not exist, so "t" shows that the dry run
    // created nothing.
    EXPECT_EQ(tdb.scalar("SELECT to_regclass('velmar_events') IS NULL"), "t");

    auto [status, out] = run("migrate");
    EXPECT_EQ(status, 0) << out;
    EXPECT_THAT(out, HasSubstr("applied 0001_initial\napplied 0002_event_unix_ids\n"));
    EXPECT_EQ(catalogue_dump(tdb), fresh_install);

    auto [again_status, again_out] = run("migrate");
    EXPECT_EQ(again_status, 0) << again_out;
    EXPECT_THAT(again_out, HasSubstr("up to date"));

    // Far above the built-in versions, so the case holds however many migrations are added later.
    tdb.query("INSERT INTO velmar_schema_version (version, name) VALUES (999, 'future')");
    auto [newer_status, newer_out] = run("migrate");
    EXPECT_EQ(newer_status, 1) << newer_out;
    EXPECT_THAT(newer_out, HasSubstr("newer"));
}

}  // namespace
}  // namespace qv

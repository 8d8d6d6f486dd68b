// The partitioned event store against the throwaway PostgreSQL: the migration of a populated
// unpartitioned table, inserts across a partition boundary and outside the partitions, partitions
// made ahead by two processes at once, retention by partition, and the plans of the hot reads
// over 20 partitions of 100,000 rows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "quorvelmar/clock.h"
#include "quorvelmar/database.h"
#include "quorvelmar/event_partitions.h"
#include "quorvelmar/partition_maintenance.h"
#include "quorvelmar/json.h"
#include "quorvelmar/schema_migrations.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

namespace qv {
namespace {

using ::testing::HasSubstr;

constexpr std::int64_t kDay = 86'400'000'000LL;

// Midnight UTC of today, by the database server's clock.
std::int64_t today_utc(const test::TestDatabase& tdb) {
    return std::stoll(*tdb.scalar("SELECT (extract(epoch FROM date_trunc('day', now() AT TIME ZONE 'UTC')) * 1000000)::bigint"));
}

Map event(const std::string& uid, std::int64_t micros) {
    return Map{{"unique_id", uid}, {"time_created", Instant{micros}}, {"event_id", 4663}, {"source_system", "filer-a"}};
}

std::string partition_of(const test::TestDatabase& tdb, const std::string& uid) {
    return tdb.scalar("SELECT tableoid::regclass::text FROM velmar_events WHERE unique_id = '" + uid + "'").value_or("");
}

// Day partitions missing from today through `ahead` days on.
long missing_partitions(const test::TestDatabase& tdb, int ahead) {
    return std::stol(*tdb.scalar(
        "SELECT count(*) FROM generate_series(0, " + std::to_string(ahead) +
        ") d WHERE to_regclass('velmar_events_p' || to_char(now() AT TIME ZONE 'UTC' + d * interval '1 day', 'YYYYMMDD')) IS NULL"));
}

class PartitionTest : public ::testing::Test {
protected:
    test::TestDatabase tdb;
    QuorVelmarDB db{qv::DatabaseSettings::parse(tdb.config())};
};

// A table at version 2 with rows over several days (and a row far ahead and one without a time)
// becomes the partitioned table: every row kept once, ids kept and continued, the old table gone.
// An interrupted move is finished by the next run, and the programs refuse the database meanwhile.
TEST_F(PartitionTest, MigratingAPopulatedTableKeepsEveryRowOnce) {
    tdb.query("DROP TABLE velmar_events");
    tdb.query(schema_migrations()[0].sql);
    tdb.query(schema_migrations()[1].sql);
    tdb.query("DELETE FROM velmar_schema_version WHERE version > 2");
    tdb.query(
        "INSERT INTO velmar_events (unique_id, time_created, source_system, event_id) "
        "SELECT 'u' || g, now() - (g % 5) * interval '1 day' - (g % 1000) * interval '1 second', 'filer-' || (g % 3), 4663 "
        "FROM generate_series(1, 25000) g");
    tdb.query("INSERT INTO velmar_events (unique_id, time_created, source_system) VALUES "
              "('far', now() + interval '40 days', 'filer-0'), ('untimed', NULL, 'filer-0'), "
              "('ancient', now() - interval '1000 days', 'filer-0')");
    const std::string fingerprint =
        "SELECT md5(string_agg(id || '/' || coalesce(unique_id, '') || '/' || coalesce(time_created::text, '') || '/' || "
        "source_system, ',' ORDER BY id)) FROM velmar_events";
    const std::string before = *tdb.scalar(fingerprint);
    const std::string max_id = *tdb.scalar("SELECT max(id) FROM velmar_events");

    // Interrupted after the migration's own transaction and one batch of the move.
    tdb.query(schema_migrations()[2].sql);
    tdb.query("INSERT INTO velmar_schema_version (version, name) VALUES (3, 'partitioned_events')");
    tdb.query("WITH b AS (DELETE FROM velmar_events_unpartitioned WHERE id <= 4000 RETURNING *) "
              "INSERT INTO velmar_events SELECT * FROM b");
    try {
        check_schema_at_startup(db, log::get_logger("Main"));
        ADD_FAILURE() << "a database with unmoved events was accepted";
    } catch (const SchemaError& e) {
        EXPECT_THAT(e.what(), HasSubstr("`catalogue migrate`"));
    }

    const long unmoved = tdb.count("velmar_events_unpartitioned");
    std::vector<std::pair<long, long>> progress;  // after each batch: moved so far, of how many
    const MigrationReport report = migrate_schema(db, [&](long moved, long total) { progress.emplace_back(moved, total); });
    for (const Migration* m : report.applied) EXPECT_GT(m->version, 3) << "only the migrations after the partitioning";
    ASSERT_GE(progress.size(), 2u) << "batches of 10,000";
    for (std::size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i].second, unmoved);
        if (i > 0) {
            EXPECT_GT(progress[i].first, progress[i - 1].first);
        }
    }
    EXPECT_EQ(progress.back().first, unmoved);
    EXPECT_EQ(tdb.scalar("SELECT to_regclass('velmar_events_unpartitioned') IS NULL"), "t");
    EXPECT_EQ(tdb.scalar("SELECT relkind FROM pg_class WHERE oid = 'velmar_events'::regclass"), "p");
    EXPECT_EQ(*tdb.scalar(fingerprint), before);
    EXPECT_EQ(tdb.count("velmar_events"), 25003);
    EXPECT_EQ(tdb.scalar("SELECT count(DISTINCT id) FROM velmar_events"), "25003");
    // The old days have partitions of their own, back to 400 days; the rest is in the default one.
    EXPECT_EQ(tdb.scalar("SELECT string_agg(unique_id, ',' ORDER BY unique_id) FROM velmar_events_default"),
              "ancient,far,untimed");
    EXPECT_EQ(tdb.scalar("SELECT count(*) FROM pg_inherits WHERE inhparent = 'velmar_events'::regclass"),
              std::to_string(401 + 7 + 1));  // 400 days back to today, 7 ahead, the default
    EXPECT_NO_THROW(check_schema_at_startup(db, log::get_logger("Main")));

    ASSERT_EQ(db.TEST_execute_batch_insert("velmar_events", {event("new", now_utc().micros)}), 1);
    EXPECT_GT(std::stoll(*tdb.scalar("SELECT id FROM velmar_events WHERE unique_id = 'new'")), std::stoll(max_id));
}

// Rows go to the partition of their day; a repeated batch across the boundary is skipped by the
// conflict rule on (unique_id, time_created); a row outside every partition lands in the default
// one, which is then reported, and no partition is made over its rows.
TEST_F(PartitionTest, InsertsAcrossABoundaryAndOutsideThePartitions) {
    const std::int64_t today = today_utc(tdb);
    const std::vector<Map> batch = {event("before", today + kDay - 1), event("after", today + kDay),
                                    event("outside", today + 30 * kDay)};
    ASSERT_EQ(db.TEST_execute_batch_insert("velmar_events", batch), 3);
    const std::string day = *tdb.scalar("SELECT to_char(now() AT TIME ZONE 'UTC', 'YYYYMMDD')");
    const std::string next = *tdb.scalar("SELECT to_char(now() AT TIME ZONE 'UTC' + interval '1 day', 'YYYYMMDD')");
    EXPECT_EQ(partition_of(tdb, "before"), "velmar_events_p" + day);
    EXPECT_EQ(partition_of(tdb, "after"), "velmar_events_p" + next);
    EXPECT_EQ(partition_of(tdb, "outside"), "velmar_events_default");

    test::LogCapture log;
    EXPECT_EQ(db.TEST_execute_batch_insert("velmar_events", batch), 0) << "stored already: none inserted again";
    EXPECT_EQ(tdb.count("velmar_events"), 3);
    EXPECT_TRUE(log.records_of("DB").size() == 1u) << "only the +3 line";

    EXPECT_EQ(default_partition_rows(db), 1);
    // The partition of the default row's day cannot be made while the row is there: left out, no error.
    EXPECT_EQ(tdb.scalar("SELECT velmar_create_event_partitions('day', 0, now() + interval '30 days')"), "0");
    EXPECT_EQ(partition_of(tdb, "outside"), "velmar_events_default");
}

// Two cores making the partitions ahead at the same moment: each partition made once, no error,
// and a second round makes none.
TEST_F(PartitionTest, TwoProcessesCreatingPartitionsAtOnce) {
    const long before = std::stol(*tdb.scalar("SELECT count(*) FROM pg_inherits WHERE inhparent = 'velmar_events'::regclass"));
    const long missing = missing_partitions(tdb, 40);
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto create = [&] {
        QuorVelmarDB own(qv::DatabaseSettings::parse(tdb.config()));
        start.wait();
        return create_event_partitions(own, PartitionInterval::day, 40);
    };
    auto a = std::async(std::launch::async, create);
    auto b = std::async(std::launch::async, create);
    go.set_value();
    const long made = a.get() + b.get();
    const long after = std::stol(*tdb.scalar("SELECT count(*) FROM pg_inherits WHERE inhparent = 'velmar_events'::regclass"));
    EXPECT_EQ(made, missing);
    EXPECT_EQ(after - before, made);
    EXPECT_EQ(create_event_partitions(db, PartitionInterval::day, 40), 0);
    EXPECT_THROW(parse_partition_interval("week"), std::invalid_argument);
    EXPECT_EQ(parse_partition_interval("month"), PartitionInterval::month);
}

// Partitions wholly older than the horizon are dropped (listed only with dry_run); the one that
// straddles it keeps its rows, for the row-wise prune.
TEST_F(PartitionTest, RetentionDropsWholePartitionsOnly) {
    const std::int64_t today = today_utc(tdb);
    tdb.query("SELECT velmar_create_event_partitions('day', 5, now() - interval '5 days')");
    std::vector<Map> rows;
    for (int d = 1; d <= 5; ++d)
        for (int h = 0; h < 24; h += 6) {
            std::string uid = "d";
            uid += std::to_string(d);
            uid += 'h';
            uid += std::to_string(h);
            rows.push_back(event(uid, today - d * kDay + h * 3'600'000'000LL));
        }
    ASSERT_EQ(db.TEST_execute_batch_insert("velmar_events", rows), 20);
    const Instant horizon{today - 3 * kDay + 12 * 3'600'000'000LL};  // noon, three days ago

    const auto listed = drop_event_partitions_before(db, horizon, true);
    ASSERT_EQ(listed.size(), 2u);  // the days five and four ago
    EXPECT_EQ(listed[0].upper_bound, (Instant{today - 4 * kDay}));
    EXPECT_EQ(listed[1].upper_bound, (Instant{today - 3 * kDay}));
    EXPECT_EQ(tdb.count("velmar_events"), 20);

    const auto dropped = drop_event_partitions_before(db, horizon, false);
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0].name, listed[0].name);
    EXPECT_EQ(tdb.scalar("SELECT to_regclass('" + dropped[0].name + "') IS NULL"), "t");
    EXPECT_EQ(tdb.count("velmar_events"), 12);
    EXPECT_EQ(tdb.scalar("SELECT count(*) FROM velmar_events WHERE unique_id LIKE 'd3%'"), "4");  // straddling: kept
    EXPECT_TRUE(drop_event_partitions_before(db, horizon, false).empty());
}

// `catalogue prune` drops the partitions wholly past the horizon and deletes the straddling
// partition's older rows row-wise; --dry-run lists the partitions and changes nothing.
TEST_F(PartitionTest, CataloguePruneDropsWholePartitions) {
    const std::int64_t today = today_utc(tdb);
    tdb.query("SELECT velmar_create_event_partitions('day', 5, now() - interval '5 days')");
    std::vector<Map> rows;
    for (int d = 1; d <= 5; ++d) {
        std::string uid = "d";
        uid += std::to_string(d);
        rows.push_back(event(uid + "-early", today - d * kDay + 60'000'000LL));     // 00:01
        rows.push_back(event(uid + "-late", today - d * kDay + kDay - 60'000'000LL));  // 23:59
    }
    ASSERT_EQ(db.TEST_execute_batch_insert("velmar_events", rows), 10);
    test::TempDir dir;
    const std::filesystem::path config = dir.path() / "core_config.json";
    std::ofstream(config) << to_json_text(tdb.config());
    auto run = [&](const std::string& args) {
        const std::string command = (std::filesystem::path(QV_BIN_DIR) / "catalogue").string() + " --config " +
                                    config.string() + " " + args + " 2>&1";
        FILE* p = ::popen(command.c_str(), "r");
        std::string out;
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        const int status = ::pclose(p);
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
    };
    const std::string day5 = *tdb.scalar("SELECT to_char(now() AT TIME ZONE 'UTC' - interval '5 days', 'YYYYMMDD')");
    const std::string day4 = *tdb.scalar("SELECT to_char(now() AT TIME ZONE 'UTC' - interval '4 days', 'YYYYMMDD')");

    auto [dry_status, dry_out] = run("prune --older-than 3 --dry-run");
    EXPECT_EQ(dry_status, 0) << dry_out;
    EXPECT_THAT(dry_out, HasSubstr("would drop partition velmar_events_p" + day5 + "\n"));
    EXPECT_THAT(dry_out, HasSubstr("would drop partition velmar_events_p" + day4 + "\n"));
    EXPECT_EQ(tdb.count("velmar_events"), 10);

    auto [status, out] = run("prune --older-than 3");
    EXPECT_EQ(status, 0) << out;
    EXPECT_THAT(out, HasSubstr("dropped partition velmar_events_p" + day5 + "\n"));
    EXPECT_EQ(tdb.scalar("SELECT to_regclass('velmar_events_p" + day4 + "') IS NULL"), "t");
    // Three days ago straddles the horizon (now minus 3 days): its early row goes, its late one stays
    // unless the run is within a minute of midnight.
    EXPECT_EQ(tdb.scalar("SELECT string_agg(unique_id, ',' ORDER BY unique_id) FROM velmar_events WHERE unique_id LIKE 'd3%'")
                  .value_or(""),
              *tdb.scalar("SELECT CASE WHEN now() - interval '3 days' < date_trunc('day', now() AT TIME ZONE 'UTC') "
                          "AT TIME ZONE 'UTC' - interval '2 days' - interval '1 minute' THEN 'd3-late' ELSE '' END"));
    EXPECT_EQ(tdb.scalar("SELECT count(*) FROM velmar_events WHERE unique_id LIKE 'd1%' OR unique_id LIKE 'd2%'"), "4");
}

// The core's upkeep: partitions made at the first run and again only after an hour, a WARNING
// when the default partition begins to hold rows and an INFO line when it holds none again, and an ERROR (no exception) when the database fails.
TEST_F(PartitionTest, MaintenanceMakesPartitionsHourlyAndWarnsAboutTheDefaultPartition) {
    auto partitions = [&] {
        return std::stol(*tdb.scalar("SELECT count(*) FROM pg_inherits WHERE inhparent = 'velmar_events'::regclass"));
    };
    const long at_start = partitions();
    const long missing = missing_partitions(tdb, 10);
    ASSERT_GT(missing, 0);
    test::LogCapture log;
    PartitionMaintenance upkeep(db, PartitionInterval::day, log::get_logger("Core"), 10);
    const Instant t0{1'800'000'000'000'000LL};
    upkeep.run(t0);
    EXPECT_EQ(partitions(), at_start + missing);  // today and 10 ahead
    EXPECT_TRUE(log.contains("Core", log::INFO,
                             "🗓️ Created " + std::to_string(missing) + " partition(s) of velmar_events ahead of time"));

    tdb.query("DROP TABLE velmar_events_p" + *tdb.scalar("SELECT to_char(now() AT TIME ZONE 'UTC' + interval '10 days', 'YYYYMMDD')"));
    upkeep.run(Instant{t0.micros + 3'599'000'000LL});  // within the hour: not made again
    EXPECT_EQ(partitions(), at_start + missing - 1);
    upkeep.run(Instant{t0.micros + 3'600'000'000LL});
    EXPECT_EQ(partitions(), at_start + missing);
    for (const log::Record& r : log.records()) EXPECT_LT(r.level, log::WARNING) << r.message;

    // The default partition holding rows: one WARNING when it begins, one INFO line when it ends.
    ASSERT_EQ(db.TEST_execute_batch_insert("velmar_events", {event("far", today_utc(tdb) + 60 * kDay)}), 1);
    log.clear();
    upkeep.run(Instant{t0.micros + 3'700'000'000LL});
    upkeep.run(Instant{t0.micros + 3'800'000'000LL});
    EXPECT_EQ(upkeep.rows_outside_partitions(), 1);
    std::size_t warnings = 0;
    for (const log::Record& r : log.records())
        if (r.level == log::WARNING) {
            ++warnings;
            EXPECT_THAT(r.message, HasSubstr("1 event(s) lie outside the partitions"));
        }
    EXPECT_EQ(warnings, 1u);
    tdb.query("DELETE FROM velmar_events WHERE unique_id = 'far'");
    upkeep.run(Instant{t0.micros + 3'900'000'000LL});
    upkeep.run(Instant{t0.micros + 4'000'000'000LL});
    EXPECT_EQ(upkeep.rows_outside_partitions(), 0);
    EXPECT_EQ(log.records().size(), 2u);
    EXPECT_TRUE(log.contains("Core", log::INFO, "✅ velmar_events_default holds no events any more"));

    log.clear();
    db.close();
    EXPECT_NO_THROW(upkeep.run(Instant{t0.micros + 10 * 3'600'000'000LL}));
    std::size_t errors = 0;
    for (const log::Record& r : log.records_of("Core")) errors += r.level == log::ERROR;
    EXPECT_EQ(errors, 2u);
}

// On a table that is not partitioned, the partition operations do nothing.
TEST_F(PartitionTest, AnUnpartitionedTableHasNoPartitionsToManage) {
    tdb.query("DROP TABLE velmar_events");
    tdb.query(schema_migrations()[0].sql);
    ASSERT_EQ(db.TEST_execute_batch_insert("velmar_events", {event("a", 0)}), 1);
    EXPECT_EQ(create_event_partitions(db, PartitionInterval::day), 0);
    EXPECT_EQ(default_partition_rows(db), 0);
    EXPECT_TRUE(drop_event_partitions_before(db, now_utc(), false).empty());
    EXPECT_EQ(tdb.count("velmar_events"), 1);
}

// The watermark, the statistics' recent window and the health check's hour over 20 day
// partitions of 100,000 rows: each reads the partitions its time bound leaves, and a partition
// holding rows outside its window by an index (a sequential scan only of a partition the window
// takes whole). The rows lie so that a window takes a few percent of a partition it cuts at any
// hour of the day (TestDatabase::fill_events_around_windows).
TEST_F(PartitionTest, HotReadsPruneAndUseIndexesOver20Partitions) {
    tdb.query("SELECT velmar_create_event_partitions('day', 19, now() - interval '19 days')");
    tdb.fill_events_around_windows(20, 100'000);
    auto plan = [&](const std::string& sql, const Params& params) {
        std::string text;
        for (const Map& row : db.execute_query("EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF) " + sql, params))
            text += row.get("QUERY PLAN").as_text() + "\n";
        return text;
    };
    // A busy source, and one silent since its only event 19 days ago: neither may walk the other
    // sources' rows.
    tdb.query("INSERT INTO velmar_events (unique_id, time_created, source_system) VALUES "
              "('silent', now() - interval '19 days', 'filer-silent')");
    tdb.query("VACUUM ANALYZE velmar_events");
    for (const char* source : {"filer-07", "filer-silent"}) {
        SCOPED_TRACE(source);
        const std::string watermark = plan(
            "SELECT MAX(time_created) FROM velmar_events WHERE source_system = $1 AND time_created <= now() + interval '24 hours'",
            {source});
        EXPECT_THAT(watermark, ::testing::ContainsRegex("Index Only Scan( Backward)? using velmar_events_\\w*source\\w*_idx"))
            << watermark;
        EXPECT_THAT(watermark, ::testing::Not(HasSubstr("Rows Removed by Filter"))) << watermark;
        EXPECT_EQ(tdb.rows_seq_scanned_unwanted(watermark), 0) << watermark;  // the empty partitions made ahead may be
        EXPECT_THAT(watermark, HasSubstr("Subplans Removed")) << "the partitions after tomorrow are skipped\n" << watermark;
    }

    long could_read_beyond = 0;  // whether these plans could go wrong at this hour at all
    for (const auto& [window, wanted] : std::vector<std::pair<std::string, std::string>>{
             {"SELECT COUNT(*) FROM velmar_events WHERE time_created >= NOW() - INTERVAL '1 hour'",
              test::TestDatabase::window_rows_1h},
             {"SELECT source_system, COUNT(*) FROM velmar_events WHERE time_created >= NOW() - 2 * "
              "INTERVAL '1 hour' GROUP BY source_system",
              test::TestDatabase::window_rows_2h}}) {
        SCOPED_TRACE(window);
        const std::string p = plan(window, {});
        EXPECT_THAT(p, HasSubstr("Subplans Removed")) << p;
        EXPECT_EQ(tdb.rows_seq_scanned_unwanted(p, wanted), 0) << p;
        could_read_beyond += tdb.rows_unwanted_in_read_tables(p, wanted);
    }
    // At any hour one of the windows cuts a partition: a missing index would show above.
    EXPECT_GT(could_read_beyond, 0);
    EXPECT_EQ(db.health_check().get("recent_events").as_int(),
              std::stol(*tdb.scalar(std::string("SELECT count(*) FROM velmar_events WHERE ") + test::TestDatabase::window_rows_1h)));
}

}  // namespace
}  // namespace qv

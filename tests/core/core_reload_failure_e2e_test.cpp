// Reload failures in the running core program: a file that turns invalid, disappears and comes
// back; the settings in force stay until it is loadable again.

#include <gtest/gtest.h>

#include "core_process.h"
#include "core_reload.h"
#include "support/fake_http_server.h"
#include "support/test_database.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CoreProcess;
using test::FakeResponse;
using test::SqlRow;
using test::kReloadDone;
using test::kStatusLine;
using test::reload_config;
using test::service_rows;

// The process runs through three states of the file, and each wait asks for two reports of the
// same state. The second report shows that a failed check is repeated at the next one, although
// the file did not change in between.
TEST(CoreReloadFailureE2E, InvalidThenDeletedThenRestored) {
    test::TestDatabase db;
    test::FakeHttpServer feed, grafana;
    feed.set_response("/feed.txt", FakeResponse::text(test::kReloadFeed));
    grafana.set_response("/api/health", FakeResponse::json(R"({"status": "degraded"})"));
    CoreProcess core;
    Json config = reload_config(db, feed);
    // With the updater off, its category adds no rows to service_rows and the status line shows
    // N/A for the extensions.
    config["ransomware_auto_update"]["enabled"] = false;
    core.write_config(config);
    core.start();
    ASSERT_TRUE(core.wait_for(kStatusLine, 15s)) << core.stderr_text();

    // A syntax error: one error line and one row per check, the settings in force stay.
    core.write_config_text(R"({"core": {"logging_level": "ERROR",}})");
    std::string failed = " - CR - ERROR - Failed to reload config: Invalid JSON in config: " + core.config_path();
    ASSERT_TRUE(core.wait_for(failed, 20s, 2)) << core.stderr_text();

    // Deleted: a warning per check, nothing else changes.
    fs::remove(core.config_path());
    std::string missing = " - CR - WARNING - Config file missing during reload check: " + core.config_path();
    // The file is written back right after the second warning, ahead of the next cycle 5 seconds
    // later. The count of exactly 2 warnings in the table depends on that.
    ASSERT_TRUE(core.wait_for(missing, 20s, 2)) << core.stderr_text();

    // Restored with Grafana switched on: applied at the next check.
    config["grafana"] = {{"enabled", true}, {"healthcheck_url", grafana.url() + "/api/health"}};
    core.write_config(config);
    ASSERT_TRUE(core.wait_for(kReloadDone, 15s)) << core.stderr_text();
    ASSERT_TRUE(core.wait_for("Database : OK | Grafana : DEGRADED | Extension : N/A", 10s)) << core.stderr_text();
    EXPECT_GE(grafana.request_count(), 1u);

    core.send_signal(SIGTERM);
    EXPECT_EQ(core.wait_exit(20s), 0) << core.stderr_text();
    // Counted after the exit, when no further line can be added.
    EXPECT_EQ(core.count(failed), 2u) << "no failure once the file was gone";
    std::string err = core.stderr_text();
    // The inner find gives the first failure, and searching from one character further on gives
    // the second.
    std::size_t second_failure = err.find(failed, err.find(failed) + 1);
    // The broken text asks for level ERROR. Had any of it been applied, the status lines would
    // have stopped after the failures.
    EXPECT_NE(err.find(kStatusLine, second_failure), std::string::npos) << "the console stays at INFO";

    std::string error = "Invalid JSON in config: " + core.config_path();
    std::string grafana_section = R"({"enabled": true, "healthcheck_url": ")" + grafana.url() + R"(/api/health"})";
    std::vector<SqlRow> rows = service_rows(db);
    using R = SqlRow;
    // Only this beginning of the table is fixed. How many Grafana rows follow depends on the
    // number of cycles that fit in before SIGTERM.
    std::vector<R> expected{R{"INFO", "Core", "Service started", std::nullopt},
                            R{"ERROR", "Core", "Config reload failed", error},
                            R{"ERROR", "Core", "Config reload failed", error},
                            R{"INFO", "Core", "Config reloaded",
                              R"({"logging_level": "INFO", "config_reload_minutes": 0, "health_check_interval_seconds": 5})"},
                            R{"INFO", "Grafana", "Grafana health check enabled via config reload", grafana_section}};
    // The extra one is the closing "Service stopped" row, which makes rows.back() below a row of
    // its own and not the last of the expected ones.
    ASSERT_GE(rows.size(), expected.size() + 1);
    EXPECT_EQ(std::vector<R>(rows.begin(), rows.begin() + static_cast<long>(expected.size())), expected);
    // The bound i + 1 leaves out the last row, which is checked separately. Each row between must
    // be the same warning, whatever their number.
    for (std::size_t i = expected.size(); i + 1 < rows.size(); ++i)
        EXPECT_EQ(rows[i], (R{"WARNING", "Grafana", "Grafana health WARN", "degraded"}));
    EXPECT_EQ(rows.back(), (R{"INFO", "Core", "Service stopped", std::nullopt}));
    // Log lines stored by the sink carry the logger's short name CR as category, so service_rows,
    // which selects Core, does not return them and they need a query of their own.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM velmar_system_logs WHERE category = 'CR' AND log_level = 'WARNING' "
                        "AND message LIKE 'Config file missing during reload check: %'"),
              "2")
        << "the warnings reach the table through the sink";
}

}  // namespace
}  // namespace qv

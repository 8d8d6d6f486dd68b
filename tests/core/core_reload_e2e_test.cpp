// Configuration reloads in the running core program: a touched file, the updater switched off and
// on again, a new log level, then SIGINT.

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

// Each phase ends on one more "Config reload complete" line: the waits ask for it once, then 2, 3
// and 4 times, so the line of an earlier reload cannot satisfy a later wait. The rows are compared
// only after the process has exited.
TEST(CoreReloadE2E, TouchUpdaterOffAndOnAndANewLogLevel) {
    test::TestDatabase db;
    test::FakeHttpServer feed;
    feed.set_response("/feed.txt", FakeResponse::text(test::kReloadFeed));
    CoreProcess core;
    Json config = reload_config(db, feed);
    core.write_config(config);
    core.start();
    ASSERT_TRUE(core.wait_for(kStatusLine, 15s)) << core.stderr_text();
    // The first updater has now made its one request. With 10 minutes to its next one, a second
    // request can only come from a new updater.
    ASSERT_TRUE(feed.wait_for_requests(1, 10s));

    // Touched without a change: the whole reload, no switch rows.
    core.touch_config();
    ASSERT_TRUE(core.wait_for(kReloadDone, 15s)) << core.stderr_text();
    EXPECT_EQ(core.count(" - CR - INFO - Detected config change, reloading " + core.config_path()), 1u);
    EXPECT_EQ(core.count(" - CR - INFO - Telegram alerter reloaded"), 1u);

    // Updater off: stopped, and the catalogue field shows N/A from this cycle on.
    config["ransomware_auto_update"]["enabled"] = false;
    core.write_config(config);
    ASSERT_TRUE(core.wait_for(kReloadDone, 15s, 2)) << core.stderr_text();
    EXPECT_EQ(core.count(" - CR - INFO - Ransomware updater disabled via config reload; stopping"), 1u);
    ASSERT_TRUE(core.wait_for("| Extension : N/A", 10s)) << core.stderr_text();

    // On again, with a short interval: a new updater that fetches at once.
    config["ransomware_auto_update"]["enabled"] = true;
    // 0.05 minutes is 3 seconds. The debug phase depends on it: the line it waits for comes from
    // the updater's next check, which has to fall inside a 10 second wait.
    config["ransomware_auto_update"]["check_interval_minutes"] = 0.05;
    core.write_config(config);
    ASSERT_TRUE(core.wait_for(kReloadDone, 15s, 3)) << core.stderr_text();
    EXPECT_EQ(core.count(" - CR - INFO - Ransomware updater enabled via config reload; starting"), 1u);
    EXPECT_TRUE(feed.wait_for_requests(2, 10s));
    // The 2 stands for the entries "locked" and "crypt"; the four lines of the feed that begin
    // with # are not counted.
    ASSERT_TRUE(core.wait_for("| Extension : 2", 10s)) << core.stderr_text();
    // No debug line may exist before the level changes, otherwise the wait below would prove
    // nothing.
    EXPECT_EQ(core.count(" - DEBUG - "), 0u);

    // A new console level: the updater thread's debug lines appear.
    config["core"]["logging_level"] = "DEBUG";
    core.write_config(config);
    ASSERT_TRUE(core.wait_for(kReloadDone, 15s, 4)) << core.stderr_text();
    EXPECT_TRUE(core.wait_for(" - RA - DEBUG - 🔍 Checking for ransomware extensions updates...", 10s)) << core.stderr_text();

    core.send_signal(SIGINT);
    EXPECT_TRUE(core.wait_for(" - CR - INFO - Received signal 2, shutting down", 3s));
    EXPECT_EQ(core.wait_exit(20s), 0) << core.stderr_text();

    // The details column is compared as text, so these pieces must match the order of the keys in
    // the configuration and the spacing after commas and colons.
    std::string section = R"("feed_urls": [")" + feed.url() + R"(/feed.txt"])";
    std::string core_info = R"({"logging_level": "INFO", "config_reload_minutes": 0, "health_check_interval_seconds": 5})";
    std::string core_debug = R"({"logging_level": "DEBUG", "config_reload_minutes": 0, "health_check_interval_seconds": 5})";
    using R = SqlRow;
    // In each reload the "Config reloaded" row comes before the updater's own rows. The two equal
    // rows in succession are the touch and the switch-off. The change to DEBUG leaves the updater
    // running, so its last "Service stopped" belongs to the shutdown, where it precedes the one of
    // Core.
    EXPECT_EQ(service_rows(db),
              (std::vector<R>{
                  R{"INFO", "Core", "Service started", std::nullopt},
                  R{"INFO", "RansomwareUpdater", "Service started", std::nullopt},
                  R{"INFO", "Core", "Config reloaded", core_info},
                  R{"INFO", "Core", "Config reloaded", core_info},
                  R{"INFO", "RansomwareUpdater", "Service stopped", std::nullopt},
                  R{"INFO", "RansomwareUpdater", "Disabled via config reload",
                    R"({"enabled": false, )" + section + R"(, "check_interval_minutes": 10})"},
                  R{"INFO", "Core", "Config reloaded", core_info},
                  R{"INFO", "RansomwareUpdater", "Service started", std::nullopt},
                  R{"INFO", "RansomwareUpdater", "Enabled via config reload",
                    R"({"enabled": true, )" + section + R"(, "check_interval_minutes": 0.05})"},
                  R{"INFO", "Core", "Config reloaded", core_debug},
                  R{"INFO", "RansomwareUpdater", "Service stopped", std::nullopt},
                  R{"INFO", "Core", "Service stopped", std::nullopt},
              }));
}

TEST(CoreReloadE2E, NewFeedAddressesApplyAtAReload) {
    test::TestDatabase db;
    // Two servers keep the requests to the old address and to the new one countable apart.
    test::FakeHttpServer feed, mirror;
    feed.set_response("/feed.txt", FakeResponse::text(test::kReloadFeed));
    // One entry more than kReloadFeed, "wcry", so the status line shows 3 instead of 2 once the
    // catalogue comes from the mirror.
    mirror.set_response("/mirror.txt", FakeResponse::text("# feed\n# 2\n# 3\n# 4\nlocked\ncrypt\nwcry\n"));
    CoreProcess core;
    Json config = reload_config(db, feed);
    core.write_config(config);
    core.start();
    // A count of 2 means the first fetch is complete. Changing the address earlier could leave the
    // old server without the single request that is counted at the end.
    ASSERT_TRUE(core.wait_for("| Extension : 2", 15s)) << core.stderr_text();

    config["ransomware_auto_update"]["feed_urls"] = {mirror.url() + "/mirror.txt"};
    core.write_config(config);
    ASSERT_TRUE(core.wait_for(kReloadDone, 15s)) << core.stderr_text();
    EXPECT_EQ(core.count(" - CR - INFO - Ransomware updater settings changed via config reload; restarting"), 1u);
    EXPECT_TRUE(mirror.wait_for_requests(1, 10s)) << "the new address is fetched without a restart";
    ASSERT_TRUE(core.wait_for("| Extension : 3", 15s)) << core.stderr_text();
    // With an interval of 10 minutes the old updater would not have asked again this soon anyway;
    // the exact count also rules out that the restarted one begins with the old address.
    EXPECT_EQ(feed.requests_to("/feed.txt").size(), 1u) << "the old address is no longer asked";

    core.send_signal(SIGTERM);
    EXPECT_EQ(core.wait_exit(20s), 0) << core.stderr_text();
}

}  // namespace
}  // namespace qv

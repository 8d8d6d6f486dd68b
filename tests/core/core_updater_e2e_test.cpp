// The updater inside the running core: a feed server that never answers (the updater thread hangs
// in its download, while the health loop keeps its pace and a stop takes no longer than the
// 5-second wait for that thread), and new feed addresses taken at a configuration reload.

#include <gtest/gtest.h>

#include "core_process.h"
#include "core_reload.h"
#include "support/fake_http_server.h"
#include "support/test_database.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::CoreProcess;
using test::FakeResponse;
using test::SqlRow;

const char* const kStatusLine = " - CR - INFO - Database : OK | Grafana : DISABLED | Extension : 0";

TEST(CoreUpdaterE2E, AFeedThatNeverAnswersDelaysNeitherTheLoopNorTheStop) {
    test::TestDatabase db;
    test::FakeHttpServer feed;
    feed.set_response("/feed.txt", FakeResponse::never_answers());
    CoreProcess core;
    Json config = db.config();
    config["core"] = {{"health_check_interval_seconds", 5}};
    config["ransomware_auto_update"] = {
        {"enabled", true}, {"feed_urls", {feed.url() + "/feed.txt"}}, {"timeout_seconds", 60}, {"max_retries", 1}};
    core.write_config(config);
    core.start();

    ASSERT_TRUE(feed.wait_for_requests(1, 10s)) << core.stderr_text();
    ASSERT_TRUE(core.wait_for(kStatusLine, 10s)) << core.stderr_text();
    auto first = CoreProcess::Clock::now();
    ASSERT_TRUE(core.wait_for(kStatusLine, 20s, 3)) << core.stderr_text();
    auto third = CoreProcess::Clock::now();
    EXPECT_LT(third - first, 14s) << "two more cycles at the 5-second pace while the download hangs";
    EXPECT_EQ(feed.request_count(), 1u) << "still inside the first download";

    std::this_thread::sleep_for(300ms);
    auto signalled = CoreProcess::Clock::now();
    core.send_signal(SIGTERM);
    EXPECT_TRUE(core.wait_for(" - CR - INFO - Received signal 15, shutting down", 20s));
    EXPECT_EQ(core.wait_exit(30s), 0) << core.stderr_text();
    // The stop ends the sleep and cuts the hanging download short: well inside the rest of the
    // sleep plus the 5 s the stop would give the updater thread (a bound wide for a loaded machine).
    EXPECT_LT(core.exited_at() - signalled, 5s) << core.stderr_text();

    std::string err = core.stderr_text();
    EXPECT_NE(err.find(" - RA - INFO - ✅ Auto-update scheduler stopped"), std::string::npos) << err;
    EXPECT_NE(err.find(" - CR - INFO - QuorVelmar core services stopped"), std::string::npos) << err;
    using R = SqlRow;
    EXPECT_EQ(db.query("SELECT log_level, category, message FROM velmar_system_logs "
                       "WHERE category IN ('Core', 'RansomwareUpdater') ORDER BY id"),
              (std::vector<R>{R{"INFO", "Core", "Service started"}, R{"INFO", "RansomwareUpdater", "Service started"},
                              R{"INFO", "RansomwareUpdater", "Service stopped"}, R{"INFO", "Core", "Service stopped"}}));
}

// A reload that changes only the feed addresses: the running updater's next cycle fetches from the
// new one, without a restart of the updater.
TEST(CoreUpdaterE2E, AReloadHandsTheNewFeedAddressesToTheRunningUpdater) {
    test::TestDatabase db;
    test::FakeHttpServer feed;
    feed.set_response("/old.txt", FakeResponse::text("# feed\n# 2\n# 3\n# 4\nlocked\n"));
    feed.set_response("/new.txt", FakeResponse::text("# feed\n# 2\n# 3\n# 4\nlocked\ncrypt\n"));
    CoreProcess core;
    Json config = test::reload_config(db, feed);
    config["ransomware_auto_update"]["feed_urls"] = Json::array({feed.url() + "/old.txt"});
    config["ransomware_auto_update"]["check_interval_minutes"] = 0.05;  // a cycle every 3 seconds
    core.write_config(config);
    core.start();
    ASSERT_TRUE(feed.wait_for_requests(1, 10s)) << core.stderr_text();

    config["ransomware_auto_update"]["feed_urls"] = Json::array({feed.url() + "/new.txt"});
    core.write_config(config);
    ASSERT_TRUE(core.wait_for(test::kReloadDone, 20s)) << core.stderr_text();
    const auto deadline = CoreProcess::Clock::now() + 20s;
    while (feed.requests_to("/new.txt").empty() && CoreProcess::Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(feed.requests_to("/new.txt").empty()) << core.stderr_text();
    core.send_signal(SIGTERM);
    EXPECT_EQ(core.wait_exit(30s), 0) << core.stderr_text();
    EXPECT_EQ(db.query("SELECT extension FROM velmar_extensions WHERE source = 'remote' ORDER BY id"),
              (std::vector<SqlRow>{{"*.locked"}, {"*.crypt"}}));
    EXPECT_EQ(core.count(" - CR - INFO - Ransomware updater enabled via config reload; starting"), 0u);
}

}  // namespace
}  // namespace qv

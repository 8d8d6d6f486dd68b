// The monitor's test hooks (TEST_status, TEST_is_ransomware_filename), which nothing in the program calls,
// on a monitor built in this process against a fresh database.

#include "monitor.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/test_database.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qv::Json;
using qv::collector::QuorVelmarMonitor;

// Fixture for tests that build the monitor in their own body, from the config.json that SetUp
// writes for this test's own database. Because construction and initialize() are left to the test,
// it can add catalogue rows first and look at the monitor on both sides of initialize().
class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        Json config = db_.config();
        // Two sources, one of them disabled: the status test expects config_sources to be 2, so
        // disabled ones are counted.
        config["audit_sources"] = Json::array({Json{{"name", "a"}, {"audit_file", "/x.xml"}},
                                               Json{{"name", "b"}, {"enabled", false}, {"audit_file", "/y.xml"}}});
        std::ofstream(dir_ / "config.json") << qv::to_json_text(config);
    }
    qv::test::TempDir tmp_{"qv-monitor-test"};
    // Initialised from tmp_, so it must stay declared after it: members are built in declaration
    // order.
    const fs::path dir_ = tmp_.path();
    qv::test::TestDatabase db_;
};

TEST_F(MonitorTest, StatusBeforeAndAfterInitialisation) {
    QuorVelmarMonitor monitor(dir_ / "config.json");
    qv::Map before = monitor.TEST_status();
    EXPECT_EQ(before.get("running"), qv::Value(false));
    // Null, not an "unhealthy" map, until initialize() has run; the same key holds a map
    // afterwards.
    EXPECT_TRUE(before.get("database_health").is_null());
    EXPECT_EQ(before.get("config_sources"), qv::Value(2));
    EXPECT_GE(before.get("uptime_seconds").as_real(), 0.0);
    const qv::Map& stats = before.get("stats").as_map();
    EXPECT_EQ(stats.get("events_processed"), qv::Value(0));
    EXPECT_EQ(stats.get("threats_detected"), qv::Value(0));
    EXPECT_TRUE(stats.get("start_time").is_local_time());
    EXPECT_TRUE(stats.get("last_processing_time").is_null());

    ASSERT_TRUE(monitor.initialize());
    qv::Map after = monitor.TEST_status();
    ASSERT_TRUE(after.get("database_health").is_map());
    EXPECT_EQ(after.get("database_health").as_map().get("status"), qv::Value("healthy"));
}

TEST_F(MonitorTest, FileNameCheckUsesTheCatalogueAsStoredWhileTheCacheIsEmpty) {
    // The empty pattern is there for the last check below: an empty file name must not count as a
    // match for it.
    db_.query("INSERT INTO velmar_extensions (extension, source) VALUES ('*.LOCKY', 'remote'), ('*.crypted', 'remote'), "
              "('', 'remote')");
    QuorVelmarMonitor monitor(dir_ / "config.json");
    // Neither processor nor store yet.
    EXPECT_EQ(monitor.TEST_is_ransomware_filename("a.crypted"), std::make_pair(false, std::optional<std::string>()));

    ASSERT_TRUE(monitor.initialize());
    using Result = std::pair<bool, std::optional<std::string>>;
    // The text before the file name does not hinder the match, and the second value is the pattern
    // as stored, not the part of the name that matched.
    EXPECT_EQ(monitor.TEST_is_ransomware_filename("(v);/share/a.crypted"), (Result{true, "*.crypted"}));
    EXPECT_EQ(monitor.TEST_is_ransomware_filename("b.LOCKY"), (Result{true, "*.LOCKY"}));
    // Patterns are used as stored: an upper-case pattern does not match a lower-case name.
    EXPECT_EQ(monitor.TEST_is_ransomware_filename("b.locky"), (Result{false, std::nullopt}));
    // The pattern has to reach the end of the name, so a further suffix prevents the match.
    EXPECT_EQ(monitor.TEST_is_ransomware_filename("a.crypted.txt"), (Result{false, std::nullopt}));
    EXPECT_EQ(monitor.TEST_is_ransomware_filename(""), (Result{false, std::nullopt}));
}

}  // namespace

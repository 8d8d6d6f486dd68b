// The real collector with a file source and an fpolicy source at once: a file cycle that cannot
// finish (its part's store waits on a lock the test holds on the file registry) does not hold the
// FPolicy notifications back; once the lock goes, the file is stored whole and nothing twice.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "quorvelmar/clock.h"
#include "quorvelmar/database.h"
#include "quorvelmar/json.h"
#include "support/collector_process.h"
#include "support/fake_fpolicy_node.h"
#include "support/files.h"
#include "support/ontap_generator.h"
#include "support/test_database.h"

namespace {

namespace fs = std::filesystem;
namespace frames = qv::test::fpolicy_frames;
using namespace std::chrono_literals;
using qv::Json;
using qv::test::wait_until;

std::string notification(std::uint64_t i) {
    frames::Operation op;
    op.client_ip = "10.8.0." + std::to_string(i % 100 + 1);
    op.win_sid = "S-1-5-21-8-" + std::to_string(1000 + i % 20);
    op.generation_time_us = qv::now_utc().micros;
    return frames::frame(frames::payload("SCREEN_REQ", frames::screen_req(i, "SMB_WR", "/fp/f" + std::to_string(i) + ".dat", op)));
}

class FpolicyDuringFileCycle : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = qv::test::make_collector_home("qv-fpolicy-cycle");
    }
    void TearDown() override {
        collector_.reset();
        qv::test::leave_collector_home(base_, HasFailure());
    }
    long count(const std::string& sql) const { return std::stol(db_.scalar(sql).value_or("0")); }

    fs::path base_;
    qv::test::TestDatabase db_;
    std::unique_ptr<qv::test::CollectorProcess> collector_;
};

TEST_F(FpolicyDuringFileCycle, NotificationsAreStoredWhileAFileCycleWaitsOnItsStore) {
    constexpr long kFileEvents = 30000;
    constexpr long kNotifications = 600;
    qv::bench::OntapGeneratorOptions file;
    file.event_count = kFileEvents;
    file.time_base = qv::Instant{qv::now_utc().micros - 20LL * 60 * 1'000'000};
    file.time_step_micros = 2000;
    const std::string audit_file = (base_ / "audit_svm_files_last.xml").string();
    qv::bench::write_ontap_audit_file(audit_file, file);

    const Json shipped = qv::parse_json(qv::test::read_file(fs::path(QV_SOURCE_DIR) / "config" / "config.json"));
    const Json config{
        // One store at a time: the cycle waits on its first part's store, parts stream behind it.
        {"processing", {{"schedule_interval_seconds", 2}, {"batch_events", 2000}, {"store_connections", 1}}},
        {"audit_sources",
         Json::array({Json{{"name", "files"}, {"audit_file", audit_file}, {"initial_lookback_hours", 1}},
                      Json{{"name", "fp1"}, {"type", "fpolicy"}, {"listen", "127.0.0.1:0"}, {"svm", "svm1"},
                           {"policy_name", "qv"}, {"interval_seconds", 0.2}}})},
        {"threat_detection",
         {{"enable_ransomware_detection", true}, {"behaviour", shipped.at("threat_detection").at("behaviour")}}},
        {"database", db_.database_section()}};
    fs::create_directories(base_ / "config");
    std::ofstream(base_ / "config" / "config.json") << qv::to_json_text_indented(config);

    // Reads of the registry go on; its writes, which each part's store makes with the part, wait.
    qv::QuorVelmarDB holder(qv::DatabaseSettings::parse(db_.config()));
    qv::ConnectionLease lock = holder.get_connection();
    lock->execute("LOCK TABLE velmar_source_files IN SHARE MODE");

    collector_ = std::make_unique<qv::test::CollectorProcess>(base_);
    ASSERT_TRUE(collector_->wait_for("FPolicy fp1: listening on", 30s)) << collector_->output();
    std::smatch m;
    const std::string out = collector_->output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(FPolicy fp1: listening on [^\n]*\(port (\d+)\))"))) << out;
    const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));

    const std::string waiting =
        "SELECT count(*) FROM pg_locks WHERE relation = 'velmar_source_files'::regclass AND NOT granted";
    ASSERT_TRUE(wait_until([&] { return count(waiting) > 0; }, 60s)) << "the file's store never waited\n"
                                                                      << collector_->output();

    qv::test::FakeFpolicyNode node(port);
    ASSERT_TRUE(node.handshake("vs-8", "qv", "s-8", {"1.2"}).has_value());
    std::string burst;
    for (std::uint64_t i = 0; i < kNotifications; ++i) burst += notification(i);
    ASSERT_TRUE(node.send_raw(burst));

    const std::string fpolicy_rows = "SELECT count(*) FROM velmar_events WHERE source_system = 'svm1'";
    const std::string file_rows = "SELECT count(*) FROM velmar_events WHERE source_system = 'files'";
    EXPECT_TRUE(wait_until([&] { return count(fpolicy_rows) >= kNotifications; }, 90s))
        << count(fpolicy_rows) << " of " << kNotifications << " stored\n"
        << collector_->output();
    // Still within that cycle: its store waits, nothing of the file is stored, no progress either.
    EXPECT_GT(count(waiting), 0);
    EXPECT_EQ(count(file_rows), 0);
    EXPECT_EQ(count("SELECT count(*) FROM velmar_source_files WHERE source = 'files'"), 0);

    lock->rollback();
    EXPECT_TRUE(wait_until([&] { return count(file_rows) >= kFileEvents; }, 120s))
        << count(file_rows) << " of " << kFileEvents << "\n"
        << collector_->output();
    EXPECT_TRUE(wait_until([&] { return count("SELECT count(*) FROM velmar_source_files WHERE source = 'files'") == 1; }, 60s));
    EXPECT_EQ(collector_->stop(), 0);
    EXPECT_EQ(count(fpolicy_rows), kNotifications);
    EXPECT_EQ(count(file_rows), kFileEvents);
    EXPECT_EQ(count("SELECT count(DISTINCT unique_id) FROM velmar_events"), kFileEvents + kNotifications);
}

}  // namespace

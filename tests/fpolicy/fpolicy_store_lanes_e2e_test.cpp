// The real collector's fpolicy source across a reload that changes processing.store_connections
// while one of its batches is being stored: that store ends and its batch counts as stored, the
// next ones run on the new lanes, every notification is stored once, and the stop finds nothing
// left behind.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "quorvelmar/clock.h"
#include "quorvelmar/database.h"
#include "quorvelmar/json.h"
#include "support/collector_process.h"
#include "support/fake_fpolicy_node.h"
#include "support/files.h"
#include "support/test_database.h"

namespace {

namespace fs = std::filesystem;
namespace frames = qv::test::fpolicy_frames;
using namespace std::chrono_literals;
using qv::Json;
using qv::test::wait_until;

std::string notification(std::uint64_t i) {
    frames::Operation op;
    op.unix_uid = std::to_string(4000 + i % 30);
    op.generation_time_us = qv::now_utc().micros;
    return frames::frame(frames::payload("SCREEN_REQ", frames::screen_req(i, "NFS_WR", "/l/f" + std::to_string(i) + ".dat", op)));
}

class FpolicyStoreLanes : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = qv::test::make_collector_home("qv-fpolicy-lanes");
    }
    void TearDown() override {
        collector_.reset();
        qv::test::leave_collector_home(base_, HasFailure());
    }
    // A file cycle of 0.1 s: the configuration is looked at every second.
    void write_config(int store_connections) {
        const Json config{
            {"processing", {{"schedule_interval_seconds", 0.1}, {"store_connections", store_connections}}},
            {"audit_sources", Json::array({Json{{"name", "fp1"}, {"type", "fpolicy"}, {"listen", "127.0.0.1:0"},
                                                {"svm", "svm1"}, {"policy_name", "qv"}, {"interval_seconds", 1}}})},
            {"database", db_.database_section()}};
        qv::test::write_file(base_ / "config" / "config.json.tmp", qv::to_json_text_indented(config));
        fs::rename(base_ / "config" / "config.json.tmp", base_ / "config" / "config.json");
    }
    long stored() const { return std::stol(db_.scalar("SELECT count(*) FROM velmar_events").value_or("0")); }

    fs::path base_;
    qv::test::TestDatabase db_;
    std::unique_ptr<qv::test::CollectorProcess> collector_;
};

TEST_F(FpolicyStoreLanes, AReloadWithOtherStoreConnectionsKeepsEveryNotification) {
    fs::create_directories(base_ / "config");
    write_config(8);  // room for every batch of the burst: the cycle never waits on a store
    collector_ = std::make_unique<qv::test::CollectorProcess>(base_);
    ASSERT_TRUE(collector_->wait_for("FPolicy fp1: listening on", 30s)) << collector_->output();
    std::smatch m;
    const std::string out = collector_->output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(FPolicy fp1: listening on [^\n]*\(port (\d+)\))"))) << out;
    qv::test::FakeFpolicyNode node(static_cast<std::uint16_t>(std::stoi(m[1])));
    ASSERT_TRUE(node.handshake("vs-4", "qv", "s-4", {"1.2"}).has_value());

    // The first batch's store waits on a lock the test holds, so the reload finds it in flight.
    constexpr std::uint64_t kEach = 5000;
    qv::QuorVelmarDB holder(qv::DatabaseSettings::parse(db_.config()));
    qv::ConnectionLease lock = holder.get_connection();
    lock->execute("LOCK TABLE velmar_events IN SHARE MODE");
    std::string first;
    for (std::uint64_t i = 0; i < kEach; ++i) first += notification(i);
    ASSERT_TRUE(node.send_raw(first));
    const std::string waiting = "SELECT count(*) FROM pg_locks WHERE relation = 'velmar_events'::regclass AND NOT granted";
    ASSERT_TRUE(wait_until([&] { return std::stol(db_.scalar(waiting).value_or("0")) > 0; }, 60s)) << collector_->output();
    write_config(3);
    ASSERT_TRUE(collector_->wait_for("Configuration file changed, reloading", 60s)) << collector_->output();
    lock->rollback();
    ASSERT_TRUE(collector_->wait_for("FPolicy sources: 3 stores at once", 60s)) << collector_->output();
    std::string second;
    for (std::uint64_t i = kEach; i < 2 * kEach; ++i) second += notification(i);
    ASSERT_TRUE(node.send_raw(second));
    EXPECT_TRUE(wait_until([&] { return stored() >= static_cast<long>(2 * kEach); }, 120s))
        << stored() << " of " << 2 * kEach << "\n"
        << collector_->output();

    EXPECT_EQ(collector_->stop(), 0);
    const std::string log = collector_->output();
    EXPECT_NE(log.find("✅ FPolicy fp1: stopped, 0 buffered notifications stored"), std::string::npos) << log;
    EXPECT_EQ(log.find("could not be stored at the stop"), std::string::npos) << log;
    EXPECT_EQ(stored(), static_cast<long>(2 * kEach));
    EXPECT_EQ(std::stol(db_.scalar("SELECT count(DISTINCT unique_id) FROM velmar_events").value_or("0")),
              static_cast<long>(2 * kEach));
}

}  // namespace

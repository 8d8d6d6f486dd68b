// Two real collectors with one fpolicy source, against fake ONTAP nodes and a real PostgreSQL:
// only the one holding the source's lock stores; the other keeps what it is sent in its buffer,
// says why each time it is due, and stores it once the first stops.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "quorvelmar/clock.h"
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
using qv::test::CollectorProcess;
using qv::test::FakeFpolicyNode;
using qv::test::wait_until;

constexpr const char* kLockedOut = "Source fp1 is read by another collector (it holds the source's lock): skipped until it stops";

class FpolicySourceLock : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qv-fpolicy-lock-e2e.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        if (!HasFailure()) fs::remove_all(base_, ec);
        else std::fprintf(stderr, "collector homes kept for inspection: %s\n", base_.c_str());
    }

    // A collector in its own home with the fpolicy source fp1; its listening port in `port`.
    std::unique_ptr<CollectorProcess> start(const std::string& home_name, std::uint16_t& port) {
        const fs::path home = base_ / home_name;
        fs::create_directories(home / "config");
        fs::copy_file(fs::path(QV_BIN_DIR) / "collector", home / "collector");
        const Json source{{"name", "fp1"},  {"type", "fpolicy"},        {"listen", "127.0.0.1:0"},
                          {"svm", "svm1"},  {"policy_name", "qv"},      {"interval_seconds", 0.2},
                          {"volumes", {{"1001", "vol1"}}}};
        const Json config{{"processing", {{"schedule_interval_seconds", 5}}},
                          {"audit_sources", Json::array({source})},
                          {"database", db_.database_section()}};
        std::ofstream(home / "config" / "config.json") << qv::to_json_text_indented(config);
        auto collector = std::make_unique<CollectorProcess>(home);
        EXPECT_TRUE(collector->wait_for("FPolicy fp1: listening on", 30s)) << collector->output();
        std::smatch m;
        const std::string out = collector->output();
        EXPECT_TRUE(std::regex_search(out, m, std::regex(R"(\(port (\d+)\))")));
        port = m.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(m[1]));
        return collector;
    }

    std::unique_ptr<FakeFpolicyNode> node(std::uint16_t port) {
        auto n = std::make_unique<FakeFpolicyNode>(port);
        EXPECT_TRUE(n->handshake("vs-9", "qv", "sess-1", {"1.2"}).has_value());
        return n;
    }
    // Notifications [from, to) of the session, with their generation times: the same keys whichever
    // collector they reach.
    void send(FakeFpolicyNode& n, std::uint64_t from, std::uint64_t to) const {
        for (std::uint64_t i = from; i < to; ++i) {
            frames::Operation op;
            op.generation_time_us = t0_ + static_cast<std::int64_t>(i) * 1000;
            op.win_sid = "S-1-5-21-9-1001";
            op.client_ip = "10.9.0.1";
            n.send_raw(frames::frame(frames::payload("SCREEN_REQ", frames::screen_req(i, "SMB_WR", "/d/f" + std::to_string(i) + ".txt", op))));
        }
    }
    long stored() const { return std::stol(db_.scalar("SELECT count(*) FROM velmar_events").value_or("0")); }

    fs::path base_;
    qv::test::TestDatabase db_;
    const std::int64_t t0_ = qv::now_utc().micros - 60'000'000;
};

TEST_F(FpolicySourceLock, TheSecondCollectorStoresNothingUntilTheFirstStops) {
    std::uint16_t port_a = 0, port_b = 0;
    auto first = start("a", port_a);
    auto to_first = node(port_a);
    send(*to_first, 0, 100);
    ASSERT_TRUE(wait_until([&] { return stored() == 100; }, 60s)) << first->output();

    auto second = start("b", port_b);
    ASSERT_TRUE(second->wait_for(kLockedOut, 30s, 2)) << second->output();
    // The same hundred reach the second too, and fifty more.
    auto to_second = node(port_b);
    send(*to_second, 0, 150);
    ASSERT_TRUE(second->wait_for(kLockedOut, 30s, second->count(kLockedOut) + 2)) << second->output();
    EXPECT_EQ(stored(), 100);
    EXPECT_EQ(second->count("📄 fp1:"), 0u) << second->output();
    EXPECT_EQ(first->count(kLockedOut), 0u);

    // The first stops: the second takes the source over and stores what it holds, once.
    EXPECT_EQ(first->stop(), 0) << first->output();
    ASSERT_TRUE(wait_until([&] { return stored() == 150; }, 60s)) << second->output();
    EXPECT_EQ(std::stol(db_.scalar("SELECT count(DISTINCT unique_id) FROM velmar_events").value_or("0")), 150);
    EXPECT_EQ(second->stop(), 0) << second->output();
}

}  // namespace

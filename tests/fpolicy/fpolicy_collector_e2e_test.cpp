// The real collector with an fpolicy source against fake ONTAP nodes and a real PostgreSQL:
// mixed SMB/NFS notifications stored once with their columns, two nodes at once, a reconnect
// that replays, a ransomware burst raising the behaviour findings, hostile frames beside good
// ones, the drain at stop, and back pressure while the database is down.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorvelmar/clock.h"
#include "quorvelmar/http_client.h"
#include "quorvelmar/json.h"
#include "support/collector_process.h"
#include "support/fake_fpolicy_node.h"
#include "support/fake_http_server.h"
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

// Runs the collector as a separate process with its own home directory and database. Tests learn
// about it from outside only: through its output, its tables, its metrics page and the connections
// that the fake nodes hold to it. A test writes a configuration, starts the process, reads the
// listening port from the output and only then connects nodes.
class FpolicyE2e : public ::testing::Test {
protected:
    explicit FpolicyE2e(qv::test::Cluster cluster = qv::test::Cluster::shared) : db_(cluster) {}
    void SetUp() override {
        base_ = qv::test::make_collector_home("qv-fpolicy-e2e");
    }
    // The process object is released before its home directory is dealt with. HasFailure() is
    // passed on so that the helper knows how the test ended.
    void TearDown() override {
        collector_.reset();
        qv::test::leave_collector_home(base_, HasFailure());
    }

    // Port 0 lets the system pick a free port, which port_of() later reads from the output.
    // `changes` replaces whole top-level keys. The volumes entry supplies the name seen in stored
    // paths such as "(vol1);/dir1/f1.dat".
    static Json fpolicy_source(const std::string& name, Json changes = Json::object()) {
        Json source{{"name", name},       {"type", "fpolicy"}, {"listen", "127.0.0.1:0"},
                    {"svm", "svm1"},      {"policy_name", "qv"}, {"interval_seconds", 0.2},
                    {"volumes", {{"1001", "vol1"}}}};
        source.update(changes);
        return source;
    }
    // The configuration with these sources; `schedule`: the file cycle's interval (a reload is
    // looked for every tenth cycle).
    void write_config(const Json& sources, double schedule = 5, const Json& extra = Json::object()) {
        // The behaviour settings come from the configuration in the source tree, so the findings
        // are tested with those thresholds and not with values invented here.
        const Json shipped = qv::parse_json(qv::test::read_file(fs::path(QV_SOURCE_DIR) / "config" / "config.json"));
        const Json config{{"processing", {{"schedule_interval_seconds", schedule}}},
                          {"audit_sources", sources},
                          {"threat_detection",
                           {{"enable_ransomware_detection", true},
                            {"file_extension_monitoring", Json::array({"qvlock"})},
                            {"behaviour", shipped.at("threat_detection").at("behaviour")}}},
                          {"database", db_.database_section()}};
        Json whole = config;
        // Top-level keys in `extra` win over the ones above; the metrics tests add their section
        // this way.
        whole.update(extra);
        fs::create_directories(base_ / "config");
        // The text goes to a temporary name and is then renamed over the real one, so a running
        // collector that looks for changes cannot read a half-written file. The stream is a
        // temporary and is closed before the rename.
        std::ofstream(base_ / "config" / "config.json.tmp") << qv::to_json_text_indented(whole);
        fs::rename(base_ / "config" / "config.json.tmp", base_ / "config" / "config.json");
    }
    void start(Json source_changes = Json::object()) {
        write_config(Json::array({fpolicy_source("fp1", std::move(source_changes))}));
        collector_ = std::make_unique<CollectorProcess>(base_);
        ASSERT_TRUE(collector_->wait_for("FPolicy fp1: listening on", 30s)) << collector_->output();
        port_ = port_of("fp1");
    }
    // The port of the source's newest "listening on" line; 0 when there is none.
    std::uint16_t port_of(const std::string& source) const {
        const std::string out = collector_->output();
        // A restarted listener writes another line with a new port, so the loop goes through all
        // the matches and keeps the last one.
        const std::regex line("FPolicy " + source + R"(: listening on [^\n]*\(port (\d+)\))");
        std::uint16_t port = 0;
        for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
            port = static_cast<std::uint16_t>(std::stoi((*it)[1]));
        return port;
    }

    // A query without a value counts as 0.
    long count(const std::string& sql) const { return std::stol(db_.scalar(sql).value_or("0")); }
    long stored() const { return count("SELECT count(*) FROM velmar_events"); }
    // Returns as soon as at least n rows exist. It cannot notice surplus rows, which is why
    // several tests pause afterwards and then compare the count exactly.
    bool wait_stored(long n, std::chrono::milliseconds timeout = 120s) const {
        return wait_until([&] { return stored() >= n; }, timeout);
    }

    // Needs port_ to be set already. The session name becomes part of the unique_id of the stored
    // events, so two nodes with different sessions may send the same request numbers. EXPECT is
    // used because ASSERT cannot appear in a function that returns a value.
    std::unique_ptr<FakeFpolicyNode> node(const std::string& session) {
        auto n = std::make_unique<FakeFpolicyNode>(port_);
        EXPECT_TRUE(n->handshake("vs-77", "qv", session, {"1.1", "1.2", "2.0"}).has_value());
        return n;
    }

    fs::path base_;
    qv::test::TestDatabase db_;
    std::unique_ptr<CollectorProcess> collector_;
    std::uint16_t port_ = 0;
};

// One minute before this program started, in microseconds; mixed() counts its generation times
// from here.
const std::int64_t kBase = qv::now_utc().micros - 60'000'000;

// The i-th of a mix of SMB and NFS operations; the even ones carry a GenerationTime.
std::string mixed(std::uint64_t i) {
    static const char* kinds[] = {"SMB_WR", "SMB_REN", "NFS_DEL", "NFS_CREAT", "SMB_CLOSE", "NFS_WR", "SMB_SET_ATTR", "NFS_REN"};
    const std::string type = kinds[i % 8];
    frames::Operation op;
    op.client_ip = "10.9.0." + std::to_string(i % 200 + 1);
    // SMB operations identify the user by a Windows SID and the others by a Unix uid; i = 2 is
    // NFS_DEL with uid 2002.
    if (type.rfind("SMB", 0) == 0) op.win_sid = "S-1-5-21-7-" + std::to_string(1000 + i % 50);
    else op.unix_uid = std::to_string(2000 + i % 50);
    // One millisecond per step: i = 2 gives kBase + 2000 microseconds. Odd ones have no time of
    // their own.
    if (i % 2 == 0) op.generation_time_us = kBase + static_cast<std::int64_t>(i) * 1000;
    if (type.find("REN") != std::string::npos) op.target_path = "/dir" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".new";
    if (type == "SMB_CLOSE") op.wr_bytes = 100;
    return frames::frame(frames::payload(
        "SCREEN_REQ", frames::screen_req(i, type, "/dir" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".dat", op)));
}

TEST_F(FpolicyE2e, TenThousandMixedNotificationsFromTwoNodesAreStoredOnceWithTheirColumns) {
    start();
    auto a = node("node-a");
    auto b = node("node-b");
    // A hostile connection beside them: closed, the others unaffected.
    FakeFpolicyNode hostile(port_);
    hostile.handshake("vs-77", "qv", "bad", {"1.2"});
    // One node sends from a second thread while the other sends from the test's thread, so the
    // collector has to read both connections at once.
    std::thread sender_a([&] {
        for (std::uint64_t i = 0; i < 5000; ++i) a->send_raw(mixed(i));
    });
    for (std::uint64_t i = 0; i < 5000; ++i) b->send_raw(mixed(i));
    // Four 0xff bytes between quotes, in place of a proper frame. The collector has to close this
    // connection while the two nodes keep sending.
    hostile.send_raw(std::string("\"\xff\xff\xff\xff\"", 6));
    EXPECT_TRUE(hostile.wait_closed());
    sender_a.join();
    ASSERT_TRUE(wait_stored(10000)) << stored();
    // Leaves time for duplicates to appear, since the wait above ended at the first count of 10000
    // or more. Both nodes use the numbers 0 to 4999, so the distinct count also shows that the
    // session keeps their ids apart.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(stored(), 10000);
    EXPECT_EQ(count("SELECT count(DISTINCT unique_id) FROM velmar_events"), 10000);

    // The time is converted back to whole microseconds so it can be compared with kBase as text.
    // Sorting by unique_id puts node-a_1 first, then node-a_5, then node-b_2.
    const auto rows = db_.query(
        "SELECT unique_id, source_system, source_type, event_name, action_type, object_name, old_path, new_path, "
        "user_sid, coalesce(unix_uid::text, ''), user_ip, access_mask, "
        "(extract(epoch FROM time_created) * 1000000)::bigint::text, coalesce(computer_name, '') "
        "FROM velmar_events WHERE unique_id IN ('fpolicy_vs-77_node-a_1', 'fpolicy_vs-77_node-b_2', 'fpolicy_vs-77_node-a_5') "
        "ORDER BY unique_id");
    ASSERT_EQ(rows.size(), 3u);
    // SMB_REN #1 (no GenerationTime: arrival time)
    EXPECT_EQ(rows[0][0], "fpolicy_vs-77_node-a_1");
    EXPECT_EQ(rows[0][1], "svm1");
    EXPECT_EQ(rows[0][2], "FPOLICY-SMB");
    EXPECT_EQ(rows[0][3], "SMB_REN");
    EXPECT_EQ(rows[0][4], "file_rename");
    // For a rename the object is the new path, the same value as in new_path two columns later.
    EXPECT_EQ(rows[0][5], "(vol1);/dir1/f1.new");
    EXPECT_EQ(rows[0][6], "(vol1);/dir1/f1.dat");
    EXPECT_EQ(rows[0][7], "(vol1);/dir1/f1.new");
    EXPECT_EQ(rows[0][8], "S-1-5-21-7-1001");
    EXPECT_EQ(rows[0][10], "10.9.0.2");
    // The SVM where an audit file has `Computer`: findings and the response name it from there.
    EXPECT_EQ(rows[0][13], "svm1");
    // SMB_CLOSE #5 with written bytes: a write
    EXPECT_EQ(rows[1][0], "fpolicy_vs-77_node-a_5");
    // Number 5 selects NFS_WR in mixed(), so this row shows a write stored as file_access with
    // mask 0x2.
    EXPECT_EQ(rows[1][4], "file_access");
    EXPECT_EQ(rows[1][11], "0x2");
    // NFS_DEL #2 with its GenerationTime
    EXPECT_EQ(rows[2][2], "FPOLICY-NFS");
    EXPECT_EQ(rows[2][4], "file_delete");
    EXPECT_EQ(rows[2][9], "2002");
    // The stored time is the notification's own, exact to the microsecond, and not the time of
    // arrival.
    EXPECT_EQ(rows[2][12], std::to_string(kBase + 2000));
    EXPECT_TRUE(collector_->running());
}

TEST_F(FpolicyE2e, AReconnectReplayingItsLastHundredNotificationsStoresThemOnce) {
    start();
    {
        // The inner scope destroys this node, and the next one connects with the same session name
        // only after that.
        auto first = node("sess-r");
        for (std::uint64_t i = 0; i < 300; ++i) first->send_raw(mixed(i));
        ASSERT_TRUE(wait_stored(300));
    }
    // The same session again (within ONTAP's session time-out), replaying what it had not seen answered.
    auto again = node("sess-r");
    // Numbers 200 to 299 repeat what was already stored and produce the same unique ids, while 300
    // to 309 are new. That makes 310 rows and not 410.
    for (std::uint64_t i = 200; i < 300; ++i) again->send_raw(mixed(i));
    for (std::uint64_t i = 300; i < 310; ++i) again->send_raw(mixed(i));
    ASSERT_TRUE(wait_stored(310));
    std::this_thread::sleep_for(1s);  // a cycle or more after the last: nothing more comes
    EXPECT_EQ(stored(), 310);
}

TEST_F(FpolicyE2e, ARansomwareBurstRaisesTheBehaviourFindings) {
    start();
    auto n = node("burst");
    std::uint64_t id = 0;
    const std::int64_t t0 = qv::now_utc().micros - 30'000'000;
    // Each round writes a file and then renames it to a .qvlock name, 10 ms of event time after
    // the round before. The 400 rounds span about four seconds, spread over 20 directories, with
    // one user and one client throughout.
    for (int i = 0; i < 400; ++i) {
        frames::Operation op;
        op.win_sid = "S-1-5-21-66-1234";
        op.client_ip = "10.66.0.9";
        op.generation_time_us = t0 + i * 10'000;
        const std::string dir = "/share/d" + std::to_string(i % 20) + "/";
        op.wr_bytes = 4096;
        n->send_raw(frames::frame(frames::payload("SCREEN_REQ", frames::screen_req(++id, "SMB_CLOSE", dir + "r" + std::to_string(i) + ".docx", op))));
        // The same operation object is reused for the rename, so the byte count is cleared first;
        // it belongs to the close only.
        op.wr_bytes.reset();
        op.target_path = dir + "r" + std::to_string(i) + ".docx.qvlock";
        n->send_raw(frames::frame(frames::payload("SCREEN_REQ", frames::screen_req(++id, "SMB_REN", dir + "r" + std::to_string(i) + ".docx", op))));
    }
    ASSERT_TRUE(wait_stored(800));
    // The behaviour findings may come later than the rows, so this waits for one before counting.
    ASSERT_TRUE(wait_until([&] { return count("SELECT count(*) FROM threat_detections WHERE detection_rule = 'mass_change'") >= 1; }, 30s));
    // The burst must give one finding per behaviour rule, not one per file or per cycle, unlike
    // the rename rule below with its 400.
    EXPECT_EQ(count("SELECT count(*) FROM threat_detections WHERE detection_rule = 'extension_storm'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM threat_detections WHERE detection_rule = 'mass_change'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM threat_detections WHERE detection_rule = 'extension_storm' "
                    "AND 'S-1-5-21-66-1234' = ANY(affected_users)"),
              1);
    // Each rename's own rule (run on the connection's thread), linked to its event.
    EXPECT_EQ(count("SELECT count(*) FROM threat_detections t JOIN velmar_events e ON e.id = t.audit_event_id "
                    "WHERE t.detection_rule = 'file_encryption_rename' AND e.event_name = 'SMB_REN'"),
              400);
}

TEST_F(FpolicyE2e, KeepAlivesAloneStoreNothingAndAStopStoresWhatIsBuffered) {
    // With an interval of 30 seconds, the 500 notifications cannot be stored by the schedule
    // before the stop, so their rows must come from the drain.
    start(Json{{"interval_seconds", 30}, {"keep_alive_seconds", 0.5}});
    auto n = node("quiet");
    // Eight keep-alives 250 ms apart cover two seconds, four times the configured keep-alive
    // period, and must leave the table empty.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(n->send("KEEP_ALIVE", ""));
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(stored(), 0);
    for (std::uint64_t i = 0; i < 500; ++i) n->send_raw(mixed(i));
    std::this_thread::sleep_for(500ms);  // read by the server; its interval (30 s) is far off
    // Waits for the process to end, so the count on the next line needs no polling.
    ASSERT_EQ(collector_->stop(), std::optional<int>(0)) << collector_->output();
    EXPECT_EQ(stored(), 500);
    EXPECT_NE(collector_->output().find("FPolicy fp1: stopped, 500 buffered notifications stored"), std::string::npos)
        << collector_->output();
    // The final statistics come after that drain and count it.
    EXPECT_NE(collector_->output().find("📈 Stats: 500 events | "), std::string::npos) << collector_->output();
}

TEST_F(FpolicyE2e, AReloadAppliesChangedAddedAndRemovedSourcesWithoutLosingWhatIsBuffered) {
    // The temporary server takes a free port and gives it up when the lambda returns. The
    // configuration needs a known number here, because the test must know where to fetch the
    // metrics.
    const int metrics_port = [] {
        qv::test::FakeHttpServer gone;
        return gone.port();
    }();
    const Json metrics{{"metrics", {{"listen", "127.0.0.1:" + std::to_string(metrics_port)}}}};
    // A file cycle of 0.1 s: the configuration is looked at every second.
    write_config(Json::array({fpolicy_source("fp1", Json{{"interval_seconds", 30}})}), 0.1, metrics);
    collector_ = std::make_unique<CollectorProcess>(base_);
    ASSERT_TRUE(collector_->wait_for("FPolicy fp1: listening on", 30s)) << collector_->output();
    port_ = port_of("fp1");
    // The source's first run comes at once (its depth is published then); after it, what
    // arrives waits for the interval.
    ASSERT_TRUE(wait_until([&] {
        // A refused connection only means that the metrics page is not up yet, so it counts as
        // "not ready" and the wait goes on.
        try {
            return qv::make_http_client()
                       ->get("http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics", qv::HttpOptions{})
                       .body.find("quorvelmar_fpolicy_buffer_depth{source=\"fp1\"}") != std::string::npos;
        } catch (const qv::HttpError&) {
            return false;
        }
    }, 60s));
    auto before = node("sess-1");
    for (std::uint64_t i = 0; i < 300; ++i) before->send_raw(mixed(i));
    std::this_thread::sleep_for(1s);  // read into the buffer; the source's interval (30 s) is far off
    // Zero rows show that the 300 notifications are still held in memory when the configuration
    // changes, which is the state the reload has to preserve.
    EXPECT_EQ(stored(), 0);

    // fp1's policy changes (its listener restarts), fp2 is added.
    write_config(Json::array({fpolicy_source("fp1", Json{{"interval_seconds", 30}, {"policy_name", "qv2"}}),
                              fpolicy_source("fp2", Json{{"svm", "svm2"}})}),
                 0.1, metrics);
    ASSERT_TRUE(collector_->wait_for("FPolicy fp1: settings changed: listener restarted on 127.0.0.1:0, 300 buffered "
                                     "notifications kept"))
        << collector_->output();
    ASSERT_TRUE(collector_->wait_for("🔄 FPolicy fp2: added")) << collector_->output();
    // The restart closes connections made to the old listener, so a node has to connect again.
    EXPECT_TRUE(before->wait_closed());
    // The listener is bound to port 0 again and may get a different number, so port_ has to be
    // read anew.
    port_ = port_of("fp1");
    {
        FakeFpolicyNode old_policy(port_);
        // The handshake with the former policy name must now be refused, which shows that the new
        // setting is really in use.
        EXPECT_FALSE(old_policy.handshake("vs-77", "qv", "sess-x", {"1.2"}).has_value());
    }
    FakeFpolicyNode after(port_);
    // Same SVM id and session as before the restart, so the repeated numbers 250 to 299 get the
    // ids of notifications that are already buffered.
    ASSERT_TRUE(after.handshake("vs-77", "qv2", "sess-1", {"1.2"}).has_value());
    // A replay of what the node had sent before the restart, and ten new ones.
    for (std::uint64_t i = 250; i < 310; ++i) after.send_raw(mixed(i));
    // The added source keeps the default interval of 0.2 seconds, so its five rows appear quickly
    // while those of fp1 are still held.
    FakeFpolicyNode second(port_of("fp2"));
    ASSERT_TRUE(second.handshake("vs-88", "qv", "sess-2", {"1.2"}).has_value());
    for (std::uint64_t i = 0; i < 5; ++i) second.send_raw(mixed(i));
    ASSERT_TRUE(wait_until([&] { return count("SELECT count(*) FROM velmar_events WHERE source_system = 'svm2'") == 5; },
                           60s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(stored(), 5);  // fp1's interval is still 30 s

    // fp1 removed: what it buffered is stored, each notification once.
    write_config(Json::array({fpolicy_source("fp2", Json{{"svm", "svm2"}})}), 0.1, metrics);
    ASSERT_TRUE(collector_->wait_for("🔄 FPolicy fp1: removed from the configuration")) << collector_->output();
    ASSERT_TRUE(collector_->wait_for("✅ FPolicy fp1: removed, its buffered notifications stored", 60s)) << collector_->output();
    // 300 from before the restart plus the 10 new ones; the 50 replayed ones add nothing. With the
    // five of fp2 the table holds 315 distinct ids.
    EXPECT_EQ(count("SELECT count(*) FROM velmar_events WHERE source_system = 'svm1'"), 310);
    EXPECT_EQ(count("SELECT count(DISTINCT unique_id) FROM velmar_events"), 315);
    EXPECT_TRUE(after.wait_closed());
    EXPECT_TRUE(collector_->running());
}

TEST_F(FpolicyE2e, MetricsShowTheSourcesLagAndLatencyOnceItStored) {
    const int metrics_port = [] {
        qv::test::FakeHttpServer gone;
        return gone.port();
    }();
    write_config(Json::array({fpolicy_source("fp1")}), 5,
                 Json{{"metrics", {{"listen", "127.0.0.1:" + std::to_string(metrics_port)}}}});
    collector_ = std::make_unique<CollectorProcess>(base_);
    ASSERT_TRUE(collector_->wait_for("FPolicy fp1: listening on", 30s)) << collector_->output();
    port_ = port_of("fp1");
    auto scrape = [&] {
        qv::HttpOptions options;
        options.connect_timeout_seconds = 5;
        options.read_timeout_seconds = 5;
        return qv::make_http_client()->get("http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics", options).body;
    };
    // Finds the line that starts with the full series name, labels included, followed by a space,
    // and returns the number after it. The space keeps a longer name with the same beginning from
    // matching. A series that is not there gives nullopt, which differs from a value of 0.
    auto sample = [](const std::string& body, const std::string& series) -> std::optional<double> {
        std::istringstream in(body);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
        return std::nullopt;
    };
    const std::string lag = "quorvelmar_source_lag_seconds{source=\"fp1\"}";
    EXPECT_FALSE(sample(scrape(), lag).has_value());  // nothing stored yet
    // Notifications made a minute ago (their GenerationTime): the lag is that minute.
    auto n = node("lag");
    // Steps of two pick the even numbers only, the ones with a generation time, so 50
    // notifications are sent.
    for (std::uint64_t i = 0; i < 100; i += 2) n->send_raw(mixed(i));
    ASSERT_TRUE(wait_stored(50));
    std::optional<double> seconds;
    std::string body;
    // Rows can be visible in the database before the metrics include them. The wait is therefore
    // on the latency count, and the lag is then read from the same page.
    ASSERT_TRUE(wait_until([&] {
        body = scrape();
        return sample(body, "quorvelmar_fpolicy_stored_latency_seconds_count{source=\"fp1\"}") == 50.0;
    }, 30s)) << body;
    seconds = sample(body, lag);
    ASSERT_TRUE(seconds.has_value()) << body;
    // The newest event is number 98, made 98 milliseconds after kBase.
    const double newest = static_cast<double>(kBase + 98 * 1000) / 1e6;
    const double now = static_cast<double>(qv::now_utc().micros) / 1e6;
    // kBase lies at least 60 seconds back, less those 98 ms, so 59 is a lower bound with some
    // slack. The upper bound uses the clock as read after the page was fetched, plus one second.
    EXPECT_GE(*seconds, 59.0);
    EXPECT_LE(*seconds, now - newest + 1);
}

// These tests stop the database server, so they need a cluster of their own; on the shared one,
// other tests would lose their connections.
class FpolicyOwnDatabaseE2e : public FpolicyE2e {
protected:
    FpolicyOwnDatabaseE2e() : FpolicyE2e(qv::test::Cluster::own) {}
};

TEST_F(FpolicyOwnDatabaseE2e, BackPressureWhileTheDatabaseIsDownAndEverythingStoredOnceItIsBack) {
    // A buffer of 200 against 1000 notifications: with the database down it must fill long before
    // the node has sent everything.
    start(Json{{"buffer_events", 200}});
    auto n = node("bp");
    db_.stop_server();
    std::atomic<bool> sent{false};
    // Sending runs in its own thread because it may block once the collector stops reading, and
    // the test has to go on to restart the database.
    std::thread sender([&] {
        for (std::uint64_t i = 0; i < 1000; ++i) n->send_raw(mixed(i));
        sent = true;
    });
    // The buffer fills: the node is told to hold back.
    FakeFpolicyNode watcher(port_);
    ASSERT_TRUE(watcher.handshake("vs-77", "qv", "watch", {"1.2"}).has_value());
    auto apply = watcher.receive(60s);
    ASSERT_TRUE(apply.has_value());
    EXPECT_EQ(qv::test::fpolicy_payload_type(*apply), "BACK_PRESSURE_APPLY");
    db_.start_server();
    ASSERT_TRUE(wait_stored(1000, 180s)) << stored();
    sender.join();
    EXPECT_TRUE(sent.load());
    // The release must also reach the watcher, and it has to be the next message after the one
    // that applied the pressure.
    auto rem = watcher.receive(30s);
    ASSERT_TRUE(rem.has_value());
    EXPECT_EQ(qv::test::fpolicy_payload_type(*rem), "BACK_PRESSURE_REM");
    std::this_thread::sleep_for(500ms);
    // Neither the outage nor the retries may lose or double a row: 1000 in total and 1000 distinct
    // ids.
    EXPECT_EQ(stored(), 1000);
    EXPECT_EQ(count("SELECT count(DISTINCT unique_id) FROM velmar_events"), 1000);
}

}  // namespace

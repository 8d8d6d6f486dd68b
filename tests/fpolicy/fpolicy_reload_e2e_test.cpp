// The real collector's fpolicy source across changes while nodes are connected: TLS files renewed
// on disk (and then replaced by ones that do not load), a reload that changes only the source's
// interval and buffer bound, one that moves the listener to another port, and reloads whose
// settings cannot start. Judged by the rows stored, the collector's lines and what each fake node
// receives; every wait is a wide bound on something read, never a measured time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorvelmar/clock.h"
#include "quorvelmar/http_client.h"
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

// A socket bound and listening on 127.0.0.1 (a port of the system's choice) while it lives.
class HeldPort {
public:
    HeldPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot hold a port on 127.0.0.1");
        port_ = ntohs(addr.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port free a moment ago, for a listener that must keep its port across a restart.
std::uint16_t free_port() { return HeldPort().port(); }

const std::int64_t kBase = qv::now_utc().micros - 60'000'000;

// The i-th of a mix of SMB and NFS operations; only the even ones carry a GenerationTime, so the
// odd ones are kept to one row by the time of their first arrival.
std::string mixed(std::uint64_t i) {
    static const char* kinds[] = {"SMB_WR", "SMB_REN", "NFS_DEL", "NFS_CREAT", "SMB_CLOSE", "NFS_WR"};
    const std::string type = kinds[i % 6];
    frames::Operation op;
    if (type.rfind("SMB", 0) == 0) op.win_sid = "S-1-5-21-8-" + std::to_string(1000 + i % 20);
    else op.unix_uid = std::to_string(3000 + i % 20);
    if (i % 2 == 0) op.generation_time_us = kBase + static_cast<std::int64_t>(i) * 1000;
    if (type.find("REN") != std::string::npos) op.target_path = "/r/f" + std::to_string(i) + ".new";
    return frames::frame(frames::payload("SCREEN_REQ", frames::screen_req(i, type, "/r/f" + std::to_string(i) + ".dat", op)));
}

bool send_range(FakeFpolicyNode& node, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t i = from; i < to; ++i)
        if (!node.send_raw(mixed(i))) return false;
    return true;
}

class FpolicyReloadE2e : public ::testing::Test {
protected:
    explicit FpolicyReloadE2e(qv::test::Cluster cluster = qv::test::Cluster::shared) : db_(cluster) {}
    void SetUp() override {
        base_ = qv::test::make_collector_home("qv-fpolicy-reload");
    }
    void TearDown() override {
        collector_.reset();
        qv::test::leave_collector_home(base_, HasFailure());
    }

    // Source fp1 on `port`, its interval far off unless changed: what it holds stays buffered.
    static Json source(std::uint16_t port, Json changes = Json::object()) {
        Json s{{"name", "fp1"},   {"type", "fpolicy"},       {"listen", "127.0.0.1:" + std::to_string(port)},
               {"svm", "svm1"},   {"policy_name", "qv"},     {"interval_seconds", 3600},
               {"volumes", {{"1001", "vol1"}}}};
        s.update(changes);
        return s;
    }
    // A file cycle of 0.1 s: the configuration is looked at every second.
    void write_config(const Json& fpolicy) {
        const Json config{{"processing", {{"schedule_interval_seconds", 0.1}}},
                          {"audit_sources", Json::array({fpolicy})},
                          {"metrics", {{"listen", "127.0.0.1:" + std::to_string(metrics_port_)}}},
                          {"database", db_.database_section()}};
        qv::test::write_file(base_ / "config" / "config.json", qv::to_json_text_indented(config));
    }
    void start(const Json& fpolicy) {
        metrics_port_ = free_port();
        write_config(fpolicy);
        collector_ = std::make_unique<CollectorProcess>(base_);
        ASSERT_TRUE(collector_->wait_for("FPolicy fp1: listening on", 30s)) << collector_->output();
        // The source's first run comes at once; after it, what arrives waits for its interval.
        const std::string depth = "quorvelmar_fpolicy_buffer_depth{source=\"fp1\"}";
        ASSERT_TRUE(wait_until([&] { return scrape().find(depth) != std::string::npos; }, 60s)) << collector_->output();
    }
    // Writes the configuration and waits for the collector to have read it.
    void reload(const Json& fpolicy) {
        const std::size_t before = collector_->count("Configuration reloaded successfully");
        write_config(fpolicy);
        ASSERT_TRUE(collector_->wait_for("Configuration reloaded successfully", 60s, before + 1)) << collector_->output();
    }

    std::string scrape() const {
        qv::HttpOptions options;
        options.connect_timeout_seconds = 5;
        options.read_timeout_seconds = 5;
        try {
            return qv::make_http_client()->get("http://127.0.0.1:" + std::to_string(metrics_port_) + "/metrics", options).body;
        } catch (const qv::HttpError&) {
            return "";  // asked again by the caller's wait
        }
    }
    // SCREEN_REQ messages fp1's connections have read, from every node.
    long received() const {
        std::istringstream in(scrape());
        double total = 0;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("quorvelmar_fpolicy_notifications_total{", 0) == 0 &&
                line.find("source=\"fp1\"") != std::string::npos && line.find("type=\"SCREEN_REQ\"") != std::string::npos)
                total += std::stod(line.substr(line.rfind(' ') + 1));
        return static_cast<long>(total);
    }
    bool wait_received(long n) const {
        return wait_until([&] { return received() >= n; }, 60s);
    }

    long count(const std::string& sql) const { return std::stol(db_.scalar(sql).value_or("0")); }
    long stored() const { return count("SELECT count(*) FROM velmar_events"); }
    long distinct_stored() const { return count("SELECT count(DISTINCT unique_id) FROM velmar_events"); }
    bool wait_stored(long n, std::chrono::milliseconds timeout = 120s) const {
        return wait_until([&] { return stored() >= n; }, timeout);
    }

    fs::path base_;
    qv::test::TestDatabase db_;
    std::unique_ptr<CollectorProcess> collector_;
    std::uint16_t metrics_port_ = 0;
};

// Two self-signed certificates (the nodes do not verify them) and a broken pair; `live` is a link
// to one of their folders, swapped in one rename as a renewal tool would.
class CertificateFolders {
public:
    explicit CertificateFolders(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir_);
        const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string d = dir_.string();
        const std::string script =
            "cd '" + d + "' && mkdir first renewed broken && "
            "openssl req -x509 " + key + " -keyout first/server.key -out first/server.pem -days 2 "
            "-subj '/CN=127.0.0.1/O=first' && "
            "openssl req -x509 " + key + " -keyout renewed/server.key -out renewed/server.pem -days 2 "
            "-subj '/CN=127.0.0.1/O=renewed' && "
            "echo 'not a certificate' > broken/server.pem && cp renewed/server.key broken/server.key";
        if (std::system((script + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("openssl failed");
        use("first");
    }
    void use(const std::string& folder) const {
        fs::remove(dir_ / "live.tmp");
        fs::create_directory_symlink(folder, dir_ / "live.tmp");
        fs::rename(dir_ / "live.tmp", dir_ / "live");
    }
    std::string live(const char* file) const { return (dir_ / "live" / file).string(); }
    std::string pem(const std::string& folder) const { return qv::test::read_file(dir_ / folder / "server.pem"); }

private:
    fs::path dir_;
};

TEST_F(FpolicyReloadE2e, RenewedTlsFilesRestartTheListenerAndWhatWasBufferedIsStoredOnce) {
    const CertificateFolders certs(base_ / "tls");
    const std::uint16_t port = free_port();
    const Json tls{{"certificate", certs.live("server.pem")}, {"key", certs.live("server.key")}};
    ASSERT_NO_FATAL_FAILURE(start(source(port, Json{{"tls", tls}})));
    ASSERT_EQ(collector_->count("(port " + std::to_string(port) + "), TLS"), 1u) << collector_->output();

    FakeFpolicyNode before(port, FakeFpolicyNode::Tls{});
    EXPECT_EQ(before.peer_certificate_pem(), certs.pem("first"));
    ASSERT_TRUE(before.handshake("vs-77", "qv", "sess-tls", {"1.2"}).has_value());
    ASSERT_TRUE(send_range(before, 0, 200));
    ASSERT_TRUE(wait_received(200)) << received();

    // Renewed: the listener restarts on its port (the check runs every 10 s), the node reconnects.
    certs.use("renewed");
    ASSERT_TRUE(collector_->wait_for("🔐 FPolicy fp1: TLS files changed: listener restarted with them", 60s))
        << collector_->output();
    EXPECT_TRUE(before.wait_closed());
    FakeFpolicyNode after(port, FakeFpolicyNode::Tls{});
    EXPECT_EQ(after.peer_certificate_pem(), certs.pem("renewed"));
    ASSERT_TRUE(after.handshake("vs-77", "qv", "sess-tls", {"1.2"}).has_value());
    // ONTAP sends again what it was not sure of, and goes on.
    ASSERT_TRUE(send_range(after, 150, 210));
    ASSERT_TRUE(wait_received(260)) << received();

    // Files that do not load: one error, the listener and its connection stay with the renewed ones.
    certs.use("broken");
    ASSERT_TRUE(collector_->wait_for(
        "❌ FPolicy fp1: the changed TLS files cannot be used, the listener keeps the previous ones", 60s))
        << collector_->output();
    ASSERT_TRUE(send_range(after, 210, 220));
    ASSERT_TRUE(wait_received(270)) << received();
    FakeFpolicyNode later(port, FakeFpolicyNode::Tls{});
    EXPECT_EQ(later.peer_certificate_pem(), certs.pem("renewed"));
    EXPECT_TRUE(later.handshake("vs-77", "qv", "sess-later", {"1.2"}).has_value());

    // The stop stores what is buffered: each notification once, whichever connection brought it.
    ASSERT_EQ(collector_->stop(), std::optional<int>(0)) << collector_->output();
    EXPECT_EQ(stored(), 220);
    EXPECT_EQ(distinct_stored(), 220);
    EXPECT_EQ(collector_->count("the changed TLS files cannot be used"), 1u) << collector_->output();
    EXPECT_EQ(collector_->count("FPolicy fp1: listening on"), 2u) << collector_->output();
}

TEST_F(FpolicyReloadE2e, AListenOnlyChangeMovesTheListenerAndKeepsWhatIsBuffered) {
    const std::uint16_t first_port = free_port();
    ASSERT_NO_FATAL_FAILURE(start(source(first_port)));
    FakeFpolicyNode before(first_port);
    ASSERT_TRUE(before.handshake("vs-77", "qv", "sess-move", {"1.2"}).has_value());
    ASSERT_TRUE(send_range(before, 0, 200));
    ASSERT_TRUE(wait_received(200)) << received();
    EXPECT_EQ(stored(), 0);

    const std::uint16_t second_port = free_port();
    ASSERT_NO_FATAL_FAILURE(reload(source(second_port)));
    ASSERT_TRUE(collector_->wait_for("FPolicy fp1: settings changed: listener restarted on 127.0.0.1:" +
                                     std::to_string(second_port) + ", 200 buffered notifications kept"))
        << collector_->output();
    EXPECT_TRUE(before.wait_closed());
    EXPECT_THROW(FakeFpolicyNode{first_port}, std::runtime_error);  // the old port refuses
    FakeFpolicyNode after(second_port);
    ASSERT_TRUE(after.handshake("vs-77", "qv", "sess-move", {"1.2"}).has_value());
    ASSERT_TRUE(send_range(after, 150, 210));  // 50 sent again, then new ones
    ASSERT_TRUE(wait_received(260)) << received();

    ASSERT_EQ(collector_->stop(), std::optional<int>(0)) << collector_->output();
    EXPECT_EQ(stored(), 210);
    EXPECT_EQ(distinct_stored(), 210);
    // A replayed notification kept the time of its first arrival, with or without GenerationTime.
    EXPECT_EQ(count("SELECT count(*) FROM velmar_events WHERE unique_id = 'fpolicy_vs-77_sess-move_151'"), 1);
    EXPECT_EQ(count("SELECT (extract(epoch FROM time_created) * 1000000)::bigint FROM velmar_events "
                    "WHERE unique_id = 'fpolicy_vs-77_sess-move_150'"),
              kBase + 150 * 1000);
}

TEST_F(FpolicyReloadE2e, SettingsThatCannotStartLeaveTheListenerAndItsConnectionsAsTheyWere) {
    const std::uint16_t port = free_port();
    ASSERT_NO_FATAL_FAILURE(start(source(port, Json{{"interval_seconds", 0.2}})));
    FakeFpolicyNode node(port);
    ASSERT_TRUE(node.handshake("vs-77", "qv", "sess-keep", {"1.2"}).has_value());
    ASSERT_TRUE(send_range(node, 0, 10));
    ASSERT_TRUE(wait_stored(10)) << stored();

    const HeldPort busy;
    const struct {
        const char* what;
        Json changes;
        std::string error;
    } cases[] = {
        {"a port in use", Json{{"listen", "127.0.0.1:" + std::to_string(busy.port())}},
         "cannot listen on 127.0.0.1:" + std::to_string(busy.port()) + ": Address already in use"},
        {"a certificate file that is missing",
         Json{{"tls", {{"certificate", (base_ / "absent.pem").string()}, {"key", (base_ / "absent.key").string()}}}},
         (base_ / "absent.pem").string()},
    };
    long sent = 10;
    std::size_t errors = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json changes = c.changes;
        changes["interval_seconds"] = 0.2;
        ASSERT_NO_FATAL_FAILURE(reload(source(port, changes)));
        ++errors;
        ASSERT_EQ(collector_->count("❌ FPolicy fp1: the changed settings cannot be applied: "), errors) << collector_->output();
        const std::string out = collector_->output();
        const std::size_t at = out.rfind("❌ FPolicy fp1: the changed settings cannot be applied: ");
        const std::string line = out.substr(at, out.find('\n', at) - at);
        EXPECT_NE(line.find(c.error), std::string::npos) << line;
        EXPECT_NE(line.find("the previous settings stay in force"), std::string::npos) << line;
        // The node goes on on the same connection, and another can still connect.
        ASSERT_TRUE(send_range(node, static_cast<std::uint64_t>(sent), static_cast<std::uint64_t>(sent + 10)));
        sent += 10;
        ASSERT_TRUE(wait_stored(sent)) << stored();
        FakeFpolicyNode other(port);
        EXPECT_TRUE(other.handshake("vs-77", "qv", "sess-other", {"1.2"}).has_value());
    }
    EXPECT_EQ(stored(), sent);
    EXPECT_EQ(collector_->count("FPolicy fp1: listening on"), 1u) << collector_->output();
    EXPECT_EQ(collector_->count("node connected from"), 1u + std::size(cases)) << collector_->output();
    EXPECT_EQ(collector_->count("closed: the listener is stopping"), 0u) << collector_->output();
    EXPECT_TRUE(collector_->running());
}

class FpolicyReloadOwnDatabaseE2e : public FpolicyReloadE2e {
protected:
    FpolicyReloadOwnDatabaseE2e() : FpolicyReloadE2e(qv::test::Cluster::own) {}
};

// Payload types of the frames `node` receives up to and including the first BACK_PRESSURE_REM.
std::vector<std::string> until_released(FakeFpolicyNode& node) {
    std::vector<std::string> types;
    while (auto payload = node.receive(60s)) {
        types.push_back(qv::test::fpolicy_payload_type(*payload));
        if (types.back() == "BACK_PRESSURE_REM") break;
    }
    return types;
}

TEST_F(FpolicyReloadOwnDatabaseE2e, AnIntervalAndBufferChangeApplyInPlaceOnTheSameConnection) {
    const std::uint16_t port = free_port();
    ASSERT_NO_FATAL_FAILURE(start(source(port, Json{{"buffer_events", 10000}})));
    FakeFpolicyNode node(port);
    ASSERT_TRUE(node.handshake("vs-77", "qv", "sess-inplace", {"1.2"}).has_value());
    ASSERT_TRUE(send_range(node, 0, 40));
    ASSERT_TRUE(wait_received(40)) << received();
    EXPECT_EQ(stored(), 0);  // an hour's interval

    // The new interval applies from now, not once the hour has passed; no restart. (40 is less
    // than half the new bound: not stored early for a buffer half full.)
    ASSERT_NO_FATAL_FAILURE(reload(source(port, Json{{"interval_seconds", 0.2}, {"buffer_events", 100}})));
    ASSERT_TRUE(wait_stored(40, 60s)) << stored() << "\n" << collector_->output();
    EXPECT_EQ(collector_->count("settings changed: listener restarted"), 0u) << collector_->output();

    // The smaller bound: with the database gone, 300 more fill it and the nodes are held back.
    FakeFpolicyNode watcher(port);
    ASSERT_TRUE(watcher.handshake("vs-77", "qv", "sess-watch", {"1.2"}).has_value());
    db_.stop_server();
    std::thread sender([&] { EXPECT_TRUE(send_range(node, 40, 340)); });
    const std::optional<std::string> apply = watcher.receive(60s);
    ASSERT_TRUE(apply.has_value());
    EXPECT_EQ(qv::test::fpolicy_payload_type(*apply), "BACK_PRESSURE_APPLY");
    db_.start_server();
    const bool all = wait_stored(340, 180s);
    sender.join();
    ASSERT_TRUE(all) << stored();

    // The first connection was held back and let go, never dropped; nothing lost or doubled.
    const std::vector<std::string> told = until_released(node);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.front(), "BACK_PRESSURE_APPLY");
    EXPECT_EQ(told.back(), "BACK_PRESSURE_REM");
    EXPECT_EQ(until_released(watcher).back(), "BACK_PRESSURE_REM");
    EXPECT_EQ(stored(), 340);
    EXPECT_EQ(distinct_stored(), 340);
    EXPECT_EQ(collector_->count("node connected from"), 2u) << collector_->output();
    EXPECT_EQ(collector_->count("FPolicy fp1: listening on"), 1u) << collector_->output();
}

}  // namespace

// The FPolicy source end to end: fake nodes (the tests' FakeFpolicyNode) send SCREEN_REQ
// notifications to the real collector with the shipped behaviour rules on, into a scratch database.
//   1. notifications per second one connection sustains into the database (sent as fast as the
//      collector reads them; the clock stops when the last row is stored);
//   2. the same over 4 connections at once;
//   3. arrival-to-stored latency, median and p99, at half the one-connection rate (a row's time
//      stored is the first 20 ms poll of the row count that covers it);
//      (`--rate R` runs this alone at R/s; QV_BENCH_TRACE set prints the worst latency per second and the collector's output);
//   4. the collector's memory with a full buffer (100,000 notifications held while a lock keeps
//      the store waiting), beside its memory idle.
// Needs the QV_PG_* settings of scripts/pg-local. `--events N` scales the first two runs;
// `--connections C` runs the rate over C connections alone (for a profile of the collector).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quorvelmar/clock.h"
#include "quorvelmar/json.h"
#include "support/collector_run.h"
#include "support/fake_fpolicy_node.h"
#include "support/measure.h"
#include "support/scratch_database.h"

namespace {

using namespace qv::bench;
using qv::Json;
namespace frames = qv::test::fpolicy_frames;

// Office traffic of 20,000 users: no behaviour rule reaches its threshold, every rule still judges it.
std::string notification(std::uint64_t id, int stream) {
    static const char* kinds[] = {"SMB_WR", "SMB_CLOSE", "NFS_WR", "SMB_CREAT", "NFS_REN", "SMB_REN", "NFS_DEL", "SMB_SET_ATTR"};
    const std::string type = kinds[id % 8];
    frames::Operation op;
    const std::uint64_t user = (id * 7919 + static_cast<std::uint64_t>(stream)) % 20000;
    op.client_ip = fmt::format("10.{}.{}.{}", stream, user / 250, user % 250 + 1);
    if (type[0] == 'S') op.win_sid = fmt::format("S-1-5-21-100-{}", user);
    else op.unix_uid = std::to_string(10000 + user);
    op.generation_time_us = qv::now_utc().micros;
    const std::string dir = fmt::format("/proj{}/sub{}/", user % 500, id % 13);
    if (type.find("REN") != std::string::npos) op.target_path = fmt::format("{}file{}.rev", dir, id);
    if (type == "SMB_CLOSE") op.wr_bytes = 8192;
    return frames::frame(frames::payload("SCREEN_REQ", frames::screen_req(id, type, fmt::format("{}file{}.dat", dir, id), op)));
}

long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

struct Collector {
    CollectorHome home{"qv-bench-fpolicy"};
    pid_t pid = -1;
    std::uint16_t port = 0;

    Collector(const ScratchDatabase& db, std::size_t buffer_events) {
        const Json shipped = qv::parse_json(read_file(std::filesystem::path(QV_SOURCE_DIR) / "config" / "config.json"));
        home.write_config(Json{
            {"processing", {{"schedule_interval_seconds", 10}}},
            {"audit_sources", Json::array({Json{{"name", "fp"}, {"type", "fpolicy"}, {"listen", "127.0.0.1:0"}, {"svm", "svm1"},
                                                {"policy_name", "qv"}, {"interval_seconds", 1}, {"buffer_events", buffer_events}}})},
            {"threat_detection",
             {{"enable_ransomware_detection", true}, {"behaviour", shipped.at("threat_detection").at("behaviour")}}},
            {"database", db.section()}});
        pid = spawn_collector(home);
        const auto until = Clock::now() + std::chrono::seconds(30);
        std::smatch m;
        while (Clock::now() < until) {
            const std::string out = read_file(home.output_path());
            if (std::regex_search(out, m, std::regex(R"(listening on .*\(port (\d+)\))"))) {
                port = static_cast<std::uint16_t>(std::stoi(m[1]));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("the collector did not start listening:\n" + read_file(home.output_path()));
    }
    ~Collector() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    std::unique_ptr<qv::test::FakeFpolicyNode> node(const std::string& session) const {
        auto n = std::make_unique<qv::test::FakeFpolicyNode>(port);
        if (!n->handshake("vs-bench", "qv", session, {"1.2", "2.0"})) throw std::runtime_error("no NEGO_RESP");
        return n;
    }
};

long stored(PGconn* c) { return std::stol(scalar(c, "SELECT count(*) FROM velmar_events")); }

// Sends `per_connection` notifications on each of `connections` at once; the seconds until all are stored.
double throughput_run(const Server& server, int connections, std::uint64_t per_connection) {
    ScratchDatabase db(server, "qv_bench_fpolicy_rate");
    Collector collector(db, 100'000);
    PgConn conn = db.connect();
    std::vector<std::unique_ptr<qv::test::FakeFpolicyNode>> nodes;
    for (int c = 0; c < connections; ++c) nodes.push_back(collector.node(fmt::format("s{}", c)));
    std::vector<std::vector<std::string>> prepared(static_cast<std::size_t>(connections));
    for (int c = 0; c < connections; ++c)
        for (std::uint64_t i = 0; i < per_connection; ++i) prepared[static_cast<std::size_t>(c)].push_back(notification(i, c));
    const auto start = Clock::now();
    std::vector<std::thread> senders;
    for (int c = 0; c < connections; ++c)
        senders.emplace_back([&, c] {
            std::string chunk;
            for (const std::string& f : prepared[static_cast<std::size_t>(c)]) {
                chunk += f;
                if (chunk.size() > 256 * 1024) {
                    nodes[static_cast<std::size_t>(c)]->send_raw(chunk);
                    chunk.clear();
                }
            }
            nodes[static_cast<std::size_t>(c)]->send_raw(chunk);
        });
    const long total = static_cast<long>(per_connection) * connections;
    while (stored(conn.get()) < total) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (seconds_since(start) > 600) throw std::runtime_error("not all stored within 10 minutes");
    }
    const double seconds = seconds_since(start);
    for (auto& t : senders) t.join();
    const long rss = rss_kb(collector.pid);
    std::printf("  %d connection(s): %ld notifications stored in %.2f s: %.0f/s (collector RSS %ld MB)\n", connections, total,
                seconds, static_cast<double>(total) / seconds, rss / 1024);
    return static_cast<double>(total) / seconds;
}

void latency_run(const Server& server, double rate, double seconds) {
    ScratchDatabase db(server, "qv_bench_fpolicy_latency");
    Collector collector(db, 100'000);
    PgConn conn = db.connect();
    auto node = collector.node("lat");
    const auto total = static_cast<std::uint64_t>(rate * seconds);
    std::vector<double> sent_at(total);
    const auto start = Clock::now();
    std::atomic<bool> done{false};
    std::thread sender([&] {
        std::uint64_t i = 0;
        while (i < total) {
            // Paced in 10 ms steps: what is due by now goes out.
            const auto due = static_cast<std::uint64_t>(std::min<double>(static_cast<double>(total), seconds_since(start) * rate));
            std::string chunk;
            for (; i < due; ++i) {
                sent_at[i] = seconds_since(start);
                chunk += notification(i, 9);
            }
            if (!chunk.empty()) node->send_raw(chunk);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        done = true;
    });
    std::vector<double> stored_at;  // stored_at[k]: when the (k+1)-th row was first seen
    stored_at.reserve(total);
    while (stored_at.size() < total) {
        const long n = stored(conn.get());
        const double now = seconds_since(start);
        while (stored_at.size() < static_cast<std::size_t>(n)) stored_at.push_back(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (now > seconds + 120) throw std::runtime_error("latency run: not all stored");
    }
    sender.join();
    std::vector<double> latency;
    for (std::uint64_t i = 0; i < total; ++i) latency.push_back(stored_at[i] - sent_at[i]);
    if (std::getenv("QV_BENCH_TRACE")) {
        std::vector<double> worst(static_cast<std::size_t>(seconds) + 2, 0);
        for (std::uint64_t i = 0; i < total; ++i) {
            double& w = worst[static_cast<std::size_t>(sent_at[i])];
            w = std::max(w, latency[i]);
        }
        for (std::size_t s = 0; s < worst.size(); ++s) std::printf("    sent in second %zu: worst latency %.3f s\n", s, worst[s]);
        std::printf("%s\n", read_file(collector.home.output_path()).c_str());
    }
    std::sort(latency.begin(), latency.end());
    std::printf("  %.0f/s for %.0f s on one connection (interval_seconds 1): latency median %.3f s, p99 %.3f s, max %.3f s\n",
                rate, seconds, median(latency), latency[latency.size() * 99 / 100], latency.back());
}

void full_buffer_run(const Server& server) {
    ScratchDatabase db(server, "qv_bench_fpolicy_memory");
    Collector collector(db, 100'000);
    PgConn conn = db.connect();
    PgConn locker = db.connect();
    auto node = collector.node("mem");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long idle = rss_kb(collector.pid);
    // The store waits on the lock: the buffer fills, the node is held back.
    exec(locker.get(), "BEGIN");
    exec(locker.get(), "LOCK TABLE velmar_events IN ACCESS EXCLUSIVE MODE");
    std::thread sender([&] {
        std::string chunk;
        for (std::uint64_t i = 0; i < 130'000; ++i) {
            chunk += notification(i, 3);
            if (chunk.size() > 256 * 1024) {
                node->send_raw(chunk);
                chunk.clear();
            }
        }
        node->send_raw(chunk);
    });
    qv::test::FakeFpolicyNode watcher(collector.port);
    watcher.handshake("vs-bench", "qv", "watch", {"1.2"});
    const auto apply = watcher.receive(std::chrono::seconds(120));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long full = rss_kb(collector.pid);
    std::printf("  collector RSS idle %ld MB, with a full buffer of 100,000 notifications %ld MB (%s)\n", idle / 1024,
                full / 1024, apply && qv::test::fpolicy_payload_type(*apply) == "BACK_PRESSURE_APPLY"
                                 ? "BACK_PRESSURE_APPLY received"
                                 : "no back pressure seen");
    exec(locker.get(), "COMMIT");
    while (stored(conn.get()) < 130'000) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sender.join();
    std::printf("  after the lock: all 130,000 stored, %s distinct\n",
                scalar(conn.get(), "SELECT count(DISTINCT unique_id) FROM velmar_events").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t events = 200'000;
    double rate = 0;  // --rate R: the latency run alone, at R notifications/s
    int connections = 0;  // --connections C: the rate over C connections alone
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--events") == 0) events = std::stoull(argv[i + 1]);
        if (std::strcmp(argv[i], "--rate") == 0) rate = std::stod(argv[i + 1]);
        if (std::strcmp(argv[i], "--connections") == 0) connections = std::stoi(argv[i + 1]);
    }
    try {
        const Server server = Server::from_environment();
        std::printf("bench_fpolicy: shipped behaviour rules on, interval_seconds 1, buffer_events 100,000\n");
        if (rate > 0) {
            latency_run(server, rate, 20);
            return 0;
        }
        if (connections > 0) {
            throughput_run(server, connections, events);
            return 0;
        }
        const double one = throughput_run(server, 1, events);
        throughput_run(server, 4, events);
        latency_run(server, one / 2, 20);
        full_buffer_run(server);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_fpolicy: %s\n", e.what());
        return 1;
    }
    return 0;
}

// The automatic response must never hold up the collector's cycle: the first-ingest cycle over a
// file with office work and `--attacks` encryption runs (one extension storm each, every one
// asking for a snapshot, a block and closing sessions) is timed with the response pointed at an
// ONTAP address that accepts connections and never answers, against the same cycle without a
// response section. Target: at most 1.10 times as long (median of --rounds, alternating).
//
// Needs the throwaway cluster's settings in the environment (eval "$(scripts/pg-local start DIR)")
// and the collector built beside this program.
//   bench_response_cycle [--attacks N] [--users N] [--rounds N]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quorvelmar/clock.h"
#include "quorvelmar/json.h"
#include "support/behaviour_traces.h"
#include "support/collector_run.h"
#include "support/measure.h"
#include "support/scratch_database.h"

namespace {

namespace fs = std::filesystem;
using qv::Json;

// A listening socket on 127.0.0.1 that never accepts: connections complete in the kernel's
// backlog and every TLS handshake waits for an answer that never comes.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 512) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

double first_cycle_seconds(const std::string& log) {
    std::istringstream in(log);
    std::string line;
    std::optional<double> start;
    while (std::getline(in, line)) {
        auto t = qv::bench::log_stamp(line);
        if (!t) continue;
        if (line.find("📋 PROCESSING CYCLE") != std::string::npos && !start) start = *t;
        else if (start && line.find("✅ All audit sources processed") != std::string::npos) return *t - *start;
    }
    throw std::runtime_error("no complete cycle in the collector's log");
}

struct Options {
    int attacks = 20;
    int users = 200;
    int rounds = 3;
};

int run(const Options& o) {
    const auto server = qv::bench::Server::from_environment();
    const qv::Instant start{(qv::now_utc().micros / 1000000 - 1800) * 1000000};
    std::vector<std::vector<qv::bench::TraceEvent>> traces{qv::bench::office_users(start, 600, static_cast<std::size_t>(o.users))};
    for (int i = 0; i < o.attacks; ++i)
        traces.push_back(qv::bench::encryption_run(qv::Instant{start.micros + i * 20'000'000LL}, fmt::format("attacker{}", i), 60, 30, 1));
    const auto events = qv::bench::merge_traces(traces);
    const SilentListener silent;
    ::setenv("QV_BENCH_ONTAP_PW", "bench-password", 1);

    std::vector<double> without, with;
    for (int round = 0; round < o.rounds; ++round)
        for (bool respond : {false, true}) {
            qv::bench::CollectorHome home("qv-bench-response");
            const fs::path file = home.dir() / "svm1.xml";
            qv::bench::write_trace_file(file.string(), events);
            qv::bench::ScratchDatabase db(server, fmt::format("qvbench_response_{}_{}", ::getpid(), round * 2 + respond));
            Json config = {
                {"processing", {{"schedule_interval_seconds", 0}}},
                {"audit_sources", {{{"name", "svm1"}, {"enabled", true}, {"audit_file", file.string()}}}},
                {"threat_detection", {{"enable_ransomware_detection", true}, {"behaviour", {{"extension_storm", Json::object()}}}}},
                {"database", db.section()},
                {"alerting", {{"telegram", {{"enabled", false}}}}},
            };
            if (respond)
                config["response"] = {
                    {"clusters", {{{"name", "silent"}, {"address", fmt::format("https://127.0.0.1:{}", silent.port())},
                                   {"user", "quorvelmar"}, {"password_env", "QV_BENCH_ONTAP_PW"}, {"verify_tls", false},
                                   {"timeout_seconds", 30}}}},
                    {"policies", {{{"rules", {"extension_storm"}}, {"actions", {"snapshot", "block_user", "close_sessions"}}}}},
                    {"dry_run", false},
                    {"max_actions_per_hour", 1000}};
            home.write_config(config);
            const auto run = qv::bench::run_collector_cycles(home, 2, 600);
            if (respond && run.log.find("🛡️ Response #") == std::string::npos)
                throw std::runtime_error("the response recorded nothing:\n" + run.log.substr(run.log.size() > 4000 ? run.log.size() - 4000 : 0));
            (respond ? with : without).push_back(first_cycle_seconds(run.log));
        }
    const double a = qv::bench::median(without), b = qv::bench::median(with);
    fmt::print("bench_response_cycle: {} events, {} attacks (extension storms), {} rounds\n", events.size(), o.attacks, o.rounds);
    fmt::print("  first-ingest cycle without response:                 {:.3f} s (median; {:.3f})\n", a, fmt::join(without, ", "));
    fmt::print("  first-ingest cycle, response to a silent ONTAP address: {:.3f} s (median; {:.3f})\n", b, fmt::join(with, ", "));
    fmt::print("target:\n  with / without = {:.3f} (<= 1.10): {}\n", b / a, b <= 1.10 * a ? "met" : "MISSED");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Options o;
        for (int i = 1; i + 1 < argc; i += 2) {
            const std::string flag = argv[i];
            const int v = std::atoi(argv[i + 1]);
            if (flag == "--attacks") o.attacks = v;
            else if (flag == "--users") o.users = v;
            else if (flag == "--rounds") o.rounds = v;
            else throw std::runtime_error("unknown option " + flag);
        }
        return run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_response_cycle: %s\n", e.what());
        return 1;
    }
}

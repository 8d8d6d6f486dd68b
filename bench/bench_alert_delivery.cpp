// Alert delivery, measured on the real collector:
//   - the cycle that ingests a file of 20,000 events with 100 catalogue matches, with all four
//     kinds of output configured — Telegram (a fake Bot API that answers), syslog over UDP (a
//     listener of this program), a webhook that never answers and an SMTP server that accepts the
//     connection and never speaks — beside the same cycle with alerts off (target: within 10%).
//     The roll-up is off and the caps raised, so that every match is queued on every output.
//     Cycle times come from the collector's own log lines (millisecond stamps);
//   - the time from an event's arrival in a file to its syslog line reaching the listener, at an
//     interval of 10 s (median and maximum; bound: one interval plus one second).
//
// Needs the throwaway cluster's settings in the environment (eval "$(scripts/pg-local start DIR)")
// and the collector built beside this program.
//   bench_alert_delivery [--events N] [--matches N] [--runs N] [--interval S] [--samples N]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quorvelmar/clock.h"
#include "quorvelmar/json.h"
#include "quorvelmar/time_format.h"
#include "support/collector_run.h"
#include "support/fake_http_server.h"
#include "support/measure.h"
#include "support/test_database.h"

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using qv::Json;
using qv::bench::CollectorHome;
using qv::bench::count_of;
using qv::bench::log_stamp;
using qv::bench::median;
using qv::bench::read_file;

constexpr const char* kToken = "4242:BENCH";
constexpr const char* kBotPath = "/bot4242:BENCH/sendMessage";
constexpr const char* kHookPath = "/hook";

// A socket of this program on 127.0.0.1 with a thread of its own; closed when the object goes.
class LoopbackSocket {
public:
    explicit LoopbackSocket(int type) : fd_(::socket(AF_INET, type, 0)) {
        if (fd_ < 0) throw std::runtime_error("socket failed");
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("bind on 127.0.0.1 failed");
        port_ = ntohs(a.sin_port);
    }
    virtual ~LoopbackSocket() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }

protected:
    // Runs `step` whenever the socket is readable, until the object goes.
    void serve(std::function<void()> step) {
        thread_ = std::thread([this, step = std::move(step)] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0) step();
            }
        });
    }
    int fd_;

private:
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Syslog over UDP: every datagram with the moment it came.
class SyslogListener : public LoopbackSocket {
public:
    SyslogListener() : LoopbackSocket(SOCK_DGRAM) {
        serve([this] {
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            std::lock_guard guard(lock_);
            lines_.push_back({SteadyClock::now(), std::string(buffer, static_cast<std::size_t>(n))});
        });
    }
    // When the first line holding `fragment` came, if one has.
    std::optional<SteadyClock::time_point> received(const std::string& fragment) const {
        std::lock_guard guard(lock_);
        for (const auto& [at, text] : lines_)
            if (text.find(fragment) != std::string::npos) return at;
        return std::nullopt;
    }
    std::size_t count() const {
        std::lock_guard guard(lock_);
        return lines_.size();
    }

private:
    mutable std::mutex lock_;
    std::vector<std::pair<SteadyClock::time_point, std::string>> lines_;
};

// An SMTP server that takes the connection and never says a word.
class SilentSmtp : public LoopbackSocket {
public:
    SilentSmtp() : LoopbackSocket(SOCK_STREAM) {
        if (::listen(fd_, 64) != 0) throw std::runtime_error("listen failed");
        serve([this] {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c >= 0) held_.push_back(c);
        });
    }
    ~SilentSmtp() override {
        for (int c : held_) ::close(c);
    }

private:
    std::vector<int> held_;  // the serving thread's only
};

// The peers of the four outputs.
struct Peers {
    qv::test::FakeHttpServer bot, hook;
    SyslogListener syslog;
    SilentSmtp smtp;
    Peers() {
        bot.set_response(kBotPath, qv::test::FakeResponse::json(R"({"ok": true, "result": {}})"));
        hook.set_response(kHookPath, qv::test::FakeResponse::never_answers());
    }
    // Telegram, syslog, webhook and e-mail; every finding queued on each (no roll-up, caps raised).
    Json alerting() const {
        const Json limits{{"max_alerts_per_hour", 100'000}, {"rate_limit_minutes", 5}};
        auto with_limits = [&](Json entry) {
            entry.update(limits);
            return entry;
        };
        return Json{
            {"rollup", false},
            {"telegram", with_limits({{"enabled", true}, {"bot_token", kToken}, {"chat_id", "42"}, {"api_base_url", bot.url()}})},
            {"outputs",
             Json::array({with_limits({{"type", "syslog"}, {"address", "127.0.0.1:" + std::to_string(syslog.port())}}),
                          with_limits({{"type", "webhook"}, {"url", hook.url() + kHookPath}}),
                          with_limits({{"type", "email"},
                                       {"smtp_url", "smtp://127.0.0.1:" + std::to_string(smtp.port())},
                                       {"starttls", false},
                                       {"from", "qv@example.org"},
                                       {"to", Json::array({"soc@example.org"})},
                                       {"batch_seconds", 0}})})}};
    }
};

struct Options {
    int events = 20'000;
    int matches = 100;
    int runs = 3;
    double interval = 10;
    int samples = 10;
};

Options parse_args(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--events") o.events = std::stoi(argv[i + 1]);
        else if (a == "--matches") o.matches = std::stoi(argv[i + 1]);
        else if (a == "--runs") o.runs = std::stoi(argv[i + 1]);
        else if (a == "--interval") o.interval = std::stod(argv[i + 1]);
        else if (a == "--samples") o.samples = std::stoi(argv[i + 1]);
        else throw std::invalid_argument("unknown option " + a);
    }
    if (o.matches > o.events) throw std::invalid_argument("--matches exceeds --events");
    return o;
}

void write_file(const fs::path& p, const std::string& text) {
    fs::path tmp = p;
    tmp += ".tmp";
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
    fs::rename(tmp, p);
}

// `count` read events one second apart from `start`, every (count / matches)-th a catalogue
// match (`*.locky`), each object its own path.
std::string audit_file(int count, int matches, qv::Instant start, const std::string& prefix) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<Events xmlns=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog\">\n";
    const int every = matches > 0 ? std::max(1, count / matches) : count + 1;
    int made = 0;
    for (int i = 0; i < count; ++i) {
        const qv::CivilTime c = qv::civil_from_micros(start.micros + static_cast<std::int64_t>(i) * 1'000'000);
        const bool match = made < matches && i % every == every - 1;
        made += match;
        out += "<Event><System><Provider Name=\"NetApp-Security-Auditing\"/><EventID>4663</EventID>"
               "<EventName>Read Object</EventName><Version>101.3</Version><Source>CIFS</Source><Level>0</Level>";
        out += fmt::format("<TimeCreated SystemTime=\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z\"/>", c.year, c.month,
                           c.day, c.hour, c.minute, c.second, c.micros);
        out += "<Channel>Security</Channel><Computer>svm1</Computer></System><EventData>"
               "<Data Name=\"SubjectIP\">10.0.0.5</Data><Data Name=\"SubjectUserName\">alice</Data>";
        out += fmt::format("<Data Name=\"ObjectName\">(vol1);/share/{}/file_{:06}.{}</Data>", prefix, i,
                           match ? "locky" : "docx");
        out += fmt::format("<Data Name=\"HandleID\">{}-{:06}</Data></EventData></Event>\n", prefix, i);
    }
    return out + "</Events>\n";
}

// Durations of the cycles that stored rows, from "📋 PROCESSING CYCLE" to "✅ All audit sources processed".
std::vector<double> storing_cycles(const std::string& log) {
    std::vector<double> out;
    std::istringstream in(log);
    std::string line;
    double start = 0;
    bool in_cycle = false, stored = false;
    while (std::getline(in, line)) {
        const auto t = log_stamp(line);
        if (!t) continue;
        if (line.find("📋 PROCESSING CYCLE") != std::string::npos) {
            start = *t;
            in_cycle = true;
            stored = false;
        } else if (line.find("💾 DB: +") != std::string::npos) {
            stored = true;
        } else if (in_cycle && line.find("✅ All audit sources processed") != std::string::npos) {
            if (stored) out.push_back(*t - start);
            in_cycle = false;
        }
    }
    return out;
}

class Collector {
public:
    Collector(const CollectorHome& home, const Json& config) : out_(home.output_path()) {
        home.write_config(config);
        pid_ = qv::bench::spawn_collector(home);
    }
    ~Collector() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string log() const { return read_file(out_); }
    void wait_for(const std::string& fragment, std::size_t times, double timeout_seconds) const {
        const auto until = SteadyClock::now() + std::chrono::duration<double>(timeout_seconds);
        while (count_of(log(), fragment) < times) {
            if (SteadyClock::now() > until) throw std::runtime_error("the collector never logged \"" + fragment + "\"");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // SIGTERM; the log once it has ended.
    std::string stop() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the collector did not end with 0");
        return log();
    }

private:
    fs::path out_;
    pid_t pid_ = -1;
};

// A collector home with an audit/ directory for the file it reads.
struct Home : CollectorHome {
    Home() : CollectorHome("qv-bench-alerts") { fs::create_directories(dir() / "audit"); }
};

Json collector_config(const qv::test::TestDatabase& db, const fs::path& file, double interval, const Json& alerting) {
    return Json{{"processing", {{"schedule_interval_seconds", interval}, {"log_level", "INFO"}}},
                {"audit_sources", {{{"name", "bench"}, {"enabled", true}, {"audit_file", file.string()}}}},
                {"database", db.database_section()},
                {"alerting", alerting}};
}

// The first cycle over the file, with `alerting` as the alerting settings; `queued`: the alert
// lines of the matches.
double ingest_cycle(const Options& o, const Json& alerting, std::size_t* queued) {
    Home home;
    qv::test::TestDatabase db;
    db.query("INSERT INTO velmar_extensions (extension, source, description) VALUES ('*.locky', 'manual', 'bench')");
    const fs::path file = home.dir() / "audit" / "bench.xml";
    write_file(file, audit_file(o.events, o.matches, qv::Instant{qv::now_utc().micros - 50 * 60'000'000LL}, "ingest"));
    Collector collector(home, collector_config(db, file, 0.5, alerting));
    collector.wait_for("✅ All audit sources processed", 2, 120);
    const std::string log = collector.stop();
    const auto cycles = storing_cycles(log);
    if (cycles.size() != 1) throw std::runtime_error("expected one storing cycle");
    const std::string rows = db.scalar("SELECT count(*) FROM velmar_events WHERE result = 'RANSOMWARE'").value_or("0");
    if (rows != std::to_string(o.matches)) throw std::runtime_error("not every match was marked: " + rows);
    *queued = count_of(log, "📨 catalogue_match alert queued for ");
    return cycles.front();
}

void print_runs(const char* label, const std::vector<double>& runs) {
    fmt::print("  {:<44} median {:.3f} s  (", label, median(runs));
    for (double v : runs) fmt::print(" {:.3f}", v);
    fmt::print(" )");
}

int run(const Options& o) {
    std::vector<double> disabled, four;
    std::size_t queued = 0, ignored = 0;
    for (int i = 0; i < o.runs; ++i) {
        disabled.push_back(ingest_cycle(o, Json{{"telegram", {{"enabled", false}}}}, &ignored));
        Peers peers;
        four.push_back(ingest_cycle(o, peers.alerting(), &queued));
    }

    // Latency: one matching event at a time, written at a moment unrelated to the cycle, until
    // its syslog line arrives.
    std::vector<double> latencies;
    {
        Peers peers;
        Home home;
        qv::test::TestDatabase db;
        db.query("INSERT INTO velmar_extensions (extension, source, description) VALUES ('*.locky', 'manual', 'bench')");
        const fs::path file = home.dir() / "audit" / "bench.xml";
        const qv::Instant start{qv::now_utc().micros - 30 * 60'000'000LL};
        write_file(file, audit_file(1, 0, start, "latency"));
        Collector collector(home, collector_config(db, file, o.interval, peers.alerting()));
        collector.wait_for("✅ All audit sources processed", 1, 60);
        std::string content = audit_file(1, 0, start, "latency");
        for (int i = 0; i < o.samples; ++i) {
            // Written at phases spread evenly over the interval, counted from the last line's
            // arrival (just after a cycle): the latencies span about one interval.
            std::this_thread::sleep_for(std::chrono::duration<double>(o.interval * (i + 0.5) / o.samples));
            content = audit_file(2 + i, 0, start, "latency");
            // The newest event becomes a match: replace its extension.
            const auto at = content.rfind(".docx");
            content.replace(at, 5, ".locky");
            const std::string name = fmt::format("file_{:06}.locky", 1 + i);
            write_file(file, content);
            const auto written = SteadyClock::now();
            const auto until = written + std::chrono::duration<double>(o.interval + 30);
            std::optional<SteadyClock::time_point> received;
            while (!(received = peers.syslog.received(name))) {
                if (SteadyClock::now() > until) throw std::runtime_error("no syslog line for " + name);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            latencies.push_back(std::chrono::duration<double>(*received - written).count());
        }
        collector.stop();
    }

    const double d = median(disabled), f = median(four);
    fmt::print("bench_alert_delivery: {} events with {} catalogue matches per ingest cycle, {} runs each\n", o.events,
               o.matches, o.runs);
    print_runs("ingest cycle, alerts off:", disabled);
    fmt::print("\n");
    print_runs("ingest cycle, four outputs (two never answer):", four);
    fmt::print("  {} alert lines queued\n", queued);
    fmt::print("  event-to-syslog latency, interval {:.1f} s, {} samples: median {:.3f} s, max {:.3f} s  (", o.interval,
               latencies.size(), median(latencies), *std::max_element(latencies.begin(), latencies.end()));
    for (double v : latencies) fmt::print(" {:.3f}", v);
    fmt::print(" )\ntargets:\n");
    fmt::print("  four outputs / alerts off = {:.3f} (<= 1.10): {}\n", f / d, f <= 1.1 * d ? "met" : "MISSED");
    const double worst = *std::max_element(latencies.begin(), latencies.end());
    fmt::print("  worst latency = {:.3f} s (<= {:.1f} s): {}\n", worst, o.interval + 1,
               worst <= o.interval + 1 ? "met" : "MISSED");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(parse_args(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_alert_delivery: %s\n", e.what());
        return 1;
    }
}

// Alert delivery, measured on the real collector:
//   - the cycle that ingests a file with 100 catalogue matches, against a Bot API that never
//     answers, beside the same cycle with alerts disabled (target: within 10%). Cycle times come
//     from the collector's own log lines (millisecond stamps); the hourly cap is raised so that
//     every match is queued;
//   - the time from an event's arrival in a file to its alert reaching a responsive fake Bot API
//     (target: at most one interval plus one second).
//
// Needs the throwaway cluster's settings in the environment (eval "$(scripts/pg-local start DIR)")
// and the collector built beside this program.
//   bench_alert_delivery [--events N] [--matches N] [--runs N] [--interval S] [--samples N]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

struct Options {
    int events = 20'000;
    int matches = 100;
    int runs = 3;
    double interval = 5;
    int samples = 6;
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

Json collector_config(const qv::test::TestDatabase& db, const fs::path& file, double interval, const Json& telegram) {
    return Json{{"processing", {{"schedule_interval_seconds", interval}, {"log_level", "INFO"}}},
                {"audit_sources", {{{"name", "bench"}, {"enabled", true}, {"audit_file", file.string()}}}},
                {"database", db.database_section()},
                {"alerting", {{"telegram", telegram}}}};
}

// The first cycle over the file, with `telegram` as the alerting settings.
double ingest_cycle(const Options& o, const Json& telegram, std::size_t* sent_lines) {
    Home home;
    qv::test::TestDatabase db;
    db.query("INSERT INTO velmar_extensions (extension, source, description) VALUES ('*.locky', 'manual', 'bench')");
    const fs::path file = home.dir() / "audit" / "bench.xml";
    write_file(file, audit_file(o.events, o.matches, qv::Instant{qv::now_utc().micros - 50 * 60'000'000LL}, "ingest"));
    Collector collector(home, collector_config(db, file, 0.5, telegram));
    collector.wait_for("✅ All audit sources processed", 2, 120);
    const std::string log = collector.stop();
    const auto cycles = storing_cycles(log);
    if (cycles.size() != 1) throw std::runtime_error("expected one storing cycle");
    const std::string rows = db.scalar("SELECT count(*) FROM velmar_events WHERE result = 'RANSOMWARE'").value_or("0");
    if (rows != std::to_string(o.matches)) throw std::runtime_error("not every match was marked: " + rows);
    *sent_lines = count_of(log, "📱 Telegram alert sent for ransomware");
    return cycles.front();
}

int run(const Options& o) {
    qv::test::FakeHttpServer silent, responsive;
    silent.set_response(kBotPath, qv::test::FakeResponse::never_answers());
    responsive.set_response(kBotPath, qv::test::FakeResponse::json(R"({"ok": true, "result": {}})"));
    auto telegram_at = [](const qv::test::FakeHttpServer& bot) {
        return Json{{"enabled", true},     {"bot_token", kToken},  {"chat_id", "42"},
                    {"max_alerts_per_hour", 100'000}, {"rate_limit_minutes", 5}, {"api_base_url", bot.url()}};
    };

    std::vector<double> disabled, silent_cycles;
    std::size_t queued = 0, ignored = 0;
    for (int i = 0; i < o.runs; ++i) {
        disabled.push_back(ingest_cycle(o, Json{{"enabled", false}}, &ignored));
        silent_cycles.push_back(ingest_cycle(o, telegram_at(silent), &queued));
    }

    // Latency: one matching event at a time, written at a moment unrelated to the cycle.
    std::vector<double> latencies;
    {
        Home home;
        qv::test::TestDatabase db;
        db.query("INSERT INTO velmar_extensions (extension, source, description) VALUES ('*.locky', 'manual', 'bench')");
        const fs::path file = home.dir() / "audit" / "bench.xml";
        const qv::Instant start{qv::now_utc().micros - 30 * 60'000'000LL};
        write_file(file, audit_file(1, 0, start, "latency"));
        Collector collector(home, collector_config(db, file, o.interval, telegram_at(responsive)));
        collector.wait_for("✅ All audit sources processed", 1, 60);
        std::string content = audit_file(1, 0, start, "latency");
        for (int i = 0; i < o.samples; ++i) {
            // A phase that walks through the interval from sample to sample.
            std::this_thread::sleep_for(std::chrono::duration<double>(o.interval * (0.37 + 0.61 * i / o.samples)));
            const std::size_t before = responsive.requests_to(kBotPath).size();
            content = audit_file(2 + i, 0, start, "latency");
            // The newest event becomes a match: replace its extension.
            const auto at = content.rfind(".docx");
            content.replace(at, 5, ".locky");
            write_file(file, content);
            const auto written = SteadyClock::now();
            if (!responsive.wait_for_requests(before + 1, std::chrono::seconds(static_cast<int>(o.interval) + 30)))
                throw std::runtime_error("no alert reached the responsive Bot API");
            const auto received = responsive.requests_to(kBotPath).back().received;
            latencies.push_back(std::chrono::duration<double>(received - written).count());
        }
        collector.stop();
    }

    const double d = median(disabled), s = median(silent_cycles);
    fmt::print("bench_alert_delivery: {} events with {} catalogue matches per ingest cycle, {} runs each\n", o.events,
               o.matches, o.runs);
    fmt::print("  ingest cycle, alerts disabled:        median {:.3f} s  (", d);
    for (double v : disabled) fmt::print(" {:.3f}", v);
    fmt::print(" )\n  ingest cycle, Bot API never answers: median {:.3f} s  (", s);
    for (double v : silent_cycles) fmt::print(" {:.3f}", v);
    fmt::print(" )  {} alerts queued\n", queued);
    fmt::print("  event-to-alert latency, interval {:.1f} s, {} samples: median {:.3f} s, max {:.3f} s\n", o.interval,
               latencies.size(), median(latencies), *std::max_element(latencies.begin(), latencies.end()));
    fmt::print("targets:\n");
    fmt::print("  silent / disabled cycle = {:.3f} (<= 1.10): {}\n", s / d, s <= 1.1 * d ? "met" : "MISSED");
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

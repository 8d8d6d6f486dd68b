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

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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
#include "support/fake_http_server.h"
#include "support/test_database.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using qv::Json;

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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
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

// Seconds of the local time stamp that leads a log line ("YYYY-MM-DD HH:MM:SS,mmm - ...").
std::optional<double> stamp_of(const std::string& line) {
    int y, mo, d, h, mi, s, ms;
    if (std::sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d,%3d", &y, &mo, &d, &h, &mi, &s, &ms) != 7) return std::nullopt;
    return static_cast<double>(qv::days_from_civil(y, mo, d)) * 86400 + h * 3600 + mi * 60 + s + ms / 1000.0;
}

// Durations of the cycles that stored rows, from "📋 PROCESSING CYCLE" to "✅ All audit sources processed".
std::vector<double> storing_cycles(const std::string& log) {
    std::vector<double> out;
    std::istringstream in(log);
    std::string line;
    double start = 0;
    bool in_cycle = false, stored = false;
    while (std::getline(in, line)) {
        const auto t = stamp_of(line);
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
    Collector(const fs::path& base, const Json& config) : base_(base), out_(base / "collector.out") {
        fs::create_directories(base / "config");
        std::ofstream(base / "config" / "config.json") << qv::to_json_text_indented(config);
        std::string program = (base / "collector").string();
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start the collector");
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
        for (;;) {
            const std::string text = log();
            std::size_t n = 0;
            for (auto p = text.find(fragment); p != std::string::npos; p = text.find(fragment, p + 1)) ++n;
            if (n >= times) return;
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
    fs::path base_, out_;
    pid_t pid_ = -1;
};

struct Home {
    fs::path dir;
    Home() {
        char pattern[] = "/tmp/qv-bench-alerts.XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("cannot create a temporary directory");
        dir = pattern;
        const fs::path program = fs::canonical("/proc/self/exe").parent_path() / "collector";
        if (!fs::exists(program)) throw std::runtime_error("the collector is not built beside this program");
        fs::copy_file(program, dir / "collector");
        fs::create_directories(dir / "audit");
    }
    ~Home() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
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
    const fs::path file = home.dir / "audit" / "bench.xml";
    write_file(file, audit_file(o.events, o.matches, qv::Instant{qv::now_utc().micros - 50 * 60'000'000LL}, "ingest"));
    Collector collector(home.dir, collector_config(db, file, 0.5, telegram));
    collector.wait_for("✅ All audit sources processed", 2, 120);
    const std::string log = collector.stop();
    const auto cycles = storing_cycles(log);
    if (cycles.size() != 1) throw std::runtime_error("expected one storing cycle");
    const std::string rows = db.scalar("SELECT count(*) FROM velmar_events WHERE result = 'RANSOMWARE'").value_or("0");
    if (rows != std::to_string(o.matches)) throw std::runtime_error("not every match was marked: " + rows);
    std::size_t n = 0;
    for (auto p = log.find("📱 Telegram alert sent for ransomware"); p != std::string::npos;
         p = log.find("📱 Telegram alert sent for ransomware", p + 1))
        ++n;
    *sent_lines = n;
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
        const fs::path file = home.dir / "audit" / "bench.xml";
        const qv::Instant start{qv::now_utc().micros - 30 * 60'000'000LL};
        write_file(file, audit_file(1, 0, start, "latency"));
        Collector collector(home.dir, collector_config(db, file, o.interval, telegram_at(responsive)));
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

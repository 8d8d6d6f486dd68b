// The collector beside a filer that writes continuously: one active audit file (an open document,
// as ONTAP appends to audit_<svm>_last.xml) appended every 100 ms at a given rate, the collector
// on a 1 s interval with the shipped behavioural rules on. For each rate: whether the backlog stays
// bounded, write→stored latency (median, p99), the collector's CPU per second and its memory.
//
// Latency: the writer notes when each event was written; a poller counts the stored rows every
// 50 ms, and since a file's events are stored in file order, event i is stored once the count
// passes i. The count is kept by id (the rows above the highest id seen, through the id index):
// one source's batches commit one after the other, so a count of the whole table, which grows to
// millions of rows and would load the database beside the collector, is not needed. Bounded:
// when the writing stops, what is still unstored is at most 3 s of writing, and all of it is
// stored within 10 s. Memory: the collector's RSS every `--memory-every` seconds of the run.
//
// Needs the throwaway cluster's settings in the environment (eval "$(scripts/pg-local start DIR)")
// and the collector built beside this program.
//   bench_sustained [--seconds S] [--rates R1,R2,...] [--store-connections N] [--memory-every S] [--count-all 0|1]
// (--count-all 1: the whole table counted at each poll instead, for comparison with the figures
// taken so.)

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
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
#include "support/measure.h"
#include "support/scratch_database.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qv::Json;

const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Events xmlns=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog\">\n";

std::string time_text(std::int64_t micros) {
    const qv::CivilTime c = qv::civil_from_micros(micros);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}000Z", c.year, c.month, c.day, c.hour, c.minute,
                       c.second, c.micros);
}

// Office work by 50 users: reads and writes of their own files, a rename now and then.
std::string event_xml(std::uint64_t i, std::int64_t micros) {
    const unsigned user = static_cast<unsigned>(i % 50);
    const bool rename = i % 97 == 0;
    std::string out = "<Event><System><Provider Name=\"NetApp-Security-Auditing\"/><EventID>";
    out += rename ? "9999</EventID><EventName>Rename Object</EventName>" : "4663</EventID><EventName>Read Object</EventName>";
    out += "<Source>CIFS</Source><TimeCreated SystemTime=\"" + time_text(micros) +
           "\"/><Computer>svm1</Computer></System><EventData><Data Name=\"SubjectIP\">10.0.0." + std::to_string(user) +
           "</Data><Data Name=\"SubjectUserName\">user" + std::to_string(user) + "</Data><Data Name=\"SubjectDomainName\">CORP</Data>";
    const std::string path = fmt::format("(vol1);/home/user{}/doc{}.docx", user, i % 400);
    if (rename)
        out += "<Data Name=\"OldPath\">" + path + "</Data><Data Name=\"NewPath\">" + path + ".old</Data>";
    else
        out += "<Data Name=\"ObjectName\">" + path + "</Data><Data Name=\"AccessList\">%%4416</Data>";
    out += fmt::format("<Data Name=\"HandleID\">00000000000{:011};00;00000000;00000000</Data></EventData></Event>\n", i);
    return out;
}

struct ProcSample {
    double cpu_seconds = 0;
    long rss_kb = 0;
};

ProcSample sample_process(pid_t pid) {
    ProcSample s;
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close != std::string::npos) {
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int k = 3; rest >> field; ++k) {
            if (k == 14) utime = std::stol(field);
            if (k == 15) {
                stime = std::stol(field);
                break;
            }
        }
        s.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::stol(line.substr(6));
    return s;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

struct Result {
    long rate = 0;
    std::uint64_t written = 0, stored_at_stop = 0, stored_end = 0;
    double median_s = 0, p99_s = 0, cpu_per_s = 0, drain_s = -1;
    long rss_start_kb = 0, rss_end_kb = 0, rss_peak_kb = 0;
    std::vector<long> rss_series_kb;  // every memory_every seconds while writing
    bool bounded = false;
};

struct Options {
    double seconds = 120;
    std::vector<long> rates{1000, 5000, 10000, 20000, 50000};
    int store_connections = 0;  // 0: the collector's default
    double memory_every = 30;
    bool count_all = false;  // count the whole table at each poll, as the first version of this bench did
};

Result run_rate(const qv::bench::Server& server, long rate, const Options& options) {
    const double seconds = options.seconds;
    Result r;
    r.rate = rate;
    qv::bench::ScratchDatabase db(server, fmt::format("qv_bench_sustained_{}", rate));
    qv::bench::CollectorHome home("qv-bench-sustained");
    const fs::path dir = home.dir() / "audit";
    fs::create_directories(dir);
    const fs::path active = dir / "audit_svm1_last.xml";
    {
        std::ofstream(active, std::ios::binary) << kHead;
    }
    const Json shipped = qv::parse_json(qv::bench::read_file(fs::path(QV_SOURCE_DIR) / "config" / "config.json"));
    Json processing{{"schedule_interval_seconds", 1}, {"log_level", "INFO"}};
    if (options.store_connections > 0) processing["store_connections"] = options.store_connections;
    Json config{{"processing", processing},
                {"audit_sources", Json::array({Json{{"name", "svm1"}, {"audit_dir", dir.string()}}})},
                {"threat_detection",
                 {{"enable_ransomware_detection", true}, {"behaviour", shipped.at("threat_detection").at("behaviour")}}},
                {"database", db.section()}};
    home.write_config(config);
    const pid_t pid = qv::bench::spawn_collector(home);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up

    std::vector<double> written_at;  // seconds since start, per event
    written_at.reserve(static_cast<std::size_t>(static_cast<double>(rate) * seconds) + 16);
    std::mutex written_lock;
    const Clock::time_point start = Clock::now();
    auto since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        const int fd = ::open(active.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open the active file");
        std::uint64_t next = 0;
        for (int tick = 1; since() < seconds; ++tick) {
            const auto due = static_cast<std::uint64_t>(static_cast<double>(rate) * 0.1 * tick);
            std::string batch;
            const std::int64_t now = qv::now_utc().micros;
            const std::uint64_t first = next;
            for (; next < due; ++next) batch += event_xml(next, now);
            for (std::size_t off = 0; off < batch.size();) {
                const ssize_t n = ::write(fd, batch.data() + off, batch.size() - off);
                if (n <= 0) throw std::runtime_error("cannot write the active file");
                off += static_cast<std::size_t>(n);
            }
            {
                std::lock_guard lock(written_lock);
                const double t = since();
                for (std::uint64_t i = first; i < next; ++i) written_at.push_back(t);
            }
            std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * tick));
        }
        ::close(fd);
        writing = false;
    });

    // Stored counts every 50 ms: event i is stored by the first sample whose count passes i.
    std::vector<double> stored_at;
    qv::bench::PgConn conn = db.connect();
    const ProcSample first = sample_process(pid);
    r.rss_start_kb = first.rss_kb;
    double stop_time = 0, last_sample = 0, next_series = options.memory_every;
    std::uint64_t count = 0;
    long long highest_id = 0;
    for (;;) {
        const double t = since();
        if (options.count_all) {
            count = static_cast<std::uint64_t>(std::stoull(qv::bench::scalar(conn.get(), "SELECT count(*) FROM velmar_events")));
        } else {
            const std::string row = qv::bench::scalar(
                conn.get(), fmt::format("SELECT count(*) || ' ' || coalesce(max(id), {0}) FROM velmar_events WHERE id > {0}", highest_id));
            std::istringstream fields(row);
            std::uint64_t more = 0;
            fields >> more >> highest_id;
            count += more;
        }
        while (stored_at.size() < count) stored_at.push_back(t);
        if (t - last_sample >= 1) {
            const long rss = sample_process(pid).rss_kb;
            r.rss_peak_kb = std::max(r.rss_peak_kb, rss);
            last_sample = t;
            if (writing && t >= next_series) {
                r.rss_series_kb.push_back(rss);
                next_series += options.memory_every;
            }
        }
        if (!writing && stop_time == 0) {
            stop_time = t;
            r.stored_at_stop = count;
        }
        std::size_t total = 0;
        {
            std::lock_guard lock(written_lock);
            total = written_at.size();
        }
        if (stop_time > 0 && (count >= total || t - stop_time > 10)) {
            r.written = total;
            r.stored_end = count;
            if (count >= total) r.drain_s = t - stop_time;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    writer.join();
    const ProcSample last = sample_process(pid);
    r.rss_end_kb = last.rss_kb;
    r.cpu_per_s = (last.cpu_seconds - first.cpu_seconds) / since();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);

    std::vector<double> latency;
    for (std::size_t i = 0; i < stored_at.size() && i < written_at.size(); ++i) latency.push_back(stored_at[i] - written_at[i]);
    r.median_s = percentile(latency, 0.5);
    r.p99_s = percentile(latency, 0.99);
    r.bounded = r.drain_s >= 0 && static_cast<double>(r.written - r.stored_at_stop) <= 3.0 * static_cast<double>(rate);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Options options;
        for (int i = 1; i + 1 < argc; i += 2) {
            const std::string flag = argv[i];
            if (flag == "--seconds") options.seconds = std::stod(argv[i + 1]);
            else if (flag == "--store-connections") options.store_connections = std::stoi(argv[i + 1]);
            else if (flag == "--memory-every") options.memory_every = std::max(1.0, std::stod(argv[i + 1]));
            else if (flag == "--count-all") options.count_all = std::string(argv[i + 1]) == "1";
            else if (flag == "--rates") {
                options.rates.clear();
                std::stringstream list(argv[i + 1]);
                for (std::string item; std::getline(list, item, ',');) options.rates.push_back(std::stol(item));
            } else
                throw std::runtime_error(
                    "usage: bench_sustained [--seconds S] [--rates R1,R2,...] [--store-connections N] [--memory-every S] [--count-all 0|1]");
        }
        const double seconds = options.seconds;
        const std::vector<long>& rates = options.rates;
        const qv::bench::Server server = qv::bench::Server::from_environment();
        fmt::print("bench_sustained: one active file appended every 100 ms for {} s, 1 s interval, behaviour rules on, "
                   "store_connections {}\n",
                   seconds, options.store_connections > 0 ? std::to_string(options.store_connections) : "default");
        fmt::print("{:>8} {:>10} {:>10} {:>9} {:>9} {:>9} {:>8} {:>22} {}\n", "events/s", "written", "unstored",
                   "median s", "p99 s", "drain s", "CPU/s", "RSS MiB start/end/peak", "bounded");
        long highest = 0;
        for (long rate : rates) {
            const Result r = run_rate(server, rate, options);
            fmt::print("{:>8} {:>10} {:>10} {:>9.2f} {:>9.2f} {:>9.2f} {:>8.2f} {:>8.0f}/{:.0f}/{:.0f} {:>13}\n", r.rate, r.written,
                       r.written - r.stored_at_stop, r.median_s, r.p99_s, r.drain_s, r.cpu_per_s, r.rss_start_kb / 1024.0,
                       r.rss_end_kb / 1024.0, r.rss_peak_kb / 1024.0, r.bounded ? "yes" : "no");
            std::string series;
            for (long kb : r.rss_series_kb) series += fmt::format(" {:.0f}", kb / 1024.0);
            fmt::print("         RSS MiB every {} s while writing:{}\n", options.memory_every, series);
            std::fflush(stdout);
            if (r.bounded) highest = std::max(highest, rate);
        }
        fmt::print("highest bounded rate: {} events/s\n", highest);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_sustained: %s\n", e.what());
        return 1;
    }
}

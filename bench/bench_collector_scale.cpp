// The collector program at scale, measured on the real executable, each figure beside its
// baseline in the same run:
//   1. steady:   S sources of E-event files, nothing new: the steady cycle against one full read
//                of one file (the reader's pass with a watermark past every event). Target <= 2%.
//   2. rotation: one directory of R rotated files of E/10 events and an active file of E events
//                that grows by 1,000 events before each cycle: the steady cycle against a full
//                read of the active file (target <= 10%), and every event stored once.
//   3. threads:  the first ingest of 4 sources of E events with processing.reader_threads 4
//                against 1: total cycle time (target <= 0.7x), and the share of the database insert.
//   4. cold:     the first ingest of C sources of E events with processing.store_connections 4
//                (--cold-connections) against 1, each beside one COPY connection of the same rows,
//                and peak RSS; what the server's COPY backends waited for in each run (where
//                concurrent stores serialise), and the server settings that decide it.
// Cycle times come from the collector's own log lines (millisecond stamps).
//
// Needs the throwaway cluster's settings in the environment (eval "$(scripts/pg-local start DIR)")
// and the collector built beside this program.
//   bench_collector_scale [--events E] [--sources S] [--rotated R] [--cycles N] [--cold-sources C] [--parts 1234]
// (--parts: which of the four to run, e.g. 24.)

#include <fcntl.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quorvelmar/audit/audit_processor.h"
#include "quorvelmar/clock.h"
#include "quorvelmar/json.h"
#include "quorvelmar/time_format.h"
#include "support/collector_run.h"
#include "support/measure.h"
#include "support/ontap_generator.h"
#include "support/scratch_database.h"
#include "support/wait_sampler.h"

namespace {

namespace fs = std::filesystem;
using qv::bench::Clock;
using qv::bench::CollectorHome;
using qv::bench::exec;
using qv::bench::log_stamp;
using qv::bench::median;
using qv::bench::PgConn;
using qv::bench::pg_connect;
using qv::bench::PgResult;
using qv::bench::read_file;
using qv::bench::run_collector_cycles;
using qv::bench::scalar;
using qv::bench::ScratchDatabase;
using qv::bench::seconds_since;
using qv::bench::Server;
constexpr std::int64_t kMinute = 60LL * 1000000;

// ---- The collector's log ---------------------------------------------------------------------

struct Cycle {
    double start = 0, end = 0;
    double storing = 0;  // from each classification line to its "💾 DB: +" line
    double total() const { return end - start; }
};

std::vector<Cycle> cycles_of(const std::string& log) {
    std::vector<Cycle> out;
    std::istringstream in(log);
    std::string line;
    double classified = -1;
    while (std::getline(in, line)) {
        auto t = log_stamp(line);
        if (!t) continue;
        if (line.find("📋 PROCESSING CYCLE") != std::string::npos) out.push_back({*t, 0, 0});
        if (out.empty()) continue;
        if (line.find(" - MA - INFO - 📄 ") != std::string::npos) classified = *t;
        else if (line.find("💾 DB: +") != std::string::npos && classified >= 0) {
            out.back().storing += *t - classified;
            classified = -1;
        } else if (line.find("✅ All audit sources processed") != std::string::npos) {
            out.back().end = *t;
        }
    }
    if (!out.empty() && out.back().end == 0) out.pop_back();
    return out;
}

// Runs the collector with `config` until `cycles` cycles are complete; `between(k)` runs after
// the k-th. Returns the log.
qv::bench::CollectorRun run_collector(const CollectorHome& home, const qv::Json& config, int cycles,
                                     const std::function<void(int)>& between) {
    home.write_config(config);
    return run_collector_cycles(home, cycles, 1800, between);
}

// One full read of `file` with a watermark past every event: what a cycle cost per file before.
double full_read_seconds(const qv::Json& config, const std::string& file, qv::Instant watermark) {
    auto processor = qv::audit::create_processor(qv::audit::ProcessorSettings::parse(config));
    std::vector<double> passes;
    for (int i = 0; i < 3; ++i) {
        const auto t = Clock::now();
        auto result = processor->parse_audit_file(file, "bench", watermark);
        passes.push_back(seconds_since(t));
    }
    return median(passes);
}

// Appends the events of a freshly generated file to `active` in place, before its closing tag.
void append_events(const std::string& active, const std::string& scratch, qv::bench::OntapGeneratorOptions gen) {
    qv::bench::write_ontap_audit_file(scratch, gen);
    const std::string more = read_file(scratch);
    const std::size_t body_begin = more.find('>', more.find("<Events")) + 1;
    const std::size_t body_end = more.rfind("</Events>");
    int fd = ::open(active.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + active);
    const off_t size = ::lseek(fd, 0, SEEK_END);
    char tail[64];
    const off_t from = std::max<off_t>(0, size - static_cast<off_t>(sizeof tail));
    const ssize_t n = ::pread(fd, tail, sizeof tail, from);
    const std::string t(tail, n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::size_t close = t.rfind("</Events>");
    if (close == std::string::npos) throw std::runtime_error("no closing tag in " + active);
    const std::string bytes = more.substr(body_begin, body_end - body_begin) + "</Events>\n";
    if (::pwrite(fd, bytes.data(), bytes.size(), from + static_cast<off_t>(close)) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("cannot append to " + active);
    ::close(fd);
}

struct Options {
    std::size_t events = 100000;
    int sources = 10;
    int rotated = 200;
    int cycles = 6;
    int cold_sources = 8;
    std::string parts = "1234";  // which of the four to run
    bool cold_one = true;          // 4. also runs one store connection (--cold-one 0: the many only)
    int cold_many = 4;             // 4. the many store connections (--cold-connections N)
    int cold_readers = 4;          // 4. processing.reader_threads (--cold-readers N)
    bool runs(char part) const { return parts.find(part) != std::string::npos; }
};

Options parse_args(int argc, char** argv) {
    Options o;
    if (argc % 2 == 0) throw std::runtime_error("usage: bench_collector_scale [--events E] [--sources S] [--rotated R] [--cycles N] [--cold-sources C] [--parts 1234]");
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--parts") {
            o.parts = argv[i + 1];
            continue;
        }
        long v = std::strtol(argv[i + 1], nullptr, 10);
        if (v <= 0 && flag != "--cold-one") throw std::runtime_error("bad value for " + flag);
        if (flag == "--events") o.events = static_cast<std::size_t>(v);
        else if (flag == "--sources") o.sources = static_cast<int>(v);
        else if (flag == "--rotated") o.rotated = static_cast<int>(v);
        else if (flag == "--cycles") o.cycles = static_cast<int>(std::max(3L, v));
        else if (flag == "--cold-sources") o.cold_sources = static_cast<int>(v);
        else if (flag == "--cold-one") o.cold_one = v != 0;
        else if (flag == "--cold-connections") o.cold_many = static_cast<int>(std::min(8L, v));
        else if (flag == "--cold-readers") o.cold_readers = static_cast<int>(std::min(64L, v));
        else throw std::runtime_error("unknown option " + flag);
    }
    return o;
}

const char* verdict(bool ok) { return ok ? "met" : "MISSED"; }

qv::Json base_config(const ScratchDatabase& db, double interval, int threads) {
    return {{"processing", {{"schedule_interval_seconds", interval}, {"log_level", "INFO"}, {"reader_threads", threads}}},
            {"audit_sources", qv::Json::array()},
            {"database", db.section()},
            {"alerting", {{"telegram", {{"enabled", false}}}}}};
}

int run(const Options& o) {
    const Server server = Server::from_environment();
    const CollectorHome home("qv-bench-scale");
    const fs::path& base = home.dir();
    const std::string tag = std::to_string(::getpid());
    const std::int64_t now = qv::now_utc().micros;
    fmt::print("bench_collector_scale: {} events per file, {} hardware threads\n", o.events, std::thread::hardware_concurrency());

    // ---- 1. steady: nothing new -------------------------------------------------------------
    if (o.runs('1')) {
        ScratchDatabase db(server, "qvbench_steady_" + tag);
        qv::Json config = base_config(db, 0, 4);
        std::vector<std::string> files;
        qv::bench::OntapGeneratorSummary summary;
        for (int s = 0; s < o.sources; ++s) {
            qv::bench::OntapGeneratorOptions gen;
            gen.event_count = o.events;
            gen.seed = static_cast<std::uint64_t>(s + 1);
            gen.time_step_micros = 50 * kMinute / static_cast<std::int64_t>(o.events);
            gen.time_base = qv::Instant{now - 50 * kMinute};
            files.push_back((base / fmt::format("steady/s{}.xml", s)).string());
            fs::create_directories(base / "steady");
            summary = qv::bench::write_ontap_audit_file(files.back(), gen);
            config["audit_sources"].push_back({{"name", fmt::format("s{}", s)}, {"audit_file", files.back()}});
        }
        const auto collector = run_collector(home, config, o.cycles, nullptr);
        const auto cycles = cycles_of(collector.log);
        std::vector<double> steady;
        for (std::size_t i = 1; i < cycles.size(); ++i) steady.push_back(cycles[i].total());
        const double full = full_read_seconds(config, files.front(), qv::Instant{summary.last_time.micros + 1});
        const double cycle = median(steady);
        PgConn c = db.connect();
        fmt::print("1. steady, {} sources x {} events ({:.0f} MiB each), nothing new:\n", o.sources, o.events,
                   static_cast<double>(summary.bytes) / (1 << 20));
        fmt::print("   first cycle {:.3f} s ({} rows stored); steady cycle (median of {}) {:.4f} s; one full read of one file "
                   "{:.3f} s\n",
                   cycles.front().total(), scalar(c.get(), "SELECT count(*) FROM velmar_events"), steady.size(), cycle, full);
        fmt::print("   steady cycle / full read = {:.2f}% (<= 2%): {};  CPU per steady cycle {:.1f} ms\n", 100 * cycle / full,
                   verdict(cycle <= 0.02 * full), 1000 * collector.cpu_per_later_cycle);
        std::error_code ec;
        fs::remove_all(base / "steady", ec);
    }

    // ---- 2. rotation: rotated files and a growing active file ----------------------------------
    if (o.runs('2')) {
        ScratchDatabase db(server, "qvbench_rotation_" + tag);
        const fs::path dir = base / "rotation";
        fs::create_directories(dir);
        const std::size_t per_rotated = std::max<std::size_t>(1, o.events / 10);
        // Rotated files: events from four hours to seventy minutes back, each file's time its last write.
        const std::int64_t span = 170 * kMinute;
        const std::int64_t step = std::max<std::int64_t>(1, span / static_cast<std::int64_t>(per_rotated * o.rotated));
        std::int64_t t = now - 240 * kMinute;
        for (int r = 0; r < o.rotated; ++r) {
            qv::bench::OntapGeneratorOptions gen;
            gen.event_count = per_rotated;
            gen.seed = static_cast<std::uint64_t>(100 + r);
            gen.time_step_micros = step;
            gen.time_base = qv::Instant{t};
            const fs::path file = dir / fmt::format("audit_svm1_D2026-01-01-T00-00-00_{:010}.xml", r + 1);
            auto summary = qv::bench::write_ontap_audit_file(file.string(), gen);
            t = summary.last_time.micros + step;
            fs::last_write_time(file, fs::file_time_type::clock::now() -
                                          std::chrono::microseconds(now - summary.last_time.micros));
        }
        // The active file: the last 50 minutes, then 1,000 events before each cycle.
        const std::string active = (dir / "audit_svm1_last.xml").string();
        qv::bench::OntapGeneratorOptions gen;
        gen.event_count = o.events;
        gen.seed = 7;
        gen.time_step_micros = 50 * kMinute / static_cast<std::int64_t>(o.events);
        gen.time_base = qv::Instant{now - 50 * kMinute};
        auto active_summary = qv::bench::write_ontap_audit_file(active, gen);
        qv::Json config = base_config(db, 2, 4);
        config["audit_sources"].push_back({{"name", "svm1"}, {"audit_dir", dir.string()}});
        const double full = full_read_seconds(config, active, qv::Instant{active_summary.last_time.micros + 1});

        std::int64_t next = active_summary.last_time.micros;
        std::size_t appended = 0;
        const auto collector = run_collector(home, config, o.cycles, [&](int) {
            qv::bench::OntapGeneratorOptions more;
            more.event_count = 1000;
            more.seed = static_cast<std::uint64_t>(1000 + appended);
            more.time_step_micros = 1000;
            more.time_base = qv::Instant{next + 1000};
            next += 1000 * 1000 + 1000;
            append_events(active, (base / "more.xml").string(), more);
            appended += 1000;
        });
        const auto cycles = cycles_of(collector.log);
        std::vector<double> steady;
        for (std::size_t i = 1; i < cycles.size(); ++i) steady.push_back(cycles[i].total());
        const double cycle = median(steady);
        PgConn c = db.connect();
        const std::string stored = scalar(c.get(), "SELECT count(*) FROM velmar_events");
        const std::string distinct = scalar(c.get(), "SELECT count(DISTINCT unique_id) FROM velmar_events");
        const std::string expected = std::to_string(o.events + appended);
        const std::string active_rows =
            scalar(c.get(), fmt::format("SELECT count(*) FROM velmar_events WHERE time_created >= '{}'",
                                        qv::format_iso_utc(active_summary.first_time)));
        fmt::print("2. rotation, {} rotated files x {} events + an active file of {} events growing by 1,000 per cycle:\n",
                   o.rotated, per_rotated, o.events);
        fmt::print("   first cycle {:.3f} s; steady cycle (median of {}) {:.4f} s; a full read of the active file {:.3f} s\n",
                   cycles.front().total(), steady.size(), cycle, full);
        fmt::print("   stored {} rows, {} distinct, of the active file {} (expected {})\n", stored, distinct, active_rows, expected);
        fmt::print("   steady cycle / full read = {:.1f}% (<= 10%): {};  every event stored once: {};  CPU per steady cycle "
                   "(1,000 new events each) {:.1f} ms\n",
                   100 * cycle / full, verdict(cycle <= 0.1 * full), verdict(stored == distinct && active_rows == expected),
                   1000 * collector.cpu_per_later_cycle);
        // The same directory after a restart, nothing new: what its unchanged files cost alone.
        qv::Json quiet = config;
        quiet["processing"]["schedule_interval_seconds"] = 0.5;
        const auto still = run_collector(home, quiet, o.cycles, nullptr);
        const std::size_t files = static_cast<std::size_t>(o.rotated) + 1;
        fmt::print("   nothing new, after a restart: CPU per steady cycle {:.1f} ms for {} unchanged files = {:.1f} ms per "
                   "2,000 files (<= 20 ms): {}\n",
                   1000 * still.cpu_per_later_cycle, files, 1000 * still.cpu_per_later_cycle * 2000 / static_cast<double>(files),
                   verdict(still.cpu_per_later_cycle * 2000 / static_cast<double>(files) <= 0.020));
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // ---- 3. threads: first ingest with 4 reader threads against 1 -------------------------------
    if (o.runs('3')) {
        const fs::path dir = base / "threads";
        fs::create_directories(dir);
        std::vector<std::string> files;
        for (int s = 0; s < 4; ++s) {
            qv::bench::OntapGeneratorOptions gen;
            gen.event_count = o.events;
            gen.seed = static_cast<std::uint64_t>(50 + s);
            gen.time_step_micros = 50 * kMinute / static_cast<std::int64_t>(o.events);
            gen.time_base = qv::Instant{now - 50 * kMinute};
            files.push_back((dir / fmt::format("t{}.xml", s)).string());
            qv::bench::write_ontap_audit_file(files.back(), gen);
        }
        double totals[2] = {0, 0}, storing[2] = {0, 0};
        const int runs[2] = {1, 4};
        for (int k = 0; k < 2; ++k) {
            ScratchDatabase db(server, fmt::format("qvbench_threads{}_{}", runs[k], tag));
            qv::Json config = base_config(db, 0, runs[k]);
            for (int s = 0; s < 4; ++s) config["audit_sources"].push_back({{"name", fmt::format("t{}", s)}, {"audit_file", files[s]}});
            const auto cycles = cycles_of(run_collector(home, config, 2, nullptr).log);
            totals[k] = cycles.front().total();
            storing[k] = cycles.front().storing;
        }
        fmt::print("3. first ingest of 4 sources x {} events:\n", o.events);
        fmt::print("   reader_threads 1: {:.3f} s (database insert {:.3f} s = {:.0f}%);  reader_threads 4: {:.3f} s (database "
                   "insert {:.3f} s = {:.0f}%)\n",
                   totals[0], storing[0], 100 * storing[0] / totals[0], totals[1], storing[1], 100 * storing[1] / totals[1]);
        fmt::print("   4 threads / 1 thread = {:.2f} (<= 0.7): {}\n", totals[1] / totals[0], verdict(totals[1] <= 0.7 * totals[0]));
    }

    // ---- 4. store connections: a cold start of many sources, 1 against several connections ----
    if (o.runs('4')) {
        const fs::path dir = base / "cold";
        fs::create_directories(dir);
        std::vector<std::string> files;
        for (int s = 0; s < o.cold_sources; ++s) {
            qv::bench::OntapGeneratorOptions gen;
            gen.event_count = o.events;
            gen.seed = static_cast<std::uint64_t>(500 + s);
            gen.time_step_micros = 50 * kMinute / static_cast<std::int64_t>(o.events);
            gen.time_base = qv::Instant{now - 50 * kMinute};
            files.push_back((dir / fmt::format("c{}.xml", s)).string());
            qv::bench::write_ontap_audit_file(files.back(), gen);
        }
        const double n = static_cast<double>(o.events) * o.cold_sources;
        double seconds[2] = {0, 0}, copy_seconds = 0;
        long peak_kb[2] = {0, 0};
        std::string stored[2], waits[2], copy_waits, columns;
        const fs::path copy_file = base / "cold-copy.txt";
        const int connections[2] = {1, o.cold_many};
        for (int k = o.cold_one ? 0 : 1; k < 2; ++k) {
            ScratchDatabase db(server, fmt::format("qvbench_cold{}_{}", connections[k], tag));
            qv::Json config = base_config(db, 0, o.cold_readers);
            config["processing"]["store_connections"] = connections[k];
            for (int s = 0; s < o.cold_sources; ++s)
                config["audit_sources"].push_back({{"name", fmt::format("c{}", s)}, {"audit_file", files[s]}});
            qv::bench::WaitSampler sampler(server, db.name());
            const auto run = run_collector(home, config, 2, nullptr);
            sampler.stop();
            waits[k] = sampler.report();
            const auto cycles = cycles_of(run.log);
            seconds[k] = cycles.front().total();
            peak_kb[k] = run.peak_rss_kb;
            PgConn c = db.connect();
            stored[k] = scalar(c.get(), "SELECT count(*) FROM velmar_events");
            if (k == 1) {
                // The rows as stored, through a file (64 x 100,000 rows would not fit in memory),
                // with the audit files and this database gone before the COPY: the disk holds
                // one copy of the data at a time.
                std::error_code ec;
                fs::remove_all(dir, ec);
                columns = qv::bench::event_columns(c.get());
                qv::bench::copy_out_to_file(c.get(), "COPY (SELECT " + columns + " FROM velmar_events ORDER BY id) TO STDOUT",
                                            copy_file.string());
            }
        }
        {
            // The same rows by one COPY connection into an empty table of the same schema.
            ScratchDatabase copy_db(server, "qvbench_coldcopy_" + tag);
            PgConn target = copy_db.connect();
            qv::bench::WaitSampler sampler(server, copy_db.name());
            exec(target.get(), "BEGIN");
            const auto started = Clock::now();
            qv::bench::copy_in_from_file(target.get(), "COPY velmar_events (" + columns + ") FROM STDIN", copy_file.string());
            exec(target.get(), "COMMIT");
            copy_seconds = seconds_since(started);
            sampler.stop();
            copy_waits = sampler.report();
            std::error_code ec;
            fs::remove(copy_file, ec);
        }
        fmt::print("4. cold start of {} sources x {} events, reader_threads {}:\n", o.cold_sources, o.events, o.cold_readers);
        {
            PgConn admin = pg_connect(server, "postgres");
            fmt::print("   server: shared_buffers {}, wal_buffers {}, wal_writer_delay {}, max_wal_size {}\n",
                       scalar(admin.get(), "SHOW shared_buffers"), scalar(admin.get(), "SHOW wal_buffers"),
                       scalar(admin.get(), "SHOW wal_writer_delay"), scalar(admin.get(), "SHOW max_wal_size"));
        }
        for (int k = o.cold_one ? 0 : 1; k < 2; ++k)
            fmt::print("   store_connections {}: first cycle {:.3f} s = {:.0f} events/s = {:.0f}% of one COPY connection; "
                       "{} rows; peak RSS {:.0f} MiB\n",
                       connections[k], seconds[k], n / seconds[k], 100 * copy_seconds / seconds[k], stored[k],
                       static_cast<double>(peak_kb[k]) / 1024);
        fmt::print("   one COPY connection of the same rows: {:.3f} s = {:.0f} rows/s\n", copy_seconds, n / copy_seconds);
        if (o.cold_one) fmt::print("   {} / 1 connections = {:.2f}\n", o.cold_many, seconds[1] / seconds[0]);
        fmt::print("   {} connections / one COPY connection = {:.0f}% (>= 250%): {}\n", o.cold_many,
                   100 * copy_seconds / seconds[1], verdict(copy_seconds >= 2.5 * seconds[1]));
        fmt::print("   store_connections {}:\n{}", o.cold_many, waits[1]);
        if (o.cold_one) fmt::print("   store_connections 1:\n{}", waits[0]);
        fmt::print("   one COPY connection:\n{}", copy_waits);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(parse_args(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_collector_scale: %s\n", e.what());
        return 1;
    }
}

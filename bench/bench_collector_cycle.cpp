// The collector program's cycle, measured on the real executable: one cycle over a 100,000-event
// ONTAP file with 4,000 catalogue patterns into an empty table (first ingest), then the
// steady-state cycles in which nothing is new. Cycle times come from the collector's own log lines
// (millisecond stamps), its peak resident memory from the kernel's account of the child process.
//
// Beside them, in the same run and on the same server:
//   - a COPY (text format) of the same rows into an empty table of the same schema, indexes
//     included: the first-ingest cycle should reach at least its rate;
//   - the reader's steady-state pass over the same file (parse_audit_file with a watermark past
//     every event): the collector's steady cycle should take at most 1.1 times as long;
//   - the file's size: the collector's peak resident memory should stay under twice that, and
//     under 400 MiB whatever the size (a file is held a few parts at a time).
//
// Needs the throwaway cluster's settings in the environment (eval "$(scripts/pg-local start DIR)")
// and the collector built beside this program.
//   bench_collector_cycle [--events N] [--patterns N] [--steady-cycles N]

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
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
using qv::bench::run_collector_cycles;
using qv::bench::scalar;
using qv::bench::copy_in;
using qv::bench::copy_out;
using qv::bench::ScratchDatabase;
using qv::bench::seconds_since;
using qv::bench::Server;

// ---- The collector's log ---------------------------------------------------------------------

struct CycleTimes {
    double start = 0, parsed = 0, classified = 0, stored = 0, end = 0;
    double total() const { return end - start; }
};

std::vector<CycleTimes> cycles_of(const std::string& log) {
    std::vector<CycleTimes> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        auto t = log_stamp(line);
        if (!t) continue;
        if (line.find("📋 PROCESSING CYCLE") != std::string::npos) out.push_back({*t, *t, *t, *t, 0});
        if (out.empty()) continue;
        CycleTimes& c = out.back();
        if (line.find(" - PS - INFO - 📄 ") != std::string::npos) c.parsed = c.classified = c.stored = *t;
        else if (line.find(" - MA - INFO - 📄 ") != std::string::npos) c.classified = c.stored = *t;
        else if (line.find("💾 DB: +") != std::string::npos) c.stored = *t;
        else if (line.find("✅ All audit sources processed") != std::string::npos) c.end = *t;
    }
    if (!out.empty() && out.back().end == 0) out.pop_back();
    return out;
}

// ---- Catalogue -------------------------------------------------------------------------------

std::string pattern_insert(std::size_t count) {
    std::vector<std::string> patterns = {"*.locked", "*.crypted", "*.encrypted", "*.wncry", "*readme_decrypt*",
                                         "*how_to_recover*", "*.id-*", "*.enc[0-9]"};
    std::unordered_set<std::string> seen(patterns.begin(), patterns.end());
    std::mt19937_64 rng(7);
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    while (patterns.size() < count) {
        std::string p = "*.";
        for (int i = 0, n = std::uniform_int_distribution<int>(4, 10)(rng); i < n; ++i)
            p += kChars[std::uniform_int_distribution<int>(0, 35)(rng)];
        if (seen.insert(p).second) patterns.push_back(p);
    }
    std::string sql = "INSERT INTO velmar_extensions (extension, source, description) VALUES ";
    for (std::size_t i = 0; i < patterns.size(); ++i)
        sql += fmt::format("{}('{}', 'remote', 'bench')", i ? ", " : "", patterns[i]);
    return sql;
}

struct Options {
    std::size_t events = 100000;
    std::size_t patterns = 4000;
    int steady_cycles = 5;
};

Options parse_args(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        long v = std::strtol(argv[i + 1], nullptr, 10);
        if (v <= 0) throw std::runtime_error("bad value for " + flag);
        if (flag == "--events") o.events = static_cast<std::size_t>(v);
        else if (flag == "--patterns") o.patterns = static_cast<std::size_t>(v);
        else if (flag == "--steady-cycles") o.steady_cycles = static_cast<int>(v);
        else throw std::runtime_error("unknown option " + flag);
    }
    if (argc % 2 == 0) throw std::runtime_error("usage: bench_collector_cycle [--events N] [--patterns N] [--steady-cycles N]");
    return o;
}

const char* verdict(bool ok) { return ok ? "met" : "MISSED"; }

int run(const Options& o) {
    const Server server = Server::from_environment();
    const CollectorHome home("qv-bench-cycle");
    const fs::path& base = home.dir();
    fs::create_directories(base / "audit");

    // The file: events of the last 50 minutes (a new source reads one hour back).
    const fs::path file = base / "audit" / "bench.xml";
    qv::bench::OntapGeneratorOptions gen;
    gen.event_count = o.events;
    gen.ransomware_fraction = 0.002;
    gen.time_step_micros = std::max<std::int64_t>(1, 50LL * 60 * 1000000 / static_cast<std::int64_t>(o.events));
    gen.time_base = qv::Instant{qv::now_utc().micros - 50LL * 60 * 1000000};
    const qv::bench::OntapGeneratorSummary summary = qv::bench::write_ontap_audit_file(file.string(), gen);

    const std::string tag = std::to_string(::getpid());
    ScratchDatabase collector_db(server, "qvbench_cycle_" + tag);
    ScratchDatabase copy_db(server, "qvbench_copy_" + tag);
    {
        PgConn c = collector_db.connect();
        exec(c.get(), pattern_insert(o.patterns));
    }

    const qv::Json config = {
        {"processing", {{"schedule_interval_seconds", 0}, {"log_level", "INFO"}}},
        {"audit_sources", {{{"name", "bench"}, {"enabled", true}, {"audit_file", file.string()}}}},
        {"threat_detection", {{"file_extension_monitoring", {"locked", "crypted", "encrypted", "wncry"}}}},
        {"database", collector_db.section()},
        {"alerting", {{"telegram", {{"enabled", false}}}}},
    };
    home.write_config(config);

    // The collector: first ingest, then steady cycles back to back, then SIGTERM.
    const qv::bench::CollectorRun run = run_collector_cycles(home, 1 + o.steady_cycles, 600);
    const std::string& log = run.log;
    const std::vector<CycleTimes> cycles = cycles_of(log);
    if (cycles.size() < 2) {
        std::fprintf(stderr, "%s\n", log.c_str());
        throw std::runtime_error("fewer than two complete cycles in the collector's log");
    }

    std::string stored_count, ransomware_count;
    std::string rows;
    {
        PgConn c = collector_db.connect();
        stored_count = scalar(c.get(), "SELECT count(*) FROM velmar_events");
        ransomware_count = scalar(c.get(), "SELECT count(*) FROM velmar_events WHERE result = 'RANSOMWARE'");
        PgResult cols = exec(c.get(),
                             "SELECT string_agg(quote_ident(column_name), ', ' ORDER BY ordinal_position) FROM "
                             "information_schema.columns WHERE table_name = 'velmar_events' AND column_name <> 'id'");
        const std::string column_list = PQgetvalue(cols.get(), 0, 0);
        rows = copy_out(c.get(), "COPY (SELECT " + column_list + " FROM velmar_events ORDER BY id) TO STDOUT");
        // The same rows into an empty table of the same schema, indexes included.
        PgConn target = copy_db.connect();
        exec(target.get(), "BEGIN");
        const auto copy_started = Clock::now();
        copy_in(target.get(), "COPY velmar_events (" + column_list + ") FROM STDIN", rows);
        exec(target.get(), "COMMIT");
        const double copy_seconds = seconds_since(copy_started);
        rows.clear();

        // The reader's steady-state pass over the same file: every event before the watermark (an
        // event at the watermark's own instant is read as new: the unique key decides on it).
        qv::Json reader_config = config;
        auto processor = qv::audit::create_processor(qv::audit::ProcessorSettings::parse(reader_config));
        const qv::Instant watermark{summary.last_time.micros + 1};
        std::vector<double> reader_passes;
        for (int i = 0; i < std::max(3, o.steady_cycles); ++i) {
            const auto t = Clock::now();
            auto result = processor->parse_audit_file(file.string(), "bench", watermark);
            reader_passes.push_back(seconds_since(t));
            // Reported, not fatal: the ingest figures above it stand on their own.
            if (!result.first.empty() && i == 0)
                std::fprintf(stderr, "bench_collector_cycle: the reader's steady pass returned %zu events (expected none)\n",
                             result.first.size());
        }

        const CycleTimes& first = cycles.front();
        std::vector<double> steady;
        for (std::size_t i = 1; i < cycles.size(); ++i) steady.push_back(cycles[i].total());
        const double steady_cycle = median(steady);
        const double reader_pass = median(reader_passes);
        const double n = static_cast<double>(o.events);
        const double cycle_rate = n / first.total();
        const double copy_rate = n / copy_seconds;
        const double peak_mib = static_cast<double>(run.peak_rss_kb) / 1024.0;
        const double file_mib = static_cast<double>(summary.bytes) / (1024.0 * 1024.0);

        fmt::print("bench_collector_cycle: {} events ({:.1f} MiB, {} ransomware-looking), {} catalogue patterns\n",
                   summary.events, file_mib, summary.ransomware_events, o.patterns);
        fmt::print("  stored: {} rows, {} marked RANSOMWARE\n", stored_count, ransomware_count);
        fmt::print("  first-ingest cycle: {:.3f} s = {:.0f} events/s  (parse {:.3f} s, classify {:.3f} s, store {:.3f} s, "
                   "threats and rest {:.3f} s)\n",
                   first.total(), cycle_rate, first.parsed - first.start, first.classified - first.parsed,
                   first.stored - first.classified, first.end - first.stored);
        fmt::print("  COPY of the same rows:  {:.3f} s = {:.0f} rows/s\n", copy_seconds, copy_rate);
        fmt::print("  steady cycle (median of {}): {:.3f} s;  reader steady pass (median of {}): {:.3f} s\n", steady.size(),
                   steady_cycle, reader_passes.size(), reader_pass);
        fmt::print("  collector peak RSS: {:.1f} MiB\n", peak_mib);
        fmt::print("targets:\n");
        fmt::print("  first-ingest rate / COPY rate = {:.2f} (>= 1.0): {}\n", cycle_rate / copy_rate,
                   verdict(cycle_rate >= copy_rate));
        fmt::print("  steady cycle / reader pass    = {:.2f} (<= 1.1): {}\n", steady_cycle / reader_pass,
                   verdict(steady_cycle <= 1.1 * reader_pass));
        fmt::print("  peak RSS / file size          = {:.2f} (< 2): {}\n", peak_mib / file_mib, verdict(peak_mib < 2 * file_mib));
        // Parts of processing.batch_events in flight, not the file: the same bound whatever its size.
        fmt::print("  peak RSS                      = {:.0f} MiB (<= 400): {}\n", peak_mib, verdict(peak_mib <= 400));
        if (stored_count != std::to_string(o.events)) throw std::runtime_error("not every event was stored");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(parse_args(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_collector_cycle: %s\n", e.what());
        return 1;
    }
}

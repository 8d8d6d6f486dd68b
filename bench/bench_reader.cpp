// Reader throughput: parse_audit_file with the threat rules on, over a generated ONTAP file, against
// `xmllint --noout --nonet` on the same file in the same run.
//
//   bench_reader [--events N] [--dir DIR] [--runs R] [--keep]
//
// Passes: "first" (no watermark: every event is new and returned, in memory fresh from the system),
// "warm" (the same, reusing the memory the previous pass freed) and "steady" (the watermark is the
// newest event: every event is read and skipped, what each later collector cycle costs). R rounds
// each run xmllint and the three passes; the best and the median wall times and the least CPU time
// are shown (events/s and MB/s from the median), and the ratios per round. Peak resident memory is
// given per pass (the high-water mark is reset before it) and for the whole process.

#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "quorvelmar/audit/audit_processor.h"
#include "quorvelmar/logging.h"
#include "support/measure.h"
#include "support/ontap_generator.h"

extern char** environ;

namespace {

using qv::bench::Clock;
using qv::bench::cpu_seconds;
using qv::bench::seconds_since;
using qv::bench::status_kb;

long g_process_peak_kb = 0;

// Resets the peak RSS of this process to its current RSS (Linux 4.0+), remembering the old peak.
// Freed memory is handed back first, so a pass starts from what the process really holds.
void reset_peak_rss(bool trim = true) {
    g_process_peak_kb = std::max(g_process_peak_kb, status_kb("VmHWM:"));
    if (trim) malloc_trim(0);
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
}

struct ChildRun {
    double seconds = 0;
    double cpu = 0;
    long max_rss_kb = 0;
    int status = -1;
};

ChildRun run_xmllint(const std::string& path) {
    std::vector<std::string> args = {"xmllint", "--noout", "--nonet", path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ChildRun r;
    auto t0 = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xmllint", nullptr, nullptr, argv.data(), environ) != 0) return r;
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    r.seconds = seconds_since(t0);
    r.max_rss_kb = ru.ru_maxrss;
    r.cpu = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

struct PassResult {
    std::vector<double> seconds;
    std::vector<double> cpu;
    std::size_t events = 0;
    std::size_t threats = 0;
    long peak_rss_kb = 0;

    // Adds the rounds of `other` to this series.
    void add(const PassResult& other) {
        seconds.insert(seconds.end(), other.seconds.begin(), other.seconds.end());
        cpu.insert(cpu.end(), other.cpu.begin(), other.cpu.end());
        events = other.events;
        threats = other.threats;
        peak_rss_kb = std::max(peak_rss_kb, other.peak_rss_kb);
    }
    double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
    double median() const {
        std::vector<double> s = seconds;
        std::sort(s.begin(), s.end());
        return s[s.size() / 2];
    }
};

// `cold`: freed memory goes back to the system first, so the pass faults in fresh pages, as the
// collector's first cycle does; otherwise the pass reuses what the previous pass freed.
PassResult run_pass(qv::audit::AuditEventProcessor& processor, const std::string& path, int runs,
                    std::optional<qv::Instant> watermark, bool cold = true) {
    PassResult r;
    for (int i = 0; i < runs; ++i) {
        reset_peak_rss(cold);
        auto t0 = Clock::now();
        double c0 = cpu_seconds();
        auto result = processor.parse_audit_file(path, "bench-filer", watermark);
        r.seconds.push_back(seconds_since(t0));
        r.cpu.push_back(cpu_seconds() - c0);
        r.peak_rss_kb = std::max(r.peak_rss_kb, status_kb("VmHWM:"));
        r.events = result.first.size();
        r.threats = result.second.size();
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t events = 100000;
    std::string dir = "/tmp";
    int runs = 3;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--events" && i + 1 < argc) events = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--keep") keep = true;
        else {
            std::fprintf(stderr, "usage: %s [--events N] [--dir DIR] [--runs R] [--keep]\n", argv[0]);
            return 2;
        }
    }

    qv::log::set_outputs({std::make_shared<qv::log::StreamOutput>(2, qv::log::WARNING)});

    const std::string path = dir + "/bench_reader_" + std::to_string(getpid()) + ".xml";
    qv::bench::OntapGeneratorOptions options;
    options.event_count = events;
    options.ransomware_fraction = 0.01;
    auto t0 = Clock::now();
    qv::bench::OntapGeneratorSummary file = qv::bench::write_ontap_audit_file(path, options);
    std::printf("generated %zu events, %.1f MB in %.2f s: %s\n", file.events, file.bytes / 1e6, seconds_since(t0),
                path.c_str());

    qv::Json config = qv::parse_json(R"({
        "processing": {"log_level": "INFO"},
        "threat_detection": {
            "enable_ransomware_detection": true,
            "file_extension_monitoring": ["locked", "crypted", "encrypted", "wncry", "enc"],
            "suspicious_patterns": ["decrypt", "how_to_recover", "readme.*\\.txt$", "\\.(locked|crypted)$"]
        }
    })");
    auto processor = qv::audit::create_processor(qv::audit::ProcessorSettings::parse(config));

    // Warm the page cache and the allocator once; both parsers then read from memory.
    run_xmllint(path);
    processor->parse_audit_file(path, "bench-filer", file.last_time);

    // Rounds interleave the three measurements, so a change in the machine's load between them
    // shows in every series alike; the ratios are taken per round.
    std::vector<ChildRun> lint;
    PassResult first, warm, steady;
    std::vector<double> first_ratio, warm_ratio, steady_ratio;
    for (int i = 0; i < runs; ++i) {
        lint.push_back(run_xmllint(path));
        PassResult f = run_pass(*processor, path, 1, std::nullopt);
        PassResult w = run_pass(*processor, path, 1, std::nullopt, false);
        PassResult s = run_pass(*processor, path, 1, file.last_time);
        first.add(f);
        warm.add(w);
        steady.add(s);
        warm_ratio.push_back(w.seconds[0] / lint.back().seconds);
        first_ratio.push_back(f.seconds[0] / lint.back().seconds);
        steady_ratio.push_back(s.seconds[0] / f.seconds[0]);
    }
    auto median_of = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };

    std::vector<double> lint_s, lint_cpu;
    for (auto& l : lint) {
        lint_s.push_back(l.seconds);
        lint_cpu.push_back(l.cpu);
    }
    std::sort(lint_s.begin(), lint_s.end());
    std::sort(lint_cpu.begin(), lint_cpu.end());
    auto min_of = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    const double mb = file.bytes / 1e6;
    auto line = [&](const char* name, const PassResult& p) {
        std::printf("%-8s best %.3f s  median %.3f s  cpu %.3f s  %8.0f events/s  %6.1f MB/s  returned %zu events, "
                    "%zu threats  peak RSS %.1f MB (%.2fx file)\n",
                    name, p.best(), p.median(), min_of(p.cpu), file.events / p.median(), mb / p.median(), p.events,
                    p.threats, p.peak_rss_kb / 1024.0, p.peak_rss_kb * 1024.0 / file.bytes);
    };
    std::printf("xmllint  best %.3f s  median %.3f s  cpu %.3f s  (exit %d, peak RSS %.1f MB)\n", lint_s.front(),
                lint_s[lint_s.size() / 2], lint_cpu.front(), lint.front().status, lint.front().max_rss_kb / 1024.0);
    line("first", first);
    line("warm", warm);
    line("steady", steady);
    reset_peak_rss();
    std::printf("first / xmllint: %.2f (median of rounds; least CPU %.2f)   warm / xmllint: %.2f   steady / first: %.2f   "
                "process peak RSS %.1f MB (%.2fx file)\n",
                median_of(first_ratio), min_of(first.cpu) / lint_cpu.front(), median_of(warm_ratio),
                median_of(steady_ratio), g_process_peak_kb / 1024.0, g_process_peak_kb * 1024.0 / file.bytes);

    if (!keep) std::remove(path.c_str());
    return 0;
}

// EVTX against XML: the same generated ONTAP events as an XML file and as an EVTX file (the test
// writer's), each read whole by parse_audit_file with the threat rules on, in the same run.
//
//   bench_evtx [--events N] [--dir DIR] [--runs R] [--threads T] [--keep]
//
// Per round: the XML read, then the EVTX read with 1 thread and with T (default 4: libevtx's check
// of the file beside the decoding), then
// two grown-file reads of the EVTX file (one thread): on from its last record (nothing new) and
// on from 1,000 records before its end.
// Shown: best and median wall times, least CPU time, peak resident memory of each read (the
// high-water mark is reset before it) against the size of its file, and the median ratios of
// the EVTX reads to the XML read.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quorvelmar/audit/audit_processor.h"
#include "quorvelmar/logging.h"
#include "support/evtx_writer.h"
#include "support/measure.h"
#include "support/ontap_generator.h"

namespace {

using qv::bench::Clock;
using qv::bench::cpu_seconds;
using qv::bench::seconds_since;
using qv::bench::status_kb;

// The peak RSS starts again from what the process holds now, freed memory handed back first.
void reset_peak_rss() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct Series {
    std::vector<double> seconds, cpu;
    long peak_kb = 0;
    long base_kb = 0;
    std::size_t events = 0, threats = 0;

    double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
    double median() const {
        std::vector<double> s = seconds;
        std::sort(s.begin(), s.end());
        return s[s.size() / 2];
    }
};

// `after`: a grown-file read, on from that record.
void measure(Series& s, qv::audit::AuditEventProcessor& processor, const std::string& path,
             std::optional<std::uint64_t> after = std::nullopt) {
    reset_peak_rss();
    const long base = status_kb("VmRSS:");
    const auto t0 = Clock::now();
    const double c0 = cpu_seconds();
    // A grown file is read on as the collector does (read_evtx after a record), a whole one as a
    // file of any kind.
    auto result = after ? [&] {
        auto read = processor.read_evtx(path, path, "bench-filer", std::nullopt, after, processor.reader_threads());
        processor.write_lines(read.read);
        return qv::audit::AuditEventProcessor::ParseResult{std::move(read.read.events), std::move(read.read.threats)};
    }()
                        : processor.parse_audit_file(path, "bench-filer");
    s.seconds.push_back(seconds_since(t0));
    s.cpu.push_back(cpu_seconds() - c0);
    const long peak = status_kb("VmHWM:");
    if (peak - base > s.peak_kb - s.base_kb) {
        s.peak_kb = peak;
        s.base_kb = base;
    }
    s.events = result.first.size();
    s.threats = result.second.size();
}

qv::Json config_with_threads(int threads) {
    qv::Json config = qv::parse_json(R"({
        "processing": {"log_level": "INFO"},
        "threat_detection": {
            "enable_ransomware_detection": true,
            "file_extension_monitoring": ["locked", "crypted", "encrypted", "wncry", "enc"],
            "suspicious_patterns": ["decrypt", "how_to_recover", "readme.*\\.txt$", "\\.(locked|crypted)$"]
        }
    })");
    config["processing"]["reader_threads"] = threads;
    return config;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t events = 100000;
    std::string dir = "/tmp";
    int runs = 3;
    int threads = 4;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--events" && i + 1 < argc) events = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--threads" && i + 1 < argc) threads = std::max(1, std::atoi(argv[++i]));
        else if (a == "--keep") keep = true;
        else {
            std::fprintf(stderr, "usage: %s [--events N] [--dir DIR] [--runs R] [--threads T] [--keep]\n", argv[0]);
            return 2;
        }
    }
    qv::log::set_outputs({std::make_shared<qv::log::StreamOutput>(2, qv::log::WARNING)});

    const std::string stem = dir + "/bench_evtx_" + std::to_string(getpid());
    const std::string xml_path = stem + ".xml", evtx_path = stem + ".evtx";
    qv::bench::OntapGeneratorOptions options;
    options.event_count = events;
    options.ransomware_fraction = 0.01;
    auto t0 = Clock::now();
    const qv::bench::OntapGeneratorSummary xml_file = qv::bench::write_ontap_audit_file(xml_path, options);
    {
        qv::test::EvtxWriter writer;
        std::uint64_t written = 133500000000000000ULL;
        for (const auto& e : qv::test::evtx_events_from_xml(qv::bench::read_file(xml_path), qv::test::kEvtxOntapNamespace))
            writer.add(e, written++);
        writer.write_file(evtx_path);
    }
    const double xml_mb = static_cast<double>(xml_file.bytes) / 1e6;
    const double evtx_mb = static_cast<double>(std::filesystem::file_size(evtx_path)) / 1e6;
    std::printf("generated %zu events: XML %.1f MB, EVTX %.1f MB in %.1f s\n", xml_file.events, xml_mb, evtx_mb,
                seconds_since(t0));

    auto one = qv::audit::create_processor(qv::audit::ProcessorSettings::parse(config_with_threads(1)));
    auto many = qv::audit::create_processor(qv::audit::ProcessorSettings::parse(config_with_threads(threads)));
    // Page cache and allocator warmed once for both files.
    one->parse_audit_file(xml_path, "bench-filer", xml_file.last_time);
    one->parse_audit_file(evtx_path, "bench-filer", xml_file.last_time);

    Series xml, evtx1, evtxn, resume_none, resume_1000;
    std::vector<double> ratio1, ration;
    const std::uint64_t last = xml_file.events;  // the writer numbers records from 1
    for (int r = 0; r < runs; ++r) {
        measure(xml, *one, xml_path);
        measure(evtx1, *one, evtx_path);
        measure(evtxn, *many, evtx_path);
        measure(resume_none, *one, evtx_path, last);
        measure(resume_1000, *one, evtx_path, last - std::min<std::uint64_t>(last, 1000));
        ratio1.push_back(evtx1.seconds.back() / xml.seconds.back());
        ration.push_back(evtxn.seconds.back() / xml.seconds.back());
    }
    auto median_of = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto line = [&](const char* name, const Series& s, double file_mb) {
        const double peak_mb = static_cast<double>(s.peak_kb - s.base_kb) / 1024.0 * 1.048576;
        std::printf("%-12s best %.3f s  median %.3f s  cpu %.3f s  %8.0f events/s  returned %zu events, %zu threats  "
                    "peak RSS +%.1f MB (%.2fx its file)\n",
                    name, s.best(), s.median(), *std::min_element(s.cpu.begin(), s.cpu.end()),
                    static_cast<double>(s.events) / s.median(), s.events, s.threats, peak_mb, peak_mb / file_mb);
    };
    line("xml", xml, xml_mb);
    line("evtx x1", evtx1, evtx_mb);
    char label[32];
    std::snprintf(label, sizeof label, "evtx x%d", threads);
    line(label, evtxn, evtx_mb);
    line("evtx resume", resume_none, evtx_mb);
    line("evtx +1000", resume_1000, evtx_mb);
    std::printf("evtx x1 / xml: %.2f   evtx x%d / xml: %.2f (medians of the per-round ratios)\n", median_of(ratio1),
                threads, median_of(ration));

    if (!keep) {
        std::remove(xml_path.c_str());
        std::remove(evtx_path.c_str());
    }
    return 0;
}

// Writes a sample ONTAP audit file whose events end just before now, for the demo and for trying a
// collector by hand (a new source reads only the last hour).
//
//   bench_gen_audit_file PATH [--events N] [--span-minutes M] [--ransomware-fraction F]
//                             [--computer NAME] [--seed S]
//
// Defaults: 2000 events spread over the last 30 minutes, 2% of them with ransomware-looking names.

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quorvelmar/clock.h"
#include "quorvelmar/time_format.h"
#include "support/ontap_generator.h"

namespace {

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench_gen_audit_file PATH [--events N] [--span-minutes M] [--ransomware-fraction F]\n"
                 "                            [--computer NAME] [--seed S]\n");
    std::exit(2);
}

double number_arg(const char* text) {
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || v < 0) usage();
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') usage();
    const std::string path = argv[1];
    qv::bench::OntapGeneratorOptions options;
    options.event_count = 2000;
    options.ransomware_fraction = 0.02;
    double span_minutes = 30;

    for (int i = 2; i < argc; i += 2) {
        std::string_view flag = argv[i];
        if (i + 1 >= argc) usage();
        const char* value = argv[i + 1];
        if (flag == "--events") options.event_count = static_cast<std::size_t>(number_arg(value));
        else if (flag == "--span-minutes") span_minutes = number_arg(value);
        else if (flag == "--ransomware-fraction") options.ransomware_fraction = number_arg(value);
        else if (flag == "--computer") options.computer_name = value;
        else if (flag == "--seed") options.seed = static_cast<std::uint64_t>(number_arg(value));
        else usage();
    }
    if (options.event_count == 0 || span_minutes <= 0 || span_minutes > 59) usage();

    // The last event lies a few seconds before now, the first `span_minutes` earlier.
    const std::int64_t span = static_cast<std::int64_t>(span_minutes * 60e6);
    options.time_step_micros = std::max<std::int64_t>(1, span / static_cast<std::int64_t>(options.event_count));
    const std::int64_t end = qv::now_utc().micros - 5'000'000;
    options.time_base = qv::Instant{end - options.time_step_micros * static_cast<std::int64_t>(options.event_count)};

    try {
        qv::bench::OntapGeneratorSummary s = qv::bench::write_ontap_audit_file(path, options);
        std::printf("%s: %zu events (%zu ransomware-looking), %zu bytes, %s .. %s\n", path.c_str(), s.events,
                    s.ransomware_events, s.bytes, qv::format_iso_utc(s.first_time).c_str(),
                    qv::format_iso_utc(s.last_time).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_gen_audit_file: %s\n", e.what());
        return 1;
    }
    return 0;
}

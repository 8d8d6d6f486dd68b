// Writes a sample ONTAP audit file whose events end just before now, for the demo and for trying a
// collector by hand (a new source reads only the last hour).
//
//   bench_gen_audit_file PATH [--events N] [--span-minutes M] [--end-minutes-ago E]
//                             [--ransomware-fraction F] [--computer NAME] [--seed S]
//   bench_gen_audit_file PATH --attack NAME[,NAME...] [--office-users U] [--span-minutes M]
//                             [--end-minutes-ago E] [--computer NAME] [--seed S]
//
// Defaults: 2000 events spread over the 30 minutes that end 5 seconds before now, 2% of them with
// ransomware-looking names. The events then lie between now minus E+M minutes and now minus E
// (E+M at most 59).
//
// With --attack the file holds named traces for the behavioural rules instead: U office users
// (default 200) as benign background over the whole span, with each named attack starting at its
// own point of the span (in the order given, spread evenly). Attacks:
//   encryption_run  CORP\mallory renames 3000 files to ".zzqx" in 90 s and writes README_RESTORE.txt
//                   into 40 folders (mass_change, extension_storm, ransom_note)
//   overwrite_run   the NFS user uid 1000 writes 2000 files in place in 60 s (mass_change)
//   canary_touch    CORP\jdoe reads /finance/.canary/budget.xlsx (canary_files)

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelmar/clock.h"
#include "quorvelmar/time_format.h"
#include "support/behaviour_traces.h"
#include "support/ontap_generator.h"

namespace {

const char* const kUsage =
    "usage: bench_gen_audit_file PATH [--events N] [--span-minutes M] [--end-minutes-ago E]\n"
    "                            [--ransomware-fraction F] [--computer NAME] [--seed S]\n"
    "       bench_gen_audit_file PATH --attack NAME[,NAME...] [--office-users U] [--span-minutes M]\n"
    "                            [--end-minutes-ago E] [--computer NAME] [--seed S]\n"
    "attacks: encryption_run, overwrite_run, canary_touch (see the comment at the top of the source)\n";

[[noreturn]] void usage() {
    std::fputs(kUsage, stderr);
    std::exit(2);
}

double number_arg(const char* text) {
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || v < 0) usage();
    return v;
}

std::vector<std::string> split_names(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        std::size_t comma = text.find(',');
        std::string_view name = text.substr(0, comma);
        if (name != "encryption_run" && name != "overwrite_run" && name != "canary_touch") usage();
        out.emplace_back(name);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (out.empty()) usage();
    return out;
}

using qv::bench::TraceEvent;

std::vector<TraceEvent> attack_trace(const std::string& name, qv::Instant start) {
    if (name == "encryption_run") return qv::bench::encryption_run(start, "mallory");
    if (name == "overwrite_run") {
        std::vector<TraceEvent> events = qv::bench::overwrite_run(start, "");
        for (TraceEvent& e : events) e.uid = 1000;
        return events;
    }
    return qv::bench::canary_touch(start, "jdoe", "/finance/.canary/budget.xlsx");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 2 || argv[1][0] == '-') usage();
    const std::string path = argv[1];
    qv::bench::OntapGeneratorOptions options;
    options.event_count = 2000;
    options.ransomware_fraction = 0.02;
    double span_minutes = 30;
    double end_minutes_ago = 5.0 / 60;
    std::vector<std::string> attacks;
    std::size_t office_users = 200;

    for (int i = 2; i < argc; i += 2) {
        std::string_view flag = argv[i];
        if (i + 1 >= argc) usage();
        const char* value = argv[i + 1];
        if (flag == "--events") options.event_count = static_cast<std::size_t>(number_arg(value));
        else if (flag == "--span-minutes") span_minutes = number_arg(value);
        else if (flag == "--end-minutes-ago") end_minutes_ago = number_arg(value);
        else if (flag == "--ransomware-fraction") options.ransomware_fraction = number_arg(value);
        else if (flag == "--computer") options.computer_name = value;
        else if (flag == "--seed") options.seed = static_cast<std::uint64_t>(number_arg(value));
        else if (flag == "--attack") attacks = split_names(value);
        else if (flag == "--office-users") office_users = static_cast<std::size_t>(number_arg(value));
        else usage();
    }
    if (options.event_count == 0 || span_minutes <= 0 || span_minutes + end_minutes_ago > 59) usage();

    const std::int64_t span = static_cast<std::int64_t>(span_minutes * 60e6);
    const std::int64_t end = qv::now_utc().micros - static_cast<std::int64_t>(end_minutes_ago * 60e6);

    try {
        if (!attacks.empty()) {
            // Each attack starts at its share of the span, so that traces of 90 s fit a span of a few
            // minutes; the background covers the whole span.
            const qv::Instant start{end - span};
            std::vector<std::vector<TraceEvent>> traces;
            traces.push_back(qv::bench::office_users(start, span_minutes * 60, office_users, options.seed));
            std::string counts = "office_users " + std::to_string(traces.back().size());
            for (std::size_t k = 0; k < attacks.size(); ++k) {
                const std::int64_t offset = span / static_cast<std::int64_t>(attacks.size() + 1) * static_cast<std::int64_t>(k);
                traces.push_back(attack_trace(attacks[k], qv::Instant{start.micros + span / 20 + offset}));
                counts += ", " + attacks[k] + " " + std::to_string(traces.back().size());
            }
            for (const std::vector<TraceEvent>& trace : traces) {
                if (!trace.empty() && trace.back().time.micros > end) {
                    std::fprintf(stderr, "bench_gen_audit_file: the attacks do not fit in %g minutes\n", span_minutes);
                    return 2;
                }
            }
            std::vector<TraceEvent> events = qv::bench::merge_traces(traces);
            qv::bench::OntapGeneratorSummary s = qv::bench::write_trace_file(path, events, options);
            std::printf("%s: %zu events (%s), %zu bytes, %s .. %s\n", path.c_str(), s.events, counts.c_str(), s.bytes,
                        qv::format_iso_utc(s.first_time).c_str(), qv::format_iso_utc(s.last_time).c_str());
            return 0;
        }
        // The last event lies `end_minutes_ago` before now, the first `span_minutes` earlier.
        options.time_step_micros = std::max<std::int64_t>(1, span / static_cast<std::int64_t>(options.event_count));
        options.time_base = qv::Instant{end - options.time_step_micros * static_cast<std::int64_t>(options.event_count)};
        qv::bench::OntapGeneratorSummary s = qv::bench::write_ontap_audit_file(path, options);
        std::printf("%s: %zu events (%zu ransomware-looking: %zu ransom-extension names, %zu README_DECRYPT notes, "
                    "%zu renames to a ransom extension), %zu bytes, %s .. %s\n",
                    path.c_str(), s.events, s.ransomware_events, s.ransom_extension_names, s.ransom_notes,
                    s.ransom_renames, s.bytes, qv::format_iso_utc(s.first_time).c_str(),
                    qv::format_iso_utc(s.last_time).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_gen_audit_file: %s\n", e.what());
        return 1;
    }
    return 0;
}

// The behavioural rules over about 100,000 ONTAP events read by the real reader: office traffic
// of 200 users, document saves and a bulk copy (benign), with an encryption run, an in-place
// overwrite run and a canary touch mixed in. Reports, with the shipped default settings:
//   - for each attack, the cycle in which its rule's threshold is reached and the cycle of its
//     finding (cycles of 10 s of event time, as the collector's default interval would give);
//   - the findings on the benign traces alone (there must be none);
//   - the rules' cost in events per second on one core (best of several passes), on that file and
//     on 20 simultaneous encryption runs, where every event is counted;
//   - what the windows hold (events, actors, heap) at the end of each cycle, on the mixed file
//     and on ten times as much office traffic.
//
//   bench_behaviour [work directory]      (default: the current directory)
// Exit status 1 when an attack is missed or found late, or a benign trace raises a finding.

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorvelmar/audit/audit_processor.h"
#include "quorvelmar/audit/rules/behaviour_rules.h"
#include "quorvelmar/json.h"
#include "support/behaviour_traces.h"
#include "support/ontap_generator.h"

namespace {

using qv::Instant;
using qv::Json;
using qv::audit::AuditEventRecord;
using qv::audit::BehaviourRules;
using qv::audit::BehaviourSettings;
using qv::audit::ThreatRecord;
using qv::bench::TraceEvent;

constexpr std::int64_t kCycleMicros = 10'000'000;
const Instant kStart{1709280000LL * 1000000};  // 2024-03-01T08:00:00Z
const char* kCanary = "/finance/.canary/budget.xlsx";

Instant at(double seconds) { return Instant{kStart.micros + static_cast<std::int64_t>(seconds * 1e6)}; }

// The settings config/config.json ships, plus the canary.
BehaviourSettings shipped_settings() {
    Json section = qv::parse_json(R"({
      "mass_change": {"count": 300, "window_seconds": 60},
      "extension_storm": {"count": 25, "window_seconds": 120,
        "ignore_extensions": ["tmp", "bak", "old", "swp", "part", "crdownload", "download",
                              "docx", "xlsx", "pptx", "pdf", "txt", "jpg", "png", "zip"]},
      "ransom_note": {"directories": 10, "window_seconds": 300,
        "ignore_names": ["desktop.ini", "thumbs.db", ".ds_store"]},
      "exclude_actors": []})");
    section["canary_files"] = Json::array({"/finance/.canary/*"});
    return BehaviourSettings::parse(&section);
}

// Writes the trace and reads it back as the collector would.
std::vector<AuditEventRecord> read_back(const std::string& dir, const std::string& name,
                                        const std::vector<TraceEvent>& trace) {
    const std::string path = (std::filesystem::path(dir) / name).string();
    qv::bench::write_trace_file(path, trace);
    Json config = Json::object();
    config["processing"] = {{"log_level", "WARNING"}};
    qv::audit::AuditEventProcessor processor(qv::audit::ProcessorSettings::parse(config));
    auto records = processor.parse_audit_file(path, "svm1").first;
    std::filesystem::remove(path);
    return records;
}

std::size_t heap_bytes() { return mallinfo2().uordblks; }

struct CycleRun {
    std::vector<std::pair<std::size_t, ThreatRecord>> findings;  // cycle, finding
    std::size_t most_events = 0, most_actors = 0, cycles = 0;
    long long most_heap = 0;
    double most_checkpoint_seconds = 0;  // the copy the collector takes before each batch
};

// Feeds the records in cycles of 10 s of event time, as the collector would.
CycleRun run_cycles(const std::vector<AuditEventRecord>& records) {
    CycleRun run;
    const std::size_t heap_before = heap_bytes();
    BehaviourRules rules(shipped_settings());
    std::size_t i = 0;
    while (i < records.size()) {
        const std::int64_t first = records[i].get("time_created").as_instant().micros;
        const std::int64_t cycle_end = kStart.micros + ((first - kStart.micros) / kCycleMicros + 1) * kCycleMicros;
        {
            std::vector<AuditEventRecord> batch;  // gone before the heap is measured
            while (i < records.size() && records[i].get("time_created").as_instant().micros < cycle_end)
                batch.push_back(records[i++]);
            const std::size_t cycle = static_cast<std::size_t>((first - kStart.micros) / kCycleMicros);
            const auto t0 = std::chrono::steady_clock::now();
            auto checkpoint = rules.checkpoint();
            run.most_checkpoint_seconds = std::max(
                run.most_checkpoint_seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            for (auto& f : rules.evaluate(batch)) run.findings.emplace_back(cycle, std::move(f));
        }
        run.most_events = std::max(run.most_events, rules.held_events());
        run.most_actors = std::max(run.most_actors, rules.held_actors());
        run.most_heap = std::max(run.most_heap, static_cast<long long>(heap_bytes()) - static_cast<long long>(heap_before));
        ++run.cycles;
    }
    return run;
}

std::size_t cycle_of(Instant t) { return static_cast<std::size_t>((t.micros - kStart.micros) / kCycleMicros); }

// The time of the n-th event (1-based) of `trace` that `counts` accepts.
template <typename Pred>
Instant nth_time(const std::vector<TraceEvent>& trace, std::size_t n, Pred counts) {
    std::size_t seen = 0;
    for (const TraceEvent& e : trace)
        if (counts(e) && ++seen == n) return e.time;
    return Instant{-1};
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : ".";
    using Kind = TraceEvent::Kind;

    // Benign traces.
    const auto office = qv::bench::office_users(kStart, 3600, 200);
    const auto saves = qv::bench::document_saves(at(100), "dsaver", 400, 2);
    const auto copy = qv::bench::bulk_copy(at(1200), "copier", 5000, 60);
    // Attacks.
    const auto encryption = qv::bench::encryption_run(at(600.5), "mallory");
    const auto overwrite = qv::bench::overwrite_run(at(1800.5), "eve");
    const auto canary = qv::bench::canary_touch(at(2400.5), "trent", kCanary);

    const auto benign = qv::bench::merge_traces({office, saves, copy});
    const auto mixed = qv::bench::merge_traces({office, saves, copy, encryption, overwrite, canary});
    const auto mixed_records = read_back(dir, "bench_behaviour_mixed.xml", mixed);
    const auto benign_records = read_back(dir, "bench_behaviour_benign.xml", benign);
    fmt::print("Events: {} mixed ({} benign, {} attack), read back {}\n", mixed.size(), benign.size(),
               mixed.size() - benign.size(), mixed_records.size());

    // Detection.
    bool ok = mixed_records.size() == mixed.size();
    const CycleRun run = run_cycles(mixed_records);
    auto is_rename = [](const TraceEvent& e) { return e.kind == Kind::rename; };
    auto is_change = [](const TraceEvent& e) { return e.kind == Kind::rename || e.kind == Kind::write; };
    auto is_note = [](const TraceEvent& e) { return e.path.find("README_RESTORE") != std::string::npos; };
    auto is_any = [](const TraceEvent&) { return true; };
    struct Expect {
        const char* attack;
        const char* rule;
        const char* actor;
        Instant threshold_time;
    };
    const Expect expects[] = {
        {"encryption run", "extension_storm", "CORP\\mallory", nth_time(encryption, 25, is_rename)},
        {"encryption run", "ransom_note", "CORP\\mallory", nth_time(encryption, 10, is_note)},
        {"encryption run", "mass_change", "CORP\\mallory", nth_time(encryption, 300, is_change)},
        {"overwrite run", "mass_change", "CORP\\eve", nth_time(overwrite, 300, is_change)},
        {"canary touch", "canary_files", "CORP\\trent", nth_time(canary, 1, is_any)},
    };
    fmt::print("\n{:<16} {:<16} {:>15} {:>13} {:>8}\n", "attack", "rule", "threshold cycle", "found cycle", "findings");
    std::size_t expected_findings = 0;
    for (const Expect& x : expects) {
        std::size_t found = 0;
        std::string found_cycle = "-";
        for (const auto& [cycle, f] : run.findings) {
            if (f.get("detection_rule").as_text() != x.rule) continue;
            const auto& users = f.get("affected_users").as_list();
            if (users.empty() || users.front().as_text() != x.actor) continue;
            if (found++ == 0) found_cycle = std::to_string(cycle);
        }
        const std::string want = std::to_string(cycle_of(x.threshold_time));
        fmt::print("{:<16} {:<16} {:>15} {:>13} {:>8}\n", x.attack, x.rule, want, found_cycle, found);
        ok = ok && found == 1 && found_cycle == want;
        ++expected_findings;
    }
    fmt::print("Findings in all: {} (expected {})\n", run.findings.size(), expected_findings);
    ok = ok && run.findings.size() == expected_findings;
    for (const auto& [cycle, f] : run.findings)
        fmt::print("  cycle {:>3}: {} — {}\n", cycle, f.get("detection_rule").as_text(), f.get("detection_reason").as_text());

    const CycleRun benign_run = run_cycles(benign_records);
    fmt::print("\nBenign traces alone: {} events, {} findings\n", benign_records.size(), benign_run.findings.size());
    for (const auto& [cycle, f] : benign_run.findings) fmt::print("  unexpected: {}\n", f.get("detection_reason").as_text());
    ok = ok && benign_run.findings.empty();

    // Cost: the whole mixed file in one batch per pass, fresh rules each pass.
    double best = 1e30;
    for (int pass = 0; pass < 7; ++pass) {
        BehaviourRules rules(shipped_settings());
        const auto t0 = std::chrono::steady_clock::now();
        const auto findings = rules.evaluate(mixed_records);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, s);
        if (findings.size() != expected_findings) ok = false;
    }
    fmt::print("\nCost: {:.1f} ms for {} events, {:.2f} M events/s (best of 7, one core)\n", best * 1e3,
               mixed_records.size(), static_cast<double>(mixed_records.size()) / best / 1e6);

    // The worst case: every event counted by the rules (20 encryption runs at once).
    {
        std::vector<std::vector<TraceEvent>> runs;
        for (int r = 0; r < 20; ++r) runs.push_back(qv::bench::encryption_run(at(r * 0.01), fmt::format("attacker{:02}", r)));
        const auto attack_records = read_back(dir, "bench_behaviour_attacks.xml", qv::bench::merge_traces(runs));
        double fastest = 1e30;
        std::size_t found = 0;
        for (int pass = 0; pass < 5; ++pass) {
            BehaviourRules rules(shipped_settings());
            const auto t0 = std::chrono::steady_clock::now();
            found = rules.evaluate(attack_records).size();
            fastest = std::min(fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        fmt::print("Cost when every event counts: {} events of 20 encryption runs, {:.2f} M events/s, {} findings\n",
                   attack_records.size(), static_cast<double>(attack_records.size()) / fastest / 1e6, found);
        ok = ok && found == 60;
    }

    // Memory: what the windows hold at the end of each cycle.
    fmt::print("\nMemory at cycle ends (mixed file, {} cycles): at most {} events and {} actors held, heap +{:.1f} MB; "
               "checkpoint before a batch at most {:.2f} ms\n",
               run.cycles, run.most_events, run.most_actors, static_cast<double>(run.most_heap) / 1e6,
               run.most_checkpoint_seconds * 1e3);
    std::vector<AuditEventRecord> long_office;
    {
        const auto more = qv::bench::office_users(kStart, 36000, 200, 11);
        long_office = read_back(dir, "bench_behaviour_office.xml", more);
    }
    const CycleRun long_run = run_cycles(long_office);
    fmt::print("Memory at cycle ends (office traffic, {} events, {} cycles): at most {} events and {} actors held, "
               "heap +{:.1f} MB, {} findings\n",
               long_office.size(), long_run.cycles, long_run.most_events, long_run.most_actors,
               static_cast<double>(long_run.most_heap) / 1e6, long_run.findings.size());
    ok = ok && long_run.findings.empty();

    fmt::print("\n{}\n", ok ? "OK" : "FAILED");
    return ok ? 0 : 1;
}

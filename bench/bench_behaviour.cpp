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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorvelmar/audit/audit_processor.h"
#include "quorvelmar/audit/events/event_values.h"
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

// Cycle numbers are the time since kStart divided by this, rounded down: an event 600.5 s after
// the start is in cycle 60. run_cycles and cycle_of both count this way, and main compares their
// results.
constexpr std::int64_t kCycleMicros = 10'000'000;
const Instant kStart{1709280000LL * 1000000};  // 2024-03-01T08:00:00Z
// Has to match the pattern that shipped_settings puts in canary_files; otherwise the touch raises
// no finding and main reports the canary as missed.
const char* kCanary = "/finance/.canary/budget.xlsx";

// Fractions of a second are kept down to the microsecond: at(600.5) is kStart plus 600,500,000 µs.
Instant at(double seconds) { return Instant{kStart.micros + static_cast<std::int64_t>(seconds * 1e6)}; }

// The settings config/config.json ships, plus the canary.
BehaviourSettings shipped_settings() {
    // The values are written out here, not read from the configuration file, so a change there has
    // to be repeated. The counts 25, 10 and 300 also appear in main, where they give the cycle in
    // which each rule should fire.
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
    // Just the records are kept from the returned pair. main compares their number with the number
    // of trace events, so an event lost in writing or reading fails the bench.
    auto records = processor.parse_audit_file(path, "svm1").first;
    std::filesystem::remove(path);
    return records;
}

// Counts what malloc has handed out in the whole process, not the rules alone, so only differences
// between two readings mean something. Blocks that malloc maps separately, as it does for large
// ones, are not in this figure.
std::size_t heap_bytes() { return mallinfo2().uordblks; }

// The result of one pass over a record list. Apart from the findings and the cycle count, each
// field is a maximum over the cycles, so the peaks may come from different cycles.
struct CycleRun {
    std::vector<std::pair<std::size_t, ThreatRecord>> findings;  // cycle, finding
    std::size_t most_events = 0, most_actors = 0, cycles = 0;
    // Signed, because the heap can be smaller at a cycle's end than at the start; such a cycle
    // leaves the maximum at 0 or above.
    long long most_heap = 0;
    double most_checkpoint_seconds = 0;  // the copy the collector takes before each batch
};

// Feeds the records in cycles of 10 s of event time, as the collector would.
CycleRun run_cycles(const std::vector<AuditEventRecord>& records, const BehaviourSettings& settings = shipped_settings(),
                    qv::audit::BaselineStore* store = nullptr) {
    CycleRun run;
    // Read before the rules are built, so their own state is part of most_heap. So are the
    // findings gathered in run and the rows a MemoryBaselineStore gains during the pass.
    const std::size_t heap_before = heap_bytes();
    BehaviourRules rules(settings, store);
    std::size_t i = 0;
    while (i < records.size()) {
        // The records must be in time order and not earlier than kStart. The cycle is taken from
        // the next unread record: one at 37 s gives 37 / 10 = 3, so the cycle ends at 40 s. That
        // record is before the end, so each round uses up at least one, and stretches of time
        // without events are skipped.
        const std::int64_t first = records[i].get("time_created").as_instant().micros;
        const std::int64_t cycle_end = kStart.micros + ((first - kStart.micros) / kCycleMicros + 1) * kCycleMicros;
        {
            std::vector<AuditEventRecord> batch;  // gone before the heap is measured
            while (i < records.size() && records[i].get("time_created").as_instant().micros < cycle_end)
                batch.push_back(records[i++]);
            const std::size_t cycle = static_cast<std::size_t>((first - kStart.micros) / kCycleMicros);
            const auto t0 = std::chrono::steady_clock::now();
            // Taken for its cost alone and never restored. It stays alive during evaluate and is
            // released with the batch at the end of this block, so neither adds to the heap
            // reading below.
            auto checkpoint = rules.checkpoint();
            run.most_checkpoint_seconds = std::max(
                run.most_checkpoint_seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            for (auto& f : rules.evaluate(batch)) run.findings.emplace_back(cycle, std::move(f));
        }
        run.most_events = std::max(run.most_events, rules.held_events());
        run.most_actors = std::max(run.most_actors, rules.held_actors());
        run.most_heap = std::max(run.most_heap, static_cast<long long>(heap_bytes()) - static_cast<long long>(heap_before));
        // Counts cycles that had records; empty ones are never visited, so this can be lower than
        // the last cycle number.
        ++run.cycles;
    }
    return run;
}

// Must stay the same formula as in run_cycles, since main checks the expected cycle against the
// found one for equality.
std::size_t cycle_of(Instant t) { return static_cast<std::size_t>((t.micros - kStart.micros) / kCycleMicros); }

// The time of the n-th event (1-based) of `trace` that `counts` accepts.
template <typename Pred>
Instant nth_time(const std::vector<TraceEvent>& trace, std::size_t n, Pred counts) {
    // The counter moves only when the predicate accepts the event, because && skips the increment
    // otherwise. With n = 25 and a rename predicate, this returns the time of the 25th rename
    // whatever lies between.
    std::size_t seen = 0;
    for (const TraceEvent& e : trace)
        if (counts(e) && ++seen == n) return e.time;
    // Fewer than n events matched. cycle_of turns this time into a huge number that no found cycle
    // equals, so the expectation fails instead of passing by accident.
    return Instant{-1};
}

// The baseline's store in memory: the bench measures the rules, not PostgreSQL.
class MemoryBaselineStore : public qv::audit::BaselineStore {
public:
    // Hands out a copy, so later learning does not change a profile the caller already holds. An
    // actor that has not been stored yet gives nullopt.
    std::optional<qv::audit::BaselineProfile> load(const std::string& actor) override {
        auto it = rows_.find(actor);
        if (it == rows_.end()) return std::nullopt;
        return it->second;
    }
    // Looking up the actor with [] creates an empty profile for its first bucket, so a new actor
    // needs no separate insert. The arithmetic is left to the library's learn_bucket.
    void learn(const std::vector<qv::audit::ClosedBucket>& buckets, std::int64_t bucket_seconds,
               double learning_seconds) override {
        for (const auto& b : buckets)
            qv::audit::learn_bucket(rows_[b.actor], b.start, bucket_seconds, b.count, learning_seconds, b.fired);
    }
    void raise_level(const std::string& actor, Instant bucket_start, std::int64_t count) override {
        // The qualified name is needed: inside this method a plain raise_level would find the
        // member itself, not the library function.
        qv::audit::raise_level(rows_[actor], bucket_start, count);
    }
    std::size_t rows() const { return rows_.size(); }

private:
    std::map<std::string, qv::audit::BaselineProfile> rows_;
};

// Every rule on: the shipped ones, the new counting rules and the baseline.
BehaviourSettings all_rules_settings(bool mass_change = true, bool baseline = true, bool fixed = true) {
    // Starts from the shipped settings, so the older rules keep their thresholds, and then adds
    // the four newer ones.
    BehaviourSettings s = shipped_settings();
    // Empty sections switch nothing explicitly; each of these rules runs with what
    // BehaviourSettings::parse fills in.
    Json extra = qv::parse_json(R"({"rename_storm": {}, "mass_delete": {}, "access_denied_storm": {}, "baseline": {}})");
    const BehaviourSettings more = BehaviourSettings::parse(&extra);
    s.rename_storm = more.rename_storm;
    s.mass_delete = more.mass_delete;
    s.access_denied_storm = more.access_denied_storm;
    s.baseline = more.baseline;
    // Has to follow the copy above, which would overwrite the flag.
    s.baseline.enabled = baseline;
    // Turning off the fixed rules wins over mass_change, so with fixed false the baseline is the
    // one rule that can still be on.
    s.mass_change.enabled = mass_change && fixed;
    if (!fixed) s.extension_storm.enabled = s.rename_storm.enabled = s.ransom_note.enabled = s.mass_delete.enabled =
        s.access_denied_storm.enabled = false;
    // The office history contains no canary file. The pass over the mixed file, which does, puts
    // this section back.
    s.canary_files.enabled = false;
    return s;
}

// ---- The 14-day office history ---------------------------------------------------------------

enum class Change { write, rename, remove };

// Builds a record directly instead of through an audit file, which spares the long history the
// writing and parsing that read_back does.
AuditEventRecord change_record(std::int64_t t, const std::string& user, Change kind, const std::string& path) {
    AuditEventRecord r;
    r.reserve(qv::audit::kEventFields.size());
    // Each known field is entered with an empty value first, so fields that a change does not set
    // are still present in the record.
    for (std::string_view f : qv::audit::kEventFields) r.push_back(qv::MapKey(f), qv::Value());
    r.set("time_created", Instant{t});
    r.set("source_system", "svm1");
    r.set("username", user);
    r.set("domain_name", "CORP");
    r.set("file_path", path);
    switch (kind) {
        case Change::write:
            // A write has no action type of its own here: it is a file_access, told apart by its
            // access mask.
            r.set("action_type", "file_access");
            r.set("access_mask", "0x2");
            break;
        case Change::rename:
            r.set("action_type", "file_rename");
            // Cuts the five characters of the ".zzqx" that run_history appends:
            // "doc_00000.docx.zzqx" was "doc_00000.docx". An added extension of another length
            // needs another number here.
            r.set("old_path", "(vol1);" + path.substr(0, path.size() - 5));
            r.set("new_path", "(vol1);" + path);
            break;
        case Change::remove:
            r.set("action_type", "file_delete");
            break;
    }
    return r;
}

// One attack of the history: its changes are spread evenly over the given seconds. The actor is
// the bare user name, while findings carry it as "CORP\" plus the name, so lookups add that
// prefix.
struct Attack {
    const char* kind;
    std::string actor;
    std::int64_t start;  // micros
    int changes;
    double seconds;
    Change change;
};

// One rule configuration and what it found. The rules keep a pointer to the store in the same
// object, so the object must not move once run_history has built them. The store is declared
// before the rules so that it is destroyed after them.
struct HistoryRun {
    const char* name;
    BehaviourSettings settings;
    bool with_store;
    MemoryBaselineStore store;
    std::unique_ptr<BehaviourRules> rules;
    std::vector<std::size_t> findings_per_day;          // findings of benign actors
    std::map<std::string, std::int64_t> first_found;    // attack actor -> first finding time
    std::map<std::string, std::string> found_by;        // attack actor -> the rule
};

// Plays one history to several configurations at once. Each ten-minute batch is built a single
// time and given to every run, so differences in the results come from the settings and not from
// the traffic.
void run_history(std::vector<HistoryRun>& runs, const std::vector<Attack>& attacks, int days, int learning_days) {
    // history_report computes the attack times from the same constant; the two must agree or the
    // attacks land on another day.
    const std::int64_t day0 = 1709510400LL * 1000000;  // 2024-03-04T00:00:00Z, a Monday
    // Ten minutes, so the 144 steps below make up one day.
    const std::int64_t bucket = 600'000'000;
    const auto actors = qv::bench::office_history_actors();
    for (HistoryRun& r : runs) {
        // Built here and not by the caller because it needs the address of the store in its final
        // place. A run without a store passes a null pointer.
        r.rules = std::make_unique<BehaviourRules>(r.settings, r.with_store ? &r.store : nullptr);
        r.findings_per_day.assign(static_cast<std::size_t>(days), 0);
    }
    for (int day = 0; day < days; ++day) {
        // With 14 learning days this is true for days 0 to 13 and false from day 14 on.
        for (HistoryRun& r : runs)
            r.rules->set_baseline_learning(day < learning_days);
        for (int b = 0; b < 144; ++b) {
            // The 144LL makes the arithmetic 64-bit. Day 1, step 6 is bucket 150, which starts 25
            // hours after day0, at 01:00 on the second day.
            const std::int64_t start = day0 + (day * 144LL + b) * bucket;
            std::vector<AuditEventRecord> batch;
            for (std::size_t a = 0; a < actors.size(); ++a) {
                // Spread evenly over the bucket: 4 changes fall at 0, 150, 300 and 450 s. When n
                // is 0 the loop body does not run, so the division by n is never reached.
                const std::int64_t n = qv::bench::office_history_changes(a, day, b);
                for (std::int64_t i = 0; i < n; ++i)
                    batch.push_back(change_record(start + i * bucket / n, actors[a], Change::write,
                                                  fmt::format("/home/{}/f{:04}.docx", actors[a], i % 2000)));
            }
            for (const Attack& x : attacks) {
                // The gap between two changes: 90 s for 3000 renames gives 30,000 µs, and 1200 s
                // for 1200 writes gives one second.
                const auto step = static_cast<std::int64_t>(x.seconds * 1e6 / x.changes);
                for (int i = 0; i < x.changes; ++i) {
                    const std::int64_t t = x.start + i * step;
                    // The start is included and the end is not, so a change on a boundary goes
                    // into exactly one bucket. The slow overwrite runs from 14:03:01 to 14:23:00
                    // and is thus split over three batches.
                    if (t >= start && t < start + bucket)
                        batch.push_back(change_record(t, x.actor, x.change,
                                                      fmt::format("/projects/{}/doc_{:05}.docx{}", x.actor, i,
                                                                  x.change == Change::rename ? ".zzqx" : "")));
                }
            }
            // The batch was filled actor by actor and then attack by attack, so it has to be put
            // in time order. The stable sort keeps equal times in the order they were added, which
            // makes runs repeatable.
            std::stable_sort(batch.begin(), batch.end(), [](const AuditEventRecord& p, const AuditEventRecord& q) {
                return p.get("time_created").as_instant().micros < q.get("time_created").as_instant().micros;
            });
            for (HistoryRun& r : runs) {
                for (const ThreatRecord& f : r.rules->evaluate(batch)) {
                    // Relies on each finding naming at least one user; the first one decides whose
                    // finding it is.
                    const std::string actor(f.get("affected_users").as_list().front().as_text());
                    const bool attacker = std::any_of(attacks.begin(), attacks.end(),
                                                      [&](const Attack& x) { return "CORP\\" + x.actor == actor; });
                    // Decided by the actor's name alone, so findings on an attacking account never
                    // enter the daily benign counts.
                    if (!attacker) {
                        ++r.findings_per_day[static_cast<std::size_t>(day)];
                        continue;
                    }
                    const qv::Map& raw = f.get("raw_detection_data").as_map();
                    // The time of the last event behind the finding, not the end of the batch.
                    // This is why a delay can be given in seconds although the rules see ten
                    // minutes at a time.
                    const std::string when(raw.get("last_event_time").as_text());
                    const auto t = qv::audit::parse_iso_timestamp(when);
                    // Keeps the first finding for each actor, together with its rule. Later ones,
                    // and any whose time cannot be parsed, leave the entry alone.
                    if (t && !r.first_found.count(actor)) {
                        r.first_found[actor] = t->micros;
                        r.found_by[actor] = std::string(f.get("detection_rule").as_text());
                    }
                }
            }
        }
    }
}

// Prints the comparison of three configurations and can only turn ok from true to false, so
// earlier failures in main are kept.
void history_report(bool& ok) {
    const std::int64_t day0 = 1709510400LL * 1000000;
    const std::int64_t day15 = day0 + 15LL * 86400 * 1000000;  // a Tuesday
    // Adds one second to the minute: at(10, 3) is 10:03:01 on day 15. It hides the function of the
    // same name above, which counts from kStart.
    auto at = [&](int hour, int minute) { return day15 + (hour * 60LL + minute) * 60'000'000 + 1'000'000; };
    // Each attack needs its own actor, because the results are keyed by actor and their number is
    // compared with the number of attacks. The last one makes one change per second, about 60 in
    // mass_change's 60 s window, so on its own it stays far below that rule's count of 300.
    const std::vector<Attack> attacks = {
        {"encryption (renames)", "user010", at(10, 3), 3000, 90, Change::rename},
        {"overwrite in place", "user020", at(11, 3), 2000, 60, Change::write},
        {"mass deletion", "user030", at(13, 3), 1000, 60, Change::remove},
        {"slow overwrite", "user040", at(14, 3), 1200, 1200, Change::write},
    };
    // Created at full size and never grown, because the rules will point into these elements.
    std::vector<HistoryRun> runs(3);
    runs[0].name = "fixed rules";
    runs[0].settings = all_rules_settings(true, false);
    runs[0].with_store = false;
    runs[1].name = "fixed rules + baseline";
    runs[1].settings = all_rules_settings(true, true);
    runs[1].with_store = true;
    runs[2].name = "baseline for mass_change";
    // The fixed mass_change is off here, so a plain burst of writes is left to the baseline.
    runs[2].settings = all_rules_settings(false, true);
    runs[2].with_store = true;
    const auto t0 = std::chrono::steady_clock::now();
    // Sixteen days, of which the first 14 are for learning. The attacks lie on the last one, day
    // 15.
    run_history(runs, attacks, 16, 14);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    fmt::print("\n14-day office history ({} office actors, 3 service accounts; learning days 0-13; day 14 normal; "
               "attacks on day 15; {:.1f} s):\n",
               qv::bench::kOfficeUsers, secs);
    fmt::print("{:<26} {:>20} {:>14} {:>20}\n", "rules", "benign/day (0-13)", "benign day 14", "benign day 15");
    for (const HistoryRun& r : runs) {
        std::size_t learning = 0;
        for (int d = 0; d < 14; ++d) learning += r.findings_per_day[static_cast<std::size_t>(d)];
        fmt::print("{:<26} {:>20.2f} {:>14} {:>20}\n", r.name, static_cast<double>(learning) / 14,
                   r.findings_per_day[14], r.findings_per_day[15]);
    }
    fmt::print("\nDetection delay per attack (from its first change to the first finding):\n");
    fmt::print("{:<22} {:>8} {:>10}", "attack", "changes", "per s");
    for (const HistoryRun& r : runs) fmt::print(" {:>30}", r.name);
    fmt::print("\n");
    for (const Attack& x : attacks) {
        fmt::print("{:<22} {:>8} {:>10.1f}", x.kind, x.changes, x.changes / x.seconds);
        for (const HistoryRun& r : runs) {
            // A missing entry means that the actor had no finding with a readable time, and is
            // printed as missed.
            auto it = r.first_found.find("CORP\\" + x.actor);
            const std::string cell = it == r.first_found.end()
                                         ? std::string("missed")
                                         : fmt::format("{:.1f} s ({})", static_cast<double>(it->second - x.start) / 1e6,
                                                       r.found_by.at(it->first));
            fmt::print(" {:>30}", cell);
        }
        fmt::print("\n");
    }
    // With the baseline for mass_change: silent on the normal days, every attack found.
    ok = ok && runs[2].findings_per_day[14] == 0 && runs[2].findings_per_day[15] == 0;
    // Starts at 1: the run with the fixed rules alone is shown for comparison and may miss an
    // attack without failing the bench.
    for (std::size_t i = 1; i < runs.size(); ++i) ok = ok && runs[i].first_found.size() == attacks.size();
    fmt::print("Baseline rows: {} (one per actor)\n", runs[1].store.rows());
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
    // Holds the benign traces as well, so the attacks have to be found among normal traffic. The
    // benign merge above is run separately to show that this traffic raises nothing by itself.
    const auto mixed = qv::bench::merge_traces({office, saves, copy, encryption, overwrite, canary});
    const auto mixed_records = read_back(dir, "bench_behaviour_mixed.xml", mixed);
    const auto benign_records = read_back(dir, "bench_behaviour_benign.xml", benign);
    fmt::print("Events: {} mixed ({} benign, {} attack), read back {}\n", mixed.size(), benign.size(),
               mixed.size() - benign.size(), mixed_records.size());

    // Detection.
    bool ok = mixed_records.size() == mixed.size();
    const CycleRun run = run_cycles(mixed_records);
    // These predicates pick the events that bring each rule to its threshold. They must accept
    // what the rule itself counts, or the expected cycle is wrong.
    auto is_rename = [](const TraceEvent& e) { return e.kind == Kind::rename; };
    auto is_change = [](const TraceEvent& e) { return e.kind == Kind::rename || e.kind == Kind::write; };
    // The 10th note stands for the 10th directory, which holds as long as the run leaves one note
    // in each.
    auto is_note = [](const TraceEvent& e) { return e.path.find("README_RESTORE") != std::string::npos; };
    auto is_any = [](const TraceEvent&) { return true; };
    struct Expect {
        const char* attack;
        const char* rule;
        const char* actor;
        Instant threshold_time;
    };
    // The numbers repeat the thresholds of shipped_settings; the canary rule needs a single event.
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
            // Counts each match but notes the cycle of the first one only.
            if (found++ == 0) found_cycle = std::to_string(cycle);
        }
        // Compared as text, so the "-" of a rule that never fired cannot equal an expected cycle.
        const std::string want = std::to_string(cycle_of(x.threshold_time));
        fmt::print("{:<16} {:<16} {:>15} {:>13} {:>8}\n", x.attack, x.rule, want, found_cycle, found);
        // Exactly one finding in exactly the expected cycle: a repeated finding fails the bench
        // just as a late one does.
        ok = ok && found == 1 && found_cycle == want;
        ++expected_findings;
    }
    fmt::print("Findings in all: {} (expected {})\n", run.findings.size(), expected_findings);
    // Catches what the loop above passes over, such as a finding by another rule or on a benign
    // actor.
    ok = ok && run.findings.size() == expected_findings;
    for (const auto& [cycle, f] : run.findings)
        fmt::print("  cycle {:>3}: {} — {}\n", cycle, f.get("detection_rule").as_text(), f.get("detection_reason").as_text());

    const CycleRun benign_run = run_cycles(benign_records);
    fmt::print("\nBenign traces alone: {} events, {} findings\n", benign_records.size(), benign_run.findings.size());
    for (const auto& [cycle, f] : benign_run.findings) fmt::print("  unexpected: {}\n", f.get("detection_reason").as_text());
    ok = ok && benign_run.findings.empty();

    // Cost: the whole mixed file in one batch per pass, fresh rules each pass, on one thread and
    // on the default threads.
    for (std::size_t threads : {std::size_t{1}, BehaviourSettings::default_threads()}) {
        double best = 1e30;
        for (int pass = 0; pass < 7; ++pass) {
            BehaviourSettings settings = shipped_settings();
            settings.threads = threads;
            // New rules for each pass, since windows filled by an earlier one would change both
            // the work and the findings. Building them is outside the timed part.
            BehaviourRules rules(settings);
            const auto t0 = std::chrono::steady_clock::now();
            const auto findings = rules.evaluate(mixed_records);
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            best = std::min(best, s);
            // The number must be the same as when the file was fed cycle by cycle, whatever the
            // batch size and the number of threads.
            if (findings.size() != expected_findings) ok = false;
        }
        fmt::print("\nCost: {:.1f} ms for {} events, {:.2f} M events/s (best of 7, {} thread{})\n", best * 1e3,
                   mixed_records.size(), static_cast<double>(mixed_records.size()) / best / 1e6, threads,
                   threads == 1 ? "" : "s");
    }

    // The worst case: every event counted by the rules (20 encryption runs at once).
    {
        std::vector<std::vector<TraceEvent>> runs;
        // The runs start 10 ms apart, the last at 0.19 s, so they overlap almost completely.
        for (int r = 0; r < 20; ++r) runs.push_back(qv::bench::encryption_run(at(r * 0.01), fmt::format("attacker{:02}", r)));
        const auto attack_records = read_back(dir, "bench_behaviour_attacks.xml", qv::bench::merge_traces(runs));
        double fastest = 1e30;
        std::size_t found = 0;
        for (int pass = 0; pass < 5; ++pass) {
            BehaviourSettings settings = shipped_settings();
            settings.threads = 1;
            BehaviourRules rules(settings);
            const auto t0 = std::chrono::steady_clock::now();
            found = rules.evaluate(attack_records).size();
            fastest = std::min(fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        fmt::print("Cost when every event counts: {} events of 20 encryption runs, {:.2f} M events/s on one thread, {} findings\n",
                   attack_records.size(), static_cast<double>(attack_records.size()) / fastest / 1e6, found);
        // 20 runs with three findings each: extension_storm, ransom_note and mass_change, as for
        // the single run above.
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

    // Every rule on, the baseline with an in-memory store.
    {
        double fastest = 1e30;
        std::size_t found = 0;
        for (int pass = 0; pass < 5; ++pass) {
            // A new store for each pass, so none starts with profiles learned by the one before.
            // It is declared before the rules, which hold its address, and so outlives them.
            MemoryBaselineStore store;
            BehaviourSettings all = all_rules_settings();
            // all_rules_settings turned this rule off, but the mixed file contains a canary touch.
            all.canary_files = shipped_settings().canary_files;
            BehaviourRules rules(all, &store);
            const auto t0 = std::chrono::steady_clock::now();
            found = rules.evaluate(mixed_records).size();
            fastest = std::min(fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        // The number of findings is printed for information and does not affect the exit status.
        fmt::print("\nCost with every rule on (baseline included): {:.2f} M events/s on the mixed file, {} findings\n",
                   static_cast<double>(mixed_records.size()) / fastest / 1e6, found);
    }
    {
        std::vector<AuditEventRecord> crowd;
        {
            // 300 s of traffic make at most 30 cycles, so this measures the cost of many actors
            // and not of a long run.
            const auto many = qv::bench::office_users(kStart, 300, 10000, 13);
            crowd = read_back(dir, "bench_behaviour_crowd.xml", many);
        }
        MemoryBaselineStore store;
        const CycleRun crowd_run = run_cycles(crowd, all_rules_settings(), &store);
        fmt::print("Memory with 10,000 actors ({} events, 300 s, every rule on): at most {} events and {} actors held, "
                   "heap +{:.1f} MB, {} findings\n",
                   crowd.size(), crowd_run.most_events, crowd_run.most_actors,
                   static_cast<double>(crowd_run.most_heap) / 1e6, crowd_run.findings.size());
    }
    history_report(ok);

    fmt::print("\n{}\n", ok ? "OK" : "FAILED");
    return ok ? 0 : 1;
}

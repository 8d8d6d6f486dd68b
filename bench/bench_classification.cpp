// Classification speed: 100,000 audit events, 1% of them matching, against 4,000 "*.ext" patterns
// plus 20 patterns with other wildcards, beside the same batch against 10 "*.ext" patterns.
// The cache is put in place beforehand, and log lines go to a file at INFO, the processor's
// default level.
//
//   bench_classification [events] [log file]      (defaults: 100000, bench_classification.log)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorvelmar/audit/events/event_fields.h"
#include "quorvelmar/audit/match/ransomware_classifier.h"
#include "quorvelmar/audit/match/wildcard.h"
#include "quorvelmar/json.h"
#include "quorvelmar/logging.h"

namespace {

using qv::Map;
using qv::Value;
using qv::audit::RansomwareClassifier;
using PatternSet = RansomwareClassifier::PatternSet;

// Patterns of the shapes found in public feeds besides "*.ext".
const std::vector<std::string> kGeneralPatterns = {
    "*.id-*",          "*.[a-z0-9][a-z0-9][a-z0-9][a-z0-9][a-z0-9]_enc", "*readme*.txt", "*decrypt*",
    "*restore_files*", "*how_to_recover*", "*.locked?",       "*.enc[0-9]",  "*_help_*.html",
    "*.crypt[0-9][0-9]", "*recover*files*", "*.*.ransom",     "!!!*",        "*files_encrypted*",
    "*@*.onion*",      "*.[!a-z]locky",    "*_instructions?.txt", "*.aes-*",  "*.x[0-9]*x",
    "*.[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]",
};

const std::vector<std::string> kOrdinaryExtensions = {"docx", "xlsx", "pdf", "txt", "jpg", "png", "pptx",
                                                      "csv",  "zip",  "msg", "eml", "log", "bak", "dwg"};
const std::vector<std::string> kDirs = {"finance", "hr", "legal", "engineering", "sales", "it", "marketing"};

// The length is drawn once, from 4 to 10. Index 35 is the last of the 36 characters in kChars, so
// the terminating NUL is never picked.
std::string random_extension(std::mt19937_64& rng) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (int i = 0, n = std::uniform_int_distribution<int>(4, 10)(rng); i < n; ++i)
        s += kChars[std::uniform_int_distribution<int>(0, 35)(rng)];
    return s;
}

// Repeats are dropped through `seen`, so the result holds exactly `count` distinct patterns. The
// vector keeps them in the order drawn, which lets main pick patterns by index and take the first
// ten as the small set.
std::vector<std::string> extension_patterns(std::size_t count, std::mt19937_64& rng) {
    PatternSet seen;
    std::vector<std::string> out;
    while (out.size() < count) {
        std::string p = "*." + random_extension(rng);
        if (seen.insert(p).second) out.push_back(p);
    }
    return out;
}

// Each name in kEventFields first gets a default Value, so events carry the full set of fields;
// the few set afterwards are filled in. Putting `i` in unique_id keeps the ids distinct within a
// batch.
Map make_event(std::size_t i, std::string object_name) {
    Map m;
    m.reserve(33);
    for (std::string_view f : qv::audit::kEventFields) m.push_back(std::string(f), Value());
    m.set("unique_id", fmt::format("svm1_4663_{}_", i));
    m.set("result", "SUCCESS");
    m.set("username", fmt::format("user{}", i % 300));
    m.set("computer_name", "svm1");
    m.set("user_ip", "10.0.0.5");
    m.set("object_name", std::move(object_name));
    return m;
}

// The number is padded to at least five digits, so event 123 becomes report_00123. These names
// must match no pattern in the sets, or the marked counts checked at the end of main would be too
// high.
std::string ordinary_name(std::size_t i, std::mt19937_64& rng) {
    auto pick = [&](const std::vector<std::string>& v) { return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)]; };
    return fmt::format("(vol1);/dept/{}/user{}/projects/2024/report_{:05}.{}", pick(kDirs), i % 300, i, pick(kOrdinaryExtensions));
}

// `matching`: names that some pattern of the set matches, used for 1% of the events.
std::vector<Map> make_batch(std::size_t count, const std::vector<std::string>& matching, std::mt19937_64& rng) {
    std::vector<Map> batch;
    batch.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Events 50, 150, 250 and so on get a planted name, taken in turn: with five names, event
        // 250 gets matching[2] and event 550 starts again at matching[0]. `matching` must not be
        // empty, because its size is the divisor. A count that is a multiple of 100 yields exactly
        // count / 100 planted events.
        if (i % 100 == 50) batch.push_back(make_event(i, matching[(i / 100) % matching.size()]));
        else batch.push_back(make_event(i, ordinary_name(i, rng)));
    }
    return batch;
}

// Timings of one configuration, one entry per run. best() and median() both read an element, so at
// least one run must be recorded before either is called.
struct Figures {
    std::vector<double> seconds;
    std::size_t marked = 0;
    double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
    double median() const {
        // Sorting a copy leaves `seconds` in run order. With nine runs the median is s[4]; an even
        // number of runs would give the upper of the two middle values.
        std::vector<double> s = seconds;
        std::sort(s.begin(), s.end());
        return s[s.size() / 2];
    }
};

// One timed classification of a fresh copy of `batch` with `patterns` in the cache.
void run_once(RansomwareClassifier& classifier, const PatternSet& patterns, const std::vector<Map>& batch, Figures& f) {
    // Set again on every run because all configurations share one classifier, and the previous run
    // left another pattern set in it.
    classifier.TEST_set_cache(patterns);
    // The call is handed its events by move, while `batch` is needed again for later runs. Copying
    // before t0 keeps that cost out of the measured time.
    std::vector<Map> copy = batch;
    auto t0 = std::chrono::steady_clock::now();
    std::vector<Map> out = classifier.process_events_with_ransomware_check(std::move(copy), nullptr);
    auto t1 = std::chrono::steady_clock::now();
    f.seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
    // Counted after t1, so it does not affect the timing. The value is overwritten each run, so
    // the last run's count is the one reported and checked.
    f.marked = static_cast<std::size_t>(std::count_if(out.begin(), out.end(), [](const Map& m) { return m.contains("ransomware_pattern"); }));
}

// Rates are derived from the times: 100,000 events with a best time of 0.1 s print as 1,000,000
// events/s and 100.00 ms.
void report(const char* label, std::size_t patterns, std::size_t events, const Figures& f) {
    std::printf("%-34s %6zu patterns  %9.0f events/s (median %9.0f)  %7.2f ms  marked %zu\n", label, patterns,
                static_cast<double>(events) / f.best(), static_cast<double>(events) / f.median(), f.best() * 1e3,
                f.marked);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t events = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const std::string log_path = argc > 2 ? argv[2] : "bench_classification.log";
    const int repetitions = 9;

    qv::log::set_outputs({std::make_shared<qv::log::FileOutput>(log_path, qv::log::INFO)});
    qv::log::Logger& logger = qv::log::get_logger("PS");
    logger.set_level(qv::log::INFO);

    // The fixed seed makes repeated runs draw the same patterns and names. All later draws share
    // this generator, so adding or reordering a draw changes everything generated after it.
    std::mt19937_64 rng(42);
    const std::vector<std::string> ext4000 = extension_patterns(4000, rng);

    PatternSet large(ext4000.begin(), ext4000.end());
    large.insert(kGeneralPatterns.begin(), kGeneralPatterns.end());
    // substr(2) strips the leading "*.", so a pattern "*.ab12" gives contract.docx.ab12. The first
    // two names are built from extension patterns; the other three are aimed at general ones, such
    // as "*restore_files*", "*.crypt[0-9][0-9]" and the eight hex digits.
    const std::vector<std::string> large_hits = {
        "(vol1);/dept/hr/user7/contract.docx." + ext4000[17].substr(2),
        "(vol1);/dept/it/user9/backup.zip." + ext4000[3999].substr(2),
        "(vol1);/dept/sales/user1/README_restore_files.txt",
        "(vol1);/dept/legal/user4/contract.pdf.id-1A2B3C4D.[helper@mail].crypt42",
        "(vol1);/dept/finance/user2/ledger.xlsx.a1b2c3d4",
    };

    // Only the first ten patterns are in this set, so the names below must use indexes under 10.
    PatternSet small(ext4000.begin(), ext4000.begin() + 10);
    const std::vector<std::string> small_hits = {
        "(vol1);/dept/hr/user7/contract.docx." + ext4000[3].substr(2),
        "(vol1);/dept/it/user9/backup.zip." + ext4000[9].substr(2),
    };

    const std::vector<Map> batch_large = make_batch(events, large_hits, rng);
    const std::vector<Map> batch_small = make_batch(events, small_hits, rng);

    // Every planted name must match and nothing else may: checked with the plain matcher.
    for (const auto* hits : {&large_hits, &small_hits}) {
        for (const std::string& h : *hits) {
            // Comparing addresses tells which list is being walked, and so which pattern set its
            // names have to match.
            const PatternSet& set = hits == &large_hits ? large : small;
            bool any = std::any_of(set.begin(), set.end(), [&](const std::string& p) { return qv::audit::wildcard_match(p, h); });
            if (!any) { std::fprintf(stderr, "planted name does not match: %s\n", h.c_str()); return 1; }
        }
    }

    RansomwareClassifier classifier(logger);
    // Run over batch_large too, where only two of the five planted names come from extension
    // patterns. Its marked count is therefore expected to be lower than that of the full set, and
    // it is left out of the final verdict.
    PatternSet ext_only(ext4000.begin(), ext4000.end());
    Figures f_large, f_small, f_ext;
    // Interleaved, so that a busy moment of the machine does not fall on one configuration only.
    for (int r = 0; r < repetitions; ++r) {
        run_once(classifier, large, batch_large, f_large);
        run_once(classifier, small, batch_small, f_small);
        run_once(classifier, ext_only, batch_large, f_ext);
    }

    std::printf("classification of %zu events (1%% planted matches), best of %d, log file %s\n", events, repetitions, log_path.c_str());
    report("4,000 \"*.ext\" + 20 general", large.size(), events, f_large);
    report("4,000 \"*.ext\" only", ext_only.size(), events, f_ext);
    report("10 \"*.ext\"", small.size(), events, f_small);
    std::printf("time ratio 4,020 / 10 patterns: %.2f (target <= 2.00); 4,020-pattern rate target >= 500000 events/s\n",
                f_large.best() / f_small.best());

    // For scale: the same 4,020 patterns compared one by one, on a slice of the batch.
    const std::size_t slice = std::min<std::size_t>(events, 2000);
    // Built before the clock starts, so the one-by-one figure covers matching only.
    std::vector<qv::audit::Wildcard> compiled(large.begin(), large.end());
    auto t0 = std::chrono::steady_clock::now();
    std::size_t naive_marked = 0;
    // A name counts once, at its first matching pattern; an ordinary name is tried against every
    // pattern, which dominates the time.
    for (std::size_t i = 0; i < slice; ++i) {
        const std::string& name = batch_large[i].get("object_name").as_text();
        for (const auto& w : compiled)
            if (w.matches(name)) { ++naive_marked; break; }
    }
    double naive = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("one-by-one over %zu events: %.0f events/s (marked %zu)\n", slice, static_cast<double>(slice) / naive, naive_marked);

    // Speed alone is not enough: both marked counts must equal events / 100, so a classifier that
    // is fast but misses or over-marks fails. At the default 100,000 events this means a best time
    // of at most 0.2 s and 1,000 marked in each batch.
    const bool ok = static_cast<double>(events) / f_large.best() >= 500000 && f_large.best() <= 2 * f_small.best() &&
                    f_large.marked == events / 100 && f_small.marked == events / 100;
    std::printf("%s\n", ok ? "targets met" : "TARGETS MISSED");
    return ok ? 0 : 1;
}

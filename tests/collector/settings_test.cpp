// The collector's settings: defaults, the refusals that name their key, the per-source problems
// that are left to the cycle, and the reading pool's order and bound.

#include "settings.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "ordered_reads.h"

namespace {

using qv::Json;
using qv::collector::CollectorSettings;
using qv::collector::parse_settings;
using qv::collector::SettingsError;

// Five sources go in and three come out, so positions shift: "d" is fourth in the document but
// sources[1], and "both" is fifth but sources[2]. The two entries named "off" would be refused as
// duplicates if they were enabled.
TEST(CollectorSettings, DefaultsAndTheParsedSources) {
    const CollectorSettings s = parse_settings(Json{
        {"audit_sources",
         Json::array({Json{{"name", "a"}, {"audit_file", "/a.xml"}},
                      Json{{"name", "off"}, {"enabled", false}},  // disabled: no name check, not listed
                      Json{{"name", "off"}, {"enabled", 0}},
                      Json{{"name", "d"}, {"audit_dir", "logs"}, {"mount", {{"target", "/mnt/d"}}}, {"initial_lookback_hours", 24},
                           {"free_space_warning_percent", 25.5}},
                      Json{{"name", "both"}, {"audit_file", "/x.xml"}, {"audit_dir", "/y"}, {"file_pattern", "*.log"}}})},
        {"threat_detection", {{"enable_b", true}, {"enable_a", 0}, {"other", true}, {"enable_c", "yes"}}}});
    EXPECT_EQ(s.interval_seconds, 10);
    // The document sets no reader_threads, and the test accepts any default from 1 to 4 instead of
    // one fixed number.
    EXPECT_GE(s.processor.reader_threads, 1);
    EXPECT_LE(s.processor.reader_threads, 4);
    // Counts the disabled entries too, unlike s.sources.
    EXPECT_EQ(s.configured_sources, 5u);
    ASSERT_EQ(s.sources.size(), 3u);
    EXPECT_EQ(s.sources[0].file_pattern, "*.xml");
    EXPECT_EQ(s.sources[0].initial_lookback_hours, 1);
    EXPECT_EQ(s.sources[0].target, "");  // an absolute path needs none
    EXPECT_EQ(s.sources[1].audit_dir, "logs");
    EXPECT_EQ(s.sources[1].target, "/mnt/d");
    EXPECT_EQ(s.sources[1].initial_lookback_hours, 24);
    // An absent percentage becomes 10, while a given one keeps its fraction, as 25.5 does for "d".
    EXPECT_EQ(s.sources[0].free_space_warning_percent, 10);
    EXPECT_EQ(s.sources[1].free_space_warning_percent, 25.5);
    EXPECT_EQ(s.sources[2].file_pattern, "*.log");
    // The value decides, and not only true counts: the text "yes" switches enable_c on, while 0
    // leaves enable_a out. The key "other" is true as well but is no detection; it ends up among
    // the warnings.
    EXPECT_EQ(s.enabled_detections, (std::vector<std::string>{"enable_b", "enable_c"}));
    ASSERT_EQ(s.warnings.size(), 2u);
    // Source "both" gives a file and a directory. The file wins, and the directory is dropped with
    // a warning, not an error.
    EXPECT_NE(s.warnings[0].find("audit_dir /y is ignored"), std::string::npos);
    EXPECT_EQ(s.warnings[1], "unknown key 'threat_detection.other'");
}

// Each document is parsed alone and must be refused with a message that contains the given
// fragment. A fragment may stop short of the whole message, so some cases pin the range and the
// value received, others just the key.
TEST(CollectorSettings, RefusalsNameTheKey) {
    struct Case {
        Json document;
        const char* named;
    };
    // Many numbers sit just outside a limit, such as 65 threads where 64 is the most, or have the
    // wrong type: "10" in quotes is not converted to a number. In the duplicate-name case the
    // second source has "enabled" as the text "false", which does not disable it, so its name is
    // still checked.
    const std::vector<Case> cases = {
        {Json{{"processing", {{"schedule_interval_seconds", "10"}}}},
         "processing.schedule_interval_seconds: not a number from 0 to 31536000 (got \"10\")"},
        {Json{{"processing", {{"schedule_interval_seconds", 31536001}}}}, "processing.schedule_interval_seconds: not a number"},
        {Json{{"processing", {{"schedule_interval_seconds", -0.5}}}}, "processing.schedule_interval_seconds: not a number"},
        {Json{{"processing", {{"reader_threads", 2.5}}}}, "processing.reader_threads: not a whole number from 1 to 64"},
        {Json{{"processing", {{"reader_threads", 65}}}}, "processing.reader_threads: not a whole number from 1 to 64"},
        {Json{{"processing", {{"store_connections", 0}}}}, "processing.store_connections: not a whole number from 1 to 8"},
        {Json{{"processing", {{"store_connections", "4"}}}}, "processing.store_connections: not a whole number from 1 to 8"},
        {Json{{"processing", {{"batch_events", 0}}}}, "processing.batch_events: not a whole number from 1 to 10000000"},
        {Json{{"processing", {{"batch_events", 2.5}}}}, "processing.batch_events: not a whole number from 1 to 10000000"},
        {Json{{"processing", {{"forget_gone_files_after_seconds", -1}}}},
         "processing.forget_gone_files_after_seconds: not a number from 0 to 31536000"},
        {Json{{"processing", {{"forget_gone_files_after_seconds", "900"}}}},
         "processing.forget_gone_files_after_seconds: not a number"},
        {Json{{"processing", 3}}, "processing: not a map"},
        {Json{{"audit_sources", "x"}}, "audit_sources: not a list"},
        {Json{{"audit_sources", {1}}}, "audit_sources[0]: not a map"},
        {Json{{"audit_sources", {{{"name", 5}}}}}, "audit source without a 'name' (audit_sources[0])"},
        {Json{{"audit_sources", {{{"name", "a"}}, {{"name", "a"}, {"enabled", "false"}}}}},
         "duplicate audit source name 'a' (audit_sources[1].name)"},
        {Json{{"audit_sources", {{{"name", "a"}, {"initial_lookback_hours", -1}}}}}, "audit_sources[0].initial_lookback_hours"},
        {Json{{"audit_sources", {{{"name", "a"}, {"free_space_warning_percent", 101}}}}},
         "audit_sources[0].free_space_warning_percent:"},
        {Json{{"audit_sources", {{{"name", "a"}, {"free_space_warning_percent", "5"}}}}},
         "audit_sources[0].free_space_warning_percent"},
        {Json{{"threat_detection", {1, 2}}}, "threat_detection: not a map"},
        // The behaviour section is part of the one parse: a start and --check refuse it alike.
        {Json{{"threat_detection", {{"behaviour", {{"mass_change", {{"count", "three hundred"}}}}}}}},
         "threat_detection.behaviour.mass_change.count: not a whole number from 1 to 1000000000 (got \"three hundred\")"},
        {Json{{"threat_detection", {{"behaviour", {{"mass_change", {{"count", -5}}}}}}}},
         "threat_detection.behaviour.mass_change.count: not a whole number from 1 to 1000000000 (got -5)"},
        {Json{{"threat_detection", {{"suspicious_patterns", {7}}}}}, "threat_detection.suspicious_patterns[0]: not a text"},
        {Json{{"metrics", {{"listen", 9720}}}}, "metrics.listen: not a text (got 9720)"},
    };
    for (const Case& c : cases) {
        // Puts the document into any failure message, since the cases carry no name of their own.
        SCOPED_TRACE(qv::to_json_text(c.document));
        try {
            parse_settings(c.document);
            // Reached only when parse_settings returns normally. It records a failure without
            // leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const SettingsError& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
    }
    // The limits themselves are accepted.
    EXPECT_EQ(parse_settings(Json{{"processing", {{"reader_threads", 64}}}}).processor.reader_threads, 64);
    // A configured number is used as it stands: 8 connections even though only 2 sources have
    // work.
    EXPECT_EQ(parse_settings(Json{{"processing", {{"store_connections", 8}}}}).store.connections_for(2), 8u);
    EXPECT_EQ(parse_settings(Json{{"processing", {{"batch_events", 10000000}}}}).store.batch_events, 10000000u);
    EXPECT_EQ(parse_settings(Json::object()).store.batch_events, 20000u);
    EXPECT_EQ(parse_settings(Json::object()).gone_files.seconds, 900);
    // Zero is a legal value here and stays 0; it is not taken as "absent", which would give 900.
    EXPECT_EQ(parse_settings(Json{{"processing", {{"forget_gone_files_after_seconds", 0}}}}).gone_files.seconds, 0);
    // Absent: 4 once a source has work (the parts of one long file are stored at once too).
    for (auto [with_work, connections] : {std::pair<std::size_t, std::size_t>{0, 1}, {1, 4}, {3, 4}, {64, 4}})
        EXPECT_EQ(parse_settings(Json::object()).store.connections_for(with_work), connections) << with_work;
    // The upper limit is inclusive: this value passes, while 31536001 is refused in the cases
    // above.
    EXPECT_EQ(parse_settings(Json{{"processing", {{"schedule_interval_seconds", 31536000}}}}).interval_seconds, 31536000);
    EXPECT_EQ(parse_settings(Json{{"processing", {{"schedule_interval_seconds", 0}}}}).interval_seconds, 0);
}

// A misspelt key does not stop the parse. It becomes a warning with its full path, and a
// suggestion is added only when a known key is close enough.
TEST(CollectorSettings, UnknownKeysAreWarningsWithTheNearestKey) {
    const CollectorSettings s = parse_settings(qv::parse_json(R"({
        "processing": {"schedule_interval_seconds": 5, "log_level": "INFO", "reader_thread": 2},
        "audit_source": [{"name": "a"}],
        "audit_sources": [{"name": "b", "audit_file": "/b.xml", "mount": {"target": "/m", "optoins": "ro"}},
                          {"name": "c", "enabled": false, "audit_dir": "/c", "file_patern": "*.xml"}],
        "threat_detection": {"enable_ransomware_detection": true, "behaviour": {"mass_changes": {"count": 3}}},
        "database": {"host": "h", "anything": 1},
        "alerting": {"telegram": {"enabled": false}, "later": {}},
        "metrics": {"listen": ""}})"));
    // The whole list is compared, so order matters and so does what is absent: "log_level" and
    // "alerting.later" bring no warning. "optoins" and "database.anything" are reported without a
    // suggestion. The disabled source "c" is checked too, under its position in the document.
    EXPECT_EQ(s.warnings, (std::vector<std::string>{
                              "unknown key 'processing.reader_thread' — did you mean 'processing.reader_threads'?",
                              "unknown key 'audit_source' — did you mean 'audit_sources'?",
                              "unknown key 'audit_sources[0].mount.optoins'",
                              "unknown key 'audit_sources[1].file_patern' — did you mean 'audit_sources[1].file_pattern'?",
                              "unknown key 'threat_detection.behaviour.mass_changes' — did you mean "
                              "'threat_detection.behaviour.mass_change'?",
                              "unknown key 'database.anything'",
                          }));
    // The configuration example knows every key it holds.
    const CollectorSettings example =
        parse_settings(qv::collector::load_document(std::string(QV_SOURCE_DIR) + "/config/config.json"));
    // A key added to the shipped config.json must also be known to the parser, or this comparison
    // fails.
    EXPECT_EQ(example.warnings, std::vector<std::string>{});
}

// Unlike the refusals above, a bad path setting does not throw. The message is kept in that
// source's own problem field, so the other sources can still be used.
TEST(CollectorSettings, AnUnusablePathSettingIsTheSourcesOwnProblem) {
    const CollectorSettings s = parse_settings(Json{{"audit_sources",
                                                     {{{"name", "m"}, {"audit_file", "x.xml"}, {"mount", "not a map"}},
                                                      {{"name", "f"}, {"audit_file", 7}},
                                                      {{"name", "abs"}, {"audit_file", "/x.xml"}, {"mount", "ignored"}}}}});
    // Sources with a problem stay in the list, at their usual positions.
    ASSERT_EQ(s.sources.size(), 3u);
    ASSERT_TRUE(s.sources[0].problem);
    EXPECT_NE(s.sources[0].problem->find("audit_sources[0].mount: not a map (got \"not a map\")"), std::string::npos);
    ASSERT_TRUE(s.sources[1].problem);
    // The number 7 is not turned into a path; the message names the key with its index and the
    // value received.
    EXPECT_NE(s.sources[1].problem->find("audit_sources[1].audit_file: not a text (got 7)"), std::string::npos);
    EXPECT_FALSE(s.sources[2].problem);  // the mount of an absolute path is never looked at
}

// Runs 20 jobs with one thread and then with three, taking results by rising index while the jobs
// record how many run at once and how far ahead they start.
TEST(OrderedReads, ResultsInOrderWithinTheWindowAndErrorsAtTheirIndex) {
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        std::atomic<int> running{0}, most{0};
        // Atomic because the jobs touch these counters while the loop below writes taken. All of
        // them are declared before reads, since the jobs hold references to them and they must
        // outlive it.
        std::atomic<std::size_t> taken{0}, furthest_ahead{0};
        qv::collector::OrderedReads<int> reads(20, threads, [&](std::size_t i) {
            most = std::max(most.load(), ++running);
            // The distance from the next result to be taken: job 5 with 3 results taken is 2
            // ahead. The min keeps the unsigned subtraction from wrapping round should taken ever
            // exceed i.
            furthest_ahead = std::max<std::size_t>(furthest_ahead.load(), i - std::min(i, taken.load()));
            // Sleeps of 0, 1 and 2 ms in turn let jobs finish out of order: with three threads,
            // job 3 (0 ms) can end before job 2 (2 ms), yet take(2) must still give job 2's
            // result.
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
            // Must come before the throw, or job 7 would stay counted as running and push the peak
            // too high.
            --running;
            if (i == 7) throw std::runtime_error("seven");
            return static_cast<int>(i) * 10;
        });
        for (std::size_t i = 0; i < 20; ++i) {
            if (i == 7) {
                // The job's exception comes out of take for its own index only; results 8 to 19
                // must still arrive afterwards.
                EXPECT_THROW(reads.take(i), std::runtime_error);
            } else {
                EXPECT_EQ(reads.take(i), static_cast<int>(i) * 10);
            }
            // Moves on after a failed take as well, so job 7 does not distort the distances
            // measured later.
            taken = i + 1;
        }
        // With one thread this means that no two jobs ever overlapped.
        EXPECT_LE(most.load(), threads);
        // A job starts at most `threads` places beyond the result being taken.
        EXPECT_LE(furthest_ahead.load(), static_cast<std::size_t>(threads));
    }
}

// Takes one of 100 results and then lets the reader go out of scope. The inner block ends its life
// before started is read, and started, which the jobs hold by reference, outlives it.
TEST(OrderedReads, DroppedBeforeEveryResultIsTakenEndsCleanly) {
    std::atomic<int> started{0};
    {
        qv::collector::OrderedReads<int> reads(100, 4, [&](std::size_t i) {
            ++started;
            return static_cast<int>(i);
        });
        EXPECT_EQ(reads.take(0), 0);
    }
    // With job 0 taken, result 1 is next, and four places beyond it is job 5: jobs 0 to 5 make
    // six.
    EXPECT_LE(started.load(), 6);  // the window held the rest back
}

}  // namespace

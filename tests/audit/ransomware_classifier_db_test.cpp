/*
 * Runs the ransomware classifier against a real catalogue table and checks what it writes into
 * events, what it logs and when it reloads its pattern cache. The fixture joins a test database, a
 * manual clock, a store and a log capture, so a test can insert patterns, move time and classify a
 * batch on a lent connection. Cache age is measured on that manual clock, and reloads are counted
 * by their log lines. The last test leaves the fixture aside and switches the process's time zone,
 * to compare load times with the creation times of rows.
 */
#include "quorvelmar/audit/match/ransomware_classifier.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvelmar/audit/events/event_fields.h"
#include "quorvelmar/clock.h"
#include "quorvelmar/database.h"
#include "quorvelmar/json.h"
#include "support/fake_http_server.h"
#include "support/log_capture.h"
#include "support/test_database.h"

namespace {

using qv::Map;
using qv::Value;
using qv::audit::RansomwareClassifier;

// An event as the reader makes it: every field present, null unless given.
Map event(const Value& object_name, const Value& result, const std::string& unique_id = "e") {
    // Fields are appended as null first and then set, so the event keeps the order of kEventFields
    // and a field left out is present but null, not missing.
    Map m;
    for (std::string_view f : qv::audit::kEventFields) m.push_back(std::string(f), Value());
    m.set("unique_id", unique_id);
    m.set("object_name", object_name);
    m.set("result", result);
    return m;
}

// Builds "e0", "e1" and so on, so that a result can be traced back to its place in the batch.
std::string id(std::size_t i) {
    std::string s = "e";
    return s.append(std::to_string(i));
}

// rfind with position 0 can only match at the very start, so this is a prefix test that does not
// search the rest of the message.
std::size_t count_starting(const std::vector<std::string>& messages, std::string_view prefix) {
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(),
                                                  [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }));
}

// Members are built in the order they are declared, and the later ones rely on the earlier: the
// store reads its settings from db_, and scoped_ installs clock_ before the store and the
// classifier exist. Destruction runs in reverse, so the store goes before its database. Moving a
// member changes both orders.
class ClassifierDb : public ::testing::Test {
protected:
    // The Instant counts microseconds, hence the seconds multiplied by 1000000. Time stands still
    // from here until a test advances the clock.
    ClassifierDb()
        : clock_(std::make_shared<qv::ManualClock>(qv::Instant{1717243200LL * 1000000})),  // 2024-06-01 12:00 UTC
          scoped_(clock_),
          store_(qv::DatabaseSettings::parse(db_.config())) {}

    void add_patterns(const std::vector<std::string>& patterns) {
        // The pattern is pasted into the SQL text, so a pattern holding a single quote would break
        // the statement.
        for (const std::string& p : patterns)
            db_.query("INSERT INTO velmar_extensions (extension, source) VALUES ('" + p + "', 'remote')");
    }

    // One batch on one lent connection, given back afterwards, as the collector does.
    std::vector<Map> classify(std::vector<Map> batch) {
        // The lease lives until the end of the function, after the result is made, so the
        // classifier has the connection for the whole batch.
        qv::ConnectionLease lease = store_.get_connection();
        return classifier_.process_events_with_ransomware_check(std::move(batch), &*lease);
    }

    // Messages logged under "PS" since the start of the test or the last logs_.clear(), which is
    // why tests that count a later phase clear the log first.
    std::vector<std::string> ps() const { return logs_.messages("PS"); }

    qv::test::TestDatabase db_;
    std::shared_ptr<qv::ManualClock> clock_;
    qv::ScopedClock scoped_;
    qv::QuorVelmarDB store_;
    qv::test::LogCapture logs_;
    RansomwareClassifier classifier_;
};

TEST_F(ClassifierDb, ClassifiesABatchAgainstTheCatalogue) {
    // Four rows go in but three patterns are loaded: the empty one is dropped, as the "Loaded 3"
    // message and the cache size below confirm.
    add_patterns({"*.CRYPTED", "*readme*", "*.locked", ""});
    struct Case {
        Value name, result;
        const char* want_result;
        const char* want_pattern;  // nullptr: no ransomware_pattern field
    };
    // A row with a want_pattern must be marked; the others must come back unchanged. The same
    // name, b.locked, appears with several results to show that the result decides whether a file
    // is examined at all: "success" is, while FAILURE, RANSOMWARE and null are not.
    const std::vector<Case> cases = {
        {"(v);/a/doc.crypted", "CLEAN", "RANSOMWARE", "*.crypted"},  // the catalogue's "*.CRYPTED", lower-cased
        {"(v);/a/DOC.CRYPTED", "CLEAN", "RANSOMWARE", "*.crypted"},  // matching ignores case, as SMB does
        {"(v);/readme/x.txt", "SUCCESS", "RANSOMWARE", "*readme*"},   // "*" crosses "/"
        {"(v);/a/b.locked", "success", "RANSOMWARE", "*.locked"},     // the result in any case
        {"(v);/a/b.locked", "FAILURE", "FAILURE", nullptr},
        {"(v);/a/b.locked", "RANSOMWARE", "RANSOMWARE", nullptr},     // not examined again
        {"(v);/a/b.locked", Value(), nullptr, nullptr},              // a null result is not processable
        {Value(), "CLEAN", "CLEAN", nullptr},
        {"", "CLEAN", "CLEAN", nullptr},
        {"(v);/a/report.docx", "CLEAN", "CLEAN", nullptr},
    };
    std::vector<Map> batch;
    for (std::size_t i = 0; i < cases.size(); ++i) batch.push_back(event(cases[i].name, cases[i].result, id(i)));

    // The batch is passed by copy, so the original stays available for the untouched comparison
    // below.
    std::vector<Map> out = classify(batch);

    ASSERT_EQ(out.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(id(i));
        EXPECT_EQ(out[i].get("unique_id"), Value(id(i)));  // same order
        // A null want_result stands for a null Value. Building a Value from the null pointer
        // itself is avoided.
        EXPECT_EQ(out[i].get("result"), cases[i].want_result ? Value(cases[i].want_result) : Value());
        if (cases[i].want_pattern) {
            EXPECT_EQ(out[i].get("ransomware_pattern"), Value(cases[i].want_pattern));
        } else {
            EXPECT_FALSE(out[i].contains("ransomware_pattern"));
            EXPECT_EQ(out[i], batch[i]);  // otherwise untouched
        }
    }
    const auto messages = ps();
    // Ten records share a single load, because the first one leaves the cache fresh for the rest.
    EXPECT_EQ(count_starting(messages, "🔄 Loaded "), 1u);
    EXPECT_TRUE(logs_.contains("PS", qv::log::INFO, "🔄 Loaded 3 ransomware extensions into cache"));
    EXPECT_TRUE(logs_.contains("PS", qv::log::WARNING, "🦠 RANSOMWARE DETECTED: *.crypted - (v);/a/doc.crypted"));
    EXPECT_TRUE(logs_.contains("PS", qv::log::WARNING, "🦠 RANSOMWARE DETECTED: *readme* - (v);/readme/x.txt"));
    EXPECT_TRUE(logs_.contains("PS", qv::log::WARNING, "🦠 RANSOMWARE DETECTED: *.crypted - (v);/a/DOC.CRYPTED"));
    // Four of the ten cases are detections. The record that arrives already marked RANSOMWARE adds
    // no second warning.
    EXPECT_EQ(count_starting(messages, "🦠 RANSOMWARE DETECTED"), 4u);
    EXPECT_TRUE(logs_.contains("PS", qv::log::DEBUG, "⏭️ Skipping ransomware check: missing filename"));
    EXPECT_TRUE(logs_.contains("PS", qv::log::DEBUG, "📝 Skipping (not processable): FAILURE"));
    // A null result is shown as empty text, so the message ends right after the colon and space.
    EXPECT_TRUE(logs_.contains("PS", qv::log::DEBUG, "📝 Skipping (not processable): "));
    EXPECT_TRUE(logs_.contains("PS", qv::log::DEBUG, "✅ Clean file: (v);/a/report.docx"));
    // This line comes from the case whose result is "success", so the log shows the result in
    // upper case. The extension field was left null by event() and prints as None, although the
    // name ends in .locked.
    EXPECT_TRUE(logs_.contains("PS", qv::log::DEBUG, "🔍 Checking file: (v);/a/b.locked | ext: None | result: SUCCESS"));
    EXPECT_EQ(classifier_.ransomware_extensions_cache().size(), 3u);
}

// The name fits both patterns, and which of them wins is left open, so the test accepts either.
// What it does fix is that the warning names the same pattern as the event and that there is one
// warning, not two.
TEST_F(ClassifierDb, OneOfTwoMatchingPatternsIsRecorded) {
    add_patterns({"*.locked", "*doc*"});
    std::vector<Map> out = classify({event("(v);/a/doc.locked", "CLEAN")});
    const Value pattern = out[0].get("ransomware_pattern");
    ASSERT_TRUE(pattern == Value("*.locked") || pattern == Value("*doc*")) << qv::to_display_string(pattern);
    EXPECT_EQ(count_starting(ps(), "🦠 RANSOMWARE DETECTED: " + pattern.as_text() + " - "), 1u);
    EXPECT_EQ(count_starting(ps(), "🦠 RANSOMWARE DETECTED"), 1u);
}

// The age test is strictly greater than 300: at 299 and 300 seconds the cache is still used, and
// at 301 it is due.
TEST_F(ClassifierDb, CacheIsFreshFor300SecondsAndReloadedAtTheFirstRecordAfterwards) {
    EXPECT_TRUE(classifier_.TEST_should_update_cache());  // never loaded
    add_patterns({"*.locked"});
    classify({event("(v);/a/x.locked", "CLEAN")});
    const qv::LocalTime loaded = *classifier_.cache_last_updated();
    EXPECT_EQ(loaded, qv::now_local());
    // Added after the load, so classification can see it only once the cache has been read again.
    add_patterns({"*.newer"});

    clock_->advance_seconds(299);
    EXPECT_FALSE(classifier_.TEST_should_update_cache());
    // The second record shows that the old patterns are still working, so the CLEAN of the first
    // comes from the missing pattern and not from an empty cache.
    std::vector<Map> out = classify({event("(v);/a/x.newer", "CLEAN"), event("(v);/a/y.locked", "CLEAN")});
    EXPECT_EQ(out[0].get("result"), Value("CLEAN"));  // the new row is not seen yet
    EXPECT_EQ(out[1].get("result"), Value("RANSOMWARE"));
    EXPECT_EQ(count_starting(ps(), "🔄 Loaded "), 1u);

    clock_->advance_seconds(1);  // exactly 300: still fresh
    EXPECT_FALSE(classifier_.TEST_should_update_cache());

    clock_->advance_seconds(1);  // 301
    EXPECT_TRUE(classifier_.TEST_should_update_cache());
    // Both records need the new pattern, yet the count of loads rises only from 1 to 2: the first
    // record reloads and the second finds the cache fresh.
    out = classify({event("(v);/a/x.newer", "CLEAN"), event("(v);/a/z.newer", "CLEAN")});
    EXPECT_EQ(out[0].get("result"), Value("RANSOMWARE"));  // reloaded before the first record
    EXPECT_EQ(out[1].get("result"), Value("RANSOMWARE"));
    EXPECT_EQ(count_starting(ps(), "🔄 Loaded "), 2u);
    EXPECT_TRUE(logs_.contains("PS", qv::log::INFO, "🔄 Loaded 2 ransomware extensions into cache"));
    EXPECT_EQ(*classifier_.cache_last_updated(), qv::now_local());
    EXPECT_EQ(classifier_.cache_update_interval(), 300);
}

// A failed load changes neither the patterns nor the load times. The cache therefore stays due,
// and the next record tries again without waiting for another interval.
TEST_F(ClassifierDb, FailedLoadsKeepTheOldCacheAndAreRetriedAtEveryRecord) {
    add_patterns({"*.locked"});
    classify({event("(v);/a/x.docx", "CLEAN")});
    const qv::LocalTime loaded = *classifier_.cache_last_updated();
    const std::optional<qv::LocalTime> loaded_at = classifier_.cache_load_time();
    ASSERT_TRUE(loaded_at);

    // Renaming the table makes the load query fail while the connection itself still works.
    db_.query("ALTER TABLE velmar_extensions RENAME TO velmar_extensions_away");
    clock_->advance_seconds(301);
    // Cleared so that the count below covers this batch alone: three records, three failed loads.
    logs_.clear();
    std::vector<Map> out =
        classify({event("(v);/a/1.locked", "CLEAN"), event("(v);/a/2.docx", "CLEAN"), event("(v);/a/3.locked", "CLEAN")});

    EXPECT_EQ(out[0].get("result"), Value("RANSOMWARE"));  // the old patterns stay in use
    EXPECT_EQ(out[1].get("result"), Value("CLEAN"));
    EXPECT_EQ(out[2].get("result"), Value("RANSOMWARE"));
    EXPECT_EQ(count_starting(ps(), "❌ Error loading ransomware extensions cache: "), 3u);
    EXPECT_EQ(classifier_.ransomware_extensions_cache(), RansomwareClassifier::PatternSet{"*.locked"});
    EXPECT_EQ(classifier_.cache_last_updated(), loaded);
    EXPECT_EQ(classifier_.cache_load_time(), loaded_at);

    db_.query("ALTER TABLE velmar_extensions_away RENAME TO velmar_extensions");
    add_patterns({"*.back"});
    // The clock has not moved since the failures. The reload happens because the load time is
    // still the old one, 301 seconds back.
    out = classify({event("(v);/a/4.back", "CLEAN")});
    EXPECT_EQ(out[0].get("result"), Value("RANSOMWARE"));
    EXPECT_EQ(classifier_.cache_last_updated(), qv::now_local());
}

// A reload can be asked for with nothing, with a provider or with a connection. It ignores the age
// of the cache, as the clock stands still here and the patterns are read each time a connection is
// at hand.
TEST_F(ClassifierDb, ReloadOnDemand) {
    add_patterns({"*.locked", "*.crypted"});

    EXPECT_FALSE(classifier_.reload_ransomware_cache());
    EXPECT_TRUE(logs_.contains("PS", qv::log::WARNING, "No database connection function provided for cache reload"));
    // A provider that holds no function is refused like a missing one, with false and no
    // exception.
    EXPECT_FALSE(classifier_.reload_ransomware_cache(qv::ConnectionProvider()));

    EXPECT_TRUE(classifier_.reload_ransomware_cache(store_.connection_provider()));
    EXPECT_TRUE(logs_.contains("PS", qv::log::DEBUG, "🔄 Manually reloading ransomware extensions cache..."));
    EXPECT_TRUE(logs_.contains("PS", qv::log::INFO, "✅ Cache reloaded: 0 → 2 extensions"));
    EXPECT_EQ(classifier_.ransomware_extensions_cache().size(), 2u);

    add_patterns({"*.enc"});
    {
        qv::ConnectionLease lease = store_.get_connection();
        EXPECT_TRUE(classifier_.reload_ransomware_cache(*lease));
    }
    // The message gives the sizes before and after: two patterns were cached and "*.enc" makes
    // three.
    EXPECT_TRUE(logs_.contains("PS", qv::log::INFO, "✅ Cache reloaded: 2 → 3 extensions"));

    // A connection whose query fails: the load logs its error, the reload still reports it ran.
    db_.query("ALTER TABLE velmar_extensions RENAME TO velmar_extensions_away");
    logs_.clear();
    {
        qv::ConnectionLease lease = store_.get_connection();
        EXPECT_TRUE(classifier_.reload_ransomware_cache(*lease));
    }
    const auto messages = ps();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(count_starting(messages, "❌ Error loading ransomware extensions cache: "), 1u);
    // The sizes are equal because the failed load kept the three patterns. A true result here
    // therefore does not prove that the catalogue was read; the error message does.
    EXPECT_EQ(messages.back(), "✅ Cache reloaded: 3 → 3 extensions");
    EXPECT_EQ(classifier_.ransomware_extensions_cache().size(), 3u);
}

TEST_F(ClassifierDb, ReloadFailsWhenTheProviderCannotLend) {
    // Taken while the store is open, so the failure comes from the lending and not from getting
    // the provider.
    qv::ConnectionProvider provider = store_.connection_provider();
    store_.close();
    logs_.clear();
    EXPECT_FALSE(classifier_.reload_ransomware_cache(provider));
    EXPECT_EQ(count_starting(ps(), "❌ Error reloading ransomware cache: "), 1u);
    // The classifier had never loaded, and a failed reload must not make it look as if it had.
    EXPECT_FALSE(classifier_.cache_last_updated());
}

TEST_F(ClassifierDb, WithoutConnectionNothingIsLoadedOrMarked) {
    std::vector<Map> batch = {event("(v);/a/x.locked", "CLEAN"), event("(v);/a/y.locked", "CLEAN")};
    // The batch is copied into the call, so comparing it with the result shows that no event was
    // changed.
    std::vector<Map> out = classifier_.process_events_with_ransomware_check(batch, nullptr);
    EXPECT_EQ(out, batch);
    // Once for the empty cache, then once per record, since the cache stays due.
    EXPECT_EQ(count_starting(ps(), "No database connection available for loading ransomware extensions cache"), 3u);
    EXPECT_FALSE(classifier_.cache_last_updated());
}

// The process's zone for one scope, as a host's zone would be.
class ZoneScope {
public:
    // Environment variables belong to the whole process, so two scopes alive on different threads
    // would disturb each other.
    explicit ZoneScope(const char* zone) {
        // The text is copied because the pointer from getenv may no longer be valid once setenv
        // has changed the variable.
        if (const char* old = std::getenv("TZ")) saved_ = old;
        set(zone);
    }
    // A zone that was set is put back, and one that was not is removed again, since an empty TZ is
    // not the same as none. tzset then makes the C library read the variable again.
    ~ZoneScope() {
        if (saved_) ::setenv("TZ", saved_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    // May be called repeatedly within a scope; the value restored at the end is still the one
    // saved by the constructor.
    void set(const char* zone) {
        ::setenv("TZ", zone, 1);
        ::tzset();
    }

private:
    // Empty when TZ was not set at construction.
    std::optional<std::string> saved_;
};

// A manual pattern written after the cache was loaded is newer than the load, and one written
// before is not, with the writer and the collector 10 hours apart either way: created_at and the
// load time are both the server's local time (the collector's freshness test compares them).
TEST(ClassifierZones, PatternsAreComparedWithTheLoadTimeOnTheServersClock) {
    qv::test::TestDatabase tdb;
    struct Case {
        const char* writer_zone;
        const char* collector_zone;
    };
    // Etc names carry the reversed POSIX sign: Etc/GMT-5 is five hours ahead of UTC. At 12:00 UTC
    // the first writer's clock reads 17:00 and its collector's 07:00. Both directions are run
    // because a mix-up of clocks could hide in one of them.
    for (const Case& c : {Case{"Etc/GMT-5", "Etc/GMT+5"}, Case{"Etc/GMT+5", "Etc/GMT-5"}}) {
        SCOPED_TRACE(std::string("writer ") + c.writer_zone + ", collector " + c.collector_zone);
        // Both cases share a database, so the first case's rows must go or they would count in the
        // second case's max(created_at).
        tdb.query("TRUNCATE velmar_extensions");
        ZoneScope zone(c.writer_zone);
        // Sets the zone before opening a new store, so that the connection is made as a process in
        // the writer's zone would make it.
        auto write = [&](const char* pattern) {
            zone.set(c.writer_zone);
            qv::QuorVelmarDB writer(qv::DatabaseSettings::parse(tdb.config()));
            writer.execute_insert("INSERT INTO velmar_extensions (extension, source) VALUES ($1, 'manual')", {pattern});
        };
        write("*.before");

        // The zone has to change before the collector's store is opened, for the same reason.
        zone.set(c.collector_zone);
        qv::QuorVelmarDB collector(qv::DatabaseSettings::parse(tdb.config()));
        RansomwareClassifier classifier;
        {
            qv::ConnectionLease lease = collector.get_connection();
            ASSERT_TRUE(classifier.reload_ransomware_cache(*lease));
        }
        ASSERT_TRUE(classifier.cache_load_time());
        // Reads the newest manual row through the collector's connection, so both sides of the
        // comparison are seen as the collector sees them.
        auto newest_manual = [&] {
            qv::Rows rows = collector.execute_query(
                "SELECT max(created_at) AS newest FROM velmar_extensions WHERE source = 'manual'");
            return rows.front().get("newest").as_local_time();
        };
        EXPECT_FALSE(newest_manual() > *classifier.cache_load_time()) << "a loaded pattern would reload every cycle";

        write("*.after");
        // write() leaves the process in the writer's zone, so the collector's has to be set again
        // before reading.
        zone.set(c.collector_zone);
        EXPECT_TRUE(newest_manual() > *classifier.cache_load_time()) << "a new pattern would be missed";
    }
}

}  // namespace

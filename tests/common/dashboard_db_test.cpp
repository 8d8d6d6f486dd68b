// The statistics of `catalogue stats` over a small data set in the real database.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "quorvelmar/clock.h"
#include "dashboard_stats.h"
#include "quorvelmar/database.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/time_format.h"
#include "support/test_database.h"

namespace qv {
namespace {

// Events and threat detections are inserted at chosen distances from the present, then
// `dashboard_stats` is asked for windows of different lengths and its lists are compared with
// counts worked out by hand. The window ends at the present, so rows are placed relative to
// `now_utc()` and not at fixed dates. The last tests separate two outcomes a caller must tell
// apart: a window without rows gives five empty lists, a failed query gives a map without keys.
constexpr std::int64_t kMinute = 60'000'000LL;
constexpr std::int64_t kHour = 60 * kMinute;

// Runs on through all tests of the process, so no two events share a `unique_id`.
int counter = 0;

// User, event id and extension are Values so that a test can pass a null, which the statistics
// treat differently from an empty string.
Map event(std::int64_t micros, const std::string& source, Value user, Value event_id, Value extension) {
    Map m;
    m.set("unique_id", "ev" + std::to_string(counter++));
    m.set("time_created", Instant{micros});
    m.set("source_system", source);
    m.set("username", std::move(user));
    m.set("event_id", std::move(event_id));
    m.set("file_extension", std::move(extension));
    return m;
}

// Keeps the order of the map, so comparing the result checks the order of the keys as well as
// their names.
std::vector<std::string> keys_of(const Map& m) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : m) keys.push_back(k);
    return keys;
}

// The cut is made in local time because a zone's offset need not be whole hours. At UTC+5:30,
// 10:10 local is 04:40 UTC; cutting locally gives 10:00, which is 04:30 UTC, while cutting the UTC
// value would give 04:00.
Instant local_hour_start(Instant t) {
    LocalTime l = to_local(t);
    l.micros -= l.micros % kHour;
    return from_local(l);
}

class DashboardTest : public ::testing::Test {
protected:
    test::TestDatabase tdb;
    // Declared after `tdb`, whose settings it connects with, and so destroyed before it.
    QuorVelmarDB db{qv::DatabaseSettings::parse(tdb.config())};
};

TEST_F(DashboardTest, FiveListsOverTheWindow) {
    // The database server's clock decides the window; it runs on this machine.
    const std::int64_t now = now_utc().micros;
    // The two times lie 2 hours 55 minutes apart, so they fall into different hours of the
    // timeline whenever the test runs. Events of one group share one time and cannot be split by
    // an hour boundary.
    const std::int64_t recent = now - 5 * kMinute;
    const std::int64_t earlier = now - 3 * kHour;
    std::vector<Map> data;
    for (int i = 0; i < 3; ++i) data.push_back(event(recent, "filer-a", "alice", 4663, "docx"));
    data.push_back(event(recent, "filer-a", "alice", 4656, "txt"));
    data.push_back(event(recent, "filer-a", Value(), Value(), ""));  // no user, no event id, empty extension
    for (int i = 0; i < 2; ++i) data.push_back(event(earlier, "filer-b", "bob", 4660, "pdf"));
    data.push_back(event(earlier, "filer-b", "bob", 9999, Value()));
    data.push_back(event(now - 30 * kHour, "filer-a", "carol", 4659, "xls"));  // outside 24 hours
    ASSERT_EQ(db.TEST_execute_batch_insert("velmar_events", data), 9);

    db.TEST_insert_threat_detection(Map{{"threat_type", "ransomware"}, {"severity", "critical"}});
    db.TEST_insert_threat_detection(Map{{"threat_type", "ransomware"}, {"severity", "critical"}});
    db.TEST_insert_threat_detection(Map{{"threat_type", "suspicious_activity"}, {"severity", "high"}});
    // Written as plain SQL because this row needs a detection time in the past. It lies outside 24
    // hours but inside the 48 asked for at the end.
    tdb.query("INSERT INTO threat_detections (threat_type, severity, detection_time) "
              "VALUES ('ransomware', 'medium', now() - interval '30 hours')");

    Map stats = tools::dashboard_stats(db);
    ASSERT_EQ(keys_of(stats),
              (std::vector<std::string>{"event_summary", "activity_breakdown", "threat_summary", "top_users", "timeline"}));

    // A copy, sorted by source, so the comparison does not depend on the order of the rows.
    List summary = stats.get("event_summary").as_list();
    std::sort(summary.begin(), summary.end(), [](const Value& a, const Value& b) {
        return a.as_map().get("source_system").as_text() < b.as_map().get("source_system").as_text();
    });
    // For filer-a the event without a user counts in the total of 5 but not among the users. Its
    // empty extension counts as a third value beside docx and txt, while the null extension on
    // filer-b adds nothing to pdf.
    EXPECT_EQ(summary, (List{Map{{"source_system", "filer-a"}, {"total_events", 5}, {"unique_users", 1}, {"unique_extensions", 3}},
                             Map{{"source_system", "filer-b"}, {"total_events", 3}, {"unique_users", 1}, {"unique_extensions", 1}}}));

    const List& activity = stats.get("activity_breakdown").as_list();
    ASSERT_EQ(activity.size(), 5u);
    std::map<std::string, std::int64_t> by_kind;
    for (std::size_t i = 0; i < activity.size(); ++i) {
        const Map& row = activity[i].as_map();
        EXPECT_EQ(keys_of(row), (std::vector<std::string>{"activity_type", "count"}));
        // Three kinds have a count of 1 and may come in any order, so the counts are gathered by
        // name and the loop checks only that they do not rise from row to row.
        by_kind[row.get("activity_type").as_text()] = row.get("count").as_int();
        if (i) {
            EXPECT_GE(activity[i - 1].as_map().get("count").as_int(), row.get("count").as_int());
        }
    }
    EXPECT_EQ(by_kind, (std::map<std::string, std::int64_t>{{"read", 3}, {"delete", 2}, {"access", 1}, {"other", 1}, {"rename", 1}}));

    const List& threats = stats.get("threat_summary").as_list();
    ASSERT_EQ(threats.size(), 2u);
    for (const Value& t : threats) {
        EXPECT_EQ(keys_of(t.as_map()), (std::vector<std::string>{"threat_type", "severity", "count", "latest_detection"}));
        ASSERT_TRUE(t.as_map().get("latest_detection").is_instant());
        // The rows were inserted after `now` was read and take their time from the database, so a
        // minute of difference either way is allowed.
        EXPECT_LT(std::llabs(t.as_map().get("latest_detection").as_instant().micros - now), kMinute);
    }
    EXPECT_EQ(threats[0].as_map().get("threat_type"), Value("ransomware"));
    EXPECT_EQ(threats[0].as_map().get("severity"), Value("critical"));
    EXPECT_EQ(threats[0].as_map().get("count"), Value(2));
    EXPECT_EQ(threats[1].as_map().get("threat_type"), Value("suspicious_activity"));
    EXPECT_EQ(threats[1].as_map().get("count"), Value(1));

    // filer-a has 5 events but alice 4: the event without a user gets no row here. Her extensions
    // are docx and txt.
    EXPECT_EQ(stats.get("top_users"),
              Value(List{Map{{"username", "alice"}, {"source_system", "filer-a"}, {"event_count", 4}, {"file_types", 2}},
                         Map{{"username", "bob"}, {"source_system", "filer-b"}, {"event_count", 3}, {"file_types", 1}}}));

    // The newest hour comes first, and the event without a user is counted again, giving 5.
    EXPECT_EQ(stats.get("timeline"),
              Value(List{Map{{"hour", local_hour_start(Instant{recent})}, {"source_system", "filer-a"}, {"event_count", 5}},
                         Map{{"hour", local_hour_start(Instant{earlier})}, {"source_system", "filer-b"}, {"event_count", 3}}}));

    // A one-hour window holds only the recent events and the new threats.
    Map last_hour = tools::dashboard_stats(db, 1);
    EXPECT_EQ(last_hour.get("event_summary").as_list().size(), 1u);
    EXPECT_EQ(last_hour.get("timeline").as_list().size(), 1u);
    EXPECT_EQ(last_hour.get("threat_summary").as_list().size(), 2u);
    // 48 hours reach the old event and the old threat.
    Map two_days = tools::dashboard_stats(db, 48);
    // Threats are grouped by type and severity, so the old ransomware row of medium severity forms
    // a third group instead of joining the critical one.
    EXPECT_EQ(two_days.get("threat_summary").as_list().size(), 3u);
    // The third user is carol, whose event is 30 hours old.
    EXPECT_EQ(two_days.get("top_users").as_list().size(), 3u);
}

TEST_F(DashboardTest, TopUsersHoldsTheTenBusiestPairs) {
    const std::int64_t now = now_utc().micros;
    std::vector<Map> data;
    for (int u = 1; u <= 12; ++u)
        for (int i = 0; i < u; ++i) data.push_back(event(now - kMinute, "filer-c", "user" + std::to_string(u), 4663, "doc"));
    // User n has n events: 1 + 2 + ... + 12 = 78.
    ASSERT_EQ(db.TEST_execute_batch_insert("velmar_events", data), 78);
    const Map stats = tools::dashboard_stats(db);
    const List& top = stats.get("top_users").as_list();
    ASSERT_EQ(top.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        // The list runs from user12 with 12 events down to user3 with 3; user2 and user1 fall off.
        // All counts differ, so no tie can change the order.
        EXPECT_EQ(top[static_cast<std::size_t>(i)].as_map().get("username"), Value("user" + std::to_string(12 - i)));
        EXPECT_EQ(top[static_cast<std::size_t>(i)].as_map().get("event_count"), Value(12 - i));
    }
}

TEST_F(DashboardTest, EmptyWindowGivesFiveEmptyLists) {
    Map empty = tools::dashboard_stats(db);
    ASSERT_EQ(keys_of(empty),
              (std::vector<std::string>{"event_summary", "activity_breakdown", "threat_summary", "top_users", "timeline"}));
    for (const auto& [k, v] : empty) EXPECT_EQ(v, Value(List{})) << k;

    // Rows exist, but all are older than the window.
    ASSERT_EQ(db.TEST_execute_batch_insert("velmar_events", {event(now_utc().micros - 3 * kHour, "filer-a", "x", 4663, "a")}), 1);
    // The event is 3 hours old and the window 2 hours long, so the result must match that of an
    // empty table.
    for (const auto& [k, v] : tools::dashboard_stats(db, 2)) EXPECT_EQ(v, Value(List{})) << k;
}

TEST_F(DashboardTest, UnreachableDatabaseGivesTheEmptyMap) {
    // Keeps the messages of the "DB" logger at level ERROR, so lines from other loggers cannot
    // disturb the count below.
    struct Capture : log::Output {
        Capture() : Output(log::ERROR) {}
        void write(const log::Record& r) override {
            if (r.logger == "DB") lines.push_back(r.message);
        }
        std::vector<std::string> lines;
    };
    auto capture = std::make_shared<Capture>();
    // Closed before the capture is added, so anything logged while closing is not recorded.
    db.close();
    log::add_output(capture);
    Map stats = tools::dashboard_stats(db);
    // Removed before the checks, because a failing ASSERT leaves the test at once and the output
    // would stay registered for later tests.
    log::remove_output(capture);
    EXPECT_TRUE(stats.empty());
    // One failed query and one summary line: the function gives up at the first failure instead of
    // trying the other four lists.
    ASSERT_EQ(capture->lines.size(), 2u);
    EXPECT_THAT(capture->lines[0], ::testing::StartsWith("Query failed: "));
    EXPECT_THAT(capture->lines[1], ::testing::StartsWith("Failed to get dashboard stats: "));
}

}  // namespace
}  // namespace qv

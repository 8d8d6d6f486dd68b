// QuorVelmarCoreService driven cycle by cycle in this process: the real database, fake Grafana,
// feed and Bot API servers on 127.0.0.1, the console captured from standard error.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core_service.h"
#include "quorvelmar/clock.h"
#include "quorvelmar/config.h"
#include "support/fake_http_server.h"
#include "support/test_database.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::FakeResponse;
using test::SqlRow;

// Returns the whole file byte for byte. A file that cannot be opened gives an empty string, so a
// search in it finds nothing instead of failing here.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa". The fragments used here do not overlap themselves.
std::size_t count_of(const std::string& text, const std::string& fragment) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(fragment); pos != std::string::npos; pos = text.find(fragment, pos + 1)) ++n;
    return n;
}

// Sends standard error to a file for the lifetime of the object.
class StderrToFile {
public:
    // Works on the descriptor and not on a C++ stream, so it catches whatever the process writes
    // to standard error. The duplicate in saved_ keeps the original target open for the
    // destructor.
    explicit StderrToFile(const fs::path& path) : path_(path) {
        saved_ = ::dup(STDERR_FILENO);
        // O_APPEND is needed for clear(): after the file is cut to zero, each write goes to its
        // new end. Without it the next write would land at the old offset and leave a gap of zero
        // bytes in front.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    // Puts the original standard error back and then closes the duplicate, which is no longer
    // needed once descriptor 2 refers to the same target.
    ~StderrToFile() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    // Opens the file anew by its path, because the redirected descriptor is write-only. The text
    // can be read at any time while the redirection is active.
    std::string text() const { return read_file(path_); }
    // Empties the file behind standard error, so that later counts cover only what is written from
    // here on. It has to be called while the redirection is active, since it acts on descriptor 2
    // itself.
    void clear() const { (void)::ftruncate(STDERR_FILENO, 0); }

private:
    fs::path path_;
    // Owned by the object: it is the only way back to the original standard error and is closed in
    // the destructor.
    int saved_;
};

// Four header lines and three entries, in different spellings: two patterns with "*." and one bare
// word in capitals.
const char* const kFeed =
    "# feed\n# header 2\n# header 3\n# header 4\n*.lock\nCRYPT\n*.enc\n";

// Each test gets its own database, directory and servers. The usual course is to build a
// configuration, start() the service on it, change the file with write_config() or touch(), run
// cycle(), and then compare the state, the console, the log table and the alerts received.
class CoreServiceTest : public ::testing::Test {
protected:
    // Standard error is redirected before a service exists, so the lines of its constructor are
    // caught as well. The bot answers ok on any path, which lets an alert count as delivered
    // without a response set for its address.
    void SetUp() override {
        fs::create_directories(dir_ / "config");
        console_ = std::make_unique<StderrToFile>(dir_ / "stderr.txt");
        feed_.set_response("/feed.txt", FakeResponse::text(kFeed));
        bot_.set_fallback([](const test::RecordedRequest&) { return FakeResponse::json(R"({"ok": true})"); });
    }
    // The order matters: the service goes first, while its outputs, the console file and the
    // servers still exist. Then the global list of log outputs is emptied, so that none of them
    // reaches into the next test, and only then does standard error get its old target back.
    void TearDown() override {
        service_.reset();
        log::set_outputs({});
        console_.reset();
    }

    std::string config_path() const { return (dir_ / "config" / "core_config.json").string(); }

    // A configuration that checks for changes in every cycle and runs no updater or Grafana check.
    Json base_config() const {
        Json c = tdb_.config();
        // 0 minutes between checks makes the check due in each cycle. The health interval is left
        // out, so tests that do not set it see the default of 60 seconds.
        c["core"] = {{"logging_level", "INFO"}, {"config_reload_minutes", 0}};
        // Token and address decide where alerts arrive: the bot server receives them at
        // /botTOKEN/sendMessage, the path that alert_texts() reads. A rate limit of 0 keeps alerts
        // that follow each other within one test from being held back.
        c["alerting"] = {{"telegram",
                          {{"enabled", true},
                           {"bot_token", "TOKEN"},
                           {"chat_id", "42"},
                           {"rate_limit_minutes", 0},
                           {"api_base_url", bot_.url()}}}};
        c["ransomware_auto_update"] = {{"enabled", false}, {"feed_urls", {feed_.url() + "/feed.txt"}}};
        return c;
    }

    // Writes the file with a modification time of its own, so every write reads as a change.
    void write_config(const Json& c) { write_raw(c.dump(2)); }
    // Takes text and not JSON, so that tests can write a file that does not parse. The stream is a
    // temporary that is flushed and closed at the end of its statement; touch() has to come after
    // that, or the write on closing would replace the time it sets.
    void write_raw(const std::string& text) {
        std::ofstream(config_path(), std::ios::binary | std::ios::trunc) << text;
        touch();
    }
    // The stamp is static and grows by one with each call, so no two writes in this process share
    // a modification time, however quickly they follow each other. The first call sets 1700000001,
    // the next one 1700000002.
    void touch() {
        static long stamp = 1'700'000'000;
        // Elements in braces are evaluated from left to right, so the access time is raised first
        // and the modification time takes the same, already raised value.
        timespec times[2] = {{++stamp, 0}, {stamp, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, config_path().c_str(), times, 0), 0);
    }

    // Writes the file first, because the constructor reads it. The new service is built before the
    // assignment destroys the previous one, so tests that start several call service_.reset() in
    // between to keep two from being alive together. The reference is valid until that reset.
    QuorVelmarCoreService& start(const Json& c) {
        write_config(c);
        service_ = std::make_unique<QuorVelmarCoreService>(std::nullopt, dir_.string());
        return *service_;
    }

    // A health cycle that always makes its reload check and its Grafana request.
    void cycle() {
        // Zero puts the last check and the last Grafana request far in the past, so both are due
        // whatever their intervals. A test about the timing itself has to call
        // perform_health_checks() directly.
        service_->TEST_state().last_config_check = 0;
        service_->TEST_state().last_grafana_check = 0;
        service_->perform_health_checks();
        // Alerts go out on the alerter's own thread; a cycle's alerts count once they have.
        if (service_->TEST_state().alert_outputs) {
            // Without this wait a test could count the requests at the bot before the alerter's
            // thread has sent them. A failed ASSERT ends only this helper; the test goes on but is
            // marked as failed.
            ASSERT_TRUE(service_->TEST_state().alert_outputs->wait_until_idle(std::chrono::seconds(20)));
        }
    }

    // The condition is pasted into the statement as SQL text. Rows come in the order of their ids,
    // and the columns are reached by position: 0 level, 1 category, 2 message, 3 details.
    std::vector<SqlRow> rows(const std::string& where = "TRUE") const {
        return tdb_.query("SELECT log_level, category, message, details FROM velmar_system_logs WHERE " + where +
                          " ORDER BY id");
    }
    // Only the message column. A NULL becomes the text "NULL", so it shows up in a failed
    // comparison instead of throwing.
    std::vector<std::string> messages(const std::string& where) const {
        std::vector<std::string> out;
        for (const auto& r : rows(where)) out.push_back(r[2].value_or("NULL"));
        return out;
    }
    // The texts of the messages received since the start of the test or since
    // bot_.clear_requests(), read from the JSON body of each request.
    std::vector<std::string> alert_texts() const {
        std::vector<std::string> out;
        for (const auto& r : bot_.requests_to("/botTOKEN/sendMessage")) out.push_back(parse_json(r.body)["text"]);
        return out;
    }

    test::TestDatabase tdb_;
    test::TempDir tmp_{"qv-core-service-test"};
    // Initialised from tmp_, so it must stay declared after it: members are initialised in the
    // order of their declaration.
    const fs::path dir_ = tmp_.path();
    std::unique_ptr<StderrToFile> console_;
    test::FakeHttpServer grafana_, feed_, bot_;
    // Declared last and therefore destroyed first, so the service would not outlive the servers
    // and the database even without the reset in TearDown.
    std::unique_ptr<QuorVelmarCoreService> service_;
};

// ---- start-up ----

TEST_F(CoreServiceTest, StartUpFindsTheFileUnderTheApplicationDirectoryAndWritesTheStartRow) {
    QuorVelmarCoreService& s = start(base_config());
    EXPECT_EQ(s.TEST_state().config_path, config_path());
    EXPECT_EQ(s.TEST_state().app_dir, fs::canonical(dir_).string());
    // Comparing the whole table also shows that a start without problems stores no other row.
    EXPECT_EQ(rows(), (std::vector<SqlRow>{SqlRow{"INFO", "Core", "Service started", std::nullopt}}));
    EXPECT_FALSE(s.TEST_state().ransomware_updater) << "the constructor starts no updater";
    EXPECT_TRUE(fs::exists(dir_ / "logs" / "quorvelmar.log"));
    EXPECT_NE(console_->text().find(" - CR - INFO - Starting QuorVelmar core services"), std::string::npos);
    // Other tests rely on these positions: 0 is the console, 1 the log file and 2 the database
    // sink.
    ASSERT_EQ(log::outputs().size(), 3u) << "console, file and database sink";
    EXPECT_EQ(log::outputs()[2], s.TEST_state().db_log_handler);
}

TEST_F(CoreServiceTest, HealthIntervalAtStartUp) {
    // One start with the given keys. An interval of null for the database means that its key is
    // not written at all; for the core section a null is written as it is, which is what the last
    // case is about.
    struct Case {
        const char* what;
        Json core;
        Json db_interval;
        double interval;
        std::vector<std::string> warnings;
    };
    const char* both = "Both health_check_interval_minutes and _seconds provided; using minutes value";
    const char* fallback = "Invalid core.health_check_interval_minutes value; falling back to seconds";
    // Minutes are converted, so 2 gives 120 and 0.5 gives 30 seconds. With "soon" next to 30 core
    // seconds the result is the default of 60, not 30, and both warnings appear. Without core
    // seconds the same bad value leads to the 20 of the database key.
    std::vector<Case> cases = {
        {"minutes win over seconds", {{"health_check_interval_minutes", 2}, {"health_check_interval_seconds", 30}}, nullptr, 120, {both}},
        {"bad minutes skip the core seconds too", {{"health_check_interval_minutes", "soon"}, {"health_check_interval_seconds", 30}}, nullptr, 60, {both, fallback}},
        {"bad minutes fall back to the database key", {{"health_check_interval_minutes", "soon"}}, 20, 20, {fallback}},
        {"never under 5 seconds", {{"health_check_interval_seconds", 1}}, nullptr, 5, {}},
        {"nothing anywhere", Json::object(), nullptr, 60, {}},
        {"database key", Json::object(), "7.5", 7.5, {}},
        {"minutes as text", {{"health_check_interval_minutes", " 0.5 "}}, nullptr, 30, {}},
        {"null counts as absent", {{"health_check_interval_minutes", nullptr}, {"health_check_interval_seconds", 12}}, 30, 12, {}},
    };
    for (const Case& c : cases) {
        Json config = base_config();
        // Adds the keys of the case to the core section of base_config() and leaves the logging
        // level and the reload interval in place.
        for (const auto& [k, v] : c.core.items()) config["core"][k] = v;
        if (!c.db_interval.is_null()) config["database"]["health_check_interval_seconds"] = c.db_interval;
        // Removes the rows of the previous start, so the warnings found below belong to this one.
        tdb_.query("DELETE FROM velmar_system_logs");
        QuorVelmarCoreService& s = start(config);
        EXPECT_DOUBLE_EQ(s.TEST_state().health_interval, c.interval) << c.what;
        // Without a Grafana interval of its own in the configuration, the Grafana check takes over
        // the health interval.
        EXPECT_DOUBLE_EQ(s.TEST_state().grafana_health_interval, c.interval) << c.what;
        EXPECT_EQ(messages("category = 'CR' AND log_level = 'WARNING'"), c.warnings) << c.what;
        service_.reset();
    }
}

TEST_F(CoreServiceTest, ConsoleLevelAtStartUp) {
    struct Case {
        const char* what;
        Json core_level;  // null: key absent
        Json logging_level;
        // The numeric form of the level: 10 is DEBUG, 20 INFO and 30 WARNING.
        int level;
    };
    // A core key of the wrong type does not hand over to the older logging.level: 5 next to ERROR
    // gives 20, the same as an unknown name or no key at all.
    for (const Case& c : {Case{"core key", "DEBUG", "ERROR", 10}, Case{"older logging.level", nullptr, "warning", 30},
                          Case{"empty logging.level", nullptr, "", 20}, Case{"neither", nullptr, nullptr, 20},
                          Case{"a number is no name", 5, "ERROR", 20}, Case{"unknown name", "verbose", nullptr, 20}}) {
        Json config = base_config();
        // base_config() sets this key, so it has to be removed for the cases that mean it to be
        // absent.
        config["core"].erase("logging_level");
        if (!c.core_level.is_null()) config["core"]["logging_level"] = c.core_level;
        if (!c.logging_level.is_null()) config["logging"] = {{"level", c.logging_level}};
        start(config);
        EXPECT_EQ(log::outputs().at(0)->least_level(), c.level) << c.what;
        service_.reset();
    }
}

TEST_F(CoreServiceTest, StartUpRejectsSettingsItCannotUse) {
    struct Case {
        const char* what;
        Json config;
    };
    // The same kind of value is treated differently by key: text in the minutes key gives a
    // warning and a fallback, while text in the seconds key stops the start.
    Json bad_seconds = base_config();
    bad_seconds["core"]["health_check_interval_seconds"] = "often";
    Json bad_db_seconds = base_config();
    bad_db_seconds["database"]["health_check_interval_seconds"] = Json::array();
    Json bad_section = base_config();
    bad_section["grafana"] = "on";
    Json not_object = Json::array({1});
    for (const Case& c : {Case{"seconds not a number", bad_seconds}, Case{"database seconds not a number", bad_db_seconds},
                          Case{"section not an object", bad_section}, Case{"top level not an object", not_object}}) {
        write_config(c.config);
        // Only a throw is required here, not a type or text. The object is a temporary, so nothing
        // is left over for the next case.
        EXPECT_ANY_THROW(QuorVelmarCoreService(std::nullopt, dir_.string())) << c.what;
    }
    fs::remove(config_path());
    // A missing file has to give exactly a ConfigError with the path in its text. Another type
    // would pass this catch and fail the test, and FAIL() is reached only if the constructor
    // returns.
    try {
        QuorVelmarCoreService s(std::nullopt, dir_.string());
        FAIL() << "no error";
    } catch (const ConfigError& e) {
        EXPECT_EQ(std::string(e.what()), "Config not found: " + config_path());
    }
}

TEST_F(CoreServiceTest, PartitionsAheadOfTimeAtStartAndWarningsWhileTheDefaultPartitionHoldsRows) {
    // A partition of the coming week that went missing is made again at start.
    const std::string day3 = tdb_.query("SELECT to_char(now() AT TIME ZONE 'UTC' + interval '3 days', 'YYYYMMDD')")[0][0].value();
    // Exactly one partition is missing when the service starts, which is why the console line has
    // to say that 1 was created.
    tdb_.query("DROP TABLE velmar_events_p" + day3);
    start(base_config());
    // to_regclass gives NULL for a table that does not exist, so a missing partition shows as a
    // failed comparison and not as an SQL error.
    EXPECT_EQ(tdb_.query("SELECT to_regclass('velmar_events_p" + day3 + "')::text")[0][0], "velmar_events_p" + day3);
    EXPECT_NE(console_->text().find("Created 1 partition(s) of velmar_events ahead of time"), std::string::npos)
        << console_->text();

    const std::string warning = "event(s) lie outside the partitions of velmar_events";
    cycle();
    EXPECT_EQ(count_of(console_->text(), warning), 0u);
    // 400 days ahead is beyond the partitions that exist, so the row ends up in the default
    // partition and begins the state that is warned about.
    tdb_.query("INSERT INTO velmar_events (unique_id, time_created, source_system) "
               "VALUES ('far-ahead', now() + interval '400 days', 'filer')");
    cycle();
    cycle();
    // The console is not cleared between the cycles, so the count covers both: the first one warns
    // and the second one stays silent.
    EXPECT_EQ(count_of(console_->text(), warning), 1u) << "one WARNING when the state begins, not one per cycle";
}

TEST_F(CoreServiceTest, PartitionIntervalIsDayOrMonth) {
    Json c = base_config();
    // A word that is plausible but not accepted. The error must name the key, so that the reader
    // of the message knows which setting to change.
    c["storage"] = {{"partition_interval", "week"}};
    write_config(c);
    try {
        QuorVelmarCoreService s(std::nullopt, dir_.string());
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("storage.partition_interval"), std::string::npos) << e.what();
    }
}

// ---- health cycle ----

TEST_F(CoreServiceTest, GrafanaStates) {
    // What the server answers and what becomes of it: the state is the classification, line_status
    // is the text in the console's status line, and details is the text in the row and the alert.
    // Without a row_level neither a row nor an alert is expected.
    struct Case {
        const char* what;
        FakeResponse answer;
        std::string state, line_status;
        const char* row_level;  // nullptr: no row
        std::string details;
    };
    // A status of 200 is not enough for OK. If the body is not JSON, the status code itself is
    // shown, so HTML gives "200". JSON without a usable status text is shown as it stands, such as
    // "[1, 2]" or "1". Beyond 200 the body does not count: 503 is an ERROR although its body says
    // ok.
    std::vector<Case> cases = {
        {"ok", FakeResponse::json(R"({"database": "ok", "status": "ok"})"), "OK", "OK", nullptr, ""},
        {"ok in capitals", FakeResponse::json(R"({"status": "OK"})"), "OK", "OK", nullptr, ""},
        {"no status member", FakeResponse::json(R"({"version": "10.2"})"), "OK", "OK", nullptr, ""},
        {"degraded", FakeResponse::json(R"({"status": "degraded"})"), "WARN", "DEGRADED", "WARNING", "degraded"},
        {"not JSON", FakeResponse::text("<html>fine</html>"), "WARN", "200", "WARNING", "200"},
        {"JSON but no object", FakeResponse::json("[1, 2]"), "WARN", "[1, 2]", "WARNING", "[1, 2]"},
        {"status not a text", FakeResponse::json(R"({"status": 1})"), "WARN", "1", "WARNING", "1"},
        {"503", FakeResponse::json(R"({"status": "ok"})", 503), "ERROR", "HTTP 503", "ERROR", "HTTP 503"},
        {"redirect followed", FakeResponse::redirect("/api/health2"), "OK", "OK", nullptr, ""},
    };
    // The target of the redirect case. It is set once, since the loop replaces only the answer at
    // /api/health.
    grafana_.set_response("/api/health2", FakeResponse::json(R"({"status": "ok"})"));
    for (const Case& c : cases) {
        grafana_.set_response("/api/health", c.answer);
        Json config = base_config();
        config["grafana"] = {{"enabled", true}, {"healthcheck_url", grafana_.url() + "/api/health"}};
        tdb_.query("DELETE FROM velmar_system_logs");
        // Requests and console text pile up over the loop, so both are emptied before the start.
        // The counts of exactly 1 and 2 below then concern this case alone.
        bot_.clear_requests();
        console_->clear();
        QuorVelmarCoreService& s = start(config);
        // The state before the first request is neither good nor bad. A first answer of WARN or
        // ERROR therefore counts as a change and sends an alert.
        EXPECT_EQ(s.TEST_state().last_grafana_state, "UNKNOWN");
        cycle();
        // The second cycle with the same answer separates the two rules: a row is written in each
        // bad cycle, an alert is sent only when the state changes.
        cycle();
        EXPECT_EQ(s.TEST_state().last_grafana_state, c.state) << c.what;
        std::string line = "Database : OK | Grafana : " + c.line_status + " | Extension : N/A";
        EXPECT_EQ(count_of(console_->text(), line), 2u) << c.what << ": " << line;
        std::vector<SqlRow> grafana_rows = rows("category = 'Grafana'");
        std::vector<std::string> alerts = alert_texts();
        // One row and one alert text share state and details, so a bad case is checked in three
        // places: the table, the title of the alert and its details.
        if (c.row_level) {
            SqlRow expected{c.row_level, "Grafana", "Grafana health " + c.state, c.details};
            EXPECT_EQ(grafana_rows, (std::vector<SqlRow>{expected, expected})) << c.what << ": a row in every cycle";
            ASSERT_EQ(alerts.size(), 1u) << c.what << ": one alert at the change";
            EXPECT_NE(alerts[0].find("Warning: `Grafana health " + c.state + "`"), std::string::npos) << alerts[0];
            EXPECT_NE(alerts[0].find("Source: `Grafana`"), std::string::npos);
            EXPECT_NE(alerts[0].find("Details: `" + c.details + "`"), std::string::npos);
        } else {
            EXPECT_TRUE(grafana_rows.empty()) << c.what;
            EXPECT_TRUE(alerts.empty()) << c.what;
        }
        service_.reset();
    }
}

TEST_F(CoreServiceTest, GrafanaOffOrUnreachable) {
    // Enabled without an address: off, no request, no row.
    Json config = base_config();
    config["grafana"] = {{"enabled", true}};
    QuorVelmarCoreService& s = start(config);
    cycle();
    EXPECT_EQ(s.TEST_state().last_grafana_state, "DISABLED");
    EXPECT_EQ(count_of(console_->text(), "Database : OK | Grafana : DISABLED | Extension : N/A"), 1u);
    EXPECT_TRUE(rows("category = 'Grafana'").empty());
    service_.reset();

    // Nothing listens: ERROR with the client's error text, no address in it.
    int closed_port = 0;
    {
        test::FakeHttpServer gone;
        // The server picks a free port and is gone at the end of the block. The number is kept, so
        // the request below goes to a port on which nothing listens any more.
        closed_port = gone.port();
    }
    config["grafana"]["healthcheck_url"] = "http://127.0.0.1:" + std::to_string(closed_port) + "/api/health";
    QuorVelmarCoreService& t = start(config);
    cycle();
    EXPECT_EQ(t.TEST_state().last_grafana_state, "ERROR");
    // The text depends on the HTTP client, so the test only asks that there is one and that the
    // row stores the same text.
    EXPECT_FALSE(t.TEST_state().last_grafana_status.empty());
    std::vector<SqlRow> r = rows("category = 'Grafana'");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][0], "ERROR");
    EXPECT_EQ(r[0][3], t.TEST_state().last_grafana_status);
    EXPECT_EQ(alert_texts().size(), 1u);
}

TEST_F(CoreServiceTest, GrafanaAlertsOnEveryChangeIntoABadStateOnly) {
    // Five answers serve six cycles; the last one, a 502, is given again in the sixth.
    grafana_.set_handler("/api/health",
                         test::answer_sequence({FakeResponse::json(R"({"status": "degraded"})"), FakeResponse::text("", 500),
                                                FakeResponse::json(R"({"status": "degraded"})"),
                                                FakeResponse::json(R"({"status": "ok"})"),
                                                FakeResponse::json(R"({"status": "ok"})", 502)}));
    Json config = base_config();
    // The number 1 switches the check on just as true does.
    config["grafana"] = {{"enabled", 1}, {"healthcheck_url", grafana_.url() + "/api/health"}};
    start(config);
    for (int i = 0; i < 6; ++i) cycle();  // WARN, ERROR, WARN, OK, ERROR, ERROR
    std::vector<std::string> alerts = alert_texts();
    // Alerts come with cycles 1, 2, 3 and 5. Cycle 4 is the way back to OK and cycle 6 brings no
    // change. A step from WARN to ERROR or the other way round counts as a change too.
    ASSERT_EQ(alerts.size(), 4u);
    for (std::size_t i = 0; i < alerts.size(); ++i) {
        EXPECT_NE(alerts[i].find("QUORVELMAR WARNING"), std::string::npos) << i;
        const char* state = (i == 0 || i == 2) ? "WARN" : "ERROR";
        EXPECT_NE(alerts[i].find(std::string("Warning: `Grafana health ") + state + "`"), std::string::npos) << alerts[i];
    }
    // Rows do not depend on a change: each of the six cycles except the one with OK writes its
    // own.
    EXPECT_EQ(rows("category = 'Grafana'").size(), 5u);
}

TEST_F(CoreServiceTest, DatabaseFailureAlertsOnTheChangeOnly) {
    QuorVelmarCoreService& s = start(base_config());
    // With the table renamed the health check fails, while the connection and the log table still
    // work. The failure can therefore be stored as rows as well as shown on the console.
    tdb_.query("ALTER TABLE velmar_events RENAME TO velmar_events_away");
    cycle();
    cycle();
    EXPECT_EQ(s.TEST_state().last_health_state.db, "ERROR");
    std::string console = console_->text();
    // Both cycles report the failure on the console and through the sink, but only the first one
    // sends an alert, as the single message below shows.
    EXPECT_EQ(count_of(console, "Database : ERROR ("), 2u);
    EXPECT_EQ(count_of(console, " - CR - ERROR - Database health check failed: {\"status\": \"unhealthy\", \"error\": "), 2u);
    EXPECT_EQ(rows("category = 'CR' AND log_level = 'ERROR' AND message LIKE 'Database health check failed: %'").size(), 2u);
    ASSERT_EQ(alert_texts().size(), 1u);
    EXPECT_NE(alert_texts()[0].find("QUORVELMAR ERROR"), std::string::npos);
    EXPECT_NE(alert_texts()[0].find("Source: `Database`"), std::string::npos);
    EXPECT_NE(alert_texts()[0].find("velmar_events"), std::string::npos) << "the error text is the message";

    tdb_.query("ALTER TABLE velmar_events_away RENAME TO velmar_events");
    cycle();
    EXPECT_EQ(s.TEST_state().last_health_state.db, "OK");
    EXPECT_EQ(alert_texts().size(), 1u) << "no alert on the way back";
    tdb_.query("ALTER TABLE velmar_events RENAME TO velmar_events_away");
    cycle();
    // The OK in between has reset the remembered state, so the same failure counts as new and
    // raises the total from 1 to 2.
    EXPECT_EQ(alert_texts().size(), 2u) << "a new failure alerts again";
    tdb_.query("ALTER TABLE velmar_events_away RENAME TO velmar_events");
}

// The state is remembered as ERROR in the first cycle, while alerts are off. The second cycle
// reloads and gets an alerter, but the database is still in ERROR, so there is no change that
// could trigger a message.
TEST_F(CoreServiceTest, AlertsEnabledByAReloadWhileTheDatabaseStaysDownSendNothing) {
    Json config = base_config();
    config["alerting"]["telegram"]["enabled"] = false;
    QuorVelmarCoreService& s = start(config);
    tdb_.query("ALTER TABLE velmar_events RENAME TO velmar_events_away");
    cycle();
    EXPECT_EQ(s.TEST_state().last_health_state.db, "ERROR") << "remembered although no alert went out";
    config["alerting"]["telegram"]["enabled"] = true;
    write_config(config);
    cycle();
    EXPECT_NE(console_->text().find("Telegram alerter reloaded"), std::string::npos);
    EXPECT_TRUE(alert_texts().empty());
    tdb_.query("ALTER TABLE velmar_events_away RENAME TO velmar_events");
}

// ---- reload ----

TEST_F(CoreServiceTest, TouchingTheFileRunsTheWholeReload) {
    Json config = base_config();
    // Grafana is off before and after the touch, so the reload must write no row about a switch;
    // the comparison of the table at the end would show one.
    config["grafana"] = {{"enabled", false}, {"healthcheck_url", grafana_.url() + "/api/health"}};
    QuorVelmarCoreService& s = start(config);
    cycle();  // first check: same modification time, nothing happens
    EXPECT_EQ(console_->text().find("Detected config change"), std::string::npos);
    // Kept only to compare the address later; the reload replaces the object behind it.
    outputs::AlertDispatcher* old_alerter = s.TEST_state().alert_outputs.get();
    log::OutputList old_outputs = log::outputs();

    touch();
    cycle();
    std::string console = console_->text();
    EXPECT_NE(console.find(" - CR - INFO - Detected config change, reloading " + config_path()), std::string::npos);
    EXPECT_NE(console.find(" - CR - INFO - Telegram alerter reloaded"), std::string::npos);
    EXPECT_NE(console.find(" - CR - INFO - Config reload complete"), std::string::npos);
    EXPECT_NE(s.TEST_state().alert_outputs.get(), old_alerter);
    log::OutputList outs = log::outputs();
    ASSERT_EQ(outs.size(), 3u);
    EXPECT_NE(outs[0], old_outputs[0]) << "console rebuilt";
    EXPECT_NE(outs[1], old_outputs[1]) << "file rebuilt";
    EXPECT_EQ(outs[2], s.TEST_state().db_log_handler) << "the same sink attached again";
    // The start row is left out. The single remaining row shows that a reload without changes
    // still reports itself, with the core section as its details.
    EXPECT_EQ(rows("message <> 'Service started'"),
              (std::vector<SqlRow>{SqlRow{"INFO", "Core", "Config reloaded",
                                          R"({"logging_level": "INFO", "config_reload_minutes": 0})"}}));
    EXPECT_EQ(s.TEST_state().last_grafana_state, "DISABLED");
}

TEST_F(CoreServiceTest, InvalidJsonFailsAtEveryCheckAndKeepsTheSettings) {
    Json config = base_config();
    config["core"]["health_check_interval_seconds"] = 30;
    QuorVelmarCoreService& s = start(config);
    cycle();
    // The comma before the closing brace makes the text invalid. It also holds a readable interval
    // of 9, which must not be taken over from a file that fails to parse.
    write_raw(R"({"core": {"health_check_interval_seconds": 9,}})");
    cycle();
    cycle();
    std::string error = "Invalid JSON in config: " + config_path();
    // The file stays the same between the two cycles, yet both report it: a failed reload does not
    // count the new modification time as dealt with.
    EXPECT_EQ(count_of(console_->text(), " - CR - ERROR - Failed to reload config: " + error), 2u);
    EXPECT_EQ(rows("message = 'Config reload failed'"),
              (std::vector<SqlRow>{SqlRow{"ERROR", "Core", "Config reload failed", error},
                                   SqlRow{"ERROR", "Core", "Config reload failed", error}}));
    EXPECT_DOUBLE_EQ(s.TEST_state().health_interval, 30);
    // Compares the complete parsed settings with those of the file from the start, so a value that
    // was taken over only in part would show here.
    EXPECT_TRUE(s.TEST_state().settings == parse_core_settings(config, SettingsStage::start_up)) << "the file in force remains";

    config["core"]["health_check_interval_seconds"] = 9;
    write_config(config);
    cycle();
    EXPECT_DOUBLE_EQ(s.TEST_state().health_interval, 9);
    // Still the 2 rows from before: the repaired file loads at the first check after it is
    // written.
    EXPECT_EQ(rows("message = 'Config reload failed'").size(), 2u);
}

TEST_F(CoreServiceTest, ADeletedFileWarnsAtEveryCheckUntilItIsBack) {
    Json config = base_config();
    QuorVelmarCoreService& s = start(config);
    cycle();
    fs::remove(config_path());
    cycle();
    cycle();
    std::string warning = "Config file missing during reload check: " + config_path();
    EXPECT_EQ(messages("category = 'CR' AND log_level = 'WARNING'"), (std::vector<std::string>{warning, warning}));
    // A missing file is only a warning in the log. It is not treated as a reload, neither a
    // finished nor a failed one.
    EXPECT_TRUE(rows("message LIKE 'Config reload%'").empty());
    config["core"]["health_check_interval_seconds"] = 11;
    write_config(config);
    cycle();
    EXPECT_DOUBLE_EQ(s.TEST_state().health_interval, 11);
    // Exactly one row in total: the return of the file is one normal reload, and its new interval
    // of 11 is in force in the same cycle.
    EXPECT_EQ(messages("message LIKE 'Config reload%'"), std::vector<std::string>{"Config reloaded"});
}

TEST_F(CoreServiceTest, ReloadedLogLevelAndIntervals) {
    Json config = base_config();
    config["core"]["health_check_interval_seconds"] = 30;
    // Has no effect at the start, because core.logging_level is present and wins; the console
    // stays at INFO.
    config["logging"] = {{"level", "DEBUG"}};
    QuorVelmarCoreService& s = start(config);
    EXPECT_EQ(log::outputs()[0]->least_level(), log::INFO);

    config["core"]["logging_level"] = "debug";
    config["core"]["health_check_interval_minutes"] = 0.25;  // both keys: minutes, no warning
    write_config(config);
    cycle();
    EXPECT_EQ(log::outputs()[0]->least_level(), log::DEBUG);
    // 0.25 minutes is 15 seconds, and the 30 of the seconds key does not count. The Grafana
    // interval follows along.
    EXPECT_DOUBLE_EQ(s.TEST_state().health_interval, 15);
    EXPECT_DOUBLE_EQ(s.TEST_state().grafana_health_interval, 15);

    config["core"].erase("logging_level");  // the logging section is not consulted at a reload
    config["core"]["health_check_interval_minutes"] = "later";
    // A good value next to the bad minutes: the bad one costs only its own setting, while 0.5
    // minutes is applied as 30 seconds.
    config["core"]["config_reload_minutes"] = 0.5;
    write_config(config);
    cycle();
    EXPECT_EQ(log::outputs()[0]->least_level(), log::INFO);
    EXPECT_DOUBLE_EQ(s.TEST_state().health_interval, 15) << "a bad minutes value keeps the interval, even with seconds present";
    EXPECT_DOUBLE_EQ(s.TEST_state().config_reload_interval, 30);
    // The list covers the whole test, so it also shows that the earlier reload with minutes and
    // seconds together gave no warning, unlike a start with both keys.
    EXPECT_EQ(messages("category = 'CR' AND log_level = 'WARNING'"),
              std::vector<std::string>{"Invalid core.health_check_interval_minutes; keeping previous interval"});

    config["core"].erase("health_check_interval_minutes");
    config["core"].erase("health_check_interval_seconds");
    write_config(config);
    cycle();
    // At a start the missing keys would lead to the default; here the 15 seconds from two reloads
    // ago are kept.
    EXPECT_DOUBLE_EQ(s.TEST_state().health_interval, 15) << "no key: the interval in force remains";
}

TEST_F(CoreServiceTest, ReloadTimingFollowsTheWallClock) {
    auto clock = std::make_shared<ManualClock>(Instant{1'800'000'000'000'000});
    ScopedClock scoped(clock);
    Json config = base_config();
    config["core"]["config_reload_minutes"] = 1;
    QuorVelmarCoreService& s = start(config);
    // Called directly and not through cycle(), which would reset the time of the last check and
    // make each check due.
    s.perform_health_checks();  // the first cycle makes the first check
    config["core"]["health_check_interval_seconds"] = 40;
    write_config(config);
    // The check is due after a full 60 seconds, with the limit included: nothing happens at 59,
    // and one second later the 40 from the file is in force.
    clock->advance_seconds(59);
    s.perform_health_checks();
    EXPECT_DOUBLE_EQ(s.TEST_state().health_interval, 60) << "too early for a check";
    clock->advance_seconds(1);
    s.perform_health_checks();
    EXPECT_DOUBLE_EQ(s.TEST_state().health_interval, 40);
}

TEST_F(CoreServiceTest, AReloadThatCannotBeAppliedKeepsEverySetting) {
    // change spoils the new configuration, and prepare, where set, alters the surroundings of the
    // service before the file is written.
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        std::function<void()> prepare;
    };
    std::vector<Case> cases = {
        {"seconds not a number", [](Json& c) { c["core"]["health_check_interval_seconds"] = "often"; }, nullptr},
        {"reload minutes not a number", [](Json& c) { c["core"]["config_reload_minutes"] = Json::array(); }, nullptr},
        {"core not an object", [](Json& c) { c["core"] = Json::array({1}); }, nullptr},
        {"grafana not an object", [](Json& c) { c["grafana"] = true; }, nullptr},
        {"top level not an object", [](Json& c) { c = Json::array(); }, nullptr},
        {"log file cannot be opened", [](Json&) {},
         [this] {
             // A plain file now has the name of the log directory, so the log file cannot be
             // opened again below it. The configuration itself is valid in this case, which makes
             // the reload fail after parsing.
             fs::rename(dir_ / "logs", dir_ / "logs.away");
             std::ofstream(dir_ / "logs") << "a file where the log directory belongs";
         }},
    };
    for (const Case& c : cases) {
        Json config = base_config();
        config["core"]["health_check_interval_seconds"] = 30;
        tdb_.query("DELETE FROM velmar_system_logs");
        QuorVelmarCoreService& s = start(config);
        log::OutputList outputs_before = log::outputs();
        Json changed = config;
        // Each changed file also tries to switch Grafana on. This setting is fine in itself, so it
        // would reveal a reload that applies some parts before it fails on another. It is set
        // before change() runs, since two of the cases overwrite it.
        changed["grafana"] = {{"enabled", true}, {"healthcheck_url", grafana_.url() + "/api/health"}};
        c.change(changed);
        if (c.prepare) c.prepare();
        write_config(changed);
        cycle();
        cycle();
        EXPECT_EQ(messages("message LIKE 'Config reload%'"),
                  (std::vector<std::string>{"Config reload failed", "Config reload failed"}))
            << c.what;
        EXPECT_TRUE(s.TEST_state().settings == parse_core_settings(config, SettingsStage::start_up)) << c.what;
        EXPECT_DOUBLE_EQ(s.TEST_state().health_interval, 30) << c.what;
        EXPECT_EQ(s.TEST_state().last_grafana_state, "DISABLED") << c.what;
        // The same output objects as before, in the same order: a failed reload must not leave the
        // log with outputs replaced or missing.
        EXPECT_EQ(log::outputs(), outputs_before) << c.what;
        service_.reset();
        // Puts the real log directory back after the service is gone, so that the directory is as
        // it was for whatever follows.
        if (c.prepare) {
            fs::remove(dir_ / "logs");
            fs::rename(dir_ / "logs.away", dir_ / "logs");
        }
    }
}

TEST_F(CoreServiceTest, GrafanaSwitchedByAReload) {
    grafana_.set_response("/api/health", FakeResponse::json(R"({"status": "ok"})"));
    Json config = base_config();
    config["grafana"] = {{"enabled", false}, {"healthcheck_url", grafana_.url() + "/api/health"}};
    QuorVelmarCoreService& s = start(config);
    cycle();
    // cycle() makes the Grafana request due, so the zero shows that the switch stops it and not
    // the interval.
    EXPECT_EQ(grafana_.request_count(), 0u);

    config["grafana"]["enabled"] = true;
    write_config(config);
    s.perform_health_checks();  // no forced Grafana request: the reload itself forces one
    EXPECT_EQ(grafana_.request_count(), 1u);
    EXPECT_EQ(s.TEST_state().last_grafana_state, "OK");

    config["grafana"]["enabled"] = 1;  // equal to true: no row
    write_config(config);
    cycle();
    config["grafana"]["enabled"] = false;
    write_config(config);
    cycle();
    std::string details_on = R"({"enabled": true, "healthcheck_url": ")" + grafana_.url() + R"(/api/health"})";
    std::string details_off = R"({"enabled": false, "healthcheck_url": ")" + grafana_.url() + R"(/api/health"})";
    // Three reloads but only two rows: the step from true to 1 is not a switch. The details hold
    // the section as it reads after the change.
    EXPECT_EQ(rows("category = 'Grafana'"),
              (std::vector<SqlRow>{SqlRow{"INFO", "Grafana", "Grafana health check enabled via config reload", details_on},
                                   SqlRow{"INFO", "Grafana", "Grafana health check disabled via config reload", details_off}}));
    EXPECT_EQ(s.TEST_state().last_grafana_state, "DISABLED");
}

TEST_F(CoreServiceTest, AnAlerterThatCannotBeMadeLeavesThePreviousOne) {
    Json config = base_config();
    QuorVelmarCoreService& s = start(config);
    outputs::AlertDispatcher* before = s.TEST_state().alert_outputs.get();
    // A text where an object belongs. The alerter is the one part of a reload that may fail alone:
    // the old one stays in use, a warning is logged and the new interval of 20 is applied.
    config["alerting"] = "telegram";
    config["core"]["health_check_interval_seconds"] = 20;
    write_config(config);
    cycle();
    EXPECT_EQ(s.TEST_state().alert_outputs.get(), before);
    EXPECT_DOUBLE_EQ(s.TEST_state().health_interval, 20) << "the rest of the reload applies";
    std::vector<std::string> warnings = messages("category = 'CR' AND log_level = 'WARNING'");
    ASSERT_EQ(warnings.size(), 1u);
    // rfind with position 0 can match only at the very start, so this checks the beginning of the
    // text and leaves the reason after it open.
    EXPECT_EQ(warnings[0].rfind("Failed to reload Telegram alerter: ", 0), 0u) << warnings[0];
}

// ---- updater control ----

TEST_F(CoreServiceTest, UpdaterSwitchedOffAndOnByReloads) {
    Json config = base_config();
    config["ransomware_auto_update"]["enabled"] = true;
    QuorVelmarCoreService& s = start(config);
    // The updater starts here and not in the constructor, so tests that need one have to make this
    // call after start().
    s.initialise_services();
    ASSERT_TRUE(s.TEST_state().ransomware_updater);
    // Makes sure that the updater's thread is really at work before the reload has to stop it.
    ASSERT_TRUE(feed_.wait_for_requests(1, std::chrono::seconds(10)));

    config["ransomware_auto_update"]["enabled"] = false;
    write_config(config);
    cycle();
    EXPECT_FALSE(s.TEST_state().ransomware_updater);
    EXPECT_NE(console_->text().find(" - CR - INFO - Ransomware updater disabled via config reload; stopping"), std::string::npos);
    EXPECT_NE(console_->text().find("Extension : N/A"), std::string::npos);

    config["ransomware_auto_update"]["enabled"] = true;
    write_config(config);
    cycle();
    ASSERT_TRUE(s.TEST_state().ransomware_updater);
    EXPECT_NE(console_->text().find(" - CR - INFO - Ransomware updater enabled via config reload; starting"), std::string::npos);

    // Any text that counts as on would do. What matters is that the value differs from true, which
    // is enough to stop the updater, start another one and write the "Enabled" row again.
    config["ransomware_auto_update"]["enabled"] = "yes";  // on, but a different value: a fresh updater
    write_config(config);
    cycle();
    // Called explicitly, so that the closing rows are in the table before it is read; the updater
    // stops before the service does.
    s.shutdown();

    std::string off = R"({"enabled": false, "feed_urls": [")" + feed_.url() + R"(/feed.txt"]})";
    std::string on = R"({"enabled": true, "feed_urls": [")" + feed_.url() + R"(/feed.txt"]})";
    std::string yes = R"({"enabled": "yes", "feed_urls": [")" + feed_.url() + R"(/feed.txt"]})";
    using R = SqlRow;
    // The rows about the reloads themselves are filtered out. Each stop or start of the updater
    // comes before the row that gives its reason.
    EXPECT_EQ(rows("category IN ('RansomwareUpdater', 'Core') AND message NOT LIKE 'Config%'"),
              (std::vector<R>{R{"INFO", "Core", "Service started", std::nullopt},
                              R{"INFO", "RansomwareUpdater", "Service started", std::nullopt},
                              R{"INFO", "RansomwareUpdater", "Service stopped", std::nullopt},
                              R{"INFO", "RansomwareUpdater", "Disabled via config reload", off},
                              R{"INFO", "RansomwareUpdater", "Service started", std::nullopt},
                              R{"INFO", "RansomwareUpdater", "Enabled via config reload", on},
                              R{"INFO", "RansomwareUpdater", "Service stopped", std::nullopt},
                              R{"INFO", "RansomwareUpdater", "Service started", std::nullopt},
                              R{"INFO", "RansomwareUpdater", "Enabled via config reload", yes},
                              R{"INFO", "RansomwareUpdater", "Service stopped", std::nullopt},
                              R{"INFO", "Core", "Service stopped", std::nullopt}}));
    // The console and the log file remain in the list.
    EXPECT_EQ(log::outputs().size(), 2u) << "the sink is detached at shutdown";
}

TEST_F(CoreServiceTest, UpdaterIntervalAndTimeOutOverrides) {
    // A section of the updater and what its running object must hold afterwards: the interval in
    // minutes and the time-out in seconds. The warning is the one about an interval that is not a
    // number.
    struct Case {
        const char* what;
        Json section;
        double interval, timeout;
        bool warning;
    };
    // health_check_interval_minutes wins only if it is neither 0 nor empty: 2 beats 3, while 0
    // next to 3 gives 3. A 0 without the other key is still passed on as 0. A value that cannot be
    // read, "hourly", leaves the default of 1 and gives the warning.
    std::vector<Case> cases = {
        {"health minutes win", {{"health_check_interval_minutes", 2}, {"check_interval_minutes", 3}}, 2, 30, false},
        {"health minutes 0 do not count", {{"health_check_interval_minutes", 0}, {"check_interval_minutes", 3}}, 3, 30, false},
        {"empty text does not count", {{"health_check_interval_minutes", ""}, {"check_interval_minutes", 4}}, 4, 30, false},
        {"the updater's own choice", {{"health_check_interval_minutes", 0}}, 0, 30, false},
        {"minutes as text", {{"check_interval_minutes", "0.5"}, {"timeout_seconds", 7}}, 0.5, 7, false},
        {"not a number", {{"check_interval_minutes", "hourly"}}, 1, 30, true},
        {"nothing", Json::object(), 1, 30, false},
    };
    for (const Case& c : cases) {
        Json config = base_config();
        Json section = c.section;
        // The switch and the address are added after the section of the case is copied, so that a
        // case lists only the keys it is about.
        section["enabled"] = true;
        section["feed_urls"] = {feed_.url() + "/feed.txt"};
        config["ransomware_auto_update"] = section;
        tdb_.query("DELETE FROM velmar_system_logs");
        QuorVelmarCoreService& s = start(config);
        s.initialise_services();
        ASSERT_TRUE(s.TEST_state().ransomware_updater) << c.what;
        EXPECT_DOUBLE_EQ(s.TEST_state().ransomware_updater->check_interval_minutes.load(), c.interval) << c.what;
        EXPECT_DOUBLE_EQ(s.TEST_state().ransomware_updater->timeout_seconds.load(), c.timeout) << c.what;
        bool warned = !rows("category = 'CR' AND message = 'Invalid ransomware auto-update interval value'").empty();
        EXPECT_EQ(warned, c.warning) << c.what;
        service_.reset();
    }
}

TEST_F(CoreServiceTest, AReloadWritesNewIntervalsIntoTheRunningUpdater) {
    Json config = base_config();
    config["ransomware_auto_update"]["enabled"] = true;
    config["ransomware_auto_update"]["check_interval_minutes"] = 5;
    QuorVelmarCoreService& s = start(config);
    s.initialise_services();
    // Kept to show after the reload that the same object is still there. Interval and time-out are
    // written into the running updater, so its thread does not have to be stopped for them.
    RansomwareUpdater* updater = s.TEST_state().ransomware_updater.get();
    config["ransomware_auto_update"]["check_interval_minutes"] = 0.2;
    config["ransomware_auto_update"]["timeout_seconds"] = 4;
    write_config(config);
    cycle();
    ASSERT_EQ(s.TEST_state().ransomware_updater.get(), updater) << "the same updater keeps running";
    EXPECT_DOUBLE_EQ(updater->check_interval_minutes.load(), 0.2);
    EXPECT_DOUBLE_EQ(updater->timeout_seconds.load(), 4);
    // Nothing was switched, so no row about a switch may appear.
    EXPECT_TRUE(rows("category = 'RansomwareUpdater' AND message LIKE '%via config reload'").empty());
}

TEST_F(CoreServiceTest, AReloadAppliesEveryOtherUpdaterSettingThroughANewUpdater) {
    test::FakeHttpServer second_feed;
    second_feed.set_response("/other.txt", FakeResponse::text(kFeed));
    Json config = base_config();
    config["ransomware_auto_update"]["enabled"] = true;
    config["ransomware_auto_update"]["check_interval_minutes"] = 10;
    QuorVelmarCoreService& s = start(config);
    s.initialise_services();
    ASSERT_TRUE(feed_.wait_for_requests(1, std::chrono::seconds(10)));

    // One changed setting and what the updater must show after the reload, including the value the
    // case did not touch.
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        std::string url;  // the address the new updater must use
        int max_retries;
    };
    // The changes add up, because both cases edit the same configuration: the second one keeps the
    // address set by the first and therefore expects it as well.
    std::vector<Case> cases = {
        {"feed_urls", [&](Json& u) { u["feed_urls"] = {second_feed.url() + "/other.txt"}; },
         second_feed.url() + "/other.txt", 3},
        {"max_retries", [](Json& u) { u["max_retries"] = 9; }, second_feed.url() + "/other.txt", 9},
    };
    for (const Case& c : cases) {
        c.change(config["ransomware_auto_update"]);
        write_config(config);
        // Drops the rows of the start or of the previous case, so that exactly one stop and one
        // start remain to be compared.
        tdb_.query("DELETE FROM velmar_system_logs");
        cycle();
        RansomwareUpdater* now = s.TEST_state().ransomware_updater.get();
        ASSERT_TRUE(now) << c.what;
        EXPECT_EQ(now->feed_urls(), std::vector<std::string>{c.url}) << c.what;
        EXPECT_EQ(now->max_retries(), c.max_retries) << c.what;
        EXPECT_DOUBLE_EQ(now->check_interval_minutes.load(), 10) << c.what << ": the overrides apply to the new one";
        // The old updater is stopped before the new one starts, so two never run side by side.
        // Since enabled did not change, there is no "Enabled via config reload" row.
        EXPECT_EQ(messages("category = 'RansomwareUpdater'"), (std::vector<std::string>{"Service stopped", "Service started"}))
            << c.what;
    }
    ASSERT_TRUE(second_feed.wait_for_requests(1, std::chrono::seconds(10))) << "the new address is fetched";
}

}  // namespace
}  // namespace qv

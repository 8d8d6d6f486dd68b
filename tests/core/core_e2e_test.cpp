// The core program end to end: start-up failures and their exit statuses, and one whole run with
// the feed updater, a degraded Grafana, alerts and a SIGTERM during the sleep. The real program in
// a temporary directory that is also its working directory, the real PostgreSQL, fake Grafana,
// feed and Bot API servers on 127.0.0.1.

#include <gtest/gtest.h>

#include <future>

#include "core_process.h"
#include "support/fake_http_server.h"
#include "support/test_database.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CoreProcess;
using test::FakeResponse;
using test::SqlRow;
using test::kStatusLine;

// Runs the built core as a child process against a test database and local fake servers, and
// judges it by what leaves it: exit status, console text, database rows, files and HTTP requests.
// The first test starts one core per broken set-up, lets them fail side by side and then checks
// each in turn. The second takes one core through a fixed order: the fake answers are set before
// the start, the cycles are counted before the signal, and rows and requests are compared with
// that count after the exit, when the core can add no more.
const char* const kFeed = "# QuorVelmar test feed\n# line 2\n# line 3\n# line 4\n*.LOCKED\ncrypt\n.enc\n# a comment\n\n*.wcry\n";

Json run_config(const test::TestDatabase& db, const test::FakeHttpServer& grafana, const test::FakeHttpServer& feed,
                const test::FakeHttpServer& bot) {
    Json c = db.config();
    c["core"] = {{"logging_level", "INFO"}, {"health_check_interval_seconds", 5}};
    c["alerting"] = {{"telegram",
                      {{"enabled", true}, {"bot_token", "TOKEN"}, {"chat_id", 42}, {"api_base_url", bot.url()}}}};
    c["grafana"] = {{"enabled", true}, {"healthcheck_url", grafana.url() + "/api/health"}};
    // The next check is ten minutes away, far beyond the length of the test, so one run holds a
    // single update and a single backup.
    c["ransomware_auto_update"] = {{"enabled", true},
                                   {"feed_urls", {feed.url() + "/ransomware_database.txt"}},
                                   {"check_interval_minutes", 10},
                                   {"backup_before_update", true}};
    return c;
}

TEST(CoreE2E, StartUpFailuresEndWithStatusOne) {
    test::TestDatabase db;
    struct Case {
        const char* what;
        std::function<void(CoreProcess&)> prepare;
        std::function<std::string(CoreProcess&)> expected_stderr;  // exact text; "" for any non-empty
    };
    std::vector<Case> cases = {
        {"no configuration file", [](CoreProcess&) {},
         [](CoreProcess& p) { return "Config not found: " + p.config_path() + "\n"; }},
        {"invalid JSON", [](CoreProcess& p) { p.write_config_text("{\"core\": {\"logging_level\": \"INFO\",}}"); },
         [](CoreProcess& p) { return "Invalid JSON in config: " + p.config_path() + "\n"; }},
        {"a directory in the file's place", [](CoreProcess& p) { fs::create_directory(p.config_path()); },
         [](CoreProcess&) { return std::string(); }},
        {"database unreachable",
         [&db](CoreProcess& p) {
             Json c = db.config();
             // The port belongs to a server that is destroyed at the end of the inner block, so
             // that server no longer listens there when the core tries to connect.
             int closed_port;
             {
                 test::FakeHttpServer gone;
                 closed_port = gone.port();
             }
             c["database"]["port"] = closed_port;
             p.write_config(c);
         },
         [](CoreProcess&) { return std::string(); }},
        {"log directory cannot be made",
         [&db](CoreProcess& p) {
             p.write_config(db.config());
             // A regular file takes the name "logs", so no directory of that name can be created;
             // CoreProcess itself makes only config/.
             std::ofstream(p.dir() / "logs") << "a file where the log directory belongs";
         },
         [](CoreProcess&) { return std::string(); }},
        {"a required database key missing",
         [&db](CoreProcess& p) {
             Json c = db.config();
             c["database"].erase("password");
             p.write_config(c);
         },
         [](CoreProcess&) { return std::string(); }},
    };
    // Held by pointer because CoreProcess can be neither copied nor moved. All cores are started
    // before the first wait, so their start-up times overlap instead of adding up.
    std::vector<std::unique_ptr<CoreProcess>> procs;
    for (const Case& c : cases) {
        procs.push_back(std::make_unique<CoreProcess>());
        c.prepare(*procs.back());
        procs.back()->start();
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        CoreProcess& p = *procs[i];
        // A time-out gives nullopt, death by a signal a negative number and a failed exec 127, so
        // only a real exit with status 1 passes.
        EXPECT_EQ(p.wait_exit(30s), 1) << cases[i].what << "\n" << p.stderr_text();
        std::string expected = cases[i].expected_stderr(p);
        if (!expected.empty()) EXPECT_EQ(p.stderr_text(), expected) << cases[i].what;
        else EXPECT_FALSE(p.stderr_text().empty()) << cases[i].what;
        EXPECT_EQ(p.stderr_text().find(" - CR - INFO - Database : "), std::string::npos) << cases[i].what;
    }
    EXPECT_EQ(db.count("velmar_system_logs"), 0) << "no start-up got as far as its first row";
    // Index 3 is the "database unreachable" case; a case inserted before it must move this index
    // too.
    EXPECT_NE(procs[3]->stderr_text().find(" - DB - "), std::string::npos) << "the manager logs its own failure";
}

TEST(CoreE2E, AWholeRunStoppedBySigtermDuringTheSleep) {
    test::TestDatabase db;
    test::FakeHttpServer grafana, feed, bot;
    // The two fields disagree on purpose: "database" is ok, yet the expected result is DEGRADED,
    // so "status" has to decide.
    grafana.set_response("/api/health", FakeResponse::json(R"({"database": "ok", "status": "degraded"})"));
    // Of the ten lines, six are comments or blank and four are patterns: "*.LOCKED" becomes
    // "*.locked", "crypt" becomes "*.crypt", ".enc" becomes "*.enc" and "*.wcry" stays. Hence the
    // 4 in the status line.
    feed.set_response("/ransomware_database.txt", FakeResponse::text(kFeed));
    bot.set_fallback([](const test::RecordedRequest&) { return FakeResponse::json(R"({"ok": true})"); });

    CoreProcess core;
    core.write_config(run_config(db, grafana, feed, bot));
    // Started through a symbolic link elsewhere: the configuration is found beside the real file.
    const test::TempDir elsewhere("qv-core-link");
    fs::path link = elsewhere.path() / "core";
    // The link's directory has no config/ of its own, so a lookup beside the link would find
    // nothing.
    fs::create_symlink(core.dir() / "core", link);
    core.start(link);

    // The updater works in its own thread, so earlier cycles may report a smaller catalogue.
    // Waiting for the 4 proves that the merge is done, but leaves the number of cycles open.
    ASSERT_TRUE(core.wait_for("| Extension : 4", 20s)) << core.stderr_text();
    std::this_thread::sleep_for(300ms);  // inside the sleep after that cycle
    // Taken before the signal, since this count is the measure for the status lines, the Grafana
    // rows and the Grafana requests below.
    std::size_t cycles = core.count(kStatusLine);
    core.send_signal(SIGTERM);
    ASSERT_TRUE(core.wait_for(" - CR - INFO - Received signal 15, shutting down", 20s)) << core.stderr_text();
    EXPECT_EQ(core.wait_exit(20s), 0) << core.stderr_text();
    EXPECT_EQ(core.count(kStatusLine), cycles) << "no cycle after the stop";

    std::string err = core.stderr_text();
    EXPECT_NE(err.find(" - CR - INFO - Starting QuorVelmar core services"), std::string::npos);
    EXPECT_NE(err.find(" - CR - INFO - Database : OK | Grafana : DEGRADED | Extension : 4"), std::string::npos) << err;
    EXPECT_NE(err.find(" - CR - INFO - QuorVelmar core services stopped"), std::string::npos);
    EXPECT_TRUE(core.stdout_text().empty()) << "the console is standard error";
    EXPECT_TRUE(fs::exists(core.dir() / "logs" / "quorvelmar.log"));

    // The catalogue: the feed merged by the updater thread inside the core (".enc" loses its dot),
    // the backup under the working directory.
    EXPECT_EQ(db.query("SELECT extension, source FROM velmar_extensions ORDER BY id"),
              (std::vector<SqlRow>{{"*.locked", "remote"}, {"*.crypt", "remote"}, {"*.enc", "remote"}, {"*.wcry", "remote"}}));
    std::vector<fs::path> backups;
    for (const auto& e : fs::directory_iterator(core.dir() / "backups" / "ransomware_extensions")) backups.push_back(e.path());
    // Must stop the test on failure, because the next line reads the first element.
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(backups[0].filename().string().rfind("extensions_backup_", 0), 0u);

    // The system log: start, updater, a Grafana row in each cycle, the stop rows last.
    using R = SqlRow;
    // The list grows with the cycles: two of them give 2 start rows, 2 Grafana rows and 2 stop
    // rows, 6 in all. The comparison is exact, so an extra row or another order fails.
    std::vector<R> expected{R{"INFO", "Core", "Service started", std::nullopt},
                            R{"INFO", "RansomwareUpdater", "Service started", std::nullopt}};
    for (std::size_t i = 0; i < cycles; ++i) expected.push_back(R{"WARNING", "Grafana", "Grafana health WARN", "degraded"});
    // The updater's stop row comes before the core's own, so the core has to end the updater
    // before it reports itself stopped.
    expected.push_back(R{"INFO", "RansomwareUpdater", "Service stopped", std::nullopt});
    expected.push_back(R{"INFO", "Core", "Service stopped", std::nullopt});
    EXPECT_EQ(db.query("SELECT log_level, category, message, details FROM velmar_system_logs ORDER BY id"), expected);

    // One warning alert at the change into WARN, none for the second bad cycle.
    std::vector<test::RecordedRequest> alerts = bot.requests_to("/botTOKEN/sendMessage");
    ASSERT_EQ(alerts.size(), 1u);
    Json body = parse_json(alerts[0].body);
    EXPECT_EQ(body["chat_id"], 42);
    std::string text = body["text"];
    EXPECT_NE(text.find("QUORVELMAR WARNING"), std::string::npos) << text;
    EXPECT_NE(text.find("Warning: `Grafana health WARN`"), std::string::npos) << text;
    EXPECT_NE(text.find("Details: `degraded`"), std::string::npos) << text;
    // One request per cycle: a repeated request within a cycle would break the equality.
    EXPECT_EQ(grafana.requests_to("/api/health").size(), cycles);
}

}  // namespace
}  // namespace qv

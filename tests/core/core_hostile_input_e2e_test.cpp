// The real core fed values and answers no sane configuration or Grafana gives: huge and
// non-finite intervals, and a Grafana answer nested far too deep.

#include <gtest/gtest.h>

#include "core_process.h"
#include "support/fake_http_server.h"
#include "support/test_database.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::CoreProcess;
using test::FakeResponse;
using test::kStatusLine;

// Starts real cores from one plain configuration with the updater off, changes a single thing in
// each, and checks whether the core waits, refuses to start or carries on. The two interval tests
// start a core for every case before checking any, so the waiting is shared. The two nesting tests
// use one core at a time and tell an orderly error from a crash by the exit status or by the
// process still running after the bad input.
Json quiet_config(const test::TestDatabase& db) {
    Json c = db.config();
    c["core"] = {{"logging_level", "INFO"}};
    c["ransomware_auto_update"] = {{"enabled", false}};
    return c;
}

TEST(CoreHostileInputE2E, HugeIntervalsWaitInsteadOfSpinning) {
    test::TestDatabase db;
    struct Case {
        const char* key;
        Json value;
    };
    // The values pass different limits: 1e10 seconds are 1e19 nanoseconds, more than a signed
    // 64-bit count holds (about 9.2e18); 1e19 passes that limit as plain seconds; 1e300 is far
    // beyond either. The text "1e19" has to act like the number.
    std::vector<Case> cases = {{"health_check_interval_seconds", 1e10}, {"health_check_interval_seconds", 1e19},
                               {"health_check_interval_seconds", 1e300}, {"health_check_interval_seconds", "1e19"},
                               {"health_check_interval_minutes", 1e300}, {"config_reload_minutes", 1e300}};
    std::vector<std::unique_ptr<CoreProcess>> procs;
    for (const Case& c : cases) {
        Json config = quiet_config(db);
        config["core"][c.key] = c.value;
        // This case sets only the reload interval, so the health interval is made huge as well;
        // otherwise ordinary health cycles could break the expectation of a single status line.
        if (std::string(c.key) == "config_reload_minutes") config["core"]["health_check_interval_seconds"] = 1e19;
        procs.push_back(std::make_unique<CoreProcess>());
        procs.back()->write_config(config);
        procs.back()->start();
    }
    // Every core must have finished its first cycle before the common sleep starts, so that each
    // is then watched for the full six seconds.
    for (auto& p : procs) ASSERT_TRUE(p->wait_for(kStatusLine, 20s)) << p->stderr_text();
    std::this_thread::sleep_for(6s);  // longer than the 5-second floor
    for (std::size_t i = 0; i < cases.size(); ++i) {
        CoreProcess& p = *procs[i];
        std::string what = std::string(cases[i].key) + " " + cases[i].value.dump();
        EXPECT_TRUE(p.running()) << what << "\n" << p.stderr_text();
        EXPECT_EQ(p.count(kStatusLine), 1u) << what << ": one cycle, then the long wait";
    }
}

TEST(CoreHostileInputE2E, InfinityAndNanAreConfigurationErrors) {
    test::TestDatabase db;
    struct Case {
        std::string section, key;
        Json value;
    };
    // The values are texts because JSON has no literal for infinity or NaN. "1e400" looks like an
    // ordinary number but exceeds the largest double, about 1.8e308. The last case is refused even
    // though its section is disabled.
    std::vector<Case> cases = {
        {"core", "health_check_interval_seconds", "inf"},      {"core", "health_check_interval_seconds", "NaN"},
        {"core", "health_check_interval_minutes", "-Infinity"}, {"core", "health_check_interval_seconds", "1e400"},
        {"core", "config_reload_minutes", "nan"},              {"database", "health_check_interval_seconds", "inf"},
        {"ransomware_auto_update", "check_interval_minutes", "inf"},
    };
    std::vector<std::unique_ptr<CoreProcess>> procs;
    for (const Case& c : cases) {
        Json config = quiet_config(db);
        config[c.section][c.key] = c.value;
        procs.push_back(std::make_unique<CoreProcess>());
        procs.back()->write_config(config);
        procs.back()->start();
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        CoreProcess& p = *procs[i];
        const Case& c = cases[i];
        std::string name = c.section + "." + c.key;
        EXPECT_EQ(p.wait_exit(20s), 1) << name << "\n" << p.stderr_text();
        // The whole console text is compared, so the core may write nothing before or after this
        // one line, which names the key as section and key, such as "core.config_reload_minutes".
        EXPECT_EQ(p.stderr_text(), name + ": not a finite number (got " + to_json_text(c.value) + ")\n") << name;
    }
}

TEST(CoreHostileInputE2E, AConfigurationNestedTooDeepIsALoadError) {
    test::TestDatabase db;
    const std::size_t depth = 100'000;
    // The brackets balance, so the text is well-formed JSON and only its depth can be the reason
    // to reject it.
    std::string deep = std::string(depth, '[') + std::string(depth, ']');
    Json config = quiet_config(db);
    config["core"]["health_check_interval_seconds"] = 5;
    // With 0 the file is checked in every health cycle, so the change below is noticed about five
    // seconds later, well within the 20-second wait.
    config["core"]["config_reload_minutes"] = 0;

    // At start: status 1.
    CoreProcess first;
    first.write_config_text(R"({"core": )" + deep + "}");
    first.start();
    EXPECT_EQ(first.wait_exit(20s), 1) << first.stderr_text().substr(0, 2000);
    EXPECT_EQ(first.stderr_text(), "Invalid JSON in config: " + first.config_path() + "\n");

    // At a reload: a failed reload, the core runs on.
    CoreProcess core;
    core.write_config(config);
    core.start();
    // The first cycle has to be over before the file is replaced, or the bad text could be met at
    // the start instead of at a reload.
    ASSERT_TRUE(core.wait_for(kStatusLine, 20s)) << core.stderr_text();
    core.write_config_text(R"({"grafana": )" + deep + "}");
    ASSERT_TRUE(core.wait_for(" - CR - ERROR - Failed to reload config: Invalid JSON in config: ", 20s))
        << core.stderr_text().substr(0, 4000);
    EXPECT_TRUE(core.running());
}

TEST(CoreHostileInputE2E, AGrafanaAnswerNestedTooDeepIsAFailedCheck) {
    test::TestDatabase db;
    test::FakeHttpServer grafana;
    const std::size_t depth = 200'000;
    grafana.set_response("/api/health", FakeResponse::json(std::string(depth, '[') + std::string(depth, ']')));
    Json config = quiet_config(db);
    config["core"]["health_check_interval_seconds"] = 5;
    config["grafana"] = {{"enabled", true}, {"healthcheck_url", grafana.url() + "/api/health"}};
    CoreProcess core;
    core.write_config(config);
    core.start();
    // The second status line matters: it shows that the loop went on after a cycle that had
    // received the deep answer.
    ASSERT_TRUE(core.wait_for(kStatusLine, 20s, 2)) << core.stderr_text().substr(0, 4000);
    EXPECT_TRUE(core.running());
    EXPECT_EQ(core.count(" | Grafana : OK | "), 0u);
    std::vector<test::SqlRow> rows =
        db.query("SELECT log_level, message FROM velmar_system_logs WHERE category = 'Grafana' ORDER BY id");
    // A lower bound, because the core is still running and may have added a row for a further
    // cycle.
    ASSERT_GE(rows.size(), 2u) << "a failed check in every cycle";
    EXPECT_NE(rows[0][1], "Grafana health OK");
}

}  // namespace
}  // namespace qv

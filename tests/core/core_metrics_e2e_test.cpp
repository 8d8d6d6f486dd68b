// The core's Prometheus endpoint, scraped from the real program: the health states, the
// catalogue size and the updater's last success; nothing but /metrics is served; a bad or busy
// address stops the start.

#include <gtest/gtest.h>

#include <regex>

#include "core_process.h"
#include "quorvelmar/http_client.h"
#include "support/fake_http_server.h"
#include "support/test_database.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::CoreProcess;
using test::FakeResponse;

// Scrapes a running core over HTTP and compares single samples with values fixed by the fake
// servers and one inserted row, then checks that unusable listen addresses end the program. The
// port must be known before the configuration is written, so it is borrowed from a fake server
// that is destroyed on return and thereby gives it up. The scrape follows the status line that
// shows the merged feed, and all samples are read from that one answer.
int free_port() {
    test::FakeHttpServer gone;
    return gone.port();
}

HttpResponse scrape(const std::string& url) {
    HttpOptions options;
    options.connect_timeout_seconds = 5;
    options.read_timeout_seconds = 5;
    return make_http_client()->get(url, options);
}

// The value of the sample `series` (name and labels as the text format writes them).
std::optional<double> sample(const std::string& body, const std::string& series) {
    // The space after the series name belongs to the match, so a longer name with the same
    // beginning is passed over, and "# TYPE" lines never match. A line
    // "quorvelmar_core_catalogue_patterns 3" gives 3.
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
    // A missing series stays distinct from one whose value is 0.
    return std::nullopt;
}

TEST(CoreMetricsE2E, ScrapedFromTheRunningCore) {
    test::TestDatabase db;
    test::FakeHttpServer grafana, feed;
    grafana.set_response("/api/health", FakeResponse::json(R"({"status": "degraded"})"));
    // Four comment lines and three patterns, which gives the 3 awaited in the status line and in
    // the catalogue sample.
    feed.set_response("/feed.txt", FakeResponse::text("# 1\n# 2\n# 3\n# 4\nlocked\ncrypt\nenc\n"));
    int port = free_port();
    std::string base = "http://127.0.0.1:" + std::to_string(port);

    Json c = db.config();
    c["core"] = {{"health_check_interval_seconds", 5}};
    c["grafana"] = {{"enabled", true}, {"healthcheck_url", grafana.url() + "/api/health"}};
    c["ransomware_auto_update"] = {{"enabled", true}, {"feed_urls", {feed.url() + "/feed.txt"}}, {"check_interval_minutes", 10}};
    c["metrics"] = {{"listen", "127.0.0.1:" + std::to_string(port)}};
    // One event outside the partitions: it lands in velmar_events_default.
    db.query("INSERT INTO velmar_events (unique_id, time_created) VALUES ('outside', '2001-01-01T00:00:00Z')");
    CoreProcess core;
    core.write_config(c);
    // Wall-clock seconds since the epoch, taken before the start, because the updater's last
    // success is published as a timestamp of that kind.
    double started = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    core.start();
    // Scraping earlier could catch the catalogue before the updater has filled it.
    ASSERT_TRUE(core.wait_for("| Extension : 3", 30s)) << core.stderr_text();

    HttpResponse r = scrape(base + "/metrics");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.content_type.find("text/plain"), std::string::npos) << r.content_type;
    struct Expected {
        std::string series;
        double value;
    };
    // Each check has one series per state: 1 for the state it is in and 0 for the others. The
    // zeros are tested too, since an absent series would not equal 0. Grafana's "degraded" appears
    // as "warn".
    for (const Expected& e : std::vector<Expected>{
             {R"(quorvelmar_core_health_state{check="database",state="ok"})", 1},
             {R"(quorvelmar_core_health_state{check="database",state="error"})", 0},
             {R"(quorvelmar_core_health_state{check="grafana",state="warn"})", 1},
             {R"(quorvelmar_core_health_state{check="grafana",state="ok"})", 0},
             {R"(quorvelmar_core_health_state{check="grafana",state="unknown"})", 0},
             {"quorvelmar_core_catalogue_patterns", 3},
             {"quorvelmar_core_updater_consecutive_failures", 0},
             {"quorvelmar_core_events_outside_partitions", 1},
         }) {
        EXPECT_EQ(sample(r.body, e.series), e.value) << e.series << "\n" << r.body;
    }
    std::optional<double> success = sample(r.body, "quorvelmar_core_updater_last_success_timestamp_seconds");
    ASSERT_TRUE(success) << r.body;
    // The second of slack allows for a timestamp cut to whole seconds: with a start at 1000.7, a
    // value of 1000 still passes the bound of 999.7. The upper bound leaves room for the 30-second
    // wait.
    EXPECT_GE(*success, started - 1);
    EXPECT_LE(*success, started + 60);
    EXPECT_NE(r.body.find("# TYPE quorvelmar_core_health_state gauge"), std::string::npos);

    EXPECT_EQ(scrape(base + "/").status, 404) << "metrics only";
    // This path names a file that does exist under the core's working directory, so a server
    // handing out files from there would be caught.
    EXPECT_EQ(scrape(base + "/config/core_config.json").status, 404);
    core.send_signal(SIGTERM);
    EXPECT_EQ(core.wait_exit(20s), 0) << core.stderr_text();
}

TEST(CoreMetricsE2E, ABadOrBusyAddressStopsTheStart) {
    test::TestDatabase db;
    // Has to live until the loop ends, as it keeps the port of the last case occupied.
    test::FakeHttpServer busy;
    struct Case {
        Json listen;
        std::string error;
    };
    // The first three fail on the value itself: no port, a port above 65535, a number instead of a
    // text. The last is well formed and fails only because its port is taken.
    std::vector<Case> cases = {
        {"localhost", "metrics.listen: expected HOST:PORT (got \"localhost\")"},
        {"127.0.0.1:99999", "metrics.listen: the port must be a number from 1 to 65535 (got \"127.0.0.1:99999\")"},
        {9721, "metrics.listen: not a text (got 9721)"},
        {"127.0.0.1:" + std::to_string(busy.port()), "cannot serve metrics on 127.0.0.1:" + std::to_string(busy.port())},
    };
    for (const Case& c : cases) {
        Json config = db.config();
        config["ransomware_auto_update"] = {{"enabled", false}};
        config["metrics"] = {{"listen", c.listen}};
        CoreProcess core;
        core.write_config(config);
        core.start();
        EXPECT_EQ(core.wait_exit(20s), 1) << c.listen << "\n" << core.stderr_text();
        // Only a part is searched for, so the message may carry more text around it.
        EXPECT_NE(core.stderr_text().find(c.error), std::string::npos) << c.listen << "\n" << core.stderr_text();
    }
}

}  // namespace
}  // namespace qv

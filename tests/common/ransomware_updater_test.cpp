// The updater's settings, feed downloads with retries and its scheduler, without a database:
// feeds come from a fake server on 127.0.0.1, and every database access fails.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "quorvelmar/ransomware_updater.h"
#include "quorvelmar/text.h"
#include "support/fake_http_server.h"
#include "support/log_capture.h"

namespace qv {
namespace {

// Relative, as the core passes it: under the working directory.
const std::filesystem::path kBackups = "backups/ransomware_extensions";

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeResponse;
using test::LogCapture;
using Clock = std::chrono::steady_clock;

// The updater can be built with this provider, since the throw comes only when a lease is asked
// for. The explicit return type is needed: a lambda that only throws would be deduced as returning
// void, which is no ConnectionLease.
ConnectionProvider no_database() {
    return []() -> ConnectionLease { throw DatabaseError("no database in this test"); };
}

double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Takes only records at exactly WARNING level, in the order they were logged. Callers compare the
// whole vector, so one extra or missing warning fails a test as surely as a wrong text.
std::vector<std::string> warnings_of_ra(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records_of("RA"))
        if (r.level == log::WARNING) out.push_back(r.message);
    return out;
}

// Four comment lines come first because the parser skips the first 4 lines as the header. With
// fewer of them, *.LOCKY would be swallowed and reported as a lost entry.
const std::string kFeed = "# feed\n# header\n# header\n# header\n*.LOCKY\nwncry\n";

TEST(UpdaterSettings, DefaultsAndPrecedence) {
    {
        // An empty section is enough to build an updater; the values below are what it then runs
        // with, before any update has set a time or a hash.
        RansomwareUpdater u(no_database(), UpdaterSettings::parse(Json::object()), kBackups);
        EXPECT_EQ(u.max_retries(), 3);
        EXPECT_EQ(u.timeout_seconds.load(), 30.0);
        EXPECT_EQ(u.check_interval_minutes.load(), 1.0);
        EXPECT_EQ(u.consecutive_failures.load(), 0);
        EXPECT_FALSE(u.last_update());
        EXPECT_FALSE(u.last_hash());
    }
    struct Case {
        const char* config;
        double interval;
    };
    // health_check_interval_minutes wins over check_interval_minutes whenever it is not null, so 0
    // beats 7 but null gives way to 7. A numeric string is read as its number, while unreadable
    // text and null end at the default of 1 minute.
    const std::vector<Case> cases = {
        {R"({"health_check_interval_minutes": 2.5, "check_interval_minutes": 7})", 2.5},
        {R"({"health_check_interval_minutes": 0, "check_interval_minutes": 7})", 0.0},  // present, even 0
        {R"({"health_check_interval_minutes": null, "check_interval_minutes": 7})", 7.0},
        {R"({"check_interval_minutes": "0.5"})", 0.5},
        {R"({"check_interval_minutes": "soon"})", 1.0},
        {R"({"check_interval_minutes": null})", 1.0},
    };
    for (const auto& c : cases) {
        RansomwareUpdater u(no_database(), UpdaterSettings::parse(parse_json(c.config)), kBackups);
        EXPECT_EQ(u.check_interval_minutes.load(), c.interval) << c.config;
    }
    RansomwareUpdater u(no_database(), UpdaterSettings::parse(parse_json(R"({"max_retries": 5, "timeout_seconds": 2.5})")), kBackups);
    EXPECT_EQ(u.max_retries(), 5);
    EXPECT_EQ(u.timeout_seconds.load(), 2.5);
    // Written by the core while the thread may read them.
    u.timeout_seconds = 4.0;
    // An assignment replaces the parsed value on the live object, so the interval can change
    // without building a new updater.
    u.check_interval_minutes = 0.25;
    EXPECT_EQ(u.timeout_seconds.load(), 4.0);
    EXPECT_EQ(u.check_interval_minutes.load(), 0.25);
}

TEST(UpdaterSettings, BackupKeepAndTheSectionsShape) {
    // A default-constructed Json must give the same settings as an empty object, while other
    // values that are not maps are refused below.
    EXPECT_EQ(UpdaterSettings::parse(Json::object()), UpdaterSettings::parse(Json()));
    EXPECT_EQ(UpdaterSettings::parse(Json::object()).backup_keep, 30);
    // Caught by hand so that the message can be compared too, including the offending value it
    // quotes. ADD_FAILURE covers the path where nothing is thrown, and an exception of another
    // type escapes and fails the test.
    try {
        UpdaterSettings::parse(parse_json("[1, 2]"));
        ADD_FAILURE() << "a section that is no map";
    } catch (const SettingsError& e) {
        EXPECT_EQ(std::string(e.what()), "ransomware_auto_update: not a map (got [1, 2])");
    }
    const std::string warning = "⚠️ backup_keep is not a whole number of at least 0; keeping the newest 30 backups";
    struct Case {
        const char* value;
        int keep;
        bool warned;
    };
    // 0 is a valid count and a quoted "12" is read as 12. Null means not set and takes 30
    // silently, whereas a negative, fractional or unreadable value also takes 30 but leaves a
    // warning.
    for (const Case& c : {Case{"5", 5, false}, Case{"0", 0, false}, Case{"\"12\"", 12, false}, Case{"null", 30, false},
                          Case{"-1", 30, true}, Case{"2.5", 30, true}, Case{"\"many\"", 30, true}}) {
        SCOPED_TRACE(c.value);
        // The value is pasted into the JSON text as it stands, which is why the string cases carry
        // their own quotes: "12" yields {"backup_keep": "12"}.
        UpdaterSettings s = UpdaterSettings::parse(parse_json(std::string(R"({"backup_keep": )") + c.value + "}"));
        EXPECT_EQ(s.backup_keep, c.keep);
        EXPECT_EQ(s.warnings, c.warned ? std::vector<std::string>{warning} : std::vector<std::string>{});
    }
    // The updater logs the warnings of the settings it takes.
    LogCapture logs;
    // parse() only collects warnings in the settings; the constructor logs them. The capture
    // therefore has to exist before the updater is built.
    RansomwareUpdater u(no_database(), UpdaterSettings::parse(parse_json(R"({"backup_keep": -1})")), kBackups);
    EXPECT_TRUE(logs.contains("RA", log::WARNING, warning));
    // Switches accept numbers as well as booleans, with 0 read as off.
    UpdaterSettings off = UpdaterSettings::parse(parse_json(R"({"enabled": false, "backup_before_update": 0})"));
    EXPECT_FALSE(off.enabled);
    EXPECT_FALSE(off.backup_before_update);
}

TEST(UpdaterSettings, FeedAddresses) {
    EXPECT_TRUE(ends_with(RansomwareUpdater::PRIMARY_URL, "/ransomware_database.txt"));
    for (std::string_view u : RansomwareUpdater::BACKUP_URLS) EXPECT_TRUE(ends_with(u, "/ransomware_db.txt")) << u;

    RansomwareUpdater built_in(no_database(), UpdaterSettings::parse(Json::object()), kBackups);
    // The order matters as much as the content: the primary address comes first, then the backups
    // in their declared order.
    EXPECT_EQ(built_in.feed_urls(),
              (std::vector<std::string>{std::string(RansomwareUpdater::PRIMARY_URL),
                                        std::string(RansomwareUpdater::BACKUP_URLS[0]),
                                        std::string(RansomwareUpdater::BACKUP_URLS[1])}));

    // A configured list replaces the built-in addresses entirely; none of them is appended as a
    // fallback.
    RansomwareUpdater listed(no_database(), UpdaterSettings::parse(parse_json(R"({"feed_urls": ["http://a/x", "file:///tmp/f"]})")), kBackups);
    EXPECT_EQ(listed.feed_urls(), (std::vector<std::string>{"http://a/x", "file:///tmp/f"}));

    // A bare string is taken as a list of one address.
    RansomwareUpdater one(no_database(), UpdaterSettings::parse(parse_json(R"({"feed_urls": "http://a/only"})")), kBackups);
    EXPECT_EQ(one.feed_urls(), std::vector<std::string>{"http://a/only"});

    // An empty list is kept as empty and does not bring the built-in addresses back, so such an
    // updater has nowhere to download from.
    RansomwareUpdater none(no_database(), UpdaterSettings::parse(parse_json(R"({"feed_urls": []})")), kBackups);
    EXPECT_TRUE(none.feed_urls().empty());
}

// Each test gets its own server and log capture, so request counts and warnings start from zero.
// An updater made inside a test body is destroyed before both of them.
class FeedDownload : public ::testing::Test {
protected:
    // Goes through the settings parser, as a real configuration would, so odd values such as 0 or
    // -2 retries take the same path. The timeout is in seconds and applies to each attempt.
    RansomwareUpdater make(int max_retries, double timeout = 5) {
        Json cfg = Json::object();
        cfg["max_retries"] = max_retries;
        cfg["timeout_seconds"] = timeout;
        return RansomwareUpdater(no_database(), UpdaterSettings::parse(cfg), kBackups);
    }
    // Measured between arrivals at the server, so a gap holds the back-off plus the time to answer
    // and reconnect. Three requests give two gaps; fewer than two requests give an empty vector.
    std::vector<double> gaps(const std::string& path) const {
        auto reqs = server.requests_to(path);
        std::vector<double> out;
        for (std::size_t i = 1; i < reqs.size(); ++i) out.push_back(seconds_between(reqs[i - 1].received, reqs[i].received));
        return out;
    }

    FakeHttpServer server;
    LogCapture logs;
};

TEST_F(FeedDownload, NotFoundIsANetworkErrorInEveryAttemptWithBackOff) {
    // Nothing is registered for /feed.txt, so the fake server answers 404, and the updater retries
    // that like any other network error.
    auto u = make(3);
    EXPECT_EQ(u.TEST_download_with_retry(server.url() + "/feed.txt"), std::nullopt);
    ASSERT_EQ(server.requests_to("/feed.txt").size(), 3u);
    EXPECT_EQ(warnings_of_ra(logs), (std::vector<std::string>{
                                        "🌐 Network error on attempt 1/3: 404 Client Error: Not Found",
                                        "🌐 Network error on attempt 2/3: 404 Client Error: Not Found",
                                        "🌐 Network error on attempt 3/3: 404 Client Error: Not Found",
                                    }));
    std::vector<double> g = gaps("/feed.txt");
    ASSERT_EQ(g.size(), 2u);
    // The lower bounds sit 50 ms under the nominal waits to allow for timing jitter. The upper
    // bound of 1.9 still tells a 1 s wait from a 2 s one, so the pair proves that the back-off
    // grows.
    EXPECT_GE(g[0], 0.95);  // 1 s after the first attempt
    EXPECT_LT(g[0], 1.9);
    EXPECT_GE(g[1], 1.95);  // 2 s after the second
    EXPECT_LT(g[1], 3.5);
}

TEST_F(FeedDownload, ServerErrorsAndRedirects) {
    server.set_response("/broken", FakeResponse::text("oops", 503));
    server.set_response("/moved", FakeResponse::redirect("/feed.txt"));
    server.set_response("/feed.txt", FakeResponse::text(kFeed));
    // With a single attempt allowed, /moved can only succeed if following the redirect is part of
    // that attempt and not a retry. The one warning expected below belongs to /broken.
    auto u = make(1);
    EXPECT_EQ(u.TEST_download_with_retry(server.url() + "/broken"), std::nullopt);
    EXPECT_EQ(u.TEST_download_with_retry(server.url() + "/moved"), kFeed);
    EXPECT_EQ(warnings_of_ra(logs),
              std::vector<std::string>{"🌐 Network error on attempt 1/1: 503 Server Error: Service Unavailable"});
}

TEST_F(FeedDownload, BlankBodyIsRetriedAndTheTextComesBackUntrimmed) {
    const std::string body = "\n\n  " + kFeed + "  \n";
    // The first two answers hold only white space or nothing, and each uses up an attempt; the
    // third has real text. Three retries are thus exactly enough.
    server.set_handler("/feed.txt", test::answer_sequence({FakeResponse::text("\n \r\n\t\n"), FakeResponse::text(""),
                                                           FakeResponse::text(body)}));
    auto u = make(3);
    // The blank test must not alter what is returned: the leading empty lines and trailing spaces
    // of body come back byte for byte.
    EXPECT_EQ(u.TEST_download_with_retry(server.url() + "/feed.txt"), body);
    EXPECT_EQ(server.requests_to("/feed.txt").size(), 3u);
    EXPECT_EQ(warnings_of_ra(logs), (std::vector<std::string>{"⚠️ Empty response from remote source",
                                                              "⚠️ Empty response from remote source"}));
}

TEST_F(FeedDownload, TimeOutPerAttempt) {
    server.set_response("/slow", FakeResponse::never_answers());
    // Two attempts of 1 s each. With the 1 s back-off between them the call takes about 3 s, which
    // the bounds below enclose loosely.
    auto u = make(2, 1);
    const auto start = Clock::now();
    EXPECT_EQ(u.TEST_download_with_retry(server.url() + "/slow"), std::nullopt);
    const double elapsed = seconds_between(start, Clock::now());
    EXPECT_EQ(server.requests_to("/slow").size(), 2u);
    // A time-out has its own message and is not reported as a network error.
    EXPECT_EQ(warnings_of_ra(logs),
              (std::vector<std::string>{"⏰ Timeout on attempt 1/2", "⏰ Timeout on attempt 2/2"}));
    EXPECT_GE(elapsed, 2.5);  // two 1-second time-outs and a 1-second back-off
    EXPECT_LT(elapsed, 15);
}

TEST_F(FeedDownload, OneAttemptHasNoSleepAndNoneSendsNothing) {
    auto one = make(1);
    const auto start = Clock::now();
    EXPECT_EQ(one.TEST_download_with_retry(server.url() + "/missing"), std::nullopt);
    // The first back-off lasts 1 s, so finishing within 0.9 s shows that no sleep follows the last
    // attempt.
    EXPECT_LT(seconds_between(start, Clock::now()), 0.9);
    EXPECT_EQ(server.request_count(), 1u);

    // Zero or a negative number of retries means no attempt at all: the result is empty and the
    // server's count stays at the 1 left by the request above.
    for (int retries : {0, -2}) {
        auto none = make(retries);
        EXPECT_EQ(none.TEST_download_with_retry(server.url() + "/missing"), std::nullopt);
    }
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(FeedDownload, TransportFailuresAndBadSettings) {
    std::string closed_url;
    {
        // This server lives just long enough to be given a port. Once it is destroyed, closed_url
        // points at a port where it no longer listens, and the connection fails.
        FakeHttpServer gone;
        closed_url = gone.url() + "/feed.txt";
    }
    auto u = make(1);
    EXPECT_EQ(u.TEST_download_with_retry(closed_url), std::nullopt);
    // An address with an unclosed bracket and, next, a scheme that is not supported: both count as
    // network errors of the attempt and are not thrown to the caller.
    EXPECT_EQ(u.TEST_download_with_retry("http://[::1"), std::nullopt);
    EXPECT_EQ(u.TEST_download_with_retry("gopher://127.0.0.1/feed"), std::nullopt);
    // Set on the live object, so the check has to happen during the download. It fails before
    // anything is sent, which is why the server's count is still 0.
    u.timeout_seconds = 0;
    EXPECT_EQ(u.TEST_download_with_retry(server.url() + "/feed.txt"), std::nullopt);
    EXPECT_EQ(server.request_count(), 0u);

    std::vector<std::string> w = warnings_of_ra(logs);
    ASSERT_EQ(w.size(), 4u);
    // Only the prefix is compared for the three transport failures, because the rest of the text
    // depends on the cause. The size check above must stop the test first, or w[i] could read past
    // the end.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(starts_with(w[i], "🌐 Network error on attempt 1/1: ")) << w[i];
    EXPECT_EQ(w[3], "❌ Unexpected error on attempt 1/1: timeout_seconds must be a positive number, not 0");
}

TEST_F(FeedDownload, FileAddressesAndDeclaredCharset) {
    // The process id keeps test runs in parallel processes from sharing a file. The stream below
    // is a temporary, so the file is flushed and closed before it is read back.
    const auto path = std::filesystem::temp_directory_path() / ("qv_feed_" + std::to_string(::getpid()) + ".txt");
    { std::ofstream(path, std::ios::binary) << kFeed; }
    auto u = make(1);
    EXPECT_EQ(u.TEST_download_with_retry("file://" + path.string()), kFeed);
    std::filesystem::remove(path);

    // The four h lines fill the skipped header. Byte e9 is é in ISO-8859-1, and the declared
    // charset makes the download convert it to UTF-8, hence c3 a9 in the parsed entry.
    FakeResponse latin1 = FakeResponse::text("h\nh\nh\nh\n*.caf\xe9\n");
    latin1.content_type = "text/plain; charset=iso-8859-1";
    server.set_response("/latin1.txt", latin1);
    auto text = u.TEST_download_with_retry(server.url() + "/latin1.txt");
    ASSERT_TRUE(text);
    EXPECT_EQ(u.TEST_parse_extensions(*text), std::vector<std::string>{"caf\xc3\xa9"});
    EXPECT_TRUE(logs.contains("RA", log::DEBUG, "📋 Parsed 1 extensions from content"));
}

TEST_F(FeedDownload, AFeedWithoutItsHeaderNamesTheEntriesItLoses) {
    auto u = make(1);
    // The skip goes by position, not by content: *.wncry, *.locky, # note and *.crypt are dropped,
    // and only zzz is left. The warning names the three that look like entries and leaves out the
    // comment.
    EXPECT_EQ(u.TEST_parse_extensions("*.wncry\n*.locky\n# note\n*.crypt\n*.zzz\n"), std::vector<std::string>{"zzz"});
    EXPECT_EQ(warnings_of_ra(logs),
              std::vector<std::string>{"⚠️ The feed's first 4 lines are skipped as its header, but these look like "
                                       "entries: *.wncry, *.locky, *.crypt (a feed without the header loses them)"});
    // The capture still holds the earlier warning, so a size of 1 afterwards means this call added
    // none.
    u.TEST_parse_extensions(kFeed);  // a proper header
    EXPECT_EQ(warnings_of_ra(logs).size(), 1u);
}

// --- scheduler, with feeds that fail before the database is reached

RansomwareUpdater scheduler(const std::string& feed_url, double interval_minutes,
                            std::shared_ptr<HttpClient> http = make_http_client()) {
    // One address and one attempt make each cycle send a single request with no back-off, so the
    // tests can read the server's request count as a count of cycles.
    Json cfg = Json::object();
    cfg["feed_urls"] = Json::array({feed_url});
    cfg["max_retries"] = 1;
    cfg["timeout_seconds"] = 30;
    cfg["check_interval_minutes"] = interval_minutes;
    return RansomwareUpdater(no_database(), UpdaterSettings::parse(cfg), kBackups, nullptr, std::move(http));
}

TEST(UpdaterScheduler, StopEndsTheWaitAtOnce) {
    FakeHttpServer server;
    LogCapture logs;
    auto u = scheduler(server.url() + "/feed.txt", 60);
    u.start_auto_update();
    // This returns when the request arrives, which is before the cycle has recorded its failure.
    // The pause below gives it time to do so, as the failure count is checked later.
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    // The first cycle fails fast (404) and the thread waits its hour.
    std::this_thread::sleep_for(200ms);
    // The thread has most of an hour left to wait, so a return within 1 s shows that the stop
    // wakes it.
    const auto start = Clock::now();
    u.stop_auto_update();
    EXPECT_LT(seconds_between(start, Clock::now()), 1.0);
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(u.consecutive_failures.load(), 1);
    EXPECT_TRUE(logs.contains("RA", log::INFO, "🚀 Starting auto-update scheduler (every 60 minutes)"));
    EXPECT_TRUE(logs.contains("RA", log::ERROR, "❌ Failed to download from all URLs"));
    EXPECT_TRUE(logs.contains("RA", log::INFO, "🛑 Stopping auto-update scheduler..."));
    EXPECT_TRUE(logs.contains("RA", log::INFO, "✅ Auto-update scheduler stopped"));

    // Started again on the same object: a new thread, its first cycle at once.
    u.start_auto_update();
    // Request counts add up over the whole test: 2 here means the restarted thread has sent its
    // first one.
    ASSERT_TRUE(server.wait_for_requests(2, 10s));
    // A second start while the thread runs only logs a warning; the running thread stays as it is.
    u.start_auto_update();
    EXPECT_TRUE(logs.contains("RA", log::WARNING, "⚠️ Auto-update thread is already running"));
    const auto before_destroy = Clock::now();
    {
        // The first updater is waiting out its hour, so the third request can only come from this
        // one.
        RansomwareUpdater moved_out = scheduler(server.url() + "/feed.txt", 60);
        moved_out.start_auto_update();
        ASSERT_TRUE(server.wait_for_requests(3, 10s));
    }  // destroyed while waiting: no explicit stop needed
    // The span also covers starting the inner updater and its first request, so 3 s leaves room
    // for them while ruling out a destructor that sits through the interval.
    EXPECT_LT(seconds_between(before_destroy, Clock::now()), 3.0);
    u.stop_auto_update();
}

TEST(UpdaterScheduler, DisabledDoesNotStart) {
    FakeHttpServer server;
    LogCapture logs;
    // The other settings would allow an immediate request, so it is enabled alone that keeps the
    // count at 0. The stop below runs with no thread ever started and must simply return.
    Json cfg = parse_json(R"({"enabled": 0, "max_retries": 1})");
    cfg["feed_urls"] = Json::array({server.url() + "/feed.txt"});
    RansomwareUpdater u(no_database(), UpdaterSettings::parse(cfg), kBackups);
    u.start_auto_update();
    u.stop_auto_update();
    EXPECT_TRUE(logs.contains("RA", log::INFO, "🔄 Auto-update is disabled in configuration"));
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(UpdaterScheduler, ZeroIntervalRunsCyclesBackToBackAndCountsFailures) {
    FakeHttpServer server;
    LogCapture logs;
    auto u = scheduler(server.url() + "/feed.txt", 0);
    u.start_auto_update();
    ASSERT_TRUE(server.wait_for_requests(6, 20s));
    u.stop_auto_update();
    // At least 6 and not exactly 6, because further cycles can run between the sixth request and
    // the stop.
    EXPECT_GE(u.consecutive_failures.load(), 6);
    // The ERROR about consecutive failures begins with the fifth one and is then repeated for each
    // further failure, with the new count.
    EXPECT_FALSE(logs.contains("RA", log::ERROR, "❌ 4 consecutive update failures"));
    EXPECT_TRUE(logs.contains("RA", log::ERROR, "❌ 5 consecutive update failures"));
    EXPECT_TRUE(logs.contains("RA", log::ERROR, "❌ 6 consecutive update failures"));
    EXPECT_TRUE(logs.contains("CR", log::INFO, "=================================="));
}

// A stop cuts the download in progress short: the thread ends at once, well inside the 5 s the
// stop would wait for it (a bound wide for a loaded machine), and releases what it co-owned.
TEST(UpdaterScheduler, StopDuringALongDownloadCutsItShort) {
    auto server = std::make_unique<FakeHttpServer>();
    server->set_response("/feed.txt", FakeResponse::never_answers());
    auto http = make_http_client();
    // A weak_ptr does not keep the client alive. The only shared_ptr is moved into the updater
    // below, so the watch expires once the updater and its thread have both let go.
    std::weak_ptr<HttpClient> watch = http;
    Json cfg = Json::object();
    cfg["feed_urls"] = Json::array({server->url() + "/feed.txt"});
    // Retries are left over and the time-out is 60 s, so neither running out of attempts nor a
    // time-out can explain a quick end; a retry after the stop would show up as a second request.
    cfg["max_retries"] = 3;
    cfg["timeout_seconds"] = 60;
    auto u = std::make_unique<RansomwareUpdater>(no_database(), UpdaterSettings::parse(cfg), kBackups, nullptr, std::move(http));
    u->start_auto_update();
    ASSERT_TRUE(server->wait_for_requests(1, 10s));

    auto start = Clock::now();
    u->stop_auto_update();
    EXPECT_LT(seconds_between(start, Clock::now()), 4.5);
    EXPECT_EQ(u->get_status().size(), 1u);  // {error}: no database here, and the call takes no lock
    // Destroying the updater drops its own share of the client. If the thread were still running
    // with a share, the watch would not be expired.
    u.reset();
    EXPECT_TRUE(watch.expired()) << "the thread was joined, not left running";
    EXPECT_EQ(server->request_count(), 1u) << "no retry after the stop";
}

}  // namespace
}  // namespace qv

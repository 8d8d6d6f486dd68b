// AlertDispatcher: the filters of each output, the hourly cap and repeat window per severity band
// (a storm of lower findings never starves a critical one), the refusals counted per output and
// reason, and the count a dropped alert gives back. Telegram outputs against a fake Bot API on
// 127.0.0.1; the limits run on a manual clock.

#include "quorvelmar/outputs/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorvelmar/clock.h"
#include "quorvelmar/json.h"
#include "support/fake_http_server.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using qv::Finding;
using qv::Json;
using qv::Severity;
using qv::outputs::AlertDispatcher;
using qv::test::FakeHttpServer;
using qv::test::FakeResponse;

// Findings are published through a real AlertDispatcher to Telegram outputs whose base URL is the
// fake server, and the tests compare what arrived there with the dispatcher's own report. Each
// output has its own bot token and so its own request path, which lets one server tell several
// outputs apart. Delivery runs apart from `publish`, so a test calls `wait_until_idle` before it
// reads requests or counts. Time for the caps and windows moves when a test advances the manual
// clock.
constexpr std::int64_t kStartMicros = 1709640429LL * 1'000'000;

// The key is repeated in the reason, because the reason is what appears in the message text;
// `received` cuts the key out again, so a test can name its findings by key.
Finding finding(const std::string& key, Severity severity, const std::string& rule = "catalogue_match",
                const std::string& type = "ransomware") {
    Finding f;
    f.rule = rule;
    f.severity = severity;
    f.type = type;
    f.reason = "finding " + key;
    f.source = "svm1";
    f.key = key;
    return f;
}

std::string bot_path(const std::string& token) { return "/bot" + token + "/sendMessage"; }

Json telegram_entry(const FakeHttpServer& bot, const std::string& name, const std::string& token) {
    return Json{{"type", "telegram"}, {"name", name}, {"bot_token", token}, {"chat_id", "42"}, {"api_base_url", bot.url()}};
}

class AlertDispatcherTest : public ::testing::Test {
protected:
    // Answers every path that has no handler of its own with success; a test that wants a refusal
    // sets a handler for its path.
    void SetUp() override { bot.set_fallback([](const auto&) { return FakeResponse::json(R"({"ok": true})"); }); }

    // The entries go through the real settings parser, so whatever an entry leaves out takes the
    // parser's default, such as the five-minute repeat window or the minimum severity `low`.
    std::unique_ptr<AlertDispatcher> dispatcher(const Json& outputs) {
        const Json alerting{{"outputs", outputs}};
        AlertDispatcher::Options options;
        options.timing.first_retry = 50ms;
        return std::make_unique<AlertDispatcher>(qv::outputs::parse_alerting_settings(&alerting), options);
    }
    // Taking the vector by value lets a test write a braced list, and keeps the findings alive
    // until `publish` returns.
    static void publish(AlertDispatcher& d, std::vector<Finding> findings) { d.publish(findings); }

    // The reasons that reached the Bot API at `token`, in order.
    std::vector<std::string> received(const std::string& token) const {
        std::vector<std::string> out;
        // These are the requests that arrived, including ones the server answered with an error,
        // so this is not the same as the delivered count.
        for (const auto& r : bot.requests_to(bot_path(token))) {
            const std::string text = qv::parse_json(r.body).at("text");
            const auto at = text.find("`finding ");
            // The marker, a backtick and "finding ", is 9 characters long. For "`finding high0`"
            // at position 0 the key starts at 9, the closing backtick is at 14, and 14 - 0 - 9 = 5
            // characters give "high0". A text without the marker is kept whole, so an unexpected
            // message shows up in the comparison.
            out.push_back(at == std::string::npos ? text : text.substr(at + 9, text.find('`', at + 9) - at - 9));
        }
        return out;
    }

    // The order of the members matters: `scoped_clock` is built from `clock`, so `clock` must be
    // declared first. A dispatcher is local to its test and is gone before the server and the
    // clock are destroyed.
    std::shared_ptr<qv::ManualClock> clock = std::make_shared<qv::ManualClock>(qv::Instant{kStartMicros});
    qv::ScopedClock scoped_clock{clock};
    FakeHttpServer bot;
};

TEST_F(AlertDispatcherTest, EachSeverityBandHasItsOwnCapSoCriticalIsNeverStarved) {
    qv::test::LogCapture logs;
    Json entry = telegram_entry(bot, "tg", "1:A");
    entry["max_alerts_per_hour"] = 3;
    entry["min_severity"] = "info";
    auto d = dispatcher(Json::array({entry}));
    std::vector<Finding> storm;
    for (int i = 0; i < 5; ++i) storm.push_back(finding("high" + std::to_string(i), Severity::high));
    for (int i = 0; i < 4; ++i) storm.push_back(finding("medium" + std::to_string(i), Severity::medium));
    publish(*d, storm);
    // Published after the high and medium bands are full; a cap shared by the whole output would
    // refuse it.
    publish(*d, {finding("canary", Severity::critical, "canary_files", "canary")});
    ASSERT_TRUE(d->wait_until_idle(30s));

    // Sorted, because the test is about which alerts came through and not about the order between
    // bands.
    std::vector<std::string> got = received("1:A");
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"canary", "high0", "high1", "high2", "medium0", "medium1", "medium2"}));
    const auto report = d->report();
    ASSERT_EQ(report.size(), 1u);
    // Five high findings against a cap of 3 leave 2 refused, four medium ones leave 1, together 3.
    // Delivered are 3 + 3 + 1 critical = 7.
    EXPECT_EQ(report[0].refused, (std::map<std::string, std::uint64_t>{{"hourly_cap", 3}}));
    EXPECT_EQ(report[0].queue.delivered, 7u);
    EXPECT_TRUE(logs.contains("AL", qv::log::WARNING, "⚠️ Hourly alert limit reached (3) for high alerts on tg"));
    EXPECT_TRUE(logs.contains("AL", qv::log::WARNING, "⚠️ Hourly alert limit reached (3) for medium alerts on tg"));

    // The next hour has room again.
    clock->advance_seconds(3601);
    // The clock is now one second past a full hour, so the earlier high alerts no longer count.
    // The key is new, so the repeat window has no say in the result.
    publish(*d, {finding("high9", Severity::high)});
    ASSERT_TRUE(d->wait_until_idle(30s));
    EXPECT_EQ(received("1:A").back(), "high9");
}

TEST_F(AlertDispatcherTest, RepeatWindowIsPerKeyAndPerBand) {
    auto d = dispatcher(Json::array({telegram_entry(bot, "tg", "1:A")}));  // window 5 minutes
    // `after_seconds` is counted from the step before, not from the start of the test.
    struct Step {
        double after_seconds;
        const char* key;
        Severity severity;
        bool sent;
    };
    // The steps fall at 0, 10, 10, 10, 290 and 301 seconds. The first high alert for "k" opens a
    // window of 300 seconds, so 10 and 290 are refused and 301 is sent. This also shows that a
    // refused repeat does not extend the window: counted from 290, the last step would still be
    // inside it.
    const std::vector<Step> steps = {
        {0, "k", Severity::high, true},
        {10, "k", Severity::high, false},      // same key, same band, within 5 minutes
        {0, "j", Severity::high, true},        // another key
        {0, "k", Severity::critical, true},    // the same key in another band: the episode grew
        {280, "k", Severity::high, false},
        {11, "k", Severity::high, true},       // the window has passed
    };
    std::size_t sent = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.key);
        clock->advance_seconds(s.after_seconds);
        publish(*d, {finding(s.key, s.severity)});
        ASSERT_TRUE(d->wait_until_idle(30s));
        sent += s.sent;
        // Comparing the running total after each step catches a missing alert as well as one too
        // many, at the step where it happens.
        EXPECT_EQ(received("1:A").size(), sent);
    }
    EXPECT_EQ(d->report()[0].refused, (std::map<std::string, std::uint64_t>{{"repeat", 2}}));
}

TEST_F(AlertDispatcherTest, FiltersChooseTheOutputsOfAFinding) {
    Json all = telegram_entry(bot, "all", "1:ALL");
    all["min_severity"] = "info";
    Json severe = telegram_entry(bot, "severe", "2:SEVERE");
    severe["min_severity"] = "high";
    Json canaries = telegram_entry(bot, "canaries", "3:CANARY");
    // No severity is set here, so the default applies; the rule name alone keeps the other four
    // findings out.
    canaries["rules"] = Json::array({"canary_files"});
    Json health = telegram_entry(bot, "health", "4:HEALTH");
    health["types"] = Json::array({"health"});
    auto d = dispatcher(Json::array({all, severe, canaries, health}));
    publish(*d, {finding("info", Severity::info, "source_space", "health"),
                 finding("low", Severity::low, "source_failure", "health"),
                 finding("medium", Severity::medium, "ransom_note"),
                 finding("high", Severity::high),
                 finding("canary", Severity::critical, "canary_files", "canary")});
    ASSERT_TRUE(d->wait_until_idle(30s));
    // One output receives its alerts in the order they were published, so this list is compared
    // unsorted.
    EXPECT_EQ(received("1:ALL"), (std::vector<std::string>{"info", "low", "medium", "high", "canary"}));
    EXPECT_EQ(received("2:SEVERE"), (std::vector<std::string>{"high", "canary"}));
    EXPECT_EQ(received("3:CANARY"), (std::vector<std::string>{"canary"}));
    EXPECT_EQ(received("4:HEALTH"), (std::vector<std::string>{"low"}));  // info is below the default low
}

TEST_F(AlertDispatcherTest, OriginalTelegramSectionKeepsItsAlertLevels) {
    // The older form of the settings: a single `telegram` object instead of an `outputs` list,
    // here with a numeric chat id. It becomes one output named "telegram".
    const Json alerting{{"telegram",
                         {{"enabled", true},
                          {"bot_token", "1:OLD"},
                          {"chat_id", 42},
                          {"alert_levels", Json::array({"ransomware", "error"})},
                          {"api_base_url", bot.url()}}}};
    AlertDispatcher d(qv::outputs::parse_alerting_settings(&alerting));
    ASSERT_EQ(d.names(), (std::vector<std::string>{"telegram"}));
    std::vector<Finding> findings{finding("warning", Severity::medium, "source_failure", "health"),
                                  finding("error", Severity::high, "source_failure", "health"),
                                  finding("suspicious", Severity::medium, "mass_change", "suspicious_activity"),
                                  finding("canary", Severity::critical, "canary_files", "canary")};
    d.publish(findings);
    ASSERT_TRUE(d.wait_until_idle(30s));
    // Both findings of medium severity stay out. The canary alert passes although neither of the
    // two levels names its type.
    EXPECT_EQ(received("1:OLD"), (std::vector<std::string>{"error", "canary"}));
}

TEST_F(AlertDispatcherTest, DroppedAlertGivesBackItsPlaceUnderTheCap) {
    // The first request is answered with status 400, the second with success; the handler takes
    // the place of the fallback for this path.
    bot.set_handler(bot_path("1:A"), qv::test::answer_sequence({FakeResponse::json(R"({"ok": false})", 400),
                                                                FakeResponse::json(R"({"ok": true})")}));
    Json entry = telegram_entry(bot, "tg", "1:A");
    // With room for one alert an hour, the second finding can go out only if the first one no
    // longer counts.
    entry["max_alerts_per_hour"] = 1;
    auto d = dispatcher(Json::array({entry}));
    publish(*d, {finding("refused by the peer", Severity::high)});
    // The place is free again once the refusal has been handled, so the second finding must not be
    // published before that.
    ASSERT_TRUE(d->wait_until_idle(30s));
    publish(*d, {finding("next", Severity::high)});
    ASSERT_TRUE(d->wait_until_idle(30s));
    EXPECT_EQ(received("1:A"), (std::vector<std::string>{"refused by the peer", "next"}));
    const auto report = d->report();
    // The failed alert is counted as `rejected`, and no `hourly_cap` entry appears, which shows
    // that the second one met a free place.
    EXPECT_EQ(report[0].refused, (std::map<std::string, std::uint64_t>{{"rejected", 1}}));
    EXPECT_EQ(report[0].queue.delivered, 1u);
}

}  // namespace

#include "quorvelmar/telegram_alerter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <string>
#include <vector>

#include "quorvelmar/clock.h"
#include "quorvelmar/json.h"
#include "support/fake_http_server.h"
#include "support/log_capture.h"

namespace {

using qv::Json;
using qv::Map;
using qv::TelegramAlerter;
using qv::log::DEBUG;
using qv::log::ERROR;
using qv::log::INFO;
using qv::log::WARNING;
using qv::test::FakeHttpServer;
using qv::test::FakeResponse;
using qv::test::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kToken = "123456789:AAH-s3cretT0ken_xyz";
const std::string kSendPath = "/bot" + kToken + "/sendMessage";

// 2024-03-05 12:07:09 UTC, shown in the local zone UTC+2 set up below.
constexpr std::int64_t kStartMicros = 1709640429LL * 1'000'000;
const std::string kStartLocal = "2024-03-05 14:07:09";

class TelegramAlerterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("TZ", "QVT-02", 1);  // two hours east of UTC: alert times must be local
        tzset();
    }

    void SetUp() override { server.set_response(kSendPath, FakeResponse::json(R"({"ok": true})")); }

    // The `alerting` section: configured against the fake Bot API, with `overrides` merged in.
    Json config(const Json& overrides = Json::object()) const {
        Json tg = {{"bot_token", kToken}, {"chat_id", 4242}, {"enabled", true}, {"api_base_url", server.url()}};
        for (auto it = overrides.begin(); it != overrides.end(); ++it) {
            if (it.value().is_null())
                tg.erase(it.key());
            else
                tg[it.key()] = it.value();
        }
        return Json{{"telegram", tg}};
    }

    std::vector<Json> sent_bodies() const {
        std::vector<Json> out;
        for (const auto& r : server.requests_to(kSendPath)) out.push_back(qv::parse_json(r.body));
        return out;
    }
    std::vector<std::string> sent_texts() const {
        std::vector<std::string> out;
        for (const auto& b : sent_bodies()) out.push_back(b.at("text").get<std::string>());
        return out;
    }
    std::int64_t hourly_count(const TelegramAlerter& a) const { return a.get_status().get("hourly_count").as_int(); }

    FakeHttpServer server;
    std::shared_ptr<qv::ManualClock> clock = std::make_shared<qv::ManualClock>(qv::Instant{kStartMicros});
    qv::ScopedClock scoped_clock{clock};
    LogCapture logs;
};

// --- Texts -------------------------------------------------------------------------------------

TEST_F(TelegramAlerterTest, ErrorWarningAndInfoTemplatesToTheCharacter) {
    TelegramAlerter alerter(config());
    alerter.send_error_alert("Disk *full*", "collector", "/vol/_data_");
    alerter.send_warning_alert("Audit path missing", "PS");
    alerter.send_info_alert("Cache reloaded");

    EXPECT_THAT(sent_texts(),
                ElementsAre("\U0001F6A8 *QUORVELMAR ERROR*\n"
                            "\n"
                            "\U0001F550 Time: `2024-03-05 14:07:09`\n"
                            "\U0001F4A5 Error: `Disk *full*`\n"
                            "\U0001F4C2 Source: `collector`\n"
                            "\U0001F50D Details: `/vol/_data_`",
                            "\u26A0\uFE0F *QUORVELMAR WARNING*\n"
                            "\n"
                            "\U0001F550 Time: `2024-03-05 14:07:09`\n"
                            "\u26A0\uFE0F Warning: `Audit path missing`\n"
                            "\U0001F4C2 Source: `PS`\n"
                            "\U0001F50D Details: ``",
                            "\u26A0\uFE0F *QUORVELMAR WARNING*\n"
                            "\n"
                            "\U0001F550 Time: `2024-03-05 14:07:09`\n"
                            "\u26A0\uFE0F Warning: `Cache reloaded`\n"
                            "\U0001F4C2 Source: `QuorVelmar`\n"
                            "\U0001F50D Details: ``"));
}

TEST_F(TelegramAlerterTest, RansomwareTemplateAndUnknownFields) {
    TelegramAlerter alerter(config());
    alerter.send_ransomware_alert(Map{{"threat_type", "RANSOMWARE_EXTENSION"},
                                      {"file_path", "/vol/share/doc.locky"},
                                      {"user", "CORP\\alice"},
                                      {"host", "10.0.0.7"},
                                      {"detection_reason", "*.locky"}});
    clock->advance_seconds(61);
    alerter.send_ransomware_alert(Map{{"detection_reason", "*.crypt"}});

    EXPECT_THAT(sent_texts(),
                ElementsAre("\U0001F6E1\uFE0F *RANSOMWARE DETECTED!*\n"
                            "\n"
                            "\U0001F550 Time: `2024-03-05 14:07:09`\n"
                            "\U0001F9A0 Threat: `RANSOMWARE_EXTENSION`\n"
                            "\U0001F4C1 File: `/vol/share/doc.locky`\n"
                            "\U0001F464 User: `CORP\\alice`\n"
                            "\U0001F5A5\uFE0F Host: `10.0.0.7`\n"
                            "\U0001F50D Extension: `*.locky`",
                            "\U0001F6E1\uFE0F *RANSOMWARE DETECTED!*\n"
                            "\n"
                            "\U0001F550 Time: `2024-03-05 14:08:10`\n"
                            "\U0001F9A0 Threat: `Unknown`\n"
                            "\U0001F4C1 File: `Unknown`\n"
                            "\U0001F464 User: `Unknown`\n"
                            "\U0001F5A5\uFE0F Host: `Unknown`\n"
                            "\U0001F50D Extension: `*.crypt`"));
    auto history = alerter.alert_history();
    EXPECT_EQ(history.count("ransomware:/vol/share/doc.locky"), 1u);
    EXPECT_EQ(history.count("ransomware:Unknown"), 1u);

    EXPECT_TRUE(logs.contains("TG", INFO, "🔍 Attempting to send ransomware alert: *.crypt"));
    EXPECT_TRUE(logs.contains("TG", INFO,
                              R"(📊 Alert data prepared: {"timestamp": "2024-03-05 14:08:10", "threat_type": "Unknown", )"
                              R"("file_path": "Unknown", "user": "Unknown", "host": "Unknown", "reason": "*.crypt"})"));
}

TEST_F(TelegramAlerterTest, TestMessageToTheCharacterBypassingEveryGate) {
    TelegramAlerter alerter(config({{"alert_levels", Json::array()}, {"max_alerts_per_hour", 0}}));
    EXPECT_TRUE(alerter.test_connection());
    EXPECT_TRUE(alerter.test_connection());  // no repeat window either
    EXPECT_THAT(sent_texts(), ElementsAre("\U0001F9EA *QUORVELMAR NOTIFICATION*\n"
                                          "\n"
                                          "\U0001F550 Time: `2024-03-05 14:07:09`\n"
                                          "\u2705 Telegram alerting is working!",
                                          ::testing::_));
    EXPECT_EQ(hourly_count(alerter), 0);
    EXPECT_TRUE(logs.contains("TG", INFO, "✅ Telegram test message sent successfully"));
}

TEST_F(TelegramAlerterTest, RequestBodyAndChatIdAsConfigured) {
    struct Case {
        Json chat_id;
        bool configured;
    };
    for (const Case& c : {Case{4242, true}, Case{-1001234567890LL, true}, Case{"-100777", true}, Case{"@qv_alerts", true},
                          Case{0, false}, Case{"", false}}) {
        SCOPED_TRACE(c.chat_id.dump());
        server.clear_requests();
        TelegramAlerter alerter(config({{"chat_id", c.chat_id}}));
        EXPECT_EQ(alerter.is_configured(), c.configured);
        EXPECT_EQ(alerter.get_status().get("chat_configured"), qv::Value(c.configured));
        alerter.send_error_alert("x");
        auto bodies = sent_bodies();
        if (!c.configured) {
            EXPECT_TRUE(bodies.empty());
            continue;
        }
        ASSERT_EQ(bodies.size(), 1u);
        const Json& b = bodies[0];
        EXPECT_EQ(b.at("chat_id"), c.chat_id);  // same JSON type and value
        EXPECT_EQ(b.at("chat_id").is_number(), c.chat_id.is_number());
        EXPECT_EQ(b.at("parse_mode"), "Markdown");
        EXPECT_EQ(b.at("disable_web_page_preview"), true);
        EXPECT_EQ(b.size(), 4u);
        EXPECT_EQ(server.requests_to(kSendPath)[0].method, "POST");
        EXPECT_EQ(server.requests_to(kSendPath)[0].header("Content-Type"), "application/json");
    }
}

TEST_F(TelegramAlerterTest, BacktickInAValueIsReplacedByALookAlike) {
    TelegramAlerter alerter(config());
    alerter.send_ransomware_alert(Map{{"file_path", "/share/`rm -rf`_*x*.locky"}, {"detection_reason", "*.locky"}});
    alerter.send_error_alert("bad `tick`", "src`", "d``");
    EXPECT_THAT(sent_texts(), ElementsAre(HasSubstr("\U0001F4C1 File: `/share/\u02CBrm -rf\u02CB_*x*.locky`\n"),
                                          HasSubstr("\U0001F4A5 Error: `bad \u02CBtick\u02CB`\n"
                                                    "\U0001F4C2 Source: `src\u02CB`\n"
                                                    "\U0001F50D Details: `d\u02CB\u02CB`")));
    // The key keeps the name as it is.
    EXPECT_EQ(alerter.alert_history().count("ransomware:/share/`rm -rf`_*x*.locky"), 1u);
}

// --- Configuration and gates -------------------------------------------------------------------

TEST_F(TelegramAlerterTest, ConstructorLogsExactlyOneLine) {
    struct Case {
        Json overrides;
        int level;
        std::string line;
    };
    const std::vector<Case> cases = {
        {Json::object(), INFO, "✅ Telegram alerter initialized"},
        {{{"bot_token", ""}}, WARNING, "⚠️ Telegram alerter enabled but missing bot_token or chat_id"},
        {{{"chat_id", nullptr}}, WARNING, "⚠️ Telegram alerter enabled but missing bot_token or chat_id"},
        {{{"chat_id", 0}}, WARNING, "⚠️ Telegram alerter enabled but missing bot_token or chat_id"},
        {{{"enabled", false}}, INFO, "🔇 Telegram alerter disabled"},
        {{{"enabled", nullptr}}, INFO, "🔇 Telegram alerter disabled"},
        {{{"enabled", false}, {"bot_token", ""}}, INFO, "🔇 Telegram alerter disabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.overrides.dump());
        logs.clear();
        TelegramAlerter alerter(config(c.overrides));
        ASSERT_EQ(logs.records_of("TG").size(), 1u);
        EXPECT_TRUE(logs.contains("TG", c.level, c.line)) << logs.messages("TG")[0];
    }
    logs.clear();
    TelegramAlerter no_section(Json::object());
    EXPECT_THAT(logs.messages("TG"), ElementsAre("🔇 Telegram alerter disabled"));
    EXPECT_FALSE(no_section.enabled());
    EXPECT_FALSE(no_section.is_configured());
}

TEST_F(TelegramAlerterTest, NotConfiguredAlertIsLoggedAndNotSent) {
    TelegramAlerter disabled(config({{"enabled", false}}));
    logs.clear();
    disabled.send_error_alert("db down");
    EXPECT_TRUE(logs.contains("TG", WARNING, "⚠️ Alert not sent - enabled: False, bot_token: set, chat_id: set"));

    TelegramAlerter tokenless(config({{"bot_token", ""}}));
    logs.clear();
    tokenless.send_ransomware_alert(Map{{"file_path", "/a.locky"}});
    EXPECT_TRUE(logs.contains("TG", WARNING, "⚠️ Alert not sent - enabled: True, bot_token: missing, chat_id: set"));

    TelegramAlerter chatless(config({{"chat_id", ""}}));
    logs.clear();
    chatless.send_warning_alert("w");
    EXPECT_TRUE(logs.contains("TG", WARNING, "⚠️ Alert not sent - enabled: True, bot_token: set, chat_id: missing"));
    EXPECT_FALSE(chatless.test_connection());
    EXPECT_TRUE(logs.contains("TG", WARNING, "⚠️ Telegram not configured"));

    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(TelegramAlerterTest, KindOutsideAlertLevelsIsDroppedFirst) {
    // Disabled as well: the level gate comes before the configuration test.
    TelegramAlerter alerter(config({{"alert_levels", {"ransomware"}}, {"enabled", false}}));
    logs.clear();
    alerter.send_error_alert("e");
    alerter.send_warning_alert("w");
    alerter.send_info_alert("i");
    EXPECT_TRUE(logs.records_of("TG").empty()) << ::testing::PrintToString(logs.messages("TG"));

    TelegramAlerter errors_only(config({{"alert_levels", {"error"}}}));
    logs.clear();
    errors_only.send_ransomware_alert(Map{{"file_path", "/x.locky"}, {"detection_reason", "*.locky"}});
    EXPECT_THAT(logs.lines("TG"), ElementsAre("TG - INFO - 🔍 Attempting to send ransomware alert: *.locky",
                                              R"(TG - WARNING - ⚠️ Ransomware not in alert_levels: ["error"])"));
    errors_only.send_info_alert("info needs the warning level");
    EXPECT_EQ(server.request_count(), 0u);

    TelegramAlerter warnings(config({{"alert_levels", {"warning"}}}));
    warnings.send_info_alert("info rides on warning");
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(TelegramAlerterTest, SuccessfulSendLogsEachStep) {
    TelegramAlerter alerter(config());
    logs.clear();
    alerter.send_error_alert("disk full");
    EXPECT_THAT(logs.lines("TG"), ElementsAre("TG - INFO - 📨 Sending error alert - enabled: True, bot_token: set, chat_id: set",
                                              "TG - DEBUG - ✅ Rate limit check passed for: error:disk full...",
                                              "TG - INFO - 📤 Sending message to Telegram API",
                                              "TG - INFO - ✅ Telegram API response: 200",
                                              "TG - INFO - ✅ Sent error alert to Telegram"));
    EXPECT_EQ(hourly_count(alerter), 1);
}

// --- Repeat window and hourly cap --------------------------------------------------------------

TEST_F(TelegramAlerterTest, RepeatWindowPerKey) {
    TelegramAlerter alerter(config());
    const std::string head(50, 'm');
    alerter.send_error_alert(head + " first tail");
    clock->advance_seconds(4 * 60 + 59);
    logs.clear();
    alerter.send_error_alert(head + " other tail");  // same first 50 characters: same key
    EXPECT_EQ(server.request_count(), 1u);
    const std::string key_start = ("error:" + head).substr(0, 50);
    EXPECT_THAT(logs.lines("TG"),
                ElementsAre(HasSubstr("Sending error alert"),
                            "TG - DEBUG - 🔇 Rate limited: error alert sent recently (key: " + key_start + "...)"));

    alerter.send_warning_alert(head + " first tail");  // another kind, another key
    EXPECT_EQ(server.request_count(), 2u);
    alerter.send_info_alert(head);  // informational alerts share the warning keys
    EXPECT_EQ(server.request_count(), 2u);

    clock->advance_seconds(2);  // now 5:01 after the first send
    alerter.send_error_alert(head);
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_EQ(alerter.alert_history().at("error:" + head).size(), 1u);  // the old time was pruned
}

TEST_F(TelegramAlerterTest, KeyCountsCharactersNotBytes) {
    TelegramAlerter alerter(config({{"rate_limit_minutes", 10}}));
    const std::string e49 = [] {
        std::string s;
        for (int i = 0; i < 49; ++i) s += "\u00e9";
        return s;
    }();
    alerter.send_error_alert(e49 + "a");
    alerter.send_error_alert(e49 + "b");   // differs at character 50: another key
    alerter.send_error_alert(e49 + "bz");  // differs at character 51 only
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_EQ(alerter.alert_history().count("error:" + e49 + "b"), 1u);
    EXPECT_EQ(alerter.get_status().get("rate_limit_minutes"), qv::Value(10));
}

TEST_F(TelegramAlerterTest, RansomwareKeyedByFullFilePath) {
    TelegramAlerter alerter(config({{"max_alerts_per_hour", 3}}));
    const std::string dir = "/vol/share/" + std::string(60, 'd') + "/";
    alerter.send_ransomware_alert(Map{{"file_path", dir + "a.locky"}});
    alerter.send_ransomware_alert(Map{{"file_path", dir + "b.locky"}});  // differs after 50 characters
    alerter.send_ransomware_alert(Map{{"file_path", dir + "a.locky"}});  // repeat: refused
    EXPECT_EQ(server.request_count(), 2u);
    alerter.send_ransomware_alert(Map{{"file_path", dir + "c.locky"}});
    logs.clear();
    alerter.send_ransomware_alert(Map{{"file_path", dir + "d.locky"}});  // only the cap stops it
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_TRUE(logs.contains("TG", WARNING, "⚠️ Hourly alert limit reached (3)"));
    // Called directly without a path, the key falls back to "unknown".
    EXPECT_TRUE(alerter._check_rate_limit("ransomware", Map{}) == false);  // capped
    alerter._update_rate_limit_tracking("ransomware", Map{});
    EXPECT_EQ(alerter.alert_history().count("ransomware:unknown"), 1u);
}

TEST_F(TelegramAlerterTest, HourlyCapWindowStartsAtConstruction) {
    TelegramAlerter alerter(config({{"rate_limit_minutes", 0}}));
    for (int i = 0; i < 20; ++i) {
        alerter.send_error_alert("alert " + std::to_string(i));
        clock->advance_seconds(60);
    }
    EXPECT_EQ(server.request_count(), 20u);
    EXPECT_EQ(hourly_count(alerter), 20);
    logs.clear();
    alerter.send_warning_alert("twenty-first");
    EXPECT_EQ(server.request_count(), 20u);
    EXPECT_TRUE(logs.contains("TG", WARNING, "⚠️ Hourly alert limit reached (20)"));

    EXPECT_TRUE(alerter.test_connection());  // beyond the cap, and not counted
    EXPECT_EQ(server.request_count(), 21u);
    EXPECT_EQ(hourly_count(alerter), 20);

    clock->set(qv::Instant{kStartMicros + 3600LL * 1'000'000});  // exactly one hour: same window
    alerter.send_warning_alert("still capped");
    EXPECT_EQ(server.request_count(), 21u);
    clock->advance_seconds(1);
    alerter.send_warning_alert("new window");
    EXPECT_EQ(server.request_count(), 22u);
    EXPECT_EQ(hourly_count(alerter), 1);
}

// --- Failures ----------------------------------------------------------------------------------

TEST_F(TelegramAlerterTest, RefusedSendIsNotRecordedAndRetriedAtOnce) {
    const std::string refusal = R"({"ok":false,"error_code":400,"description":"Bad Request: can't parse entities"})";
    server.set_handler(kSendPath, qv::test::answer_sequence({FakeResponse::json(refusal, 400),
                                                             FakeResponse::json(R"({"ok": true})")}));
    TelegramAlerter alerter(config({{"max_alerts_per_hour", 1}}));
    logs.clear();
    alerter.send_error_alert("same");
    EXPECT_THAT(logs.lines("TG"), ElementsAre(HasSubstr("Sending error alert"), HasSubstr("Rate limit check passed"),
                                              HasSubstr("Sending message"),
                                              "TG - ERROR - ❌ Telegram API error: 400 - " + refusal,
                                              "TG - ERROR - ❌ Failed to send error alert to Telegram"));
    EXPECT_EQ(hourly_count(alerter), 0);
    EXPECT_TRUE(alerter.alert_history().empty());

    alerter.send_error_alert("same");  // tried at once; the failure took none of the cap of 1
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_EQ(hourly_count(alerter), 1);
    EXPECT_TRUE(logs.contains("TG", INFO, "✅ Sent error alert to Telegram"));
}

TEST_F(TelegramAlerterTest, TemplateErrorsAreLoggedNotThrown) {
    TelegramAlerter alerter(config());
    logs.clear();
    alerter._send_alert("bogus", Map{{"message", "m"}});
    alerter._send_alert("error", Map{{"message", "no other fields"}});
    auto errors = logs.records_of("TG");
    EXPECT_TRUE(logs.any_contains("❌ Error sending bogus alert: "));
    EXPECT_TRUE(logs.any_contains("❌ Error sending error alert: "));
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_TRUE(alerter.alert_history().empty());
}

TEST_F(TelegramAlerterTest, TokenNeverInLogsErrorsOrStatus) {
    // A server that echoes the request path back, as some proxies and error pages do.
    server.set_handler(kSendPath, [](const qv::test::RecordedRequest& r) {
        return FakeResponse::text("Not Found: " + r.path, 404);
    });
    int closed_port;
    {
        FakeHttpServer gone;
        closed_port = gone.port();
    }
    {
        TelegramAlerter echoing(config());
        echoing.send_error_alert("echo");
        EXPECT_FALSE(echoing.test_connection());
        EXPECT_TRUE(logs.contains("TG", ERROR, "❌ Telegram test message failed"));

        TelegramAlerter unreachable(config({{"api_base_url", "http://127.0.0.1:" + std::to_string(closed_port)}}));
        unreachable.send_ransomware_alert(Map{{"file_path", "/f.locky"}, {"detection_reason", "*.locky"}});
        EXPECT_FALSE(unreachable.test_connection());

        TelegramAlerter malformed(config({{"api_base_url", "http://[::1"}}));
        malformed.send_warning_alert("bad address");

        for (const TelegramAlerter* a : {&echoing, &unreachable, &malformed})
            EXPECT_THAT(qv::to_display_string(qv::Value(a->get_status())), Not(HasSubstr("s3cret")));
    }
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_TRUE(logs.any_contains("❌ Network error sending to Telegram: "));
    EXPECT_TRUE(logs.any_contains("❌ Telegram API error: 404 - Not Found: /bot***/sendMessage"));
    EXPECT_TRUE(logs.contains("TG", ERROR, "❌ Failed to send ransomware alert to Telegram"));
    ASSERT_GT(logs.size(), 10u);
    for (const auto& r : logs.records()) {
        EXPECT_THAT(r.message, Not(HasSubstr("s3cret"))) << r.message;
        EXPECT_THAT(r.message, Not(HasSubstr(kToken)));
        if (r.details) {
            EXPECT_THAT(*r.details, Not(HasSubstr("s3cret")));
        }
    }
}

TEST_F(TelegramAlerterTest, SilentApiTimesOutAfterTenSeconds) {
    server.set_response(kSendPath, FakeResponse::never_answers());
    TelegramAlerter alerter(config());
    const auto start = std::chrono::steady_clock::now();
    alerter.send_error_alert("slow");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(9));
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_TRUE(logs.any_contains("❌ Network error sending to Telegram: Timeout was reached"));
    EXPECT_TRUE(logs.contains("TG", ERROR, "❌ Failed to send error alert to Telegram"));
    EXPECT_EQ(hourly_count(alerter), 0);
    for (const auto& r : logs.records()) EXPECT_THAT(r.message, Not(HasSubstr("s3cret")));
}

// --- Status and concurrency --------------------------------------------------------------------

TEST_F(TelegramAlerterTest, StatusReportsConfigurationWithoutTheToken) {
    TelegramAlerter alerter(config({{"alert_levels", {"error", "ransomware"}}, {"max_alerts_per_hour", 7},
                                    {"rate_limit_minutes", 0.5}}));
    alerter.send_error_alert("one");
    EXPECT_EQ(alerter.get_status(), (Map{{"enabled", true},
                                         {"bot_configured", true},
                                         {"chat_configured", true},
                                         {"alert_levels", qv::List{"error", "ransomware"}},
                                         {"hourly_count", 1},
                                         {"rate_limit_minutes", 0.5},
                                         {"max_alerts_per_hour", 7}}));
    TelegramAlerter defaults(Json{{"telegram", {{"bot_token", kToken}}}});
    EXPECT_EQ(defaults.get_status(), (Map{{"enabled", false},
                                          {"bot_configured", true},
                                          {"chat_configured", false},
                                          {"alert_levels", qv::List{"error", "warning", "ransomware"}},
                                          {"hourly_count", 0},
                                          {"rate_limit_minutes", 5},
                                          {"max_alerts_per_hour", 20}}));
}

TEST_F(TelegramAlerterTest, ConcurrentAlertsWithOneKeySendOnce) {
    FakeResponse slow = FakeResponse::json(R"({"ok": true})");
    slow.delay = std::chrono::milliseconds(300);
    server.set_response(kSendPath, slow);
    TelegramAlerter alerter(config());
    std::vector<std::future<void>> senders;
    for (int i = 0; i < 4; ++i)
        senders.push_back(std::async(std::launch::async, [&] { alerter.send_error_alert("same from every thread"); }));
    for (auto& f : senders) f.get();
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(hourly_count(alerter), 1);
}

}  // namespace

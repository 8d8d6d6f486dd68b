/*
 * Runs a TelegramAlerter against a fake Bot API on the local machine and checks what arrives
 * there, what is logged and what the alerter reports of itself. A send call passes the gates
 * (alert levels, configuration, hourly cap, repeat window) on the caller's thread and queues the
 * alert; a delivery thread posts it, retries it or drops it. Tests therefore wait for that thread
 * before they look at requests or counts. Repeat windows, the hourly cap and the times in messages
 * follow a manual clock, while retries, timeouts and the stop run in real time.
 */
#include "quorvelmar/telegram_alerter.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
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

// Contains a recognisable fragment that the redaction tests search for, so that even a partly
// printed token is noticed.
const std::string kToken = "123456789:AAH-s3cretT0ken_xyz";
// Built from the token above. Both are set up at run time in the order they are written, so this
// one has to come second.
const std::string kSendPath = "/bot" + kToken + "/sendMessage";

// 2024-03-05 12:07:09 UTC, shown in the local zone UTC+2 set up below.
constexpr std::int64_t kStartMicros = 1709640429LL * 1'000'000;
const std::string kStartLocal = "2024-03-05 14:07:09";

// The alerters are locals of the test bodies, so they are destroyed, and their delivery threads
// ended, before the server, the clock and the log capture declared here go away.
class TelegramAlerterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("TZ", "QVT-02", 1);  // two hours east of UTC: alert times must be local
        // Makes the C library take over the new TZ value at once; localtime_r is not required to
        // look at it again by itself.
        tzset();
    }

    // Every test starts with an API that accepts everything. A test that needs refusals or delays
    // replaces this answer for the same path.
    void SetUp() override { server.set_response(kSendPath, FakeResponse::json(R"({"ok": true})")); }

    // The `alerting` section: configured against the fake Bot API, with `overrides` merged in.
    Json config(const Json& overrides = Json::object()) const {
        // Complete settings by default, with the API address pointing at the fake server, so a
        // test names just what it changes.
        Json tg = {{"bot_token", kToken}, {"chat_id", 4242}, {"enabled", true}, {"api_base_url", server.url()}};
        for (auto it = overrides.begin(); it != overrides.end(); ++it) {
            // A null override removes the key, so {"chat_id", nullptr} stands for a section
            // without chat_id and not for one that holds null.
            if (it.value().is_null())
                tg.erase(it.key());
            else
                tg[it.key()] = it.value();
        }
        return Json{{"telegram", tg}};
    }

    // Contains every request that arrived, whatever the answer was: an alert that was refused or
    // tried again appears once per attempt.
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
    // Reads the count from the public status. Alerts count from the moment they are queued, and
    // the count sinks again when one is dropped.
    std::int64_t hourly_count(const TelegramAlerter& a) const { return a.get_status().get("hourly_count").as_int(); }
    // Shortens just the first retry wait, from which the later ones double; the other timings keep
    // their defaults.
    static TelegramAlerter::Delivery fast_delivery() {
        TelegramAlerter::Delivery d;
        d.first_retry = std::chrono::milliseconds(10);
        return d;
    }
    // Polls every 20 ms against the steady clock, since the manual clock stands still unless a
    // test moves it. The condition is tested before the deadline, so one that already holds
    // succeeds even with no time left.
    static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // Delivery runs on the alerter's own thread: wait until it has done what is queued.
    static void settle(const TelegramAlerter& a) { ASSERT_TRUE(a.wait_until_idle(std::chrono::seconds(20))); }

    FakeHttpServer server;
    // Starts at 14:07:09 local time and moves only when a test moves it, which is why expected
    // messages can contain exact times.
    std::shared_ptr<qv::ManualClock> clock = std::make_shared<qv::ManualClock>(qv::Instant{kStartMicros});
    qv::ScopedClock scoped_clock{clock};
    // Captures from the start of the test. Tests that compare whole lists of lines call clear()
    // once the alerter is built, to leave out its start-up line.
    LogCapture logs;
};

// --- Texts -------------------------------------------------------------------------------------

TEST_F(TelegramAlerterTest, ErrorWarningAndInfoTemplatesToTheCharacter) {
    // Three alerts with different keys, so none falls into another's repeat window.
    TelegramAlerter alerter(config());
    alerter.send_error_alert("Disk *full*", "collector", "/vol/_data_");
    alerter.send_warning_alert("Audit path missing", "PS");
    alerter.send_info_alert("Cache reloaded");
    settle(alerter);

    // Characters that are special in Markdown, such as * and _, stay as they are, because the
    // values stand between backticks. An informational alert uses the warning template, the source
    // defaults to QuorVelmar, and missing details leave an empty pair of backticks.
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
    // 14:07:09 plus 61 seconds gives the 14:08:10 expected in the second message.
    clock->advance_seconds(61);
    // Fields that are left out become "Unknown" in the message; the reason appears on the line
    // labelled Extension.
    alerter.send_ransomware_alert(Map{{"detection_reason", "*.crypt"}});
    settle(alerter);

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
    auto history = alerter.TEST_alert_history();
    // The key is made from the prepared data, in which a missing path is already "Unknown" with a
    // capital. alert_key on an empty map gives "ransomware:unknown" instead.
    EXPECT_EQ(history.count("ransomware:/vol/share/doc.locky"), 1u);
    EXPECT_EQ(history.count("ransomware:Unknown"), 1u);

    EXPECT_TRUE(logs.contains("TG", INFO, "🔍 Attempting to send ransomware alert: *.crypt"));
    EXPECT_TRUE(logs.contains("TG", INFO,
                              R"(📊 Alert data prepared: {"timestamp": "2024-03-05 14:08:10", "threat_type": "Unknown", )"
                              R"("file_path": "Unknown", "user": "Unknown", "host": "Unknown", "reason": "*.crypt"})"));
}

TEST_F(TelegramAlerterTest, TestMessageToTheCharacterBypassingEveryGate) {
    // With no levels and a cap of 0, an ordinary alert could not pass; the test message is sent
    // all the same.
    TelegramAlerter alerter(config({{"alert_levels", Json::array()}, {"max_alerts_per_hour", 0}}));
    // Returns the outcome of the request itself, so there is no need to wait for the delivery
    // thread before looking at the server.
    EXPECT_TRUE(alerter.test_connection());
    EXPECT_TRUE(alerter.test_connection());  // no repeat window either
    EXPECT_THAT(sent_texts(), ElementsAre("\U0001F9EA *QUORVELMAR NOTIFICATION*\n"
                                          "\n"
                                          "\U0001F550 Time: `2024-03-05 14:07:09`\n"
                                          "\u2705 Telegram alerting is working!",
                                          ::testing::_));
    // Test messages use up nothing of the hourly cap.
    EXPECT_EQ(hourly_count(alerter), 0);
    EXPECT_TRUE(logs.contains("TG", INFO, "✅ Telegram test message sent successfully"));
}

TEST_F(TelegramAlerterTest, RequestBodyAndChatIdAsConfigured) {
    struct Case {
        Json chat_id;
        bool configured;
    };
    // Numbers, a negative id that does not fit in 32 bits, ids written as text and a channel name
    // are accepted. 0 and the empty text count as not configured.
    for (const Case& c : {Case{4242, true}, Case{-1001234567890LL, true}, Case{"-100777", true}, Case{"@qv_alerts", true},
                          Case{0, false}, Case{"", false}}) {
        SCOPED_TRACE(c.chat_id.dump());
        server.clear_requests();
        // A new alerter per case starts with an empty history, so the same text "x" is not taken
        // for a repeat.
        TelegramAlerter alerter(config({{"chat_id", c.chat_id}}));
        EXPECT_EQ(alerter.is_configured(), c.configured);
        EXPECT_EQ(alerter.get_status().get("chat_configured"), qv::Value(c.configured));
        alerter.send_error_alert("x");
        settle(alerter);
        auto bodies = sent_bodies();
        if (!c.configured) {
            EXPECT_TRUE(bodies.empty());
            // Nothing was sent, so there is no body to look at.
            continue;
        }
        ASSERT_EQ(bodies.size(), 1u);
        const Json& b = bodies[0];
        // An id written as text must stay text: "-100777" may not turn into a number on its way
        // out.
        EXPECT_EQ(b.at("chat_id"), c.chat_id);  // same JSON type and value
        EXPECT_EQ(b.at("chat_id").is_number(), c.chat_id.is_number());
        EXPECT_EQ(b.at("parse_mode"), "Markdown");
        EXPECT_EQ(b.at("disable_web_page_preview"), true);
        // The fields are chat_id, text, parse_mode and disable_web_page_preview; a further one
        // would fail here.
        EXPECT_EQ(b.size(), 4u);
        EXPECT_EQ(server.requests_to(kSendPath)[0].method, "POST");
        EXPECT_EQ(server.requests_to(kSendPath)[0].header("Content-Type"), "application/json");
    }
}

// A backtick in a value would end the code span early and let the rest be read as Markdown. It
// becomes U+02CB, which looks much the same and has no meaning there.
TEST_F(TelegramAlerterTest, BacktickInAValueIsReplacedByALookAlike) {
    TelegramAlerter alerter(config());
    alerter.send_ransomware_alert(Map{{"file_path", "/share/`rm -rf`_*x*.locky"}, {"detection_reason", "*.locky"}});
    alerter.send_error_alert("bad `tick`", "src`", "d``");
    settle(alerter);
    EXPECT_THAT(sent_texts(), ElementsAre(HasSubstr("\U0001F4C1 File: `/share/\u02CBrm -rf\u02CB_*x*.locky`\n"),
                                          HasSubstr("\U0001F4A5 Error: `bad \u02CBtick\u02CB`\n"
                                                    "\U0001F4C2 Source: `src\u02CB`\n"
                                                    "\U0001F50D Details: `d\u02CB\u02CB`")));
    // The key keeps the name as it is.
    EXPECT_EQ(alerter.TEST_alert_history().count("ransomware:/share/`rm -rf`_*x*.locky"), 1u);
}

// Telegram's limit counts UTF-16 code units.
std::size_t utf16_units(const std::string& text) {
    // Counts by the first byte of each UTF-8 sequence: continuation bytes (10xxxxxx) add 0, the
    // lead byte of a four-byte sequence (11110xxx) adds 2, and other bytes add 1. So the microbe
    // emoji, F0 9F A6 A0, gives 2, and the ellipsis, three bytes long, gives 1.
    std::size_t units = 0;
    for (unsigned char c : text) units += (c & 0xC0) != 0x80 ? ((c & 0xF8) == 0xF0 ? 2 : 1) : 0;
    return units;
}

TEST_F(TelegramAlerterTest, LongValuesAreCutInTheMiddleToTheApiLimit) {
    // A window of 0 minutes switches the repeat check off.
    TelegramAlerter alerter(config({{"rate_limit_minutes", 0}}));
    // The path and the user below are both too long, about 6000 and 3000 characters, so shortening
    // one field alone would not do.
    const std::string dir = "/vol/share/" + std::string(6000, 'd');
    // 3000 emoji make 6000 UTF-16 units but 12000 bytes, so a limit counted in bytes or in code
    // points would give a different cut.
    const std::string germs = [] {
        std::string g;
        for (int i = 0; i < 3000; ++i) g += "\U0001F9A0";  // two units each
        return g;
    }();
    alerter.send_ransomware_alert(Map{{"threat_type", "Ransomware"},
                                      {"file_path", dir + "/report.docx.locky"},
                                      {"user", "CORP\\" + std::string(3000, 'u')},
                                      {"host", "filer-1 (10.0.0.5)"},
                                      {"detection_reason", "*.locky"}});
    alerter.send_error_alert(germs, "collector", std::string(5000, 'x'));
    // Leaves less than 200 units for the rest of the template, so the whole message stays just
    // below 4096.
    const std::string fits(3900, 'f');
    alerter.send_warning_alert(fits);
    settle(alerter);
    const auto texts = sent_texts();
    ASSERT_EQ(texts.size(), 3u);
    for (const auto& t : texts) EXPECT_LE(utf16_units(t), 4096u);

    const std::string& r = texts[0];
    // A cut that takes far more than it has to would fall below this bound.
    EXPECT_GE(utf16_units(r), 4090u) << "cut no more than needed";
    const auto file_at = r.find("\U0001F4C1 File: `/vol/share/ddd");
    ASSERT_NE(file_at, std::string::npos) << r;
    // The file line alone, from its emoji up to the line break, so that the ellipsis found next
    // belongs to the path and not to the user.
    const auto file_line = r.substr(file_at, r.find('\n', file_at) - file_at);
    EXPECT_NE(file_line.find("d\u2026d"), std::string::npos);
    // The cut is made in the middle, because the end of a path says which file was hit.
    EXPECT_TRUE(file_line.ends_with("d/report.docx.locky`")) << "the file name stays";
    EXPECT_NE(r.find("\U0001F464 User: `CORP\\uuu"), std::string::npos);
    for (const char* whole : {"\U0001F9A0 Threat: `Ransomware`\n", "Host: `filer-1 (10.0.0.5)`\n", "Extension: `*.locky`"})
        EXPECT_NE(r.find(whole), std::string::npos) << whole;
    // The key keeps the whole path.
    EXPECT_EQ(alerter.TEST_alert_history().count("ransomware:" + dir + "/report.docx.locky"), 1u);

    // Whole emoji stand on both sides of the ellipsis. A cut inside one would leave invalid UTF-8
    // in the JSON body.
    EXPECT_NE(texts[1].find("\U0001F9A0\u2026\U0001F9A0"), std::string::npos) << "cut between code points";
    EXPECT_NE(texts[1].find("Source: `collector`"), std::string::npos);
    EXPECT_NE(texts[2].find("Warning: `" + fits + "`"), std::string::npos) << "a text within the limit stays whole";
}

TEST_F(TelegramAlerterTest, ControlCharactersInOutsideTextAreEscaped) {
    // A refusal with a line break and a forged log line in it, made long enough to go past the
    // bound on a logged line.
    const std::string body = "{\"ok\":false}\n2026-01-01 00:00:00,000 - TG - CRITICAL - FORGED\r\n" + std::string(10000, 'b');
    // Chooses the answer by the content of the request: the error alert is refused and the
    // ransomware alert accepted, in whatever order they come.
    server.set_handler(kSendPath, [body](const qv::test::RecordedRequest& r) {
        return r.body.find("first") != std::string::npos ? FakeResponse::json(body, 400)
                                                           : FakeResponse::json(R"({"ok": true})");
    });
    TelegramAlerter alerter(config());
    logs.clear();
    alerter.send_error_alert("first\nline", "src\x01", "tab\there\x7f");
    alerter.send_ransomware_alert(Map{{"file_path", "/a/b\n2026-01-01 - FORGED.locky"}, {"detection_reason", "*.locky\r"}});
    settle(alerter);
    const auto texts = sent_texts();
    // The refused alert is counted too, since the server records a request before it answers.
    ASSERT_EQ(texts.size(), 2u);
    // A line break becomes \n, and other control characters become \x and two hex digits: the tab
    // is \x09 and the delete character \x7f.
    EXPECT_NE(texts[0].find("Error: `first\\nline`\n\U0001F4C2 Source: `src\\x01`\n\U0001F50D Details: `tab\\x09here\\x7f`"),
              std::string::npos)
        << texts[0];
    EXPECT_NE(texts[1].find("File: `/a/b\\n2026-01-01 - FORGED.locky`\n"), std::string::npos) << texts[1];
    EXPECT_TRUE(logs.contains("TG", INFO, "🔍 Attempting to send ransomware alert: *.locky\\r"));
    // The refusal's body: on one line, escaped, within the log's bound.
    const std::string prefix = "❌ Telegram API error: 400 - ";
    // A raw string, so \r and \n here are a backslash and a letter, as they must appear in the
    // log.
    const std::string escaped = R"({"ok":false}\n2026-01-01 00:00:00,000 - TG - CRITICAL - FORGED\r\n)";
    std::vector<std::string> refusals;
    for (const auto& m : logs.messages("TG"))
        if (m.starts_with(prefix)) refusals.push_back(m.substr(prefix.size()));
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_TRUE(refusals[0].starts_with(escaped + "bbb")) << refusals[0].substr(0, 200);
    // The bound applies to the whole line, prefix included, and not to the server's text alone.
    EXPECT_LE(prefix.size() + refusals[0].size(), 4096u);
    // Holds for every captured line of this logger, so outside text cannot start a new line by way
    // of another message either.
    for (const auto& m : logs.messages("TG")) {
        EXPECT_EQ(m.find('\n'), std::string::npos) << m;
        EXPECT_EQ(m.find('\r'), std::string::npos) << m;
    }
}

TEST_F(TelegramAlerterTest, TokenRedactedPlainAndPercentEncoded) {
    // A server that shows the request path back in several encodings.
    auto encode = [](const std::string& text, bool every, bool lower) {
        // With "every" set, each byte is written as % and two hex digits. Otherwise letters,
        // digits and - _ / . stay, so in the token just the colon changes, to %3A or %3a.
        std::string out;
        for (unsigned char c : text) {
            if (!every && (std::isalnum(c) || c == '-' || c == '_' || c == '/' || c == '.'))
                out += static_cast<char>(c);
            else
                out += lower ? fmt::format("%{:02x}", c) : fmt::format("%{:02X}", c);
        }
        return out;
    };
    // Refers to the local encode by reference. The requests come from the alerter declared below
    // it, which is destroyed first.
    server.set_handler(kSendPath, [&](const qv::test::RecordedRequest&) {
        return FakeResponse::text("plain " + kSendPath + " upper " + encode(kSendPath, false, false) + " lower " +
                                      encode(kSendPath, false, true) + " every " + encode(kSendPath, true, false) +
                                      " part 123456789:AAH",
                                  404);
    });
    TelegramAlerter alerter(config());
    alerter.send_error_alert("echo");
    settle(alerter);
    // Just the token is replaced. The encoded text around it stays, and so does a mere fragment of
    // the token at the end of the answer.
    const std::string every_prefix = encode("/bot", true, false), every_suffix = encode("/sendMessage", true, false);
    EXPECT_TRUE(logs.contains("TG", ERROR,
                              "❌ Telegram API error: 404 - plain /bot***/sendMessage upper /bot***/sendMessage lower "
                              "/bot***/sendMessage every " + every_prefix + "***" + every_suffix + " part 123456789:AAH"))
        << ::testing::PrintToString(logs.messages("TG"));
}

// --- Configuration and gates -------------------------------------------------------------------

TEST_F(TelegramAlerterTest, ConstructorLogsExactlyOneLine) {
    struct Case {
        Json overrides;
        int level;
        std::string line;
    };
    // Being disabled wins over missing settings: without a token and disabled, the line is the one
    // for disabled. A removed "enabled" key counts as false.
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
        // Exactly one line per construction; the ASSERT also protects the indexing in the failure
        // text below.
        ASSERT_EQ(logs.records_of("TG").size(), 1u);
        EXPECT_TRUE(logs.contains("TG", c.level, c.line)) << logs.messages("TG")[0];
    }
    logs.clear();
    // A configuration without any telegram section is valid and gives a disabled alerter.
    TelegramAlerter no_section(Json::object());
    EXPECT_THAT(logs.messages("TG"), ElementsAre("🔇 Telegram alerter disabled"));
    EXPECT_FALSE(no_section.enabled());
    EXPECT_FALSE(no_section.is_configured());
}

TEST_F(TelegramAlerterTest, NotConfiguredAlertIsLoggedAndNotSent) {
    // Three alerters with one thing missing each, so the line must name the right one. It says
    // "set" or "missing" and never shows the value.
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

    // None of the four attempts, the test message included, reached the network.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(TelegramAlerterTest, KindOutsideAlertLevelsIsDroppedFirst) {
    // Disabled as well: the level gate comes before the configuration test.
    TelegramAlerter alerter(config({{"alert_levels", {"ransomware"}}, {"enabled", false}}));
    logs.clear();
    // No line at all is expected for these kinds, not even the one about the missing
    // configuration, which shows that the levels are tested first.
    alerter.send_error_alert("e");
    alerter.send_warning_alert("w");
    alerter.send_info_alert("i");
    EXPECT_TRUE(logs.records_of("TG").empty()) << ::testing::PrintToString(logs.messages("TG"));

    TelegramAlerter errors_only(config({{"alert_levels", {"error"}}}));
    logs.clear();
    errors_only.send_ransomware_alert(Map{{"file_path", "/x.locky"}, {"detection_reason", "*.locky"}});
    // Unlike the other kinds, a ransomware alert left out by the levels is logged, with a warning
    // that lists the levels in force.
    EXPECT_THAT(logs.lines("TG"), ElementsAre("TG - INFO - 🔍 Attempting to send ransomware alert: *.locky",
                                              R"(TG - WARNING - ⚠️ Ransomware not in alert_levels: ["error"])"));
    errors_only.send_info_alert("info needs the warning level");
    EXPECT_EQ(server.request_count(), 0u);

    TelegramAlerter warnings(config({{"alert_levels", {"warning"}}}));
    // Informational alerts have no level of their own: they pass when "warning" is allowed, and
    // "error" alone is not enough.
    warnings.send_info_alert("info rides on warning");
    settle(warnings);
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(TelegramAlerterTest, SuccessfulSendLogsEachStep) {
    TelegramAlerter alerter(config());
    logs.clear();
    alerter.send_error_alert("disk full");
    settle(alerter);
    // The first two lines come from the call itself, the other three from the delivery. The dots
    // after the key are added even when the key is short enough to be shown whole.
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
    // As long as the part of a message that goes into its key, so whatever follows it makes no
    // difference.
    const std::string head(50, 'm');
    alerter.send_error_alert(head + " first tail");
    settle(alerter);
    // 4:59 after the first send, one second before the window of five minutes ends.
    clock->advance_seconds(4 * 60 + 59);
    logs.clear();
    alerter.send_error_alert(head + " other tail");  // same first 50 characters: same key
    // Needs no waiting: a refused repeat is turned away inside the call and never queued.
    EXPECT_EQ(server.request_count(), 1u);
    // The log shows the first 50 characters of the whole key, which is "error:" and 44 of the 50
    // letters.
    const std::string key_start = ("error:" + head).substr(0, 50);
    EXPECT_THAT(logs.lines("TG"),
                ElementsAre(HasSubstr("Sending error alert"),
                            "TG - DEBUG - 🔇 Rate limited: error alert sent recently (key: " + key_start + "...)"));

    alerter.send_warning_alert(head + " first tail");  // another kind, another key
    settle(alerter);
    EXPECT_EQ(server.request_count(), 2u);
    alerter.send_info_alert(head);  // informational alerts share the warning keys
    EXPECT_EQ(server.request_count(), 2u);

    // 4:59 plus 2 seconds is 5:01, so the window is over.
    clock->advance_seconds(2);  // now 5:01 after the first send
    alerter.send_error_alert(head);
    settle(alerter);
    EXPECT_EQ(server.request_count(), 3u);
    // One time and not two, since checking the key removes times that have left the window.
    EXPECT_EQ(alerter.TEST_alert_history().at("error:" + head).size(), 1u);  // the old time was pruned
}

TEST_F(TelegramAlerterTest, KeyCountsCharactersNotBytes) {
    TelegramAlerter alerter(config({{"rate_limit_minutes", 10}}));
    // 49 characters but 98 bytes. A key cut at 50 bytes would be the same for all three alerts and
    // let just one through; cut at 50 characters, the last letters tell "a" from "b".
    const std::string e49 = [] {
        std::string s;
        for (int i = 0; i < 49; ++i) s += "\u00e9";
        return s;
    }();
    alerter.send_error_alert(e49 + "a");
    alerter.send_error_alert(e49 + "b");   // differs at character 50: another key
    alerter.send_error_alert(e49 + "bz");  // differs at character 51 only
    settle(alerter);
    EXPECT_EQ(server.request_count(), 2u);
    // The text ending in "bz" was shortened to this same key, which is why it was refused.
    EXPECT_EQ(alerter.TEST_alert_history().count("error:" + e49 + "b"), 1u);
    EXPECT_EQ(alerter.get_status().get("rate_limit_minutes"), qv::Value(10));
}

TEST_F(TelegramAlerterTest, RansomwareKeyedByFullFilePath) {
    TelegramAlerter alerter(config({{"max_alerts_per_hour", 3}}));
    // 72 characters long, so the file names lie beyond the 50 characters that would count in
    // another kind of alert.
    const std::string dir = "/vol/share/" + std::string(60, 'd') + "/";
    alerter.send_ransomware_alert(Map{{"file_path", dir + "a.locky"}});
    alerter.send_ransomware_alert(Map{{"file_path", dir + "b.locky"}});  // differs after 50 characters
    alerter.send_ransomware_alert(Map{{"file_path", dir + "a.locky"}});  // repeat: refused
    settle(alerter);
    // Two of the three went out: the refused repeat also uses nothing of the cap of 3.
    EXPECT_EQ(server.request_count(), 2u);
    alerter.send_ransomware_alert(Map{{"file_path", dir + "c.locky"}});
    logs.clear();
    // A path not seen before, so the repeat window does not apply; a.locky, b.locky and c.locky
    // have used up the three.
    alerter.send_ransomware_alert(Map{{"file_path", dir + "d.locky"}});  // only the cap stops it
    settle(alerter);
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_TRUE(logs.contains("TG", WARNING, "⚠️ Hourly alert limit reached (3)"));
    // Without a path, the key falls back to "unknown".
    EXPECT_EQ(TelegramAlerter::alert_key("ransomware", Map{}), "ransomware:unknown");
    EXPECT_EQ(TelegramAlerter::alert_key("error", Map{}), "error:");
}

TEST_F(TelegramAlerterTest, HourlyCapWindowStartsAtConstruction) {
    // No repeat window, so the cap alone decides in this test.
    TelegramAlerter alerter(config({{"rate_limit_minutes", 0}}));
    // Twenty alerts a minute apart leave the clock 20 minutes after the start, well inside the
    // first hour.
    for (int i = 0; i < 20; ++i) {
        alerter.send_error_alert("alert " + std::to_string(i));
        clock->advance_seconds(60);
    }
    settle(alerter);
    EXPECT_EQ(server.request_count(), 20u);
    EXPECT_EQ(hourly_count(alerter), 20);
    logs.clear();
    alerter.send_warning_alert("twenty-first");
    EXPECT_EQ(server.request_count(), 20u);
    EXPECT_TRUE(logs.contains("TG", WARNING, "⚠️ Hourly alert limit reached (20)"));

    // Sent although the cap is reached, and the count stays at 20.
    EXPECT_TRUE(alerter.test_connection());  // beyond the cap, and not counted
    EXPECT_EQ(server.request_count(), 21u);
    EXPECT_EQ(hourly_count(alerter), 20);

    // The window ends after more than an hour, not at exactly one hour, so this alert is still
    // refused.
    clock->set(qv::Instant{kStartMicros + 3600LL * 1'000'000});  // exactly one hour: same window
    alerter.send_warning_alert("still capped");
    EXPECT_EQ(server.request_count(), 21u);
    clock->advance_seconds(1);
    alerter.send_warning_alert("new window");
    settle(alerter);
    EXPECT_EQ(server.request_count(), 22u);
    // The new window starts with an empty count; the twenty of the old one are forgotten.
    EXPECT_EQ(hourly_count(alerter), 1);
}

// --- Failures ----------------------------------------------------------------------------------

TEST_F(TelegramAlerterTest, RefusedSendIsNotRecordedAndRetriedAtOnce) {
    const std::string refusal = R"({"ok":false,"error_code":400,"description":"Bad Request: can't parse entities"})";
    // The answers are given in this order: the first attempt is refused with 400, the next one
    // accepted.
    server.set_handler(kSendPath, qv::test::answer_sequence({FakeResponse::json(refusal, 400),
                                                             FakeResponse::json(R"({"ok": true})")}));
    // With a cap of 1, the second call below can pass only if the dropped alert gave its place
    // back.
    TelegramAlerter alerter(config({{"max_alerts_per_hour", 1}}));
    logs.clear();
    alerter.send_error_alert("same");
    settle(alerter);
    EXPECT_THAT(logs.lines("TG"), ElementsAre(HasSubstr("Sending error alert"), HasSubstr("Rate limit check passed"),
                                              HasSubstr("Sending message"),
                                              "TG - ERROR - ❌ Telegram API error: 400 - " + refusal,
                                              "TG - ERROR - ❌ Failed to send error alert to Telegram"));
    EXPECT_EQ(hourly_count(alerter), 0);
    // Not even an empty entry is left for the key, so the same alert is free to go again.
    EXPECT_TRUE(alerter.TEST_alert_history().empty());

    EXPECT_TRUE(alerter.send_error_alert("same"));  // queued at once: the dropped alert gave back the cap of 1
    settle(alerter);
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_EQ(hourly_count(alerter), 1);
    EXPECT_TRUE(logs.contains("TG", INFO, "✅ Sent error alert to Telegram"));
}

TEST_F(TelegramAlerterTest, TemplateErrorsAreLoggedNotThrown) {
    TelegramAlerter alerter(config());
    logs.clear();
    // A kind without a template. The failure is logged and returned as false, because raising an
    // alert must not bring down the caller.
    EXPECT_FALSE(alerter.TEST_send_alert("bogus", Map{{"message", "m"}}));
    // A known kind whose template needs fields that the data lacks takes the same way out. As with
    // the unknown kind, nothing is counted or recorded.
    EXPECT_FALSE(alerter.TEST_send_alert("error", Map{{"message", "no other fields"}}));
    auto errors = logs.records_of("TG");
    EXPECT_TRUE(logs.any_contains("❌ Error sending bogus alert: "));
    EXPECT_TRUE(logs.any_contains("❌ Error sending error alert: "));
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_TRUE(alerter.TEST_alert_history().empty());
}

TEST_F(TelegramAlerterTest, TokenNeverInLogsErrorsOrStatus) {
    // A server that echoes the request path back, as some proxies and error pages do.
    server.set_handler(kSendPath, [](const qv::test::RecordedRequest& r) {
        return FakeResponse::text("Not Found: " + r.path, 404);
    });
    int closed_port;
    {
        // Borrows a free port and closes it again at the end of the block, so connecting to it is
        // refused.
        FakeHttpServer gone;
        closed_port = gone.port();
    }
    {
        // The alerters live in this inner block so that the lines they log while stopping are
        // captured before the search for the token.
        TelegramAlerter echoing(config());
        echoing.send_error_alert("echo");
        settle(echoing);
        EXPECT_FALSE(echoing.test_connection());
        EXPECT_TRUE(logs.contains("TG", ERROR, "❌ Telegram test message failed"));

        TelegramAlerter unreachable(config({{"api_base_url", "http://127.0.0.1:" + std::to_string(closed_port)}}));
        unreachable.send_ransomware_alert(Map{{"file_path", "/f.locky"}, {"detection_reason", "*.locky"}});
        EXPECT_FALSE(unreachable.test_connection());

        // An address that cannot be parsed: the error text for it is another place where the full
        // address, and the token with it, could appear.
        TelegramAlerter malformed(config({{"api_base_url", "http://[::1"}}));
        malformed.send_warning_alert("bad address");

        for (const TelegramAlerter* a : {&echoing, &unreachable, &malformed})
            EXPECT_THAT(qv::to_display_string(qv::Value(a->get_status())), Not(HasSubstr("s3cret")));
    }
    // The alert and the test message of the first alerter; the other two never reach this server.
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_TRUE(logs.any_contains("❌ Network error sending to Telegram: "));
    EXPECT_TRUE(logs.any_contains("❌ Telegram API error: 404 - Not Found: /bot***/sendMessage"));
    EXPECT_TRUE(logs.contains("TG", ERROR, "❌ Failed to send ransomware alert to Telegram"));
    // Makes sure that there are lines to search, since the loop below would pass on an empty log.
    ASSERT_GT(logs.size(), 10u);
    for (const auto& r : logs.records()) {
        EXPECT_THAT(r.message, Not(HasSubstr("s3cret"))) << r.message;
        EXPECT_THAT(r.message, Not(HasSubstr(kToken)));
        // The details of a record, where it has any, are written out as well, so they are searched
        // like the message.
        if (r.details) {
            EXPECT_THAT(*r.details, Not(HasSubstr("s3cret")));
        }
    }
}

TEST_F(TelegramAlerterTest, SilentApiHoldsNeitherTheCallerNorTheStop) {
    server.set_response(kSendPath, FakeResponse::never_answers());
    // Held in an optional so that reset() runs the destructor, and with it the stop, at a chosen
    // moment that can be timed.
    std::optional<TelegramAlerter> alerter(std::in_place, config());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(alerter->send_error_alert("slow"));
    EXPECT_TRUE(alerter->send_error_alert("slower"));
    // Both calls return at once although the API never answers, because they do no more than
    // queue.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(hourly_count(*alerter), 2);  // counted from the moment they were queued

    // The attempt times out after 10 s on the delivery thread.
    ASSERT_TRUE(wait_for([&] { return logs.any_contains("Timeout was reached"); }, std::chrono::seconds(20)));
    const auto took = std::chrono::steady_clock::now() - start;
    // One second below the timeout of 10, to allow for the moment at which the request started.
    EXPECT_GE(took, std::chrono::seconds(9));
    EXPECT_TRUE(logs.contains("TG", ERROR, "❌ Failed to send error alert to Telegram"));

    // The stop grace: about 5 s with the request in progress cut short, then one counted line.
    const auto stop = std::chrono::steady_clock::now();
    alerter.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(8));
    // Both alerts are counted: the first stays in the queue after its timeout, to be tried again,
    // and the second was never reached.
    EXPECT_TRUE(logs.contains("TG", WARNING, "⚠️ Telegram alerter stopped with 2 undelivered alerts"));
    for (const auto& r : logs.records()) EXPECT_THAT(r.message, Not(HasSubstr("s3cret")));
}

// --- Delivery -----------------------------------------------------------------------------------

TEST_F(TelegramAlerterTest, FailedAttemptsAreRetriedInQueueOrderUntilDelivered) {
    // Five server errors, one of them a 500 and the rest 502, then success.
    std::vector<FakeResponse> answers(5, FakeResponse::json(R"({"ok":false})", 502));
    answers[2] = FakeResponse::json(R"({"ok":false})", 500);
    answers.push_back(FakeResponse::json(R"({"ok": true})"));
    server.set_handler(kSendPath, qv::test::answer_sequence(answers));
    TelegramAlerter alerter(config(), qv::make_http_client(), fast_delivery());
    logs.clear();
    for (const char* m : {"first", "second", "third"}) EXPECT_TRUE(alerter.send_error_alert(m));
    settle(alerter);

    std::vector<std::string> messages;
    // Cuts out the message between the opening "Error: `", which is 8 characters long, and the
    // backtick before the source line.
    for (const auto& t : sent_texts()) messages.push_back(t.substr(t.find("Error: `") + 8, t.find("`\n\U0001F4C2") - t.find("Error: `") - 8));
    // The first alert takes six attempts, five failed and one successful, and the later ones wait
    // behind it: 6 + 1 + 1 = 8 requests.
    EXPECT_THAT(messages, ElementsAre("first", "first", "first", "first", "first", "first", "second", "third"));
    std::size_t failed = 0, sent = 0;
    for (const auto& m : logs.messages("TG")) {
        failed += m == "❌ Failed to send error alert to Telegram";
        sent += m == "✅ Sent error alert to Telegram";
    }
    // One line per failed attempt, not per alert.
    EXPECT_EQ(failed, 5u);
    EXPECT_EQ(sent, 3u);
    EXPECT_TRUE(logs.contains("TG", ERROR, R"(❌ Telegram API error: 500 - {"ok":false})"));
    // An alert counts once, however often it was tried.
    EXPECT_EQ(hourly_count(alerter), 3);
}

TEST_F(TelegramAlerterTest, BackOffDoublesFromTwoSecondsUpToItsCap) {
    const auto ok = FakeResponse::json(R"({"ok": true})");
    const auto down = FakeResponse::json(R"({"ok":false})", 503);
    {
        // Two failures give two waits, 2 s and then 4 s. The lower bounds leave 50 ms for timer
        // inaccuracy.
        server.set_handler(kSendPath, qv::test::answer_sequence({down, down, ok}));
        TelegramAlerter alerter(config());  // the product's timing
        alerter.send_error_alert("retried");
        ASSERT_TRUE(server.wait_for_requests(3, std::chrono::seconds(15)));
        const auto r = server.requests_to(kSendPath);
        EXPECT_GE(r[1].received - r[0].received, std::chrono::milliseconds(1950));
        EXPECT_GE(r[2].received - r[1].received, std::chrono::milliseconds(3950));
        EXPECT_LT(r[2].received - r[1].received, std::chrono::seconds(8));
    }
    // The second part counts requests from zero.
    server.clear_requests();
    // Eight failures and one success make nine requests with eight waits between them.
    std::vector<FakeResponse> answers(8, down);
    answers.push_back(ok);
    server.set_handler(kSendPath, qv::test::answer_sequence(answers));
    TelegramAlerter::Delivery capped = fast_delivery();
    capped.first_retry = std::chrono::milliseconds(10);
    capped.max_retry = std::chrono::milliseconds(40);
    TelegramAlerter alerter(config(), qv::make_http_client(), capped);
    alerter.send_error_alert("capped");
    settle(alerter);
    const auto r = server.requests_to(kSendPath);
    ASSERT_EQ(r.size(), 9u);
    // 10 ms doubles to 20 and 40 and then stays at the cap. That is 270 ms in all, against 10 ×
    // 255 = 2550 ms without it, so the upper bound of 1500 ms at the end tells the two apart even
    // on a slow machine.
    const std::int64_t floor_ms[] = {10, 20, 40, 40, 40, 40, 40, 40};
    for (std::size_t i = 1; i < r.size(); ++i)
        EXPECT_GE(r[i].received - r[i - 1].received, std::chrono::milliseconds(floor_ms[i - 1] - 2)) << i;
    // Doubling without the cap would have waited 2.5 s in all.
    EXPECT_LT(r.back().received - r.front().received, std::chrono::milliseconds(1500));
}

TEST_F(TelegramAlerterTest, TooManyRequestsWaitsRetryAfter) {
    // The bounds apply to the time between the two requests as the server saw them.
    struct Case {
        const char* body;
        TelegramAlerter::Delivery delivery;
        std::chrono::milliseconds at_least, below;
    };
    // Limits how long a retry_after may hold the queue; at 300 ms the test need not wait for the
    // default limit.
    TelegramAlerter::Delivery short_cap = fast_delivery();
    short_cap.max_retry_after = std::chrono::milliseconds(300);
    // A retry_after of 3 is followed as asked, 36000 seconds are cut to the 300 ms limit, and a
    // body that is not JSON falls back to the first retry wait of 10 ms. The lower bounds are set
    // slightly under these values.
    const std::vector<Case> cases = {
        {R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 3","parameters":{"retry_after":3}})",
         TelegramAlerter::Delivery{}, std::chrono::milliseconds(2950), std::chrono::seconds(10)},
        // An hour asked for: the cap (shortened here) holds.
        {R"({"ok":false,"error_code":429,"parameters":{"retry_after":36000}})", short_cap,
         std::chrono::milliseconds(290), std::chrono::seconds(3)},
        // Without retry_after: the ordinary back-off (shortened here).
        {R"(Too Many Requests)", short_cap, std::chrono::milliseconds(8), std::chrono::seconds(3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        server.clear_requests();
        server.set_handler(kSendPath, qv::test::answer_sequence({FakeResponse::json(c.body, 429),
                                                                 FakeResponse::json(R"({"ok": true})")}));
        TelegramAlerter alerter(config(), qv::make_http_client(), c.delivery);
        alerter.send_warning_alert("throttled");
        settle(alerter);
        const auto r = server.requests_to(kSendPath);
        // One answer with 429 and one with success: the alert is tried again and not dropped,
        // unlike after a 400.
        ASSERT_EQ(r.size(), 2u);
        EXPECT_GE(r[1].received - r[0].received, c.at_least);
        EXPECT_LT(r[1].received - r[0].received, c.below);
        EXPECT_TRUE(logs.contains("TG", INFO, "✅ Sent warning alert to Telegram"));
    }
}

TEST_F(TelegramAlerterTest, ClientErrorDropsThatAlertAndGivesBackItsCount) {
    const std::string refusal = R"({"ok":false,"error_code":400,"description":"Bad Request: can't parse entities"})";
    // Refuses by content, so just the middle alert fails and the ones before and after it show
    // that the queue goes on.
    server.set_handler(kSendPath, [refusal](const qv::test::RecordedRequest& r) {
        return r.body.find("broken") != std::string::npos ? FakeResponse::json(refusal, 400)
                                                            : FakeResponse::json(R"({"ok": true})");
    });
    TelegramAlerter alerter(config(), qv::make_http_client(), fast_delivery());
    logs.clear();
    for (const char* m : {"before", "broken *markdown", "after"}) EXPECT_TRUE(alerter.send_error_alert(m));
    settle(alerter);
    // Trying again would get the same refusal for the same text, and would hold up the alerts
    // behind it.
    EXPECT_EQ(server.request_count(), 3u);  // the refused one once, not retried
    // Three were queued and one gave its place back.
    EXPECT_EQ(hourly_count(alerter), 2);
    EXPECT_EQ(alerter.TEST_alert_history().count("error:broken *markdown"), 0u);
    EXPECT_TRUE(logs.contains("TG", ERROR, "❌ Telegram API error: 400 - " + refusal));
    const auto messages = logs.messages("TG");
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "❌ Failed to send error alert to Telegram"), 1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "✅ Sent error alert to Telegram"), 2);
    // Passes the repeat window at once, although the clock has not moved since the first attempt.
    EXPECT_TRUE(alerter.send_error_alert("broken *markdown"));  // its window was given back
}

TEST_F(TelegramAlerterTest, FullQueueDropsTheOldestWaitingWithOneCountedWarning) {
    // The first request is held while seven more alerts arrive for a queue of three.
    FakeResponse held = FakeResponse::json(R"({"ok": true})");
    // Long enough for the seven further alerts to be queued while the first request is still open.
    held.delay = std::chrono::milliseconds(800);
    server.set_handler(kSendPath, qv::test::answer_sequence({held, FakeResponse::json(R"({"ok": true})")}));
    TelegramAlerter::Delivery delivery = fast_delivery();
    delivery.drop_report_interval = std::chrono::milliseconds(300);
    TelegramAlerter alerter(config({{"queue_size", 3}, {"rate_limit_minutes", 0}}), qv::make_http_client(), delivery);
    logs.clear();
    alerter.send_error_alert("alert 1");
    // Waits until the first alert is under way. It then no longer takes part in the dropping, and
    // the number of drops below is fixed.
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(5)));
    // 2, 3 and 4 fill the queue of three; 5 pushes out 2, 6 pushes out 3, 7 pushes out 4 and 8
    // pushes out 5. The calls still return true, since the new alert is the one that is kept.
    for (int i = 2; i <= 8; ++i) EXPECT_TRUE(alerter.send_error_alert("alert " + std::to_string(i)));
    // Eight counted less four dropped.
    EXPECT_EQ(hourly_count(alerter), 4);  // the four dropped gave theirs back
    settle(alerter);

    std::vector<std::string> delivered;
    // "alert " and one digit make 7 characters.
    for (const auto& t : sent_texts()) delivered.push_back(t.substr(t.find("alert "), 7));
    EXPECT_THAT(delivered, ElementsAre("alert 1", "alert 6", "alert 7", "alert 8"));
    std::vector<std::string> warnings;
    for (const auto& r : logs.records_of("TG"))
        if (r.level == WARNING) warnings.push_back(r.message);
    // The first drop at once, the other three together once the interval has passed.
    EXPECT_THAT(warnings, ElementsAre("⚠️ Telegram alert queue full (3): dropped the 1 oldest alerts",
                                      "⚠️ Telegram alert queue full (3): dropped the 3 oldest alerts"));
}

TEST_F(TelegramAlerterTest, QueuedAlertsHoldTheirKeysWindow) {
    FakeResponse held = FakeResponse::json(R"({"ok": true})");
    // Keeps the first alert undelivered while the third call is made.
    held.delay = std::chrono::milliseconds(300);
    server.set_response(kSendPath, held);
    TelegramAlerter alerter(config(), qv::make_http_client(), fast_delivery());
    EXPECT_TRUE(alerter.send_ransomware_alert(Map{{"file_path", "/v/a.locky"}}));
    EXPECT_TRUE(alerter.send_ransomware_alert(Map{{"file_path", "/v/b.locky"}}));
    // The key is taken when the alert is queued, not when it is delivered, so a slow API does not
    // let repeats pile up.
    EXPECT_FALSE(alerter.send_ransomware_alert(Map{{"file_path", "/v/a.locky"}}));  // still queued: refused
    settle(alerter);
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(TelegramAlerterTest, StopDeliversWhatIsQueuedWithTheBackOffCutShort) {
    server.set_handler(kSendPath, qv::test::answer_sequence({FakeResponse::json(R"({"ok":false})", 500),
                                                             FakeResponse::json(R"({"ok": true})")}));
    // Keeps the default timing on purpose: the stop has to break into a real wait of 2 s.
    std::optional<TelegramAlerter> alerter(std::in_place, config());  // a first retry after 2 s
    alerter->send_error_alert("one");
    alerter->send_error_alert("two");
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(5)));
    const auto stop = std::chrono::steady_clock::now();
    alerter.reset();
    // Less than the 2 s of the wait that was under way, so the stop cannot have sat it out.
    EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::milliseconds(1500));
    // The failed attempt and its repetition for "one", then one request for "two".
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_FALSE(logs.any_contains("undelivered"));

    // Unreachable at the stop: one more try, then the count.
    int closed_port;
    {
        FakeHttpServer gone;
        closed_port = gone.port();
    }
    // Builds a new alerter in the same optional, now pointed at a port where nothing listens.
    alerter.emplace(config({{"api_base_url", "http://127.0.0.1:" + std::to_string(closed_port)}}));
    alerter->send_error_alert("lost");
    alerter->send_warning_alert("lost too");
    alerter.reset();
    // Neither alert can be delivered, so both are reported in one line at the stop.
    EXPECT_TRUE(logs.contains("TG", WARNING, "⚠️ Telegram alerter stopped with 2 undelivered alerts"));
}

// --- Status and concurrency --------------------------------------------------------------------

TEST_F(TelegramAlerterTest, StatusReportsConfigurationWithoutTheToken) {
    TelegramAlerter alerter(config({{"alert_levels", {"error", "ransomware"}}, {"max_alerts_per_hour", 7},
                                    {"rate_limit_minutes", 0.5}}));
    alerter.send_error_alert("one");
    // Compares the whole map, so a further entry, such as the token itself, would fail too. The
    // count is 1 without waiting, as it rises when the alert is queued.
    EXPECT_EQ(alerter.get_status(), (Map{{"enabled", true},
                                         {"bot_configured", true},
                                         {"chat_configured", true},
                                         {"alert_levels", qv::List{"error", "ransomware"}},
                                         {"hourly_count", 1},
                                         {"rate_limit_minutes", 0.5},
                                         {"max_alerts_per_hour", 7}}));
    // With nothing but a token: disabled, all three levels, a window of 5 minutes and a cap of 20.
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
    // Keeps the delivery open while the other threads make their calls, so the key has to be held
    // by the queued alert and not by a finished one.
    slow.delay = std::chrono::milliseconds(300);
    server.set_response(kSendPath, slow);
    TelegramAlerter alerter(config());
    std::vector<std::future<void>> senders;
    for (int i = 0; i < 4; ++i)
        senders.push_back(std::async(std::launch::async, [&] { alerter.send_error_alert("same from every thread"); }));
    // Waits for the threads to end and passes on an exception thrown in one of them.
    for (auto& f : senders) f.get();
    settle(alerter);
    // Four calls, one request: testing the key and recording it must be a single step under one
    // lock, or two threads could both find the window free.
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(hourly_count(alerter), 1);
}

}  // namespace

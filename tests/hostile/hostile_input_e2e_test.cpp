// Hostile input against the real collector: a configuration nested past the JSON limit, and outside
// text with line breaks on its way to the log file. The program runs from a temporary base directory
// against a fresh PostgreSQL database and a fake Telegram Bot API on 127.0.0.1.

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorvelmar/clock.h"
#include "quorvelmar/json.h"
#include "quorvelmar/text.h"
#include "quorvelmar/time_format.h"
#include "core/core_process.h"
#include "support/collector_process.h"
#include "support/fake_http_server.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::Json;
using qv::test::read_file;
using qv::test::write_file;
using qv::test::CollectorProcess;

// The token also stands in kBotPath, so change both together: the fake bot answers on that path,
// and the percent-encoding test echoes it back and then searches the logs for the token.
constexpr const char* kToken = "4242:TEST-TOKEN";
constexpr const char* kBotPath = "/bot4242:TEST-TOKEN/sendMessage";
// Shaped like the beginning of a real log record. The tests reject it only at the start of a line,
// since the same text in the middle of a line, after an escaped break, is the expected result.
const std::string kForged = "2026-01-01 00:00:00,000 - MA - CRITICAL - FORGED LINE";

// GoogleTest builds a new fixture for each test, so every test gets its own base directory,
// database and bot. A test writes its configuration first and then starts a collector from base_,
// where SetUp has put the program.
class HostileInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::copy_file(fs::path(QV_BIN_DIR) / "collector", base_ / "collector");
        bot_.set_response(kBotPath, qv::test::FakeResponse::json(R"({"ok": true, "result": {}})"));
    }

    Json config() const {
        // A cycle every 0.1 s lets tests wait for several cycles within seconds. The source list
        // is an empty array that a test can append to, and api_base_url sends the alerts to the
        // fake bot.
        return Json{{"processing", {{"schedule_interval_seconds", 0.1}}},
                    {"audit_sources", Json::array()},
                    {"database", db_.database_section()},
                    {"alerting",
                     {{"telegram",
                       {{"enabled", true}, {"bot_token", kToken}, {"chat_id", "42"}, {"api_base_url", bot_.url()}}}}}};
    }
    // Takes raw text because deep_config produces a string that must reach the file exactly as
    // built, without passing through a Json value.
    void write_config(const std::string& text) const { write_file(base_ / "config/config.json", text); }
    void write_config(const Json& c) const { write_config(qv::to_json_text_indented(c)); }

    std::vector<std::string> bot_texts() const {
        std::vector<std::string> out;
        // A body without a text member gives an empty string, so the result keeps one entry per
        // recorded request.
        for (const auto& r : bot_.requests_to(kBotPath)) out.push_back(qv::parse_json(r.body).value("text", ""));
        return out;
    }

    // Must stay declared before base_, which is initialised from its path; members are initialised
    // in declaration order.
    qv::test::TempDir tmp_{"qv-hostile-e2e"};
    const fs::path base_ = tmp_.path();
    qv::test::TestDatabase db_;
    qv::test::FakeHttpServer bot_;
};

// `config` with a member nested `depth` arrays deep.
std::string deep_config(const Json& config, int depth) {
    // Works on the text: the closing brace is dropped, the member appended and the brace put back.
    // With {"a":1} and depth 2 the result is {"a":1, "deep": [[]]}. The object itself is one more
    // level, which is why the test passes kMaxJsonDepth - 1 for the deepest accepted case.
    // `config` must have a member already, or the comma would make the text invalid.
    std::string text = qv::to_json_text(config);
    text.pop_back();
    return text + ", \"deep\": " + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + "}";
}

TEST_F(HostileInputTest, ConfigurationNestedPastTheLimitIsALoadError) {
    // At start: status 1 with the load error, no crash.
    write_config(deep_config(config(), 100000));
    {
        // The program has to end by itself here, so the test waits for the exit and sends no stop.
        // The block ends this collector before the next one starts in the same directory.
        CollectorProcess collector(base_);
        EXPECT_EQ(collector.wait_exit(), 1) << collector.output();
        EXPECT_NE(collector.output().find("❌ Error loading config: "), std::string::npos) << collector.output();
    }
    // At a reload: the configuration in force stays and the loop goes on. Nesting within the limit
    // is an ordinary value.
    write_config(deep_config(config(), qv::kMaxJsonDepth - 1));
    CollectorProcess collector(base_);
    ASSERT_TRUE(collector.wait_for("📋 PROCESSING CYCLE")) << collector.output();
    write_config(deep_config(config(), 100000));
    ASSERT_TRUE(collector.wait_for("❌ Failed to reload configuration: ")) << collector.output();
    // The 15 counts occurrences over the whole output, so the loop has to keep turning for the
    // wait to succeed.
    ASSERT_TRUE(collector.wait_for("📋 PROCESSING CYCLE", 20s, 15));
    EXPECT_TRUE(collector.running());
    EXPECT_EQ(collector.stop(), 0) << collector.output();
}

TEST_F(HostileInputTest, ObjectNameWithALineBreakCannotForgeALogLine) {
    // Added before the collector starts. The pattern matches readme.txt in the object name, which
    // is what makes the single event a RANSOMWARE result and triggers both the log line and the
    // alert.
    db_.query("INSERT INTO velmar_extensions (extension, source, description) VALUES ('*readme*', 'manual', 'by hand')");
    // The break is written as a character reference, which an XML parser turns into a real
    // newline; `object` below is the name as it should come out of the parser.
    const std::string object_xml = "(vol1);/share/readme.txt&#10;" + kForged;
    const std::string object = "(vol1);/share/readme.txt\n" + kForged;
    // 120'000'000 microseconds is two minutes: a run at 12:00:30 stamps the event 11:58:30.
    qv::CivilTime t = qv::civil_from_micros(qv::now_utc().micros - 120'000'000);
    const std::string xml = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<Events xmlns=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog\"><Event><System>"
        "<EventID>4663</EventID><EventName>Read Object</EventName><Source>CIFS</Source>"
        "<TimeCreated SystemTime=\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.000000Z\"/><Computer>svm1</Computer></System>"
        "<EventData><Data Name=\"SubjectUserName\">alice</Data><Data Name=\"ObjectName\">{}</Data>"
        "<Data Name=\"HandleID\">h1</Data></EventData></Event></Events>\n",
        t.year, t.month, t.day, t.hour, t.minute, t.second, object_xml);
    write_file(base_ / "audit/a.xml", xml);
    Json c = config();
    c["audit_sources"].push_back(Json{{"name", "filer"}, {"enabled", true}, {"audit_file", (base_ / "audit/a.xml").string()}});
    write_config(c);

    CollectorProcess collector(base_);
    // Waiting for the second occurrence means another whole cycle followed the first, so the
    // single row expected below also shows that the event was not stored again.
    ASSERT_TRUE(collector.wait_for("✅ All audit sources processed", 20s, 2)) << collector.output();
    EXPECT_EQ(collector.stop(), 0);

    // The stored column keeps the name as read.
    auto rows = db_.query("SELECT object_name, result FROM velmar_events");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], object);
    EXPECT_EQ(rows[0][1], "RANSOMWARE");

    const std::string file = read_file(base_ / "logs/quorvelmar.log");
    EXPECT_NE(file.find("RANSOMWARE DETECTED: *readme* - (vol1);/share/readme.txt\\n" + kForged), std::string::npos) << file;
    std::istringstream lines(file);
    // rfind with position 0 tests only whether the line begins with the forged text; finding it
    // further along is fine.
    for (std::string line; std::getline(lines, line);) EXPECT_NE(line.rfind(kForged, 0), 0u) << line;
    // The alert shows the name on its line, its break escaped.
    std::size_t alerts = 0;
    // Other messages to the bot are passed over, so the count covers ransomware alerts alone.
    for (const std::string& text : bot_texts())
        if (text.find("*RANSOMWARE — ") != std::string::npos) {
            ++alerts;
            EXPECT_NE(text.find("/share/readme.txt\\n" + kForged), std::string::npos) << text;
        }
    EXPECT_EQ(alerts, 1u);
    // The console output is checked apart from the log file, since each could break the line on
    // its own.
    std::istringstream console(collector.output());
    for (std::string line; std::getline(console, line);) EXPECT_NE(line.rfind(kForged, 0), 0u) << line;
}

// `text` percent-encoded: every byte outside the unreserved ones, or every byte at all.
std::string percent_encoded(const std::string& text, bool every_byte, const char* hex) {
    std::string out;
    // The byte must be unsigned: a negative value is not valid for isalnum and would give a wrong
    // index into hex. For ':' (0x3A) the high half is 3 and the low half 10, giving "%3A" or "%3a"
    // depending on the digits passed. The slash is left as it is unless every byte is encoded.
    for (unsigned char c : text) {
        if (!every_byte && (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xf]);
        }
    }
    return out;
}

TEST_F(HostileInputTest, BotTokenEchoedPercentEncodedNeverReachesTheLog) {
    struct Case { const char* name; bool every_byte; const char* hex; };
    for (const Case& c : {Case{"reserved bytes, upper case", false, "0123456789ABCDEF"},
                          Case{"reserved bytes, lower case", false, "0123456789abcdef"},
                          Case{"every byte", true, "0123456789ABCDEF"}}) {
        SCOPED_TRACE(c.name);
        // The 404 answer repeats the request path, token included. In the first case the collector
        // receives "Not Found: /bot4242%3ATEST-TOKEN/sendMessage", so a search for the plain token
        // alone would miss it.
        bot_.set_handler(kBotPath, [&c](const qv::test::RecordedRequest& r) {
            return qv::test::FakeResponse::text("Not Found: " + percent_encoded(r.path, c.every_byte, c.hex), 404);
        });
        std::error_code ec;
        // Clears the previous round's log so that the file read below belongs to this case; the
        // error code keeps a missing directory from throwing.
        fs::remove_all(base_ / "logs", ec);
        write_config(config());
        CollectorProcess collector(base_);
        ASSERT_TRUE(collector.wait_for("📋 PROCESSING CYCLE")) << collector.output();
        EXPECT_EQ(collector.stop(), 0);
        const std::string out = collector.output() + read_file(base_ / "logs/quorvelmar.log");
        // Proves that the echoed answer was logged at all; without it the searches below would
        // pass on an output that never mentioned it.
        EXPECT_NE(out.find("❌ Telegram API error: 404 - Not Found: "), std::string::npos) << out;
        // The part after the colon is also searched for alone, so hiding just the number before it
        // would not be enough.
        for (const std::string& form : {std::string(kToken), percent_encoded(kToken, false, "0123456789ABCDEF"),
                                        percent_encoded(kToken, true, c.hex), std::string("TEST-TOKEN"),
                                        percent_encoded("TEST-TOKEN", true, c.hex)})
            EXPECT_EQ(out.find(form), std::string::npos) << form << "\n" << out;
    }
}

// The core's health check against a Grafana whose answers are hostile: nested far past the JSON
// limit, and a 10 MB status full of line breaks.
TEST(HostileGrafanaTest, DeepOrFloodingAnswersNeitherCrashNorForge) {
    qv::test::TestDatabase db;
    // 10 << 20 is 10,485,760 line breaks after the forged text.
    const std::string flood = "degraded\n" + kForged + std::string(10 << 20, '\n');
    struct Case { const char* name; std::string body; const char* status; };
    const Case cases[] = {
        {"nested 200,000 deep", std::string(200000, '[') + std::string(200000, ']'), "Grafana : 200"},
        {"10 MB status", qv::to_json_text(Json{{"status", flood}}), "Grafana : DEGRADED\\n2026-01-01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases share one database, so the rows are cleared for the checks at the end to see
        // this case's alone.
        db.query("DELETE FROM velmar_system_logs");
        qv::test::FakeHttpServer grafana;
        // The content type Grafana itself sends. The fake server compresses bare "application/json"
        // for a client that accepts it (the core does), and compressing 20 MB took most of this
        // test's time: on a loaded machine the first status line then came after the wait.
        qv::test::FakeResponse answer = qv::test::FakeResponse::json(c.body);
        answer.content_type = "application/json; charset=UTF-8";
        grafana.set_response("/api/health", answer);
        qv::test::CoreProcess core;
        Json config = db.config();
        config["core"] = {{"logging_level", "INFO"}, {"health_check_interval_seconds", 5}};
        config["grafana"] = {{"enabled", true}, {"healthcheck_url", grafana.url() + "/api/health"}};
        config["ransomware_auto_update"] = {{"enabled", false}};
        core.write_config(config);
        core.start();
        ASSERT_TRUE(core.wait_for(qv::test::kStatusLine, 20s)) << core.stderr_text().substr(0, 4000);
        EXPECT_TRUE(core.running());
        core.send_signal(SIGTERM);
        EXPECT_EQ(core.wait_exit(20s), 0);

        const std::string err = core.stderr_text();
        // The nested answer yields no status text, so 200 is shown instead. For the other, the
        // status is in capitals but the n of the escaped break is not, so the capitals must be
        // applied before the escaping.
        EXPECT_NE(err.find(c.status), std::string::npos) << err.substr(0, 4000);
        EXPECT_LT(err.size(), 64u * 1024) << "no flood of lines";
        std::istringstream lines(err);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_NE(line.rfind(kForged, 0), 0u);
            // Twice the limit for one logged text leaves room for the rest of the line.
            EXPECT_LE(line.size(), 2 * qv::kMaxLogTextBytes);
        }
        for (const auto& row : db.query("SELECT message, details FROM velmar_system_logs"))
            for (const auto& cell : row)
                if (cell) {
                    // Null cells are skipped; a stored text must keep to the limit by itself, with
                    // no allowance.
                    EXPECT_LE(cell->size(), qv::kMaxLogTextBytes);
                    EXPECT_EQ(cell->find('\n'), std::string::npos);
                }
    }
}

}  // namespace

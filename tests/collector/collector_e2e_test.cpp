// The real collector program, copied into a temporary base directory with its configuration, run
// against a fresh PostgreSQL database and a fake Telegram Bot API on 127.0.0.1.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <chrono>
#include <cstdlib>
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
#include "quorvelmar/time_format.h"
#include "support/collector_process.h"
#include "support/evtx_writer.h"
#include "support/fake_http_server.h"
#include "support/files.h"
#include "support/test_database.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn in the closed-output
// test, so that the child gets the environment of the tests.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::Json;
using qv::test::count_of;
using qv::test::read_file;
using qv::test::wait_until;
using qv::test::write_file;
using qv::test::CollectorProcess;

constexpr const char* kToken = "4242:TEST-TOKEN";
// The Bot API carries the token in the request path. The fake server's requests are looked up by
// this path, so a message sent with any other token would not be counted by bot_messages.
constexpr const char* kBotPath = "/bot4242:TEST-TOKEN/sendMessage";

// ---- Audit files -----------------------------------------------------------------------------

enum class Dialect { ontap, windows, plain };

// One audit event before it is rendered. audit_xml turns it into XML and leaves out the items
// whose text is empty, so the defaults describe a plain read by alice and a test sets only what it
// is about.
struct Ev {
    qv::Instant time;
    std::string object;  // ObjectName item; "" for none
    std::string user = "alice";
    std::string event_id = "4663";
    std::string event_name = "Read Object";
    // Both empty except for renames, where rename_ev fills them.
    std::string old_path, new_path;
    std::string handle;  // HandleID item; "" for a unique one
};

// Works in one pass over the input, so an ampersand that a replacement brings in is not escaped
// again: "a&<" becomes "a&amp;&lt;". Apostrophes can stay, because audit_xml puts its attribute
// values in double quotes, and UTF-8 bytes pass through unchanged.
std::string xml_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// Six zero-padded fraction digits keep the full microsecond resolution of the instant, so the time
// read back from the file can equal the time the test computed.
std::string system_time(qv::Instant t) {
    qv::CivilTime c = qv::civil_from_micros(t.micros);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", c.year, c.month, c.day, c.hour, c.minute,
                       c.second, c.micros);
}

// Renders the events in the order given, without sorting. With explicit handles the text is a pure
// function of its input, and a longer list begins with the text of the shorter one up to the
// closing tag; the test that grows a file in place relies on that.
std::string audit_xml(Dialect dialect, const std::vector<Ev>& events) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    switch (dialect) {
        case Dialect::ontap: out += "<Events xmlns=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog\">\n"; break;
        case Dialect::windows: out += "<Events xmlns=\"http://schemas.microsoft.com/win/2004/08/events/event\">\n"; break;
        case Dialect::plain: out += "<Events>\n"; break;
    }
    // Runs on across calls, so events without a handle differ even between files. It also means
    // that rendering the same such event twice gives it two handles; a test that rewrites a file
    // and expects the same keys must set the handle itself.
    static int handle_counter = 0;
    for (const Ev& e : events) {
        std::string handle = e.handle.empty() ? fmt::format("h{:06}", ++handle_counter) : e.handle;
        out += "<Event><System><Provider Name=\"NetApp-Security-Auditing\" Guid=\"{3CB2A168-FE19-4A4E-BDAD-DCF422F13473}\"/>";
        out += "<EventID>" + e.event_id + "</EventID><EventName>" + xml_escape(e.event_name) + "</EventName>";
        out += "<Version>101.3</Version><Source>CIFS</Source><Level>0</Level>";
        out += "<TimeCreated SystemTime=\"" + system_time(e.time) + "\"/>";
        out += "<Channel>Security</Channel><Computer>svm1</Computer>";
        // Only this dialect carries a result element. IngestsEachDialect expects its text,
        // SUCCESS, in the result column, and CLEAN for the dialects without it.
        if (dialect == Dialect::plain) out += "<r>SUCCESS</r>";
        out += "</System>";
        // Windows event files put EventData in their namespace; the reader reads plain items only.
        out += dialect == Dialect::windows ? "<EventData xmlns=\"\">" : "<EventData>";
        out += "<Data Name=\"SubjectIP\">10.0.0.5</Data><Data Name=\"SubjectUserName\">" + xml_escape(e.user) + "</Data>";
        if (!e.object.empty()) out += "<Data Name=\"ObjectName\">" + xml_escape(e.object) + "</Data>";
        if (!e.old_path.empty()) out += "<Data Name=\"OldPath\">" + xml_escape(e.old_path) + "</Data>";
        if (!e.new_path.empty()) out += "<Data Name=\"NewPath\">" + xml_escape(e.new_path) + "</Data>";
        out += "<Data Name=\"HandleID\">" + handle + "</Data></EventData></Event>\n";
    }
    out += "</Events>\n";
    return out;
}

// Sets no handle, so audit_xml numbers the event afresh at each rendering.
Ev ev(qv::Instant time, std::string object, std::string user = "alice") {
    Ev e;
    e.time = time;
    e.object = std::move(object);
    e.user = std::move(user);
    return e;
}

// The old path serves twice: it is copied into ObjectName first and only then moved into old_path.
// In the other order the object name would come from a moved-from string.
Ev rename_ev(qv::Instant time, std::string old_path, std::string new_path, std::string user) {
    Ev e = ev(time, old_path, std::move(user));
    e.event_id = "9999";
    e.event_name = "Rename Object";
    e.old_path = std::move(old_path);
    e.new_path = std::move(new_path);
    return e;
}

// Takes fractions: 0.5 gives 30,000,000 microseconds before now. Two calls read the clock
// separately, so equal arguments do not give equal instants.
qv::Instant minutes_ago(double minutes) {
    return qv::Instant{qv::now_utc().micros - static_cast<std::int64_t>(minutes * 60e6)};
}

// `count` read events of `source`'s files, one second apart, the last `end_minutes_ago` before now.
std::vector<Ev> read_events(int count, double end_minutes_ago, const std::string& prefix) {
    // Built oldest first. The span matters against the one-hour window of a new source: 1000
    // events cover 999 seconds, about 17 minutes, while 10,000 cover almost three hours and need a
    // longer initial_lookback_hours.
    std::vector<Ev> out;
    qv::Instant end = minutes_ago(end_minutes_ago);
    for (int i = 0; i < count; ++i) {
        Ev e;
        // With a count of 5 the first event lies 4 seconds before the end and the last exactly on
        // it.
        e.time = qv::Instant{end.micros - static_cast<std::int64_t>(count - 1 - i) * 1000000};
        // Zero-padded to four digits, so index 7 gives file_0007 and the names sort like the times
        // up to 9999. The tests with a failing trigger pick a single event by this name.
        e.object = fmt::format("(vol1);/share/{}/file_{:04}.docx", prefix, i);
        // A fixed handle keeps the event's identity when the file is rendered again. Each batch
        // within a test therefore takes a prefix of its own, which the queries on handle_id also
        // use to tell the batches apart.
        e.handle = fmt::format("{}-{:04}", prefix, i);
        out.push_back(e);
    }
    return out;
}

// ---- The program ------------------------------------------------------------------------------

// ---- Fixture ----------------------------------------------------------------------------------

class CollectorTest : public ::testing::Test {
public:
    // The default lets the test framework construct the fixture without arguments; a derived
    // fixture can ask for a database cluster of its own.
    explicit CollectorTest(qv::test::Cluster cluster = qv::test::Cluster::shared) : db_(cluster) {}

    void SetUp() override {
        base_ = qv::test::make_collector_home("qv-collector-e2e");
        bot_.set_response(kBotPath, qv::test::FakeResponse::json(R"({"ok": true, "result": {}})"));
    }

    void TearDown() override {
        qv::test::leave_collector_home(base_, HasFailure());
    }

    // The smallest working configuration: a short cycle, the test's own database, no sources yet,
    // and Telegram pointed at the fake server so that no message leaves the machine. The interval
    // is a Json value, which keeps a whole number such as 5 whole in the file.
    Json config(Json interval = 0.2) const {
        return Json{{"processing", {{"schedule_interval_seconds", interval}}},
                    {"audit_sources", Json::array()},
                    {"database", db_.database_section()},
                    {"alerting",
                     {{"telegram",
                       {{"enabled", true},
                        {"bot_token", kToken},
                        {"chat_id", "42"},
                        {"api_base_url", bot_.url()}}}}}};
    }

    // The room on the machine's disk is no concern of these tests (the one about it sets its own).
    static Json source(const std::string& name, const fs::path& file) {
        return Json{{"name", name}, {"enabled", true}, {"audit_file", file.string()}, {"free_space_warning_percent", 0}};
    }

    void write_config(const Json& c) const { write_file(base_ / "config" / "config.json", qv::to_json_text_indented(c)); }

    // Each call starts a new process on the same base directory and database, so whatever a second
    // start still knows must come from disk or from tables. The fixed time zone comes first and
    // the case's own variables after it.
    std::unique_ptr<CollectorProcess> start(const std::vector<std::string>& env = {}, std::vector<std::string> args = {}) const {
        std::vector<std::string> all{"TZ=UTC"};
        all.insert(all.end(), env.begin(), env.end());
        return std::make_unique<CollectorProcess>(base_, all, std::move(args));
    }

    // The texts of the messages the fake Bot API received.
    std::vector<std::string> bot_messages() const {
        std::vector<std::string> out;
        // A body without a text gives an empty string; a body that is not JSON throws and so fails
        // the test.
        for (const auto& r : bot_.requests_to(kBotPath)) out.push_back(Json::parse(r.body).value("text", ""));
        return out;
    }
    // Counts messages, not occurrences: a message that holds the fragment twice counts once.
    std::size_t bot_messages_containing(const std::string& fragment) const {
        auto all = bot_messages();
        return std::count_if(all.begin(), all.end(), [&](const std::string& t) { return t.find(fragment) != std::string::npos; });
    }

    // The condition is pasted into the SQL as it stands, so it must be a complete boolean
    // expression; the default, true, counts every row.
    long stored(const std::string& where = "true") const {
        return std::stol(db_.scalar("SELECT count(*) FROM velmar_events WHERE " + where).value_or("0"));
    }
    // Succeeds at n rows or more, so it cannot show that too many were stored. The tests compare
    // stored() exactly once the collector has settled or stopped.
    bool wait_stored(long n, std::chrono::milliseconds timeout = 20s) const {
        return wait_until([&] { return stored() >= n; }, timeout);
    }

    fs::path base_;
    qv::test::TestDatabase db_;
    qv::test::FakeHttpServer bot_;
};

// ---- Start-up ---------------------------------------------------------------------------------

TEST_F(CollectorTest, StartupFailuresEndWithStatusOneAndNoShutdown) {
    // prepare writes the files of a case into the emptied base directory, env holds variables for
    // the process, and expected is the start of the message. That message also tells the stage of
    // the failure: reading the configuration, opening the log, or initialising.
    struct Case {
        const char* name;
        std::function<void(CollectorTest&)> prepare;
        std::vector<std::string> env;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"no configuration file", [](CollectorTest&) {}, {}, "❌ Error loading config: "},
        {"invalid JSON", [](CollectorTest& t) { write_file(t.base_ / "config/config.json", "{\"processing\": "); }, {},
         "❌ Error loading config: "},
        {"override path blocked by a text",
         [](CollectorTest& t) {
             // The override has to set a host inside database. With text where the section belongs
             // there is no map to put it in, so the start must fail while loading.
             Json c = t.config();
             c["database"] = "not a map";
             t.write_config(c);
         },
         {"QUOR_DB_HOST=127.0.0.1"}, "❌ Error loading config: "},
        {"log directory cannot be made",
         [](CollectorTest& t) {
             t.write_config(t.config());
             // A regular file of that name makes it impossible to create the directory.
             write_file(t.base_ / "logs", "a file where the log directory belongs");
         },
         {}, "❌ Fatal error: "},
        {"database unreachable",
         [](CollectorTest& t) {
             Json c = t.config();
             // No database is expected to listen on port 1, so the connection attempt fails.
             c["database"]["port"] = 1;
             t.write_config(c);
         },
         {}, "❌ Initialization failed: "},
        {"database setting missing",
         [](CollectorTest& t) {
             Json c = t.config();
             c["database"].erase("password");
             t.write_config(c);
         },
         {}, "❌ Initialization failed: "},
        {"wrong password from the environment", [](CollectorTest& t) { t.write_config(t.config()); },
         {"QUOR_DB_PASSWORD=wrong"}, "❌ Initialization failed: "},
        {"enabled source without a name",
         [](CollectorTest& t) {
             Json c = t.config();
             // There is no enabled key either, and the source must still be refused for its
             // missing name: a source counts as enabled unless it says otherwise.
             c["audit_sources"].push_back(Json{{"audit_file", "/x.xml"}});
             t.write_config(c);
         },
         {}, "❌ Initialization failed: "},
        {"invalid suspicious pattern",
         [](CollectorTest& t) {
             Json c = t.config();
             // The group is not closed, so the text is no valid regular expression.
             c["threat_detection"] = Json{{"suspicious_patterns", {"(unclosed"}}};
             t.write_config(c);
         },
         {}, "❌ Initialization failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both go before each case, because one case leaves a plain file named logs behind that
        // would break the next. Passing the error code makes a failed removal no exception.
        std::error_code ec;
        fs::remove_all(base_ / "config", ec);
        fs::remove_all(base_ / "logs", ec);
        c.prepare(*this);
        auto collector = start(c.env);
        EXPECT_EQ(collector->wait_exit(), 1);
        std::string out = collector->output();
        EXPECT_NE(out.find("🚀 QUORVELMAR - Advanced Threat Detection System"), std::string::npos) << out;
        EXPECT_NE(out.find(c.expected), std::string::npos) << out;
        EXPECT_EQ(out.find("SYSTEM SHUTDOWN"), std::string::npos) << out;
        // Only a failure during initialisation happens with the log file already open, so only
        // these cases also check the summary lines and the file.
        if (std::string_view(c.expected).find("Initialization") != std::string_view::npos) {
            EXPECT_NE(out.find("✅ SYSTEM INITIALIZATION: FAILED"), std::string::npos) << out;
            EXPECT_NE(out.find("❌ Failed to initialize QuorVelmar"), std::string::npos) << out;
            // The file takes WARNING and above only.
            std::string file = read_file(base_ / "logs/quorvelmar.log");
            EXPECT_NE(file.find(" - MA - ERROR - ❌ Failed to initialize QuorVelmar"), std::string::npos) << file;
            EXPECT_EQ(file.find(" - INFO - "), std::string::npos) << file;
        }
    }
}

// Shows that the environment wins over the file: each database setting in the file is wrong, so a
// connection is possible only if all five overrides arrive. The summary lines then show which
// sources and detection switches count as on.
TEST_F(CollectorTest, StartupSummaryAndEnvironmentOverrides) {
    Json c = config(5);
    // The file's database settings are wrong; the environment repairs them.
    const Json good = db_.database_section();
    c["database"] = Json{{"host", "127.0.0.3"}, {"port", 1}, {"database", "nope"}, {"user", "nobody"}, {"password", "x"}};
    c["alerting"]["telegram"]["bot_token"] = "wrong";
    // Four sources, three monitored: a boolean false switches a source off, while the text "false"
    // does not. That is why quoted appears in the expected summary.
    c["audit_sources"] = Json::array({source("alpha", "/nonexistent/a.xml"), source("beta", "/nonexistent/b.xml"),
                                      Json{{"name", "off"}, {"enabled", false}, {"audit_file", "/x"}},
                                      Json{{"name", "quoted"}, {"enabled", "false"}, {"audit_file", "/nonexistent/q.xml"}}});
    // The same reading for the switches: the number 0 is off and the text "yes" is on. The
    // expected line ends in a newline, so a third name after enable_naming would make it fail.
    c["threat_detection"] = Json{{"enable_ransomware_detection", true}, {"enable_bulk", 0}, {"enable_naming", "yes"}};
    write_config(c);
    auto collector = start({"QUOR_DB_HOST=" + good["host"].get<std::string>(), "QUOR_DB_PORT=" + good["port"].get<std::string>(),
                            "QUOR_DB_NAME=" + good["database"].get<std::string>(),
                            "QUOR_DB_USER=" + good["user"].get<std::string>(),
                            "QUOR_DB_PASSWORD=" + good["password"].get<std::string>(), "QUOR_TELEGRAM_TOKEN=" + std::string(kToken),
                            "QUOR_TELEGRAM_CHAT_ID="});
    ASSERT_TRUE(collector->wait_for("✅ All audit sources processed")) << collector->output();
    EXPECT_EQ(collector->stop(), 0);
    std::string out = collector->output();
    for (const char* line : {"✅ Database connection established", "✅ Database health check passed",
                             "✅ Telegram Alerter: READY", "✅ Audit processor initialized",
                             "📊 Monitoring 3 audit sources: alpha, beta, quoted",
                             "🔍 Threat detection enabled: enable_ransomware_detection, enable_naming\n",
                             "✅ SYSTEM INITIALIZATION: COMPLETED", "⏰ Processing interval: 5 seconds"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    // The token came from the environment; the empty chat id override was not applied.
    EXPECT_EQ(bot_messages_containing("✅ Telegram alerting is working!"), 1u);
    EXPECT_EQ(Json::parse(bot_.requests_to(kBotPath).front().body)["chat_id"], "42");
}

// ---- Ingestion --------------------------------------------------------------------------------

TEST_F(CollectorTest, IngestsEachDialect) {
    // The same content in three namespaces must give the same columns. Each file holds three
    // events inside the window and one before it, and the sources are told apart by source_system.
    Json c = config();
    for (auto [name, dialect] : {std::pair{"ontap", Dialect::ontap}, std::pair{"windows", Dialect::windows},
                                 std::pair{"plain", Dialect::plain}}) {
        std::vector<Ev> events = read_events(3, 10, name);
        // A copy of the first event with its own time and handle, placed at the front to keep the
        // file in time order. Its own handle means it would show up as a tenth row if it were
        // read.
        Ev old = events.front();
        old.time = minutes_ago(90);  // before the one-hour window of a new source
        old.handle = std::string(name) + "-old";
        events.insert(events.begin(), old);
        write_file(base_ / "audit" / (std::string(name) + ".xml"), audit_xml(dialect, events));
        c["audit_sources"].push_back(source(name, base_ / "audit" / (std::string(name) + ".xml")));
    }
    write_config(c);
    auto collector = start();
    ASSERT_TRUE(wait_stored(9)) << collector->output();
    // A second finished pass gives a wrongly accepted event the chance to be stored before the
    // rows are counted.
    ASSERT_TRUE(collector->wait_for("✅ All audit sources processed", 20s, 2)) << collector->output();
    EXPECT_EQ(collector->stop(), 0);

    for (const char* name : {"ontap", "windows", "plain"}) {
        SCOPED_TRACE(name);
        auto rows = db_.query(fmt::format(
            "SELECT object_name, username, user_ip, event_id, action_type, result, file_extension, computer_name, "
            "unique_id FROM velmar_events WHERE source_system = '{}' ORDER BY time_created",
            name));
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0][0], fmt::format("(vol1);/share/{}/file_0000.docx", name));
        EXPECT_EQ(rows[0][1], "alice");
        EXPECT_EQ(rows[0][2], "10.0.0.5");
        EXPECT_EQ(rows[0][3], "4663");
        EXPECT_EQ(rows[0][4], "file_access");
        EXPECT_EQ(rows[0][5], std::string(name) == "plain" ? "SUCCESS" : "CLEAN");
        EXPECT_EQ(rows[0][6], "docx");
        EXPECT_EQ(rows[0][7], "svm1");
        // rfind with position 0 is a starts-with test. A null id becomes an empty string and fails
        // it instead of throwing.
        EXPECT_EQ(rows[0][8].value_or("").rfind(std::string(name) + "_4663_", 0), 0u);
    }
    std::string out = collector->output();
    EXPECT_NE(out.find("📄 ontap: 3 new events, 0 threats"), std::string::npos) << out;
    EXPECT_NE(out.find("💾 DB: +3 rows"), std::string::npos) << out;
}

// ONTAP's all-zero HandleID tells no handle apart: events of one instant keep their own keys (the
// event's content), a true duplicate shares one, and "DB: +N" counts the rows inserted.
TEST_F(CollectorTest, AllZeroHandlesKeepDistinctEventsAndCountRowsInserted) {
    const fs::path file = base_ / "audit/filer.xml";
    const qv::Instant t = minutes_ago(5);
    // One instant and one handle for all four. The first and the last agree in user and path too,
    // so they are the same event; the other two differ in one of these. Four events read must
    // therefore give three keys.
    std::vector<Ev> events{ev(t, "(vol1);/share/a.docx", "alice"), ev(t, "(vol1);/share/b.docx", "alice"),
                           ev(t, "(vol1);/share/a.docx", "bob"), ev(t, "(vol1);/share/a.docx", "alice")};
    for (Ev& e : events) e.handle = "00000000000000;00;00000000;00000000";
    write_file(file, audit_xml(Dialect::ontap, events));
    Json c = config();
    c["audit_sources"].push_back(source("filer", file));
    write_config(c);

    auto collector = start();
    ASSERT_TRUE(wait_stored(3)) << collector->output();
    ASSERT_TRUE(collector->wait_for("✅ All audit sources processed", 20s, 2)) << collector->output();
    EXPECT_EQ(collector->stop(), 0);
    EXPECT_EQ(stored(), 3);
    EXPECT_EQ(db_.scalar("SELECT count(DISTINCT unique_id) FROM velmar_events"), "3");
    const std::string out = collector->output();
    // The two numbers count different things: events taken from the file, duplicates included, and
    // rows the database accepted.
    EXPECT_NE(out.find("📄 filer: 4 new events, 0 threats"), std::string::npos) << out;
    EXPECT_NE(out.find("💾 DB: +3 rows"), std::string::npos) << out;
    EXPECT_EQ(out.find("💾 DB: +4 rows"), std::string::npos) << out;

    // A restart reads the file again: the same keys, nothing stored twice.
    std::vector<qv::test::SqlRow> keys = db_.query("SELECT unique_id FROM velmar_events ORDER BY 1");
    // One second later than the others, so it lies after the newest stored event. Its arrival is
    // also the signal that the restarted collector has read the rewritten file.
    events.push_back(ev(qv::Instant{t.micros + 1000000}, "(vol1);/share/c.docx", "alice"));
    events.back().handle = "00000000000000;00;00000000;00000000";
    write_file(file, audit_xml(Dialect::ontap, events));
    auto again = start();
    ASSERT_TRUE(wait_stored(4)) << again->output();
    ASSERT_TRUE(again->wait_for("✅ All audit sources processed", 20s, 2)) << again->output();
    EXPECT_EQ(again->stop(), 0);
    EXPECT_EQ(stored(), 4);
    // Leaves the new event out and compares the other keys with those of the first run: an event
    // without a usable handle must get the same key from each process.
    EXPECT_EQ(db_.query("SELECT unique_id FROM velmar_events WHERE object_name <> '(vol1);/share/c.docx' ORDER BY 1"), keys);
}

// The room on a source's mount: one WARNING and one alert for the change of state, however many
// cycles it lasts. A threshold of 100 % makes any real file system "low".
TEST_F(CollectorTest, ASourceMountRunningOutOfRoomWarnsOncePerChange) {
    const fs::path file = base_ / "audit/filer.xml";
    write_file(file, audit_xml(Dialect::ontap, read_events(2, 5, "space")));
    Json c = config();
    c["audit_sources"].push_back(source("filer", file));
    // Overrides the 0 that source() sets to keep this warning out of the other tests.
    c["audit_sources"][0]["free_space_warning_percent"] = 100;
    // An output that takes only the space finding: the alert is that finding, through the outputs.
    constexpr const char* kSpacePath = "/bot7:SPACE/sendMessage";
    // The second bot has a path of its own, so its messages can be told from those of the default
    // alerter.
    bot_.set_response(kSpacePath, qv::test::FakeResponse::json(R"({"ok": true, "result": {}})"));
    c["alerting"]["outputs"] = Json::array({Json{{"type", "telegram"}, {"name", "space"}, {"bot_token", "7:SPACE"},
                                                 {"chat_id", "7"}, {"api_base_url", bot_.url()},
                                                 {"rules", Json::array({"source_space"})}}});
    write_config(c);

    auto collector = start();
    // Four passes with the state unchanged; a warning written per cycle would be counted four
    // times below.
    ASSERT_TRUE(collector->wait_for("✅ All audit sources processed", 20s, 4)) << collector->output();
    EXPECT_EQ(collector->stop(), 0);
    const std::string out = collector->output();
    EXPECT_EQ(collector->count("WARNING - 💽 Source filer: its mount is running out of room:"), 1u) << out;
    EXPECT_NE(out.find("below 100.0 %. ONTAP refuses client access when the audit destination is full"), std::string::npos)
        << out;
    ASSERT_TRUE(wait_until([&] { return bot_messages_containing("Source filer: its mount is running out of room") >= 1; }, 10s));
    EXPECT_EQ(bot_messages_containing("Source filer: its mount is running out of room"), 1u);
    // Each output also sends a greeting at start-up, which is filtered out here so that only
    // findings remain.
    auto space_alerts = [&] {
        std::vector<std::string> out;
        for (const auto& r : bot_.requests_to(kSpacePath))
            if (std::string text = Json::parse(r.body).value("text", ""); text.find("Telegram alerting is working") == std::string::npos)
                out.push_back(text);
        return out;
    };
    ASSERT_TRUE(wait_until([&] { return !space_alerts().empty(); }, 10s));
    ASSERT_EQ(space_alerts().size(), 1u);
    EXPECT_EQ(space_alerts()[0].rfind("⚠️ *QUORVELMAR WARNING — MEDIUM*", 0), 0u) << space_alerts()[0];
    EXPECT_NE(space_alerts()[0].find("Source filer: its mount is running out of room"), std::string::npos);
    EXPECT_EQ(stored(), 2);
}

// Three processes read one growing file. The watermark, the time of the source's newest stored
// event, decides what is new; the unique key catches what is read twice at the watermark itself.
TEST_F(CollectorTest, WatermarkAcrossCyclesAndRestarts) {
    const fs::path file = base_ / "audit/filer.xml";
    std::vector<Ev> events = read_events(5, 20, "wm");
    write_file(file, audit_xml(Dialect::ontap, events));
    Json c = config();
    c["audit_sources"].push_back(source("filer", file));
    write_config(c);

    auto collector = start();
    ASSERT_TRUE(wait_stored(5)) << collector->output();
    ASSERT_TRUE(collector->wait_for("✅ All audit sources processed", 20s, 2));
    // Newer events arrive while the collector runs; one dated before the newest stored is never read.
    std::vector<Ev> more = read_events(3, 5, "wm2");
    // Dated 25 minutes back while the newest stored event is 20 minutes old. It comes last in the
    // file, so it is its time and not its place that keeps it out.
    Ev late = read_events(1, 25, "late").front();
    events.insert(events.end(), more.begin(), more.end());
    events.push_back(late);
    write_file(file, audit_xml(Dialect::ontap, events));
    ASSERT_TRUE(wait_stored(8)) << collector->output();
    // Two more passes than counted now: the first of them may have begun before the file was
    // rewritten, the second certainly began after it.
    ASSERT_TRUE(collector->wait_for("✅ All audit sources processed", 20s, collector->count("✅ All audit sources processed") + 2));
    EXPECT_EQ(collector->stop(), 0);
    // One line for the first five events and one for the next three; cycles without news write
    // none.
    EXPECT_EQ(collector->count("new events"), 2u) << collector->output();

    // A restart reads the same file and stores nothing again.
    auto again = start();
    ASSERT_TRUE(again->wait_for("✅ All audit sources processed", 20s, 3)) << again->output();
    // While it was down, two more events were written.
    std::vector<Ev> later = read_events(2, 1, "wm3");
    // Only the list changes here. The file is written after this process has stopped, so the
    // events count as having arrived while no collector ran.
    events.insert(events.end(), later.begin(), later.end());
    EXPECT_EQ(again->stop(), 0);
    EXPECT_EQ(again->count("new events"), 0u) << again->output();
    EXPECT_NE(again->output().find("📈 Stats: 0 events | 0 threats | 0.0/sec | Up: 0:00:0"), std::string::npos);
    write_file(file, audit_xml(Dialect::ontap, events));

    auto third = start();
    // Five, three and two events make ten; the late one is not among them.
    ASSERT_TRUE(wait_stored(10)) << third->output();
    ASSERT_TRUE(third->wait_for("✅ All audit sources processed", 20s, 3));
    EXPECT_EQ(third->stop(), 0);
    // Rewritten (another inode), the file is read at the watermark: its instant's event is taken
    // again and the unique key drops it.
    EXPECT_EQ(third->count("📄 filer: 3 new events, 0 threats"), 1u) << third->output();

    EXPECT_EQ(stored(), 10);
    EXPECT_EQ(db_.scalar("SELECT count(DISTINCT unique_id) FROM velmar_events"), "10");
    EXPECT_EQ(stored("handle_id LIKE 'late-%'"), 0);
}

// The statistics line depends on the running total alone, so a total that rests at exactly 1000
// repeats it in each cycle. This needs all events to arrive in the first cycle.
TEST_F(CollectorTest, StatisticsLineOnEveryCycleWhileTheTotalIsAMultipleOfAThousand) {
    const fs::path file = base_ / "audit/big.xml";
    // A thousand events one second apart, ending two minutes ago, begin less than 19 minutes ago
    // and so fit the one-hour window of a new source.
    write_file(file, audit_xml(Dialect::ontap, read_events(1000, 2, "k")));
    Json c = config(0.1);
    c["audit_sources"].push_back(source("big", file));
    write_config(c);
    auto collector = start();
    ASSERT_TRUE(collector->wait_for("📈 Stats: 1000 events | 0 threats | ", 30s, 3)) << collector->output();
    EXPECT_EQ(collector->stop(), 0);
    // Once per cycle after the total reached 1000, then once more at shutdown.
    std::string out = collector->output();
    // With three cycles, for instance, the line must appear four times.
    EXPECT_EQ(count_of(out, "📈 Stats: 1000 events"), count_of(out, "📋 PROCESSING CYCLE") + 1) << out;
    EXPECT_NE(out.find(" | Up: 0:00:0"), std::string::npos);
}

// ---- Threats and classification ---------------------------------------------------------------

TEST_F(CollectorTest, ThreatsAreStoredLoggedAndAlerted) {
    const fs::path file = base_ / "audit/threats.xml";
    qv::Instant t = minutes_ago(5);
    // Steps of one second give the events a fixed order, which the expected findings below follow.
    auto at = [&](int s) { return qv::Instant{t.micros + s * 1000000LL}; };
    // Five events and five findings, but not one each: the rename yields two, one for the new
    // name's extension and one for the rename itself, and plain.docx yields none.
    std::vector<Ev> events = {
        ev(at(0), "(vol1);/a/doc1.crypted"),
        ev(at(1), "(vol1);/a/doc2.crypted", "bob"),
        rename_ev(at(2), "(vol1);/a/x.txt", "(vol1);/a/x.txt.crypted", "carol"),
        ev(at(3), "(vol1);/share/HOW_TO_DECRYPT.txt"),
        ev(at(4), "(vol1);/a/plain.docx"),
    };
    write_file(file, audit_xml(Dialect::ontap, events));
    Json c = config();
    // The pattern is written in lower case and has to match HOW_TO_DECRYPT, so matching ignores
    // case.
    c["threat_detection"] = Json{{"file_extension_monitoring", {"crypted"}}, {"suspicious_patterns", {"decrypt"}}};
    c["audit_sources"].push_back(source("filer", file));
    write_config(c);

    auto collector = start();
    ASSERT_TRUE(collector->wait_for("✅ All audit sources processed", 20s, 2)) << collector->output();
    EXPECT_EQ(collector->stop(), 0);

    auto rows = db_.query(
        "SELECT detection_rule, threat_type, severity, array_to_string(affected_files, '|'), "
        "array_to_string(affected_users, '|'), source_system, "
        "(SELECT e.username FROM velmar_events e WHERE e.id = audit_event_id) FROM threat_detections ORDER BY id");
    ASSERT_EQ(rows.size(), 5u);
    // Columns: rule, type, severity, files, users. The single-file rules store the path without
    // its volume prefix, whereas the rename rule keeps both names as the event gave them.
    const std::vector<std::vector<std::string>> expected = {
        {"suspicious_file_extension", "ransomware", "high", "/a/doc1.crypted", "alice"},
        {"suspicious_file_extension", "ransomware", "high", "/a/doc2.crypted", "bob"},
        {"suspicious_file_extension", "ransomware", "high", "/a/x.txt.crypted", "carol"},
        {"file_encryption_rename", "ransomware", "critical", "(vol1);/a/x.txt|(vol1);/a/x.txt.crypted", "carol"},
        {"suspicious_filename_pattern", "suspicious_activity", "medium", "/share/HOW_TO_DECRYPT.txt", "alice"},
    };
    // The first five columns come from the table. The last one is looked up through audit_event_id
    // and must name the same user, which fails if a finding is linked to a neighbouring event's
    // row.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        for (std::size_t j = 0; j < 5; ++j) EXPECT_EQ(rows[i][j], expected[i][j]);
        EXPECT_EQ(rows[i][5], "filer");
        EXPECT_EQ(rows[i][6], expected[i][4]) << "audit_event_id names the finding's own event";
    }

    std::string out = collector->output();
    for (const char* line : {"📄 filer: 5 new events, 5 threats", "🚨 filer: 5 THREATS DETECTED!",
                             "   ⚠️  RANSOMWARE: File with suspicious extension: .crypted",
                             "   ⚠️  RANSOMWARE: File renamed to suspicious extension: txt -> crypted",
                             "   ⚠️  SUSPICIOUS_ACTIVITY: Suspicious filename pattern detected: decrypt",
                             "📈 Stats: 5 events | 5 threats"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    // The threat lines also reach the log file (WARNING).
    EXPECT_NE(read_file(base_ / "logs/quorvelmar.log").find("WARNING - 🚨 filer: 5 THREATS DETECTED!"), std::string::npos);

    // One alert per ransomware-type threat: each file has its own rate-limit slot.
    EXPECT_EQ(bot_messages_containing("🛡️ *RANSOMWARE — HIGH*"), 3u);
    // Three HIGH and one CRITICAL make the four alerts that the source and finding counts below
    // expect. The fifth finding is of type suspicious_activity and is stored without an alert.
    EXPECT_EQ(bot_messages_containing("🛡️ *RANSOMWARE — CRITICAL*"), 1u);
    EXPECT_EQ(bot_messages_containing("📁 Files: `/a/doc1.crypted`"), 1u);
    EXPECT_EQ(bot_messages_containing("📁 Files: `(vol1);/a/x.txt, (vol1);/a/x.txt.crypted`"), 1u);
    EXPECT_EQ(bot_messages_containing("👤 Actor: `bob`"), 1u);
    EXPECT_EQ(bot_messages_containing("📂 Source: `filer`"), 4u);
    EXPECT_EQ(bot_messages_containing("📋 Rule: `file_encryption_rename`\n🔍 Reason: `File renamed to suspicious extension: txt -> crypted`"), 1u);
    EXPECT_EQ(bot_messages_containing("🆔 Finding: `"), 4u);
    EXPECT_EQ(bot_messages_containing("HOW_TO_DECRYPT"), 0u);
}

// Covers both ends of the catalogue cache: how a stored pattern classifies an event, and when a
// change made by hand is noticed. Reloads are counted by their log line throughout.
TEST_F(CollectorTest, ClassifiesAgainstTheCatalogueAndPicksUpManualPatterns) {
    db_.query("SET TIME ZONE 'UTC'; INSERT INTO velmar_extensions (extension, source, description) VALUES "
              "('*.LOCKY', 'remote', 'feed'), ('*readme*', 'manual', 'by hand')");
    const fs::path file = base_ / "audit/files.xml";
    std::vector<Ev> events = {
        ev(minutes_ago(4), "(v);/a/b.locky"),
        ev(minutes_ago(3.9), "(v);/A/B.LOCKY"),
        ev(minutes_ago(3.8), "(v);/readme/x.txt"),
        ev(minutes_ago(3.7), "(v);/a/clean.txt"),
    };
    write_file(file, audit_xml(Dialect::ontap, events));
    Json c = config();
    c["audit_sources"].push_back(source("filer", file));
    write_config(c);

    auto collector = start();
    ASSERT_TRUE(wait_stored(4)) << collector->output();
    // Gives an empty row unless exactly one event has the name, so a missing event and one stored
    // twice both fail the comparisons below.
    auto by_name = [&](const std::string& name) {
        auto rows = db_.query("SELECT result, ransomware_pattern FROM velmar_events WHERE object_name = '" + name + "'");
        return rows.size() == 1 ? rows[0] : qv::test::SqlRow{};
    };
    // The catalogue holds the pattern in capitals, but the event records it in lower case.
    EXPECT_EQ(by_name("(v);/a/b.locky"), (qv::test::SqlRow{"RANSOMWARE", "*.locky"}));
    EXPECT_EQ(by_name("(v);/A/B.LOCKY"), (qv::test::SqlRow{"RANSOMWARE", "*.locky"}));  // case does not matter
    // The match is on a directory name, so a pattern is applied to the whole path and not just to
    // the file name.
    EXPECT_EQ(by_name("(v);/readme/x.txt"), (qv::test::SqlRow{"RANSOMWARE", "*readme*"}));
    EXPECT_EQ(by_name("(v);/a/clean.txt"), (qv::test::SqlRow{"CLEAN", std::nullopt}));
    // A manual pattern exists and the cache was never loaded: reloaded in the first pass.
    std::string out = collector->output();
    EXPECT_NE(out.find("🔄 Manual extension detected, reloading ransomware cache..."), std::string::npos) << out;
    EXPECT_NE(out.find("✅ Cache reloaded: 0 → 2 extensions"), std::string::npos) << out;
    // One actor's matches of one pass: one alert naming the patterns.
    EXPECT_EQ(bot_messages_containing(" files renamed to catalogue patterns by "), 1u);
    EXPECT_EQ(bot_messages_containing("*.locky, *readme*"), 1u);
    // A pattern match is recorded in the event row only.
    EXPECT_EQ(db_.count("threat_detections"), 0);

    // Nothing new in the catalogue: no further reloads.
    std::size_t passes = collector->count("✅ All audit sources processed");
    ASSERT_TRUE(collector->wait_for("✅ All audit sources processed", 20s, passes + 2));
    EXPECT_EQ(collector->count("🔄 Manual extension detected"), 1u);

    // A pattern added by hand reaches the cache in the next pass, well before its 300 seconds.
    db_.query("SET TIME ZONE 'UTC'; INSERT INTO velmar_extensions (extension, source, description) "
              "VALUES ('*.newbad', 'manual', 'by hand')");
    ASSERT_TRUE(collector->wait_for("✅ Cache reloaded: 2 → 3 extensions")) << collector->output();
    // Added only after the reload has been logged, so its classification depends on the new cache
    // and not on which of the two came first.
    events.push_back(ev(minutes_ago(1), "(v);/a/c.newbad"));
    write_file(file, audit_xml(Dialect::ontap, events));
    ASSERT_TRUE(wait_stored(5)) << collector->output();
    EXPECT_EQ(by_name("(v);/a/c.newbad"), (qv::test::SqlRow{"RANSOMWARE", "*.newbad"}));

    // Deleting the newest manual pattern lowers the latest time: no reload follows.
    db_.query("DELETE FROM velmar_extensions WHERE extension = '*.newbad'");
    passes = collector->count("✅ All audit sources processed");
    ASSERT_TRUE(collector->wait_for("✅ All audit sources processed", 20s, passes + 2));
    EXPECT_EQ(collector->stop(), 0);
    // Two in total: the one at start and the one for the added pattern. The deletion contributes
    // none.
    EXPECT_EQ(collector->count("🔄 Manual extension detected"), 2u) << collector->output();
}

// ---- Faults that would lose events ------------------------------------------------------------

// One stored row of `source` at `when`, as an earlier run would have left it.
void store_row(const qv::test::TestDatabase& db, const std::string& source, qv::Instant when, const std::string& id) {
    // The doubled braces are the format library's escape and leave an empty JSON object in the
    // statement. The id and source go in unescaped, so they must not hold a quote.
    db.query(fmt::format("INSERT INTO velmar_events (unique_id, time_created, source_system, raw_event_data) "
                         "VALUES ('{}', '{}', '{}', '{{}}')",
                         id, qv::format_iso_utc(when), source));
}

// Without its watermark the collector cannot tell old events from new ones, so the source has to
// wait. Falling back to the first-run window would advance the stored times past events that had
// not been read yet.
TEST_F(CollectorTest, AFailedWatermarkQuerySkipsTheSourceUntilItWorks) {
    // The true watermark is three hours back; the file holds events after it, one of them older
    // than an hour, which a guessed "one hour ago" would skip for good.
    store_row(db_, "filer", minutes_ago(180), "stored-before");
    const fs::path file = base_ / "audit/filer.xml";
    Json c = config(0.1);
    c["audit_sources"].push_back(source("filer", file));
    write_config(c);
    auto collector = start();
    // The source is known but its file does not exist yet, so the events can be made to appear
    // only while the query fails.
    ASSERT_TRUE(collector->wait_for("⚠️  Audit file not found")) << collector->output();

    // The events arrive while the collector may insert but not read the table (the owner can
    // take its own privilege away and give it back).
    const std::string user = db_.database_section()["user"].get<std::string>();
    db_.query("REVOKE SELECT ON velmar_events FROM \"" + user + "\"");
    std::vector<Ev> events = read_events(2, 10, "a");
    // Two hours old: after the real watermark of three hours, but outside a one-hour guess. This
    // event is the one a wrong fallback would lose.
    events.front().time = minutes_ago(120);
    write_file(file, audit_xml(Dialect::ontap, events));
    // The result is kept and asserted only after the GRANT, because a failing assertion leaves the
    // test at once and the privilege would stay revoked.
    const bool failed = collector->wait_for("❌ Failed to process source filer: ", 20s, 3);
    db_.query("GRANT SELECT ON velmar_events TO \"" + user + "\"");
    ASSERT_TRUE(failed) << collector->output();
    EXPECT_GE(bot_messages_containing("Failed to process source filer"), 1u);
    EXPECT_EQ(collector->count("📄 filer.xml: "), 0u) << "read although the watermark was unknown";

    // The row stored beforehand plus the two events.
    ASSERT_TRUE(wait_stored(3)) << collector->output();
    const std::size_t passes = collector->count("✅ All audit sources processed");
    ASSERT_TRUE(collector->wait_for("✅ All audit sources processed", 20s, passes + 2));
    EXPECT_EQ(collector->stop(), 0);
    EXPECT_EQ(stored("handle_id LIKE 'a-%'"), 2);
}

// A time far in the future must not become the watermark, neither from a row already in the table
// nor from the file: every genuine event would then look old.
TEST_F(CollectorTest, EventsFarAheadOfTheClockAreHeldBackAndNoWatermark) {
    // A row from a filer clock jump is already stored: the watermark ignores it.
    store_row(db_, "filer", qv::Instant{qv::now_utc().micros + 48LL * 3600 * 1000000}, "jumped");
    const fs::path file = base_ / "audit/filer.xml";
    std::vector<Ev> events = read_events(3, 10, "a");
    Ev future = ev(qv::Instant{qv::now_utc().micros + 72LL * 3600 * 1000000}, "(v);/share/future.docx");
    future.handle = "future";
    // Placed second, so that two genuine events follow it and show that reading goes on past it.
    events.insert(events.begin() + 1, future);
    write_file(file, audit_xml(Dialect::ontap, events));
    Json c = config(0.1);
    c["audit_sources"].push_back(source("filer", file));
    write_config(c);
    auto collector = start();
    // The jumped row and the three genuine events; the future one is not stored.
    ASSERT_TRUE(wait_stored(4)) << collector->output();
    ASSERT_TRUE(collector->wait_for("✅ All audit sources processed", 20s, 3));
    // Genuine events that arrive later are not "old".
    std::vector<Ev> more = read_events(2, 1, "b");
    events.insert(events.end(), more.begin(), more.end());
    write_file(file, audit_xml(Dialect::ontap, events));
    ASSERT_TRUE(wait_stored(6)) << collector->output();
    EXPECT_EQ(collector->stop(), 0);
    EXPECT_EQ(stored("handle_id = 'future'"), 0);
    const std::string out = collector->output();
    // One warning per file and cycle.
    EXPECT_EQ(collector->count("1 events dated more than 24 hours after the collector's clock held back"),
              collector->count("📄 filer.xml: ")) << out;
    EXPECT_NE(out.find("check the filer's clock"), std::string::npos) << out;
    EXPECT_NE(out.find("📄 filer.xml: 3 new | 0 skipped"), std::string::npos) << out;
}

// Opening a FIFO for reading blocks while nobody writes to it, and /dev/zero has no end. Either
// would hang a reader that opens whatever the path names, and the later sources with it.
TEST_F(CollectorTest, AFifoSocketOrDeviceIsASourceErrorAndTheOthersGoOn) {
    const fs::path fifo = base_ / "audit/pipe.xml";
    fs::create_directories(fifo.parent_path());
    // mkfifo does not create parent directories, hence the call before it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path good = base_ / "audit/good.xml";
    write_file(good, audit_xml(Dialect::ontap, read_events(2, 5, "good")));
    // In a directory source, a FIFO among the files fails alone: the files on either side are read.
    const fs::path dir = base_ / "rotated";
    write_file(dir / "a.xml", audit_xml(Dialect::ontap, read_events(2, 5, "dir-a")));
    ASSERT_EQ(::mkfifo((dir / "b.xml").c_str(), 0600), 0);
    write_file(dir / "c.xml", audit_xml(Dialect::ontap, read_events(2, 5, "dir-c")));
    Json c = config(0.1);
    // The two bad sources come first, so the others are reached only if those fail quickly.
    c["audit_sources"] = Json::array({source("pipe", fifo), source("device", "/dev/zero"), source("good", good),
                                      Json{{"name", "dir"}, {"audit_dir", dir.string()}}});
    write_config(c);
    auto collector = start();
    // Two events from good.xml and two from each regular file on either side of the FIFO.
    ASSERT_TRUE(wait_stored(6)) << collector->output();
    ASSERT_TRUE(collector->wait_for("✅ All audit sources processed", 20s, 3)) << collector->output();
    EXPECT_EQ(collector->stop(), 0);  // nothing blocks: the stop is honoured
    EXPECT_GE(collector->count("❌ Failed to process source pipe: " + fifo.string() + " is not a regular file"), 3u)
        << collector->output();
    EXPECT_GE(collector->count("❌ Failed to process source device: /dev/zero is not a regular file"), 3u)
        << collector->output();
    // The error is logged in each cycle, but its alert is sent once within the rate limit.
    EXPECT_EQ(bot_messages_containing("Failed to process source pipe"), 1u);
    EXPECT_GE(collector->count("❌ Failed to process source dir: " + (dir / "b.xml").string() + " is not a regular file"), 3u)
        << collector->output();
    EXPECT_EQ(stored("source_system = 'dir'"), 4);
    EXPECT_EQ(bot_messages_containing("Failed to process source dir"), 1u);
}

// ---- Paths ------------------------------------------------------------------------------------

TEST_F(CollectorTest, PathRulesWarnAndAlertOncePerWindow) {
    const fs::path share = base_ / "share";  // a plain directory, not a mount point
    write_file(share / "present.xml", audit_xml(Dialect::ontap, read_events(2, 3, "present")));
    write_file(base_ / "abs.xml", audit_xml(Dialect::ontap, read_events(1, 3, "abs")));
    Json c = config(0.1);
    // One source per way of resolving a path: no file, a relative file without a target, a target
    // that is missing, a file missing below an existing target, both spellings of the target, an
    // absolute file, a mount of the wrong type, and the root directory.
    c["audit_sources"] = Json::array({
        Json{{"name", "no-file"}},
        Json{{"name", "no-mount"}, {"audit_file", "x.xml"}},
        Json{{"name", "gone-mount"}, {"audit_file", "x.xml"}, {"mount", {{"target", "/nonexistent/mnt"}}}},
        Json{{"name", "missing-file"}, {"audit_file", "audit/missing.xml"}, {"target", share.string()}},
        Json{{"name", "both"}, {"audit_file", "present.xml"}, {"target", share.string()}, {"mount", {{"target", "/nonexistent"}}}},
        Json{{"name", "absolute"}, {"audit_file", (base_ / "abs.xml").string()}, {"target", "/nonexistent/ignored"}},
        Json{{"name", "bad-mount"}, {"audit_file", "x.xml"}, {"mount", "not a map"}},
        Json{{"name", "root"}, {"audit_file", "nonexistent-qv-file.xml"}, {"target", "/"}},
    });
    write_config(c);

    auto collector = start();
    ASSERT_TRUE(collector->wait_for("✅ All audit sources processed", 20s, 3)) << collector->output();
    // The missing file appears: its warning ends with a line of its own.
    const std::string share_text = share.string();
    write_file(share / "audit/missing.xml", audit_xml(Dialect::ontap, read_events(1, 5, "late")));
    ASSERT_TRUE(collector->wait_for("✅ Cleared: Audit file not found: " + share_text + "/audit/missing.xml", 20s))
        << collector->output();
    EXPECT_EQ(collector->stop(), 0);
    std::string out = collector->output();
    // A lasting state is written when it begins, not at every cycle; errors are written each time.
    for (const std::string& line : {
             std::string("⚠️ Source no-file missing 'audit_file' setting"),
             std::string("⚠️ Relative audit_file 'x.xml' for no-mount but no mount target provided"),
             std::string("⚠️ Mount target does not exist: /nonexistent/mnt"),
             "⚠️  Audit file not found: " + share_text + "/audit/missing.xml",
             std::string("⚠️  Audit file not found: /nonexistent-qv-file.xml"),
         })
        EXPECT_EQ(count_of(out, line), 1u) << line << "\n" << out;
    // Once for each of the two sources on the share.
    EXPECT_EQ(count_of(out, "⚠️ Mount target " + share_text + " is reachable but not reported as a mounted filesystem"), 2u)
        << out;
    for (const std::string& line : {std::string("❌ Failed to process source bad-mount: "), std::string("───── Source 8/8: root ─────")})
        EXPECT_GE(count_of(out, line), 3u) << line << "\n" << out;
    // The root is a mount point; an absolute path never looks at its target.
    EXPECT_EQ(count_of(out, "Mount target / is reachable"), 0u) << out;
    EXPECT_EQ(count_of(out, "/nonexistent/ignored"), 0u) << out;
    // Its target exists and its mount.target does not, so finding the file shows that target takes
    // precedence.
    EXPECT_EQ(stored("source_system = 'both'"), 2);
    EXPECT_EQ(stored("source_system = 'absolute'"), 1);

    // One alert per message in its rate-limit window, cycle after cycle; none for the missing setting
    // or the mount-point warning.
    EXPECT_EQ(bot_messages_containing("⚠️ *QUORVELMAR WARNING — MEDIUM*"), 4u);
    EXPECT_EQ(bot_messages_containing("⚠️ Warning: `Relative audit_file 'x.xml' for no-mount but no mount target provided`\n"
                                      "📂 Source: `no-mount`\n🔍 Details: `Configure mount.target or provide absolute path`"),
              1u);
    EXPECT_EQ(bot_messages_containing("📂 Source: `gone-mount`\n🔍 Details: `Collector cannot access audit logs`"), 1u);
    EXPECT_EQ(bot_messages_containing("🔍 Details: `Expected path: " + share_text + "/audit/missing.xml`"), 1u);
    EXPECT_EQ(bot_messages_containing("🚨 *QUORVELMAR ERROR — HIGH*"), 1u);
    EXPECT_EQ(bot_messages_containing("📂 Source: `Source: bad-mount`"), 1u);
    EXPECT_EQ(bot_messages_containing("missing 'audit_file'"), 0u);
    EXPECT_EQ(bot_messages_containing("mounted filesystem"), 0u);
}

// ---- Directory sources, unchanged files, parallel reading ------------------------------------

Json dir_source(const std::string& name, const fs::path& dir) {
    // Names no file_pattern, so the tests that use it also cover the default pattern.
    return Json{{"name", name}, {"audit_dir", dir.string()}, {"free_space_warning_percent", 0}};
}

// The lines of the `back`-th complete cycle from the end (1: the last), without their times.
std::vector<std::string> cycle_lines(const std::string& out, std::size_t back = 1) {
    // Lets two runs be compared cycle by cycle. Only cycles with both a header and an end line
    // count, so a cycle cut short by a stop is left out. back must be at least 1.
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::vector<std::pair<std::size_t, std::size_t>> cycles;
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t begin = kNone;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // A new header replaces an unfinished one, so a pair cannot span two cycles.
        if (lines[i].find("📋 PROCESSING CYCLE") != std::string::npos) begin = i;
        if (begin != kNone && lines[i].find("✅ All audit sources processed") != std::string::npos) {
            cycles.emplace_back(begin, i);
            begin = kNone;
        }
    }
    std::vector<std::string> out_lines;
    // Too few complete cycles give an empty list. Two empty lists compare equal, which is why the
    // callers also check that the result is not empty.
    if (cycles.size() < back) return out_lines;
    auto [from, to] = cycles[cycles.size() - back];
    for (std::size_t i = from; i <= to; ++i) {
        // Drops the text up to the first separator, which is the time: "T - MA - INFO - x" becomes
        // "MA - INFO - x". A line without a separator is kept whole.
        std::size_t cut = lines[i].find(" - ");
        out_lines.push_back(cut == std::string::npos ? lines[i] : lines[i].substr(cut + 3));
    }
    return out_lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// Between the two writes below a cycle may see the old active file beside the rotated one, which
// holds the same first thousand events. Each event must be stored all the same, and only once.
TEST_F(CollectorTest, RotationBetweenTwoCyclesLosesNothing) {
    const fs::path dir = base_ / "audit/svm1";
    const fs::path active = dir / "audit_svm1_last.xml";
    // The batches A, B and C end 40, 20 and 1 minutes ago and last under 17 minutes each. They do
    // not overlap, and A still lies inside the first one-hour window.
    std::vector<Ev> first = read_events(1000, 40, "A");
    write_file(active, audit_xml(Dialect::ontap, first));
    Json c = config(1);
    c["audit_sources"].push_back(dir_source("svm1", dir));
    write_config(c);
    auto collector = start();
    ASSERT_TRUE(wait_stored(1000)) << collector->output();

    // The filer writes 1,000 more into the active file, rotates it and starts a new one.
    std::vector<Ev> second = first;
    for (const Ev& e : read_events(1000, 20, "B")) second.push_back(e);
    write_file(dir / "audit_svm1_D2026-01-01-T00-00-00_0000000001.xml", audit_xml(Dialect::ontap, second));
    // The active name now holds different content, so progress kept for the old file must not be
    // applied to it.
    write_file(active, audit_xml(Dialect::ontap, read_events(1000, 1, "C")));
    ASSERT_TRUE(wait_stored(3000, 30s)) << collector->output();
    const std::size_t passes = collector->count("✅ All audit sources processed");
    ASSERT_TRUE(collector->wait_for("✅ All audit sources processed", 20s, passes + 2));
    EXPECT_EQ(collector->stop(), 0);
    EXPECT_EQ(stored(), 3000);
    EXPECT_EQ(db_.scalar("SELECT count(DISTINCT unique_id) FROM velmar_events"), "3000");
}

// One sequence of directory changes, run twice: once settled by running on (unchanged files are
// skipped, grown ones read from where they ended), once by a restart before each recorded cycle
// (nothing kept: every file read whole). The lines of each step's settled cycle and the rows are
// the same.
class CollectorSkipTest : public CollectorTest {
protected:
    // steps has the log lines of one settled cycle per directory change; rows is the event table
    // at the end.
    struct Run {
        std::vector<std::vector<std::string>> steps;
        std::vector<qv::test::SqlRow> rows;
    };

    // The tag goes into the file names, so the two runs have separate paths, and the test maps one
    // to the other before comparing. The source names are equal, so the stored events are deleted
    // first.
    Run run(const std::string& tag, bool restart_to_settle) {
        Run r;
        const fs::path dir = base_ / ("audit-" + tag);
        std::error_code ec;
        fs::remove_all(dir, ec);
        Json c = config(0.1);
        c["processing"]["reader_threads"] = 2;
        c["audit_sources"].push_back(dir_source("svm", dir));
        c["audit_sources"].push_back(source("single", base_ / ("single-" + tag + ".xml")));
        write_config(c);
        db_.query("DELETE FROM velmar_events");

        std::vector<Ev> rotated = read_events(100, 50, "r1");
        std::vector<Ev> active = read_events(50, 30, "act");
        std::vector<Ev> single = read_events(30, 20, "single");
        std::unique_ptr<CollectorProcess> current;
        // Called after each change. It waits until the collector has surely seen the change,
        // restarts it if the run asks for that, and records the last complete cycle. The pointer
        // is taken by reference because a restart puts a new process in its place.
        auto settle = [&](std::unique_ptr<CollectorProcess>& p) {
            const std::size_t passes = p->count("✅ All audit sources processed");
            // Running on needs one more pass than restarting: the last one must find nothing left
            // to read, since it is the one recorded. In the other mode that role falls to the
            // first cycle of the new process.
            EXPECT_TRUE(p->wait_for("✅ All audit sources processed", 20s, passes + (restart_to_settle ? 2 : 3))) << p->output();
            if (restart_to_settle) {
                EXPECT_EQ(p->stop(), 0);
                p = start();
                EXPECT_TRUE(p->wait_for("✅ All audit sources processed")) << p->output();
            }
            r.steps.push_back(cycle_lines(p->output()));
        };
        write_file(dir / "r1.xml", audit_xml(Dialect::ontap, rotated));
        write_file(dir / "last.xml", audit_xml(Dialect::ontap, active));
        write_file(dir / "single.xml.txt", "not matched by the pattern");
        write_file(base_ / ("single-" + tag + ".xml"), audit_xml(Dialect::ontap, single));
        auto collector = start();
        settle(collector);
        // The active file grows in place (the same inode); the single file too.
        for (const Ev& e : read_events(30, 25, "act2")) active.push_back(e);
        {
            // Opening for reading and writing does not truncate. The file keeps its inode and does
            // not shrink in between, so a reader sees it grow; only the old closing tag is
            // overwritten by the next event.
            std::ofstream grow(dir / "last.xml", std::ios::binary | std::ios::in | std::ios::out);
            const std::string all = audit_xml(Dialect::ontap, active);
            grow << all;  // the new text is a continuation of the old one up to its closing tag
        }
        for (const Ev& e : read_events(5, 15, "single2")) single.push_back(e);
        write_file(base_ / ("single-" + tag + ".xml"), audit_xml(Dialect::ontap, single));
        settle(collector);
        // Rotation: renamed, a new active file begins.
        fs::rename(dir / "last.xml", dir / "r2.xml");
        write_file(dir / "last.xml", audit_xml(Dialect::ontap, read_events(10, 12, "act3")));
        settle(collector);
        // Replaced by another file of the same name, holding old and new events.
        std::vector<Ev> replaced(rotated.begin(), rotated.begin() + 10);
        // Ten events that are already stored and seven new ones, newer than anything stored so
        // far, under a name whose former file is gone.
        for (const Ev& e : read_events(7, 10, "r1b")) replaced.push_back(e);
        write_file(dir / "r1.xml", audit_xml(Dialect::ontap, replaced));
        settle(collector);
        // Truncated to an empty document, then a restart, then rewritten.
        write_file(dir / "last.xml", audit_xml(Dialect::ontap, {}));
        settle(collector);
        EXPECT_EQ(collector->stop(), 0);
        auto again = start();
        settle(again);
        write_file(dir / "last.xml", audit_xml(Dialect::ontap, read_events(20, 5, "act4")));
        fs::remove(dir / "r2.xml");
        settle(again);
        EXPECT_EQ(again->stop(), 0);
        // The event times are those of the run; the handles name the events.
        r.rows = db_.query("SELECT handle_id, result, source_system FROM velmar_events ORDER BY handle_id");
        return r;
    }
};

TEST_F(CollectorSkipTest, UnchangedFilesSkippedGiveTheLinesAndRowsOfAFullRead) {
    Run skipping = run("A", false);
    Run reading = run("B", true);
    ASSERT_EQ(skipping.steps.size(), reading.steps.size());
    for (std::size_t i = 0; i < skipping.steps.size(); ++i) {
        SCOPED_TRACE(i);
        // The paths differ by the run's directory name only.
        std::string a = join_lines(skipping.steps[i]), b = join_lines(reading.steps[i]);
        // Ends because the replacement no longer contains the text searched for. Both the
        // directory and the single file's name carry the tag, hence two loops.
        for (std::size_t p; (p = b.find("audit-B")) != std::string::npos;) b.replace(p, 7, "audit-A");
        for (std::size_t p; (p = b.find("single-B")) != std::string::npos;) b.replace(p, 8, "single-A");
        EXPECT_EQ(a, b);
        EXPECT_FALSE(skipping.steps[i].empty());
    }
    EXPECT_EQ(skipping.rows, reading.rows);
    // In the order of the names: r1, act, act2, single, single2, act3, r1b and act4, 252 rows in
    // all. The ten old events in the replaced file add none.
    EXPECT_EQ(skipping.rows.size(), 100u + 50 + 30 + 30 + 5 + 10 + 7 + 20);
    // The settled cycles of the skipping run read nothing: the unchanged files share one line.
    EXPECT_NE(join_lines(skipping.steps[0]).find("📄 2 files unchanged"), std::string::npos)
        << join_lines(skipping.steps[0]);
    // If the file had been read again, it would have a line of its own with no new events.
    EXPECT_EQ(join_lines(skipping.steps[0]).find("📄 r1.xml: 0 new"), std::string::npos) << join_lines(skipping.steps[0]);
}

// The same comparison for a directory of EVTX files: a rotated file left unchanged, the active
// file growing in place (into its last chunk, the size unchanged, then into new chunks), a file
// replaced by another of the same name, and a restart between growths.
class CollectorEvtxSkipTest : public CollectorSkipTest {
protected:
    // Goes through the same XML rendering as the other tests, so the EVTX files carry the same
    // items and handles. The writer is only added to, so writing it out again gives the older
    // events followed by the new ones.
    static void append(qv::test::EvtxWriter& w, const std::vector<Ev>& events) {
        for (const auto& node : qv::test::evtx_events_from_xml(audit_xml(Dialect::ontap, events), qv::test::kEvtxOntapNamespace))
            w.add(node);
    }
    // Another file under the name: written beside it and renamed over it.
    static void replace(const fs::path& path, const qv::test::EvtxWriter& w) {
        // The rename within one directory swaps the file in one step and gives it another inode,
        // so a running collector does not meet a half-written one. The temporary name ends in .new
        // and does not match the source's *.evtx pattern.
        w.write_file(path.string() + ".new");
        fs::rename(path.string() + ".new", path);
    }

    // The counterpart of run() for EVTX files, with the same two ways of settling. The steps are
    // the first read, growth at equal size, growth in size, replacement, a plain restart and
    // growth after it.
    Run run_evtx(const std::string& tag, bool restart_to_settle) {
        Run r;
        const fs::path dir = base_ / ("evtx-" + tag);
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::create_directories(dir);
        Json c = config(0.1);
        c["processing"]["reader_threads"] = 2;
        Json src = dir_source("svm", dir);
        src["file_pattern"] = "*.evtx";
        c["audit_sources"].push_back(src);
        write_config(c);
        db_.query("DELETE FROM velmar_events");

        std::unique_ptr<CollectorProcess> current;
        // The recorded cycle must have nothing left to read. Running on allows three further
        // passes for that; restarting needs two and then records the new process's first cycle.
        auto settle = [&](std::unique_ptr<CollectorProcess>& p) {
            const std::size_t passes = p->count("✅ All audit sources processed");
            EXPECT_TRUE(p->wait_for("✅ All audit sources processed", 20s, passes + (restart_to_settle ? 2 : 3))) << p->output();
            if (restart_to_settle) {
                EXPECT_EQ(p->stop(), 0);
                p = start();
                EXPECT_TRUE(p->wait_for("✅ All audit sources processed")) << p->output();
            }
            r.steps.push_back(cycle_lines(p->output()));
        };
        qv::test::EvtxWriter rotated, active({.first_record_id = 1, .dirty = true});
        append(rotated, read_events(100, 50, "r1"));
        append(active, read_events(50, 30, "act"));
        rotated.write_file(dir / "r1.evtx");
        active.write_file(dir / "last.evtx");
        // Rotated before the active file was last written, as on the filer.
        fs::last_write_time(dir / "r1.evtx", fs::last_write_time(dir / "last.evtx") - 10s);
        auto collector = start();
        settle(collector);
        // Into the active file's last chunk: the same size, a new modification time.
        const auto size = fs::file_size(dir / "last.evtx");
        append(active, read_events(5, 25, "act2"));
        active.write_file(dir / "last.evtx");
        // Guards the test itself: if the five events no longer fitted into the last chunk, this
        // step would not cover a change that leaves the size alone.
        EXPECT_EQ(fs::file_size(dir / "last.evtx"), size);
        settle(collector);
        // Into new chunks.
        append(active, read_events(300, 20, "act3"));
        active.write_file(dir / "last.evtx");
        EXPECT_GT(fs::file_size(dir / "last.evtx"), size);
        settle(collector);
        // Replaced by another file of the same name, holding old and new events.
        qv::test::EvtxWriter other;
        // The same prefix gives the same handles as the first ten events of the old file. The
        // final count of distinct handles would expose them if they were stored a second time.
        append(other, read_events(10, 50, "r1"));
        append(other, read_events(7, 15, "r1b"));
        replace(dir / "r1.evtx", other);
        settle(collector);
        EXPECT_EQ(collector->stop(), 0);
        auto again = start();
        settle(again);
        // Written after a restart, so the new process has to find where the grown file goes on
        // without having read its beginning.
        append(active, read_events(20, 5, "act4"));
        active.write_file(dir / "last.evtx");
        settle(again);
        EXPECT_EQ(again->stop(), 0);
        r.rows = db_.query("SELECT handle_id, result, source_system FROM velmar_events ORDER BY handle_id");
        return r;
    }
};

TEST_F(CollectorEvtxSkipTest, UnchangedAndGrownEvtxFilesGiveTheLinesAndRowsOfAFullRead) {
    Run skipping = run_evtx("A", false);
    Run reading = run_evtx("B", true);
    ASSERT_EQ(skipping.steps.size(), reading.steps.size());
    for (std::size_t i = 0; i < skipping.steps.size(); ++i) {
        SCOPED_TRACE(i);
        std::string a = join_lines(skipping.steps[i]), b = join_lines(reading.steps[i]);
        for (std::size_t p; (p = b.find("evtx-B")) != std::string::npos;) b.replace(p, 6, "evtx-A");
        EXPECT_EQ(a, b);
        EXPECT_FALSE(skipping.steps[i].empty());
    }
    EXPECT_EQ(skipping.rows, reading.rows);
    // r1, act, act2, act3, r1b and act4: 482 rows.
    EXPECT_EQ(skipping.rows.size(), 100u + 50 + 5 + 300 + 7 + 20);
    EXPECT_EQ(db_.scalar("SELECT count(DISTINCT handle_id) FROM velmar_events"), std::to_string(skipping.rows.size()));
    // The third step, recorded after the growth into new chunks: both files must be unchanged
    // again by then.
    const std::string settled = join_lines(skipping.steps[2]);
    EXPECT_NE(settled.find("📄 2 files unchanged"), std::string::npos) << settled;
}

// After a restart nothing is known in memory, but a file last changed well before the source's
// newest stored event cannot hold news. Its modification time alone has to rule it out; the broken
// content shows whether it was opened.
TEST_F(CollectorTest, AFileLastChangedLongBeforeTheWatermarkIsNotReadAfterARestart) {
    const fs::path dir = base_ / "audit/svm";
    store_row(db_, "svm", minutes_ago(30), "stored");
    // Not even well-formed: reading it would log an error.
    write_file(dir / "old.xml", "<Events><Event>");
    // Taken from the file clock, because last_write_time wants a time of that clock and its epoch
    // may differ from the system clock's.
    const auto three_hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(3);
    fs::last_write_time(dir / "old.xml", three_hours_ago);
    write_file(dir / "new.xml", audit_xml(Dialect::ontap, read_events(3, 5, "n")));
    Json c = config(0.1);
    c["audit_sources"].push_back(dir_source("svm", dir));
    write_config(c);
    auto collector = start();
    // The stored row plus the three events of the new file.
    ASSERT_TRUE(wait_stored(4)) << collector->output();
    ASSERT_TRUE(collector->wait_for("✅ All audit sources processed", 20s, 3));
    EXPECT_EQ(collector->stop(), 0);
    EXPECT_EQ(collector->count("Failed to parse audit file"), 0u) << collector->output();
    // Passed over once; from then on it is one of the source's unchanged files.
    EXPECT_EQ(collector->count("📄 old.xml: not read, unchanged since before the source's newest stored event"), 1u);
    EXPECT_GE(collector->count("📄 2 files unchanged"), 2u) << collector->output();
    // Oldest first: the old file's line comes before the new file's.
    const std::string out = collector->output();
    EXPECT_LT(out.find("📄 old.xml"), out.find("📄 new.xml: 3 new | 0 skipped")) << out;
}

// An empty directory, or one where no name matches the pattern, is an ordinary state and not an
// error. A missing one is reported like a missing file, and a source that sets both keys uses the
// file.
TEST_F(CollectorTest, DirectorySourceRulesMissingEmptyAndBothKeys) {
    const fs::path empty = base_ / "audit/empty";
    fs::create_directories(empty);
    const fs::path file = base_ / "audit/one.xml";
    write_file(file, audit_xml(Dialect::ontap, read_events(2, 5, "one")));
    Json c = config(0.1);
    // Only one.xml holds events, so the two rows waited for below must come from the source named
    // both. The last source shows that a relative audit_dir is resolved against its target.
    c["audit_sources"] = Json::array({dir_source("missing", base_ / "audit/nope"), dir_source("empty", empty),
                                      Json{{"name", "both"}, {"audit_file", file.string()}, {"audit_dir", empty.string()}},
                                      Json{{"name", "relative"}, {"audit_dir", "empty"}, {"target", (base_ / "audit").string()},
                                           {"file_pattern", "*.log"}}});
    write_config(c);
    auto collector = start();
    ASSERT_TRUE(wait_stored(2)) << collector->output();
    ASSERT_TRUE(collector->wait_for("✅ All audit sources processed", 20s, 3));
    EXPECT_EQ(collector->stop(), 0);
    // A lasting state: written when it begins, not every cycle.
    EXPECT_EQ(collector->count("⚠️  Audit file not found: " + (base_ / "audit/nope").string()), 1u) << collector->output();
    EXPECT_EQ(collector->count("⚠️ Source both sets both 'audit_file' and 'audit_dir': audit_dir " + empty.string() +
                               " is ignored"),
              1u);
    EXPECT_EQ(collector->count("Failed to process source"), 0u) << collector->output();
    EXPECT_EQ(stored("source_system = 'both'"), 2);
}

// The lines of each source of a cycle: a line that names one of the sources s0 ... s9 (its file,
// its count or findings line, its header) and the lines after it that name none, apart from the
// store's "💾 DB" lines, which come from the store threads (returned sorted in `stores`).
std::map<std::string, std::string> lines_by_source(const std::vector<std::string>& lines, std::vector<std::string>& stores) {
    // Accepts a source name only where one of three things follows: ".xml" in a file's line, a
    // colon in a count or findings line, or the rule that closes a header. Compiled once, as the
    // function runs for each configuration.
    static const std::regex names(R"(\b(s[0-9])(\.xml|: | ─))");
    std::map<std::string, std::string> out;
    // Lines before the first source belong to the cycle. From then on a line without a name goes
    // to the source named last, and the closing line of the cycle switches back.
    std::string current = "(cycle)";
    for (const std::string& line : lines) {
        if (line.find("💾 DB: +") != std::string::npos) {
            stores.push_back(line);
            continue;
        }
        if (std::smatch m; std::regex_search(line, m, names)) current = m[1];
        else if (line.find("✅ All audit sources processed") != std::string::npos) current = "(cycle)";
        out[current] += line + "\n";
    }
    // With several connections the stores finish in any order, so only their sorted set can be
    // compared.
    std::sort(stores.begin(), stores.end());
    return out;
}

// Runs the same files through four combinations of reader threads and store connections. The
// first, one of each, is the reference for the others.
TEST_F(CollectorTest, ReaderThreadsAndStoreConnectionsGiveTheSameRowsAndLines) {
    struct Run {
        int reader_threads, store_connections;
    };
    // The second run changes the readers only and must match the reference line by line; the other
    // two use several store connections and are compared per source.
    const std::vector<Run> runs = {{1, 1}, {4, 1}, {4, 4}, {1, 4}};
    std::vector<std::string> first_cycles, stores;
    std::vector<std::map<std::string, std::string>> per_source;
    std::vector<std::vector<std::string>> store_lines;
    std::vector<std::vector<qv::test::SqlRow>> rows;
    for (const Run& run : runs) {
        SCOPED_TRACE(fmt::format("reader_threads {}, store_connections {}", run.reader_threads, run.store_connections));
        db_.query("DELETE FROM velmar_events");
        db_.query("DELETE FROM threat_detections");
        db_.query("DELETE FROM velmar_source_files");  // the progress goes with the rows
        Json c = config(0.2);
        c["processing"]["reader_threads"] = run.reader_threads;
        c["processing"]["store_connections"] = run.store_connections;
        for (int i = 0; i < 6; ++i) {
            const std::string name = fmt::format("s{}", i);
            const fs::path file = base_ / fmt::format("audit/{}.xml", name);
            // The files are written in the first run only and then reused. Event times come from
            // the clock, so new files would give other keys and the rows could not be compared.
            // The address comparison works because the loop goes by reference.
            if (&run == &runs.front()) {
                std::vector<Ev> events = read_events(200 + 50 * i, 10, name);
                events.push_back(ev(minutes_ago(2), fmt::format("(v);/share/{}/x.crypted", name)));
                // The fourth source gets a document that does not parse, which shows that an error
                // line also stays with its source when threads are used.
                write_file(file, i == 3 ? std::string("<Events><broken>") : audit_xml(Dialect::ontap, events));
            }
            c["audit_sources"].push_back(source(name, file));
        }
        c["threat_detection"] = Json{{"file_extension_monitoring", {"crypted"}}};
        write_config(c);
        auto collector = start();
        ASSERT_TRUE(collector->wait_for("✅ All audit sources processed", 20s, 2)) << collector->output();
        EXPECT_EQ(collector->stop(), 0);
        // Counting back by the number of finished cycles gives the first one, the only one that
        // reads the events.
        std::vector<std::string> lines = cycle_lines(collector->output(), collector->count("✅ All audit sources processed"));
        // The alerter's lines come from its own delivery thread, in their own order.
        std::erase_if(lines, [](const std::string& l) { return l.rfind("TG - ", 0) == 0; });
        first_cycles.push_back(join_lines(lines));
        // emplace_back returns the new, empty list, which the call then fills with the store
        // lines; the per-source map is its result.
        per_source.push_back(lines_by_source(lines, store_lines.emplace_back()));
        rows.push_back(db_.query("SELECT e.unique_id, e.result, t.detection_reason FROM velmar_events e "
                                 "LEFT JOIN threat_detections t ON t.audit_event_id = e.id ORDER BY e.unique_id"));
    }
    // One store connection: the lines of the plain sequence, whatever the reader threads.
    EXPECT_EQ(first_cycles[0], first_cycles[1]);
    // Several: each source's lines as in the sequence, the sources' blocks interleaved.
    for (std::size_t i = 1; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(per_source[i], per_source[0]);
        EXPECT_EQ(store_lines[i], store_lines[0]);
        EXPECT_EQ(rows[i], rows[0]);
    }
    // Six sources and the entry for the cycle's own lines.
    EXPECT_EQ(per_source[0].size(), 6u + 1);
    // The source that does not parse stores nothing, so five remain.
    EXPECT_EQ(store_lines[0].size(), 5u);
    // The events of the five readable sources, plus one suspicious file for each of six, less the
    // one of the broken source: 1605.
    EXPECT_EQ(rows[0].size(), 200u + 250 + 300 + 400 + 450 + 6 - 1);
    EXPECT_EQ(db_.count("threat_detections"), 5);
    EXPECT_NE(per_source[0]["s3"].find("Failed to parse audit file"), std::string::npos) << first_cycles[0];
    EXPECT_NE(per_source[0]["s4"].find("🚨 s4: 1 THREATS DETECTED!"), std::string::npos) << first_cycles[0];
}

// A stop or a kill while several stores are in flight: what committed stays, with its progress;
// what did not is read again; every event is stored once.
TEST_F(CollectorTest, AStopOrAKillWhileStoresAreInFlightStoresEveryEventOnce) {
    // 10,000 events at one per second reach back almost three hours, beyond the default first
    // window, so each source sets a lookback of 24 hours.
    constexpr int kSources = 4, kEvents = 10000;
    Json c = config(0.2);
    c["processing"]["store_connections"] = 4;
    for (int i = 0; i < kSources; ++i) {
        const std::string name = fmt::format("s{}", i);
        const fs::path file = base_ / fmt::format("audit/{}.xml", name);
        write_file(file, audit_xml(Dialect::ontap, read_events(kEvents, 1, name)));
        Json src = source(name, file);
        src["initial_lookback_hours"] = 24;
        c["audit_sources"].push_back(src);
    }
    write_config(c);
    for (int signum : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signum);
        db_.query("DELETE FROM velmar_events");
        db_.query("DELETE FROM velmar_source_files");
        auto collector = start();
        // The first commit: the other sources' stores are running or about to.
        ASSERT_TRUE(collector->wait_for("💾 DB: +", 60s)) << collector->output();
        collector->signal(signum);
        const std::optional<int> status = collector->wait_exit(60s);
        // A killed process has no exit status of its own to check; for it only the rows after the
        // restart count.
        if (signum == SIGTERM) {
            EXPECT_EQ(status, 0) << collector->output();
        }
        // Lets go of the old process object before a second collector starts on the same directory
        // and database.
        collector.reset();
        auto again = start();
        ASSERT_TRUE(wait_stored(kSources * kEvents, 60s)) << again->output();
        ASSERT_TRUE(again->wait_for("✅ All audit sources processed", 20s, 2)) << again->output();
        EXPECT_EQ(again->stop(), 0);
        // Exact, unlike the wait above: a store that was repeated without the unique key catching
        // it would push the count beyond 40,000.
        EXPECT_EQ(stored(), kSources * kEvents);
        EXPECT_EQ(db_.scalar("SELECT count(DISTINCT unique_id) FROM velmar_events"), std::to_string(kSources * kEvents));
        EXPECT_EQ(db_.scalar("SELECT count(*) FROM velmar_source_files"), std::to_string(kSources));
    }
}

// A stop or a kill in the middle of a file read in parts: the parts committed stay, each with the
// file's progress up to it, the restart reads on after the last of them, and every event is
// stored once.
TEST_F(CollectorTest, AStopOrAKillInTheMiddleOfALongFileResumesAfterItsLastStoredPart) {
    // 200,000 events in parts of 20,000 make ten parts, enough for the signal to arrive while some
    // are still to come. At one per second they span more than 55 hours, which the lookback of 100
    // hours covers.
    constexpr long kEvents = 200000, kPart = 20000;
    const fs::path file = base_ / "audit/long.xml";
    write_file(file, audit_xml(Dialect::ontap, read_events(kEvents, 1, "long")));
    const auto file_size = static_cast<long>(fs::file_size(file));
    Json c = config(0.2);
    c["processing"]["batch_events"] = kPart;
    Json src = source("long", file);
    src["initial_lookback_hours"] = 100;
    c["audit_sources"].push_back(src);
    write_config(c);
    for (int signum : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signum);
        db_.query("DELETE FROM velmar_events");
        db_.query("DELETE FROM velmar_source_files");
        auto collector = start();
        // The first such line means that one part has been stored, so the progress checks below
        // have something to find.
        ASSERT_TRUE(collector->wait_for("💾 DB: +", 120s)) << collector->output();
        collector->signal(signum);
        const std::optional<int> status = collector->wait_exit(120s);
        if (signum == SIGTERM) {
            EXPECT_EQ(status, 0) << collector->output();
            EXPECT_EQ(collector->count("⏹️ Stop requested: long is read on from its last stored part"), 1u)
                << collector->output();
        }
        collector.reset();
        // Whole parts, and the file's progress in the middle of the file: after the last part
        // stored, or (parts stored at once) after one stored with every part before it.
        const long before = stored();
        // At least one part and not all ten. A row count that is no multiple of 20,000 would mean
        // that a part had been stored by halves.
        EXPECT_GT(before, 0);
        EXPECT_LT(before, kEvents);
        EXPECT_EQ(before % kPart, 0);
        // The progress may lag behind the rows but not run ahead of them: too low only costs
        // reading a part again, too high would skip events.
        const long recorded = std::stol(db_.scalar("SELECT events FROM velmar_source_files").value_or("0"));
        EXPECT_GT(recorded, 0);
        EXPECT_LE(recorded, before);
        EXPECT_EQ(recorded % kPart, 0);
        // The byte position to read on from must lie inside the file, past its start.
        const long resume = std::stol(db_.scalar("SELECT resume_offset FROM velmar_source_files").value_or("0"));
        EXPECT_GT(resume, 0);
        EXPECT_LT(resume, file_size);

        auto again = start();
        ASSERT_TRUE(wait_stored(kEvents, 120s)) << again->output();
        ASSERT_TRUE(again->wait_for("✅ All audit sources processed", 60s)) << again->output();
        EXPECT_EQ(again->stop(), 0);
        EXPECT_EQ(stored(), kEvents);
        EXPECT_EQ(db_.scalar("SELECT count(DISTINCT unique_id) FROM velmar_events"), std::to_string(kEvents));
        // Read on from the progress recorded, not from the file's start; what was stored after it
        // is read again and not stored twice.
        EXPECT_EQ(again->count(fmt::format("📄 long.xml: {} new | {} skipped", kEvents - recorded, recorded)), 1u)
            << again->output();
        EXPECT_EQ(db_.scalar("SELECT events FROM velmar_source_files"), std::to_string(kEvents));
    }
}

// A part that cannot be stored: the parts after it are not stored either (their progress would
// pass it), and the next cycle reads the file on from the last part stored.
TEST_F(CollectorTest, APartThatFailsIsReadAgainFromTheLastStoredPart) {
    // Five parts; event 2500 lies in the third, so two good parts come before the failure and two
    // after it.
    constexpr long kEvents = 5000, kPart = 1000;
    const fs::path file = base_ / "audit/parts.xml";
    write_file(file, audit_xml(Dialect::ontap, read_events(kEvents, 1, "parts")));
    // The store of the part holding event 2500 fails once.
    db_.query("CREATE SEQUENCE fail_once");
    // The trigger raises its error only while the sequence gives 1. A sequence is not rolled back
    // with its transaction, so the retry gets 2 and passes. Raising the error undoes the whole
    // insert of that part.
    db_.query("CREATE FUNCTION fail_once() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
              "IF NEW.file_path LIKE '%/file_2500.docx' AND nextval('fail_once') = 1 THEN "
              "RAISE EXCEPTION 'refused for the test'; END IF; RETURN NEW; END $$");
    db_.query("CREATE TRIGGER fail_once BEFORE INSERT ON velmar_events FOR EACH ROW EXECUTE FUNCTION fail_once()");
    for (int connections : {1, 4}) {
        SCOPED_TRACE(connections);
        db_.query("DELETE FROM velmar_events");
        db_.query("DELETE FROM velmar_source_files");
        // Makes the next value 1 again, so that the failure also happens in the second round of
        // the loop.
        db_.query("SELECT setval('fail_once', 1, false)");
        Json c = config(0.2);
        c["processing"]["batch_events"] = kPart;
        c["processing"]["store_connections"] = connections;
        Json src = source("parts", file);
        src["initial_lookback_hours"] = 24;
        c["audit_sources"].push_back(src);
        write_config(c);
        auto collector = start();
        ASSERT_TRUE(collector->wait_for("✅ All audit sources processed", 60s, 2)) << collector->output();
        ASSERT_TRUE(wait_stored(kEvents, 60s)) << collector->output();
        EXPECT_EQ(collector->stop(), 0);
        const std::string out = collector->output();
        EXPECT_EQ(collector->count("❌ Failed to insert data for parts: "), 1u) << out;
        EXPECT_EQ(stored(), kEvents);
        EXPECT_EQ(db_.scalar("SELECT count(DISTINCT unique_id) FROM velmar_events"), std::to_string(kEvents));
        EXPECT_EQ(db_.scalar("SELECT events FROM velmar_source_files"), std::to_string(kEvents));
        // The second cycle read on after the parts stored before the failure: 2,000 events with
        // one connection (parts 1 and 2); with four, at least as far as that.
        const std::size_t second = out.find("📋 PROCESSING CYCLE", out.find("❌ Failed to insert data"));
        ASSERT_NE(second, std::string::npos) << out;
        const std::string rest = out.substr(second);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(rest, m, std::regex("📄 parts.xml: (\\d+) new \\| (\\d+) skipped"))) << rest;
        const long skipped = std::stol(m[2]);
        // Whatever the starting point, the new and the skipped events must make up the whole file.
        EXPECT_EQ(std::stol(m[1]) + skipped, kEvents);
        // One connection stores the parts in order, so exactly two precede the failure. With four,
        // a part before it may not have been recorded yet, so the progress can be smaller but must
        // not pass the failed part.
        if (connections == 1) EXPECT_EQ(skipped, 2 * kPart);
        else EXPECT_LE(skipped, 2 * kPart);
    }
}

// The end of a file read in parts commits, with the file's whole progress, only after every
// part: a part still being stored when the end is reached, then refused, leaves the progress
// recorded before it (the end is not stored either), and the next start stores the rest once.
TEST_F(CollectorTest, TheEndOfAFileReadInPartsCommitsOnlyAfterItsParts) {
    // Five parts again, with the fourth one refused. The one-second sleep in the trigger lets the
    // reader reach the end of the file while that part is still being stored, which is the moment
    // the test is about.
    constexpr long kEvents = 5000, kPart = 1000;
    const fs::path file = base_ / "audit/parts.xml";
    write_file(file, audit_xml(Dialect::ontap, read_events(kEvents, 1, "parts")));
    // The part of events 3000-3999 is slow to store, then refused, once.
    db_.query("CREATE SEQUENCE fail_once");
    db_.query("CREATE FUNCTION fail_once() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
              "IF NEW.file_path LIKE '%/file_3500.docx' AND nextval('fail_once') = 1 THEN "
              "PERFORM pg_sleep(1); RAISE EXCEPTION 'refused for the test'; END IF; RETURN NEW; END $$");
    db_.query("CREATE TRIGGER fail_once BEFORE INSERT ON velmar_events FOR EACH ROW EXECUTE FUNCTION fail_once()");
    // With an hour between cycles there is no second cycle to repair the failure, so the state it
    // leaves can be examined.
    Json c = config(3600);  // one cycle
    c["processing"]["batch_events"] = kPart;
    c["processing"]["store_connections"] = 4;
    Json src = source("parts", file);
    src["initial_lookback_hours"] = 24;
    c["audit_sources"].push_back(src);
    write_config(c);
    auto collector = start();
    ASSERT_TRUE(collector->wait_for("✅ All audit sources processed", 60s)) << collector->output();
    EXPECT_EQ(collector->stop(), 0);
    EXPECT_EQ(collector->count("❌ Failed to insert data for parts: "), 1u) << collector->output();
    // In a LIKE pattern each underscore stands for one character, so this matches file_3000 to
    // file_3999: the refused part has to be missing as a whole.
    EXPECT_EQ(db_.scalar("SELECT count(*) FROM velmar_events WHERE file_path LIKE '%/file_3___.docx'"), "0");
    // One part at least is missing, and that alone leaves 4000 rows or fewer.
    EXPECT_LE(stored(), kEvents - kPart);
    const long recorded = std::stol(db_.scalar("SELECT events FROM velmar_source_files").value_or("0"));
    // The three parts before the refused one are the most that may be recorded. A higher number
    // would make the restart skip the lost events.
    EXPECT_LE(recorded, 3 * kPart) << collector->output();

    auto again = start();
    ASSERT_TRUE(wait_stored(kEvents, 60s)) << again->output();
    ASSERT_TRUE(again->wait_for("✅ All audit sources processed", 60s)) << again->output();
    EXPECT_EQ(again->stop(), 0);
    EXPECT_EQ(db_.scalar("SELECT count(DISTINCT unique_id) FROM velmar_events"), std::to_string(kEvents));
    EXPECT_EQ(stored(), kEvents);
    EXPECT_EQ(db_.scalar("SELECT events FROM velmar_source_files"), std::to_string(kEvents));
}

// An enabled key set to null switches the source off, although a source without the key is on. The
// warning comes back in each cycle, and no processing line may appear.
TEST_F(CollectorTest, NoEnabledSourcesWarnsEveryCycle) {
    Json c = config(0.1);
    c["audit_sources"] = Json::array({Json{{"name", "off"}, {"enabled", nullptr}, {"audit_file", "/x"}}});
    write_config(c);
    auto collector = start();
    ASSERT_TRUE(collector->wait_for("⚠️ No enabled audit sources found", 20s, 3)) << collector->output();
    EXPECT_EQ(collector->stop(), 0);
    EXPECT_EQ(collector->count("📊 Processing"), 0u);
}

// ---- Reload -----------------------------------------------------------------------------------

TEST_F(CollectorTest, ReloadsAtTheTenthCycleAndSurvivesABadOrMissingFile) {
    const fs::path file = base_ / "audit/late.xml";
    write_file(file, audit_xml(Dialect::ontap, read_events(2, 3, "late")));
    Json c = config(0.1);
    write_config(c);
    auto collector = start();
    // Waiting for the first cycle makes sure that the old file was loaded, so the write below
    // counts as a change.
    ASSERT_TRUE(collector->wait_for("📋 PROCESSING CYCLE")) << collector->output();

    // Changed during cycle 1: a new source, a new interval and new Telegram settings.
    Json changed = c;
    changed["processing"]["schedule_interval_seconds"] = 0.12;
    // Any change in the Telegram section has to rebuild the alerter, which greets again; the
    // second greeting is counted below.
    changed["alerting"]["telegram"]["rate_limit_minutes"] = 6;
    changed["audit_sources"].push_back(source("late", file));
    write_config(changed);
    ASSERT_TRUE(collector->wait_for("🔄 Configuration reloaded successfully")) << collector->output();
    ASSERT_TRUE(wait_stored(2)) << collector->output();

    std::string out = collector->output();
    std::string before = out.substr(0, out.find("🔄 Configuration file changed, reloading..."));
    // The file is looked at as the tenth cycle begins, before its header is written, so nine
    // headers come first.
    EXPECT_EQ(count_of(before, "📋 PROCESSING CYCLE"), 9u) << out;
    for (const char* line : {"🔄 Telegram configuration changed, updating alerter...", "✅ Telegram Alerter: RELOADED & READY",
                             "🔄 Processing interval changed: 0.1s → 0.12s"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(bot_messages_containing("✅ Telegram alerting is working!"), 2u);

    // A file that no longer parses: the configuration in force stays, and it is tried again.
    write_file(base_ / "config/config.json", "{ not json");
    // Waiting for the second failure shows that a rejected file is not marked as seen: it is tried
    // again at the next check.
    ASSERT_TRUE(collector->wait_for("❌ Failed to reload configuration: ", 20s, 2)) << collector->output();
    // A deleted file is no change at all.
    fs::remove(base_ / "config/config.json");
    std::size_t cycles = collector->count("📋 PROCESSING CYCLE");
    // Checks come every ten cycles, so twelve more cover at least one with the file missing.
    ASSERT_TRUE(collector->wait_for("📋 PROCESSING CYCLE", 20s, cycles + 12));
    EXPECT_EQ(collector->count("❌ Failed to reload configuration: "), 2u);
    // The one good reload and the two failed attempts; the missing file adds none.
    EXPECT_EQ(collector->count("🔄 Configuration file changed"), 3u);
    EXPECT_TRUE(collector->running());
    EXPECT_EQ(collector->stop(), 0);
    EXPECT_EQ(collector->count("📄 late: 2 new events"), 1u);
}

// The modification time triggers the reload, while the follow-up actions depend on the content.
// With equal content the alerter and the interval must be left alone.
TEST_F(CollectorTest, SameContentNewTimeReloadsWithoutSideEffects) {
    Json c = config(0.05);
    write_config(c);
    auto collector = start();
    ASSERT_TRUE(collector->wait_for("📋 PROCESSING CYCLE"));
    write_config(c);  // same text, new modification time
    ASSERT_TRUE(collector->wait_for("🔄 Configuration reloaded successfully")) << collector->output();
    EXPECT_EQ(collector->stop(), 0);
    EXPECT_EQ(collector->count("🔄 Configuration file changed, reloading..."), 1u);
    EXPECT_EQ(collector->count("Telegram configuration changed"), 0u);
    EXPECT_EQ(collector->count("Processing interval changed"), 0u);
}

// Settings the collector cannot run with: refused at start (status 1, the key named) and at a
// reload (the configuration in force stays, the loop goes on).
TEST_F(CollectorTest, InvalidSettingsAreRefusedAtStartAndAtAReload) {
    // spoil damages a working configuration, and named is the text that must follow the error
    // prefix. Some entries leave off the rejected value at the end and match the beginning only.
    struct Case {
        const char* name;
        std::function<void(Json&)> spoil;
        const char* named;
    };
    const std::vector<Case> cases = {
        {"interval text", [](Json& c) { c["processing"]["schedule_interval_seconds"] = "ten"; },
         "processing.schedule_interval_seconds: not a number from 0 to 31536000 (got \"ten\")"},
        {"interval inf text", [](Json& c) { c["processing"]["schedule_interval_seconds"] = "inf"; },
         "processing.schedule_interval_seconds: not a number from 0 to 31536000"},
        {"interval 1e10", [](Json& c) { c["processing"]["schedule_interval_seconds"] = 1e10; },
         "processing.schedule_interval_seconds: not a number from 0 to 31536000 (got 10000000000.0)"},
        {"interval 1e19", [](Json& c) { c["processing"]["schedule_interval_seconds"] = 1e19; },
         "processing.schedule_interval_seconds: not a number from 0 to 31536000"},
        {"interval 1e300", [](Json& c) { c["processing"]["schedule_interval_seconds"] = 1e300; },
         "processing.schedule_interval_seconds: not a number from 0 to 31536000"},
        {"interval negative", [](Json& c) { c["processing"]["schedule_interval_seconds"] = -1; },
         "processing.schedule_interval_seconds: not a number from 0 to 31536000"},
        {"reader threads", [](Json& c) { c["processing"]["reader_threads"] = 0; },
         "processing.reader_threads: not a whole number from 1 to 64 (got 0)"},
        {"duplicate source names",
         [](Json& c) {
             c["audit_sources"] = Json::array({Json{{"name", "filer"}, {"audit_file", "/a.xml"}},
                                               Json{{"name", "other"}, {"audit_file", "/b.xml"}},
                                               Json{{"name", "filer"}, {"audit_file", "/c.xml"}}});
         },
         "duplicate audit source name 'filer' (audit_sources[2].name)"},
        {"source without a name",
         [](Json& c) { c["audit_sources"] = Json::array({Json{{"audit_file", "/a.xml"}}}); },
         "audit source without a 'name' (audit_sources[0])"},
    };
    // Each case runs twice: as the first configuration, where the process must exit, and as a
    // change under a running collector, which must reject it and carry on.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json bad = config(0.05);
        c.spoil(bad);
        write_config(bad);
        auto refused = start();
        EXPECT_EQ(refused->wait_exit(), 1);
        EXPECT_NE(refused->output().find(std::string("❌ Initialization failed: ") + c.named), std::string::npos)
            << refused->output();

        Json good = config(0.05);
        // The file need not exist. The source's header, written in each cycle, serves as the sign
        // that the old configuration is still in use.
        good["audit_sources"] = Json::array({Json{{"name", "kept"}, {"audit_file", "/nonexistent/kept.xml"}}});
        write_config(good);
        auto collector = start();
        ASSERT_TRUE(collector->wait_for("📋 PROCESSING CYCLE")) << collector->output();
        write_config(bad);
        ASSERT_TRUE(collector->wait_for(std::string("❌ Failed to reload configuration: ") + c.named)) << collector->output();
        // The configuration in force stays: the same source, cycle after cycle.
        const std::size_t cycles = collector->count("───── Source 1/1: kept ─────");
        ASSERT_TRUE(collector->wait_for("───── Source 1/1: kept ─────", 20s, cycles + 3)) << collector->output();
        EXPECT_TRUE(collector->running());
        EXPECT_EQ(collector->stop(), 0);
        EXPECT_EQ(collector->count("💥 Fatal error"), 0u) << collector->output();
    }
}

// ---- Command line and backfill -----------------------------------------------------------------

TEST_F(CollectorTest, CommandLineHelpVersionUsageAndCheck) {
    const fs::path file = base_ / "audit/a.xml";
    write_file(file, audit_xml(Dialect::ontap, read_events(2, 5, "a")));
    Json good = config(0.1);
    good["audit_sources"].push_back(source("a", file));
    write_config(good);
    // Two faults in one file: a missing audit path and a database port without a server. Both must
    // be reported, so the check cannot stop at the first.
    Json bad = good;
    bad["audit_sources"].push_back(source("missing", base_ / "audit/missing.xml"));
    bad["database"]["port"] = 1;
    write_file(base_ / "other.json", qv::to_json_text(bad));
    // shown lists texts that must each appear somewhere in the output. The loop also requires the
    // start-up banner to be absent.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> shown;
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, {"Usage: collector [--config PATH] [--check]", "the audit paths"}},
        {{"--version"}, 0, {"collector 0.1.0"}},
        {{"--bogus"}, 2, {"collector: unknown option: --bogus", "Usage: collector"}},
        {{"extra"}, 2, {"Usage: collector"}},
        {{"--check"}, 0, {"configuration OK"}},
        {{"--check", "--config", (base_ / "other.json").string()},
         1,
         {"⚠️  Audit file not found: " + (base_ / "audit/missing.xml").string(), "Database"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto p = start({}, c.args);
        EXPECT_EQ(p->wait_exit(), c.status);
        for (const std::string& text : c.shown) EXPECT_NE(p->output().find(text), std::string::npos) << text << "\n" << p->output();
        EXPECT_EQ(p->output().find("QUORVELMAR - Advanced Threat Detection System"), std::string::npos) << p->output();
    }
    EXPECT_FALSE(fs::exists(base_ / "logs"));  // nothing started, nothing written
    EXPECT_EQ(stored(), 0);

    // --config runs with that file.
    Json elsewhere = config(0.1);
    // The same audit file under another source name, so that the rows show which configuration was
    // used.
    elsewhere["audit_sources"].push_back(source("elsewhere", file));
    write_file(base_ / "elsewhere.json", qv::to_json_text(elsewhere));
    auto collector = start({}, {"--config", (base_ / "elsewhere.json").string()});
    ASSERT_TRUE(wait_stored(2)) << collector->output();
    EXPECT_EQ(collector->stop(), 0);
    EXPECT_EQ(stored("source_system = 'elsewhere'"), 2);
}

TEST_F(CollectorTest, InitialLookbackSetsTheFirstWindowOfANewSource) {
    const fs::path file = base_ / "audit/a.xml";
    std::vector<Ev> events = read_events(3, 5, "recent");
    // Inserting each one at the front turns their order round. All four still lie before the
    // recent events and about two and a half hours back.
    for (const Ev& e : read_events(4, 150, "old")) events.insert(events.begin(), e);  // 2.5 hours back
    write_file(file, audit_xml(Dialect::ontap, events));
    // Three settings for one file: none, which means one hour, then three hours, which takes in
    // the old events, and half an hour. The skipped note must give the window in force, fractions
    // included.
    for (auto [hours, stored_count, line] :
         {std::tuple{Json(nullptr), 3L, std::string("📄 a.xml: 3 new | 4 skipped (older than the source's first window of 1 h)")},
          std::tuple{Json(3), 7L, std::string("📄 a.xml: 7 new | 0 skipped")},
          std::tuple{Json(0.5), 3L, std::string("📄 a.xml: 3 new | 4 skipped (older than the source's first window of 0.5 h)")}}) {
        SCOPED_TRACE(qv::to_json_text(hours));
        db_.query("DELETE FROM velmar_events");
        db_.query("DELETE FROM velmar_source_files");  // the progress goes with the rows
        Json c = config(0.1);
        Json s = source("a", file);
        if (!hours.is_null()) s["initial_lookback_hours"] = hours;
        c["audit_sources"].push_back(s);
        write_config(c);
        auto collector = start();
        ASSERT_TRUE(wait_stored(stored_count)) << collector->output();
        // The second pass finds the file unchanged, which is what the last check of this round
        // looks for.
        ASSERT_TRUE(collector->wait_for("✅ All audit sources processed", 20s, 2));
        EXPECT_EQ(collector->stop(), 0);
        EXPECT_EQ(stored(), stored_count);
        EXPECT_NE(collector->output().find(line), std::string::npos) << collector->output();
        // Once events are stored, the file is one unchanged file, without the note.
        EXPECT_NE(collector->output().find("📄 1 file unchanged\n"), std::string::npos) << collector->output();
    }
}

// ---- Signals ----------------------------------------------------------------------------------

// A 60 s interval: the stop ends the sleep at once (the bound is wide for a loaded machine, and
// far below the interval).
TEST_F(CollectorTest, StopSignalIsLoggedAndEndsTheSleepAtOnce) {
    for (auto [signum, number] : {std::pair{SIGTERM, 15}, std::pair{SIGINT, 2}}) {
        SCOPED_TRACE(number);
        Json c = config(60);
        write_config(c);
        auto collector = start();
        ASSERT_TRUE(collector->wait_for("⚠️ No enabled audit sources found")) << collector->output();
        // The warning is written during the cycle, so a short pause lets the process get into its
        // sleep. A signal before that would not test the interrupted sleep.
        std::this_thread::sleep_for(300ms);  // inside the sleep after that cycle
        const auto signalled = std::chrono::steady_clock::now();
        collector->signal(signum);
        const std::string line = fmt::format("🛑 Received signal {}, initiating shutdown...", number);
        ASSERT_TRUE(collector->wait_for(line, 20s)) << collector->output();
        EXPECT_EQ(collector->wait_exit(20s), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 20s) << "the sleep ran on after the stop";

        std::string out = collector->output();
        EXPECT_EQ(count_of(out, "📋 PROCESSING CYCLE"), 1u) << out;
        // Each search starts where the previous line was found, so the shutdown lines must appear
        // in this order and after the signal's line.
        std::size_t pos = out.find(line);
        for (const char* next : {"🔄 SECTION: SYSTEM SHUTDOWN", "📋 FINAL STATISTICS", "📈 Stats: 0 events | 0 threats | 0.0/sec | Up: 0:00:0",
                                 "📋 DATABASE CLEANUP", "✅ Database connections closed", "✅ SYSTEM SHUTDOWN: COMPLETED",
                                 "🏁 QuorVelmar shutdown complete"}) {
            std::size_t found = out.find(next, pos);
            ASSERT_NE(found, std::string::npos) << next << "\n" << out;
            pos = found;
        }
    }
}

// Plays a log rotation: the file is renamed, and the process keeps writing to the renamed one
// until the signal makes it open the path again. The rest checks that the signal has no other
// effect.
TEST_F(CollectorTest, HangUpReopensTheLogFileAndDoesNothingElse) {
    Json c = config(0.1);
    c["audit_sources"].push_back(source("gone", base_ / "audit/none.xml"));
    write_config(c);
    auto collector = start();
    const fs::path log = base_ / "logs/quorvelmar.log";
    ASSERT_TRUE(collector->wait_for("✅ All audit sources processed")) << collector->output();
    fs::rename(log, base_ / "logs/quorvelmar.log.1");
    collector->signal(SIGHUP);
    // The size of the renamed file, compared again at the end: if later lines still went there, it
    // would have grown.
    const auto old_size = fs::file_size(base_ / "logs/quorvelmar.log.1");
    // The missing file comes and goes again: its warning, written anew, goes to the new file.
    write_file(base_ / "audit/none.xml", audit_xml(Dialect::ontap, read_events(1, 5, "none")));
    ASSERT_TRUE(collector->wait_for("✅ Cleared: Audit file not found", 20s)) << collector->output();
    // The log file takes warnings only, and a lasting state is reported once. Removing the file
    // again starts a new state and so forces a fresh line into the reopened log.
    fs::remove(base_ / "audit/none.xml");
    ASSERT_TRUE(wait_until([&] { return fs::exists(log) && count_of(read_file(log), "Audit file not found") > 0; }, 20s))
        << collector->output();
    const std::size_t cycles = collector->count("✅ All audit sources processed");
    ASSERT_TRUE(collector->wait_for("✅ All audit sources processed", 20s, cycles + 3));
    EXPECT_TRUE(collector->running());
    EXPECT_EQ(fs::file_size(base_ / "logs/quorvelmar.log.1"), old_size);
    EXPECT_EQ(collector->stop(), 0);
    // The one is the final stop. The hang-up must not be announced as a shutdown.
    EXPECT_EQ(collector->count("Received signal"), 1u) << collector->output();
    EXPECT_EQ(collector->count("⚠️  Audit file not found"), 2u) << "when the state began, twice" << collector->output();
}

// A stop can arrive before the loop has begun. It must then be remembered and lead to an orderly
// shutdown without a single cycle.
TEST_F(CollectorTest, StopSignalDuringInitialisationShutsDownInsteadOfLooping) {
    // The start-up test message is held by the Bot API long enough to signal meanwhile.
    qv::test::FakeResponse slow = qv::test::FakeResponse::json(R"({"ok": true})");
    slow.delay = 1500ms;
    bot_.set_response(kBotPath, slow);
    write_config(config(0.1));
    auto collector = start();
    // The request has arrived, but its answer is delayed, so the process is still busy with
    // start-up when the signal is sent.
    ASSERT_TRUE(bot_.wait_for_requests(1, 20s));
    collector->signal(SIGTERM);
    EXPECT_EQ(collector->wait_exit(), 0);
    std::string out = collector->output();
    EXPECT_NE(out.find("✅ SYSTEM INITIALIZATION: COMPLETED"), std::string::npos) << out;
    // The test message goes out only once start-up succeeded; the signal is honoured after it.
    EXPECT_LT(out.find("✅ SYSTEM INITIALIZATION: COMPLETED"), out.find("✅ Telegram Alerter: READY")) << out;
    EXPECT_NE(out.find("🛑 Received signal 15, initiating shutdown..."), std::string::npos) << out;
    EXPECT_NE(out.find("🏁 QuorVelmar shutdown complete"), std::string::npos) << out;
    EXPECT_EQ(out.find("MONITORING STARTED"), std::string::npos) << out;
    EXPECT_EQ(out.find("PROCESSING CYCLE"), std::string::npos) << out;
}

// Started by hand instead of through start(), because the child needs a pipe without a reader as
// its standard output.
TEST_F(CollectorTest, ClosedStandardOutputEndsSilently) {
    write_config(config(0.1));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // nobody reads: the banner meets a broken pipe
    std::string program = (base_ / "collector").string();
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    int status = 0;
    // Polls without blocking, so a collector that hangs is noticed after 20 seconds and does not
    // hold up the whole test run.
    bool exited = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20s);
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(exited);
    // A broken pipe kills a process by signal unless it is handled. This requires a normal exit,
    // and the next check the status 0.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(base_ / "logs"));  // it ended before the service was built
}

// ---- The database goes away and comes back ----------------------------------------------------

// Stops its database server mid-run, so it gets a cluster of its own.
class CollectorDatabaseRestartTest : public CollectorTest {
protected:
    // The shared cluster serves other tests as well, and stopping it would take their database
    // away.
    CollectorDatabaseRestartTest() : CollectorTest(qv::test::Cluster::own) {}
};

// The rows before the outage, the events written during it and the reconnect must together give
// each event once, without a restart of the collector.
TEST_F(CollectorDatabaseRestartTest, LosesNothingAndStoresNothingTwice) {
    const fs::path file = base_ / "audit/filer.xml";
    std::vector<Ev> events = read_events(50, 20, "a");
    write_file(file, audit_xml(Dialect::ontap, events));
    Json c = config(0.2);
    c["audit_sources"].push_back(source("filer", file));
    write_config(c);
    auto collector = start();
    ASSERT_TRUE(wait_stored(50)) << collector->output();

    // Stopped before the new events are written, so they can be read and stored only after the
    // server is back.
    db_.stop_server();
    std::vector<Ev> more = read_events(50, 10, "b");
    events.insert(events.end(), more.begin(), more.end());
    write_file(file, audit_xml(Dialect::ontap, events));
    // Two failures show that the loop outlives the first one. The result is asserted after the
    // server has been started again, so that a failed wait does not leave it down.
    bool saw_failure = collector->wait_for("❌ Failed to ", 30s, 2);
    db_.start_server();
    ASSERT_TRUE(saw_failure) << collector->output();

    ASSERT_TRUE(wait_stored(100, 60s)) << collector->output();
    // Two further passes after the last event leave time for a wrong second insert to show up in
    // the exact counts below.
    std::size_t passes = collector->count("✅ All audit sources processed");
    ASSERT_TRUE(collector->wait_for("✅ All audit sources processed", 20s, passes + 2));
    EXPECT_EQ(collector->stop(), 0);
    EXPECT_EQ(stored(), 100);
    EXPECT_EQ(db_.scalar("SELECT count(DISTINCT unique_id) FROM velmar_events"), "100");
    EXPECT_EQ(stored("handle_id LIKE 'b-%'"), 50);
}

}  // namespace

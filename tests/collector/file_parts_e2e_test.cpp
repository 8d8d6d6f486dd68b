// Long files read in parts (processing.batch_events smaller than the file) through the real
// collector against a real PostgreSQL: EVTX files stopped and killed between parts, findings of
// parts committed before a part that failed, and the lines of several sources' long files with one
// and with four store connections. Alerts go to a webhook of the tests on 127.0.0.1, which counts
// what arrives.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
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

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::Json;
using qv::test::CollectorProcess;
using qv::test::wait_until;
using qv::test::write_file;

constexpr const char* kPassed = "✅ All audit sources processed";
constexpr const char* kHook = "/hook";

// One read event of `name`'s file `file`, by `user`, at `micros`.
struct Ev {
    std::int64_t micros;
    std::string file;
    std::string user = "alice";
};

std::string system_time(std::int64_t micros) {
    const qv::CivilTime c = qv::civil_from_micros(micros);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", c.year, c.month, c.day, c.hour, c.minute, c.second,
                       c.micros);
}

// An ONTAP XML document of `events`; handles `tag`-0, `tag`-1, ... in order.
std::string audit_xml(const std::vector<Ev>& events, const std::string& tag) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<Events xmlns=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog\">\n";
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Ev& e = events[i];
        out += "<Event><System><Provider Name=\"NetApp-Security-Auditing\"/><EventID>4663</EventID>"
               "<EventName>Read Object</EventName><Version>101.3</Version><Source>CIFS</Source><Level>0</Level>";
        out += "<TimeCreated SystemTime=\"" + system_time(e.micros) + "\"/>";
        out += "<Channel>Security</Channel><Computer>cluster1/svm1</Computer></System><EventData>"
               "<Data Name=\"SubjectIP\">10.0.0.5</Data><Data Name=\"SubjectDomainName\">CORP</Data>";
        out += "<Data Name=\"SubjectUserName\">" + e.user + "</Data>";
        out += "<Data Name=\"ObjectName\">(vol1);" + e.file + "</Data>";
        out += fmt::format("<Data Name=\"HandleID\">{}-{}</Data></EventData></Event>\n", tag, i);
    }
    return out + "</Events>\n";
}

// `count` reads one second apart ending a minute ago: /share/`tag`/f_000000.docx, ...
std::vector<Ev> reads(const std::string& tag, int count) {
    const std::int64_t end = qv::now_utc().micros - 60'000'000;
    std::vector<Ev> out;
    for (int i = 0; i < count; ++i)
        out.push_back({end - static_cast<std::int64_t>(count - 1 - i) * 1'000'000, fmt::format("/share/{}/f_{:06}.docx", tag, i)});
    return out;
}

// How many times each file was named in the webhook's alerts of `rule` (as its path in the share).
std::map<std::string, int> alerted_files(const qv::test::FakeHttpServer& hook, const std::string& rule) {
    std::map<std::string, int> out;
    for (const auto& r : hook.requests_to(kHook)) {
        const Json doc = Json::parse(r.body);
        if (doc.value("rule", "") != rule) continue;
        for (const auto& f : doc.at("files")) {
            const std::string name = f.get<std::string>();
            ++out[name.substr(std::min(name.find('/'), name.size()))];
        }
    }
    return out;
}

class FilePartsTest : public ::testing::Test {
protected:
    explicit FilePartsTest(qv::test::Cluster cluster = qv::test::Cluster::shared) : db_(cluster) {}

    void SetUp() override {
        base_ = qv::test::make_collector_home("qv-file-parts-e2e");
        hook_.set_response(kHook, qv::test::FakeResponse::json("{}"));
    }

    void TearDown() override {
        qv::test::leave_collector_home(base_, HasFailure());
    }

    // A configuration whose findings go to the webhook; every finding passes its limits.
    Json config(double interval = 0.2) const {
        const Json hook = {{"type", "webhook"},         {"name", "soar"},
                           {"url", hook_.url() + kHook}, {"rate_limit_minutes", 0},
                           {"max_alerts_per_hour", 100000}, {"min_severity", "info"}};
        return Json{{"processing", {{"schedule_interval_seconds", interval}}},
                    {"audit_sources", Json::array()},
                    {"database", db_.database_section()},
                    {"alerting", {{"outputs", Json::array({hook})}}}};
    }

    static Json source(const std::string& name, const fs::path& file) {
        // The room on the machine's disk is not what these tests are about.
        return Json{{"name", name},
                    {"enabled", true},
                    {"audit_file", file.string()},
                    {"initial_lookback_hours", 100},
                    {"free_space_warning_percent", 0}};
    }

    void write_config(const Json& c) const { write_file(base_ / "config" / "config.json", qv::to_json_text_indented(c)); }
    std::unique_ptr<CollectorProcess> start() const { return std::make_unique<CollectorProcess>(base_, std::vector<std::string>{"TZ=UTC"}); }

    long number(const std::string& sql) const { return std::stol(db_.scalar(sql).value_or("-1")); }
    long stored() const { return number("SELECT count(*) FROM velmar_events"); }

    // Each COPY statement into the events waits `seconds` first, so that a long file's parts are
    // still being stored when the test acts.
    void slow_stores(double seconds) const {
        db_.query(fmt::format("CREATE FUNCTION slow_store() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                              "PERFORM pg_sleep({}); RETURN NULL; END $$",
                              seconds));
        db_.query("CREATE TRIGGER slow_store BEFORE INSERT ON velmar_events FOR EACH STATEMENT EXECUTE FUNCTION slow_store()");
    }

    fs::path base_;
    qv::test::TestDatabase db_;
    qv::test::FakeHttpServer hook_;
};

// An EVTX file of 24,000 records read in parts of 2,000: a stop or a kill while its parts are
// stored leaves whole parts, each stored with the file's progress up to its last record; the
// restart reads on after the last part recorded and every event is stored once.
TEST_F(FilePartsTest, AnEvtxFileStoppedOrKilledBetweenPartsResumesAfterItsLastStoredPart) {
    constexpr long kEvents = 24000, kPart = 2000;
    const fs::path file = base_ / "audit" / "long.evtx";
    {
        qv::test::EvtxWriter w;
        for (const auto& node : qv::test::evtx_events_from_xml(audit_xml(reads("long", kEvents), "h"), qv::test::kEvtxOntapNamespace))
            w.add(node);
        fs::create_directories(file.parent_path());
        w.write_file(file);
    }
    slow_stores(0.5);  // four parts at a time still leave a second or two to stop in
    struct Case {
        int signum, connections;
    };
    for (const Case& run : {Case{SIGTERM, 1}, Case{SIGKILL, 1}, Case{SIGTERM, 4}, Case{SIGKILL, 4}}) {
        SCOPED_TRACE(fmt::format("signal {}, {} connection(s)", run.signum, run.connections));
        db_.query("DELETE FROM velmar_events");
        db_.query("DELETE FROM velmar_source_files");
        Json c = config();
        c["processing"]["batch_events"] = kPart;
        c["processing"]["store_connections"] = run.connections;
        c["audit_sources"].push_back(source("evtx", file));
        write_config(c);

        auto collector = start();
        ASSERT_TRUE(collector->wait_for("💾 DB: +", 120s)) << collector->output();
        collector->signal(run.signum);
        const std::optional<int> status = collector->wait_exit(120s);
        if (run.signum == SIGTERM) {
            EXPECT_EQ(status, 0) << collector->output();
            EXPECT_EQ(collector->count("⏹️ Stop requested: evtx is read on from its last stored part"), 1u)
                << collector->output();
        }
        collector.reset();

        // Whole parts; the progress is that of a part's last record, never past what is stored.
        const long before = stored();
        EXPECT_GT(before, 0);
        EXPECT_LT(before, kEvents);
        EXPECT_EQ(before % kPart, 0);
        const long recorded = number("SELECT events FROM velmar_source_files");
        const long last_record = number("SELECT last_record_id FROM velmar_source_files");
        EXPECT_GT(recorded, 0);
        EXPECT_EQ(recorded % kPart, 0);
        EXPECT_EQ(last_record, recorded);  // records 1, 2, ... in file order
        // One connection: the progress commits with each part, in order.
        if (run.connections == 1) {
            EXPECT_EQ(recorded, before);
        } else {
            EXPECT_LE(recorded, before);
        }
        // Exactly the first `before` records are stored (4 connections: the first parts' stores).
        if (run.connections == 1) {
            EXPECT_EQ(number(fmt::format("SELECT count(*) FROM velmar_events WHERE "
                                         "substring(file_path from 'f_([0-9]+)[.]docx')::int >= {}",
                                         before)),
                      0);
        }

        auto again = start();
        ASSERT_TRUE(wait_until([&] { return stored() >= kEvents; }, 180s)) << again->output();
        ASSERT_TRUE(again->wait_for(kPassed, 60s)) << again->output();
        EXPECT_EQ(again->stop(), 0);
        EXPECT_EQ(stored(), kEvents);
        EXPECT_EQ(number("SELECT count(DISTINCT file_path) FROM velmar_events"), kEvents);
        EXPECT_EQ(number("SELECT count(DISTINCT unique_id) FROM velmar_events"), kEvents);
        // Read on from the record recorded, not from the file's start.
        EXPECT_EQ(again->count(fmt::format("📄 long.evtx: {} new | ", kEvents - recorded)), 1u) << again->output();
        EXPECT_EQ(number("SELECT events FROM velmar_source_files"), kEvents);
        EXPECT_EQ(number("SELECT last_record_id FROM velmar_source_files"), kEvents);
        EXPECT_EQ(again->count("❌"), 0u) << again->output();
    }
}

// `count` reads (as reads()) with every 250th file a catalogue match (*.locky) and, 125 files
// later, one of a watched extension (*.crypted): the names of both, by kind.
struct MarkedFile {
    std::vector<Ev> events;
    std::set<std::string> matches, watched;
};
MarkedFile marked_reads(const std::string& tag, int count) {
    MarkedFile out{reads(tag, count), {}, {}};
    for (int i = 0; i < count; ++i) {
        std::string& name = out.events[static_cast<std::size_t>(i)].file;
        if (i % 250 == 0) {
            name.replace(name.size() - 5, 5, ".locky");
            out.matches.insert(name);
        } else if (i % 250 == 125) {
            name.replace(name.size() - 5, 5, ".crypted");
            out.watched.insert(name);
        }
    }
    return out;
}

// A part fails to store while the parts after it, stored at once beside it, commit; the next
// cycle reads the file on from the last part stored before the failure, and so reads parts
// already stored again. Their findings were alerted when they committed: a finding is alerted
// once, and a name rule's finding is stored once.
TEST_F(FilePartsTest, FindingsOfPartsStoredBesideAFailedPartAreAlertedOnce) {
    constexpr int kEvents = 5000, kPart = 500;
    const fs::path file = base_ / "audit" / "parts.xml";
    const MarkedFile marked = marked_reads("parts", kEvents);
    write_file(file, audit_xml(marked.events, "p"));
    db_.query("INSERT INTO velmar_extensions (extension, source, description) VALUES ('*.locky', 'manual', 'test')");
    // The part holding file 2,600 fails once, after the three parts behind it have had their time.
    db_.query("CREATE SEQUENCE fail_once");
    db_.query("CREATE FUNCTION fail_once() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
              "IF NEW.file_path LIKE '%/f_002600.docx' AND nextval('fail_once') = 1 THEN "
              "PERFORM pg_sleep(3); RAISE EXCEPTION 'refused for the test'; END IF; RETURN NEW; END $$");
    db_.query("CREATE TRIGGER fail_once BEFORE INSERT ON velmar_events FOR EACH ROW EXECUTE FUNCTION fail_once()");
    for (bool rollup : {false, true}) {
        SCOPED_TRACE(rollup ? "rolled up" : "one alert per match");
        db_.query("DELETE FROM velmar_events");
        db_.query("DELETE FROM threat_detections");
        db_.query("DELETE FROM velmar_source_files");
        db_.query("SELECT setval('fail_once', 1, false)");
        hook_.clear_requests();
        Json c = config();
        c["processing"]["batch_events"] = kPart;
        c["processing"]["store_connections"] = 4;
        c["threat_detection"] = Json{{"file_extension_monitoring", {"crypted"}}};
        c["alerting"]["rollup"] = rollup;
        c["audit_sources"].push_back(source("parts", file));
        write_config(c);
        auto collector = start();
        ASSERT_TRUE(collector->wait_for(kPassed, 60s, 3)) << collector->output();
        ASSERT_TRUE(wait_until([&] { return stored() >= kEvents; }, 60s)) << collector->output();
        EXPECT_EQ(collector->stop(), 0);  // the alert queues are flushed
        const std::string out = collector->output();
        ASSERT_EQ(collector->count("❌ Failed to insert data for parts: "), 1u) << out;
        // The case: parts after the failed one committed in the first cycle (the five before it
        // and at least one after it).
        const std::size_t first_cycle_end = out.find(kPassed);
        ASSERT_GT(qv::test::count_of(out.substr(0, first_cycle_end), "💾 DB: +"), 5u) << out;

        EXPECT_EQ(stored(), kEvents);
        std::map<std::string, int> once;
        for (const std::string& f : marked.matches) once[f] = 1;
        std::map<std::string, int> matches = alerted_files(hook_, "catalogue_match");
        EXPECT_EQ(matches, once);
        once.clear();
        for (const std::string& f : marked.watched) once[f] = 1;
        EXPECT_EQ(alerted_files(hook_, "suspicious_file_extension"), once);
        EXPECT_EQ(db_.count("threat_detections"), static_cast<long>(marked.watched.size()));
        EXPECT_EQ(number("SELECT count(DISTINCT audit_event_id) FROM threat_detections"),
                  static_cast<long>(marked.watched.size()));
    }
}

// A stop between the parts of a long file with one connection: the catalogue matches of the parts
// that committed are alerted (rolled up) before the collector ends; the restart, which reads on
// after them, alerts the rest. Each match once in all.
TEST_F(FilePartsTest, CatalogueMatchesOfPartsStoredBeforeAStopAreAlertedOnce) {
    constexpr int kEvents = 5000, kPart = 500;
    const fs::path file = base_ / "audit" / "stop.xml";
    const MarkedFile marked = marked_reads("stop", kEvents);
    write_file(file, audit_xml(marked.events, "s"));
    db_.query("INSERT INTO velmar_extensions (extension, source, description) VALUES ('*.locky', 'manual', 'test')");
    slow_stores(0.3);
    Json c = config();
    c["processing"]["batch_events"] = kPart;
    c["processing"]["store_connections"] = 1;
    c["audit_sources"].push_back(source("stop", file));
    write_config(c);
    auto collector = start();
    ASSERT_TRUE(collector->wait_for("💾 DB: +", 60s, 2)) << collector->output();
    EXPECT_EQ(collector->stop(), 0);
    ASSERT_EQ(collector->count("⏹️ Stop requested: stop is read on from its last stored part"), 1u) << collector->output();
    const long before = stored();
    ASSERT_LT(before, kEvents);
    // What committed was alerted by the collector that stored it.
    std::map<std::string, int> first = alerted_files(hook_, "catalogue_match");
    EXPECT_EQ(static_cast<long>(first.size()), before / 250) << collector->output();

    auto again = start();
    ASSERT_TRUE(wait_until([&] { return stored() >= kEvents; }, 60s)) << again->output();
    ASSERT_TRUE(again->wait_for(kPassed, 60s)) << again->output();
    EXPECT_EQ(again->stop(), 0);
    std::map<std::string, int> once;
    for (const std::string& f : marked.matches) once[f] = 1;
    EXPECT_EQ(alerted_files(hook_, "catalogue_match"), once);
}

// The lines of the first cycle of `out`, by source: a line that names one of the sources s0 ... s9
// (its file, its count or findings line, its header) and the lines after it that name none; a
// line about a file of a source's share goes to that source. The classifier's line of each match
// ("🦠") is written as the part is classified, which may be while parts before it are stored:
// those lines go to "sN classified". The store's "💾 DB" lines come from the store threads and
// are left out.
std::map<std::string, std::string> first_cycle_by_source(const std::string& out) {
    static const std::regex names(R"(\b(s[0-9])(\.xml|: | ─))");
    static const std::regex share(R"(/share/(s[0-9])/)");
    std::map<std::string, std::string> by_source;
    std::string current = "(cycle)";
    bool in_cycle = false;
    for (const std::string& line : qv::test::lines_of(out)) {
        if (line.find("📋 PROCESSING CYCLE") != std::string::npos) in_cycle = true;
        if (!in_cycle) continue;
        if (line.find(kPassed) != std::string::npos) break;
        if (line.find("💾 DB: +") != std::string::npos) continue;
        if (line.find("💽") != std::string::npos) continue;  // the machine's disk, whatever the run
        // The time stamp before the message differs from run to run.
        const std::size_t message = line.find(" - ");
        const std::string text = (message == std::string::npos ? line : line.substr(message)) + "\n";
        std::smatch m;
        if (std::regex_search(line, m, names)) {
            current = m[1];
            by_source[current] += text;
        } else if (std::regex_search(line, m, share)) {
            by_source[std::string(m[1]) + (line.find("🦠") != std::string::npos ? " classified" : "")] += text;
        } else {
            by_source[current] += text;
        }
    }
    return by_source;
}

// Several sources' long files read in parts, with findings in every part: one and four store
// connections store the same rows and findings and write each source's lines in the same order
// (a part's lines after the findings of the part before it); only the sources' blocks may
// interleave.
TEST_F(FilePartsTest, OneAndFourConnectionsGiveTheSameRowsAndPerSourceLinesForFilesReadInParts) {
    constexpr int kPart = 500;
    const std::vector<int> sizes = {3000, 2600, 3100, 120};
    std::vector<std::map<std::string, std::string>> lines;
    std::vector<std::vector<qv::test::SqlRow>> rows;
    db_.query("INSERT INTO velmar_extensions (extension, source, description) VALUES ('*.locky', 'manual', 'test')");
    slow_stores(0.1);  // parts of a file in flight together
    for (int connections : {1, 4, 1, 4}) {
        SCOPED_TRACE(fmt::format("{} connection(s), run {}", connections, lines.size() + 1));
        db_.query("DELETE FROM velmar_events");
        db_.query("DELETE FROM threat_detections");
        db_.query("DELETE FROM velmar_source_files");
        Json c = config(3600);
        c["processing"]["batch_events"] = kPart;
        c["processing"]["store_connections"] = connections;
        c["threat_detection"] = Json{{"file_extension_monitoring", {"crypted"}}};
        // Rolled up, a source's matches wait for the end of the cycle when its stores overlap
        // the next source's: alerted one by one, they follow their part.
        c["alerting"]["rollup"] = false;
        long total = 0;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::string name = fmt::format("s{}", i);
            const fs::path file = base_ / "audit" / (name + ".xml");
            if (lines.empty()) write_file(file, audit_xml(marked_reads(name, sizes[i]).events, name));
            c["audit_sources"].push_back(source(name, file));
            total += sizes[i];
        }
        write_config(c);
        auto collector = start();
        ASSERT_TRUE(collector->wait_for(kPassed, 120s)) << collector->output();
        EXPECT_EQ(collector->stop(), 0);
        EXPECT_EQ(stored(), total);
        lines.push_back(first_cycle_by_source(collector->output()));
        rows.push_back(db_.query("SELECT e.unique_id, e.file_path, t.detection_rule, t.detection_reason FROM velmar_events e "
                                 "LEFT JOIN threat_detections t ON t.audit_event_id = e.id ORDER BY e.unique_id, t.id"));
    }
    ASSERT_EQ(lines[0].size(), 2 * sizes.size() + 1) << ::testing::PrintToString(lines[0]);
    // Every part of s0 had its line and its findings.
    EXPECT_EQ(qv::test::count_of(lines[0]["s0"], "📄 s0: 500 new events, 2 threats"), 6u) << lines[0]["s0"];
    EXPECT_EQ(qv::test::count_of(lines[0]["s0"], "🚨 s0: 2 THREATS DETECTED!"), 6u) << lines[0]["s0"];
    EXPECT_EQ(qv::test::count_of(lines[0]["s0"], "📨 catalogue_match alert queued for soar"), 12u) << lines[0]["s0"];
    EXPECT_EQ(qv::test::count_of(lines[0]["s0 classified"], "🦠 RANSOMWARE DETECTED: *.locky"), 12u);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        for (const auto& [name, text] : lines[0]) EXPECT_EQ(lines[i][name], text) << name;
        EXPECT_EQ(rows[i], rows[0]);
    }
}

// Stops its database server in the middle of a file, so it gets a cluster of its own.
class FilePartsDatabaseAwayTest : public FilePartsTest {
protected:
    FilePartsDatabaseAwayTest() : FilePartsTest(qv::test::Cluster::own) {}
};

// The database goes away while a long file's parts are stored four at a time and comes back: the
// file is read on from its last part stored, what committed is not stored again, and each finding
// and match is alerted once.
TEST_F(FilePartsDatabaseAwayTest, FindingsAreAlertedOnceWhenTheDatabaseGoesAwayMidFile) {
    constexpr int kEvents = 5000, kPart = 500;
    const fs::path file = base_ / "audit" / "away.xml";
    const MarkedFile marked = marked_reads("away", kEvents);
    write_file(file, audit_xml(marked.events, "a"));
    db_.query("INSERT INTO velmar_extensions (extension, source, description) VALUES ('*.locky', 'manual', 'test')");
    slow_stores(0.3);
    Json c = config();
    c["processing"]["batch_events"] = kPart;
    c["processing"]["store_connections"] = 4;
    c["threat_detection"] = Json{{"file_extension_monitoring", {"crypted"}}};
    c["alerting"]["rollup"] = false;
    c["audit_sources"].push_back(source("away", file));
    write_config(c);
    auto collector = start();
    ASSERT_TRUE(collector->wait_for("💾 DB: +", 60s)) << collector->output();
    db_.stop_server();
    const bool saw_failure = collector->wait_for("❌ Failed to ", 60s);
    db_.start_server();
    ASSERT_TRUE(saw_failure) << collector->output();
    ASSERT_TRUE(wait_until([&] { return stored() >= kEvents; }, 120s)) << collector->output();
    const std::size_t passes = collector->count(kPassed);
    ASSERT_TRUE(collector->wait_for(kPassed, 60s, passes + 2)) << collector->output();
    EXPECT_EQ(collector->stop(), 0);

    EXPECT_EQ(stored(), kEvents);
    EXPECT_EQ(number("SELECT count(DISTINCT unique_id) FROM velmar_events"), kEvents);
    EXPECT_EQ(number("SELECT events FROM velmar_source_files"), kEvents);
    std::map<std::string, int> once;
    for (const std::string& f : marked.matches) once[f] = 1;
    EXPECT_EQ(alerted_files(hook_, "catalogue_match"), once);
    once.clear();
    for (const std::string& f : marked.watched) once[f] = 1;
    EXPECT_EQ(alerted_files(hook_, "suspicious_file_extension"), once);
    EXPECT_EQ(db_.count("threat_detections"), static_cast<long>(marked.watched.size()));
}

}  // namespace

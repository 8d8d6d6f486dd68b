// No event lost and none stored twice: the real collector against a real PostgreSQL, reading
// directory sources while their files fail, rotate, grow with late or same-instant events, and
// while the collector restarts or is killed. Progress per file is kept in velmar_source_files.
//
// Every case checks the events it wrote by their handles: each stored exactly once.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "quorvelmar/clock.h"
#include "quorvelmar/json.h"
#include "quorvelmar/time_format.h"
#include "support/collector_process.h"
#include "support/evtx_writer.h"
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

// One ONTAP event: its time as written (nanoseconds allowed) and its handle, which names it.
struct Ev {
    std::string time;
    std::string handle;
    std::string renamed_to = {};  // a rename (by mallory) of the handle's file to this name; "" for a read
};

std::string time_text(std::int64_t micros, int extra_nanos = 0) {
    const qv::CivilTime c = qv::civil_from_micros(micros);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}{:03}Z", c.year, c.month, c.day, c.hour, c.minute,
                       c.second, c.micros, extra_nanos);
}

std::int64_t minutes_ago(double m) { return qv::now_utc().micros - static_cast<std::int64_t>(m * 60e6); }

// `count` events one second apart from `first_micros`, handles prefix-0000, prefix-0001, ...
std::vector<Ev> events(const std::string& prefix, int count, std::int64_t first_micros, std::int64_t step = 1'000'000) {
    std::vector<Ev> out;
    for (int i = 0; i < count; ++i) out.push_back({time_text(first_micros + i * step), fmt::format("{}-{:04}", prefix, i)});
    return out;
}

const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Events xmlns=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog\">\n";
const std::string kClose = "</Events>\n";

std::string event_xml(const Ev& e) {
    if (!e.renamed_to.empty())
        return "<Event><System><Provider Name=\"NetApp-Security-Auditing\"/><EventID>9999</EventID>"
               "<EventName>Rename Object</EventName><Source>CIFS</Source><TimeCreated SystemTime=\"" +
               e.time +
               "\"/><Computer>svm1</Computer></System><EventData><Data Name=\"SubjectUserName\">mallory</Data>"
               "<Data Name=\"OldPath\">(vol1);/share/" + e.handle + ".docx</Data><Data Name=\"NewPath\">(vol1);/share/" +
               e.renamed_to + "</Data><Data Name=\"HandleID\">" + e.handle + "</Data></EventData></Event>\n";
    return "<Event><System><Provider Name=\"NetApp-Security-Auditing\"/><EventID>4663</EventID>"
           "<EventName>Read Object</EventName><Source>CIFS</Source><TimeCreated SystemTime=\"" +
           e.time +
           "\"/><Computer>svm1</Computer></System><EventData><Data Name=\"SubjectUserName\">alice</Data>"
           "<Data Name=\"ObjectName\">(vol1);/share/" +
           e.handle + ".docx</Data><Data Name=\"HandleID\">" + e.handle + "</Data></EventData></Event>\n";
}

std::string body(const std::vector<Ev>& evs) {
    std::string out;
    for (const Ev& e : evs) out += event_xml(e);
    return out;
}
std::string document(const std::vector<Ev>& evs) { return kHead + body(evs) + kClose; }

// Rewrites the file in place (the same inode), as a filer appending to its active file does.
void write_in_place(const fs::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

class SourceRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = qv::test::make_collector_home("qv-registry-e2e");
        dir_ = base_ / "audit";
        fs::create_directories(dir_);
        write_config(base_);
    }
    // The configuration of a collector in `base`, reading dir_; `storms`: the extension storm rule on.
    // `processing`: more keys of that section.
    void write_config(const fs::path& base, bool storms = false, double interval = 0.2,
                      const Json& processing = Json::object()) const {
        Json section{{"schedule_interval_seconds", interval}};
        for (const auto& [key, value] : processing.items()) section[key] = value;
        Json c{{"processing", section},
               {"audit_sources", Json::array({Json{{"name", "svm1"}, {"audit_dir", dir_.string()}}})},
               {"database", db_.database_section()}};
        if (storms)
            c["threat_detection"] = Json{{"enable_ransomware_detection", true},
                                         {"behaviour", {{"extension_storm", {{"count", 25}, {"window_seconds", 120}}}}}};
        write_file(base / "config" / "config.json", qv::to_json_text_indented(c));
    }
    long findings() const {
        return std::stol(db_.scalar("SELECT count(*) FROM threat_detections WHERE detection_rule = 'extension_storm'").value_or("0"));
    }
    void TearDown() override {
        collector_.reset();
        qv::test::leave_collector_home(base_, HasFailure());
    }

    void start() { collector_ = std::make_unique<CollectorProcess>(base_, std::vector<std::string>{"TZ=UTC"}); }
    void stop() {
        ASSERT_TRUE(collector_);
        EXPECT_EQ(collector_->stop(), 0) << collector_->output();
        earlier_output_ += collector_->output();
        collector_.reset();
    }
    // Waits for `n` more complete cycles.
    void cycles(std::size_t n = 2) {
        ASSERT_TRUE(collector_);
        const std::size_t passes = collector_->count(kPassed);
        ASSERT_TRUE(collector_->wait_for(kPassed, 30s, passes + n)) << collector_->output();
    }
    // What the runs so far wrote, the current one last.
    std::string output() const { return earlier_output_ + (collector_ ? collector_->output() : std::string()); }

    // Every handle of `expected` stored exactly once, and nothing else.
    void expect_each_once(const std::vector<Ev>& expected) const {
        std::multiset<std::string> stored;
        for (const auto& row : db_.query("SELECT handle_id FROM velmar_events")) stored.insert(row[0].value_or(""));
        std::set<std::string> wanted;
        for (const Ev& e : expected) wanted.insert(e.handle);
        std::string wrong;
        for (const std::string& h : wanted)
            if (stored.count(h) != 1) wrong += fmt::format(" {}×{}", h, stored.count(h));
        for (const std::string& h : stored)
            if (!wanted.contains(h)) wrong += " unexpected " + h;
        EXPECT_EQ(stored.size(), expected.size()) << output();
        EXPECT_EQ(wrong.substr(0, 400), "");
    }
    long stored() const { return std::stol(db_.scalar("SELECT count(*) FROM velmar_events").value_or("0")); }

    fs::path base_, dir_;
    qv::test::TestDatabase db_;
    std::unique_ptr<CollectorProcess> collector_;
    std::string earlier_output_;
};

// `count` renames of prefix-NNNN.docx to prefix-NNNN.docx.locked, one second apart.
std::vector<Ev> renames(const std::string& prefix, int count, std::int64_t first_micros) {
    std::vector<Ev> out = events(prefix, count, first_micros);
    for (Ev& e : out) e.renamed_to = e.handle + ".docx.locked";
    return out;
}

std::vector<Ev> operator+(std::vector<Ev> a, const std::vector<Ev>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- The cases of the table ------------------------------------------------------------------

TEST_F(SourceRegistryTest, AFileThatFailsOneCycleIsReadWhenItCanBeWhateverNewerFilesStored) {
    const auto a = events("a", 5, minutes_ago(30)), b = events("b", 5, minutes_ago(20)), c = events("c", 5, minutes_ago(10));
    write_file(dir_ / "a.xml", document(a));
    write_file(dir_ / "b.xml", "\x01 not yet readable");
    write_file(dir_ / "c.xml", document(c));
    start();
    ASSERT_TRUE(collector_->wait_for("Failed to parse audit file " + (dir_ / "b.xml").string())) << output();
    cycles();
    // Readable again in place (as after a passing EIO): its events are older than c's.
    write_in_place(dir_ / "b.xml", document(b));
    cycles();
    stop();
    expect_each_once(a + b + c);
}

TEST_F(SourceRegistryTest, EventsAtTheWatermarkInstantLateOnesAndSubMicrosecondOnesAreStored) {
    const std::int64_t t = minutes_ago(10);
    // The active file grows in place; then it rotates and a new active file starts.
    const auto first = events("first", 3, t - 2'000'000);  // the last at t
    write_in_place(dir_ / "last.xml", document(first));
    start();
    ASSERT_TRUE(wait_until([&] { return stored() == 3; }, 20s)) << output();
    cycles();
    // Three more of the last stored instant, then a late batch 10-20 s older than it.
    const auto same = std::vector<Ev>{{time_text(t), "same-0"}, {time_text(t), "same-1"}, {time_text(t), "same-2"}};
    const auto late = events("late", 10, t - 20'000'000);
    write_in_place(dir_ / "last.xml", kHead + body(first) + body(same) + body(late) + kClose);
    cycles();
    // Rotation: the new active file's first events share the rotated file's last instant, one of
    // them 500 ns after it (ONTAP writes nanoseconds).
    fs::rename(dir_ / "last.xml", dir_ / "audit_D1.xml");
    const auto next = std::vector<Ev>{{time_text(t), "next-0"}, {time_text(t, 500), "next-1"}, {time_text(t + 1), "next-2"}};
    write_file(dir_ / "last.xml", document(next));
    cycles();
    stop();
    expect_each_once(first + same + late + next);
}

TEST_F(SourceRegistryTest, ARestartOrAKillResumesWhereTheStoreEnded) {
    std::vector<Ev> all = events("r0", 50, minutes_ago(40));
    write_in_place(dir_ / "last.xml", document(all));
    start();
    ASSERT_TRUE(wait_until([&] { return stored() == 50; }, 20s)) << output();
    // Killed right after the store: the progress committed with the rows.
    collector_->signal(SIGKILL);
    collector_->wait_exit();
    earlier_output_ += collector_->output();
    collector_.reset();
    EXPECT_EQ(db_.scalar("SELECT events FROM velmar_source_files WHERE name = '" + (dir_ / "last.xml").string() + "'"),
              "50");
    // Late events (older than the newest stored) arrive while it is down.
    const auto late = events("r1", 20, minutes_ago(45));
    all = all + late;
    write_in_place(dir_ / "last.xml", document(all));
    start();
    cycles(3);
    const std::string out = output();
    EXPECT_NE(out.find("📄 last.xml: 20 new | 50 skipped"), std::string::npos) << out;
    EXPECT_NE(out.find("📄 1 file unchanged"), std::string::npos) << out;
    stop();
    expect_each_once(all);
}

TEST_F(SourceRegistryTest, RotationWithARestartBetweenEveryPairOfCycles) {
    // 3,000 events: 1,000 in the active file, 1,000 more before it rotates, 1,000 in the next one,
    // the collector restarted between every two cycles.
    const auto a = events("A", 1000, minutes_ago(40), 1000);
    const auto b = events("B", 1000, minutes_ago(30), 1000);
    const auto c = events("C", 1000, minutes_ago(20), 1000);
    auto restart = [&] {
        cycles(2);
        stop();
        start();
    };
    write_in_place(dir_ / "last.xml", document(a));
    start();
    restart();
    write_in_place(dir_ / "last.xml", document(a + b));
    restart();
    fs::rename(dir_ / "last.xml", dir_ / "audit_D1.xml");
    restart();
    write_in_place(dir_ / "last.xml", document(c));
    restart();
    cycles(2);
    stop();
    expect_each_once(a + b + c);
}

TEST_F(SourceRegistryTest, TheUpgradeFromADatabaseWithoutProgressLosesNothingAndRepeatsNothing) {
    const std::int64_t t = minutes_ago(15);
    const auto first = events("u0", 10, t - 9'000'000);
    write_in_place(dir_ / "last.xml", document(first));
    start();
    ASSERT_TRUE(wait_until([&] { return stored() == 10; }, 20s)) << output();
    stop();
    // As a database from before the registry: the rows, no progress. The file grew meanwhile with
    // events of the last stored instant.
    db_.query("DELETE FROM velmar_source_files");
    const auto more = std::vector<Ev>{{time_text(t), "u1-0"}, {time_text(t, 1), "u1-1"}};
    write_in_place(dir_ / "last.xml", document(first + more));
    start();
    cycles(3);
    stop();
    expect_each_once(first + more);
}

TEST_F(SourceRegistryTest, AFileInAReusedInodeIsANewFile) {
    const auto a = events("old", 20, minutes_ago(30));
    write_in_place(dir_ / "last.xml", document(a));
    start();
    ASSERT_TRUE(wait_until([&] { return stored() == 20; }, 20s)) << output();
    stop();
    // Another file in the same inode, longer than the first: its start differs.
    const auto b = events("new", 30, minutes_ago(5));
    write_in_place(dir_ / "last.xml", document(b));
    start();
    cycles(3);
    stop();
    expect_each_once(a + b);
}

TEST_F(SourceRegistryTest, ADatabaseWithoutTheTableWorksAsBefore) {
    db_.query("DROP TABLE velmar_source_files");
    db_.query("DROP TABLE velmar_schema_version");
    const auto a = events("m", 5, minutes_ago(10));
    write_in_place(dir_ / "last.xml", document(a));
    start();
    ASSERT_TRUE(wait_until([&] { return stored() == 5; }, 20s)) << output();
    write_in_place(dir_ / "last.xml", document(a + events("m2", 5, minutes_ago(5))));
    ASSERT_TRUE(wait_until([&] { return stored() == 10; }, 20s)) << output();
    cycles();
    EXPECT_NE(output().find("no velmar_source_files table: progress per file is kept in memory only"), std::string::npos);
    stop();
}

TEST_F(SourceRegistryTest, ADamagedFileGivesWhatIsSoundAndItsErrorOnce) {
    const auto sound = events("d", 10, minutes_ago(20));
    const std::string damaged = kHead + body(sound) + "<Event><System><EventID>4663</Even";
    write_in_place(dir_ / "audit_D1.xml", damaged + "</System></Event>\n" + kClose);
    start();
    ASSERT_TRUE(wait_until([&] { return stored() == 10; }, 20s)) << output();
    cycles(3);
    EXPECT_EQ(collector_->count("Failed to parse audit file " + (dir_ / "audit_D1.xml").string() + " whole (10 events read)"), 1u)
        << output();
    // Appended after the damage: read when the file grows.
    const auto later = events("d2", 3, minutes_ago(10));
    write_in_place(dir_ / "audit_D1.xml", damaged + "</System></Event>\n" + body(later) + kClose);
    cycles(3);
    stop();
    expect_each_once(sound + later);
}

TEST_F(SourceRegistryTest, ARewriteToTheSameSizeAndTimeIsReadAgain) {
    const auto first = events("w0", 10, minutes_ago(20));
    write_in_place(dir_ / "last.xml", document(first));
    const auto mtime = fs::last_write_time(dir_ / "last.xml");
    start();
    ASSERT_TRUE(wait_until([&] { return stored() == 10; }, 20s)) << output();
    cycles();
    // Other events, as long (handles and times of the same length), the modification time put back.
    const auto second = events("w1", 10, minutes_ago(10));
    write_in_place(dir_ / "last.xml", document(second));
    fs::last_write_time(dir_ / "last.xml", mtime);
    ASSERT_EQ(fs::file_size(dir_ / "last.xml"), document(first).size());
    cycles(3);
    stop();
    expect_each_once(first + second);
}

TEST_F(SourceRegistryTest, TheOpenActiveFileCutAtEveryByteOfItsLastEvent) {
    // ONTAP appends to the active file: no closing tag, the last event growing byte by byte.
    write_config(base_, false, 0.05);
    const auto complete = events("o", 3, minutes_ago(10));
    const std::string last = event_xml(Ev{time_text(minutes_ago(9)), "o-last"});
    const std::string before = kHead + body(complete);
    write_in_place(dir_ / "audit_svm1_last.xml", before);
    start();
    ASSERT_TRUE(wait_until([&] { return stored() == 3; }, 20s)) << output();
    const int fd = ::open((dir_ / "audit_svm1_last.xml").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (std::size_t cut = 0; cut < last.size(); ++cut) {
        ASSERT_EQ(::write(fd, last.data() + cut, 1), 1);
        if (cut + 1 < last.size()) cycles(1);
        if (HasFailure()) break;
    }
    ::close(fd);
    ASSERT_TRUE(wait_until([&] { return stored() == 4; }, 20s)) << output();
    cycles(2);
    stop();
    expect_each_once(complete + std::vector<Ev>{{"", "o-last"}});
    EXPECT_EQ(output().find("ERROR"), std::string::npos) << output();
}

TEST_F(SourceRegistryTest, AnAttackStraddlingARestartIsOneFinding) {
    write_config(base_, true);
    const std::int64_t t = minutes_ago(10);
    auto attack = renames("x", 20, t);
    write_in_place(dir_ / "last.xml", document(attack));
    start();
    ASSERT_TRUE(wait_until([&] { return stored() == 20; }, 20s)) << output();
    stop();
    EXPECT_EQ(findings(), 0);
    // 20 more after the restart: the windows hold the first 20 again, so the 25th rename fires.
    attack = attack + renames("y", 20, t + 20'000'000);
    write_in_place(dir_ / "last.xml", document(attack));
    start();
    ASSERT_TRUE(wait_until([&] { return stored() == 40; }, 20s)) << output();
    cycles();
    stop();
    EXPECT_EQ(findings(), 1) << output();
    // Another restart in the same episode: still one.
    attack = attack + renames("z", 10, t + 40'000'000);
    write_in_place(dir_ / "last.xml", document(attack));
    start();
    ASSERT_TRUE(wait_until([&] { return stored() == 50; }, 20s)) << output();
    cycles();
    stop();
    EXPECT_EQ(findings(), 1) << output();
    expect_each_once(attack);
}

TEST_F(SourceRegistryTest, TwoCollectorsOnOneSourceReadItOnceAndFailOver) {
    write_config(base_, true);
    const fs::path other = base_ / "other";
    fs::create_directories(other);
    fs::copy_file(fs::path(QV_BIN_DIR) / "collector", other / "collector");
    write_config(other, true);
    const auto attack = renames("x", 30, minutes_ago(10));
    write_in_place(dir_ / "last.xml", document(attack));
    start();
    ASSERT_TRUE(wait_until([&] { return stored() == 30; }, 20s)) << output();
    auto second = std::make_unique<CollectorProcess>(other, std::vector<std::string>{"TZ=UTC"});
    const std::string skipped = "Source svm1 is read by another collector (it holds the source's lock): skipped until it stops";
    ASSERT_TRUE(second->wait_for(skipped, 20s, 2)) << second->output();
    EXPECT_EQ(findings(), 1);
    // The first stops: the second takes the source over.
    stop();
    const auto more = events("after", 5, minutes_ago(5));
    write_in_place(dir_ / "last.xml", document(attack + more));
    ASSERT_TRUE(wait_until([&] { return stored() == 35; }, 20s)) << second->output();
    EXPECT_EQ(second->stop(), 0);
    EXPECT_EQ(findings(), 1);
    expect_each_once(attack + more);
}

// ---- What the registry keeps, and for how long ---------------------------------------------------

TEST_F(SourceRegistryTest, AFileThatFailedBeforeARestartIsStillReadAfterIt) {
    const auto a = events("a", 5, minutes_ago(30)), b = events("b", 5, minutes_ago(20)), c = events("c", 5, minutes_ago(10));
    write_file(dir_ / "a.xml", document(a));
    write_file(dir_ / "b.xml", "\x01 not yet readable");
    write_file(dir_ / "c.xml", document(c));
    start();
    ASSERT_TRUE(collector_->wait_for("Failed to parse audit file " + (dir_ / "b.xml").string())) << output();
    ASSERT_TRUE(wait_until([&] { return stored() == 10; }, 20s)) << output();
    cycles();
    stop();
    // The watermark b.xml is to be read at is the one of the cycle that first saw it, not c's.
    EXPECT_EQ(db_.scalar("SELECT count(*) FROM velmar_source_files WHERE failed_watermark IS NOT NULL AND name = '" +
                         (dir_ / "b.xml").string() + "'"),
              "1");
    write_in_place(dir_ / "b.xml", document(b));
    start();
    cycles(3);
    stop();
    expect_each_once(a + b + c);
    EXPECT_EQ(db_.scalar("SELECT count(*) FROM velmar_source_files WHERE failed_watermark IS NOT NULL"), "0");
}

TEST_F(SourceRegistryTest, AFileGoneForGoodIsLetGoAndOneMissingForACycleKeepsItsProgress) {
    // Gone after three listings in a row without it (no time floor here); 1 s cycles leave the
    // test time to put the missing file back within two of them.
    write_config(base_, false, 1, Json{{"forget_gone_files_after_seconds", 0}});
    const auto kept = events("k", 10, minutes_ago(30)), gone = events("g", 5, minutes_ago(20));
    write_in_place(dir_ / "keep.xml", document(kept));
    write_in_place(dir_ / "gone.xml", document(gone));
    start();
    ASSERT_TRUE(wait_until([&] { return stored() == 15; }, 20s)) << output();
    ASSERT_EQ(db_.count("velmar_source_files"), 2);
    // keep.xml vanishes (as over NFS) and grows meanwhile with late events, older than the newest
    // stored: only its resume point tells they are new. gone.xml is deleted.
    const fs::path aside = base_ / "keep.xml.aside";
    fs::rename(dir_ / "keep.xml", aside);
    fs::remove(dir_ / "gone.xml");
    const auto late = events("late", 4, minutes_ago(40));
    write_in_place(aside, kHead + body(kept) + body(late) + kClose);
    cycles(2);
    fs::rename(aside, dir_ / "keep.xml");
    ASSERT_TRUE(collector_->wait_for("🧹 svm1: progress of 1 file let go (gone for good)", 30s)) << output();
    cycles(2);
    stop();
    expect_each_once(kept + gone + late);
    EXPECT_NE(output().find("📄 keep.xml: 4 new | 10 skipped"), std::string::npos) << output();
    EXPECT_EQ(db_.scalar("SELECT string_agg(name, ',') FROM velmar_source_files"), (dir_ / "keep.xml").string());
    EXPECT_EQ(output().find("🧹 svm1: progress of 2"), std::string::npos);
}

// A session of its own on the test database, as another program holding locks.
class Session {
public:
    explicit Session(const Json& db) {
        const std::string host = db.at("host"), port = db.at("port"), name = db.at("database"), user = db.at("user"),
                          password = db.at("password");
        const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
        const char* vals[] = {host.c_str(), port.c_str(), name.c_str(), user.c_str(), password.c_str(), nullptr};
        conn_ = PQconnectdbParams(keys, vals, 0);
    }
    ~Session() { PQfinish(conn_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    std::string scalar(const std::string& sql) {
        PGresult* r = PQexec(conn_, sql.c_str());
        std::string out = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : PQresultErrorMessage(r);
        PQclear(r);
        return out;
    }

private:
    PGconn* conn_ = nullptr;
};

TEST_F(SourceRegistryTest, TwoSourcesWhoseNamesHashAlikeAreReadAtOnceAndAnOlderCollectorIsLeftItsSource) {
    // The names' 32-bit text hashes are equal: the key older collectors lock by.
    Session probe(db_.database_section());
    ASSERT_EQ(probe.scalar("SELECT hashtext('svm-107744') = hashtext('svm-150918')"), "t");
    const fs::path other = base_ / "other", other_dir = base_ / "audit2";
    fs::create_directories(other);
    fs::create_directories(other_dir);
    fs::copy_file(fs::path(QV_BIN_DIR) / "collector", other / "collector");
    auto config = [&](const fs::path& home, const std::string& name, const fs::path& dir) {
        const Json c{{"processing", {{"schedule_interval_seconds", 0.2}}},
                     {"audit_sources", Json::array({Json{{"name", name}, {"audit_dir", dir.string()}}})},
                     {"database", db_.database_section()}};
        write_file(home / "config" / "config.json", qv::to_json_text_indented(c));
    };
    config(base_, "svm-107744", dir_);
    config(other, "svm-150918", other_dir);
    const auto a = events("a", 5, minutes_ago(10)), b = events("b", 7, minutes_ago(10));
    write_in_place(dir_ / "last.xml", document(a));
    write_in_place(other_dir / "last.xml", document(b));
    start();
    ASSERT_TRUE(wait_until([&] { return stored() == 5; }, 20s)) << output();
    CollectorProcess second(other, {"TZ=UTC"});
    ASSERT_TRUE(wait_until([&] { return stored() == 12; }, 20s)) << second.output();
    EXPECT_EQ(second.count("is read by another collector"), 0u) << second.output();
    EXPECT_EQ(second.stop(), 0);
    stop();
    expect_each_once(a + b);

    // An older collector holds the hashed key of the name (and no numbered key): the source is its.
    ASSERT_EQ(probe.scalar("SELECT pg_try_advisory_lock(1364611922, hashtext('svm-107744'))"), "t");
    const auto more = events("c", 3, minutes_ago(5));
    write_in_place(dir_ / "last.xml", document(a + more));
    start();
    ASSERT_TRUE(collector_->wait_for("Source svm-107744 is read by another collector", 20s, 2)) << output();
    EXPECT_EQ(stored(), 12);
    // It stops: the source is read.
    ASSERT_EQ(probe.scalar("SELECT pg_advisory_unlock(1364611922, hashtext('svm-107744'))"), "t");
    ASSERT_TRUE(wait_until([&] { return stored() == 15; }, 20s)) << output();
    stop();
}

// ---- What real sites write, end to end ----------------------------------------------------------

// `bytes` of an EVTX file with its header counting only `chunks` chunks (its checksum made anew),
// as a file still being written shows: the header lags behind the chunks written.
std::string with_lagging_header(std::string bytes, std::uint16_t chunks) {
    bytes[42] = static_cast<char>(chunks & 0xff);
    bytes[43] = static_cast<char>(chunks >> 8);
    const std::uint32_t crc = qv::test::evtx_crc32(std::string_view(bytes).substr(0, 120));
    for (int i = 0; i < 4; ++i) bytes[124 + static_cast<std::size_t>(i)] = static_cast<char>((crc >> (8 * i)) & 0xff);
    return bytes;
}

TEST_F(SourceRegistryTest, AStaleEvtxHeaderAndASingleEventDocumentAreReadWholeWithoutAnError) {
    const Json c{{"processing", {{"schedule_interval_seconds", 0.2}}},
                 {"audit_sources", Json::array({Json{{"name", "svm1"}, {"audit_dir", dir_.string()}, {"file_pattern", "*"}}})},
                 {"database", db_.database_section()}};
    write_file(base_ / "config" / "config.json", qv::to_json_text_indented(c));
    // The active EVTX file: three chunks and more, its header counting one, flagged dirty.
    qv::test::EvtxWriter active({.first_record_id = 1, .dirty = true});
    const auto first = events("e", 400, minutes_ago(30), 1000);
    for (const auto& node : qv::test::evtx_events_from_xml(document(first), qv::test::kEvtxOntapNamespace)) active.add(node);
    ASSERT_GE(active.chunk_count(), 3u);
    write_in_place(dir_ / "audit_svm1_last.evtx", with_lagging_header(active.bytes(), 1));
    // An exported event: the document's root is the Event itself.
    const Ev exported{time_text(minutes_ago(20)), "single-0"};
    write_in_place(dir_ / "exported.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + event_xml(exported));
    start();
    ASSERT_TRUE(wait_until([&] { return stored() == 401; }, 30s)) << output();
    cycles(3);
    // It grows (into a new chunk), the header still behind: read on from its last record.
    const auto more = events("f", 200, minutes_ago(10), 1000);
    for (const auto& node : qv::test::evtx_events_from_xml(document(more), qv::test::kEvtxOntapNamespace)) active.add(node);
    write_in_place(dir_ / "audit_svm1_last.evtx", with_lagging_header(active.bytes(), 1));
    ASSERT_TRUE(wait_until([&] { return stored() == 601; }, 30s)) << output();
    cycles(3);
    stop();
    expect_each_once(first + more + std::vector<Ev>{exported});
    const std::string out = output();
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    EXPECT_EQ(out.find("damaged"), std::string::npos) << out;
    EXPECT_NE(out.find("📄 exported.xml: 1 new | 0 skipped"), std::string::npos) << out;
    // The stale header is said once per file and change at most, not every cycle.
    std::size_t stale = 0;
    for (std::size_t at = 0; (at = out.find("its header counts 1 chunks and", at)) != std::string::npos; ++at) ++stale;
    EXPECT_GE(stale, 1u) << out;
    EXPECT_LE(stale, 2u) << out;
}

}  // namespace

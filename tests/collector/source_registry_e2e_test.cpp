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

#include "quorvelmar/clock.h"
#include "quorvelmar/json.h"
#include "quorvelmar/time_format.h"
#include "support/collector_process.h"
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
        char pattern[] = "/tmp/qv-registry-e2e.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        fs::copy_file(fs::path(QV_BIN_DIR) / "collector", base_ / "collector");
        dir_ = base_ / "audit";
        fs::create_directories(dir_);
        Json c{{"processing", {{"schedule_interval_seconds", 0.2}}},
               {"audit_sources", Json::array({Json{{"name", "svm1"}, {"audit_dir", dir_.string()}}})},
               {"database", db_.database_section()}};
        write_file(base_ / "config" / "config.json", qv::to_json_text_indented(c));
    }
    void TearDown() override {
        collector_.reset();
        std::error_code ec;
        if (!HasFailure()) fs::remove_all(base_, ec);
        else std::fprintf(stderr, "collector home kept for inspection: %s\n", base_.c_str());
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
        EXPECT_EQ(wrong, "");
    }
    long stored() const { return std::stol(db_.scalar("SELECT count(*) FROM velmar_events").value_or("0")); }

    fs::path base_, dir_;
    qv::test::TestDatabase db_;
    std::unique_ptr<CollectorProcess> collector_;
    std::string earlier_output_;
};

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
    EXPECT_NE(out.find("📄 last.xml: 0 new | 70 skipped"), std::string::npos) << out;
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

}  // namespace

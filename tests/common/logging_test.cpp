#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "quorvelmar/clock.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/text.h"
#include "quorvelmar/time_format.h"

namespace qv::log {
namespace {

class Collect : public Output {
public:
    using Output::Output;
    std::vector<Record> records;

protected:
    void write(const Record& r) override { records.push_back(r); }
};

// Counts what it is given; safe to read while another thread still writes to it.
class Count : public Output {
public:
    using Output::Output;
    std::atomic<long> records{0};

protected:
    void write(const Record&) override { ++records; }
};

class LoggingTest : public ::testing::Test {
protected:
    void TearDown() override {
        set_outputs({});
        set_threshold(DEBUG);
    }
};

TEST_F(LoggingTest, LevelNames) {
    struct Case { const char* name; int level; };
    for (const Case& c : {Case{"warn", 30}, Case{"Warn", 30}, Case{"WARNING", 30}, Case{"fatal", 50},
                          Case{"critical", 50}, Case{"notset", 0}, Case{"debug", 10}, Case{"error", 40},
                          Case{"verbose", 20}, Case{"", 20}}) {
        EXPECT_EQ(level_from_name(c.name), c.level) << c.name;
    }
    EXPECT_EQ(level_name(30), "WARNING");
    EXPECT_EQ(level_name(25), "Level 25");
}

TEST_F(LoggingTest, LineFormIsLocalTimeNameLevelMessage) {
    setenv("TZ", "UTC", 1);
    tzset();
    Record r{"PS", WARNING, "⚠️ something", std::nullopt, Instant{micros_from_civil({2024, 3, 1, 10, 0, 0, 987654})}};
    EXPECT_EQ(format_line(r), "2024-03-01 10:00:00,987 - PS - WARNING - ⚠️ something");
    unsetenv("TZ");
    tzset();
}

TEST_F(LoggingTest, EachOutputFiltersByItsOwnLevelAndLoggersByTheirs) {
    auto all = std::make_shared<Collect>(DEBUG);
    auto warn = std::make_shared<Collect>(WARNING);
    set_outputs({all, warn});
    Logger& ps = get_logger("test.PS");
    ps.set_level(INFO);
    ps.debug("hidden {}", 1);
    ps.info("shown {}", 2);
    ps.error("bad {}", 3);
    ps.log(WARNING, "with details", std::string("extra"));
    ASSERT_EQ(all->records.size(), 3u);
    EXPECT_EQ(all->records[0].message, "shown 2");
    ASSERT_EQ(warn->records.size(), 2u);
    EXPECT_EQ(warn->records[0].message, "bad 3");
    EXPECT_EQ(warn->records[1].details, "extra");
    EXPECT_EQ(&get_logger("test.PS"), &ps);
    ps.set_level(NOTSET);
    set_threshold(ERROR);
    ps.warning("below threshold");
    EXPECT_EQ(all->records.size(), 3u);
}

TEST_F(LoggingTest, FileOutputAppendsAndCreatesDirectories) {
    auto dir = std::filesystem::temp_directory_path() / ("qvlog-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::string path = (dir / "a" / "b" / "quorvelmar.log").string();
    for (int round = 0; round < 2; ++round) {
        set_outputs({std::make_shared<FileOutput>(path, WARNING)});
        get_logger("test.FILE").warning("round {}", round);
        get_logger("test.FILE").info("not in the file");
        set_outputs({});
    }
    std::ifstream in(path);
    std::string a, b, c;
    std::getline(in, a);
    std::getline(in, b);
    EXPECT_NE(a.find(" - test.FILE - WARNING - round 0"), std::string::npos);
    EXPECT_NE(b.find(" - test.FILE - WARNING - round 1"), std::string::npos);
    EXPECT_FALSE(std::getline(in, c));
    std::filesystem::remove_all(dir);
    EXPECT_THROW(FileOutput("/proc/qv-no-such-dir/x.log", WARNING), std::exception);
}

TEST_F(LoggingTest, ReopenAfterARenameWritesOnInTheNewFileAndKeepsTheOldOneOnFailure) {
    auto dir = std::filesystem::temp_directory_path() / ("qvlog-reopen-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const auto path = dir / "quorvelmar.log";
    auto file = std::make_shared<FileOutput>(path.string(), WARNING);
    set_outputs({std::make_shared<Collect>(DEBUG), file});
    Logger& log = get_logger("test.ROTATE");
    log.warning("before");
    std::filesystem::rename(path, dir / "quorvelmar.log.1");
    log.warning("after rename");  // still the renamed file: nothing reopened yet
    reopen_files();
    log.warning("after reopen");
    auto lines_of = [](const std::filesystem::path& p) {
        std::ifstream in(p);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(" - ") + 3));
        return out;
    };
    EXPECT_EQ(lines_of(dir / "quorvelmar.log.1"),
              (std::vector<std::string>{"test.ROTATE - WARNING - before", "test.ROTATE - WARNING - after rename"}));
    EXPECT_EQ(lines_of(path), (std::vector<std::string>{"test.ROTATE - WARNING - after reopen"}));

    // The directory is gone: the reopen fails and the old descriptor stays in use.
    std::filesystem::rename(dir, dir.string() + ".moved");
    EXPECT_THROW(reopen_files(), std::system_error);
    log.warning("still written");
    EXPECT_EQ(lines_of(dir.string() + ".moved/quorvelmar.log").back(), "test.ROTATE - WARNING - still written");
    set_outputs({});
    std::filesystem::remove_all(dir.string() + ".moved");
}

TEST_F(LoggingTest, OutsideTextCannotForgeOrFloodLines) {
    auto dir = std::filesystem::temp_directory_path() / ("qvlog-forge-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const std::string path = (dir / "quorvelmar.log").string();
    auto collect = std::make_shared<Collect>(DEBUG);
    set_outputs({std::make_shared<FileOutput>(path, WARNING), collect});
    const std::string forged = "x.lock\n2026-01-01 00:00:00,000 - MA - CRITICAL - FORGED LINE\r";
    get_logger("test.FORGE").warning("name {}", forged);
    get_logger("test.FORGE").log(ERROR, std::string(10 << 20, 'a'), "status\n" + std::string(10 << 20, '\n'));
    set_outputs({});

    ASSERT_EQ(collect->records.size(), 2u);
    EXPECT_EQ(collect->records[0].message, "name x.lock\\n2026-01-01 00:00:00,000 - MA - CRITICAL - FORGED LINE\\r");
    const Record& big = collect->records[1];
    EXPECT_LE(big.message.size(), kMaxLogTextBytes);
    EXPECT_NE(big.message.find(" … [cut: 10485760 bytes]"), std::string::npos);
    ASSERT_TRUE(big.details);
    EXPECT_LE(big.details->size(), kMaxLogTextBytes);
    EXPECT_EQ(big.details->substr(0, 12), "status\\n\\n\\n");
    EXPECT_NE(big.details->find(" … [cut: 10485767 bytes]"), std::string::npos);

    // Two records, two lines in the file; none starts with the forged text.
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" - test.FORGE - WARNING - name x.lock\\n2026-01-01"), std::string::npos) << lines[0];
    EXPECT_LT(lines[1].size(), kMaxLogTextBytes + 100);
    std::filesystem::remove_all(dir);
}

TEST_F(LoggingTest, OutputsCanBeReplacedWhileAnotherThreadLogs) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) get_logger("test.RA").warning("from the updater thread");
    });
    long seen = 0;
    // Under the sanitizers a record written to a released output is a use-after-free report.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 2000 || (seen == 0 && std::chrono::steady_clock::now() < give_up); ++i) {
        auto out = std::make_shared<Count>(WARNING);
        set_outputs({out});
        set_outputs({});
        seen += out->records.load();
    }
    stop = true;
    writer.join();
    EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace qv::log

/*
 * Checks how configure_logging builds the set of log outputs: a console output at the level named
 * by the caller and, when a directory is given, a file output at WARNING. The tests read the
 * process-wide output list directly, or send standard error to a file and match the lines that
 * arrive there and in quorvelmar.log. Since that list is shared by the whole process, the fixture
 * empties it after each test. The later tests cover a configuration that fails and one that is
 * replaced while another thread is logging.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "quorvelmar/logging_utils.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::lines_of;
using test::read_file;

// Sends standard error to a file for the lifetime of the object.
class StderrToFile {
public:
    // The original descriptor is duplicated before it is overwritten, as the destructor needs it
    // to restore standard error. Closing fd afterwards is harmless because descriptor 2 now refers
    // to the same open file.
    explicit StderrToFile(const fs::path& path) {
        saved_ = ::dup(STDERR_FILENO);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrToFile() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

// An output that discards its records. It exists only to be recognised by its pointer in the
// output list, and inherits the constructor that takes the least level.
class Collect : public log::Output {
public:
    using log::Output::Output;

protected:
    void write(const log::Record&) override {}
};

class ConfigureLoggingTest : public ::testing::Test {
protected:
    void TearDown() override { log::set_outputs({}); }

    test::TempDir tmp_{"qv-logging-test"};
    const fs::path dir_ = tmp_.path();
};

// Names are matched without regard to case, and "warn" and "fatal" work as aliases for 30 and 50.
// An unknown name such as "verbose" and an empty one both fall back to 20, which is INFO, while
// NOTSET gives 0 and so is not treated as unknown.
TEST_F(ConfigureLoggingTest, ConsoleLevelFromTheNameAndFileAtWarning) {
    struct Case { const char* name; int level; };
    for (const Case& c : {Case{"warn", 30}, Case{"Warn", 30}, Case{"WARNING", 30}, Case{"verbose", 20},
                          Case{"NOTSET", 0}, Case{"debug", 10}, Case{"Fatal", 50}, Case{"", 20}}) {
        configure_logging(c.name, (dir_ / "logs").string());
        // The order is fixed: the console comes first and the file second. The file's level stays
        // at WARNING whatever name was given.
        log::OutputList outs = log::outputs();
        ASSERT_EQ(outs.size(), 2u) << c.name;
        EXPECT_EQ(outs[0]->least_level(), c.level) << c.name;
        EXPECT_EQ(outs[1]->least_level(), log::WARNING) << c.name;
    }
    configure_logging();
    ASSERT_EQ(log::outputs().size(), 1u) << "no file output without a log directory";
    EXPECT_EQ(log::outputs()[0]->least_level(), log::INFO);
}

TEST_F(ConfigureLoggingTest, ReplacesEveryAttachedOutputIncludingOnesOthersAttached) {
    auto sink = std::make_shared<Collect>(log::WARNING);
    configure_logging("INFO", (dir_ / "logs").string());
    log::add_output(sink);
    ASSERT_EQ(log::outputs().size(), 3u);
    // Held weakly so that the test itself does not keep the old file output alive; expired() below
    // then tells whether the reconfiguration let go of it.
    std::weak_ptr<log::Output> old_file = log::outputs()[1];

    configure_logging("DEBUG", (dir_ / "logs").string());
    log::OutputList outs = log::outputs();
    ASSERT_EQ(outs.size(), 2u);
    for (const auto& o : outs) EXPECT_NE(o, sink);
    EXPECT_TRUE(old_file.expired()) << "the previous file output must be released";
}

TEST_F(ConfigureLoggingTest, LinesOnStderrAndWarningsInTheAppendedFile) {
    fs::path log_dir = dir_ / "a" / "b" / "logs";
    fs::path err = dir_ / "stderr.txt";
    fs::create_directories(log_dir);
    // Written before the first configuration, so its survival as the first line shows that the
    // file is opened for appending, not truncated.
    std::ofstream(log_dir / "quorvelmar.log") << "kept line\n";
    {
        // The redirect lasts for this block only, so standard error is restored before the
        // captured file is read.
        StderrToFile redirect(err);
        configure_logging("debug", log_dir.string());
        for (const char* name : {"CR", "RA", "DB", "TG"}) log::get_logger(name).debug("debug of {}", name);
        log::get_logger("CR").info("an info line");
        log::get_logger("DB").error("a DB error");
        log::get_logger("TG").warning("⚠️ a TG warning");
        // The second configuration raises the console from DEBUG to WARNING and opens the same
        // file again. "hidden info" therefore appears nowhere, while "second error" reaches both
        // places.
        configure_logging("WARNING", log_dir.string());
        log::get_logger("CR").info("hidden info");
        log::get_logger("RA").error("second error");
        log::set_outputs({});
    }
    std::vector<std::string> console = lines_of(read_file(err));
    // Date and time with milliseconds after a comma, then logger, level and message. The three
    // groups drop the timestamp, so the rest can be compared exactly.
    std::regex form(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - ([A-Z]+) - ([A-Z]+) - (.*)$)");
    std::vector<std::string> seen;
    for (const auto& line : console) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line;
        seen.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"CR DEBUG debug of CR", "RA DEBUG debug of RA", "DB DEBUG debug of DB",
                                              "TG DEBUG debug of TG", "CR INFO an info line", "DB ERROR a DB error",
                                              "TG WARNING ⚠️ a TG warning", "RA ERROR second error"}));

    std::vector<std::string> file = lines_of(read_file(log_dir / "quorvelmar.log"));
    // The kept line plus the three records at WARNING or above; the debug and info lines reached
    // only the console.
    ASSERT_EQ(file.size(), 4u);
    EXPECT_EQ(file[0], "kept line");
    EXPECT_NE(file[1].find(" - DB - ERROR - a DB error"), std::string::npos);
    EXPECT_NE(file[2].find(" - TG - WARNING - ⚠️ a TG warning"), std::string::npos);
    EXPECT_NE(file[3].find(" - RA - ERROR - second error"), std::string::npos);
}

TEST_F(ConfigureLoggingTest, AFileThatCannotBeOpenedFailsAndLeavesTheOutputsInForce) {
    configure_logging("INFO", (dir_ / "logs").string());
    log::OutputList before = log::outputs();
    // A regular file named "blocker" makes it impossible to create a directory below it, so the
    // first attempt fails while making the path. The second fails later, when the directory exists
    // but the log file cannot be opened.
    std::ofstream(dir_ / "blocker") << "a file where the directory should be";
    EXPECT_ANY_THROW(configure_logging("DEBUG", (dir_ / "blocker" / "logs").string()));
    fs::create_directories(dir_ / "logs2" / "quorvelmar.log");  // a directory in the file's place
    EXPECT_ANY_THROW(configure_logging("DEBUG", (dir_ / "logs2").string()));
    // The list compares its pointers, so this demands the very same output objects, not merely
    // equivalent ones.
    EXPECT_EQ(log::outputs(), before);
}

TEST_F(ConfigureLoggingTest, ReplacingOutputsWhileAnotherThreadLogsLosesNoLineIntegrity) {
    fs::path log_dir = dir_ / "logs";
    fs::path err = dir_ / "stderr.txt";
    std::atomic<bool> stop{false};
    std::atomic<int> logged{0};
    {
        StderrToFile redirect(err);
        configure_logging("ERROR", log_dir.string());
        std::thread writer([&] {
            for (int i = 0; !stop.load(); ++i) {
                log::get_logger("RA").warning("record {} from the updater thread", i);
                logged.fetch_add(1);
            }
        });
        // Continues until there have been at least 300 replacements and at least 2000 records, so
        // the two threads really overlap even if the writer starts slowly.
        for (int i = 0; i < 300 || logged.load() < 2000; ++i)
            configure_logging(i % 2 ? "ERROR" : "CRITICAL", log_dir.string());
        stop = true;
        writer.join();
        log::set_outputs({});
    }
    std::vector<std::string> file = lines_of(read_file(log_dir / "quorvelmar.log"));
    ASSERT_FALSE(file.empty());
    std::regex form(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - RA - WARNING - record \d+ from the updater thread$)");
    // A line that was cut short or merged with another during a replacement would not match the
    // whole pattern.
    for (const auto& line : file) ASSERT_TRUE(std::regex_match(line, form)) << line;
    EXPECT_TRUE(read_file(err).empty()) << "the console never shows warnings at ERROR or CRITICAL";
}

}  // namespace
}  // namespace qv

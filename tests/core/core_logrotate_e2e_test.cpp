// The shipped logrotate file with the real logrotate and the real core: the file passes
// `logrotate -d`, and two forced rotations while the core runs lose no line and write none to a
// rotated file after the core's reopen on SIGHUP.

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>

#include "core_process.h"
#include "support/files.h"
#include "support/test_database.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CoreProcess;
using test::kStatusLine;
using test::lines_of;
using test::read_file;

// Standard output and error of a shell command, and its exit status.
std::pair<int, std::string> shell(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return {-1, ""};
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

void replace_once(std::string& text, const std::string& from, const std::string& to) {
    std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << "the shipped file no longer holds: " << from;
    text.replace(at, from.size(), to);
}

// The shipped file aimed at `core_log` (and a collector log that does not exist), owned by the
// user running the test, and sending SIGHUP to `pid` instead of the units.
std::string test_copy(const fs::path& core_log, const fs::path& collector_log, pid_t pid) {
    std::string text = read_file(fs::path(QV_SOURCE_DIR) / "deploy" / "logrotate" / "quorvelmar");
    std::string user = ::getpwuid(::getuid())->pw_name;
    std::string group = ::getgrgid(::getgid())->gr_name;
    replace_once(text, "/usr/local/lib/quorvelmar/collector/logs/quorvelmar.log", collector_log.string());
    replace_once(text, "/usr/local/lib/quorvelmar/core/logs/quorvelmar.log", core_log.string());
    replace_once(text, "su quorvelmar quorvelmar", "su " + user + " " + group);
    replace_once(text, "create 0640 quorvelmar quorvelmar", "create 0640 " + user + " " + group);
    replace_once(text,
                 "systemctl kill --kill-whom=main --signal=HUP quorvelmar-collector.service quorvelmar-core.service",
                 "kill -HUP " + std::to_string(pid));
    return text;
}

// The log file takes WARNING and above: with its configuration file gone, the core warns in every
// health cycle.
const char* const kCycleWarning = " - CR - WARNING - Config file missing during reload check: ";

bool file_level(const std::string& line) {
    return line.find(" - WARNING - ") != std::string::npos || line.find(" - ERROR - ") != std::string::npos ||
           line.find(" - CRITICAL - ") != std::string::npos;
}

TEST(CoreLogrotateE2E, RotationsWhileTheCoreRunsLoseNoLine) {
    test::TestDatabase db;
    Json config = db.config();
    config["core"] = {{"logging_level", "INFO"}, {"health_check_interval_seconds", 5}, {"config_reload_minutes", 0}};
    config["ransomware_auto_update"] = {{"enabled", false}};
    CoreProcess core;
    core.write_config(config);
    core.start();
    ASSERT_TRUE(core.wait_for(kStatusLine, 20s)) << core.stderr_text();
    fs::remove(core.config_path());
    ASSERT_TRUE(core.wait_for(kCycleWarning, 20s)) << core.stderr_text();

    const test::TempDir tmp("qv-logrotate");
    fs::path logs = core.dir() / "logs";
    fs::path conf = tmp.path() / "quorvelmar";
    fs::path state = tmp.path() / "state";
    std::ofstream(conf) << test_copy(logs / "quorvelmar.log", tmp.path() / "collector" / "quorvelmar.log", core.pid());
    fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    auto [debug_status, debug_out] = shell("logrotate -d -s '" + state.string() + "' '" + conf.string() + "'");
    EXPECT_EQ(debug_status, 0) << debug_out;
    EXPECT_EQ(debug_out.find("error"), std::string::npos) << debug_out;
    EXPECT_NE(debug_out.find((logs / "quorvelmar.log").string()), std::string::npos) << debug_out;
    EXPECT_FALSE(fs::exists(logs / "quorvelmar.log.1")) << "-d changes nothing";

    for (int round = 1; round <= 2; ++round) {
        std::size_t cycles = core.count(kCycleWarning);
        auto [status, out] = shell("logrotate -v -f -s '" + state.string() + "' '" + conf.string() + "'");
        ASSERT_EQ(status, 0) << out;
        ASSERT_TRUE(fs::exists(logs / "quorvelmar.log.1")) << round << "\n" << out;
        std::this_thread::sleep_for(1s);  // the core reopens as soon as the signal arrives
        std::uintmax_t rotated_size = fs::file_size(logs / "quorvelmar.log.1");
        ASSERT_TRUE(core.wait_for(kCycleWarning, 20s, cycles + 2)) << core.stderr_text();
        EXPECT_EQ(fs::file_size(logs / "quorvelmar.log.1"), rotated_size) << round << ": nothing written to the old file";
        EXPECT_NE(read_file(logs / "quorvelmar.log").find(kCycleWarning), std::string::npos) << round;
    }
    EXPECT_TRUE(fs::exists(logs / "quorvelmar.log.2.gz")) << "the first rotated file, compressed a rotation later";

    core.send_signal(SIGTERM);
    ASSERT_EQ(core.wait_exit(20s), 0) << core.stderr_text();

    // Every console line of the file's levels is in the three files, in order, once.
    auto [gz_status, first] = shell("gzip -dc '" + (logs / "quorvelmar.log.2.gz").string() + "'");
    ASSERT_EQ(gz_status, 0) << first;
    std::vector<std::string> written = lines_of(first + read_file(logs / "quorvelmar.log.1") + read_file(logs / "quorvelmar.log"));
    std::vector<std::string> console;
    for (const std::string& line : lines_of(core.stderr_text()))
        if (file_level(line)) console.push_back(line);
    ASSERT_GE(console.size(), 5u);
    EXPECT_EQ(written, console);
}

}  // namespace
}  // namespace qv

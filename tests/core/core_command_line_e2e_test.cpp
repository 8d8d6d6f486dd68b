// The core's command line, run as the real program: help, version, usage errors, --check in its
// outcomes (and that it starts nothing), and --config for a file outside the program's directory.

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <thread>

#include "core_process.h"
#include "support/fake_http_server.h"
#include "support/test_database.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CoreProcess;

// Returns what the command writes to standard output. A command that cannot be started and one
// that prints nothing both give an empty text, and the exit status is not looked at, so callers
// compare the text itself.
std::string shell_output(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

TEST(CoreCommandLineE2E, HelpVersionAndUsageErrors) {
    CoreProcess core;
    EXPECT_EQ(core.run({"--help"}), 0);
    EXPECT_EQ(core.stdout_text().rfind("Usage: core [--config PATH] [--check]\n", 0), 0u) << core.stdout_text();
    EXPECT_TRUE(core.stderr_text().empty());

    EXPECT_EQ(core.run({"--version"}), 0);
    std::string version = core.stdout_text();
    std::smatch m;
    // regex_match must cover the whole output, including the newline. In "core 1.2.3 (commit
    // 0123456789ab-dirty)" group 1 is the part from the blank before the bracket and group 2 the
    // twelve digits.
    ASSERT_TRUE(std::regex_match(version, m, std::regex(R"(core [0-9]+\.[0-9]+\.[0-9]+( \(commit ([0-9a-f]{12})(-dirty)?\))?\n)")))
        << version;
    // A build from a git checkout names its commit; one from a source tarball names none.
    const bool checkout = shell_output("git -C '" QV_SOURCE_DIR "' rev-parse --show-toplevel 2>/dev/null") ==
                          fs::canonical(QV_SOURCE_DIR).string() + "\n";
    // The comparison is with the top directory of the checkout, because a source tree unpacked
    // inside some other repository would get an answer from git as well. fs::canonical resolves
    // links, as the path could otherwise differ in spelling only.
    if (checkout) {
        ASSERT_TRUE(m[1].matched) << "a build from a git checkout names its commit: " << version;
        // cat-file -t prints the type of an object and accepts a shortened hash, so this proves
        // that the commit exists here.
        std::string exists = shell_output("git -C '" QV_SOURCE_DIR "' cat-file -t " + m[2].str() + " 2>/dev/null");
        EXPECT_EQ(exists, "commit\n") << "the commit of this checkout: " << m[2];
    } else {
        EXPECT_FALSE(m[1].matched) << "a tree outside git has no commit to name: " << version;
    }

    // An unknown option, a stray argument and an option without its value. Usage errors end with
    // 2, which keeps them apart from the 1 of a failed check.
    for (std::vector<std::string> args : {std::vector<std::string>{"--verbose"}, {"extra"}, {"--config"}}) {
        EXPECT_EQ(core.run(args), 2) << args[0];
        EXPECT_NE(core.stderr_text().find("Usage: core"), std::string::npos) << args[0];
        EXPECT_TRUE(core.stdout_text().empty()) << args[0];
    }
    EXPECT_FALSE(fs::exists(core.dir() / "logs")) << "none of these started anything";
}

// What a start would only warn about, --check prints as warnings and still passes: an unknown key
// (with the nearest known one) and an updater value that falls back to its default.
TEST(CoreCommandLineE2E, CheckWarnsWithoutFailing) {
    test::TestDatabase db;
    Json c = db.config();
    // One letter short of a known key, so the warning can name the nearest one.
    c["grafan"] = {{"enabled", true}};
    c["ransomware_auto_update"] = {{"enabled", false}, {"backup_keep", -1}};
    CoreProcess p;
    p.write_config(c);
    EXPECT_EQ(p.run({"--check"}), 0) << p.stderr_text();
    // The whole output is compared, so the order of the warnings and the final OK are part of the
    // check. The -1 is refused and the default of 30 is named in its place.
    EXPECT_EQ(p.stdout_text(),
              "warning: ⚠️ backup_keep is not a whole number of at least 0; keeping the newest 30 backups\n"
              "warning: unknown key 'grafan' — did you mean 'grafana'?\n"
              "configuration OK\n");
}

TEST(CoreCommandLineE2E, CheckReportsTheFirstProblemAndStartsNothing) {
    test::TestDatabase db;
    struct Case {
        const char* what;
        std::function<void(CoreProcess&)> prepare;
        std::vector<std::string> args;
        int status;
        std::string stderr_has;  // "" for none expected
    };
    Json good = db.config();
    // The updater is switched on so that a missing backups directory, checked below, says
    // something about --check.
    good["ransomware_auto_update"] = {{"enabled", true}};
    // Makes a prepare step that changes one thing in an otherwise good configuration. good and
    // change are held by copy, so the cases do not affect each other.
    auto with = [&](std::function<void(Json&)> change) {
        return [good, change](CoreProcess& p) {
            Json c = good;
            change(c);
            p.write_config(c);
        };
    };
    int closed_port;
    {
        // Takes a free port and releases it at the end of the block, which leaves a port with no
        // database behind it.
        test::FakeHttpServer gone;
        closed_port = gone.port();
    }
    std::vector<Case> cases = {
        {"a good file", with([](Json&) {}), {"--check"}, 0, ""},
        {"no file", [](CoreProcess&) {}, {"--check"}, 1, "Config not found: "},
        {"a bad setting", with([](Json& c) { c["core"]["health_check_interval_seconds"] = "often"; }), {"--check"}, 1,
         "core.health_check_interval_seconds: not a number (got \"often\")"},
        {"database unreachable", with([&](Json& c) { c["database"]["port"] = closed_port; }), {"--check"}, 1, ""},
        {"log directory unusable",
         [&](CoreProcess& p) {
             // A plain file takes the name of the log directory, so the directory cannot be made.
             p.write_config(good);
             std::ofstream(p.dir() / "logs") << "a file where the directory belongs";
         },
         {"--check"}, 1, "Log directory is not a directory: "},
        {"--config names a file elsewhere",
         [&](CoreProcess& p) {
             // The program's own configuration gets a bad value on purpose. If --config were
             // ignored, the error would be about this setting and not about the missing file.
             Json c = good;
             c["core"]["config_reload_minutes"] = "never";
             p.write_config(c);
         },
         {"--check", "--config", "/nonexistent/core.json"}, 1, "Config not found: /nonexistent/core.json"},
    };
    for (const Case& c : cases) {
        CoreProcess p;
        c.prepare(p);
        // Looked up before the run, because one case puts something at logs itself.
        bool had_logs = fs::exists(p.dir() / "logs");
        EXPECT_EQ(p.run(c.args), c.status) << c.what << "\n" << p.stderr_text();
        // Standard output stays empty on failure; the reason goes to standard error.
        EXPECT_EQ(p.stdout_text(), c.status == 0 ? "configuration OK\n" : "") << c.what;
        if (!c.stderr_has.empty()) {
            EXPECT_NE(p.stderr_text().find(c.stderr_has), std::string::npos) << c.what << "\n" << p.stderr_text();
        }
        if (c.status != 0) {
            EXPECT_FALSE(p.stderr_text().empty()) << c.what;
        }
        // No status line means that no health cycle was run.
        EXPECT_EQ(p.stderr_text().find(test::kStatusLine), std::string::npos) << c.what;
        if (!had_logs) {
            EXPECT_FALSE(fs::exists(p.dir() / "logs")) << c.what << ": no log file made";
        }
        EXPECT_FALSE(fs::exists(p.dir() / "backups")) << c.what << ": no updater ran";
    }
    // Checked once after all the cases, so it also covers those that could reach the database.
    EXPECT_EQ(db.count("velmar_system_logs"), 0) << "no check wrote a row";
}

TEST(CoreCommandLineE2E, ConfigOptionRunsWithAFileOutsideTheProgramDirectory) {
    test::TestDatabase db;
    const test::TempDir elsewhere("qv-core-config");
    fs::path file = elsewhere.path() / "my-core.json";
    Json c = db.config();
    c["core"] = {{"health_check_interval_seconds", 5}};
    c["ransomware_auto_update"] = {{"enabled", false}};
    std::ofstream(file) << c.dump();

    CoreProcess core;
    // Nothing was written to the program's own config directory, so a start that succeeds must
    // have read the given file.
    core.start(std::nullopt, {"--config", file.string()});
    ASSERT_TRUE(core.wait_for(test::kStatusLine, 20s)) << core.stderr_text();
    EXPECT_TRUE(fs::exists(core.dir() / "logs" / "quorvelmar.log")) << "logs stay beside the program";
    EXPECT_FALSE(fs::exists(core.dir() / "config" / "core_config.json"));
    core.send_signal(SIGTERM);
    EXPECT_EQ(core.wait_exit(20s), 0) << core.stderr_text();
}

// SIGTERM and SIGINT end a 60 s health interval at once (the bound is wide for a loaded machine,
// and far below the interval).
TEST(CoreCommandLineE2E, AStopSignalEndsTheSleepAtOnce) {
    test::TestDatabase db;
    Json c = db.config();
    c["core"] = {{"health_check_interval_seconds", 60}};
    c["ransomware_auto_update"] = {{"enabled", false}};
    for (int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signo);
        CoreProcess core;
        core.write_config(c);
        core.start();
        ASSERT_TRUE(core.wait_for(test::kStatusLine, 20s)) << core.stderr_text();
        std::this_thread::sleep_for(300ms);  // inside the sleep after that cycle
        // Taken before the signal is sent, so the measured time includes its delivery.
        const auto signalled = CoreProcess::Clock::now();
        core.send_signal(signo);
        // This wait is longer than the bound below, so a stop that takes 25 s still ends here and
        // then fails on the measured time.
        EXPECT_EQ(core.wait_exit(30s), 0) << core.stderr_text();
        EXPECT_LT(core.exited_at() - signalled, 20s) << core.stderr_text();
        // A stop that only cut the sleep short and ran another cycle would print the line twice.
        EXPECT_EQ(core.count(test::kStatusLine), 1u) << "no cycle after the stop";
    }
}

}  // namespace
}  // namespace qv

// The built catalogue tool run as an operator runs it, against a fresh database: its commands,
// their output for people and for scripts, the exit statuses, usage errors, the feed update
// against a fake feed server, and the batched, interruptible prune.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quorvelmar/json.h"
#include "support/fake_http_server.h"
#include "support/test_database.h"
#include "support/temp_dir.h"

// Starts the real catalogue binary as a child process and judges it by its exit status, its two
// output streams and the rows it leaves in the database. ToolProcess spawns and reaps one run; the
// CatalogueTool fixture gives each test its own database, temporary directory and configuration,
// which run passes on through --config. Tests seed and inspect the tables through db_ and compare
// them with what the tool reports. Status 0 stands for success, 1 for a failure and 2 for a usage
// error. Derived fixtures add a fake Telegram server and helpers that insert rows of a given age.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using qv::Json;
using namespace std::chrono_literals;

const fs::path kCatalogue = fs::path(QV_BIN_DIR) / "catalogue";

// A file that cannot be opened reads as an empty string, so a wrong path shows up as a failed
// match in the caller and not as an exception.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Result {
    // Stays -1 until the child has been reaped; see ToolProcess::wait for the values after that.
    int status = -1;
    std::string out, err;
};

// One run of a program with standard output and error in files (no pipe to drain).
class ToolProcess {
public:
    // Returns as soon as the child is started. `program` has to be a path, since posix_spawn does
    // not search PATH, and `work_dir` is where the output files go.
    ToolProcess(const fs::path& program, const std::vector<std::string>& args, const fs::path& work_dir) : dir_(work_dir) {
        std::vector<std::string> argv_s{program.string()};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of argv_s, so that vector must not grow after this
        // point and must live until the spawn has returned.
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        static int counter = 0;
        // The process id and the counter together give each run its own pair of files, even when
        // test processes share a directory or one test has two tools running at once.
        std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
        out_ = dir_ / ("out-" + tag);
        err_ = dir_ / ("err-" + tag);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // With /dev/null as standard input, a tool that asked a question would read end of file at
        // once and could not hang the test.
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Passing environ gives the child the test's environment as it is at this moment, which is
        // how a TZ set just before a run reaches the tool.
        int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // posix_spawn reports failure through its return value. As the constructor throws, the
        // destructor does not run, so nothing tries to signal or reap a child that was never
        // started.
        if (rc != 0) throw std::runtime_error("cannot start " + program.string());
    }
    ~ToolProcess() {
        // A child that wait() has already reaped is left alone, because wait() sets pid_ to -1.
        // Otherwise, for instance when a failed ASSERT leaves the test early, the child is killed
        // and reaped so that it does not outlive the test's database.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Reads the file afresh on each call, so for a running child it returns what has been written
    // so far.
    std::string out() const { return slurp(out_); }
    // Call this only before wait(). Afterwards pid_ is -1, and kill(-1, sig) addresses every
    // process that the user may signal.
    void signal(int sig) { ::kill(pid_, sig); }

    // Waits until standard output matches `re`; false after `timeout`.
    bool wait_for_output(const std::regex& re, std::chrono::milliseconds timeout) const {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (std::regex_search(out(), re)) return true;
            // The pause is short because the interruption test has to send its signal while the
            // prune is still deleting; a long one could let the tool finish first.
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // Blocks without a time limit until the child ends, then collects its status and both outputs.
    // Call it once per process.
    Result wait() {
        int st = 0;
        ::waitpid(pid_, &st, 0);
        // The system may give the number to another process once the child is reaped, so the
        // destructor must no longer use it.
        pid_ = -1;
        Result r;
        // A death by signal is encoded as a shell does it: SIGKILL, number 9, gives 137. It
        // therefore cannot be taken for one of the tool's own statuses 0, 1 and 2.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.out = slurp(out_);
        r.err = slurp(err_);
        return r;
    }

private:
    fs::path dir_, out_, err_;
    pid_t pid_ = -1;
};

class CatalogueTool : public ::testing::Test {
protected:
    // Gives each test a usable configuration with an empty updater section. A test that needs
    // other settings writes the file again, which replaces it as a whole.
    void SetUp() override { write_config(Json::object()); }

    // The core's configuration with this test's database and the given updater section.
    void write_config(const Json& updater_section) {
        Json c = db_.config();
        c["ransomware_auto_update"] = updater_section;
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a tool can be started on it.
        std::ofstream(config_) << c.dump(2);
    }

    Result run(std::vector<std::string> args) {
        // --config belongs to the tool and not to a command, so it goes in front of the command's
        // name. A test that needs another configuration, or none, has to use ToolProcess directly.
        args.insert(args.begin(), {"--config", config_.string()});
        return ToolProcess(kCatalogue, args, tmp_.path()).wait();
    }
    // Runs a command with --json and parses its standard output. A bad status or text that is not
    // JSON is recorded as a test failure without stopping the test; in the second case the caller
    // gets a null value.
    Json run_json(std::vector<std::string> args) {
        args.push_back("--json");
        Result r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        try {
            return Json::parse(r.out);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not JSON: " << r.out;
            return Json();
        }
    }
    // `where` goes into the statement as it is, so it must be a complete SQL condition; "true"
    // counts the whole table.
    long count(const std::string& where) const {
        return std::stol(db_.scalar("SELECT count(*) FROM velmar_extensions WHERE " + where).value_or("0"));
    }

    qv::test::TestDatabase db_;
    qv::test::TempDir tmp_{"qv-catalogue"};
    // Initialised from tmp_, so it has to be declared after it: members are built in the order of
    // their declaration.
    fs::path config_ = tmp_.path() / "core_config.json";
};

TEST_F(CatalogueTool, UsageErrorsExitWithTwoAndTouchNothing) {
    // One stored row makes a `clear` that ran in spite of its usage error visible in the final
    // count.
    db_.query("INSERT INTO velmar_extensions (extension, source) VALUES ('*.lock', 'manual')");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // `message` is a fragment of the expected error text. The values separate two checks: "x",
    // "1.5" and "-1" are refused as not being whole numbers, while "0" is a whole number and fails
    // the range check instead.
    const std::vector<Case> cases{
        {{"frob"}, "unknown command 'frob'"},
        {{"--frob", "list"}, "unknown option '--frob'"},
        {{"add"}, "'add' needs PATTERN"},
        {{"add", "a", "b", "c"}, "takes at most 2 argument(s)"},
        {{"remove"}, "'remove' needs PATTERN"},
        {{"list", "--bogus"}, "unknown option '--bogus' for 'list'"},
        {{"list", "extra"}, "unexpected 'extra'"},
        {{"clear"}, "confirm with --yes"},
        {{"clear", "--yes=1"}, "takes no value"},
        {{"stats", "--hours"}, "needs a value (N)"},
        {{"stats", "--hours", "x"}, "--hours must be a whole number"},
        {{"stats", "--hours", "0"}, "--hours must be between 1"},
        {{"prune"}, "needs --older-than DAYS"},
        {{"prune", "--logs-older-than", "0"}, "--logs-older-than must be between 1"},
        {{"prune", "--threats-older-than", "x"}, "--threats-older-than must be a whole number"},
        {{"add", "--pattern", "*x*", "a", "b"}, "takes only DESCRIPTION"},
        {{"remove", "--pattern", "*x*", "a"}, "takes no PATTERN"},
        {{"prune", "--older-than", "-1"}, "DAYS must be a whole number"},
        {{"prune", "--older-than", "1.5"}, "DAYS must be a whole number"},
        {{"prune", "--older-than", "0"}, "DAYS must be between 1"},
        {{"prune", "--older-than", "30", "--batch-size", "0"}, "--batch-size must be between 1"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        Result r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Each usage error also has to point to the help, and standard output stays empty so that
        // a script reading it gets nothing to misread.
        EXPECT_NE(r.err.find("--help"), std::string::npos) << "no pointer to the help: " << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(count("true"), 1);  // neither clear nor anything else ran

    // Started directly, since run() would add --config and the argument list would no longer be
    // empty.
    Result none = ToolProcess(kCatalogue, {}, tmp_.path()).wait();
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("Usage: catalogue"), std::string::npos);
}

TEST_F(CatalogueTool, HelpForTheToolAndEveryCommand) {
    Result tool = run({"--help"});
    EXPECT_EQ(tool.status, 0);
    const std::vector<std::string> names{"add", "remove", "clear", "list", "search", "counts",
                                         "status", "update", "test-alert", "check", "stats", "prune"};
    for (const auto& n : names) {
        SCOPED_TRACE(n);
        // The name must stand at the start of an indented line with some text after it. A mere
        // mention of, say, "add" inside another command's description does not count.
        EXPECT_TRUE(std::regex_search(tool.out, std::regex("\n  " + n + " +\\S"))) << tool.out;
        for (const std::vector<std::string>& args : {std::vector<std::string>{n, "--help"}, {"help", n}, {n, "-h"}}) {
            Result r = run(args);
            EXPECT_EQ(r.status, 0) << r.err;
            // rfind with position 0 can match only at the start, so this is a starts-with test.
            EXPECT_EQ(r.out.rfind("Usage: catalogue " + n, 0), 0u) << r.out;
            EXPECT_EQ(r.err, "");
        }
    }
    // Help needs no configuration and no database.
    Result bare = ToolProcess(kCatalogue, {"--config", "/nonexistent/core_config.json", "prune", "--help"}, tmp_.path()).wait();
    EXPECT_EQ(bare.status, 0);
}

TEST_F(CatalogueTool, FailuresExitWithOneAndSayWhy) {
    Result missing = ToolProcess(kCatalogue, {"--config", (tmp_.path() / "absent.json").string(), "list"}, tmp_.path()).wait();
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot read the configuration"), std::string::npos) << missing.err;
    EXPECT_EQ(missing.out, "");

    // A setting the tool reads that a start would refuse too: named by its path.
    Json bad = db_.config();
    bad["ransomware_auto_update"] = Json::array({1});
    std::ofstream(tmp_.path() / "bad.json") << bad.dump();
    Result refused = ToolProcess(kCatalogue, {"--config", (tmp_.path() / "bad.json").string(), "status"}, tmp_.path()).wait();
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("ransomware_auto_update: not a map (got [1])"), std::string::npos) << refused.err;

    // A port where nothing listens: every command that needs the database fails with status 1.
    Json c = db_.config();
    // The rest of the section stays valid, so the failure can come only from the connection.
    c["database"]["port"] = "1";
    std::ofstream(tmp_.path() / "down.json") << c.dump();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, {"counts"}, {"check", "a.lock"}, {"stats"}, {"prune", "--older-than", "30"},
          {"add", "lock"}}) {
        SCOPED_TRACE(args[0]);
        // The argument list is put together by hand because run() would put the fixture's working
        // configuration in front.
        std::vector<std::string> full{"--config", (tmp_.path() / "down.json").string()};
        full.insert(full.end(), args.begin(), args.end());
        Result r = ToolProcess(kCatalogue, full, tmp_.path()).wait();
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("cannot open the database"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// The database answers but the catalogue fails (here: its table is gone): every catalogue command
// learns it from the error itself and exits with status 1, naming the cause.
TEST_F(CatalogueTool, ACatalogueThatFailsIsAFailureOfEveryCommand) {
    db_.query("DROP TABLE velmar_extensions");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, {"search", "lock"}, {"counts"}, {"status"}, {"add", "lock"}, {"remove", "lock"},
          {"clear", "--yes"}, {"check", "a.lock"}}) {
        SCOPED_TRACE(args[0]);
        Result r = run(args);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(r.err.find("velmar_extensions") != std::string::npos || r.err.find("cannot read the catalogue") != std::string::npos)
            << r.err;
        // Nothing may be printed as a result on failure: to a script, a failed `counts` must not
        // look like a catalogue without patterns.
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(CatalogueTool, AddRemoveListCountsAndSearch) {
    Result add = run({"add", "LOCK"});
    EXPECT_EQ(add.status, 0) << add.err;
    EXPECT_NE(add.out.find("Added *.lock"), std::string::npos) << add.out;
    EXPECT_EQ(count("extension = '*.lock' AND source = 'manual'"), 1);

    // Arguments are reduced to one form before they are compared: blanks are trimmed, letters
    // lower-cased and "*." put in front where needed. LOCK, .lock and " *.Lock " thus all mean
    // *.lock, and the second and third are duplicates of the first.
    for (const char* again : {".lock", " *.Lock "}) {
        Result dup = run({"add", again});
        EXPECT_EQ(dup.status, 1) << again;
        EXPECT_NE(dup.err.find("*.lock is already in the catalogue (source: manual)"), std::string::npos) << dup.err;
    }
    EXPECT_EQ(count("true"), 1);

    EXPECT_EQ(run({"add", "*.crypted", "Crypted by X"}).status, 0);
    // The remote row is inserted by SQL because `add` stores its rows as manual. It shows that the
    // duplicate check looks beyond the manual rows and names the source of the row it found.
    db_.query("INSERT INTO velmar_extensions (extension, source, description) VALUES ('*.locked', 'remote', 'Auto-updated')");
    Result remote_dup = run({"add", "locked"});
    EXPECT_EQ(remote_dup.status, 1);
    EXPECT_NE(remote_dup.err.find("(source: remote)"), std::string::npos) << remote_dup.err;

    Json list = run_json({"list"});
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 3u);
    // The list is expected in the order of the patterns, not of insertion: *.lock was added first
    // but comes second.
    EXPECT_EQ(list[0]["extension"], "*.crypted");
    EXPECT_EQ(list[0]["description"], "Crypted by X");
    EXPECT_EQ(list[1]["extension"], "*.lock");
    // Without a DESCRIPTION the tool writes one that holds the time of adding, so only its shape
    // can be checked.
    EXPECT_TRUE(std::regex_match(list[1]["description"].get<std::string>(), std::regex(R"(Manually added \d{4}-\d\d-\d\d \d\d:\d\d)")));
    EXPECT_EQ(list[2]["source"], "remote");
    // The fraction may be missing, so a time that falls on a whole second matches as well.
    EXPECT_TRUE(std::regex_match(list[2]["created_at"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")));

    // The table: a heading, one line per row with the columns aligned, and a count.
    Result table = run({"list"});
    EXPECT_EQ(table.status, 0);
    std::vector<std::string> lines;
    // Each round appends an empty string for getline to fill. The read that fails at the end
    // leaves one element too many, which pop_back removes; a heading, three rows and the count
    // then make five lines.
    for (std::stringstream s(table.out); std::getline(s, lines.emplace_back());) {}
    lines.pop_back();
    ASSERT_EQ(lines.size(), 5u) << table.out;
    EXPECT_EQ(lines[0].rfind("PATTERN", 0), 0u);
    // The place of SOURCE in the heading is where the source must begin in each row, with a blank
    // before it, so a wide pattern cannot push the column out of line.
    const auto col = lines[0].find("SOURCE");
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(lines[i].compare(col, 6, "manual") == 0 || lines[i].compare(col, 6, "remote") == 0) << lines[i];
        EXPECT_EQ(lines[i][col - 1], ' ');
    }
    EXPECT_EQ(lines[4], "3 pattern(s)");

    Json counts = run_json({"counts"});
    EXPECT_EQ(counts["extension_counts"]["manual"], 2);
    EXPECT_EQ(counts["extension_counts"]["remote"], 1);
    EXPECT_EQ(counts["total_extensions"], 3);

    // The search ignores case and looks anywhere in the pattern, so LOCK finds both *.lock and
    // *.locked.
    Json found = run_json({"search", "LOCK"});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]["extension"], "*.lock");
    EXPECT_EQ(found[1]["extension"], "*.locked");
    // The empty text is contained in any pattern, so this returns the whole catalogue and is not a
    // usage error.
    EXPECT_EQ(run_json({"search", ""}).size(), 3u);
    Result nothing = run({"search", "zzz"});
    EXPECT_EQ(nothing.status, 0);
    EXPECT_NE(nothing.out.find("No pattern contains 'zzz'"), std::string::npos);

    // remove takes every source; a second remove finds nothing.
    db_.query("INSERT INTO velmar_extensions (extension, source) VALUES ('*.lock', 'remote')");
    Result rm = run({"remove", "lock"});
    EXPECT_EQ(rm.status, 0) << rm.err;
    EXPECT_NE(rm.out.find("Removed *.lock (manual, remote)"), std::string::npos) << rm.out;
    // Removing a remote row does not last while the feed still lists the pattern, and the operator
    // has to be told so.
    EXPECT_NE(rm.out.find("returns with the next feed merge"), std::string::npos);
    EXPECT_EQ(count("extension = '*.lock'"), 0);
    Result rm2 = run({"remove", "lock"});
    EXPECT_EQ(rm2.status, 1);
    EXPECT_NE(rm2.err.find("*.lock is not in the catalogue"), std::string::npos) << rm2.err;

    // An argument that begins with "-" after "--".
    EXPECT_EQ(run({"add", "--", "-x"}).status, 0);
    // The dash is kept as part of the extension: -x becomes *.-x.
    EXPECT_EQ(count("extension = '*.-x'"), 1);
}

// An extension that would match every name is refused (status 1), and nothing is stored.
TEST_F(CatalogueTool, AddRefusesExtensionsThatMatchEveryName) {
    // The spellings differ, but each leaves nothing except wildcards, dots and blanks. Stored,
    // such a pattern would mark any file as ransomware.
    for (const char* bad : {"*", "", "  ", "*.*", ".", "?"}) {
        SCOPED_TRACE(std::string("'") + bad + "'");
        Result r = run({"add", bad});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("refused: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("would match every file name"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(count("true"), 0);
}

// --pattern: a whole-name wildcard kept as written (lower-cased), such as a "contains" pattern
// that PATTERN's normal form cannot express; then matched, and removed, as written.
TEST_F(CatalogueTool, AddAndRemoveAWildcardAsWritten) {
    Result add = run({"add", "--pattern", "*README_Decrypt*", "ransom note"});
    EXPECT_EQ(add.status, 0) << add.err;
    EXPECT_NE(add.out.find("Added *readme_decrypt* (manual)"), std::string::npos) << add.out;
    EXPECT_EQ(db_.scalar("SELECT description FROM velmar_extensions WHERE extension = '*readme_decrypt*'"), "ransom note");
    // The stars on both sides let the text stand anywhere in the path; here "(v);/share/" precedes
    // it and ".html" follows.
    Json hit = run_json({"check", "(v);/share/readme_decrypt.html"});
    EXPECT_EQ(hit["pattern"], "*readme_decrypt*");

    // The first add was written partly in capitals and stored lower-cased, so this spelling meets
    // the stored row.
    Result dup = run({"add", "--pattern", "*readme_decrypt*"});
    EXPECT_EQ(dup.status, 1);
    EXPECT_NE(dup.err.find("already in the catalogue (source: manual)"), std::string::npos) << dup.err;
    // "?*" asks for at least one character, which any file name has, so it is as broad as "*".
    for (const char* every : {"*", "*.*", "?*", ".", ""}) {
        SCOPED_TRACE(every);
        Result r = run({"add", "--pattern", every});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("refused: "), std::string::npos) << r.err;
    }
    // The option already supplies the pattern, which leaves room for one positional argument, the
    // description; "lock" and "desc" are one too many.
    Result both = run({"add", "lock", "desc", "--pattern", "*x*"});
    EXPECT_EQ(both.status, 2);
    EXPECT_NE(both.err.find("with --pattern, 'add' takes only DESCRIPTION"), std::string::npos) << both.err;
    EXPECT_EQ(count("true"), 1);

    Result rm = run({"remove", "--pattern", "*README_DECRYPT*"});
    EXPECT_EQ(rm.status, 0) << rm.err;
    EXPECT_NE(rm.out.find("Removed *readme_decrypt* (manual)"), std::string::npos) << rm.out;
    // A row that matches every name, stored before such rows were refused, can still go.
    db_.query("INSERT INTO velmar_extensions (extension, source) VALUES ('*.*', 'remote')");
    // `remove` accepts what `add` refuses, and "*" reaches the row that is stored as "*.*".
    EXPECT_EQ(run({"remove", "*"}).status, 0);
    EXPECT_EQ(count("true"), 0);
}

// Directs the tool's Telegram alerts to a local fake server through api_base_url, so a test can
// choose the answer and read the message that was sent.
class CatalogueTestAlert : public CatalogueTool {
protected:
    // Starts again from the database's configuration, so the updater section written by SetUp is
    // gone from the file afterwards.
    void write_alerting(const Json& telegram) {
        Json c = db_.config();
        c["alerting"] = Json{{"telegram", telegram}};
        std::ofstream(config_) << c.dump(2);
    }
    qv::test::FakeHttpServer telegram_;
    const std::string token_ = "123456:test-token";
};

TEST_F(CatalogueTestAlert, SendsTheTestMessageAndReportsTheAnswer) {
    write_alerting(Json{{"enabled", true}, {"bot_token", token_}, {"chat_id", -10042}, {"api_base_url", telegram_.url()}});
    // The Bot API carries the token in the path, so an error message that quoted the request's
    // address would show it. The search for token_ in the error text below guards against that.
    const std::string path = "/bot" + token_ + "/sendMessage";
    telegram_.set_response(path, qv::test::FakeResponse::json(R"({"ok": true, "result": {}})"));
    Result ok = run({"test-alert"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.out.find("Test message delivered"), std::string::npos) << ok.out;
    auto sent = telegram_.requests_to(path);
    ASSERT_EQ(sent.size(), 1u);
    Json body = Json::parse(sent[0].body);
    EXPECT_EQ(body["chat_id"], -10042);
    EXPECT_NE(body["text"].get<std::string>().find("Telegram alerting is working!"), std::string::npos);

    telegram_.set_response(path, qv::test::FakeResponse::json(R"({"ok": false, "description": "Unauthorized"})", 401));
    Result refused = run({"test-alert"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("the test message was not delivered"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find(token_), std::string::npos) << "the token is a secret";
    EXPECT_EQ(refused.out, "");
}

TEST_F(CatalogueTestAlert, NotSetUpIsAFailureAndSendsNothing) {
    // Three ways of not being set up: no settings at all, switched off with complete credentials,
    // and switched on with an empty token.
    for (const Json& telegram : {Json::object(), Json{{"enabled", false}, {"bot_token", token_}, {"chat_id", 1}},
                                 Json{{"enabled", true}, {"bot_token", ""}, {"chat_id", 1}}}) {
        SCOPED_TRACE(telegram.dump());
        Json t = telegram;
        // The fake server's address is set even though no message is expected: one sent by mistake
        // would be counted here and would not go out to the real service.
        t["api_base_url"] = telegram_.url();
        write_alerting(t);
        Result r = run({"test-alert"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Telegram alerting is not set up"), std::string::npos) << r.err;
    }
    EXPECT_EQ(telegram_.request_count(), 0u);
}

TEST_F(CatalogueTool, ClearNeedsConfirmationAndEmptiesBothSources) {
    db_.query("INSERT INTO velmar_extensions (extension, source) VALUES ('*.a', 'manual'), ('*.b', 'remote'), ('*.c', 'remote')");
    Result r = run({"clear", "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Removed all 3 pattern(s)"), std::string::npos) << r.out;
    EXPECT_EQ(count("true"), 0);
    // Clearing an empty catalogue succeeds with a count of 0, unlike `remove`, which fails when it
    // finds no row.
    Result again = run({"clear", "--yes"});
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.out.find("Removed all 0 pattern(s)"), std::string::npos);
}

TEST_F(CatalogueTool, CheckMatchesLikeTheCollector) {
    // Stored patterns as the feed and manual adds leave them, plus one stored in capitals by hand:
    // the collector's cache lower-cases every pattern before matching.
    db_.query("INSERT INTO velmar_extensions (extension, source) VALUES ('*.crypted', 'remote'), ('*readme*', 'remote'), "
              "('*.WNCRY', 'manual'), ('', 'remote')");
    struct Case {
        std::string name;
        bool ransomware;
        std::string pattern;
    };
    const std::vector<Case> cases{
        {"(v);/a/doc.crypted", true, "*.crypted"},
        {"(v);/a/DOC.CRYPTED", true, "*.crypted"},  // case-insensitive, as on SMB
        {"(v);/a/doc.CRYPTED.bak", false, ""},
        {"(v);/readme/x.txt", true, "*readme*"},  // "*" crosses "/"
        {"x.wncry", true, "*.wncry"},
        {"report.pdf", false, ""},
        {"doc.crypted.bak", false, ""},  // the whole name must match
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json j = run_json({"check", c.name});
        EXPECT_EQ(j["filename"], c.name);
        EXPECT_EQ(j["ransomware"], c.ransomware);
        // Four rows are stored, but the empty pattern is not counted, which leaves three.
        EXPECT_EQ(j["patterns_checked"], 3);
        EXPECT_EQ(j["case_insensitive"], true);
        // The reported pattern is the lower-cased form used for matching: x.wncry names *.wncry
        // although the row holds *.WNCRY.
        if (c.ransomware) EXPECT_EQ(j["pattern"], c.pattern);
        else EXPECT_TRUE(j["pattern"].is_null());
    }
    Json both = run_json({"check", "readme.crypted"});
    EXPECT_EQ(both["matching_patterns"], Json::array({"*.crypted", "*readme*"}));

    Result yes = run({"check", "(v);/a/doc.crypted"});
    EXPECT_EQ(yes.status, 0);
    EXPECT_EQ(yes.out, "(v);/a/doc.crypted: ransomware name, pattern *.crypted\n");
    Result upper = run({"check", "DOC.CRYPTED"});
    EXPECT_EQ(upper.out, "DOC.CRYPTED: ransomware name, pattern *.crypted\n");
    Result no = run({"check", "DOC.CRYPTED.BAK"});
    // A name that does not match is an answer and not a failure. The status is 0 either way, so a
    // script has to read the output to tell the two apart.
    EXPECT_EQ(no.status, 0);
    EXPECT_EQ(no.out, "DOC.CRYPTED.BAK: not a ransomware name (3 pattern(s) checked)\n"
                      "note: matching is case-insensitive (Unicode simple case folding), as in the collector\n");
}

TEST_F(CatalogueTool, StatsAsTablesAndJson) {
    db_.query(R"SQL(
INSERT INTO velmar_events (unique_id, time_created, event_id, source_system, username, file_extension) VALUES
 ('a', now() - interval '10 minutes', 4663, 'svm-a', 'alice', 'docx'),
 ('b', now() - interval '20 minutes', 4660, 'svm-a', 'alice', 'docx'),
 ('c', now() - interval '3 hours', 9999, 'svm-b', 'bob', 'lock'),
 ('old', now() - interval '3 days', 4663, 'svm-b', 'carol', 'txt');
INSERT INTO threat_detections (detection_time, threat_type, severity, confidence_score, source_system)
 VALUES (now() - interval '3 hours', 'ransomware', 'critical', 0.9, 'svm-b');
)SQL");
    // Without --hours the window takes in events a, b and c and the finding of three hours ago,
    // but not the event of three days ago.
    Json day = run_json({"stats"});
    ASSERT_TRUE(day.is_object());
    std::vector<std::string> keys;
    for (auto it = day.begin(); it != day.end(); ++it) keys.push_back(it.key());
    // The keys are collected in the order of the output, so this checks the order of the sections
    // as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"event_summary", "activity_breakdown", "threat_summary", "top_users", "timeline"}));
    long events = 0;
    // The summary has a row per source, so the total is a sum: two events of svm-a and one of
    // svm-b.
    for (const auto& row : day["event_summary"]) events += row["total_events"].get<long>();
    EXPECT_EQ(events, 3);
    ASSERT_EQ(day["threat_summary"].size(), 1u);
    EXPECT_EQ(day["threat_summary"][0]["count"], 1);
    EXPECT_EQ(day["top_users"][0]["username"], "alice");
    EXPECT_EQ(day["top_users"][0]["event_count"], 2);

    Json hour = run_json({"stats", "--hours", "1"});
    ASSERT_EQ(hour["event_summary"].size(), 1u);
    EXPECT_EQ(hour["event_summary"][0]["source_system"], "svm-a");
    EXPECT_EQ(hour["event_summary"][0]["total_events"], 2);

    Result t = run({"stats", "--hours", "1"});
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.out.find("Events by source, last 1 hour\n"), std::string::npos) << t.out;
    // Events a and b fall into the last hour, both by alice and both on docx files: 2 events, 1
    // user, 1 extension. The finding is three hours old, so the threats section below has to say
    // (none).
    EXPECT_TRUE(std::regex_search(t.out, std::regex(R"(\n  SOURCE +EVENTS +USERS +EXTENSIONS\n  svm-a +2 +1 +1\n)"))) << t.out;
    EXPECT_TRUE(std::regex_search(t.out, std::regex(R"(Threats\n  \(none\)\n)"))) << t.out;
    // Ten and twenty minutes ago may fall into one hour or two.
    EXPECT_TRUE(std::regex_search(t.out, std::regex(R"(\n  HOUR +SOURCE +EVENTS\n  \d{4}-\d\d-\d\d \d\d:00 +svm-a +[12]\n)"))) << t.out;
    long timeline = 0;
    for (const auto& row : hour["timeline"]) timeline += row["event_count"].get<long>();
    EXPECT_EQ(timeline, 2);
}

TEST_F(CatalogueTool, StatusReportsSettingsAndCounts) {
    // The test starts no server for this address; `status` has to report the setting and succeed
    // all the same.
    write_config(Json{{"enabled", false}, {"check_interval_minutes", 15}, {"feed_urls", Json::array({"http://127.0.0.1:9/feed.txt"})}});
    db_.query("INSERT INTO velmar_extensions (extension, source) VALUES ('*.a', 'manual'), ('*.b', 'remote'), ('*.c', 'remote')");
    Json s = run_json({"status"});
    EXPECT_EQ(s["auto_update_enabled"], false);
    EXPECT_EQ(s["check_interval_minutes"], 15.0);
    EXPECT_EQ(s["feed_urls"], Json::array({"http://127.0.0.1:9/feed.txt"}));
    EXPECT_EQ(s["extension_counts"]["remote"], 2);
    EXPECT_EQ(s["total_extensions"], 3);
    EXPECT_TRUE(s["newest_by_source"]["manual"].is_string());
    Result t = run({"status"});
    EXPECT_EQ(t.status, 0);
    EXPECT_TRUE(std::regex_search(t.out, std::regex(R"(\nauto update +off\n)"))) << t.out;
    EXPECT_TRUE(std::regex_search(t.out, std::regex(R"(\n  remote +2, newest \d{4}-)"))) << t.out;
}

// The tool beside its own config/, reached through a symbolic link from elsewhere, as installed.
TEST_F(CatalogueTool, ReadsTheConfigurationBesideTheProgramAndUpdatesFromTheFeed) {
    qv::test::FakeHttpServer feed;
    // The first four lines are a heading and yield no patterns. After it the comment and the blank
    // line drop out, which leaves lock, *.crypted and WNCRY: the three patterns counted below, in
    // the same normal form that `add` stores.
    feed.set_response("/feed.txt", qv::test::FakeResponse::text("Ransomware extensions\nheader 2\nheader 3\nheader 4\n"
                                                                "lock\n*.crypted\n# a comment\n\nWNCRY\n"));
    const fs::path app = tmp_.path() / "app";
    fs::create_directories(app / "config");
    // A real copy is needed because the tool looks for config/ beside the program that the
    // symbolic link leads to. The directory of the link itself has no config/.
    fs::copy_file(kCatalogue, app / "catalogue");
    Json c = db_.config();
    c["ransomware_auto_update"] = Json{{"feed_urls", Json::array({feed.url() + "/feed.txt"})}, {"max_retries", 1}};
    std::ofstream(app / "config" / "core_config.json") << c.dump(2);
    fs::create_directories(tmp_.path() / "bin");
    fs::create_symlink(app / "catalogue", tmp_.path() / "bin" / "qv-catalogue");
    const fs::path elsewhere = tmp_.path() / "elsewhere";
    fs::create_directories(elsewhere);

    // No --config is given, so run() cannot be used: the tool has to find its configuration by
    // itself.
    Result up = ToolProcess(tmp_.path() / "bin" / "qv-catalogue", {"update"}, elsewhere).wait();
    EXPECT_EQ(up.status, 0) << up.err;
    EXPECT_NE(up.out.find("Update done: 3 new remote pattern(s), 3 remote in all."), std::string::npos) << up.out << up.err;
    EXPECT_EQ(count("source = 'remote'"), 3);
    EXPECT_EQ(count("extension IN ('*.lock', '*.crypted', '*.wncry') AND source = 'remote'"), 3);
    EXPECT_GE(feed.requests_to("/feed.txt").size(), 1u);
    // The backup before the merge lands with the core's files, not in the working directory.
    bool backup = false;
    for (const auto& e : fs::directory_iterator(app / "backups" / "ransomware_extensions"))
        backup = backup || e.path().filename().string().rfind("extensions_backup_", 0) == 0;
    EXPECT_TRUE(backup);
    EXPECT_FALSE(fs::exists(elsewhere / "backups"));

    // The feed has not changed, so the second merge adds nothing and the total stays at 3.
    Result again = ToolProcess(tmp_.path() / "bin" / "qv-catalogue", {"update", "--force"}, elsewhere).wait();
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("Update done: 0 new remote pattern(s), 3 remote in all."), std::string::npos) << again.out;

    feed.set_response("/feed.txt", qv::test::FakeResponse::text("gone", 404));
    Result down = ToolProcess(tmp_.path() / "bin" / "qv-catalogue", {"update"}, elsewhere).wait();
    EXPECT_EQ(down.status, 1);
    EXPECT_NE(down.err.find("the update cycle failed"), std::string::npos) << down.err;
    // A failed download leaves the remote rows of the earlier updates in place.
    EXPECT_EQ(count("source = 'remote'"), 3);
}

// Two updates at the same moment (here two tools; the core's cycle is another): the catalogue lock
// serialises the merges, every pattern is stored once, and each run reports only what it added.
TEST_F(CatalogueTool, ConcurrentUpdatesStoreEachPatternOnce) {
    qv::test::FakeHttpServer feed;
    // Four heading lines, which the tool passes over, come before the patterns p0 to p2999.
    std::string text = "h\nh\nh\nh\n";
    for (int i = 0; i < 3000; ++i) {
        text.push_back('p');
        text.append(std::to_string(i));
        text.push_back('\n');
    }
    qv::test::FakeResponse slow = qv::test::FakeResponse::text(text);
    slow.delay = 700ms;  // both downloads end together, so both merges start together
    feed.set_response("/feed.txt", slow);
    write_config(Json{{"feed_urls", Json::array({feed.url() + "/feed.txt"})}, {"max_retries", 1}, {"backup_before_update", false}});
    // Both tools are started before either is waited for; run() would finish the first before the
    // second began.
    ToolProcess a(kCatalogue, {"--config", config_.string(), "update"}, tmp_.path());
    ToolProcess b(kCatalogue, {"--config", config_.string(), "update"}, tmp_.path());
    Result ra = a.wait(), rb = b.wait();
    ASSERT_EQ(ra.status, 0) << ra.err;
    ASSERT_EQ(rb.status, 0) << rb.err;
    EXPECT_EQ(count("source = 'remote'"), 3000);
    std::smatch m;
    long reported = 0;
    for (const Result* r : {&ra, &rb}) {
        ASSERT_TRUE(std::regex_search(r->out, m, std::regex(R"(Update done: (\d+) new remote pattern\(s\), 3000 remote in all\.)")))
            << r->out;
        reported += std::stol(m[1]);
    }
    // How the patterns are shared out depends on timing: one run may report 3000 and the other 0.
    // Only the sum is fixed, and a pattern claimed by both runs would push it above 3000.
    EXPECT_EQ(reported, 3000);
}

// created_at is the database server's local time whatever the writer's zone: tools 10 hours west
// and 10 hours east of UTC (the throwaway cluster's zone where the host runs in UTC) both write the
// server's wall clock, as a session without a zone of its own reads it.
TEST_F(CatalogueTool, CreatedAtIsTheServersLocalTimeInEveryWriterZone) {
    qv::test::FakeHttpServer feed;
    write_config(Json{{"feed_urls", Json::array({feed.url() + "/feed.txt"})}, {"max_retries", 1}, {"backup_before_update", false}});
    struct Zone {
        const char* tz;
        const char* tag;
    };
    for (const Zone& z : {Zone{"Pacific/Honolulu", "west"}, Zone{"Asia/Vladivostok", "east"}}) {
        SCOPED_TRACE(z.tz);
        feed.set_response("/feed.txt", qv::test::FakeResponse::text(std::string("h\nh\nh\nh\nfeed-") + z.tag + "\n"));
        ::setenv("TZ", z.tz, 1);
        // The two commands cover both ways into the table: a manual row and one merged from the
        // feed.
        Result add = run({"add", std::string("manual-") + z.tag});
        Result update = run({"update", "--force"});
        ::unsetenv("TZ");
        // The checks wait until TZ is unset again, so a failed ASSERT cannot leave the zone set
        // for the tests that follow.
        ASSERT_EQ(add.status, 0) << add.err;
        ASSERT_EQ(update.status, 0) << update.err;
        // The query allows two minutes between the write and the check. On a server in UTC, a time
        // written in the tool's own zone would be off by ten hours.
        for (const std::string& pattern : {std::string("*.manual-") + z.tag, std::string("*.feed-") + z.tag})
            EXPECT_EQ(db_.scalar("SELECT abs(extract(epoch FROM LOCALTIMESTAMP - created_at)) < 120 FROM velmar_extensions "
                                 "WHERE extension = '" + pattern + "'"),
                      "t")
                << pattern << ": " << db_.scalar("SELECT created_at || ' vs ' || LOCALTIMESTAMP FROM velmar_extensions WHERE extension = '" + pattern + "'").value_or("?");
    }
}

class CataloguePrune : public CatalogueTool {
protected:
    long events() const { return db_.count("velmar_events"); }
    long threats() const { return db_.count("threat_detections"); }

    // The ids are the tag and a number from 1, such as old1 and old2, so a test can tell its
    // groups apart with LIKE. now() is fixed within a statement, so the rows of one call share the
    // same time.
    void insert_events(int n, const std::string& age, const std::string& tag) {
        db_.query("INSERT INTO velmar_events (unique_id, time_created, source_system) SELECT '" + tag +
                  "' || g, now() - interval '" + age + "', 'svm' FROM generate_series(1, " + std::to_string(n) + ") g");
    }
    // `age` is the text of an SQL interval, such as "31 days", and is put into the statement as it
    // is.
    void insert_threats(int n, const std::string& age) {
        db_.query("INSERT INTO threat_detections (detection_time, threat_type) SELECT now() - interval '" + age +
                  "', 'ransomware' FROM generate_series(1, " + std::to_string(n) + ")");
    }
};

TEST_F(CataloguePrune, DeletesOnlyOldRowsInBatches) {
    // The ages lie close to the limit of 30 days on both sides: 25 events and 7 findings are past
    // it, 5 events and 2 findings are not.
    insert_events(25, "40 days", "old");
    insert_events(5, "29 days", "new");
    // A NULL time compares as neither older nor newer than the limit, so no age can select this
    // row.
    db_.query("INSERT INTO velmar_events (unique_id, time_created) VALUES ('no-time', NULL)");
    insert_threats(7, "31 days");
    insert_threats(2, "1 day");

    Result dry = run({"prune", "--older-than", "30", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_TRUE(std::regex_search(dry.out, std::regex(R"(velmar_events +25\n)"))) << dry.out;
    EXPECT_TRUE(std::regex_search(dry.out, std::regex(R"(threat_detections +7\n)"))) << dry.out;
    // 25 old events, 5 new ones and the one without a time: the dry run has counted but deleted
    // nothing.
    EXPECT_EQ(events(), 31);

    Result r = run({"prune", "--older-than", "30", "--batch-size", "10"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The running total is printed after each batch: with 25 rows and batches of 10 that gives 10,
    // 20 and 25.
    EXPECT_NE(r.out.find("  velmar_events: 10 deleted\n  velmar_events: 20 deleted\n  velmar_events: 25 deleted\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  threat_detections: 7 deleted\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Pruned 25 event(s) and 7 threat finding(s)"), std::string::npos) << r.out;
    EXPECT_EQ(events(), 6);  // the recent ones and the one without a time
    EXPECT_EQ(db_.scalar("SELECT count(*) FROM velmar_events WHERE unique_id LIKE 'new%'"), "5");
    EXPECT_EQ(threats(), 2);

    Result rerun = run({"prune", "--older-than", "30"});
    EXPECT_EQ(rerun.status, 0);
    EXPECT_NE(rerun.out.find("Pruned 0 event(s) and 0 threat finding(s)"), std::string::npos) << rerun.out;
}

TEST_F(CataloguePrune, SystemLogsAndThreatFindingsByTheirOwnAge) {
    insert_events(4, "100 days", "old");
    // Findings of three ages let each later step take one group: 200 days goes in the first prune,
    // 100 days in the one held back by the oldest event, 10 days in the forced one.
    insert_threats(3, "200 days");
    insert_threats(5, "100 days");
    insert_threats(2, "10 days");
    db_.query("INSERT INTO velmar_system_logs (created_at, log_level, category, message) SELECT now() - interval '40 days', "
              "'INFO', 'Core', 'old' FROM generate_series(1, 6)");
    db_.query("INSERT INTO velmar_system_logs (created_at, log_level, category, message) VALUES (now() - interval '1 day', 'INFO', 'Core', 'new')");
    auto logs = [&] { return db_.count("velmar_system_logs"); };

    // Threat findings never go before the events, unless forced.
    Result below = run({"prune", "--older-than", "90", "--threats-older-than", "30"});
    // Refused as a usage error, before any row is deleted; the ten findings below are still there.
    EXPECT_EQ(below.status, 2);
    EXPECT_NE(below.err.find("threat findings would go before their events; add --force"), std::string::npos) << below.err;
    EXPECT_EQ(threats(), 10);

    // Each table has its own limit: the 4 events of 100 days are past 90, the 3 findings of 200
    // days are past 150 and the 6 log rows of 40 days are past 30.
    Result dry = run({"prune", "--older-than", "90", "--threats-older-than", "150", "--logs-older-than", "30", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_TRUE(std::regex_search(dry.out, std::regex(R"(velmar_events +4 )"))) << dry.out;
    EXPECT_TRUE(std::regex_search(dry.out, std::regex(R"(threat_detections +3 )"))) << dry.out;
    EXPECT_TRUE(std::regex_search(dry.out, std::regex(R"(velmar_system_logs +6 )"))) << dry.out;
    EXPECT_EQ(logs(), 7);

    Result r = run({"prune", "--older-than", "90", "--threats-older-than", "150", "--logs-older-than", "30"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Pruned 4 event(s) older than "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Pruned 3 threat finding(s) older than "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Pruned 6 system log row(s) older than "), std::string::npos) << r.out;
    EXPECT_EQ(events(), 0);
    EXPECT_EQ(threats(), 7);
    EXPECT_EQ(db_.scalar("SELECT message FROM velmar_system_logs"), "new");

    // Without an events' age, the oldest stored event is the horizon.
    insert_events(1, "50 days", "mid");
    // A limit of 5 days alone would take the 7 findings that are left. The oldest event is 50 days
    // old and holds the limit there, so the 5 findings of 100 days go and the 2 of 10 days stay.
    Result held = run({"prune", "--threats-older-than", "5"});
    EXPECT_EQ(held.status, 0) << held.err;
    EXPECT_NE(held.out.find("kept back to the oldest stored event"), std::string::npos) << held.out;
    EXPECT_NE(held.out.find("Pruned 5 threat finding(s) older than "), std::string::npos) << held.out;
    EXPECT_EQ(threats(), 2);
    // With --force the event no longer holds the limit back, so the 2 findings of 10 days go while
    // the event of 50 days remains.
    Result forced = run({"prune", "--threats-older-than", "5", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(forced.out.find("Pruned 2 threat finding(s) older than "), std::string::npos) << forced.out;
    EXPECT_EQ(threats(), 0);
    EXPECT_EQ(events(), 1);
    EXPECT_EQ(logs(), 1);
}

// The daily unit's command line is one the tool accepts, with the ages the README gives.
TEST_F(CataloguePrune, TheShippedUnitsCommandRuns) {
    const std::string unit = slurp(fs::path(QV_SOURCE_DIR) / "deploy" / "systemd" / "quorvelmar-prune.service");
    std::smatch m;
    // Captures the command line from the word prune to the end of the line, whatever directory the
    // program is installed in.
    ASSERT_TRUE(std::regex_search(unit, m, std::regex(R"(\nExecStart=\S+/catalogue (prune[^\n]*)\n)"))) << unit;
    std::vector<std::string> args;
    // Words are split at white space alone, so quoting in the unit's command line would not be
    // understood here.
    std::istringstream words(m[1].str());
    for (std::string w; words >> w;) args.push_back(w);
    EXPECT_EQ(args, (std::vector<std::string>{"prune", "--older-than", "90", "--threats-older-than", "365", "--logs-older-than", "30"}));
    // With the unit's limit of 365 days for findings, the one of 400 days counts and the one of
    // 200 days does not, hence the single row in the dry run.
    insert_threats(1, "400 days");
    insert_threats(1, "200 days");
    args.push_back("--dry-run");
    Result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(threat_detections +1 )"))) << r.out;
}

TEST_F(CataloguePrune, AnInterruptionKeepsWhatWasDeletedAndARerunFinishes) {
    insert_events(20000, "100 days", "old");
    insert_events(3, "1 day", "new");
    insert_threats(4, "100 days");
    // Batches of one row mean up to 20000 separate commits, which leaves time for the signal to
    // arrive between two of them. run() would not do, as it returns only after the tool has ended.
    ToolProcess prune(kCatalogue, {"--config", config_.string(), "prune", "--older-than", "90", "--batch-size", "1"}, tmp_.path());
    // Waits for the first progress line, so at least one batch is committed before the signal is
    // sent.
    ASSERT_TRUE(prune.wait_for_output(std::regex("velmar_events: \\d+ deleted"), 30s)) << prune.out();
    prune.signal(SIGINT);
    Result r = prune.wait();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(Interrupted: (\d+) row\(s\) deleted and committed)"))) << r.out;
    const long deleted = std::stol(m[1]);
    EXPECT_GT(deleted, 0);
    EXPECT_LT(deleted, 20000) << "finished before the signal; the interruption was not exercised";
    EXPECT_EQ(events(), 20003 - deleted);  // every reported batch is committed, nothing more
    EXPECT_EQ(threats(), 4);               // never reached

    Result rerun = run({"prune", "--older-than", "90"});
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    // The rerun has to report exactly the rest: if 120 rows went before the signal, it deletes
    // 19880 events and then the 4 findings that the first run never reached.
    EXPECT_NE(rerun.out.find("Pruned " + std::to_string(20000 - deleted) + " event(s) and 4 threat finding(s)"), std::string::npos)
        << rerun.out;
    EXPECT_EQ(events(), 3);
    EXPECT_EQ(threats(), 0);
}

}  // namespace

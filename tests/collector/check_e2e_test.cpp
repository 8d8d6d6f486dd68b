// `collector --check` against the start it stands for: a table of configurations through the real
// program, each with its exit status and the line it must print. What a start refuses, the check
// refuses with the same line; what a start only warns about leaves the check at status 0.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "collector/collector_sandbox.h"
#include "core/core_process.h"
#include "support/test_database.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// A port held by a listening socket of the test's own for its lifetime.
class BusyPort {
public:
    // sin_port stays zero from the value-initialisation, so bind lets the kernel pick a free port
    // and getsockname reads back which one. The listen call matters too: a second bind to a port
    // with a listening socket fails with "Address already in use", which is the text the tests
    // look for.
    BusyPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Used twice: as the address size given to bind, and as the in-out length that getsockname
        // may overwrite.
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot hold a port");
        port_ = ntohs(a.sin_port);
    }
    ~BusyPort() { ::close(fd_); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

// How one run of the program ended. In the root branch of run_unprivileged a status of -1 stands
// for a child that did not exit by itself, and 127 for one whose set-up or exec failed.
struct ProgramRun {
    int status;
    std::string output;  // standard output and error together
};

// The sandbox's program run as the unprivileged user "nobody" when the tests run as root, so that
// file permissions hold for it as they do for a service user.
ProgramRun run_unprivileged(test::CollectorSandbox& sandbox, const std::vector<std::string>& args) {
    // Without root, permissions already apply to the process, so the sandbox's own runner is
    // enough. Only root, who passes permission checks, needs the detour below.
    if (::geteuid() != 0) {
        const int status = sandbox.run(args);
        return {status, sandbox.stdout_text() + sandbox.stderr_text()};
    }
    // The child enters this directory and runs the program from it as user 65534, so others need
    // read and execute permission here. They get no write permission.
    fs::permissions(sandbox.dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    // The unprivileged user cannot create entries in the sandbox directory itself, so the logs
    // directory is made beforehand and opened to everyone.
    fs::create_directories(sandbox.dir() / "logs");
    fs::permissions(sandbox.dir() / "logs", fs::perms::all);
    const std::string out = (sandbox.dir() / "unprivileged.txt").string();
    // setpriv changes the user and group, drops the supplementary groups and then executes the
    // collector. A supplementary group left over from root could still grant access that the test
    // expects to be refused.
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     (sandbox.dir() / "collector").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Opened while the child is still root, before setpriv gives the rights up, because the
        // later user could not create a file in this directory.
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0 || ::chdir(sandbox.dir().c_str()) != 0) ::_exit(127);
        // execv wants a null-terminated array of mutable pointers. They point into argv's strings,
        // so the loop goes by reference: pointers into loop copies would dangle.
        std::vector<char*> v;
        for (std::string& a : argv) v.push_back(a.data());
        v.push_back(nullptr);
        ::execv(v[0], v.data());
        ::_exit(127);
    }
    // The wait ends only when the child has ended, so the output file is complete when it is read
    // below.
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

// Each test gets its own database section, sandbox and audit directory. The members initialise in
// the order they are declared, and audit_dir_ is built from sandbox_.dir(), so it has to stay
// after sandbox_.
class CheckTest : public ::testing::Test {
protected:
    test::TestDatabase db_;
    test::CollectorSandbox sandbox_;
    fs::path audit_dir_ = sandbox_.dir() / "audit";

    void SetUp() override {
        fs::create_directories(audit_dir_);
        // An empty document whose name matches the configured pattern: the check has a file to
        // open, and the permission test has one to lock.
        test::CollectorSandbox::write_text(audit_dir_ / "audit_1.xml", "<Events></Events>");
    }

    Json config() const {
        return Json{{"processing", {{"schedule_interval_seconds", 0.2}}},
                    {"audit_sources", Json::array({Json{{"name", "filer"}, {"audit_dir", audit_dir_.string()},
                                                        {"file_pattern", "audit_*.xml"}}})},
                    {"database", db_.database_section()}};
    }
};

TEST_F(CheckTest, RefusesWhatAStartRefusesAndWarnsWhatAStartWarns) {
    // Declared before the table and kept for the whole test: the lambda below holds it by
    // reference, and the port must still be taken when the check and the start run.
    const BusyPort busy;
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        int status;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"as shipped", [](Json&) {}, 0, "configuration OK"},
        {"metrics port in use", [&](Json& c) { c["metrics"]["listen"] = busy.address(); }, 1,
         "cannot serve metrics on " + busy.address() + ": Address already in use"},
        {"count in words",
         [](Json& c) { c["threat_detection"]["behaviour"]["mass_change"]["count"] = "three hundred"; }, 1,
         "threat_detection.behaviour.mass_change.count: not a whole number from 1 to 1000000000 (got \"three hundred\")"},
        {"negative count", [](Json& c) { c["threat_detection"]["behaviour"]["mass_change"]["count"] = -5; }, 1,
         "threat_detection.behaviour.mass_change.count: not a whole number from 1 to 1000000000 (got -5)"},
        {"misspelt section",
         [](Json& c) {
             // Copied before the erase, so the sources survive only under the misspelt key. The
             // expected status is still 0, since a missing audit_sources is no refusal.
             c["audit_source"] = c["audit_sources"];
             c.erase("audit_sources");
         },
         0, "warning: unknown key 'audit_source' — did you mean 'audit_sources'?"},
        {"no source", [](Json& c) { c["audit_sources"] = Json::array(); }, 0,
         "warning: ⚠️ No audit source is enabled: nothing will be read"},
        {"misspelt rule",
         [](Json& c) { c["threat_detection"]["behaviour"]["mass_changes"] = Json{{"count", 3}}; }, 0,
         "warning: unknown key 'threat_detection.behaviour.mass_changes' — did you mean "
         "'threat_detection.behaviour.mass_change'?"},
        {"canary without a path",
         [](Json& c) { c["threat_detection"]["behaviour"]["canary_files"] = Json::array({"secret.docx"}); }, 0,
         "warning: ⚠️ threat_detection.behaviour.canary_files: 'secret.docx' can match no path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so that one case's change does not leak into the next. The
        // local name hides the member function, hence this->.
        Json config = this->config();
        c.change(config);
        sandbox_.write_config(config);
        EXPECT_EQ(sandbox_.run({"--check"}), c.status) << sandbox_.stdout_text() << sandbox_.stderr_text();
        const std::string out = sandbox_.stdout_text() + sandbox_.stderr_text();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        // An accepted configuration ends here: a plain start with it would go on monitoring and
        // not return a status to compare.
        if (c.status == 0) {
            EXPECT_NE(out.find("configuration OK"), std::string::npos) << out;
            continue;
        }
        // The start refuses it with the same line and status.
        EXPECT_EQ(sandbox_.run({}), 1);
        EXPECT_NE(sandbox_.stdout_text().find("❌ Initialization failed: " + c.line), std::string::npos)
            << sandbox_.stdout_text();
    }
}

// Under root the checks go through user 65534, while the files belong to root. Taking the
// permissions of others away is therefore enough to make first the file and then the directory
// unreachable.
TEST_F(CheckTest, AuditPathsMustBeReadableByTheRunningUser) {
    sandbox_.write_config(config());
    ProgramRun ok = run_unprivileged(sandbox_, {"--check"});
    // The baseline: the same configuration passes for this user, so the failures below come from
    // the permission changes alone.
    ASSERT_EQ(ok.status, 0) << ok.output;

    // The first matching file cannot be opened.
    fs::permissions(audit_dir_ / "audit_1.xml", fs::perms::owner_read | fs::perms::owner_write);
    ProgramRun file = run_unprivileged(sandbox_, {"--check"});
    EXPECT_EQ(file.status, 1) << file.output;
    EXPECT_NE(file.output.find("Source filer: cannot read " + (audit_dir_ / "audit_1.xml").string() + ": Permission denied"),
              std::string::npos)
        << file.output;

    // The directory cannot be listed.
    fs::permissions(audit_dir_, fs::perms::owner_all);
    // The file is still unreadable at this point, yet the expected line is about the directory:
    // listing comes before opening and fails first.
    ProgramRun dir = run_unprivileged(sandbox_, {"--check"});
    EXPECT_EQ(dir.status, 1) << dir.output;
    EXPECT_NE(dir.output.find("Source filer: cannot list " + audit_dir_.string() + ": Permission denied"), std::string::npos)
        << dir.output;
}

// The core program takes its configuration in two stages: first only misspelt keys, which must
// leave the status at 0, then a metrics address that busy already holds, which must end both the
// check and the start with status 1.
TEST(CoreCheck, RefusesABusyMetricsAddressAsTheStartDoesAndWarnsUnknownKeys) {
    test::TestDatabase db;
    const BusyPort busy;
    test::CoreProcess core;
    Json config = db.config();
    config["core"] = {{"health_check_interval_seconds", 5}};
    config["grafan"] = {{"enabled", false}};
    // The misspelling sits inside a known section, so the warning must give the full dotted path,
    // and its suggestion too.
    config["ransomware_auto_update"] = {{"enabled", false}, {"check_interval_minute", 1}};
    core.write_config(config);
    ASSERT_EQ(core.run({"--check"}), 0) << core.stdout_text() << core.stderr_text();
    EXPECT_NE(core.stdout_text().find("warning: unknown key 'grafan' — did you mean 'grafana'?"), std::string::npos)
        << core.stdout_text();
    EXPECT_NE(core.stdout_text().find("warning: unknown key 'ransomware_auto_update.check_interval_minute' — did you "
                                      "mean 'ransomware_auto_update.check_interval_minutes'?"),
              std::string::npos)
        << core.stdout_text();
    EXPECT_NE(core.stdout_text().find("configuration OK"), std::string::npos);

    config["metrics"] = {{"listen", busy.address()}};
    core.write_config(config);
    const std::string line = "cannot serve metrics on " + busy.address() + ": Address already in use";
    EXPECT_EQ(core.run({"--check"}), 1);
    EXPECT_NE(core.stderr_text().find(line), std::string::npos) << core.stderr_text();
    EXPECT_EQ(core.run({}), 1);
    // The check must write the line to standard error; for the start either stream will do, so
    // both are joined.
    EXPECT_NE((core.stdout_text() + core.stderr_text()).find(line), std::string::npos) << core.stderr_text();
}

}  // namespace
}  // namespace qv

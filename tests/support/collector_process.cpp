/*
 * Gives a test its own copy of the collector, spawns it there and follows it through its output
 * file and its wait status. The output queries read the whole file again on each call, so they
 * also work after the process has ended. The wait status is collected once and cached; from then
 * on it alone answers whether the process runs and how it ended.
 */
#include "support/collector_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "support/files.h"

extern char** environ;

namespace qv::test {

std::filesystem::path make_collector_home(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + ".XXXXXX";
    // mkdtemp() writes the chosen name over the X's in place, so `pattern` holds the real path
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a collector home: " + std::string(std::strerror(errno)));
    const std::filesystem::path home = pattern;
    std::filesystem::copy_file(std::filesystem::path(QV_BIN_DIR) / "collector", home / "collector");
    return home;
}

void leave_collector_home(const std::filesystem::path& home, bool failed) {
    if (failed || std::getenv("QV_KEEP")) {
        std::fprintf(stderr, "collector home kept for inspection: %s\n", home.c_str());
        return;
    }
    std::error_code ec;
    // With the error_code overload a failed removal is ignored rather than thrown.
    std::filesystem::remove_all(home, ec);
}

namespace {

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

CollectorProcess::CollectorProcess(const std::filesystem::path& base, const std::vector<std::string>& extra_env,
                                   std::vector<std::string> args)
    : out_path_(base / "stdout.txt") {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        if (entry.substr(0, 5) == "QUOR_") continue;
        bool replaced = false;
        // Whole names are compared: an extra "PATH=/x" displaces "PATH=/bin" but not "PATHS=/y".
        for (const auto& extra : extra_env) replaced = replaced || name_of(extra) == name_of(entry);
        if (!replaced) env.emplace_back(entry);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    // Pointers are taken only once `env` has its final size, as growing the vector would move the
    // strings they point into.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string program = (base / "collector").string();
    std::vector<char*> argv{program.data()};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in order: standard output must be open first, so that standard error shares
    // its file position and neither overwrites the other.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
}

CollectorProcess::~CollectorProcess() {
    // A cached status means the child is already reaped, and its pid may belong to another process
    // by now.
    if (status_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::string CollectorProcess::output() const { return read_file(out_path_); }

std::size_t CollectorProcess::count(const std::string& fragment) const { return count_of(output(), fragment); }

bool CollectorProcess::wait_for(const std::string& fragment, std::chrono::milliseconds timeout,
                                std::size_t times) const {
    return wait_until([&] { return count(fragment) >= times; }, timeout);
}

void CollectorProcess::signal(int sig) const { ::kill(pid_, sig); }

bool CollectorProcess::running() {
    if (!status_) {
        int st = 0;
        // WNOHANG makes waitpid() return 0 while the child runs. A reaped child cannot be waited
        // for twice, hence the cached status.
        if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    }
    return !status_;
}

std::optional<int> CollectorProcess::wait_exit(std::chrono::milliseconds timeout) {
    wait_until([&] { return !running(); }, timeout);
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
}

std::optional<int> CollectorProcess::stop() {
    signal(SIGTERM);
    return wait_exit();
}

}  // namespace qv::test

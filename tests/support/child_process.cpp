/*
 * Runs a program as a child of the test, with stdout and stderr together in one file and an empty
 * stdin. running() checks for the exit without blocking and records it in status_ and reaped_;
 * wait_exit and stop poll it every 10 ms. Once the child is reaped, no more signals or waitpid
 * calls go to its pid, which the system may have given to another process.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/files.h"

extern char** environ;

namespace qv::test {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::filesystem::path output_file)
    : output_file_(std::move(output_file)) {
    if (argv.empty()) throw std::invalid_argument("ChildProcess: no program");
    std::vector<char*> args;
    // The pointers lead into argv's own strings, so argv must stay unchanged until the spawn; the
    // list ends with a null pointer.
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Comes after the open of stdout, because it copies whatever stdout is at that moment.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
    if (reaped_) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

std::string ChildProcess::output() const {
    std::error_code ec;
    return std::filesystem::exists(output_file_, ec) ? read_file(output_file_) : "";
}

std::optional<int> ChildProcess::wait_exit(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A child that outlives the timeout is stopped here, so no caller is left with a running
    // process.
    if (running()) {
        stop();
        return std::nullopt;
    }
    // Death by a signal has no exit code and gives the same empty result as a timeout.
    if (!WIFEXITED(status_)) return std::nullopt;
    return WEXITSTATUS(status_);
}

void ChildProcess::stop(int grace_ms) {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (running()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        reaped_ = true;
    }
}

}  // namespace qv::test

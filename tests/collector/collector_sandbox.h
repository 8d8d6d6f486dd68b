/*
 * Runs the collector binary as a child process in a throwaway directory and lets a test watch it
 * from outside. A test writes the configuration, then calls start or run, follows the captured
 * output by polling, and ends with a signal and a wait for the exit status. The process id and the
 * stored exit status are shared by these steps: wait_exit reaps the child and moves the result
 * from one to the other. One object handles one child at a time, and its destructor kills a child
 * that is still there before the directory is removed.
 */
#pragma once
// The built collector program run as a child process: a copy of build/bin/collector in a
// temporary base directory (its config/ and logs/ beside it), the QUOR_* overrides of the test's
// own environment removed, TZ=UTC, standard output and error captured in files of their own.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quorvelmar/json.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace qv::test {

class CollectorSandbox {
public:
    using Clock = std::chrono::steady_clock;

    CollectorSandbox() {
        char tmpl[] = "/tmp/qv-collector-ops.XXXXXX";
        // mkdtemp writes the final name over the X characters, so the template must be a writable
        // array and not a literal.
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        dir_ = std::filesystem::canonical(tmpl);
        std::filesystem::create_directories(dir_ / "config");
        std::filesystem::copy_file(std::filesystem::path(QV_BIN_DIR) / "collector", dir_ / "collector");
    }
    ~CollectorSandbox() {
        // pid_ is -1 when nothing was started or the child has been reaped. The test matters
        // because kill takes -1 to mean every process it may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        // The error_code form is used because an exception leaving a destructor would end the test
        // program.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // A copy would kill the same child and remove the same directory a second time.
    CollectorSandbox(const CollectorSandbox&) = delete;
    CollectorSandbox& operator=(const CollectorSandbox&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path config_path() const { return dir_ / "config" / "config.json"; }

    void write_config(const Json& config) const { write_text(config_path(), config.dump(2)); }
    // The text goes to a neighbour file that is then renamed over the target, so a running
    // collector finds either the old content or the new, not half of it. The unnamed stream is
    // closed at the end of its statement, before the rename.
    static void write_text(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::path tmp = path;
        tmp += ".tmp";
        std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
        std::filesystem::rename(tmp, path);
    }

    void start(const std::vector<std::string>& args = {}, const std::vector<std::string>& extra_env = {}) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            // Only the inherited environment is filtered; extra_env is added afterwards, so a test
            // can still pass a QUOR_ variable of its own.
            if (v.substr(0, 5) != "QUOR_" && v.substr(0, 3) != "TZ=") env.emplace_back(v);
        }
        env.emplace_back("TZ=UTC");
        for (const std::string& e : extra_env) env.push_back(e);
        // argv and envp hold bare pointers into these strings, which must therefore live until the
        // exec. All of it is built before the fork, because the child of a program with several
        // threads may only make async-signal-safe calls until then.
        const std::string exe = (dir_ / "collector").string();
        const std::string out = (dir_ / "stdout.txt").string();
        const std::string err = (dir_ / "stderr.txt").string();
        const std::string cwd = dir_.string();
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // Without this, wait_exit would return the status of an earlier run at once.
        status_.reset();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            int i = ::open("/dev/null", O_RDONLY);
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // The child leaves with _exit so that it neither runs the test program's exit handlers
            // nor flushes stdio buffers copied from it. A failed setup or exec appears to the test
            // as exit status 127.
            if (i < 0 || o < 0 || e < 0 || ::dup2(i, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 ||
                ::chdir(cwd.c_str()) != 0)
                ::_exit(127);
            ::execve(exe.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
    }

    // Runs the program with `args` and waits for its exit status.
    int run(const std::vector<std::string>& args, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        // On a time-out this throws and leaves the child running; the destructor ends it.
        start(args);
        std::optional<int> status = wait_exit(timeout);
        if (!status) throw std::runtime_error("the collector did not end");
        return *status;
    }

    void send_signal(int signo) const { ::kill(pid_, signo); }

    // The exit status once the program has ended (-signal when a signal killed it); nullopt while
    // it still runs after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        const auto until = Clock::now() + timeout;
        for (;;) {
            // A child can be reaped only once, so the status is kept and later calls return it
            // again.
            if (status_) return status_;
            int status = 0;
            // WNOHANG makes waitpid return 0 while the child runs, so the loop can keep its own
            // deadline.
            if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // An exit with 1 gives 1; an end by SIGKILL, signal 9, gives -9.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
                return status_;
            }
            // The deadline is tested after the look at the child, so a timeout of 0 still takes
            // one look; running() depends on that.
            if (Clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Not const, since asking may reap the child and store its status.
    bool running() { return pid_ > 0 && !wait_exit(std::chrono::milliseconds(0)).has_value(); }

    std::string stdout_text() const { return read(dir_ / "stdout.txt"); }
    std::string stderr_text() const { return read(dir_ / "stderr.txt"); }
    std::string log_file_text() const { return read(dir_ / "logs" / "quorvelmar.log"); }

    std::size_t count(const std::string& fragment) const {
        const std::string text = stdout_text();
        std::size_t n = 0;
        // The search goes on one character after each hit, so overlapping hits count too: "aa" is
        // found twice in "aaa".
        for (std::size_t p = text.find(fragment); p != std::string::npos; p = text.find(fragment, p + 1)) ++n;
        return n;
    }
    // Waits until standard output holds `fragment` `times` times; false on time-out or when the
    // program ended without it.
    bool wait_for(const std::string& fragment, std::chrono::milliseconds timeout, std::size_t times = 1) {
        const auto until = Clock::now() + timeout;
        for (;;) {
            if (count(fragment) >= times) return true;
            // Counted once more because the program may have written the fragment and ended
            // between the first count and this check.
            if (!running()) return count(fragment) >= times;
            if (Clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }

private:
    static std::string read(const std::filesystem::path& p) {
        // A file that cannot be opened gives an empty string, so output not yet created counts as
        // no output.
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace qv::test

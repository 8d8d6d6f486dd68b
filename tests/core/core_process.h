#pragma once
// The built core program run as a child process: a copy of build/bin/core in a temporary
// directory that is also its working directory, its configuration under config/ there, standard
// output and error captured in files.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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
#include <thread>
#include <vector>

#include "quorvelmar/json.h"

namespace qv::test {

// The start of the status line the core writes once per health cycle.
inline const char* const kStatusLine = " - CR - INFO - Database : ";

class CoreProcess {
public:
    using Clock = std::chrono::steady_clock;

    CoreProcess() {
        char tmpl[] = "/tmp/qv-core-e2e.XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        dir_ = std::filesystem::canonical(tmpl);
        std::filesystem::create_directories(dir_ / "config");
        std::filesystem::copy_file(std::filesystem::path(QV_BIN_DIR) / "core", dir_ / "core");
    }
    ~CoreProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    CoreProcess(const CoreProcess&) = delete;
    CoreProcess& operator=(const CoreProcess&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::string config_path() const { return (dir_ / "config" / "core_config.json").string(); }

    // Writes the configuration with a modification time of its own, so every write is a change.
    void write_config(const Json& config) { write_config_text(config.dump(2)); }
    void write_config_text(const std::string& text) {
        std::ofstream(config_path(), std::ios::binary | std::ios::trunc) << text;
        touch_config();
    }
    void touch_config() {
        static long stamp = 1'700'000'000;
        timespec times[2] = {{++stamp, 0}, {stamp, 0}};
        ::utimensat(AT_FDCWD, config_path().c_str(), times, 0);
    }

    // Starts the program (or `executable`, e.g. a symbolic link to it) with the directory as its
    // working directory and `args` as its command line.
    void start(const std::optional<std::filesystem::path>& executable = std::nullopt,
               const std::vector<std::string>& args = {}) {
        std::string exe = (executable ? *executable : dir_ / "core").string();
        std::string out = (dir_ / "stdout.txt").string();
        std::string err = (dir_ / "stderr.txt").string();
        std::string cwd = dir_.string();
        started_ = Clock::now();
        status_.reset();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
            std::vector<char*> argv{const_cast<char*>(exe.c_str())};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
    }

    // Runs the program with `args` and waits for its exit status.
    int run(const std::vector<std::string>& args, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        start(std::nullopt, args);
        std::optional<int> status = wait_exit(timeout);
        if (!status) throw std::runtime_error("the program did not end");
        return *status;
    }

    void send_signal(int signo) const { ::kill(pid_, signo); }
    pid_t pid() const { return pid_; }

    // The exit status once the program has ended (-signal when a signal killed it); nullopt when
    // it is still running after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        auto until = Clock::now() + timeout;
        for (;;) {
            if (status_) return status_;
            int status = 0;
            if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                exited_ = Clock::now();
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
                return status_;
            }
            if (Clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    bool running() { return pid_ > 0 && !wait_exit(std::chrono::milliseconds(0)).has_value(); }
    Clock::time_point exited_at() const { return exited_; }

    std::string stderr_text() const { return read((dir_ / "stderr.txt")); }
    std::string stdout_text() const { return read((dir_ / "stdout.txt")); }
    std::string log_file_text() const { return read(dir_ / "logs" / "quorvelmar.log"); }

    std::size_t count(const std::string& fragment) const {
        std::string text = stderr_text();
        std::size_t n = 0;
        for (std::size_t p = text.find(fragment); p != std::string::npos; p = text.find(fragment, p + 1)) ++n;
        return n;
    }
    // Waits until standard error holds `fragment` at least `times` times; false on time-out or
    // when the program has ended without it.
    bool wait_for(const std::string& fragment, std::chrono::milliseconds timeout, std::size_t times = 1) {
        auto until = Clock::now() + timeout;
        for (;;) {
            if (count(fragment) >= times) return true;
            if (!running()) return count(fragment) >= times;
            if (Clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }

private:
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    Clock::time_point started_{}, exited_{};
};

}  // namespace qv::test

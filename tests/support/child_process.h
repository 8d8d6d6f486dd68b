#pragma once
// A program of the tests' own outside peers (rsyslogd, a Python SMTP server) run as a child
// process: standard output and error go to `output_file`, standard input is /dev/null, the
// environment is the test's. Stopped with SIGTERM (then SIGKILL after a few seconds) when the
// object goes.
//
//   qv::test::ChildProcess peer({"/usr/sbin/rsyslogd", "-n", "-f", conf}, dir / "rsyslogd.out");

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

class ChildProcess {
public:
    // argv[0] is the program's path. Throws std::runtime_error when it cannot be started.
    ChildProcess(std::vector<std::string> argv, std::filesystem::path output_file);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // What it wrote so far.
    std::string output() const;
    // The exit status once it ended by itself within `timeout_ms`; nullopt when still running
    // then (it is stopped) or killed by a signal.
    std::optional<int> wait_exit(int timeout_ms);
    // SIGTERM and a wait of up to `grace_ms`, then SIGKILL.
    void stop(int grace_ms = 5000);

private:
    std::filesystem::path output_file_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace qv::test

/*
 * Gives a benchmark a private copy of the collector, runs it as a child process and measures it. A
 * CollectorHome must exist first and outlive the child, as the executable, its config and its log
 * live in that directory. run_collector_cycles starts the child, then polls two things in turn:
 * wait4 for its end and the log for finished cycles. The child's CPU counters are read when the
 * log shows progress.
 */
#include "support/collector_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/measure.h"

extern char** environ;

namespace qv::bench {

namespace fs = std::filesystem;

// User plus system CPU seconds of process `pid` so far (all its threads); -1 when unreadable.
double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name field sits in parentheses and may itself hold spaces or ')', so the last ')' is the
    // one point from which fields can be counted.
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

CollectorHome::CollectorHome(const std::string& prefix) {
    const fs::path program = fs::canonical("/proc/self/exe").parent_path() / "collector";
    // Checked before mkdtemp, so this failure leaves no directory behind.
    if (!fs::exists(program)) throw std::runtime_error("the collector is not built beside this program: " + program.string());
    std::string pattern = "/tmp/" + prefix + ".XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
    dir_ = pattern;
    fs::create_directories(dir_ / "config");
    fs::copy_file(program, dir_ / "collector");
}

CollectorHome::~CollectorHome() {
    std::error_code ec;
    // The error_code overload drops file system errors, which must not leave a destructor as
    // exceptions.
    fs::remove_all(dir_, ec);
}

void CollectorHome::write_config(const Json& config) const {
    std::ofstream(dir_ / "config" / "config.json") << to_json_text_indented(config);
}

pid_t spawn_collector(const CollectorHome& home) {
    const fs::path out = home.output_path();
    std::string program = (home.dir() / "collector").string();
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Actions run in the order added: stdout is opened first, then stderr shares that open file
    // and its offset, so neither overwrites the other.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start the collector");
    return pid;
}

CollectorRun run_collector_cycles(const CollectorHome& home, int cycles, double timeout_seconds,
                                  const std::function<void(int)>& between) {
    const fs::path out = home.output_path();
    const pid_t pid = spawn_collector(home);
    const auto started = Clock::now();
    int seen = 0, status = 0;
    struct rusage usage {};
    bool signalled = false;
    int first_done = 0, last_done = 0;
    double first_cpu = 0, last_cpu = 0;
    for (;;) {
        // The only normal way out of the loop: after SIGTERM it keeps polling until the child is
        // reaped, which also fills usage.
        if (::wait4(pid, &status, WNOHANG, &usage) == pid) break;
        if (!signalled) {
            const int done = static_cast<int>(count_of(read_file(out), "✅ All audit sources processed"));
            // With cycles = 5 and polls that see 1, 2, 4 and 5 ends, the CPU growth from 1 to 5 is
            // divided by 4.
            if (done > last_done && done <= cycles) {
                const double cpu = process_cpu_seconds(pid);
                if (first_done == 0) first_done = done, first_cpu = cpu;
                last_done = done, last_cpu = cpu;
            }
            // One poll may find several new ends; between still runs once for each, in order.
            while (seen < done && seen < cycles) {
                ++seen;
                if (seen < cycles && between) between(seen);
            }
            if (seen >= cycles || seconds_since(started) > timeout_seconds) {
                ::kill(pid, SIGTERM);
                signalled = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    CollectorRun run{read_file(out), usage.ru_maxrss,
                     last_done > first_done ? (last_cpu - first_cpu) / (last_done - first_done) : 0};
    // A child killed by SIGTERM itself fails here, so the collector has to catch the signal and
    // exit with 0.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s\n", run.log.substr(run.log.size() > 20000 ? run.log.size() - 20000 : 0).c_str());
        throw std::runtime_error("the collector did not end with status 0");
    }
    return run;
}

}  // namespace qv::bench

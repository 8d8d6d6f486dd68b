#pragma once
// The built collector run as a child process from the directory the test copied it into: standard
// output and error go to stdout.txt there, standard input is /dev/null. Its environment is the
// test's without the QUOR_ overrides, with `extra_env` ("NAME=value") in place of entries of the
// same name; `args` follow the program name. A collector still running when the object goes is
// killed.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

// A fresh directory /tmp/PREFIX.XXXXXX holding a copy of the built collector, which finds its
// config/ and logs/ beside itself. Throws std::runtime_error when it cannot be made.
std::filesystem::path make_collector_home(const std::string& prefix);
// Removes a home made above; after a failed test (or with QV_KEEP set) keeps it and says where.
void leave_collector_home(const std::filesystem::path& home, bool failed);

class CollectorProcess {
public:
    explicit CollectorProcess(const std::filesystem::path& base, const std::vector<std::string>& extra_env = {},
                              std::vector<std::string> args = {});
    ~CollectorProcess();
    CollectorProcess(const CollectorProcess&) = delete;
    CollectorProcess& operator=(const CollectorProcess&) = delete;

    std::string output() const;
    std::size_t count(const std::string& fragment) const;
    // True once `fragment` stands `times` times in the output, false when `timeout` passes first.
    bool wait_for(const std::string& fragment, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                  std::size_t times = 1) const;
    void signal(int sig) const;
    bool running();
    // The exit status; nullopt when still running after `timeout`, or killed by a signal.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // SIGTERM, then wait_exit().
    std::optional<int> stop();

private:
    std::filesystem::path out_path_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace qv::test

#pragma once
// The collector built beside the benchmark program, run as a child process from a home of its
// own: standard output and error go to collector.out there.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

#include "quorvelmar/json.h"

namespace qv::bench {

// "/tmp/<prefix>.XXXXXX" with a copy of the collector and config/; removed with what it holds
// when the object goes. Throws when the collector is not built beside this program.
class CollectorHome {
public:
    explicit CollectorHome(const std::string& prefix);
    ~CollectorHome();
    CollectorHome(const CollectorHome&) = delete;
    CollectorHome& operator=(const CollectorHome&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path output_path() const { return dir_ / "collector.out"; }
    void write_config(const Json& config) const;

private:
    std::filesystem::path dir_;
};

// Starts the home's collector with this program's environment.
pid_t spawn_collector(const CollectorHome& home);

struct CollectorRun {
    std::string log;
    long peak_rss_kb = 0;  // the child's, as the kernel counted it
    // The child's CPU time (user + system, all threads) per cycle after the first, from its
    // counters read as the cycles' ends were seen; 0 with fewer than two cycles seen apart.
    double cpu_per_later_cycle = 0;
};

// Runs the home's collector until its log shows `cycles` complete cycles (or `timeout_seconds`
// pass), then stops it with SIGTERM; `between(k)` runs once the k-th cycle (1-based, k < cycles)
// is seen. Throws, the log's tail on standard error, unless the collector ends with status 0.
CollectorRun run_collector_cycles(const CollectorHome& home, int cycles, double timeout_seconds,
                                  const std::function<void(int)>& between = {});

}  // namespace qv::bench

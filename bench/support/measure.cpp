/*
 * Small helpers for elapsed time, CPU time, memory figures and log text, each usable on its own.
 */
#include "support/measure.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "quorvelmar/time_format.h"

namespace qv::bench {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    // Sorted values 1, 2, 3, 10 give (2 + 3) / 2 = 2.5.
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// field needs its colon: the + 1 steps over the tab after it, and atol stops at the blank before
// kB.
long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
    return -1;
}

double cpu_seconds() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t count_of(const std::string& text, const std::string& fragment) {
    std::size_t n = 0;
    // Steps on by one character, so overlapping matches count: "aa" is found twice in "aaa".
    for (std::size_t p = text.find(fragment); p != std::string::npos; p = text.find(fragment, p + 1)) ++n;
    return n;
}

std::optional<double> log_stamp(const std::string& line) {
    int y, mo, d, h, mi, s, ms;
    // A line that yields fewer than seven numbers, such as a continuation line, has no stamp.
    if (std::sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d,%3d", &y, &mo, &d, &h, &mi, &s, &ms) != 7) return std::nullopt;
    return static_cast<double>(qv::days_from_civil(y, mo, d)) * 86400 + h * 3600 + mi * 60 + s + ms / 1000.0;
}

}  // namespace qv::bench

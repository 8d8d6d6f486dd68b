#pragma once
// Timing, memory and text helpers the benchmarks share.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::bench {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start);
// The middle value; the mean of the two middle ones for an even count; 0 for none.
double median(std::vector<double> values);

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:"); -1 when it is missing.
long status_kb(const char* field);
// User plus system CPU time of this process.
double cpu_seconds();

std::string read_file(const std::filesystem::path& path);
std::size_t count_of(const std::string& text, const std::string& fragment);

// Seconds of the local time stamp that leads a log line ("YYYY-MM-DD HH:MM:SS,mmm - ...").
std::optional<double> log_stamp(const std::string& line);

}  // namespace qv::bench

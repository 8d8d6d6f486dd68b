#pragma once
// File and polling helpers of the end-to-end tests.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qv::test {

std::string read_file(const std::filesystem::path& path);
// Replaces the file in one step (a temporary beside it, then a rename), so a program reading it
// never sees half of it; creates the parent directories.
void write_file(const std::filesystem::path& path, const std::string& text);
// The lines of `text`, without their line ends.
std::vector<std::string> lines_of(const std::string& text);
std::size_t count_of(const std::string& text, const std::string& fragment);
// Polls `done` every 20 ms until it holds or `timeout` passes; its last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace qv::test
